// Debug texts of a turn's origin, the outcome codes, and the hand-back of a finished turn's agent.
#include <zorv/acp/pool/pool_completion.hpp>

#include <fmt/format.h>

namespace zorv::acp {

namespace to = turn_outcome;

std::string scope_debug_text(const SessionScope& scope) {
    if (const auto* c = std::get_if<ConversationScope>(&scope))
        return fmt::format("Conversation {{ channel_id: {} }}", c->channel_id.to_string());
    if (const auto* m = std::get_if<MainScope>(&scope)) return fmt::format("Main {{ channel_id: {} }}", m->channel_id.to_string());
    const auto& t = std::get<ThreadScope>(scope);
    return fmt::format("Thread {{ channel_id: {}, root_event_id: \"{}\" }}", t.channel_id.to_string(), t.root_event_id);
}

std::string origin_debug_text(const TurnOrigin& origin) {
    if (!origin.scope) return "Heartbeat";
    return "Channel(" + scope_debug_text(*origin.scope) + ")";
}

std::string_view outcome_code(const TurnOutcome& outcome) {
    struct Code {
        std::string_view operator()(const to::Ok&) const { return "ok"; }
        std::string_view operator()(const to::Failed&) const { return "error"; }
        std::string_view operator()(const to::ProjectContextIndeterminate&) const { return "project_context_indeterminate"; }
        std::string_view operator()(const to::RosterUnavailable&) const { return "roster_unavailable"; }
        std::string_view operator()(const to::Exited&) const { return "exited"; }
        std::string_view operator()(const to::Timeout& t) const {
            return t.kind == to::TimeoutKind::Idle ? "idle_timeout" : "hard_timeout";
        }
        std::string_view operator()(const to::Cancelled&) const { return "cancelled"; }
        std::string_view operator()(const to::CancelDrainTimeout&) const { return "cancel_drain_timeout"; }
    };
    return std::visit(Code{}, outcome);
}

void post_turn_completion(TurnCompletionChannel::Sender& sender, std::string_view turn_id, PooledAgent agent,
                          TurnOrigin origin, std::optional<QueueBatch> batch, TurnOutcome outcome) {
    // Dropping the receiver refuses later signals; one already sent goes with the channel.
    agent.turn_signals.reset();
    TurnCompletion completion{std::move(agent), std::string(turn_id), std::move(origin), std::move(batch),
                              std::move(outcome)};
    // A refused send leaves the completion here; it is released on return, the agent's process
    // group with it.
    (void)sender.try_send(std::move(completion));
}

}  // namespace zorv::acp
