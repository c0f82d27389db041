// Small operations the turn and its side tasks share: the turn's label and the line that tells how
// a prompt ended, the record of what a session was sent, the outcome of a stopped turn whose
// clean-up failed, the session id handed to the liveness task, and the signed thread reply of a
// notice.
#pragma once

#include <zorv/acp/admission/failure_notice.hpp>

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/context/conversation_context.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/core/usage_frame.hpp>

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kTargetPoolSession = "pool::session";
inline constexpr std::size_t kDeliveredContextKeys = 1024;

// How a turn ended: its outcome, what becomes of its batch, and the stop reason of its metrics
// (none: nothing is published).
struct TurnEnding {
    enum class HandBack { None, Dedup, BySignal };
    TurnOutcome outcome;
    HandBack hand_back = HandBack::None;
    std::optional<ControlSignal> signal;  // BySignal
    std::optional<core::TurnStopReason> metrics;
};
// The batch to put back: for Dedup only with `--dedup queue`, for BySignal as the signal says.
std::optional<QueueBatch> batch_to_hand_back(const HarnessRuntime& runtime, const TurnEnding& ending,
                                             std::optional<QueueBatch> batch);

// The metrics stop code of a prompt's stop reason (max_turn_requests and refusal are "unknown").
core::TurnStopReason metrics_stop_reason(StopReason reason);
// "EndTurn", "Cancelled", "MaxTokens", "MaxTurnRequests", "Refusal".
std::string_view stop_reason_debug(StopReason reason);

// Drains both usage trackers of the connection: the usage updates' sample when there is one, else
// the prompt result's.
std::optional<TurnUsageSample> clone_turn_sets(AgentProcess& connection);

// "heartbeat", or "channel <uuid> (<session key text>)".
std::string turn_label(const std::optional<SessionScope>& scope);

// One line at `pool::prompt`: "turn complete for <label>: end_turn" at info, the others at warn.
void log_turn_stop(const std::optional<SessionScope>& scope, StopReason reason);

// Adds the turn's event ids (unbounded) and context keys (first in, first out, at most 1024) to the
// scope's record and ORs `standing` into its standing flag; the sorted id list is logged at info
// only when that record is on.
void record_delivered_events(SessionTables& tables, const SessionScope& scope, bool standing,
                             const std::set<std::string>& event_ids, const std::set<std::string>& context_keys);

// The ids of the context's messages (empty ones left out).
std::set<std::string> context_message_ids(const std::optional<ConversationContext>& context);

struct SignalledTurnFailure {
    std::optional<QueueBatch> batch;
    TurnOutcome outcome;
    bool agent_lost = false;
};
// After a control signal whose drain ended in `error`: the outcome by the error, the batch by the
// signal (and the dedup mode).
SignalledTurnFailure signalled_turn_failure(const HarnessRuntime& runtime, const AcpError& error,
                                            const ControlSignal& signal, std::optional<QueueBatch> batch);

// Shared by a turn and its liveness task, under `mutex`.
struct TurnLivenessState {
    std::mutex mutex;
    std::optional<std::string> session_id;
    bool finished = false;
};
void publish_turn_session_id(TurnLivenessState& state, std::string session_id);


}  // namespace zorv::acp
