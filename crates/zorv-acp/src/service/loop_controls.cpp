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

constexpr std::string_view kControlsTarget = "zorv_acp";

std::shared_ptr<SessionLedger> controls_ledger(const LoopState& st) {
    return st.runtime ? st.runtime->session_ledger : nullptr;
}

bool controls_reap_failed(LoopState& st) {
    return reap_failed_turn_tasks(*st.dispatch, *st.queue, st.config, st.heartbeat_in_flight,
                                  st.membership.removed_channels, st.typing, st.circuits, *st.respawn_tx,
                                  *st.background, st.observer, controls_ledger(st), *st.clock);
}

}  // namespace

std::size_t loop_forget_channel_sessions(PooledAgent& agent, const pf::Uuid& channel_id) {
    return forget_agent_channel_sessions(agent, channel_id);
}

std::string loop_task_failure_text(const pf::TaskExit& exit) {
    if (auto failure = task_failure_of(exit)) return to_string(*failure);
    return pf::exception_message(exit.error);
}

void refill_slots(LoopState& st) {
    refill_empty_slots(*st.dispatch, st.circuits, st.config, *st.respawn_tx, *st.background, st.observer, *st.clock);
}

void receive_respawn(LoopState& st, RespawnResult result) {
    if (!st.dispatch) return;
    receive_respawn_result(*st.dispatch, st.circuits, st.config, std::move(result), *st.clock);
}

asio::awaitable<LoopStep> handle_turn_result(LoopState& st, TurnCompletion completion) {
    if (completion.origin.scope) st.typing.erase(*completion.origin.scope);
    note_turn_result(st, completion);
    const bool stop = handle_turn_outcome(*st.dispatch, *st.queue, st.config, std::move(completion),
                                          st.heartbeat_in_flight, st.membership.removed_channels, st.circuits,
                                          *st.respawn_tx, *st.background, st.observer, st.relay_http,
                                          controls_ledger(st), st.executor, *st.clock) ||
                      controls_reap_failed(st);
    if (!stop) dispatch_and_track(st);
    co_return stop ? LoopStep::Stop : LoopStep::Continue;
}

asio::awaitable<LoopStep> handle_turn_task_failure(LoopState& st, const pf::TaskExit& exit) {
    auto failure = task_failure_of(exit);
    bool stop = false;
    if (failure) {
        ZORV_ERROR(kControlsTarget, "agent task panicked: " + to_string(*failure));
        recover_agent_panic(*st.dispatch, *st.queue, st.config, std::move(*failure), st.heartbeat_in_flight,
                            st.membership.removed_channels, st.typing, st.circuits, *st.respawn_tx, *st.background,
                            st.observer, controls_ledger(st), *st.clock);
        stop = all_agents_dead(*st.dispatch, st.circuits);
        if (stop) ZORV_ERROR(kControlsTarget, "all agents dead — exiting");
        else dispatch_and_track(st);
    }
    co_return stop ? LoopStep::Stop : LoopStep::Continue;
}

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
    return "None";
}

void handle_steer_ack(LoopState& st, SteerAckReport report) {
    const SteerSettlement settle = settle_steer_ack(report.ack);
    const std::string channel = report.channel_id.to_string();
    ZORV_INFO(kControlsTarget, "non-cancelling steer ack received", {"channel", channel}, {"event_id", report.event_id},
              {"ack", steer_ack_debug_text(report.ack)}, {"release_withheld", settle.release_withheld},
              {"drop_withheld", settle.drop_withheld}, {"signal_fallback", settle.signal_fallback});
    // An answer that comes after its turn was settled finds the message gone from the withheld list:
    // a failed turn took it back to the queue, and nothing here may touch it again.
    const bool withheld = st.queue->is_withheld(report.scope, report.event_id);
    if (report.ack && report.ack->kind == SteerAckKind::Accepted) {
        st.queue->extend_in_flight_deadline(report.scope, st.config.max_turn_duration_secs);
        if (!st.dispatch || !record_steer_delivery(*st.dispatch, report.scope, report.event_id, report.ack->text))
            ZORV_WARN(kControlsTarget, "successful steer lost its in-flight delivery ledger", {"channel", channel},
                      {"event_id", report.event_id});
        // Held by the running turn until its outcome: delivered when it ends well, back in the queue
        // when it fails.
        if (auto event = st.queue->take_withheld_event(report.scope, report.event_id);
            event && st.dispatch && !hold_steered_event(*st.dispatch, report.scope, *event))
            ZORV_DEBUG(kControlsTarget, "steer confirmed after its turn ended — taken as delivered", {"channel", channel},
                       {"event_id", report.event_id});
    }
    if (!withheld) {
        dispatch_and_track(st);
        return;
    }
    if (settle.drop_withheld) st.queue->remove_queued_event(report.scope, report.event_id);
    if (settle.release_withheld) st.queue->release_native_steer(report.scope, report.event_id);
    if (settle.signal_fallback && st.dispatch)
        signal_in_flight_task(*st.dispatch, report.scope, ControlSignal::of(ControlSignalKind::Steer));
    dispatch_and_track(st);
}

}  // namespace zorv::acp
