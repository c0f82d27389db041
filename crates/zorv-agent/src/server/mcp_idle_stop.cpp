// The stops of sessions' MCP servers: a session keeps its conversation for good, but its server
// processes only while it is in use, that is while it is not idle (the idle stop) and among the
// agent's most recently used sessions (the recency bound).
#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>

#include "config/agent_log.hpp"

#include <algorithm>

namespace zorv::agent {

using detail::Level;
using detail::log_record;
using namespace std::chrono_literals;

namespace {

// The server states a stop took out of one session.
struct StoppedServers {
    std::string session_id;
    std::vector<McpStatePtr> states;
};

bool busy(const Session& s) { return s.run_in_flight || s.prompts_pending > 0; }

// Under the store lock.
void take_running_servers(Session& s, std::vector<StoppedServers>& out) {
    auto states = stop_idle_servers(*s.mcp);
    if (!states.empty()) out.push_back({s.id, std::move(states)});
}

// Outside the store lock: the last reference to a client ends its process, which may take a while.
std::size_t end_stopped_servers(std::vector<StoppedServers>& stopped, std::string_view why) {
    std::size_t n = 0;
    for (auto& [id, states] : stopped) {
        n += states.size();
        log_record(Level::Info, "zorv_agent::mcp", why, {{"session_id", id}, {"servers", states.size()}});
        states.clear();
    }
    return n;
}

}  // namespace

std::size_t stop_idle_sessions_servers(AgentState& state) {
    const auto limit = state.config.mcp_idle_stop;
    if (limit <= 0s) return 0;
    const auto now = state.clock->now();
    std::vector<StoppedServers> stopped;
    {
        std::lock_guard lock(state.store.mutex);
        for (auto& [id, s] : state.store.sessions)
            if (s.mcp && !busy(s) && now - s.last_active >= limit) take_running_servers(s, stopped);
    }
    return end_stopped_servers(stopped, "stopped the MCP servers of an idle session");
}

std::size_t stop_least_recent_sessions_servers(AgentState& state) {
    std::vector<StoppedServers> stopped;
    {
        std::lock_guard lock(state.store.mutex);
        std::vector<Session*> with_servers;
        for (auto& [id, s] : state.store.sessions)
            if (s.mcp && !s.mcp->servers.empty()) with_servers.push_back(&s);
        if (with_servers.size() <= kRecentMcpSessions) return 0;
        const auto recent_end = with_servers.begin() + kRecentMcpSessions;
        std::ranges::nth_element(with_servers, recent_end, std::ranges::greater{}, &Session::last_use);
        for (auto it = recent_end; it != with_servers.end(); ++it)
            if (!busy(**it)) take_running_servers(**it, stopped);
    }
    return end_stopped_servers(stopped, "stopped the MCP servers of a session no longer among the most recently used");
}

asio::awaitable<void> run_mcp_idle_stop(std::shared_ptr<AgentState> state) {
    const auto limit = state->config.mcp_idle_stop;
    if (limit <= 0s) co_return;
    const auto period = std::clamp<platform::Clock::duration>(limit / 10, 1s, 60s);
    platform::Interval ticks(*state->clock, period);
    for (;;) {
        co_await ticks.tick();
        (void)stop_idle_sessions_servers(*state);
    }
}

}  // namespace zorv::agent
