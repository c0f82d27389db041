// The goal refresh, the prompt and its control signal, and the settling of each ending.
#include <zorv/acp/turn/prompt_run.hpp>

#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/pool/pool_turn_rules.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/acp/session/prompt_sections.hpp>
#include <zorv/acp/session/session_config.hpp>
#include <zorv/acp/turn/turn_notice.hpp>
#include <zorv/acp/turn/turn_session.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <fmt/format.h>

namespace zorv::acp {

namespace pf = platform;
namespace to = turn_outcome;
using core::TurnStopReason;
using HandBack = TurnEnding::HandBack;

namespace {

using PromptOutcome = pf::JoinHandle<AcpResult<StopReason>>::Outcome;
// PromptDone and SignalIn tag the two branches of the race in run_turn_prompt, so the variant it
// yields tells which branch finished first.
struct PromptDone {
    PromptOutcome outcome;
};
struct SignalIn {
    std::optional<ControlSignal> signal;  // none: the sender went without sending
};

// Builds an ending with the signal slot empty; only the signalled paths of settle_control_signal
// fill that slot.
TurnEnding ending(TurnOutcome outcome, HandBack hand_back, std::optional<TurnStopReason> metrics) {
    return TurnEnding{std::move(outcome), hand_back, std::nullopt, metrics};
}

// Gives a pointer into the delivered-context map, or null when the scope has no record there.
// refresh_session_goals looks it up again after its reopen instead of keeping the pointer across
// the await.
DeliveredContext* delivered_record(SessionTables& tables, const SessionScope& scope) {
    const auto it = tables.delivered_context.find(scope);
    return it == tables.delivered_context.end() ? nullptr : &it->second;
}

// What the session now holds (step 2 of the bookkeeping after a good prompt).
void record_prompt_delivery(PooledAgent& agent, const std::optional<SessionScope>& scope, const PromptDelivery& delivery) {
    auto& tables = agent.session_tables;
    // When the agent takes a session system prompt, the standing context goes there and not in the
    // message. So it is marked as delivered with the events only when the agent does not take one.
    const bool takes = takes_session_system_prompt(agent);
    // A heartbeat turn has no scope and keeps a single flag. Nothing per scope is recorded for it,
    // not even the events.
    if (!scope) {
        if (!takes) tables.unscoped_context_delivered = true;
        return;
    }
    record_delivered_events(tables, *scope, !takes, delivery.event_ids, delivery.context_keys);
    record_delivered_layer0_goals(tables, *scope, delivery.layer0_text);
    record_delivered_live_texts(tables, *scope, delivery.live_texts);
    if (delivery.turn_goals)
        record_delivered_goals(tables, *scope,
                               GoalDeliveryPair{delivery.turn_goals->tree_fingerprint, delivery.turn_goals->thread_root});
    // The open flags are written only onto a reopen snapshot that the scope's record already
    // holds: resumed takes goals_shown and created takes section_sent. Without a record or
    // snapshot they are dropped.
    if (delivery.open_flags)
        if (auto* record = delivered_record(tables, *scope); record && record->open_snapshot) {
            record->open_snapshot->resumed = delivery.open_flags->goals_shown;
            record->open_snapshot->created = delivery.open_flags->section_sent;
        }
}

// Step 3: the ledger learns the session served well and what it holds.
void touch_ledger(const HarnessRuntime& runtime, const std::optional<SessionScope>& scope, const PromptDelivery& delivery) {
    // With no ledger, or on a heartbeat turn, there is nothing to tell the ledger.
    if (!runtime.session_ledger || !scope) return;
    runtime.session_ledger->touch_ledger_session(*scope, delivery.session_id);
    // The hashes come from the same live texts and layer-0 text that record_prompt_delivery stored
    // for the scope.
    runtime.session_ledger->refresh_standing_hashes(*scope, delivery.session_id,
                                                    compute_standing_hashes(delivery.live_texts, delivery.layer0_text));
}

// Step 4: the session is dropped once it served the configured number of turns.
void count_turn(PooledAgent& agent, const HarnessRuntime& runtime, const std::optional<SessionScope>& scope) {
    // A limit of 0 turns rotation off entirely, and no count is kept.
    const std::uint32_t limit = runtime.max_turns_per_session;
    if (limit == 0) return;
    auto& tables = agent.session_tables;
    // The count is incremented before it is compared. With a limit of 3, the third good turn
    // reaches 3 and drops the session. Counts are kept per scope, plus one shared count for
    // heartbeat turns.
    const std::uint32_t count = scope ? ++tables.scope_turn_counts[*scope] : ++tables.unscoped_turn_count;
    if (count < limit) return;
    const TurnOrigin origin = scope ? TurnOrigin::channel(*scope) : TurnOrigin::heartbeat();
    ZORV_INFO(kTargetPoolSession, fmt::format("rotating session for {} after {} turns", origin_debug_text(origin), limit));
    // The session is dropped from the tables, and the ledger forgets the scope, so neither holds
    // it for the next turn. This runs after touch_ledger in on_result, so the touch cannot bring
    // the scope back.
    drop_scope_session(tables, scope);
    if (scope && runtime.session_ledger) runtime.session_ledger->forget_ledger_scope(*scope);
}

void store_switch(PooledAgent& agent, const ControlSignal& signal) {
    // Only SwitchModel changes the agent. The four fields together hold the wanted model, the
    // request it answers, and that a switch result is still owed.
    if (signal.kind != ControlSignalKind::SwitchModel) return;
    agent.desired_model = signal.model_id;
    agent.switch_request_id = signal.request_id;
    agent.model_overridden = true;
    agent.switch_result_pending = true;
}

boost::asio::awaitable<TurnEnding> on_paused(PooledAgent& agent, const HarnessRuntime& runtime,
                                             const std::optional<SessionScope>& scope, const PromptDelivery& delivery,
                                             const std::optional<QueueBatch>& batch) {
    auto& conn = agent.process;
    // The paused notice goes out only when there is a batch to tell about and a relay API to send
    // it through.
    if (batch && runtime.relay_api) {
        std::uint64_t running = 0;
        // The running time stays 0 when the start is unknown or the clock is not past it, so the
        // unsigned seconds never wrap. A start 90.7 s ago gives 90.
        if (conn.turn_started_at) {
            const auto now = conn.clock->now();
            if (now > *conn.turn_started_at)
                running = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(now - *conn.turn_started_at).count());
        }
        spawn_turn_paused_notice(turn_notice_context(*runtime.relay_api, conn.executor), *batch, running);
    }
    // Cancels the session and waits no longer than kPausedDrainLimit for it to settle.
    auto drained = co_await cancel_with_cleanup_within(conn, delivery.session_id, kPausedDrainLimit);
    // A drained pause gets the delivery record and ledger touch of a good prompt, but not
    // count_turn. A paused turn therefore does not move its session toward rotation.
    if (drained) {
        log_turn_stop(scope, *drained);
        record_prompt_delivery(agent, scope, delivery);
        touch_ledger(runtime, scope, delivery);
        co_return ending(to::Ok{*drained}, HandBack::None, TurnStopReason::cancelled);
    }
    // Any drain failure forgets every session. An exited agent ends as Exited; any other failure
    // ends as a drain timeout, after which, as the warning says, the process is replaced.
    forget_all_sessions(agent.session_tables);
    if (drained.error().kind == AcpErrorKind::AgentExited)
        co_return ending(to::Exited{}, HandBack::None, TurnStopReason::cancelled);
    ZORV_WARN(kTargetPoolPrompt,
              "paused turn did not stop (" + acp_error_display(drained.error()) + ") \u2014 replacing the agent process");
    co_return ending(to::CancelDrainTimeout{kPausedDrainLimit}, HandBack::None, TurnStopReason::cancelled);
}

boost::asio::awaitable<TurnEnding> on_result(PooledAgent& agent, const HarnessRuntime& runtime,
                                             const std::optional<SessionScope>& scope, const PromptDelivery& delivery,
                                             const std::optional<QueueBatch>& batch, AcpResult<StopReason> result) {
    auto& tables = agent.session_tables;
    const std::string& sid = delivery.session_id;
    // A good prompt runs all the bookkeeping in order: delivery record, ledger touch, then turn
    // count. The count must come last, since its rotation may forget the scope the touch just
    // refreshed.
    if (result) {
        log_turn_stop(scope, *result);
        record_prompt_delivery(agent, scope, delivery);
        touch_ledger(runtime, scope, delivery);
        count_turn(agent, runtime, scope);
        co_return ending(to::Ok{*result}, HandBack::None, metrics_stop_reason(*result));
    }
    AcpError error = std::move(result.error());
    switch (error.kind) {
        // An exit loses every session of the process. The batch goes back under the Dedup rule.
        case AcpErrorKind::AgentExited:
            ZORV_ERROR(kTargetPoolPrompt, fmt::format("agent {} exited during prompt", agent.index));
            forget_all_sessions(tables);
            co_return ending(to::Exited{}, HandBack::Dedup, TurnStopReason::error);
        // On idle timeout the session is cancelled within the bounded cleanup. A clean drain keeps
        // the session, since nothing is dropped on that path.
        case AcpErrorKind::IdleTimeout: {
            ZORV_WARN(kTargetPoolPrompt,
                      fmt::format("idle timeout ({}s) \u2014 cancelling session {}", runtime.idle_timeout.count(), sid));
            auto drained = co_await cancel_with_cleanup_bounded(agent.process, sid);
            if (drained) {
                log_turn_stop(scope, *drained);
                co_return ending(to::Timeout{to::TimeoutKind::Idle, false}, HandBack::Dedup, TurnStopReason::cancelled);
            }
            // An exit during the cancel is handled like an exit during the prompt: all sessions
            // are forgotten.
            if (drained.error().kind == AcpErrorKind::AgentExited) {
                ZORV_ERROR(kTargetPoolPrompt, fmt::format("agent {} exited during cancel_with_cleanup", agent.index));
                forget_all_sessions(tables);
                co_return ending(to::Exited{}, HandBack::Dedup, TurnStopReason::error);
            }
            ZORV_ERROR(kTargetPoolPrompt,
                       "cancel_with_cleanup error: " + acp_error_display(drained.error()) + " \u2014 invalidating session");
            // Any other cancel failure leaves the session's state unknown, so only this scope's
            // session is dropped.
            drop_scope_session(tables, scope);
            co_return ending(to::Timeout{to::TimeoutKind::Idle, false}, HandBack::Dedup, TurnStopReason::error);
        }
        case AcpErrorKind::HardTimeout: {
            // error.duration is the silence before the cap. Under 60 s counts as recently active:
            // 45 s gives true, and 60 s gives false.
            const bool recently_active = std::chrono::duration_cast<std::chrono::seconds>(error.duration).count() < 60;
            ZORV_ERROR(kTargetPoolPrompt,
                       fmt::format("hard timeout ({}s cap, silence {}, recently_active={}) \u2014 agent process is "
                                   "unrecoverable, invalidating all sessions",
                                   runtime.max_turn_duration.count(), format_duration(error.duration), recently_active));
            // The process is judged unrecoverable, so every session is forgotten, not just this
            // scope's.
            forget_all_sessions(tables);
            co_return ending(to::Timeout{to::TimeoutKind::Hard, recently_active}, HandBack::Dedup, TurnStopReason::error);
        }
        // Check-ins used up: the turn is paused exactly as on_paused does, with the batch, so a
        // notice can go out.
        case AcpErrorKind::CheckInLimit:
            ZORV_WARN(kTargetPoolPrompt,
                      fmt::format("turn still working after {} check-ins \u2014 pausing session {}", error.count, sid));
            co_return co_await on_paused(agent, runtime, scope, delivery, batch);
        default:
            ZORV_ERROR(kTargetPoolPrompt, "session_prompt error: " + acp_error_display(error));
            // The agent's own error answer leaves its session sound.
            if (error.kind != AcpErrorKind::AgentReported) drop_scope_session(tables, scope);
            // The turn counts as refused only for the agent's own invalid-params answer. Other
            // errors, or other codes, are plain failures.
            const bool refused = error.kind == AcpErrorKind::AgentReported && error.code == pf::jsonrpc::kInvalidParams;
            co_return ending(to::Failed{std::move(error), refused}, HandBack::Dedup, TurnStopReason::error);
    }
}

}  // namespace

