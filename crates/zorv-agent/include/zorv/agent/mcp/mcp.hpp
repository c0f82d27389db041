// The MCP servers of a session: started as child processes from the `session/new` list, their tools
// offered to the model as "<server>__<tool>", calls routed to them, dead servers restarted by the
// next call that needs them, and the hook tools (`_Stop`, `_PostCompact`) run on every hook server.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/protocol/types.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/mcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

inline constexpr std::size_t kMaxMcpServers = 16;
inline constexpr std::size_t kMaxSessionTools = 128;
inline constexpr std::size_t kMaxQualifiedToolName = 64;
inline constexpr std::size_t kMaxToolDescriptionBytes = 1024;
inline constexpr std::size_t kMaxToolSchemaBytes = 4096;
// Budgets of one hook call (total and text).
inline constexpr std::uint64_t kHookResultBudget = 16384;

// The variables of the agent's own environment an MCP server inherits, in the order applied.
extern const std::vector<std::string_view> kMcpEnvAllowList;

// 1 to 128 bytes of ASCII letters, digits, '-' and '_', without "__".
bool valid_mcp_name(std::string_view name);

// How to start one server again: never changed once built.
struct McpServerSpec {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // the entry's own pairs, in order
    std::string cwd;
};

using ToolNames = std::shared_ptr<const std::vector<std::string>>;

// A server's state, replaced whole (never changed in place).
struct McpServerState {
    struct Running {
        std::optional<std::uint32_t> pid;
        // Dropping the last reference kills the server's process group.
        std::shared_ptr<platform::mcp::Client> client;
        ToolNames tools;  // the server's own tool names, as listed at its start
    };
    struct Dead {
        std::string last_error;
        platform::Clock::time_point retry_at;
        ToolNames tools;  // of the last running instance
        std::uint32_t attempts = 0;
    };
    std::variant<Running, Dead> value;

    const Running* running() const { return std::get_if<Running>(&value); }
    const Dead* dead() const { return std::get_if<Dead>(&value); }
};

using McpStatePtr = std::shared_ptr<const McpServerState>;

// Serialises the restarts of one server; calls to a running server never take it.
class RestartLock {
public:
    class Guard {
    public:
        explicit Guard(RestartLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        RestartLock* lock_;
    };
    RestartLock();
    boost::asio::awaitable<Guard> lock();

private:
    // One free place: holding the lock is having sent the token.
    platform::Channel<std::monostate>::Sender tx_;
    platform::Channel<std::monostate>::Receiver rx_;
};

// One server of a session; shared by the manager and the calls in flight. Readers load the state
// without locking; it is swapped whole (compare-and-swap where a stale update must lose).
class McpServer {
public:
    McpServer(std::shared_ptr<const McpServerSpec> spec, McpServerState::Running running);
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;
    // Records `drop` when the server still runs with a known process id.
    ~McpServer();

    const std::string& name() const { return spec_->name; }
    const McpServerSpec& spec() const { return *spec_; }
    McpStatePtr load() const { return state_.load(); }
    void store(McpServerState s) { state_.store(std::make_shared<const McpServerState>(std::move(s))); }
    // Replaces `expected` (compared by identity) with `next`; false when another update came first.
    bool compare_and_swap(McpStatePtr expected, McpServerState next);
    RestartLock& restart_lock() { return restart_lock_; }

private:
    std::shared_ptr<const McpServerSpec> spec_;
    std::atomic<McpStatePtr> state_;
    RestartLock restart_lock_;
};

struct ToolRoute {
    std::string tool_name;  // the server's own name of the tool
    std::size_t server_index = 0;
};

// One random byte for the restart jitter; the operating system's secure source by default.
using RandomByte = std::function<std::uint8_t()>;
std::uint8_t os_random_byte();

// The MCP state of one session, shared by all its tasks for the session's whole life.
struct McpManager {
    std::vector<std::shared_ptr<McpServer>> servers;  // in `mcpServers` order; addressed by index
    std::unordered_map<std::string, ToolRoute> routes;  // by exposed name
    std::chrono::milliseconds restart_base{500};
    std::chrono::milliseconds restart_cap{30000};
    std::chrono::seconds init_timeout{30};
    std::uint32_t restart_max_attempts = 3;
    // Consecutive hook timeouts by server name; the lock is held only to read and change a count.
    std::mutex hook_timeouts_mutex;
    std::unordered_map<std::string, std::uint32_t> hook_timeouts;
    // Monotonic time of retry instants and every time limit here.
    platform::Clock* clock = &platform::system_clock();
    RandomByte random_byte = os_random_byte;

