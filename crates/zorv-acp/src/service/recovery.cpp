// Recovery after a failed turn task.
#include <zorv/acp/service/recovery.hpp>

#include <zorv/acp/acp_client/acp_error.hpp>

#include <zorv/acp/service/supervision.hpp>
#include <zorv/acp/service/turn_outcome.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace zorv::acp {

namespace json = platform::json;

namespace {

constexpr std::string_view kRecoveryTarget = "zorv_acp";

// The duration is truncated to whole milliseconds, so 1500 microseconds logs as 1.
std::uint64_t recovery_millis(platform::Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Cancellation, a panic without a message and a panic with a quoted message each get their own
// wording.
std::string to_string(const TaskFailure& failure) {
    if (failure.kind == TaskFailure::Kind::Cancelled) return fmt::format("task {} was cancelled", failure.id);
    if (!failure.message) return fmt::format("task {} panicked", failure.id);
    return fmt::format("task {} panicked with message {}", failure.id, platform::unicode::debug_quoted(*failure.message));
}

// A clean exit gives no failure. For a failed exit, the stored exception is rethrown only to read
// its text. A std::exception, a string or a non-null C string supplies the message, and any other
// type leaves the message empty but the kind is still Panicked.
std::optional<TaskFailure> task_failure_of(const platform::TaskExit& exit) {
    if (exit.ok()) return std::nullopt;
    TaskFailure failure{exit.id, TaskFailure::Kind::Panicked, std::nullopt};
    if (exit.cancelled()) {
        failure.kind = TaskFailure::Kind::Cancelled;
        return failure;
    }
    try {
        std::rethrow_exception(exit.error);
    } catch (const std::exception& e) {
        failure.message = e.what();
    } catch (const std::string& s) {
        failure.message = s;
    } catch (const char* s) {
        if (s) failure.message = s;
    } catch (...) {
    }
    return failure;
}

// Agents count as dead only when no slot holds an agent, no turn is in flight and no circuit
// awaits a respawn; an empty pool counts.
bool all_agents_dead(const DispatchState& dispatch, const std::vector<AgentCircuit>& circuits) {
    const bool held = std::ranges::any_of(dispatch.slots, [](const auto& s) { return s.has_value(); });
    const bool pending = std::ranges::any_of(circuits, [](const AgentCircuit& c) { return c.respawn_pending; });
    return !held && dispatch.in_flight_turns.empty() && !pending;
}

void recover_agent_panic(DispatchState& dispatch, EventQueue& queue, const Config& config, TaskFailure failure,
                         bool& heartbeat_in_flight, const std::set<platform::Uuid>& removed_channels,
                         ScopeMap<TypingPosition>& typing, std::vector<AgentCircuit>& circuits,
                         const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                         std::optional<ObserverFeed> observer, const std::shared_ptr<SessionLedger>& ledger,
                         platform::Clock& clock, const std::optional<RelayHttpClient>& relay_http,
                         platform::Executor ex) {
    // An unknown task id is logged and nothing is changed.
    auto found = dispatch.in_flight_turns.find(failure.id);
    if (found == dispatch.in_flight_turns.end()) {
        ZORV_ERROR(kRecoveryTarget, fmt::format("panic for unknown task Id({}) — bug", failure.id));
        return;
    }
    // The record is moved out before erasing, so the rest of the function owns it.
    InFlightTurn record = std::move(found->second);
    dispatch.in_flight_turns.erase(found);
    const std::size_t slot = record.slot;

    LostSessionReport report{{}, ledger};
    // This collects the ledger session of every scope assigned to the failed slot, and flags the
    // one the failed turn was running.
    if (ledger) {
        for (const auto& [scope, assignment] : dispatch.assignments) {
            if (assignment.slot != slot) continue;
            auto session = ledger->ledger_entry_session(scope);
            if (!session) continue;
            const bool failed = record.scope && scope == *record.scope;
            report.sessions.push_back(LostSession{std::move(*session), scope, failed});
        }
    }

    std::optional<std::string> channel;
    if (record.channel_id) channel = record.channel_id->to_string();
    // The task is gone without an outcome: nothing steered into it was answered.
    std::vector<QueuedEvent> unanswered = settle_turn_steers(dispatch, queue, record, record.scope, false);
    // For a removed channel, the batch is dropped and unanswered steers are not requeued.
    const bool removed = record.channel_id && removed_channels.contains(*record.channel_id);
    if (record.requeue_batch && record.channel_id) {
        if (removed) {
            ZORV_DEBUG(kRecoveryTarget, "dropping panicked batch for removed channel", {"channel_id", *channel});
        } else {
            // The steered events rejoin the batch, and exchange empties unanswered, so the requeue
            // below only gets events when the batch was not requeued.
            take_back_steered(*record.requeue_batch, std::exchange(unanswered, {}));
            // A returned batch means the queue gave it back instead of retrying, so a failure
            // notice is posted for it.
            if (auto returned = queue.requeue_failed_batch(std::move(*record.requeue_batch)))
                post_failure_notice(ex, relay_http, *returned, retry_exhausted_notice("the agent's turn failed"));
            else
                ZORV_WARN(kRecoveryTarget, fmt::format("requeued batch for panicked agent {}", slot));
        }
    }
    record.requeue_batch.reset();
    if (record.scope && !removed) queue.requeue_unanswered_steers(*record.scope, std::move(unanswered));

    // A turn without a channel was the heartbeat. A scoped turn clears just its scope, and a
    // channel-wide turn clears every typing entry and the whole conversation for that channel.
    if (record.channel_id) {
        if (record.scope) {
            typing.erase(*record.scope);
            queue.mark_complete(*record.scope);
        } else {
            const platform::Uuid& id = *record.channel_id;
            std::erase_if(typing, [&](const auto& entry) { return scope_channel(entry.first) == id; });
            queue.mark_complete_conversation(id);
        }
        ZORV_WARN(kRecoveryTarget, fmt::format("cleared wedged in-flight channel {} from panicked agent {}", *channel, slot));
    } else {
        heartbeat_in_flight = false;
        ZORV_WARN(kRecoveryTarget, fmt::format("cleared wedged heartbeat_in_flight from panicked agent {}", slot));
    }

    if (observer) {
        json::object payload;
        payload["error"] = "Agent task panicked: " + to_string(failure);
        payload["outcome"] = "panic";
        ObserverContext context;
        context.channel_id = channel;
        context.turn_id = record.turn_id;
        observer_emit(*observer, "agent_panic", slot, context, std::move(payload));
    }

    // A slot with no circuit cannot be respawned, so the lost sessions are reported now.
    if (slot >= circuits.size()) {
        report_lost_sessions(report.sessions, report.ledger);
        return;
    }
    AgentCircuit& circuit = circuits[slot];
    // A backoff waits its delay and half-open probes with no delay. Any other decision leaves the
    // circuit open, reports the sessions and stops here.
    const RespawnDecision decision = record_agent_failure(circuit, clock);
    platform::Clock::duration delay = platform::Clock::duration::zero();
    if (const auto* backoff = std::get_if<respawn_decision::Backoff>(&decision)) {
        delay = backoff->delay;
        ZORV_INFO(kRecoveryTarget, "respawn backoff after panic", {"agent", slot}, {"delay_ms", recovery_millis(delay)});
    } else if (std::holds_alternative<respawn_decision::HalfOpen>(decision)) {
        ZORV_INFO(kRecoveryTarget, "circuit half-open — probe respawn after panic", {"agent", slot});
    } else {
        ZORV_ERROR(kRecoveryTarget, "circuit open after panic — not respawning", {"agent", slot});
        report_lost_sessions(report.sessions, report.ledger);
        return;
    }
    // The lost-session report travels with the respawn instead of being reported here.
    start_respawn_after_panic(slot, config, circuit, respawn_tx, background, std::move(observer), std::move(report),
                              delay, clock);
}

// This drains every ended turn task and skips clean exits. It returns true as soon as all agents
// are dead, leaving any later exits for the next call, and false when no exits are left or there
// are no turn tasks.
bool reap_failed_turn_tasks(DispatchState& dispatch, EventQueue& queue, const Config& config,
                            bool& heartbeat_in_flight, const std::set<platform::Uuid>& removed_channels,
                            ScopeMap<TypingPosition>& typing, std::vector<AgentCircuit>& circuits,
                            const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                            const std::optional<ObserverFeed>& observer, const std::shared_ptr<SessionLedger>& ledger,
                            platform::Clock& clock, const std::optional<RelayHttpClient>& relay_http,
                            platform::Executor ex) {
    if (!dispatch.turn_tasks) return false;
    auto ended = dispatch.turn_tasks->next_branch();
    for (;;) {
        std::optional<platform::TaskExit> exit = ended.try_take();
        if (!exit) return false;
        std::optional<TaskFailure> failure = task_failure_of(*exit);
        if (!failure) continue;
        ZORV_ERROR(kRecoveryTarget, "agent task panicked: " + to_string(*failure));
        recover_agent_panic(dispatch, queue, config, std::move(*failure), heartbeat_in_flight, removed_channels, typing,
                            circuits, respawn_tx, background, observer, ledger, clock, relay_http, ex);
        if (all_agents_dead(dispatch, circuits)) return true;
    }
}

}  // namespace zorv::acp
