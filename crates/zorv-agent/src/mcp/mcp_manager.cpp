// The session's MCP servers: the start-up step of one server, the start-up of a session's list, and
// which tools are offered and where they are routed.
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/agent/mcp/permission.hpp>
#include <zorv/platform/async.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <boost/json.hpp>

#include "config/agent_log.hpp"
#include "mcp_internal.hpp"
#include "config/text_util.hpp"

namespace zorv::agent {

namespace json = boost::json;
namespace asio = boost::asio;
namespace mcp = platform::mcp;
using detail::kMcpTarget;
using detail::Level;
using detail::log_record;

// spawn_mcp_server clears the environment, so only these variables from the agent's environment
// reach a server process. The spec's own entries are appended after them.
const std::vector<std::string_view> kMcpEnvAllowList = {
    "PATH",          "HOME",          "TERM",           "LANG",           "LC_ALL",          "TMPDIR",
    "XDG_CONFIG_HOME", "ZORV_AGENT_CONFIG_DIR", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GIT_ASKPASS",
    "GIT_SSH_COMMAND", "GIT_CONFIG_GLOBAL", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy",
    "https_proxy",   "no_proxy",      "all_proxy",      "SSL_CERT_FILE",  "SSL_CERT_DIR",    "ZORV_PRIVATE_KEY",
    "ZORV_RELAY_URL", "ZORV_AUTH_TAG", "ZORV_ACP_DISPLAY_NAME",
};

// Accepts 1 to 128 ASCII letters, digits, '-' or '_' with no "__", since "__" joins server and
// tool names in exposed names. For example, "my_tool" passes and "my__tool" fails.
bool valid_mcp_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return !contains_double_underscore(name);
}

// A null tools pointer counts as listing nothing.
bool detail::lists_tool(const ToolNames& tools, std::string_view name) {
    return tools && std::find(tools->begin(), tools->end(), name) != tools->end();
}

// A one-slot bounded channel serves as the lock: a token in the slot means the lock is held.
RestartLock::RestartLock() {
    auto [tx, rx] = platform::Channel<std::monostate>::bounded(1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

asio::awaitable<RestartLock::Guard> RestartLock::lock() {
    // Waits while another holder's token fills the one place.
    (void)co_await tx_.send(std::monostate{});
    co_return Guard(this);
}

RestartLock::Guard::~Guard() {
    // Taking the token frees the slot for the next waiting send. A guard with no lock does
    // nothing.
    if (lock_) (void)lock_->rx_.try_recv();
}

McpServer::McpServer(std::shared_ptr<const McpServerSpec> spec, McpServerState::Running running)
    : spec_(std::move(spec)), state_(std::make_shared<const McpServerState>(McpServerState{std::move(running)})) {}

// Records a "drop" event only when the last state is running with a nonzero pid.
McpServer::~McpServer() {
    auto st = state_.load();
    if (const auto* run = st ? st->running() : nullptr; run && run->pid) lifecycle_event(name(), "drop");
}

// Publishes `next` only if the state is still `expected`. False means another writer replaced it
// first, and the caller's snapshot is stale.
bool McpServer::compare_and_swap(McpStatePtr expected, McpServerState next) {
    McpStatePtr replacement = std::make_shared<const McpServerState>(std::move(next));
    return state_.compare_exchange_strong(expected, std::move(replacement));
}

// Linear search by name; returns nullptr when no server has it.
std::shared_ptr<McpServer> McpManager::find(std::string_view name) const {
    for (const auto& s : servers)
        if (s->name() == name) return s;
    return nullptr;
}

namespace {

// Allow-listed variables come first, then the spec's entries. Variables that are unset or not
// valid UTF-8 are left out.
std::vector<std::pair<std::string, std::optional<std::string>>> server_environment(const McpServerSpec& spec) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    for (auto name : kMcpEnvAllowList) {
        const std::string key(name);
        const char* v = std::getenv(key.c_str());
        if (v && detail::valid_utf8(v)) env.emplace_back(key, std::string(v));
    }
    for (const auto& [k, v] : spec.env) env.emplace_back(k, v);
    return env;
}

// The operating system's text alone, without the spawner's "failed to spawn <program>: ".
std::string os_error_text(const std::string& message, const std::string& program) {
    // For example, message "failed to spawn node: not found" with program "node" gives "not
    // found". Any other message is returned unchanged.
    const std::string prefix = "failed to spawn " + program + ": ";
    if (message.starts_with(prefix)) return message.substr(prefix.size());
    return message;
}

// For example, ("init", "git", 30s) gives "init git: timeout after 30s".
std::string format_timeout_error(std::string_view step, std::string_view server, std::chrono::seconds timeout) {
    return std::string(step) + " " + std::string(server) + ": timeout after " + std::to_string(timeout.count()) + "s";
}

// Holds a freshly spawned client until the start-up step hands it on; a step that fails or is
// abandoned records `spawn_dropped` and drops the client, which kills the child.
class SpawnGuard {
public:
    SpawnGuard(std::string_view name, std::shared_ptr<mcp::Client> client) : name_(name), client_(std::move(client)) {}
    SpawnGuard(const SpawnGuard&) = delete;
    SpawnGuard& operator=(const SpawnGuard&) = delete;
    // Only a client that was never released triggers the event and is dropped here.
    ~SpawnGuard() {
        if (!client_) return;
        lifecycle_event(name_, "spawn_dropped");
        client_.reset();
    }
    mcp::Client& operator*() const { return *client_; }
    // Leaves client_ empty, so the destructor then does nothing.
    std::shared_ptr<mcp::Client> release() { return std::move(client_); }

private:
    std::string name_;
    std::shared_ptr<mcp::Client> client_;
};

}  // namespace

std::vector<std::string> collect_tool_names(const std::vector<mcp::Tool>& tools) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const auto& t : tools) names.push_back(t.name);
    return names;
}