boost::asio::awaitable<AcpResult<void>> reopen_session_with_prompt(PooledAgent& agent, const HarnessRuntime& runtime,
                                                                   const std::string& session_id,
                                                                   const GoalReopenRecord& record,
                                                                   std::optional<std::string> system_prompt) {
    // An absent prompt becomes empty text placed with meta_append. The reopened session then gets
    // the agent's configuration. A failed resume or load returns its error before any
    // configuration is applied.
    const std::string text = system_prompt.value_or(std::string());
    const SystemPromptPlacement placement = SystemPromptPlacement::meta_append(text);
    auto reopened = co_await resume_or_load_session(agent.process, placement, record.mcp_servers, session_id,
                                                    runtime.cwd, record.session_title);
    if (!reopened) co_return std::unexpected(std::move(reopened.error()));
    co_return co_await apply_session_config(agent, runtime, session_id, std::move(reopened->result));
}

boost::asio::awaitable<std::expected<bool, TurnEnding>> refresh_session_goals(PooledAgent& agent,
                                                                              const HarnessRuntime& runtime,
                                                                              const SessionScope& scope,
                                                                              const std::string& session_id,
                                                                              const std::optional<GoalContext>& current) {
    // The result tells the caller where the goals stand. false means the session has no snapshot,
    // or keeps its old prompt, so the goals go in this turn's message. true means the system
    // prompt already holds, or now holds, the current goals. An unexpected ending means the
    // session could not be reopened at all.
    auto* record = delivered_record(agent.session_tables, scope);
    if (!record || !record->open_snapshot) co_return false;
    const std::optional<std::string> current_text = current ? current->rendered : std::nullopt;
    // Compares rendered texts, so a session opened with no goals matches a turn with no goals and
    // needs no reopen.
    if (record->open_snapshot->goals == current_text) co_return true;
    // Copied: the reopen may change the tables the record lives in.
    const GoalReopenRecord stored = *record->open_snapshot;
    // Earlier goals are framed as replaced when the session was resumed or the record asks for
    // replacement.
    const bool replace_earlier = stored.resumed || record->goals_replace;
    const std::optional<std::string> framed = frame_goal_update(current_text, replace_earlier);
    // The new system prompt is the stored standing prompt with the framed goal section appended.
    std::optional<std::string> prompt = append_goal_context_section(stored.standing_prompt, framed);

    auto replaced = co_await reopen_session_with_prompt(agent, runtime, session_id, stored, prompt);
    if (replaced) {
        ZORV_INFO(kTargetPoolSession, "replaced the goals in session " + session_id + "'s system prompt");
        // Looked up again because the await could have changed the tables; the update is skipped
        // if the record or snapshot is gone.
        if (auto* now = delivered_record(agent.session_tables, scope); now && now->open_snapshot) {
            now->open_snapshot->goals = current_text;
            now->open_snapshot->system_prompt = std::move(prompt);
            if (current) now->goals = merge_delivered_goals(now->goals, *current);
            // The replace request is cleared only once a replacement has taken.
            now->goals_replace = false;
        }
        co_return true;
    }
    ZORV_WARN(kTargetPoolSession, "could not replace the goals in session " + session_id +
                                      "'s system prompt; sending them in this turn's message: " +
                                      acp_error_display(replaced.error()));
    // After an exit no second reopen is tried; false leaves the goals to the message.
    if (replaced.error().kind == AcpErrorKind::AgentExited) co_return false;
    // Reopens with the system prompt the session had before, so it goes on as it was. false then
    // sends the goals in this turn's message.
    auto reopened = co_await reopen_session_with_prompt(agent, runtime, session_id, stored, stored.system_prompt);
    if (reopened) co_return false;
    ZORV_WARN(kTargetPoolSession, "could not reopen session " + session_id +
                                      "; requeueing the turn for a new session: " + acp_error_display(reopened.error()));
    // The session cannot be reopened either way, so it is dropped, and the ending hands the batch
    // back under the Dedup rule for a new session.
    drop_scope_session(agent.session_tables, scope);
    co_return std::unexpected(
        TurnEnding{to::Failed{AcpError::protocol(std::string(kReopenFailedText))}, HandBack::Dedup, std::nullopt, std::nullopt});
}

