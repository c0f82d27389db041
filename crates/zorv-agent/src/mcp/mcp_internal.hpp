// What the MCP units share among themselves: the log target and the restart step of a call.
#pragma once

#include <zorv/agent/mcp/mcp.hpp>

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent::detail {

inline constexpr std::string_view kMcpTarget = "zorv_agent::mcp";

// The part of a call that finds its server dead: gate, restart lock, gate again, one restart
// attempt. Nothing when the server runs afterwards, else the error for the caller.
boost::asio::awaitable<std::optional<AgentError>> restart_dead_server(McpManager& manager, McpServer& server);

bool lists_tool(const ToolNames& tools, std::string_view name);

}  // namespace zorv::agent::detail
