// The turn's label and stop line, the delivered-context record, a signalled turn's failure, the
// liveness session id and the thread reply of a notice.
#include <zorv/acp/turn/turn_bookkeeping.hpp>

#include <zorv/acp/acp_client/session_usage.hpp>
#include <zorv/acp/pool/pool_turn_rules.hpp>
#include <zorv/core/events.hpp>
#include <zorv/platform/log.hpp>

#include <algorithm>
#include <vector>

namespace zorv::acp {

namespace nostr = platform::nostr;
namespace to = turn_outcome;
using Level = platform::log::Level;

// None never hands the batch back. Dedup hands it back only under DedupMode::Queue. BySignal
// defers to batch_to_requeue_after_signal, and gives nothing when the ending carries no signal.
std::optional<QueueBatch> batch_to_hand_back(const HarnessRuntime& runtime, const TurnEnding& ending,
                                             std::optional<QueueBatch> batch) {
    switch (ending.hand_back) {
        case TurnEnding::HandBack::None:
            return std::nullopt;
        case TurnEnding::HandBack::Dedup:
            if (runtime.dedup != DedupMode::Queue) return std::nullopt;
            return batch;
        case TurnEnding::HandBack::BySignal:
            if (!ending.signal) return std::nullopt;
            return batch_to_requeue_after_signal(runtime.dedup, *ending.signal, std::move(batch));
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

// MaxTurnRequests and Refusal have no metrics counterpart, so both count as unknown; so does a
// value outside the enum.
core::TurnStopReason metrics_stop_reason(StopReason reason) {
    switch (reason) {
        case StopReason::EndTurn: return core::TurnStopReason::end_turn;
        case StopReason::Cancelled: return core::TurnStopReason::cancelled;
        case StopReason::MaxTokens: return core::TurnStopReason::max_tokens;
        case StopReason::MaxTurnRequests:
        case StopReason::Refusal: return core::TurnStopReason::unknown;
    }
    return core::TurnStopReason::unknown;
}

std::string_view stop_reason_debug(StopReason reason) {
    switch (reason) {
        case StopReason::EndTurn: return "EndTurn";
        case StopReason::Cancelled: return "Cancelled";
        case StopReason::MaxTokens: return "MaxTokens";
        case StopReason::MaxTurnRequests: return "MaxTurnRequests";
        case StopReason::Refusal: return "Refusal";
    }
    return "EndTurn";
}

// Both trackers are taken whichever sample wins, so neither carries into the next turn. The
// context-usage sample is preferred; the prompt-usage one is used only when it is absent.
std::optional<TurnUsageSample> clone_turn_sets(AgentProcess& connection) {
    std::optional<TurnUsageSample> updates = take_turn_usage_update(connection.context_usage);
    std::optional<TurnUsageSample> result = take_turn_prompt_usage(connection.cumulative_usage);
    return updates ? std::move(updates) : std::move(result);
}

// Gives "heartbeat" for an unscoped turn; otherwise the channel text with the session key in
// parentheses.
std::string turn_label(const std::optional<SessionScope>& scope) {
    if (!scope) return "heartbeat";
    const auto& channel = scope_channel(*scope);
    return "channel " + channel.to_string() + " (" + session_key_text(*scope) + ")";
}

void log_turn_stop(const std::optional<SessionScope>& scope, StopReason reason) {
    const std::string label = turn_label(scope);
    switch (reason) {
        case StopReason::EndTurn:
            ZORV_INFO(kTargetPoolPrompt, "turn complete for " + label + ": end_turn");
            return;
        case StopReason::Cancelled:
            ZORV_WARN(kTargetPoolPrompt, "turn cancelled for " + label);
            return;
        case StopReason::MaxTokens:
            ZORV_WARN(kTargetPoolPrompt, "turn hit max_tokens for " + label + " \u2014 session will be rotated");
            return;
        case StopReason::MaxTurnRequests:
            ZORV_WARN(kTargetPoolPrompt, "turn hit max_turn_requests for " + label + " \u2014 session will be rotated");
            return;
        case StopReason::Refusal:
            ZORV_WARN(kTargetPoolPrompt, "turn refused for " + label);
            return;
    }
}

void record_delivered_events(SessionTables& tables, const SessionScope& scope, bool standing,
                             const std::set<std::string>& event_ids, const std::set<std::string>& context_keys) {
    // The joined id list is built only when info logging is on for this target.
    if (platform::log::enabled(Level::Info, kTargetPoolPrompt)) {
        // A std::set is already in byte order.
        std::string joined;
        for (const auto& id : event_ids) joined += (joined.empty() ? "" : ",") + id;
        const auto& channel = scope_channel(scope);
        ZORV_INFO(kTargetPoolPrompt, "turn delivered Zorv events for channel " + channel.to_string() + ": " + joined);
    }
    auto& record = tables.delivered_context[scope];
    // standing_delivered is sticky: once true, a later non-standing delivery does not clear it.
    record.standing_delivered = record.standing_delivered || standing;
    for (const auto& id : event_ids) note_delivered_event(record, id);
    // delivered_order keeps at most kDeliveredContextKeys distinct keys, oldest first. A key
    // already present is not moved. A new key added when the list is full evicts the oldest: with
    // a limit of 3, [a,b,c] plus d gives [b,c,d].
    for (const auto& key : context_keys) {
        if (std::find(record.delivered_order.begin(), record.delivered_order.end(), key) != record.delivered_order.end())
            continue;
        if (record.delivered_order.size() >= kDeliveredContextKeys) record.delivered_order.pop_front();
        record.delivered_order.push_back(key);
    }
}

std::set<std::string> context_message_ids(const std::optional<ConversationContext>& context) {
    std::set<std::string> out;
    if (!context) return out;
    // Messages with empty ids are skipped; duplicate ids collapse in the set.
    for (const auto& message : context->events)
        if (!message.id.empty()) out.insert(message.id);
    return out;
}

SignalledTurnFailure signalled_turn_failure(const HarnessRuntime& runtime, const AcpError& error,
                                            const ControlSignal& signal, std::optional<QueueBatch> batch) {
    // Defaults to Failed with the error and the agent kept. The batch is requeued by the dedup
    // mode and the signal.
    SignalledTurnFailure out{batch_to_requeue_after_signal(runtime.dedup, signal, std::move(batch)), to::Failed{error},
                             false};
    switch (error.kind) {
        case AcpErrorKind::AgentExited:
            out.outcome = to::Exited{};
            out.agent_lost = true;
            break;
        case AcpErrorKind::IdleTimeout:
            out.outcome = to::Timeout{to::TimeoutKind::Idle, false};
            break;
        case AcpErrorKind::HardTimeout:
            // A hard timeout is reported as a drain timeout of a fixed 5 seconds.
            out.outcome = to::CancelDrainTimeout{std::chrono::seconds(5)};
            break;
        case AcpErrorKind::CancelTimeout:
            out.outcome = to::CancelDrainTimeout{error.duration};
            break;
        default:
            break;
    }
    return out;
}

void publish_turn_session_id(TurnLivenessState& state, std::string session_id) {
    // The same mutex guards the liveness task's tick, which copies session_id into each record it
    // emits.
    std::lock_guard lock(state.mutex);
    state.session_id = std::move(session_id);
}

}  // namespace zorv::acp
