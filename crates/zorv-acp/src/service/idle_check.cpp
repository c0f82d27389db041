// The idle-pool check and the heartbeat.
#include <zorv/acp/service/idle_check.hpp>

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/pool/slot_ownership.hpp>
#include <zorv/acp/queue/dispatch.hpp>
#include <zorv/acp/service/service.hpp>
#include <zorv/acp/turn/turn_liveness.hpp>
#include <zorv/acp/turn/turn_task.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/time.hpp>
#include <zorv/platform/uuid.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace zorv::acp {

namespace pf = platform;

namespace {

constexpr std::string_view kIdleTarget = "zorv_acp";

// `default_heartbeat_prompt` joins the head, an RFC 3339 UTC timestamp and the body into the full
// prompt.
constexpr std::string_view kHeartbeatPromptHead = "[System: Heartbeat]\nTime: ";
constexpr std::string_view kHeartbeatPromptBody =
    "\n"
    "\n"
    "You have been awakened for a routine heartbeat. You have NO incoming messages or\n"
    "active channel context for this turn.\n"
    "\n"
    "Your tasks:\n"
    "1. Run `zorv feed get --types needs_action` to check for pending workflow approvals or\n"
    "high-priority requests addressed to you.\n"
    "2. Run `zorv feed get --types mentions` to check for unanswered @mentions.\n"
    "3. If you find actionable items, address them using the appropriate CLI commands\n"
    "(e.g., `zorv workflows approve --token <UUID>`, `zorv messages send`,\n"
    "`zorv messages send --reply-to <event-id>`).\n"
    "4. If there are no pending actions or mentions, end your turn immediately.\n"
    "\n"
    "Do not run `zorv channels list` or `zorv messages search` unless you have a specific reason.\n"
    "Do not invent work — only act on items surfaced by the feed commands.";

// Every alternative of the scope variant carries `channel_id`, so this always returns a value.
std::optional<pf::Uuid> idle_check_channel(const SessionScope& scope) {
    return std::visit([](const auto& s) { return std::optional<pf::Uuid>(s.channel_id); }, scope);
}

// A turn runs for the scope, the queue holds it in flight, or the slot its session is assigned to
// is out on a turn.
bool idle_check_scope_busy(const LoopState& st, const SessionScope& scope) {
    // A scope counts as busy in three cases: an in-flight turn has the same scope, an in-flight
    // turn occupies the slot the scope is assigned to, or the queue marks it in flight.
    const DispatchState& pool = *st.dispatch;
    const auto assigned = pool.assignments.find(scope);
    for (const auto& [task, turn] : pool.in_flight_turns) {
        if (turn.scope == scope) return true;
        if (assigned != pool.assignments.end() && turn.slot == assigned->second.slot) return true;
    }
    return st.queue && st.queue->is_in_flight(scope);
}

// All conditions must hold. An `idle_pool_sleep` of zero turns idle checks off completely. An
// empty `turn_tasks` means no earlier idle check is still running.
bool idle_check_quiet(const LoopState& st) {
    if (std::holds_alternative<pool_lifecycle::Waking>(st.lifecycle)) return false;
    if (st.wake_tasks && !st.wake_tasks->empty()) return false;
    if (std::ranges::any_of(st.circuits, [](const AgentCircuit& c) { return c.respawn_pending; })) return false;
    if (!st.pool_ready || !st.dispatch || !st.dispatch->turn_tasks->empty()) return false;
    if (st.queue && st.queue->has_dispatchable_work()) return false;
    if (st.idle_pool_sleep == pf::Clock::duration::zero()) return false;
    if (st.queue && st.queue->has_in_flight()) return false;
    return !st.heartbeat_in_flight;
}

}  // namespace

// Results without a scope are ignored. An idle-check turn reads its answer and resets it to
// kNoIdleCheck. "Busy" marks an open cycle as BusySeen and leaves the activity time alone.
// "Steered" counts as real activity, like an ordinary turn. Any other answer drops the scope from
// the candidates.
void note_turn_result(TurnCompletion& result, ScopeSet& candidates, IdleCheckCycle& cycle,
                      pf::Clock::time_point& last_activity, pf::Clock::time_point now) {
    if (!result.origin.scope) return;
    const SessionScope& scope = *result.origin.scope;
    if (result.turn_id.starts_with(kIdleCheckTurnPrefix)) {
        auto& state = result.agent.session_tables.idle_check_state;
        const std::uint8_t answer = state;
        state = kNoIdleCheck;
        if (answer == static_cast<std::uint8_t>(IdleCheckAnswer::Busy)) {
            if (cycle.status != IdleCheckCycle::Status::None) cycle.status = IdleCheckCycle::Status::BusySeen;
            return;
        }
        if (answer != static_cast<std::uint8_t>(IdleCheckAnswer::Steered)) {
            // Idle, no answer, or nothing recorded at all: the scope is not asked again.
            candidates.erase(scope);
            return;
        }
    }
    last_activity = now;
    candidates.insert(scope);
    // Real activity ends the current cycle, so the next quiet period starts asking again from an
    // empty set.
    if (cycle.status != IdleCheckCycle::Status::None) cycle = IdleCheckCycle{};
}

