// Batch dispatch onto agent slots: affinity, load, busy-owner holds and the start of each turn.
#include <zorv/acp/queue/dispatch.hpp>

#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/uuid.hpp>

#include <limits>

namespace zorv::acp {

namespace {

constexpr std::string_view kDispatchTarget = "zorv_acp";

// Fractional seconds for logs and payloads, e.g. 1500 ms becomes 1.5.
double seconds_of(platform::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Erasing a scope that has no hold is a no-op, so callers clear holds without checking first.
void remove_hold(DispatchState& state, const SessionScope& scope) { state.owner_holds.erase(scope); }

// timeoutSecs is added only when with_timeout is set: dispatch_batches sets it for the
// "busy_owner_hold" notice but not for the "busy_owner_hold_forked" notice.
void emit_hold(const std::optional<ObserverFeed>& observer, std::string_view kind, const SessionScope& scope,
               const HoldDecision& hold, bool with_timeout) {
    if (!observer) return;
    platform::json::object payload;
    payload["heldForSecs"] = seconds_of(hold.held_for);
    payload["ownerIndex"] = hold.owner;
    payload["scope"] = session_key_text(scope);
    if (with_timeout) payload["timeoutSecs"] = static_cast<double>(kBusyOwnerHoldTimeout.count());
    ObserverContext context;
    context.channel_id = scope_channel(scope).to_string();
    observer_emit(*observer, kind, std::nullopt, context, std::move(payload));
}

// Only idle slots are checked. A slot taken out for a running turn is an empty optional and is
// skipped, so a busy owner never counts as holding the scope here.
bool any_slot_holds(const DispatchState& state, const SessionScope& scope) {
    for (const auto& slot : state.slots)
        if (slot && slot_holds_scope(state, *slot, scope)) return true;
    return false;
}

// Uses the batch's last event, after take_next_batch's sort by created_at. An empty batch gives a
// default ThreadRef.
ThreadRef newest_thread_ref(const QueueBatch& batch) {
    if (batch.events.empty()) return {};
    const auto& last = batch.events.back();
    return resolve_thread_ref(last.event, last.edit_original);
}

}  // namespace

// Each agent keeps at most one steer receiver. A leftover receiver is logged and dropped before
// the new turn's receiver goes in.
void install_steer_rx(PooledAgent& agent, platform::Channel<SteerRequest>::Receiver rx) {
    if (agent.process.steer_rx) {
        ZORV_ERROR(kDispatchTarget,
                   "install_steer_rx: previous turn's receiver was not consumed — stacking receivers would misroute "
                   "steer requests across turns",
                   {"agent", agent.index});
        agent.process.steer_rx.reset();
    }
    agent.process.steer_rx.emplace(std::move(rx));
}

// No hold applies, and any stale hold is cleared, when the scope is a conversation scope, when an
// idle slot already has the scope, when the scope has no assignment, or when the assigned slot
// runs no in-flight turn. Otherwise the result is Holding until held_for reaches timeout, then
// Expired. Example with a 30 s timeout: first seen at t=0, t=10 gives Holding with 10 s, t=30
// gives Expired.
HoldDecision check_busy_owner_hold(DispatchState& state, const SessionScope& scope, platform::Clock::time_point now,
                                   platform::Clock::duration timeout) {
    if (std::holds_alternative<ConversationScope>(scope) || any_slot_holds(state, scope)) {
        remove_hold(state, scope);
        return {};
    }
    auto assignment = state.assignments.find(scope);
    if (assignment == state.assignments.end()) {
        remove_hold(state, scope);
        return {};
    }
    const std::uint64_t owner = assignment->second.slot;
    const bool busy = std::ranges::any_of(state.in_flight_turns, [&](const auto& kv) { return kv.second.slot == owner; });
    if (!busy) {
        remove_hold(state, scope);
        return {};
    }
    // try_emplace keeps the first timestamp on later calls, so held_for keeps growing across
    // dispatch passes instead of restarting.
    const auto first = state.owner_holds.try_emplace(scope, now).first->second;
    // Clamped to zero so a clock reading earlier than the stored start cannot give a negative
    // duration.
    const auto held_for = now > first ? now - first : platform::Clock::duration::zero();
    return HoldDecision{held_for >= timeout ? HoldKind::Expired : HoldKind::Holding, owner, held_for};
}

// First choice is the lowest-index idle slot that already has the scope, for session affinity.
// Otherwise it takes the idle slot with the fewest scope sessions, with ties going to the lower
// index because the comparison is strict. Returns nullopt when every slot is out.
std::optional<PooledAgent> take_agent_for_scope(DispatchState& state, const SessionScope& scope) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < state.slots.size(); ++i)
        if (state.slots[i] && slot_holds_scope(state, *state.slots[i], scope)) {
            chosen = i;
            break;
        }
    if (!chosen) {
        for (std::size_t i = 0; i < state.slots.size(); ++i) {
            if (!state.slots[i]) continue;
            if (!chosen || state.slots[i]->session_tables.scope_sessions.size() <
                               state.slots[*chosen]->session_tables.scope_sessions.size())
                chosen = i;
        }
    }
    if (!chosen) return std::nullopt;
    std::optional<PooledAgent> agent = std::move(state.slots[*chosen]);
    // Moving out of an optional leaves it engaged, so the explicit reset is what marks the slot as
    // taken.
    state.slots[*chosen].reset();
    return agent;
}

