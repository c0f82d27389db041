// What comes back from work beside the loop: turn results, turn tasks that failed, answers to
// non-cancelling steers, and the supervision the loop drives (respawn results, the slot refill).
#include <zorv/acp/service/main_loop.hpp>

#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/acp/service/idle_check.hpp>
#include <zorv/acp/service/recovery.hpp>
#include <zorv/acp/service/supervision.hpp>
#include <zorv/acp/service/turn_outcome.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

namespace zorv::acp {

namespace pf = platform;


namespace {

// Log target shared by every log call in this file.
constexpr std::string_view kControlsTarget = "zorv_acp";

// Yields null when the loop has no runtime, so the outcome, reap and recovery helpers below are
// handed an empty ledger rather than failing the call.
std::shared_ptr<SessionLedger> controls_ledger(const LoopState& st) {
    return st.runtime ? st.runtime->session_ledger : nullptr;
}

// Hands the loop's record to `reap_failed_turn_tasks`. It dereferences `dispatch`, `queue`,
// `respawn_tx`, `background` and `clock`, so they must all be set. Its result is read as "stop the
// loop".
bool controls_reap_failed(LoopState& st) {
    return reap_failed_turn_tasks(*st.dispatch, *st.queue, st.config, st.heartbeat_in_flight,
                                  st.membership.removed_channels, st.typing, st.circuits, *st.respawn_tx,
                                  *st.background, st.observer, controls_ledger(st), *st.clock, st.relay_http,
                                  st.executor);
}

}  // namespace

// Returns how many sessions were forgotten. `invalidate_channel_sessions` sums this over every
// filled slot.
std::size_t loop_forget_channel_sessions(PooledAgent& agent, const pf::Uuid& channel_id) {
    return forget_agent_channel_sessions(agent, channel_id);
}

// Prefers the structured failure carried by the exit. Only when there is none does it fall back to
// the message of the exit's exception.
std::string loop_task_failure_text(const pf::TaskExit& exit) {
    if (auto failure = task_failure_of(exit)) return to_string(*failure);
    return pf::exception_message(exit.error);
}

// Needs `dispatch`, `respawn_tx`, `background` and `clock` set, since all four are dereferenced.
void refill_slots(LoopState& st) {
    refill_empty_slots(*st.dispatch, st.circuits, st.config, *st.respawn_tx, *st.background, st.observer, *st.clock);
}

void receive_respawn(LoopState& st, RespawnResult result) {
    // Before dispatch state exists there is no slot to fill, so the respawn result is dropped.
    if (!st.dispatch) return;
    receive_respawn_result(*st.dispatch, st.circuits, st.config, std::move(result), *st.clock);
}

asio::awaitable<LoopStep> handle_turn_result(LoopState& st, TurnCompletion completion) {
    // The finished scope's typing position is removed before the outcome is handled, so later
    // steps no longer see it as running.
    if (completion.origin.scope) st.typing.erase(*completion.origin.scope);
    note_turn_result(st, completion);
    // `||` short-circuits: failed turn tasks are reaped only when the outcome itself did not ask
    // the loop to stop.
    const bool stop = handle_turn_outcome(*st.dispatch, *st.queue, st.config, std::move(completion),
                                          st.heartbeat_in_flight, st.membership.removed_channels, st.circuits,
                                          *st.respawn_tx, *st.background, st.observer, st.relay_http,
                                          controls_ledger(st), st.executor, *st.clock) ||
                      controls_reap_failed(st);
    // New work is dispatched only when the loop keeps running.
    if (!stop) dispatch_and_track(st);
    co_return stop ? LoopStep::Stop : LoopStep::Continue;
}

asio::awaitable<LoopStep> handle_turn_task_failure(LoopState& st, const pf::TaskExit& exit) {
    // An exit with no task failure does nothing here and the loop continues.
    auto failure = task_failure_of(exit);
    bool stop = false;
    if (failure) {
        ZORV_ERROR(kControlsTarget, "agent task panicked: " + to_string(*failure));
        recover_agent_panic(*st.dispatch, *st.queue, st.config, std::move(*failure), st.heartbeat_in_flight,
                            st.membership.removed_channels, st.typing, st.circuits, *st.respawn_tx, *st.background,
                            st.observer, controls_ledger(st), *st.clock, st.relay_http, st.executor);
        // The loop stops only when every agent is dead after recovery. Otherwise queued work is
        // dispatched to whatever agents are left.
        stop = all_agents_dead(*st.dispatch, st.circuits);
        if (stop) ZORV_ERROR(kControlsTarget, "all agents dead — exiting");
        else dispatch_and_track(st);
    }
    co_return stop ? LoopStep::Stop : LoopStep::Continue;
}

// Renders an optional ack for logs in an Option-like shape: "None" when absent, "Some(...)" around
// each kind. `{{`/`}}` emit literal braces, and `{:?}` makes fmt quote and escape the text.
std::string steer_ack_debug_text(const std::optional<SteerAck>& ack) {
    if (!ack) return "None";
    switch (ack->kind) {
    case SteerAckKind::Accepted:
        return fmt::format("Some(Success {{ session_id: {:?} }})", ack->text);
    case SteerAckKind::Rejected:
        return fmt::format("Some(Err(AgentError {{ code: {}, message: {:?} }}))", ack->code, ack->text);
    case SteerAckKind::UnrecognizedOutcome:
        return fmt::format("Some(Err(OutcomeRejected {{ outcome: {:?} }}))", ack->text);
    case SteerAckKind::NotSteerable:
        return "Some(Err(ExpectedRunIdMissing))";
    case SteerAckKind::WriteFailed:
        return fmt::format("Some(Err(Transport({:?})))", ack->text);
    case SteerAckKind::TurnEnded:
        return "Some(PromptCompletedNeutral)";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "None";
}

namespace {

// An answer that comes after its turn ended is settled by how that turn ended (`settle_turn_steers`):
// only a turn that ended with end_turn answered a message it took; however else it ended, the
// message is answered by a later turn, and a message still withheld goes back to the queue now.
void settle_steer_after_turn(LoopState& st, const SteerAckReport& report, bool accepted) {
    const std::string channel = report.channel_id.to_string();
    bool answered = false;
    bool dropped = false;
    bool known = false;
    if (st.dispatch) {
        // Turns that ended while steers were still unanswered are kept by turn id, with whether
        // the turn answered, whether its owner stopped it, and which events are still unanswered.
        auto& ended = st.dispatch->ended_steer_turns;
        if (auto it = ended.find(report.turn_id); it != ended.end()) {
            known = true;
            answered = it->second.answered;
            dropped = it->second.stopped_by_owner;
            std::erase(it->second.unanswered, report.event_id);
            // The record lives until its last steer answer arrives. A still later answer for that
            // turn then finds nothing and counts as unknown.
            if (it->second.unanswered.empty()) ended.erase(it);
        }
    }
    // The ended turn took the message, so the withheld event is pulled from the queue and
    // discarded rather than released, and the delivery is recorded.
    if (accepted && answered) {
        (void)st.queue->take_withheld_event(report.scope, report.event_id);
        if (!record_steer_delivery(*st.dispatch, report.turn_id, report.scope, report.event_id, report.ack->text))
            ZORV_WARN(kControlsTarget, "successful steer lost its in-flight delivery ledger", {"channel", channel},
                      {"event_id", report.event_id});
        return;
    }
    // The owner stopped the turn, so its message is dropped with it and not released.
    if (dropped) {
        ZORV_DEBUG(kControlsTarget, "steer answered after the owner stopped its turn — dropped with it", {"channel", channel},
                   {"event_id", report.event_id});
        return;
    }
    // An accepted answer for an unknown turn is warned about. One that is known but unanswered is
    // only noted. Both then fall through to the release below.
    if (accepted && !known)
        ZORV_WARN(kControlsTarget, "successful steer lost its in-flight delivery ledger", {"channel", channel},
                  {"event_id", report.event_id});
    else if (accepted)
        ZORV_INFO(kControlsTarget, "steer confirmed after its turn ended without answering it — a later turn answers it",
                  {"channel", channel}, {"event_id", report.event_id});
    // Only a still-withheld event goes back to the queue. A rejected answer for an event no longer
    // withheld changes nothing.
    if (st.queue->is_withheld(report.scope, report.event_id)) st.queue->release_native_steer(report.scope, report.event_id);
}

}  // namespace

void handle_steer_ack(LoopState& st, SteerAckReport report) {
    // Turns the ack into three independent flags: release, drop, and signal the running task to
    // fall back to a cancelling steer.
    const SteerSettlement settle = settle_steer_ack(report.ack);
    const std::string channel = report.channel_id.to_string();
    ZORV_INFO(kControlsTarget, "non-cancelling steer ack received", {"channel", channel}, {"event_id", report.event_id},
              {"ack", steer_ack_debug_text(report.ack)}, {"release_withheld", settle.release_withheld},
              {"drop_withheld", settle.drop_withheld}, {"signal_fallback", settle.signal_fallback});
    const bool accepted = report.ack && report.ack->kind == SteerAckKind::Accepted;
    // With no dispatch state, or once the turn has finished, the answer is settled by how that
    // turn ended.
    InFlightTurn* turn = st.dispatch ? find_in_flight_turn(*st.dispatch, report.turn_id) : nullptr;
    if (!turn) {
        settle_steer_after_turn(st, report, accepted);
        dispatch_and_track(st);
        return;
    }
    // The turn stops waiting on this event, whatever the ack says.
    std::erase(turn->unanswered_steers, report.event_id);
    // Read before the accepted branch takes the event out of the queue. A withheld event that was
    // just moved into the turn still counts as withheld for the flags below.
    const bool withheld = st.queue->is_withheld(report.scope, report.event_id);
    if (accepted) {
        // An accepted steer extends the scope's in-flight deadline by the full turn duration from
        // config.
        st.queue->extend_in_flight_deadline(report.scope, st.config.max_turn_duration_secs);
        (void)record_steer_delivery(*st.dispatch, report.turn_id, report.scope, report.event_id, report.ack->text);
        // Held by the running turn until its outcome: delivered when it ends with end_turn, back in
        // the queue however else it ends.
        if (auto event = st.queue->take_withheld_event(report.scope, report.event_id))
            turn->steered_events.push_back(std::move(*event));
    }
    // An event that was not withheld has no queue state left to settle.
    if (!withheld) {
        dispatch_and_track(st);
        return;
    }
    if (settle.drop_withheld) st.queue->remove_queued_event(report.scope, report.event_id);
    if (settle.release_withheld) st.queue->release_native_steer(report.scope, report.event_id);
    // Falls back to an interrupting steer signal when the native steer could not be used.
    if (settle.signal_fallback) signal_in_flight_task(*st.dispatch, report.scope, ControlSignal::of(ControlSignalKind::Steer));
    // Every path ends by dispatching, so a freed or released event can be picked up on this pass.
    dispatch_and_track(st);
}

}  // namespace zorv::acp
