// The observer record of a pooled agent's connection, and the per-session usage tracker operations
// around each turn.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

// Records `kind` on the connection's feed with its index and context; dropped without a feed or
// while stale output is drained.
void emit_slot_observer_event(AgentProcess& agent, std::string_view kind, platform::json::value payload);

// Registers a session with zero totals, so its first turn is measured from zero.
void track_session_usage(ContextUsageTracker& tracker, const std::string& session_id);
// The turn's sample from the extension updates; moves the session's baseline forward.
std::optional<TurnUsageSample> take_turn_usage_update(ContextUsageTracker& tracker);
// The turn's sample from the prompt's usage and the standard cost.
std::optional<TurnUsageSample> take_turn_prompt_usage(CumulativeUsageTracker& tracker);

}  // namespace zorv::acp
