/*
 * Starts a session's stdio MCP servers one after another and builds the table the turn loop uses
 * to reach their tools. For each server it checks the name, launches the command in the session's
 * cwd with a filtered environment, and runs initialize and list_tools under the configured init
 * timeout. It then records the connection, pid and tool names. Each tool is exposed as
 * "server__tool" with a route holding the tool's own name and the server's index in servers. The
 * first failure ends startup with an error text, and the partly built SessionMcp goes out of scope
 * with it.
 */
#include <zorv/agent/session_mcp.hpp>

#include <cstdlib>
#include <set>

#include <boost/json.hpp>

#include "agent_log.hpp"
#include "mcp_link.hpp"
#include "text_util.hpp"

namespace zorv::agent {

namespace json = boost::json;
namespace asio = boost::asio;
using detail::Level;
using detail::log_record;

// Only these variables pass from the agent's own environment to server processes; every other
// variable is withheld.
const std::vector<std::string_view> kMcpEnvAllowList = {
    "PATH",          "HOME",          "TERM",           "LANG",           "LC_ALL",          "TMPDIR",
    "XDG_CONFIG_HOME", "ZORV_AGENT_CONFIG_DIR", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GIT_ASKPASS",
    "GIT_SSH_COMMAND", "GIT_CONFIG_GLOBAL", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy",
    "https_proxy",   "no_proxy",      "all_proxy",      "SSL_CERT_FILE",  "SSL_CERT_DIR",    "ZORV_PRIVATE_KEY",
    "ZORV_RELAY_URL", "ZORV_AUTH_TAG", "ZORV_ACP_DISPLAY_NAME",
};

// Accepts 1 to 128 ASCII letters, digits, '-' or '_' with no "__" anywhere, since "__" joins
// server and tool names. Example: "git_hub" passes, while "git__hub", "a.b" and "" fail.
bool valid_mcp_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return name.find("__") == std::string_view::npos;
}

namespace {

// Debug level: session creation writes no records of its own besides the catalog warnings.
void lifecycle_event(std::string_view server, std::string_view reason) {
    // Written when initialize or list_tools fails. The connection is not closed here; it ends when
    // its last reference is released.
    log_record(Level::Debug, "zorv_agent::mcp", "mcp server process left to be killed on release",
               {{"server", server}, {"reason", reason}});
}

// Allowlisted variables that are unset or not valid UTF-8 are skipped. The server's own entries
// are appended after them, so a name in both lists appears twice, allowlisted value first.
std::vector<std::pair<std::string, std::string>> server_environment(const McpServerStdio& server) {
    std::vector<std::pair<std::string, std::string>> env;
    for (auto name : kMcpEnvAllowList) {
        const std::string key(name);
        const char* v = std::getenv(key.c_str());
        if (v && detail::valid_utf8(v)) env.emplace_back(key, v);
    }
    for (const auto& e : server.env) env.emplace_back(e.name, e.value);
    return env;
}

// Example: 30 seconds becomes "30s".
std::string secs_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<SessionMcp>, std::string>> start_session_mcp_servers(
    const AgentConfig& config, const std::string& cwd, const std::vector<McpServerStdio>& servers,
    platform::Clock& clock) {
    // The server count is checked before any process is spawned.
    if (servers.size() > kMaxMcpServers)
        co_return std::unexpected("too many MCP servers: " + std::to_string(servers.size()) + " > " +
                                  std::to_string(kMaxMcpServers));
    auto mcp = std::make_shared<SessionMcp>();
    // Restart settings are floored at 1, so a zero in the config cannot mean zero attempts or a
    // zero backoff.
    mcp->restart_max_attempts = std::max<std::uint32_t>(config.mcp_restart_max_attempts, 1);
    mcp->restart_base_ms = std::max<std::uint64_t>(config.mcp_restart_base_ms, 1);
    mcp->restart_max_ms = std::max<std::uint64_t>(config.mcp_restart_max_ms, 1);
    mcp->init_timeout = config.mcp_init_timeout;

    std::set<std::string> names;
    for (const auto& server : servers) {
        if (!valid_mcp_name(server.name)) co_return std::unexpected("invalid server name: " + server.name);
        // Duplicates are caught before the second server with that name is spawned.
        if (!names.insert(server.name).second) co_return std::unexpected("duplicate server name: " + server.name);

        detail::McpLaunch launch{server.command, server.args, server_environment(server), cwd};
        auto link = co_await McpConnection::start(launch, clock);
        if (!link) co_return std::unexpected("spawn " + server.name + ": " + link.error());

        auto init = co_await (*link)->initialize(config.mcp_init_timeout);
        if (!init) {
            lifecycle_event(server.name, "spawn_dropped");
            // A timeout gets its own message naming the limit; any other failure carries the
            // server's error message.
            if (init.error().timed_out)
                co_return std::unexpected("init " + server.name + ": timeout after " + secs_text(config.mcp_init_timeout));
            co_return std::unexpected("init " + server.name + ": " + init.error().message);
        }
        auto tools = co_await (*link)->list_tools(config.mcp_init_timeout);
        if (!tools) {
            lifecycle_event(server.name, "spawn_dropped");
            if (tools.error().timed_out)
                co_return std::unexpected("list_tools " + server.name + ": timeout after " +
                                          secs_text(config.mcp_init_timeout));
            co_return std::unexpected("list_tools " + server.name + ": " + tools.error().message);
        }

        auto entry = std::make_shared<SessionMcpServer>();
        entry->name = server.name;
        entry->launch = server;
        entry->cwd = cwd;
        entry->pid = (*link)->pid();
        for (const auto& t : *tools) entry->tool_names.push_back(t.name);
        entry->connection = std::move(*link);
        // The index is taken before the push, so it is this server's position in servers, which
        // each of its routes stores.
        const std::size_t index = mcp->servers.size();
        mcp->servers.push_back(entry);

        for (const auto& tool : *tools) {
            // The limit counts tools across all servers of the session, and exceeding it fails the
            // whole session creation.
            if (mcp->tools.size() >= kMaxSessionTools)
                co_return std::unexpected("too many tools (>" + std::to_string(kMaxSessionTools) + ")");
            if (!valid_mcp_name(tool.name)) co_return std::unexpected("invalid tool name: " + tool.name);
            // Example: server "files" with tool "read" becomes "files__read". Distinct pairs can
            // still collide, as "a_" with "b" and "a" with "_b" both give "a___b", so the
            // duplicate check below rejects the second.
            const std::string qualified = server.name + "__" + tool.name;
            if (qualified.size() > kMaxQualifiedToolName)
                co_return std::unexpected("qualified tool name too long: " + qualified + " (" +
                                          std::to_string(qualified.size()) + " > " +
                                          std::to_string(kMaxQualifiedToolName) + ")");
            if (mcp->routes.contains(qualified)) co_return std::unexpected("duplicate tool: " + qualified);
            // A missing description becomes empty, and long ones are cut to
            // kMaxToolDescriptionBytes with a marker.
            mcp->tools.push_back(ToolDefinition{
                qualified, truncate_with_marker(tool.description.value_or(""), kMaxToolDescriptionBytes),
                tool.input_schema});
            mcp->routes.emplace(qualified, ToolRoute{tool.name, index});
        }
    }
    co_return mcp;
}

}  // namespace zorv::agent