boost::asio::awaitable<TurnEnding> settle_control_signal(PooledAgent& agent, const HarnessRuntime& runtime,
                                                         const std::optional<SessionScope>& scope,
                                                         const PromptDelivery& delivery, ControlSignal signal,
                                                         std::optional<AcpResult<StopReason>> prompt_end) {
    auto& tables = agent.session_tables;
    // The switch is stored first, so it holds on every path below, failures included.
    store_switch(agent, signal);
    // An agent loss forgets all sessions; any other error drops only this scope's session. The
    // ending carries the signal, so the hand-back follows it.
    const auto failed = [&](const AcpError& error) {
        SignalledTurnFailure failure = signalled_turn_failure(runtime, error, signal, std::nullopt);
        if (failure.agent_lost) forget_all_sessions(tables);
        else drop_scope_session(tables, scope);
        return TurnEnding{std::move(failure.outcome), HandBack::BySignal, signal, TurnStopReason::error};
    };
    // A prompt still in flight is cancelled within kSignalDrainLimit, and the scope's session is
    // dropped. For any signal but Rotate, the ledger marks the scope resumable.
    if (agent.process.in_flight_prompt_id) {
        auto drained = co_await cancel_with_cleanup_within(agent.process, delivery.session_id, kSignalDrainLimit);
        if (!drained) co_return failed(drained.error());
        log_turn_stop(scope, *drained);
        drop_scope_session(tables, scope);
        if (signal.kind != ControlSignalKind::Rotate && runtime.session_ledger && scope)
            runtime.session_ledger->mark_scope_resumable(*scope);
        co_return TurnEnding{to::Cancelled{}, HandBack::BySignal, signal, TurnStopReason::cancelled};
    }
    // No prompt result means the stop came before the prompt went out, so no delivery is recorded.
    if (!prompt_end) {
        ZORV_INFO(kTargetPoolPrompt, "control signal arrived before the prompt went out \u2014 nothing answered",
                  {"signal", to_string(signal.kind)});
        forget_scope_on_signal(tables, scope, signal, runtime.session_ledger.get());
        co_return TurnEnding{to::Cancelled{}, HandBack::BySignal, signal, TurnStopReason::cancelled};
    }
    // The prompt itself had failed, which is settled as a signalled failure.
    if (!*prompt_end) co_return failed(prompt_end->error());
    if (signal.kind == ControlSignalKind::Rotate || signal.kind == ControlSignalKind::SwitchModel)
        ZORV_DEBUG(kTargetPoolPrompt, "rotate/switch signal arrived but turn already completed \u2014 invalidating session");
    else
        ZORV_DEBUG(kTargetPoolPrompt, "control signal arrived but turn already completed \u2014 treating as success");
    // An answered prompt records its delivery, but touches no ledger and counts no turn.
    // forget_scope_on_signal then decides per signal kind what to forget.
    const StopReason stop = **prompt_end;
    log_turn_stop(scope, stop);
    record_prompt_delivery(agent, scope, delivery);
    forget_scope_on_signal(tables, scope, signal, runtime.session_ledger.get());
    co_return ending(to::Ok{stop}, HandBack::None, metrics_stop_reason(stop));
}

