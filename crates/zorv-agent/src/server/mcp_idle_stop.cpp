// The idle stop of sessions' MCP servers: a session keeps its conversation for good, but its
// server processes only while it is in use.
#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>

#include "config/agent_log.hpp"

#include <algorithm>

namespace zorv::agent {

using detail::Level;
using detail::log_record;
using namespace std::chrono_literals;

std::size_t stop_idle_sessions_servers(AgentState& state) {
    const auto limit = state.config.mcp_idle_stop;
    if (limit <= 0s) return 0;
    const auto now = state.clock->now();
    std::vector<std::pair<std::string, std::vector<McpStatePtr>>> stopped;
    {
        std::lock_guard lock(state.store.mutex);
        for (auto& [id, s] : state.store.sessions) {
            if (!s.mcp || s.run_in_flight || s.prompts_pending > 0 || now - s.last_active < limit) continue;
            auto states = stop_idle_servers(*s.mcp);
            if (!states.empty()) stopped.emplace_back(id, std::move(states));
        }
    }
    // The states go here, outside the lock: the last reference to a client ends its process.
    std::size_t n = 0;
    for (auto& [id, states] : stopped) {
        n += states.size();
        log_record(Level::Info, "zorv_agent::mcp", "stopped the MCP servers of an idle session",
                   {{"session_id", id}, {"servers", states.size()}});
        states.clear();
    }
    return n;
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