    // The first server of that name, or null.
    std::shared_ptr<McpServer> find(std::string_view name) const;
};

struct McpStartup {
    std::shared_ptr<McpManager> manager;
    std::vector<ToolDefinition> tools;  // in acceptance order
};

// Starts the servers one after another; the first failure drops every server started so far and
// is the `Mcp` error. Time limits run on `clock`.
boost::asio::awaitable<std::expected<McpStartup, AgentError>> start_session_mcp_servers(
    const AgentConfig& config, const std::string& cwd, const std::vector<McpServerStdio>& servers,
    platform::Clock& clock);

// A started and listed server: its running state and the full listing.
struct SpawnedMcpServer {
    McpServerState::Running running;
    std::vector<platform::mcp::Tool> listing;
};

// The names of a server's listed tools, in list order.
std::vector<std::string> collect_tool_names(const std::vector<platform::mcp::Tool>& tools);

// The start-up step shared by session start and restart: spawn, handshake and listing (each under
// `init_timeout`). The error is the step's text ("spawn s: ...", "init s: timeout after 30s", ...).
boost::asio::awaitable<std::expected<SpawnedMcpServer, std::string>> spawn_mcp_server(const McpServerSpec& spec,
                                                                                      std::chrono::seconds init_timeout,
                                                                                      platform::Clock& clock);

using CancelReceiver = platform::Watch<bool>::Receiver;

// The only way to call an MCP tool: a dead server is restarted first when its time has come.
// Budgets bound the result (total: text and images; text: text alone). `cancel` true ends the call
// with `Cancelled`.
boost::asio::awaitable<std::expected<ToolResult, AgentError>> call_mcp_tool(std::shared_ptr<McpManager> manager,
                                                                           std::string exposed_name,
                                                                           boost::json::value arguments,
                                                                           std::string tool_call_id,
                                                                           std::uint64_t total_budget,
                                                                           std::uint64_t text_budget,
                                                                           CancelReceiver cancel);

// Whether the tool may be offered in the next request: routed, not a hook tool (own name starting
// with "_"), listed by the current (or last) instance, and its server not exhausted.
bool tool_is_available(const McpManager& manager, std::string_view exposed_name);
std::vector<ToolDefinition> collect_available_tools(const McpManager& manager, const std::vector<ToolDefinition>& tools);
std::optional<std::string> server_for_tool(const McpManager& manager, std::string_view exposed_name);

// A tool-call result's content as parts, within the two budgets (see flush_text_part).
std::vector<ContentPart> convert_tool_content(const boost::json::array& content, std::uint64_t total_budget,
                                              std::uint64_t text_budget);

// ---------------------------------------------------------------------------------------------
// Supervision

// A call on `client` failed for a transport reason: the server is marked dead unless `client` is
// no longer its current one.
void mark_call_failed(McpManager& manager, McpServer& server, const platform::mcp::Client* client, std::string reason);
// Marks a running server dead (the child goes once the last call holding its client ends). An
// unknown name or a server that is not running: nothing.
void kill_server(McpManager& manager, std::string_view server_name, std::string reason);

struct GateRuns {};
struct GateRestart {
    std::uint32_t attempt = 0;
};
using GateOutcome = std::variant<GateRuns, GateRestart, AgentError>;
GateOutcome restart_gate(const McpServer& server, std::uint32_t attempt_limit, platform::Clock::time_point now);

// base × 2^(attempt−1), capped, jittered by −20 % to +20 % from one random byte.
std::chrono::milliseconds restart_delay(std::uint32_t attempt, std::chrono::milliseconds base,
                                        std::chrono::milliseconds cap, const RandomByte& random_byte = os_random_byte);

// The record that a server's child is left to go with its handle. Reasons: `drop`, `kill_server`,
// `call_failed`, `spawn_dropped`.
void lifecycle_event(std::string_view server_name, std::string_view reason);

// ---------------------------------------------------------------------------------------------
// Hooks

// One hook server's answer: its rendered text, untrimmed, never blank.
struct HookOutput {
    std::string server_name;
    std::string text;
    friend bool operator==(const HookOutput&, const HookOutput&) = default;
};

struct HookCallInput {
    std::chrono::milliseconds time_limit{2500};
    std::shared_ptr<McpManager> manager;
    std::string event;  // "_Stop" or "_PostCompact"
    boost::json::value arguments;
    HookServers hook_servers;
};

// Calls the event's tool on every allowed server that offers it, in parallel, each under the time
// limit; the non-blank answers in server order. Never fails; a server that times out twice in a
// row is killed.
boost::asio::awaitable<std::vector<HookOutput>> run_hooks(HookCallInput input);

}  // namespace zorv::agent
