// What a turn gathers before its session is resolved, in a fixed order: the channel's information
// and project (the two caches shared by every turn, under reader/writer locks never held across a
// fetch), core memory, the roster of an open session (rotating it when the roster changed), and for
// a new session the huddle instructions, canvas and roster; then the layer-0 goals, the turn's
// settings and the goal context of a new session's system prompt.
#pragma once

#include <zorv/acp/pool/goal_context.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/session/prompt_sections.hpp>
#include <zorv/core/goal_tree.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr auto kRetryPause = std::chrono::milliseconds(500);
inline constexpr auto kProjectCacheLifetime = std::chrono::seconds(30);
inline constexpr auto kCoreMemoryLimit = std::chrono::seconds(3);
inline constexpr std::string_view kProjectRefreshFailed = "relay query failed or timed out after retry";

struct FetchedRoster {
    SessionScope scope;
    std::string text;
    bool complete = false;
};

struct TurnPreparation {
    std::optional<ChannelInfo> channel_info;  // its project filled in
    bool is_dm = false;
    std::optional<std::string> channel_name;
    std::optional<std::string> channel_type;
    std::optional<std::string> huddle_instructions;
    std::optional<std::pair<SessionScope, std::string>> fetched_canvas;
    std::optional<FetchedRoster> fetched_roster;
    // Core memory fetched in this turn; recorded for the scope once its session is open.
    std::optional<std::string> fetched_core_memory;
    // The standing texts of the scope: its records, else what this turn fetched.
    std::optional<std::string> core_memory;
    std::optional<std::string> channel_canvas;
    std::optional<std::string> channel_roster;
    std::optional<std::string> layer0_text;
    TurnSettings turn_settings;
    bool goals_off = false;
    std::optional<GoalContext> goal_context;
};

// Awaits `fetch()`; when it yields nothing, pauses 500 ms on `clock` and gives the second attempt.
template <class Fetch>
auto retry_once_after_pause(platform::Clock& clock, Fetch fetch) -> decltype(fetch()) {
    auto first = co_await fetch();
    if (first) co_return first;
    co_await platform::sleep_for(clock, kRetryPause);
    co_return co_await fetch();
}

// The channel's information, fetched again every turn: a cached copy is used when the fetch
// fails; an uncached channel gets one retry. Every fetched record replaces the cache entry.
boost::asio::awaitable<std::optional<ChannelInfo>> refresh_channel_info(const HarnessRuntime& runtime,
                                                                        platform::Uuid channel);
// The channel's project from the cache while it is younger than 30 s, else from the project and
// repository announcements (each query retried once); on failure a cached project is kept with a
// warning, otherwise the failure text.
boost::asio::awaitable<std::expected<std::optional<ProjectContext>, std::string>> refresh_project_context(
    const HarnessRuntime& runtime, platform::Uuid channel, platform::Clock& clock);
// Both, the project put into the information; the failure text of the project refresh.
boost::asio::awaitable<std::expected<std::optional<ChannelInfo>, std::string>> resolve_channel_context(
    const HarnessRuntime& runtime, platform::Uuid channel, platform::Clock& clock);

struct ChannelKind {
    bool is_dm = true;
    std::optional<std::string> channel_name;
    std::optional<std::string> channel_type;
    friend bool operator==(const ChannelKind&, const ChannelKind&) = default;
};
ChannelKind classify_channel(const std::optional<ChannelInfo>& info);

// A Claude-adapter agent that can resume sessions (by its adapter name, the lower-cased
// `agentInfo.name`).
bool claude_agent_resumes(const PooledAgent& agent);

GoalContext goal_context_from_tree(const core::GoalTree& tree, const platform::Uuid& channel, const SessionScope& scope);

// Steps up to the turn's settings. Fails with the outcome of an early end (indeterminate project
// context, or a dispatcher's roster that cannot be had), before any session is touched.
boost::asio::awaitable<std::expected<TurnPreparation, TurnOutcome>> prepare_turn(PooledAgent& agent,
                                                                                const HarnessRuntime& runtime,
                                                                                const std::optional<SessionScope>& scope);

// The goal context of a new session's system prompt (none when goals are off for the harness, the
// agent takes no session system prompt, or a claimed ledger session will not carry it).
boost::asio::awaitable<std::optional<GoalContext>> prepare_session_goal_context(const PooledAgent& agent,
                                                                                const HarnessRuntime& runtime,
                                                                                const SessionScope& scope,
                                                                                const TurnPreparation& prep,
                                                                                bool ledger_claimed);

}  // namespace zorv::acp
