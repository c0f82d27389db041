// The slot row and the per-scope session tables of pooled agents.
#include <zorv/acp/pool/pool_slots.hpp>

#include <zorv/acp/pool/slot_ownership.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

namespace zorv::acp {

namespace {

// Every per-scope record that describes the scope's session, but not its generation.
void erase_session_records(SessionTables& t, const SessionScope& scope) {
    t.scope_turn_counts.erase(scope);
    t.delivered_core_memory.erase(scope);
    t.delivered_canvas.erase(scope);
    t.roster_snapshots.erase(scope);
    t.delivered_context.erase(scope);
}

// Resets the session that runs outside any scope: its id, turn count and context-delivered flag go
// back to empty, zero and false together.
void clear_unscoped(SessionTables& t) {
    t.unscoped_session_id.reset();
    t.unscoped_turn_count = 0;
    t.unscoped_context_delivered = false;
}

}  // namespace

// Only scopes that have an entry in scope_sessions are checked. A scope is stale when
// slot_holds_scope says this agent's slot no longer holds it.
std::vector<SessionScope> collect_stale_scopes(const DispatchState& state, const PooledAgent& agent) {
    std::vector<SessionScope> stale;
    for (const auto& [scope, session] : agent.session_tables.scope_sessions)
        if (!slot_holds_scope(state, agent, scope)) stale.push_back(scope);
    return stale;
}

// Puts an agent back into its slot row, and the order of steps matters. First the stale scopes are
// forgotten. Then generations whose scope lost its session are dropped. Then the live session ids
// (the unscoped one plus each scoped one) decide whether the agent's active run survives. An
// out-of-range index only logs and returns, and the agent object is destroyed when the function
// ends.
void return_agent(DispatchState& state, PooledAgent agent) {
    auto& tables = agent.session_tables;
    for (const auto& scope : collect_stale_scopes(state, agent)) {
        ZORV_INFO(kTargetPool, "discarding stale session after ownership changed", {"agent", agent.index},
                  {"scope", session_key_text(scope)});
        forget_scope_session(tables, scope);
    }
    std::erase_if(tables.session_generations,
                  [&](const auto& entry) { return !tables.scope_sessions.contains(entry.first); });

    std::set<std::string> live;
    if (tables.unscoped_session_id) live.insert(*tables.unscoped_session_id);
    for (const auto& [scope, session] : tables.scope_sessions) live.insert(session);
    prune_active_runs(agent, live);

    const std::size_t idx = agent.index;
    if (idx >= state.slots.size()) {
        // The pool never hands out such an index; writing past the row is never the answer.
        ZORV_ERROR(kTargetPool,
                   fmt::format("BUG: return_agent called for slot {} outside the pool of {} slots — releasing the agent",
                               idx, state.slots.size()),
                   {"idx", idx});
        return;
    }
    auto& slot = state.slots[idx];
    // An occupied slot is reset before the returned agent is placed, so the agent it held is
    // destroyed.
    if (slot) {
        ZORV_ERROR(kTargetPool, fmt::format("BUG: return_agent called for slot {} which is already occupied — overwriting", idx),
                   {"idx", idx});
        slot.reset();
    }
    slot.emplace(std::move(agent));
}

// Removes every per-scope record, the generation included. Returns true only if the scope had a
// session.
bool forget_scope_session(SessionTables& tables, const SessionScope& scope) {
    erase_session_records(tables, scope);
    tables.session_generations.erase(scope);
    return tables.scope_sessions.erase(scope) > 0;
}

// With a scope, this forgets that scope and reports whether it had a session. Without one, it
// clears the unscoped session and returns nullopt, so callers can tell the two cases apart.
std::optional<bool> drop_scope_session(SessionTables& tables, const std::optional<SessionScope>& scope) {
    if (scope) return forget_scope_session(tables, *scope);
    clear_unscoped(tables);
    return std::nullopt;
}

// Each scoped session is moved into retired_sessions before the tables are cleared, so those ids
// stay listed afterwards. Generations are cleared as well, unlike in apply_roster_refresh.
void forget_all_sessions(SessionTables& tables) {
    for (auto& [scope, session] : tables.scope_sessions) tables.retired_sessions.emplace_back(scope, std::move(session));
    tables.scope_sessions.clear();
    tables.scope_turn_counts.clear();
    tables.delivered_core_memory.clear();
    tables.delivered_canvas.clear();
    tables.roster_snapshots.clear();
    tables.delivered_context.clear();
    tables.session_generations.clear();
    clear_unscoped(tables);
}

// This is a linear scan. One session id can map to several scopes, and an unknown id gives an
// empty vector.
std::vector<SessionScope> scopes_for_session(const SessionTables& tables, std::string_view session_id) {
    std::vector<SessionScope> out;
    for (const auto& [scope, session] : tables.scope_sessions)
        if (session == session_id) out.push_back(scope);
    return out;
}

// A refresh is due only for a scope that has both a session and a roster snapshot. If the clock
// reads earlier than fetched_at, the elapsed time counts as zero. The wait is
// kRosterRecheckComplete or kRosterRecheckIncomplete, depending on whether the snapshot was
// complete.
bool roster_refresh_due(const SessionTables& tables, const SessionScope& scope, platform::Clock& clock) {
    if (!tables.scope_sessions.contains(scope)) return false;
    const auto snapshot = tables.roster_snapshots.find(scope);
    if (snapshot == tables.roster_snapshots.end()) return false;
    const auto now = clock.now();
    const auto& s = snapshot->second;
    const auto elapsed = now > s.fetched_at ? std::chrono::duration_cast<std::chrono::seconds>(now - s.fetched_at)
                                            : std::chrono::seconds(0);
    return elapsed >= (s.roster_complete ? kRosterRecheckComplete : kRosterRecheckIncomplete);
}

RosterSnapshot new_roster_snapshot(std::string roster_text, bool complete, platform::Clock& clock) {
    return RosterSnapshot{std::move(roster_text), clock.now(), complete};
}

// A complete fetch whose text differs from the snapshot drops the scope's session and its records,
// the snapshot included, and returns the new roster. Otherwise the snapshot's time is updated, a
// complete fetch marks it complete, and nullopt is returned. Example: with snapshot "a,b", a
// complete fetch of "a,b,c" drops the session and returns "a,b,c"; an incomplete fetch of "a,b,c"
// only updates fetched_at.
std::optional<std::string> apply_roster_refresh(SessionTables& tables, const SessionScope& scope,
                                                std::optional<std::string> fetched, bool complete,
                                                platform::Clock& clock) {
    const auto snapshot = tables.roster_snapshots.find(scope);
    if (snapshot == tables.roster_snapshots.end()) return std::nullopt;
    if (fetched && complete && *fetched != snapshot->second.roster_text) {
        // The generation stays: the dispatcher's claim on the scope is this agent's still.
        erase_session_records(tables, scope);
        tables.scope_sessions.erase(scope);
        return fetched;
    }
    snapshot->second.fetched_at = clock.now();
    if (fetched && complete) snapshot->second.roster_complete = true;
    return std::nullopt;
}

// The result is Recent if context was already delivered, if Recent was requested, or if the
// scope's delivery record is marked resumed. Only in all other cases is the requested mode kept.
ContextHistoryMode scope_delivery_mode(const SessionTables& tables, const SessionScope& scope, bool already_delivered,
                                       ContextHistoryMode requested) {
    if (already_delivered || requested == ContextHistoryMode::Recent) return ContextHistoryMode::Recent;
    const auto record = tables.delivered_context.find(scope);
    if (record != tables.delivered_context.end() && record->second.resumed) return ContextHistoryMode::Recent;
    return requested;
}

// Creates the record if it is missing. The standing flag is sticky: a later false never clears an
// earlier true.
void mark_context_delivered(SessionTables& tables, SessionScope scope, bool delivered) {
    auto& record = tables.delivered_context[std::move(scope)];
    record.standing_delivered = record.standing_delivered || delivered;
}

void record_delivered_layer0_goals(SessionTables& tables, SessionScope scope, std::optional<std::string> goals) {
    tables.delivered_context[std::move(scope)].layer0_goals.emplace(std::move(goals));
}

void record_delivered_live_texts(SessionTables& tables, SessionScope scope, const LiveTexts& texts) {
    tables.delivered_context[std::move(scope)].live_hashes = hash_live_texts(texts);
}

// Nothing is recorded without a pair. Otherwise the pair's fingerprint and thread root are merged
// with the goals delivered earlier through merge_delivered_goals.
void record_delivered_goals(SessionTables& tables, SessionScope scope, std::optional<GoalDeliveryPair> pair) {
    if (!pair) return;
    auto& record = tables.delivered_context[std::move(scope)];
    GoalContext current;
    current.tree_fingerprint = std::move(pair->first);
    current.thread_root = std::move(pair->second);
    record.goals = merge_delivered_goals(record.goals, current);
}

// Forgets the delivered goals so that they are sent again. If a goals record exists, goals_replace
// takes its delivered flag. If not, goals_replace stays true once set, and also becomes true when
// the record is resumed. A scope without a delivery record is left untouched.
void reset_goal_delivery(SessionTables& tables, const SessionScope& scope) {
    const auto found = tables.delivered_context.find(scope);
    if (found == tables.delivered_context.end()) return;
    auto& record = found->second;
    if (record.goals) {
        record.goals_replace = record.goals->delivered;
        record.goals.reset();
    } else {
        record.goals_replace = record.goals_replace || record.resumed;
    }
}

// Clears the agent's active run when the run's session is not live. A run tied to no session
// counts as live while any session is live. Example: with live {s1}, a run on s2 is cleared; a run
// with no session is cleared when live is empty.
void prune_active_runs(PooledAgent& agent, const std::set<std::string>& live_sessions) {
    auto& conn = agent.process;
    if (!conn.active_run_id) return;
    const bool live = conn.active_run_session ? live_sessions.contains(*conn.active_run_session) : !live_sessions.empty();
    if (live) return;
    conn.active_run_id.reset();
    conn.active_run_session.reset();
}

}  // namespace zorv::acp
