// The turn liveness task and the idle check-in.
#include <zorv/acp/turn/turn_liveness.hpp>

#include <zorv/acp/acp_client/session_usage.hpp>
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/pool_turn_rules.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/time.hpp>

#include <utility>

namespace zorv::acp {

namespace pf = platform;
namespace to = turn_outcome;

std::string_view to_string(IdleCheckAnswer answer) {
    switch (answer) {
        case IdleCheckAnswer::Idle: return "Idle";
        case IdleCheckAnswer::Busy: return "Busy";
        case IdleCheckAnswer::NoAnswer: return "NoAnswer";
        case IdleCheckAnswer::Steered: return "Steered";
    }
    // Reached only for a value outside the enumerators.
    return "NoAnswer";
}

boost::asio::awaitable<void> turn_liveness_task(TurnLivenessSettings settings, std::shared_ptr<TurnLivenessState> state,
                                                pf::Clock& clock) {
    // With no feed or a zero interval, the task waits on a branch with no deadline. It ends only
    // when the turn stops it.
    if (!settings.feed || settings.interval.count() == 0) {
        // Nothing to record: wait until the turn stops the task.
        co_await pf::select(pf::DeadlineBranch(clock, std::nullopt));
        co_return;
    }
    // The first tick is at the turn's start and does nothing; every later one records.
    auto next = settings.start;
    // Deadlines are fixed steps from the start, so a late wake does not shift later ticks. A start
    // at 0 with a 30 s interval records at 30 s, 60 s, 90 s.
    for (;;) {
        next += settings.interval;
        co_await pf::select(pf::deadline_at(clock, next));
        // The finished check and the emit happen under the lock that the turn's publishes use, so
        // no record follows a finished turn.
        std::lock_guard lock(state->mutex);
        if (state->finished) co_return;
        // Refreshed on each tick, since publish_turn_session_id may set the id after the task
        // started.
        settings.context.session_id = state->session_id;
        pf::json::object payload;
        if (settings.thread_root) payload["threadRootEventId"] = *settings.thread_root;
        observer_emit(*settings.feed, "turn_liveness", settings.agent_index, settings.context, std::move(payload));
    }
}

namespace {

std::optional<platform::Uuid> origin_channel(const TurnOrigin& origin) {
    if (!origin.scope) return std::nullopt;
    return scope_channel(*origin.scope);
}

}  // namespace

// The agent is taken by value and posted back with the completion on both paths.
boost::asio::awaitable<void> run_idle_check_in(PooledAgent agent, std::shared_ptr<const HarnessRuntime> runtime,
                                               TurnCompletionChannel::Sender completions, TurnOrigin origin,
                                               std::string turn_id) {
    auto& tables = agent.session_tables;
    std::optional<std::string> session_id;
    if (origin.scope) {
        if (auto it = tables.scope_sessions.find(*origin.scope); it != tables.scope_sessions.end()) session_id = it->second;
    } else {
        session_id = tables.unscoped_session_id;
    }
    const auto channel = origin_channel(origin);
    ObserverContext context;
    if (channel) context.channel_id = channel->to_string();
    context.session_id = session_id;
    context.turn_id = turn_id;
    context.started_at = pf::format_rfc3339(agent.process.clock->wall_now());
    set_turn_context(agent, std::move(context));

    // With no session there is nothing to ask. The check is recorded as Idle and completes as an
    // EndTurn success without any prompt.
    if (!session_id) {
        tables.idle_check_state = static_cast<std::uint8_t>(IdleCheckAnswer::Idle);
        post_turn_completion(completions, turn_id, std::move(agent), std::move(origin), std::nullopt,
                             to::Ok{StopReason::EndTurn});
        co_return;
    }

    // The reply slot is emptied before the prompt and reset after reading, so the reply read is
    // this check's alone.
    agent.process.captured_reply_text = std::string();
    agent.process.steered = false;
    auto result = co_await send_prompt(agent.process, runtime->idle_timeout, runtime->max_turn_duration, *session_id,
                                       std::string(kIdleCheckPrompt));
    std::string reply = agent.process.captured_reply_text ? std::move(*agent.process.captured_reply_text) : std::string();
    agent.process.captured_reply_text.reset();
    const bool steered = std::exchange(agent.process.steered, false);
    SidePromptSettlement settled = co_await await_cancel_with_timeout(std::move(result), agent, *session_id);

    // Both trackers are drained, whichever sample is used.
    std::optional<TurnUsageSample> context_sample = take_turn_usage_update(agent.process.context_usage);
    std::optional<TurnUsageSample> prompt_sample = take_turn_prompt_usage(agent.process.cumulative_usage);
    std::optional<TurnUsageSample> sample = context_sample ? std::move(context_sample) : std::move(prompt_sample);
    co_await publish_turn_metrics(std::move(sample), *runtime, *session_id, turn_id, channel,
                                  settled.metrics_stop_reason);

    // A new message of the conversation steered into the check makes it count as a turn of it.
    IdleCheckAnswer answer = IdleCheckAnswer::NoAnswer;
    // Steered takes precedence over the reply. The reply is parsed only when the settlement status
    // is "completed"; any other status leaves NoAnswer.
    if (steered)
        answer = IdleCheckAnswer::Steered;
    else if (settled.status == "completed")
        answer = parse_liveness_reply(reply) == LivenessReply::Idle ? IdleCheckAnswer::Idle : IdleCheckAnswer::Busy;
    ZORV_INFO(kTargetPoolSession, "idle check finished for " + origin_debug_text(origin),
              {"agent", static_cast<std::uint64_t>(agent.index)}, {"answer", to_string(answer)}, {"reply", reply});
    // The answer is stored as its enum value in a byte.
    tables.idle_check_state = static_cast<std::uint8_t>(answer);
    post_turn_completion(completions, turn_id, std::move(agent), std::move(origin), std::nullopt,
                         std::move(settled.outcome));
}

}  // namespace zorv::acp
