// Native steering of new messages into running turns, its fallback to cancel and merge, and the
// forwarding and settlement of the agents' answers.
#include <zorv/acp/queue/steering.hpp>

#include <zorv/acp/embedded_prompts.hpp>
#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/acp/queue/prompt_format.hpp>
#include <zorv/acp/session/prompt_sections.hpp>

#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace {

constexpr std::string_view kSteeringTarget = "zorv_acp";

// The task waits for the turn's single answer and forwards it, with the steer's identity, to the
// main loop's settlement queue.
boost::asio::awaitable<void> forward_steer_ack(platform::OneShot<SteerAck>::Receiver answer,
                                               SteerAckChannel::Sender reports, SteerAckReport report) {
    report.ack = co_await answer.recv();
    // The main loop's queue is unbounded; a closed one means nobody settles steers any more.
    (void)reports.try_send(std::move(report));
}

}  // namespace

// The prompt holds, in order: the wrapped arrival notice, a zorv-event element whose type
// attribute is the rule tag and whose body is the rendered event, and then the steered-message
// note. The entry is built with no edit original and an empty enqueue time.
std::string steer_text(const platform::Uuid& channel_id, const platform::nostr::Event& event, std::string_view rule_tag) {
    const BatchEntry entry{event, std::string(rule_tag), std::nullopt, {}};
    std::string out = wrap_tagged_text("new-message-arrived-while-you-were-working", "");
    out += "\n\n<zorv-event";
    out += render_xml_attributes({{"type", std::string(rule_tag)}});
    out += ">\n";
    out += render_event(channel_id, std::nullopt, entry, std::nullopt);
    out += "\n</zorv-event>\n\n";
    out += prompts::queue_steered_note;
    return out;
}

// Only the first in-flight turn with exactly this scope is tried. Any failure there is final. No
// matching turn gives TaskAbsent, while a turn without a steer sender or with a full or closed
// mailbox gives Refused with that reason.
DeliveryOutcome deliver_steer(DispatchState& state, const SessionScope& scope, SteerRequest request) {
    for (auto& [id, turn] : state.in_flight_turns) {
        if (!turn.scope || *turn.scope != scope) continue;
        if (!turn.steer) return {DeliveryKind::Refused, "sender_absent", {}};
        auto sent = turn.steer->try_send(std::move(request));
        if (sent) return {DeliveryKind::Accepted, {}, turn.turn_id};
        return {DeliveryKind::Refused, sent.error() == platform::TrySendError::Full ? "mailbox_full" : "mailbox_closed", {}};
    }
    return {DeliveryKind::TaskAbsent, {}, {}};
}

std::optional<std::pair<SessionScope, ThreadRef>> try_native_steer(const EnqueueOutcome& outcome,
                                                                   MultipleEventHandling mode,
                                                                   const std::optional<std::string>& owner,
                                                                   DispatchState& state, EventQueue& queue,
                                                                   const SteerAckChannel::Sender& ack_sender,
                                                                   platform::Executor ex) {
    const SessionScope& scope = outcome.scope;
    // A steer is considered only for an event that was queued while its scope has a running turn.
    // Otherwise the event simply waits in the queue.
    if (!outcome.queued || !queue.is_in_flight(scope)) return std::nullopt;
    switch (mode) {
    case MultipleEventHandling::Queue: return std::nullopt;
    case MultipleEventHandling::OwnerInterrupt:
        // Under OwnerInterrupt only the owner's messages interrupt, and anyone else's stay queued
        // as under Queue.
        if (!owner || outcome.author != *owner) return std::nullopt;
        [[fallthrough]];
    case MultipleEventHandling::Interrupt:
        signal_in_flight_task(state, scope, ControlSignal::of(ControlSignalKind::Interrupt));
        return std::nullopt;
    case MultipleEventHandling::Steer: break;
    }
    // An edit is not steered natively. The running turn gets a Steer signal instead, which leads
    // to the cancel-and-merge fallback.
    if (edit_target_id(outcome.event)) {
        signal_in_flight_task(state, scope, ControlSignal::of(ControlSignalKind::Steer));
        return std::nullopt;
    }
    ThreadRef thread_ref = resolve_thread_ref(outcome.event, std::nullopt);
    const std::string event_id = outcome.event.id.to_hex();
    const std::string channel = scope_channel(scope).to_string();
    auto [answer_tx, answer_rx] = platform::OneShot<SteerAck>::make();
    SteerRequest request{{steer_text(scope_channel(scope), outcome.event, outcome.rule_tag)}, std::move(answer_tx)};
    const DeliveryOutcome delivered = deliver_steer(state, scope, std::move(request));
    if (delivered.kind != DeliveryKind::Accepted) {
        const std::string_view reason = delivered.kind == DeliveryKind::TaskAbsent ? "task_absent" : delivered.reason;
        ZORV_INFO(kSteeringTarget, "non-cancelling steer not accepted — falling back to cancel+merge", {"channel", channel},
                  {"reason", reason});
        signal_in_flight_task(state, scope, ControlSignal::of(ControlSignalKind::Steer));
        return std::nullopt;
    }
    // Withholding takes the event out of the queue so that normal dispatch does not deliver it
    // again while the turn holds it.
    if (!queue.withhold_queued_event(scope, event_id))
        ZORV_WARN(kSteeringTarget,
                  "native steer accepted by read loop but event was not in queue to withhold — possible duplicate "
                  "delivery if steer succeeds",
                  {"channel", channel}, {"event_id", event_id});
    // Until its answer is settled the message belongs to neither the queue nor the turn: the turn's
    // end settles it by how the turn ended if the answer comes later.
    if (InFlightTurn* turn = find_in_flight_turn(state, delivered.turn_id)) turn->unanswered_steers.push_back(event_id);
    ZORV_DEBUG(kSteeringTarget, "message steered into a running turn", {"channel", channel}, {"event_id", event_id},
               {"turn_id", delivered.turn_id});
    // The ack field starts empty and is filled by forward_steer_ack when the answer arrives. The
    // pair returned below is the only sign to the caller that the message went into the turn.
    SteerAckReport report{std::nullopt, scope_channel(scope), scope, event_id, delivered.turn_id};
    platform::spawn(ex, forward_steer_ack(std::move(answer_rx), ack_sender, std::move(report)));
    return std::make_pair(scope, std::move(thread_ref));
}

// The switch maps an answer to three flags. A missing answer reads like TurnEnded. Accepted sets
// only the first flag. Rejected sets the third only for a JSON-RPC method-not-found code, while
// the other three failure kinds set both the second and third. The final return covers values
// outside the enum.
SteerSettlement settle_steer_ack(const std::optional<SteerAck>& ack) {
    if (!ack) return {false, true, false};
    switch (ack->kind) {
    case SteerAckKind::Accepted: return {true, false, false};
    case SteerAckKind::TurnEnded: return {false, true, false};
    case SteerAckKind::Rejected: return {false, true, ack->code == platform::jsonrpc::kMethodNotFound};
    case SteerAckKind::UnrecognizedOutcome:
    case SteerAckKind::NotSteerable:
    case SteerAckKind::WriteFailed: return {false, true, true};
    }
    return {false, true, false};
}

}  // namespace zorv::acp