asio::awaitable<std::expected<SpawnedMcpServer, std::string>> spawn_mcp_server(const McpServerSpec& spec,
                                                                               std::chrono::seconds init_timeout,
                                                                               platform::Clock& clock) {
    platform::SpawnOptions options;
    options.program = spec.command;
    options.args = spec.args;
    options.clear_env = true;
    options.env = server_environment(spec);
    options.cwd = spec.cwd;
    options.stderr_mode = platform::StdioMode::Inherit;
    mcp::ClientOptions client_options;
    client_options.client_info = mcp::ClientInfo("zorv-agent", "0.1.0");
    client_options.clock = &clock;
    auto spawned = mcp::Client::spawn(co_await asio::this_coro::executor, std::move(options), std::move(client_options));
    if (!spawned) co_return std::unexpected("spawn " + spec.name + ": " + os_error_text(spawned.error().message, spec.command));
    SpawnGuard client(spec.name, std::move(*spawned));

    // An empty outer result means the limit expired, and an inner error is an MCP failure. Either
    // early return drops the guard and with it the child.
    auto init = co_await platform::with_timeout(clock, init_timeout, (*client).initialize());
    if (!init) co_return std::unexpected(format_timeout_error("init", spec.name, init_timeout));
    if (!*init) co_return std::unexpected("init " + spec.name + ": " + mcp::to_string(init->error()));
    // One limit over every page of the listing.
    auto listed = co_await platform::with_timeout(clock, init_timeout, (*client).list_tools());
    if (!listed) co_return std::unexpected(format_timeout_error("list_tools", spec.name, init_timeout));
    if (!*listed) co_return std::unexpected("list_tools " + spec.name + ": " + mcp::to_string(listed->error()));

    SpawnedMcpServer out;
    out.running.pid = static_cast<std::uint32_t>((*client).pid());
    // The names are kept as a shared immutable list, which lists_tool checks on each call and in
    // the availability checks.
    out.running.tools = std::make_shared<const std::vector<std::string>>(collect_tool_names(**listed));
    out.running.client = client.release();
    // The full listing goes to the caller, which builds routes and definitions from it.
    out.listing = std::move(**listed);
    co_return out;
}

namespace {

// The route and definition of one listed tool, or the failure text.
std::expected<ToolDefinition, std::string> accept_tool(const McpManager& manager, std::size_t accepted,
                                                       const std::string& server, const mcp::Tool& tool) {
    // `accepted` counts tools already accepted across all servers of the session, so the cap
    // applies per session rather than per server.
    if (accepted >= kMaxSessionTools) return std::unexpected("too many tools (>" + std::to_string(kMaxSessionTools) + ")");
    if (!valid_mcp_name(tool.name)) return std::unexpected("invalid tool name: " + tool.name);
    std::string exposed = server + "__" + tool.name;
    if (exposed.size() > kMaxQualifiedToolName)
        return std::unexpected("qualified tool name too long: " + exposed + " (" + std::to_string(exposed.size()) + " > " +
                               std::to_string(kMaxQualifiedToolName) + ")");
    if (manager.routes.contains(exposed)) return std::unexpected("duplicate tool: " + exposed);
    json::value schema = tool.input_schema;
    // The schema is serialized only to measure it. An oversized schema is replaced by an empty
    // object rather than refusing the tool.
    const std::size_t schema_bytes = json::serialize(schema).size();
    if (schema_bytes > kMaxToolSchemaBytes) {
        log_record(Level::Warn, kMcpTarget,
                   "tool " + exposed + " schema is " + std::to_string(schema_bytes) + " bytes (>" +
                       std::to_string(kMaxToolSchemaBytes) + "); replacing with empty object");
        schema = json::object{};
    }
    return ToolDefinition{std::move(exposed), truncate_with_marker(tool.description.value_or(""), kMaxToolDescriptionBytes),
                          std::move(schema)};
}

}  // namespace

