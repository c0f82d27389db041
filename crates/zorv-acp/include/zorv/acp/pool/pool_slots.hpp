// The pool's slots and each agent's per-scope session tables: handing an agent back into its slot,
// forgetting sessions, the channel roster re-check, the delivery mode of a turn and the records of
// what each session has received. Plain functions on data one task owns at a time.
#pragma once

#include <zorv/acp/config/context_history.hpp>
#include <zorv/acp/pool/goal_context.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/config/live_settings.hpp>
#include <zorv/acp/pool/pool_agent.hpp>

#include <zorv/platform/clock.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kTargetPool = "zorv_acp::pool";
inline constexpr std::chrono::seconds kRosterRecheckIncomplete{60};
inline constexpr std::chrono::seconds kRosterRecheckComplete{300};

// Drops the sessions of scopes dispatched elsewhere meanwhile (one info line each), trims the
// generations and the active run, and puts the agent into the slot at its index. An occupant
// there is released (its process group killed); so is an agent whose index lies outside the row.
void return_agent(DispatchState& state, PooledAgent agent);

// Every scope of the agent's open sessions that `slot_holds_scope` no longer grants it.
std::vector<SessionScope> collect_stale_scopes(const DispatchState& state, const PooledAgent& agent);

// Removes the scope's session with every record about it; true when it had one.
bool forget_scope_session(SessionTables& tables, const SessionScope& scope);
// With a scope: `forget_scope_session`. Without: clears the unscoped session (nothing returned).
std::optional<bool> drop_scope_session(SessionTables& tables, const std::optional<SessionScope>& scope);
// Retires every scoped session (kept in `retired_sessions`) and clears the rest but the idle-check
// state and the turn marker.
void forget_all_sessions(SessionTables& tables);
// Scopes whose open session has this id.
std::vector<SessionScope> scopes_for_session(const SessionTables& tables, std::string_view session_id);

// Due when the scope's session has a roster snapshot at least 60 s (incomplete) or 300 s (complete)
// old, in whole seconds.
bool roster_refresh_due(const SessionTables& tables, const SessionScope& scope, platform::Clock& clock);
RosterSnapshot new_roster_snapshot(std::string roster_text, bool complete, platform::Clock& clock);
// A complete fetch with another text abandons the session (its generation stays) and returns the
// new roster; anything else only confirms the snapshot.
std::optional<std::string> apply_roster_refresh(SessionTables& tables, const SessionScope& scope,
                                                std::optional<std::string> fetched, bool complete,
                                                platform::Clock& clock);

// Recent for a session that already holds its standing context (delivered, asked for, or resumed);
// otherwise the requested mode.
ContextHistoryMode scope_delivery_mode(const SessionTables& tables, const SessionScope& scope, bool already_delivered,
                                       ContextHistoryMode requested);

void mark_context_delivered(SessionTables& tables, SessionScope scope, bool delivered);
void record_delivered_layer0_goals(SessionTables& tables, SessionScope scope, std::optional<std::string> goals);
void record_delivered_live_texts(SessionTables& tables, SessionScope scope, const LiveTexts& texts);
// The pair is (tree fingerprint, thread root) of the turn's goal context; none records nothing.
using GoalDeliveryPair = std::pair<std::optional<std::string>, std::optional<std::string>>;
void record_delivered_goals(SessionTables& tables, SessionScope scope, std::optional<GoalDeliveryPair> pair);
// After a compaction: the goal record goes, and the next goal context must replace any earlier one
// the session may still hold.
void reset_goal_delivery(SessionTables& tables, const SessionScope& scope);

// Clears the connection's active run unless its session is among `live_sessions`; a run announced
// without a session survives only while some session is live.
void prune_active_runs(PooledAgent& agent, const std::set<std::string>& live_sessions);

}  // namespace zorv::acp