void note_turn_result(LoopState& state, TurnCompletion& result) {
    note_turn_result(result, state.idle_check_candidates, state.idle_cycle, state.last_activity, state.clock->now());
}

// The tick returns early unless the pool is quiet and idle long enough. For example, with
// `idle_pool_sleep` at 600 s and the last activity 500 s ago, nothing happens.
boost::asio::awaitable<void> idle_check_tick(LoopState& st) {
    if (!idle_check_quiet(st)) co_return;
    if (st.clock->now() - st.last_activity < st.idle_pool_sleep) co_return;
    switch (advance_idle_check(st)) {
        case IdleCheckStep::Waiting:
            break;
        case IdleCheckStep::StayAwake:
            ZORV_INFO(kIdleTarget, "idle check: background work still running — pool stays awake");
            // Resetting the activity time puts off the next attempt by a full `idle_pool_sleep`.
            st.last_activity = st.clock->now();
            break;
        case IdleCheckStep::TearDown:
            co_await tear_down_idle_pool(st);
            break;
    }
}

// The cycle is taken out of the state, leaving None unless it is reinstalled below. A cycle still
// Open here had every check finish with no Busy answer. Example: candidates {A, B}. The first tick
// asks both and returns Waiting. If both answer idle, both leave the candidates, the next tick
// asks nobody, and the pool is torn down.
IdleCheckStep advance_idle_check(LoopState& st) {
    IdleCheckCycle cycle = std::exchange(st.idle_cycle, IdleCheckCycle{});
    if (cycle.status == IdleCheckCycle::Status::BusySeen) return IdleCheckStep::StayAwake;
    ScopeSet asked = cycle.status == IdleCheckCycle::Status::None ? ScopeSet{} : std::move(cycle.scopes);
    auto now_asked = send_idle_checks(st, asked);
    if (now_asked.empty()) return IdleCheckStep::TearDown;
    for (auto& scope : now_asked) asked.insert(std::move(scope));
    st.idle_cycle = IdleCheckCycle{IdleCheckCycle::Status::Open, std::move(asked)};
    return IdleCheckStep::Waiting;
}

// Candidates are copied to `listed` first because the loop erases from `idle_check_candidates`. A
// busy scope stays a candidate for later. A scope no slot holds is dropped.
std::vector<SessionScope> send_idle_checks(LoopState& st, const ScopeSet& asked) {
    std::vector<SessionScope> sent;
    if (!st.dispatch) return sent;
    DispatchState& pool = *st.dispatch;
    std::vector<SessionScope> listed;
    for (const auto& scope : st.idle_check_candidates)
        if (!asked.contains(scope)) listed.push_back(scope);
    for (auto& scope : listed) {
        if (idle_check_scope_busy(st, scope)) continue;
        auto slot = std::ranges::find_if(
            pool.slots, [&](const AgentSlot& s) { return s && slot_holds_scope(pool, *s, scope); });
        if (slot == pool.slots.end()) {
            st.idle_check_candidates.erase(scope);
            continue;
        }
        // The agent leaves its slot for the length of the check, so the slot reads as empty to the
        // heartbeat and to later busy checks.
        PooledAgent agent = std::move(**slot);
        slot->reset();
        if (st.queue) st.queue->mark_in_flight(scope);
        auto [steer_tx, steer_rx] = pf::Channel<SteerRequest>::bounded(kSteerMailboxCapacity);
        install_steer_rx(agent, std::move(steer_rx));
        // The prefix is how `note_turn_result` tells an idle-check answer apart from an ordinary
        // turn.
        std::string turn_id = std::string(kIdleCheckTurnPrefix) + pf::new_uuid_v4();
        const std::size_t index = agent.index;
        const std::uint64_t task = pool.turn_tasks->spawn(run_idle_check_in(
            std::move(agent), st.runtime, pool.result_sender, TurnOrigin::channel(scope), turn_id));
        InFlightTurn record;
        record.turn_id = std::move(turn_id);
        record.scope = scope;
        record.slot = index;
        record.steer.emplace(std::move(steer_tx));
        record.channel_id = idle_check_channel(scope);
        // The record is keyed by the spawned task's id, with the agent's index as its slot;
        // `idle_check_scope_busy` relies on that slot.
        pool.in_flight_turns.insert_or_assign(task, std::move(record));
        ZORV_INFO(kIdleTarget, "idle check sent", {"agent", index}, {"scope", session_key_text(scope)});
        sent.push_back(std::move(scope));
    }
    return sent;
}