// Hands out increasing generations. When the maximum value is handed out, the counter restarts at
// 1 and every assignment is cleared before this scope's record is written. After that, only this
// scope has an assignment.
std::uint64_t assign_session_generation(DispatchState& state, const SessionScope& scope, std::uint64_t slot) {
    const std::uint64_t generation = state.next_generation;
    state.next_generation = generation + 1;
    if (generation == std::numeric_limits<std::uint64_t>::max()) {
        state.next_generation = 1;
        state.assignments.clear();
    }
    state.assignments[scope] = ScopeAssignment{slot, generation};
    return generation;
}

// Nothing is due when no slot is idle. Otherwise it returns the earliest hold start plus timeout,
// skipping entries for which later_by yields no time.
std::optional<platform::Clock::time_point> earliest_session_deadline(const DispatchState& state,
                                                                     platform::Clock::duration timeout) {
    if (std::ranges::none_of(state.slots, [](const AgentSlot& s) { return s.has_value(); })) return std::nullopt;
    std::optional<platform::Clock::time_point> earliest;
    for (const auto& [scope, first] : state.owner_holds) {
        auto at = platform::later_by(first, timeout);
        if (at && (!earliest || *at < *earliest)) earliest = *at;
    }
    return earliest;
}

// Takes batches until the queue has none left or the pool runs out, starting one turn per batch.
// Held batches are kept aside and requeued only after the loop. Requeueing one and releasing its
// mark inside the loop would make it eligible again, and the same batch would be taken over and
// over in this pass.
std::vector<DispatchedTurn> dispatch_batches(DispatchState& state, EventQueue& queue, const HarnessRuntime& runtime,
                                             platform::Clock::time_point& last_dispatch,
                                             const std::optional<ObserverFeed>& observer, const TurnStarter& start_turn) {
    // One timestamp serves every hold check in this pass, so all scopes are judged against the
    // same moment.
    const auto now = queue.clock().now();
    std::vector<DispatchedTurn> started;
    std::vector<QueueBatch> held;
    while (auto batch = queue.take_next_batch()) {
        const SessionScope scope = batch->scope;
        const std::string channel = scope_channel(scope).to_string();
        const HoldDecision hold = check_busy_owner_hold(state, scope, now, kBusyOwnerHoldTimeout);
        if (hold.kind == HoldKind::Holding) {
            ZORV_INFO(kDispatchTarget, "busy-owner hold — thread session owner busy; awaiting its return", {"channel", channel},
                      {"scope", session_key_text(scope)}, {"owner_index", hold.owner},
                      {"held_for_secs", seconds_of(hold.held_for)});
            emit_hold(observer, "busy_owner_hold", scope, hold, true);
            held.push_back(std::move(*batch));
            continue;
        }
        ThreadRef thread_ref = newest_thread_ref(*batch);
        const bool affinity_hit = any_slot_holds(state, scope);
        auto agent = take_agent_for_scope(state, scope);
        // With no slot left the batch goes back and the loop stops. Any remaining batches wait for
        // a later pass, and held batches are still returned below.
        if (!agent) {
            ZORV_DEBUG(kDispatchTarget, "pool_exhausted", {"pending_channels", queue.waiting_scope_count()});
            queue.requeue_preserve(std::move(*batch));
            // Only the in-flight mark goes: the scope's retry count and backoff stay as they were.
            queue.release_in_flight(scope);
            break;
        }
        remove_hold(state, scope);
        // The resume flag is consumed by this dispatch, so it marks the ledger only once.
        const bool resume = state.resume_on_dispatch.erase(scope) > 0;
        if (resume && runtime.session_ledger) runtime.session_ledger->mark_scope_resumable(scope);
        // On expiry the batch goes to a different worker than the busy owner, and the scope is
        // marked resumable in the ledger.
        if (hold.kind == HoldKind::Expired) {
            if (runtime.session_ledger) runtime.session_ledger->mark_scope_resumable(scope);
            ZORV_INFO(kDispatchTarget, "busy-owner hold expired — handing session to an idle worker", {"channel", channel},
                      {"scope", session_key_text(scope)}, {"owner_index", hold.owner}, {"agent", agent->index},
                      {"held_for_secs", seconds_of(hold.held_for)});
            emit_hold(observer, "busy_owner_hold_forked", scope, hold, false);
        }
        ZORV_DEBUG(kDispatchTarget, "agent_claimed", {"agent", agent->index}, {"channel", channel},
                   {"scope", session_key_text(scope)}, {"affinity_hit", affinity_hit});
        std::optional<QueueBatch> requeue_batch;
        // A copy for possible requeueing is kept only in Queue dedup mode. It must be taken before
        // the batch is moved into the launch.
        if (runtime.dedup == DedupMode::Queue) requeue_batch = *batch;
        // Each turn gets a new steer channel: the receiver goes to the agent and the sender to the
        // in-flight record.
        auto [steer_tx, steer_rx] = platform::Channel<SteerRequest>::bounded(kSteerMailboxCapacity);
        install_steer_rx(*agent, std::move(steer_rx));
        // The receiver travels with the launch, and the sender stays in the in-flight record for
        // later control signals to this turn.
        auto [control_tx, control_rx] = platform::OneShot<ControlSignal>::make();
        std::string turn_id = platform::new_uuid_v4();
        // Captured before the agent is moved into the launch, which would leave agent unusable.
        const std::size_t slot = agent->index;
        ZORV_DEBUG(kDispatchTarget, "batch handed to a turn", {"channel", channel}, {"scope", session_key_text(scope)},
                   {"turn_id", turn_id}, {"agent", slot}, {"event_ids", joined_event_ids(batch->events)},
                   {"parked_ids", joined_event_ids(batch->parked)});
        // The new generation is written both into the agent's own tables and into
        // state.assignments.
        agent->session_tables.session_generations[scope] = assign_session_generation(state, scope, slot);
        TurnLaunch launch{std::move(*agent), std::move(*batch), turn_id, state.result_sender, std::move(control_rx)};
        // The spawned task's id keys the in-flight record. insert_or_assign replaces any earlier
        // record under that id.
        const std::uint64_t task = state.turn_tasks->spawn(start_turn(std::move(launch)));
        InFlightTurn record;
        record.control.emplace(std::move(control_tx));
        record.turn_id = std::move(turn_id);
        record.requeue_batch = std::move(requeue_batch);
        record.scope = scope;
        record.slot = slot;
        record.steer.emplace(std::move(steer_tx));
        // The channel id set here is what turn_control_running matches when a model switch
        // arrives.
        record.channel_id = scope_channel(scope);
        state.in_flight_turns.insert_or_assign(task, std::move(record));
        started.push_back(DispatchedTurn{scope, std::move(thread_ref)});
        last_dispatch = queue.clock().now();
    }
    // take_next_batch set an in-flight mark for each held batch, so the mark is released after
    // requeueing. Otherwise the scope would stay blocked until expiry_sweep.
    for (auto& batch : held) {
        const SessionScope scope = batch.scope;
        queue.requeue_preserve(std::move(batch));
        queue.release_in_flight(scope);
    }
    ZORV_DEBUG(kDispatchTarget, "dispatch_pending", {"dispatched", started.size()}, {"queue_depth", queue.waiting_scope_count()});
    return started;
}

}  // namespace zorv::acp