boost::asio::awaitable<TurnEnding> run_turn_prompt(PooledAgent& agent, const HarnessRuntime& runtime,
                                                   const std::optional<SessionScope>& scope, PromptDelivery delivery,
                                                   const std::optional<QueueBatch>& batch) {
    auto& conn = agent.process;
    // A channel turn still working at its hard cap is asked how it goes, up to three times, before
    // it is paused; a heartbeat turn just ends there.
    conn.check_in_limit = scope ? 3 : 0;
    // The race consumes the receiver: no later signal reaches this turn.
    auto signals = std::exchange(agent.turn_signals, std::nullopt);
    // Without a signal receiver there is nothing to race, so the prompt is awaited directly.
    if (!signals) {
        auto result = co_await send_prompt_texts(conn, runtime.idle_timeout, runtime.max_turn_duration,
                                                 delivery.session_id, delivery.items);
        co_return co_await on_result(agent, runtime, scope, delivery, batch, std::move(result));
    }
    // The prompt runs as a task so that the signal can win; a task that lost is stopped and awaited
    // before anything else touches the agent.
    auto prompt = pf::spawn(conn.executor, send_prompt_texts(conn, runtime.idle_timeout, runtime.max_turn_duration,
                                                             delivery.session_id, delivery.items));
    // An abort of this turn stops and awaits the prompt task first: it borrows the agent.
    auto ev = co_await pf::select_beside(prompt, pf::tagged<PromptDone>(prompt.join_branch()),
                                         pf::tagged<SignalIn>(signals->recv_branch()));
    // The prompt finished before any signal arrived, so it settles as a normal result.
    if (auto* done = std::get_if<PromptDone>(&ev)) {
        // A task that ended by an exception becomes a protocol error carrying the exception's
        // message.
        AcpResult<StopReason> result = done->outcome
                                           ? std::move(*done->outcome)
                                           : AcpResult<StopReason>(std::unexpected(
                                                 AcpError::protocol(pf::exception_message(done->outcome.error()))));
        co_return co_await on_result(agent, runtime, scope, delivery, batch, std::move(result));
    }
    // A sender that went away without sending counts as Cancel.
    ControlSignal signal = std::get<SignalIn>(ev).signal.value_or(ControlSignal::of(ControlSignalKind::Cancel));
    // The prompt task is stopped and awaited before anything reads or changes the agent.
    co_await pf::stop_and_join(prompt);
    conn.check_in_limit = 0;  // a prompt stopped before it began has not taken it
    // With no prompt in flight, only the task's own end tells an answered prompt from one the stop
    // cut off before it went out (while answering what the agent asked between turns, say).
    std::optional<AcpResult<StopReason>> ended;
    // Only a task that ran to its end yields a result. A stopped or throwing task leaves `ended`
    // empty, which settle_control_signal reads as a prompt that never went out.
    if (auto outcome = prompt.join_branch().try_take(); outcome && *outcome) ended = std::move(**outcome);
    co_return co_await settle_control_signal(agent, runtime, scope, delivery, std::move(signal), std::move(ended));
}

}  // namespace zorv::acp