// Agents are reaped while the old dispatch state still exists. Only then is it replaced with
// `config.agents` empty slots, and the pool is marked not ready and Lazy. The activity clock is
// also reset, so a new idle period starts from zero.
boost::asio::awaitable<void> tear_down_idle_pool(LoopState& st) {
    const auto sleep_secs = std::chrono::duration_cast<std::chrono::seconds>(st.idle_pool_sleep).count();
    ZORV_INFO(kIdleTarget, "idle pool sleep bound reached — tearing pool back to lazy state",
              {"idle_pool_sleep_seconds", static_cast<std::uint64_t>(sleep_secs)});
    st.idle_check_candidates.clear();
    if (st.dispatch) co_await reap_pool_agents(*st.dispatch);
    if (st.runtime && st.runtime->session_ledger) st.runtime->session_ledger->mark_all_scopes_resumable();
    std::vector<AgentSlot> vacant(st.config.agents);
    st.dispatch.reset();
    st.dispatch.emplace(new_dispatch_state(st.executor, std::move(vacant)));
    st.pool_ready = false;
    st.lifecycle = pool_lifecycle::Lazy{};
    st.last_activity = st.clock->now();
    emit_runtime_lifecycle(st.observer, st.start_nonce, st.agent_pubkey_hex, st.config.relay_url, "listening",
                           std::nullopt);
}

// Returns true only when the queue expired in-flight entries; every skip and every fired heartbeat
// returns false. No heartbeat fires when every slot is out on a turn.
bool heartbeat_tick(LoopState& st) {
    if (!st.pool_ready || !st.dispatch) {
        ZORV_DEBUG(kIdleTarget, "heartbeat_skipped_pool_not_ready");
        return false;
    }
    if (st.queue && st.queue->expire_in_flight()) {
        ZORV_DEBUG(kIdleTarget, "heartbeat_skipped_events");
        return true;
    }
    if (std::ranges::none_of(st.dispatch->slots, [](const AgentSlot& s) { return s.has_value(); })) {
        ZORV_DEBUG(kIdleTarget, "heartbeat_skipped_busy");
        return false;
    }
    fire_heartbeat(st);
    return false;
}

// At most one heartbeat runs at a time, enforced by `heartbeat_in_flight`. The heartbeat goes to
// the occupied slot with the fewest scope sessions, and ties go to the earliest slot. Example:
// session counts 3, 1, 1 choose the second slot.
void fire_heartbeat(LoopState& st) {
    if (st.heartbeat_in_flight || !st.dispatch || !st.runtime) return;
    DispatchState& pool = *st.dispatch;
    AgentSlot* chosen = nullptr;
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (auto& slot : pool.slots) {
        if (!slot) continue;
        const std::size_t sessions = slot->session_tables.scope_sessions.size();
        if (sessions < fewest) {
            fewest = sessions;
            chosen = &slot;
        }
    }
    if (!chosen) return;
    PooledAgent agent = std::move(**chosen);
    chosen->reset();
    const std::size_t index = agent.index;
    std::string turn_id = pf::new_uuid_v4();
    TurnArgs args{std::move(agent), std::nullopt, heartbeat_prompt_text(*st.runtime, *st.clock), st.runtime,
                  pool.result_sender, std::nullopt, turn_id};
    const std::uint64_t task = pool.turn_tasks->spawn(run_prompt_task(std::move(args)));
    // Unlike an idle check, the record has no scope or channel: only the turn id and the slot.
    InFlightTurn record;
    record.turn_id = std::move(turn_id);
    record.slot = index;
    pool.in_flight_turns.insert_or_assign(task, std::move(record));
    st.heartbeat_in_flight = true;
    ZORV_INFO(kIdleTarget, "heartbeat_fired", {"agent", index});
}

std::string default_heartbeat_prompt(pf::Clock::wall_time_point now) {
    std::string text(kHeartbeatPromptHead);
    text += pf::format_rfc3339(now, pf::Rfc3339Fraction::Auto, pf::Rfc3339Offset::PlusZero);
    text += kHeartbeatPromptBody;
    return text;
}

// A heartbeat prompt set on the runtime replaces the default text and its timestamp.
std::string heartbeat_prompt_text(const HarnessRuntime& runtime, const pf::Clock& clock) {
    if (runtime.heartbeat_prompt) return *runtime.heartbeat_prompt;
    return default_heartbeat_prompt(clock.wall_now());
}

}  // namespace zorv::acp
