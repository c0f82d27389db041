// The record every agent carries beside its connection, pooled or one-shot: its session tables per
// conversation scope, what it reported in `initialize`, and the session configuration it keeps.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/pool/goal_context.hpp>
#include <zorv/acp/config/live_settings.hpp>
#include <zorv/acp/pool/queue_signal.hpp>

#include <zorv/platform/channel.hpp>

#include <zorv/platform/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zorv::acp {

// The conversation a turn and its provider session belong to.
struct ConversationScope {
    platform::Uuid channel_id;
    friend bool operator==(const ConversationScope&, const ConversationScope&) = default;
};
struct MainScope {
    platform::Uuid channel_id;
    friend bool operator==(const MainScope&, const MainScope&) = default;
};
struct ThreadScope {
    platform::Uuid channel_id;
    std::string root_event_id;
    friend bool operator==(const ThreadScope&, const ThreadScope&) = default;
};
using SessionScope = std::variant<ConversationScope, MainScope, ThreadScope>;

inline const platform::Uuid& scope_channel(const SessionScope& scope) {
    return std::visit([](const auto& s) -> const platform::Uuid& { return s.channel_id; }, scope);
}
// The thread root of a thread scope; none for the others.
inline std::optional<std::string> scope_root(const SessionScope& scope) {
    if (const auto* thread = std::get_if<ThreadScope>(&scope)) return thread->root_event_id;
    return std::nullopt;
}

struct SessionScopeHash {
    std::size_t operator()(const SessionScope& scope) const noexcept;
};

// "conversation", "main", or "thread:" and the root's first 8 characters.
std::string session_key_text(const SessionScope& scope);

struct GoalReopenRecord {
    std::vector<McpServer> mcp_servers;
    std::optional<std::string> standing_prompt;
    std::optional<std::string> session_title;
    std::optional<std::string> goals;
    std::optional<std::string> system_prompt;
    bool resumed = false;
    bool created = false;
};

struct CapturedSessionConfig {
    std::vector<platform::json::value> config_options;
    std::optional<platform::json::value> models;
    std::optional<std::string> thought_level_config_id;
};
CapturedSessionConfig capture_session_config(const platform::json::value& result);

struct DeliveredContext {
    std::deque<std::string> delivered_order;
    std::optional<GoalReopenRecord> open_snapshot;
    // Outer: recorded or not; inner: the text (none: told there are none).
    std::optional<std::optional<std::string>> layer0_goals;
    std::optional<LiveTextHashes> live_hashes;
    std::optional<DeliveredGoals> goals;
    // The ids of the messages the session was given, the newest `kDeliveredEventIds` of them (no
    // context fetch reaches further back: about a thousand messages at most), in the order they
    // came.
    std::set<std::string> delivered_events;
    std::deque<std::string> delivered_event_order;
    bool standing_delivered = false;
    bool resumed = false;
    bool goals_replace = false;
};

// How many message ids a session's record keeps: a long thread must not grow it, nor the copy of it
// each turn takes, without bound.
inline constexpr std::size_t kDeliveredEventIds = 2048;
// Notes that the session was given this message; the oldest id goes once the record is full.
void note_delivered_event(DeliveredContext& record, std::string event_id);

struct RosterSnapshot {
    std::string roster_text;
    platform::Clock::time_point fetched_at{};
    bool roster_complete = false;
};

template <class V>
using ScopeMap = std::unordered_map<SessionScope, V, SessionScopeHash>;

inline constexpr std::uint8_t kNoIdleCheck = 4;

struct SessionTables {
    std::vector<std::pair<SessionScope, std::string>> retired_sessions;
    std::optional<std::string> unscoped_session_id;
    std::optional<std::pair<SessionScope, std::string>> turn_marker;
    ScopeMap<std::string> scope_sessions;
    ScopeMap<std::uint32_t> scope_turn_counts;
    ScopeMap<std::string> delivered_core_memory;
    ScopeMap<std::string> delivered_canvas;
    ScopeMap<RosterSnapshot> roster_snapshots;
    ScopeMap<DeliveredContext> delivered_context;
    ScopeMap<std::uint64_t> session_generations;
    std::uint32_t unscoped_turn_count = 0;
    bool unscoped_context_delivered = false;
    std::uint8_t idle_check_state = kNoIdleCheck;
};

// Empty tables for a new agent.
SessionTables new_tracking_maps();

enum class SystemPromptExtension { Untried, Supported, Unsupported };

struct PooledAgent {
    explicit PooledAgent(AgentProcess p) : process(std::move(p)) {}

    AgentProcess process;
    SessionTables session_tables = new_tracking_maps();
    std::string name;  // from `initialize`, lower-cased
    std::uint32_t protocol_version = 1;
    SystemPromptExtension system_prompt_extension = SystemPromptExtension::Untried;
    std::optional<CapturedSessionConfig> captured_config;
    std::optional<std::string> desired_model;
    std::optional<std::string> switch_request_id;
    std::optional<std::string> startup_effort;
    bool model_overridden = false;
    bool switch_result_pending = false;
    std::size_t index = 0;
    // The running turn's control signals; attached by the turn runner, closed when the turn ends.
    std::optional<platform::OneShot<ControlSignal>::Receiver> turn_signals;
};

// The first of the mode's candidate ids that the session result lists in `modes.availableModes`.
std::optional<std::string> permission_mode_id(const platform::json::value& session_result, PermissionMode mode);

}  // namespace zorv::acp
