// The message that hands an agent back to the main loop when its turn ends, however it ended:
// the agent, what started the turn, how it ended, and the batch to put back into the queue.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/queue_records.hpp>

#include <zorv/platform/channel.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::acp {

// What started a turn: a scoped channel turn, or a heartbeat turn without a scope.
struct TurnOrigin {
    std::optional<SessionScope> scope;  // none: Heartbeat

    static TurnOrigin heartbeat() { return TurnOrigin{}; }
    static TurnOrigin channel(SessionScope scope) { return TurnOrigin{std::move(scope)}; }
    bool is_heartbeat() const { return !scope.has_value(); }
    friend bool operator==(const TurnOrigin&, const TurnOrigin&) = default;
};

// "Conversation { channel_id: <uuid> }", "Main { channel_id: <uuid> }" or
// "Thread { channel_id: <uuid>, root_event_id: \"<id>\" }".
std::string scope_debug_text(const SessionScope& scope);
// "Heartbeat", or "Channel(<scope debug text>)".
std::string origin_debug_text(const TurnOrigin& origin);

namespace turn_outcome {
struct Ok {
    StopReason stop_reason = StopReason::EndTurn;
};
struct Failed {
    AcpError error;
    // The agent answered the prompt request itself with "invalid params": sending the same prompt
    // again cannot change its answer.
    bool prompt_refused = false;
};
struct ProjectContextIndeterminate {
    std::string text;
};
// "channel roster for <channel uuid> is unavailable"
struct RosterUnavailable {
    std::string text;
};
struct Exited {};
enum class TimeoutKind { Idle, Hard };
struct Timeout {
    TimeoutKind kind = TimeoutKind::Idle;
    bool recently_active = false;  // Hard only: the agent was silent for less than 60 s
};
struct Cancelled {};
struct CancelDrainTimeout {
    Duration limit{};
};
}  // namespace turn_outcome

using TurnOutcome =
    std::variant<turn_outcome::Ok, turn_outcome::Failed, turn_outcome::ProjectContextIndeterminate,
                 turn_outcome::RosterUnavailable, turn_outcome::Exited, turn_outcome::Timeout, turn_outcome::Cancelled,
                 turn_outcome::CancelDrainTimeout>;

// "ok", "error", "project_context_indeterminate", "roster_unavailable", "exited", "idle_timeout",
// "hard_timeout", "cancelled", "cancel_drain_timeout".
std::string_view outcome_code(const TurnOutcome& outcome);

struct TurnCompletion {
    PooledAgent agent;
    std::string turn_id;  // idle-check turns begin "idle-check-"
    TurnOrigin origin;
    std::optional<QueueBatch> batch;  // with its steer mark; none when nothing is handed back
    TurnOutcome outcome;
};

// Unbounded, so a finishing turn never waits for the main loop.
using TurnCompletionChannel = platform::Channel<TurnCompletion>;

// Closes the turn's signal channel (queued signals are discarded) and sends the completion. With the
// main loop gone the completion is dropped, and the agent with it: its process group is killed.
void post_turn_completion(TurnCompletionChannel::Sender& sender, std::string_view turn_id, PooledAgent agent,
                          TurnOrigin origin, std::optional<QueueBatch> batch, TurnOutcome outcome);

}  // namespace zorv::acp
