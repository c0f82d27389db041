/*
 * Runs a compaction turn for one pooled agent and hands the agent back through the turn completion
 * channel. run_compact_task finds the session bound to the scope, sets the observer turn context,
 * and sends the compact prompt under the idle timeout and kCompactHardLimit. It then waits for the
 * prompt to settle, possibly through cancellation with a timeout. A completed compaction clears
 * the scope's goal delivery record, usage trackers are drained into one metrics sample, any
 * attached observer gets a control_result, and the agent is posted back with the outcome.
 * apply_reported_compactions does the goal reset for sessions the agent process reported as
 * released, across every scope mapped to them.
 */
#include <zorv/acp/pool/pool_compact.hpp>

#include <zorv/acp/acp_client/observer_control.hpp>
#include <zorv/acp/acp_client/session_usage.hpp>
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/pool_slots.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/time.hpp>

namespace zorv::acp {

namespace pf = platform;

namespace {

constexpr std::string_view kTargetSession = "pool::session";

}  // namespace

boost::asio::awaitable<void> run_compact_task(PooledAgent agent, std::string turn_id,
                                              std::optional<std::string> request_id, SessionScope scope,
                                              std::shared_ptr<const HarnessRuntime> config,
                                              TurnCompletionChannel::Sender completions) {
    // Without a session for the scope, nothing is sent: the status stays no_session and the
    // outcome stays Ok with EndTurn.
    std::optional<std::string> session_id;
    if (auto it = agent.session_tables.scope_sessions.find(scope); it != agent.session_tables.scope_sessions.end())
        session_id = it->second;
    const std::optional<std::string> thread_root = scope_root(scope);
    const platform::Uuid channel = scope_channel(scope);
    const TurnOrigin origin = TurnOrigin::channel(scope);

    ObserverContext context;
    context.channel_id = channel.to_string();
    context.session_id = session_id;
    context.turn_id = turn_id;
    context.started_at = pf::format_rfc3339(agent.process.clock->wall_now());
    set_turn_context(agent, std::move(context));
    agent.process.thread_root_event_id = thread_root;

    std::string_view status = "no_session";
    TurnOutcome outcome = turn_outcome::Ok{StopReason::EndTurn};
    if (session_id) {
        auto prompt = co_await send_prompt(agent.process, config->idle_timeout, kCompactHardLimit, *session_id,
                                           std::string(kCompactPrompt));
        // The settlement supplies the status text, the outcome posted with the completion, and the
        // stop reason passed to metrics.
        SidePromptSettlement settled = co_await await_cancel_with_timeout(std::move(prompt), agent, *session_id);
        status = settled.status;
        outcome = std::move(settled.outcome);
        // Only a completed compaction clears the goal delivery record; a failed, timed-out or
        // cancelled one leaves it as it was.
        if (status == "completed") reset_goal_delivery(agent.session_tables, scope);

        // Both trackers are drained, whichever sample is used.
        std::optional<TurnUsageSample> context_sample = take_turn_usage_update(agent.process.context_usage);
        std::optional<TurnUsageSample> prompt_sample = take_turn_prompt_usage(agent.process.cumulative_usage);
        // The context-window sample is preferred, and the cumulative prompt sample is the fallback
        // when it is absent.
        std::optional<TurnUsageSample> sample = context_sample ? std::move(context_sample) : std::move(prompt_sample);
        co_await publish_turn_metrics(std::move(sample), *config, *session_id, turn_id, channel,
                                      settled.metrics_stop_reason);
    }

    ZORV_INFO(kTargetSession, "compact_session finished for " + origin_debug_text(origin),
              {"agent", static_cast<std::uint64_t>(agent.index)}, {"status", status});
    // The control result goes only to an attached observer, and its context carries just the
    // channel id.
    if (agent.process.observer) {
        ObserverContext result_context;
        result_context.channel_id = channel.to_string();
        observer_emit(*agent.process.observer, "control_result", static_cast<std::uint64_t>(agent.index),
                      result_context, compact_session_result(status, request_id, thread_root));
    }
    // The agent is moved into the completion, so nothing after this may use it; a compaction posts
    // no queue batch.
    post_turn_completion(completions, turn_id, std::move(agent), origin, std::nullopt, std::move(outcome));
}

void apply_reported_compactions(PooledAgent& agent) {
    // std::exchange leaves the reported list empty, so each report is applied only once even if
    // this runs again.
    std::vector<std::string> reported = std::exchange(agent.process.released_sessions, {});
    for (const auto& session_id : reported)
        for (const auto& scope : scopes_for_session(agent.session_tables, session_id))
            reset_goal_delivery(agent.session_tables, scope);
}

}  // namespace zorv::acp
