// Steering of a new message into the running turn of its scope: a non-cancelling steer through the
// turn's mailbox with the queued copy withheld until the agent answers, or a control signal that
// stops the turn so the message is answered with the interrupted work.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/queue/event_queue.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/channel.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::acp {

// What the acknowledgement forwarder tells the main loop about one accepted steer; `ack` is none
// when the turn ended without answering. `turn_id` names the turn the steer was handed to: the
// answer is settled against that turn, even when another turn of the scope runs by then.
struct SteerAckReport {
    std::optional<SteerAck> ack;
    platform::Uuid channel_id;
    SessionScope scope;
    std::string event_id;
    std::string turn_id;
};
using SteerAckChannel = platform::Channel<SteerAckReport>;

enum class DeliveryKind { Accepted, TaskAbsent, Refused };
struct DeliveryOutcome {
    DeliveryKind kind = DeliveryKind::Accepted;
    std::string_view reason;  // Refused: "sender_absent", "mailbox_full" or "mailbox_closed"
    std::string turn_id;      // Accepted: the turn whose mailbox took it
};

// The note a running turn receives for a new message of its scope.
std::string steer_text(const platform::Uuid& channel_id, const platform::nostr::Event& event, std::string_view rule_tag);

// Places the request in the mailbox of the turn of exactly this scope, never waiting.
DeliveryOutcome deliver_steer(DispatchState& state, const SessionScope& scope, SteerRequest request);

// For a newly queued event whose scope has a turn in flight: steer, interrupt or nothing, by mode.
// The scope and the event's thread position when a native steer was handed over. Each handed-over
// steer yields exactly one report on `ack_sender`, from a task started on `ex`.
std::optional<std::pair<SessionScope, ThreadRef>> try_native_steer(const EnqueueOutcome& outcome,
                                                                   MultipleEventHandling mode,
                                                                   const std::optional<std::string>& owner,
                                                                   DispatchState& state, EventQueue& queue,
                                                                   const SteerAckChannel::Sender& ack_sender,
                                                                   platform::Executor ex);

// How the main loop settles an acknowledgement.
struct SteerSettlement {
    bool drop_withheld = false;
    bool release_withheld = false;
    bool signal_fallback = false;
    friend bool operator==(const SteerSettlement&, const SteerSettlement&) = default;
};
SteerSettlement settle_steer_ack(const std::optional<SteerAck>& ack);

}  // namespace zorv::acp