asio::awaitable<std::expected<McpStartup, AgentError>> start_session_mcp_servers(const AgentConfig& config,
                                                                                 const std::string& cwd,
                                                                                 const std::vector<McpServerStdio>& servers,
                                                                                 platform::Clock& clock) {
    // The count is checked before any server is spawned.
    if (servers.size() > kMaxMcpServers)
        co_return std::unexpected(AgentError::mcp("too many MCP servers: " + std::to_string(servers.size()) + " > " +
                                                  std::to_string(kMaxMcpServers)));
    McpStartup out;
    out.manager = std::make_shared<McpManager>();
    McpManager& m = *out.manager;
    // Each restart setting is raised to at least 1, so a zero in the config still allows one
    // attempt and nonzero delays.
    m.restart_max_attempts = std::max<std::uint32_t>(config.mcp_restart_max_attempts, 1);
    m.restart_base = std::chrono::milliseconds(std::max<std::uint64_t>(config.mcp_restart_base_ms, 1));
    m.restart_cap = std::chrono::milliseconds(std::max<std::uint64_t>(config.mcp_restart_max_ms, 1));
    m.init_timeout = config.mcp_init_timeout;
    m.clock = &clock;

    std::set<std::string> names;
    // Servers start one after another in list order, and the first invalid name, spawn failure or
    // refused tool ends the whole start-up with an error.
    for (const auto& server : servers) {
        if (!valid_mcp_name(server.name)) co_return std::unexpected(AgentError::mcp("invalid server name: " + server.name));
        if (!names.insert(server.name).second)
            co_return std::unexpected(AgentError::mcp("duplicate server name: " + server.name));

        auto spec = std::make_shared<McpServerSpec>();
        spec->name = server.name;
        spec->command = server.command;
        spec->args = server.args;
        for (const auto& e : server.env) spec->env.emplace_back(e.name, e.value);
        spec->cwd = cwd;
        auto spawned = co_await spawn_mcp_server(*spec, m.init_timeout, clock);
        if (!spawned) co_return std::unexpected(AgentError::mcp(spawned.error()));
        // This server's position in m.servers, stored in each of its routes.
        const std::size_t index = m.servers.size();
        m.servers.push_back(std::make_shared<McpServer>(std::move(spec), std::move(spawned->running)));

        for (const auto& tool : spawned->listing) {
            auto def = accept_tool(m, out.tools.size(), server.name, tool);
            if (!def) co_return std::unexpected(AgentError::mcp(def.error()));
            // The route maps the exposed name to the server's own tool name and the server's
            // index.
            m.routes.emplace(def->name, ToolRoute{tool.name, index});
            out.tools.push_back(std::move(*def));
        }
    }
    co_return out;
}

bool tool_is_available(const McpManager& manager, std::string_view exposed_name) {
    const auto it = manager.routes.find(std::string(exposed_name));
    // Tool names starting with '_' are never offered, whatever the server's state.
    if (it == manager.routes.end() || it->second.tool_name.starts_with('_')) return false;
    const auto st = manager.servers[it->second.server_index]->load();
    // A running server offers a tool only while its current list has it. A dead one offers it only
    // while restart attempts remain and its last known list has it.
    if (const auto* run = st->running()) return detail::lists_tool(run->tools, it->second.tool_name);
    // Any state that is not running is read as dead here.
    const auto& dead = *st->dead();
    return dead.attempts < manager.restart_max_attempts && detail::lists_tool(dead.tools, it->second.tool_name);
}

std::vector<ToolDefinition> collect_available_tools(const McpManager& manager, const std::vector<ToolDefinition>& tools) {
    std::vector<ToolDefinition> out;
    for (const auto& t : tools)
        if (tool_is_available(manager, t.name)) out.push_back(t);
    return out;
}

// Returns nullopt for an unknown exposed name, otherwise the routed server's name whatever its
// state.
std::optional<std::string> server_for_tool(const McpManager& manager, std::string_view exposed_name) {
    const auto it = manager.routes.find(std::string(exposed_name));
    if (it == manager.routes.end()) return std::nullopt;
    return manager.servers[it->second.server_index]->name();
}

}  // namespace zorv::agent
