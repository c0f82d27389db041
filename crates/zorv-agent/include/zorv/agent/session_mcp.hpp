// The MCP servers a client lists in `session/new`: started as child processes, initialised, their
// tools listed and offered to the model under "<server>__<tool>".
#pragma once

#include <zorv/agent/config.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/types.hpp>
#include <zorv/platform/clock.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

struct ToolRoute {
    std::string tool_name;
    std::size_t server_index = 0;
};

// The live link to one server: its process and MCP client. Releasing it stops the process.
struct McpConnection;

struct SessionMcpServer {
    std::string name;
    McpServerStdio launch;
    std::string cwd;
    std::shared_ptr<McpConnection> connection;  // swapped whole on restart, under `mutex`
    std::optional<int> pid;
    std::vector<std::string> tool_names;
    std::mutex mutex;
};

struct SessionMcp {
    std::vector<ToolDefinition> tools;
    std::vector<std::shared_ptr<SessionMcpServer>> servers;
    std::unordered_map<std::string, ToolRoute> routes;
    std::uint32_t restart_max_attempts = 3;
    std::uint64_t restart_base_ms = 500;
    std::uint64_t restart_max_ms = 30000;
    std::chrono::seconds init_timeout{30};
};

inline constexpr std::size_t kMaxMcpServers = 16;
inline constexpr std::size_t kMaxSessionTools = 128;
inline constexpr std::size_t kMaxQualifiedToolName = 64;
inline constexpr std::size_t kMaxToolDescriptionBytes = 1024;

// The variables of the agent's own environment an MCP server inherits, in the order applied.
extern const std::vector<std::string_view> kMcpEnvAllowList;

// 1 to 128 bytes of ASCII letters, digits, '-' and '_', without "__".
bool valid_mcp_name(std::string_view name);

// The error is the failure text (the caller prefixes "mcp: "). The init timeout runs on `clock`.
boost::asio::awaitable<std::expected<std::shared_ptr<SessionMcp>, std::string>> start_session_mcp_servers(
    const AgentConfig& config, const std::string& cwd, const std::vector<McpServerStdio>& servers,
    platform::Clock& clock);

}  // namespace zorv::agent
