// The running phase of the main loop: one iteration is a preparation pass, one biased wait on the
// seventeen sources in their fixed order, and the handler of the one that fired. Also the handlers
// that live beside it: relay event intake with the owner commands, membership notifications, the
// end of the relay stream, the inactivity bound, turn results, failed turn tasks, steer
// acknowledgements and wake results.
#pragma once

#include <zorv/acp/service/loop_state.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::acp {

inline constexpr std::size_t kLoopSources = 17;
inline constexpr std::size_t kMembershipIdGeneration = 1000;
inline constexpr auto kRelayGoneStopDelay = std::chrono::seconds(1);

// What the wait delivered, one tag per source (in source order).
namespace loop_event {
struct Shutdown {                                         // 0
    bool changed = false;
};
struct Respawned {                                        // 1
    RespawnResult result;
};
struct RetryDue {};                                       // 1
struct HousekeepingDue {};                                // 1
struct TurnResult {                                       // 2; none: the queue closed
    std::optional<TurnCompletion> completion;
};
struct TurnTaskFailed {                                   // 3
    platform::TaskExit exit;
};
struct SteerAcked {                                       // 4
    SteerAckReport report;
};
struct WakeResult {                                       // 5
    PoolWakeResult result;
};
struct WakeRetryDue {};                                   // 6
struct OwnerHoldDue {};                                   // 7
struct WakeTaskFailed {                                   // 8
    platform::TaskExit exit;
};
struct ControlFrame {                                     // 9; none: the queue closed
    std::optional<platform::nostr::Event> frame;
};
struct RelayEvent {                                       // 10; none: the queue closed
    std::optional<RelayEventItem> item;
};
struct InactivityTick {  // 11
    platform::Clock::time_point due{};
};
struct DrainTick {  // 12
    platform::Clock::time_point due{};
};
struct IdleCheckTick {  // 13
    platform::Clock::time_point due{};
};
struct HeartbeatTick {  // 14
    platform::Clock::time_point due{};
};
struct PresenceTick {  // 15
    platform::Clock::time_point due{};
};
struct TypingTick {  // 16
    platform::Clock::time_point due{};
};
}  // namespace loop_event

using LoopEvent =
    std::variant<loop_event::Shutdown, loop_event::Respawned, loop_event::RetryDue, loop_event::HousekeepingDue,
                 loop_event::TurnResult, loop_event::TurnTaskFailed, loop_event::SteerAcked, loop_event::WakeResult,
                 loop_event::WakeRetryDue, loop_event::OwnerHoldDue, loop_event::WakeTaskFailed,
                 loop_event::ControlFrame, loop_event::RelayEvent, loop_event::InactivityTick, loop_event::DrainTick,
                 loop_event::IdleCheckTick, loop_event::HeartbeatTick, loop_event::PresenceTick,
                 loop_event::TypingTick>;

// The source number (0 to 16) of an event.
std::size_t loop_source_of(const LoopEvent& event);

// What the preparation pass found: the enable mask and the deadlines of sources 1, 6 and 7.
struct LoopArming {
    std::array<bool, kLoopSources> enabled{};
    std::optional<platform::Clock::time_point> retry_deadline;
    std::optional<platform::Clock::time_point> housekeeping_deadline;
    std::optional<platform::Clock::time_point> wake_retry_at;
    std::optional<platform::Clock::time_point> owner_hold_deadline;
};

// The preparation pass: lazy wake, housekeeping with the slot refill and a dispatch, ended
// background tasks taken out, holds without queued events dropped, then the deadlines and the mask.
LoopArming prepare_loop_iteration(LoopState& state);

// The biased wait: the first ready source in order 0 to 16 among those armed. A task set's normal
// end, and a closed steer-acknowledgement or wake-result queue, switch that source off for the rest
// of the wait.
boost::asio::awaitable<LoopEvent> poll_loop_event(LoopState& state, const LoopArming& arming);

enum class LoopStep { Continue, Stop };
// The handler of the source that fired. Stop: the loop leaves its iterations for the orderly stop.
boost::asio::awaitable<LoopStep> handle_loop_event(LoopState& state, LoopEvent event);

// Iterations until one handler asks to stop; the orderly stop is the caller's.
boost::asio::awaitable<void> run_loop_iterations(LoopState& state);

// `dispatch_batches` with the loop's starter; every turn it starts enters the typing table and
// renews `last_activity`.
void dispatch_and_track(LoopState& state);

// Sources 15 and 16.
void refresh_presence_tick(LoopState& state);
void refresh_typing(LoopState& state);

// ---- relay event intake ----

// One relay event that is not a membership notification: admission's verdict (`admit`), then the
// handoff queued, the drop noted, the owner's command run, or the admitted event queued, steered
// and dispatched.
boost::asio::awaitable<void> intake_relay_event(LoopState& state, InboundRelayEvent inbound);

// ---- membership, the relay stream's end, inactivity ----

boost::asio::awaitable<void> apply_membership_notification(LoopState& state, InboundRelayEvent inbound);
// The stream-ended marker or the closed queue. Stop when the relay task is gone.
boost::asio::awaitable<LoopStep> handle_relay_stream_end(LoopState& state, bool queue_closed);
void inactivity_tick(LoopState& state);
// Forgets every agent's sessions of the channel's scopes; the number of sessions forgotten.
std::size_t invalidate_channel_sessions(DispatchState& state, const platform::Uuid& channel_id);

// ---- results of work beside the loop ----

// The supervision the loop drives: the slot refill of the housekeeping pass and the receipt of a
// respawn result.
void refill_slots(LoopState& state);
void receive_respawn(LoopState& state, RespawnResult result);
// One agent forgets its sessions of the channel's scopes; how many.
std::size_t loop_forget_channel_sessions(PooledAgent& agent, const platform::Uuid& channel_id);
// The display text of a failed task.
std::string loop_task_failure_text(const platform::TaskExit& exit);

boost::asio::awaitable<LoopStep> handle_turn_result(LoopState& state, TurnCompletion completion);
boost::asio::awaitable<LoopStep> handle_turn_task_failure(LoopState& state, const platform::TaskExit& exit);
void handle_steer_ack(LoopState& state, SteerAckReport report);
// The debug text of a steer acknowledgement's optional outcome, for the log record.
std::string steer_ack_debug_text(const std::optional<SteerAck>& ack);

}  // namespace zorv::acp
