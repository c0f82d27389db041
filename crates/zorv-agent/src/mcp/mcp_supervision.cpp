// Supervision of a session's MCP servers: marking a broken server dead, restarting it lazily from
// the next call that needs it, the delay between attempts and giving it up for the session.
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/crypto.hpp>

#include <algorithm>
#include <array>

#include "config/agent_log.hpp"
#include "mcp_internal.hpp"

namespace zorv::agent {

namespace asio = boost::asio;
using detail::kMcpTarget;
using detail::Level;
using detail::log_record;
using namespace std::chrono_literals;

// Supplies one byte from the platform's random source to restart_delay when the manager has no
// RandomByte of its own; a normal read yields 0 to 255.
std::uint8_t os_random_byte() {
    std::array<std::uint8_t, 1> b{};
    // Without a random byte the delay keeps its middle value (20 is a jitter of 0 %).
    if (!platform::random_bytes(b)) return 20;
    return b[0];
}

// Exponential backoff with jitter: the base is doubled once per attempt after the first, the
// exponent stops at 20, and negative base or cap counts as 0. For example, attempt 3 with a 500 ms
// base and a 30 s cap gives exponent 2 and 2000 ms; a byte of 30 gives 30 % 41 - 20 = +10 %, so
// 2200 ms. Attempts 0 and 1 both use the plain base.
std::chrono::milliseconds restart_delay(std::uint32_t attempt, std::chrono::milliseconds base,
                                        std::chrono::milliseconds cap, const RandomByte& random_byte) {
    const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
    const auto base_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0));
    const auto cap_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(cap.count(), 0));
    std::uint64_t ms = 0;
    // A product beyond 64 bits saturates, and the cap on the next line then brings it down.
    if (__builtin_mul_overflow(base_ms, std::uint64_t{1} << exponent, &ms)) ms = UINT64_MAX;
    ms = std::min(ms, cap_ms);
    const std::uint8_t b = random_byte ? random_byte() : os_random_byte();
    const int percent = static_cast<int>(b % 41) - 20;
    // The value is at most the cap, up to the int64 maximum, so adding +20 % can exceed int64;
    // 128-bit arithmetic holds it, and the division truncates toward zero, so 1 ms at -20 % stays
    // 1 ms.
    const __int128 jittered = static_cast<__int128>(ms) + static_cast<__int128>(ms) * percent / 100;
    // Only a zero base or cap gets here, since the jitter never takes away more than a fifth.
    if (jittered < 1) return 0ms;
    // A jittered value above the largest milliseconds count is clamped to it.
    const __int128 limit = std::chrono::milliseconds::max().count();
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(jittered, limit)));
}

// Only writes an Info record with the server and the reason; nothing here signals the process.
void lifecycle_event(std::string_view server_name, std::string_view reason) {
    log_record(Level::Info, kMcpTarget,
               "relying on Drop to kill MCP " + std::string(server_name) + " (" + std::string(reason) + ")");
}

namespace {

// Builds the first Dead state after a failure: attempts is 1 and the retry comes one base delay
// later (±20 %, capped). The tool list of the running state is kept, so the server's tools stay
// known while it is down.
McpServerState dead_after_failure(const McpManager& m, const McpServerState::Running& run, std::string reason) {
    McpServerState::Dead dead;
    dead.last_error = std::move(reason);
    dead.retry_at = m.clock->now() + restart_delay(1, m.restart_base, m.restart_cap, m.random_byte);
    dead.tools = run.tools;
    dead.attempts = 1;
    return McpServerState{std::move(dead)};
}

void log_marked_dead(std::string_view server, std::string_view reason) {
    log_record(Level::Error, kMcpTarget,
               "MCP server '" + std::string(server) + "' killed and marked dead (reason=" + std::string(reason) + ")");
}

}  // namespace

// Acts only when the server still runs the client that the failed call used. The compare-and-swap
// means that a state change by another task between load and swap wins, and the dead record is
// logged only when this swap took effect.
void mark_call_failed(McpManager& manager, McpServer& server, const platform::mcp::Client* client, std::string reason) {
    const auto current = server.load();
    const auto* run = current->running();
    // A restart that came after the failed call must not be undone by it.
    if (!run || run->client.get() != client) return;
    // The lifecycle record is written only for a server that has a process id.
    if (run->pid) lifecycle_event(server.name(), "call_failed");
    if (server.compare_and_swap(current, dead_after_failure(manager, *run, reason))) log_marked_dead(server.name(), reason);
}

// An unknown name or a server that is not running is a no-op. Unlike mark_call_failed, this
// function does not check which client is running, and both log records follow a successful swap.
void kill_server(McpManager& manager, std::string_view server_name, std::string reason) {
    auto server = manager.find(server_name);
    if (!server) return;
    const auto current = server->load();
    const auto* run = current->running();
    if (!run) return;
    if (!server->compare_and_swap(current, dead_after_failure(manager, *run, reason))) return;
    if (run->pid) lifecycle_event(server->name(), "kill_server");
    log_marked_dead(server->name(), reason);
}

// Each running server becomes an idle Dead state. A server whose state changed between load and
// swap is skipped. The replaced Running states are returned to the caller rather than released
// here.
std::vector<McpStatePtr> stop_idle_servers(McpManager& manager) {
    std::vector<McpStatePtr> stopped;
    for (const auto& server : manager.servers) {
        const auto current = server->load();
        const auto* run = current->running();
        if (!run) continue;
        McpServerState::Dead idle;
        idle.last_error = "stopped while its session was idle";
        // A retry time of now lets restart_gate pass the next restart at once, unless the attempt
        // limit already blocks it.
        idle.retry_at = manager.clock->now();
        idle.tools = run->tools;
        idle.idle = true;
        if (!server->compare_and_swap(current, McpServerState{std::move(idle)})) continue;
        if (run->pid) lifecycle_event(server->name(), "idle_stop");
        // Only servers whose swap took effect are returned.
        stopped.push_back(current);
    }
    return stopped;
}

// Restarts the idle-stopped servers one after another. Each restart still goes through
// restart_dead_server's gate and lock, and its error result is discarded, so a server that fails
// stays dead with its new attempt count.
asio::awaitable<void> wake_idle_servers(McpManager& manager) {
    for (const auto& server : manager.servers) {
        const auto* dead = server->load()->dead();
        if (!dead || !dead->idle) continue;
        log_record(Level::Info, kMcpTarget, "MCP server '" + server->name() + "' starting again after its session's idle stop");
        (void)co_await detail::restart_dead_server(manager, *server);
    }
}

// A snapshot: states may change right after they are read.
std::size_t running_servers(const McpManager& manager) {
    return static_cast<std::size_t>(std::ranges::count_if(manager.servers, [](const auto& s) { return s->load()->running() != nullptr; }));
}

// Gives one of four outcomes. A server that is not dead runs as it is. Attempts at or above the
// limit mean exhausted. A retry time still ahead means recovering. Otherwise it returns a restart
// numbered attempts + 1. For example, after a call failure (attempts 1) with a limit of 3, once
// retry_at has passed, the result is GateRestart{2}. A limit of 0 makes every dead server
// exhausted.
GateOutcome restart_gate(const McpServer& server, std::uint32_t attempt_limit, platform::Clock::time_point now) {
    const auto st = server.load();
    const auto* dead = st->dead();
    if (!dead) return GateRuns{};
    if (dead->attempts >= attempt_limit)
        return AgentError::mcp("The MCP server '" + server.name() +
                               "' is unavailable (exhausted). Its tools have been removed for this session.");
    if (now < dead->retry_at)
        return AgentError::mcp("server '" + server.name() + "' is recovering (last error: " + dead->last_error +
                               "). Try again later or use a different tool.");
    return GateRestart{dead->attempts + 1};
}

// The gate is checked once without the lock, so calls to a running server or a server still
// waiting do not queue, and once more under the per-server restart lock. On a successful spawn the
// state becomes Running. On a failure it becomes Dead with attempts n and a backoff for attempt n,
// and the error is returned.
asio::awaitable<std::optional<AgentError>> detail::restart_dead_server(McpManager& m, McpServer& server) {
    const std::uint32_t limit = m.restart_max_attempts;
    auto gate = restart_gate(server, limit, m.clock->now());
    if (auto* e = std::get_if<AgentError>(&gate)) co_return *e;
    if (std::holds_alternative<GateRuns>(gate)) co_return std::nullopt;

    // Callers queued here use the result of the restart before them instead of restarting again.
    auto held = co_await server.restart_lock().lock();
    // A restart finished by an earlier holder of the lock turns this into GateRuns. A failure by
    // that holder raises attempts or pushes retry_at, so the gate may now refuse.
    gate = restart_gate(server, limit, m.clock->now());
    if (auto* e = std::get_if<AgentError>(&gate)) co_return *e;
    if (std::holds_alternative<GateRuns>(gate)) co_return std::nullopt;
    const std::uint32_t n = std::get<GateRestart>(gate).attempt;

    const std::string name = server.name();
    log_record(Level::Info, kMcpTarget,
               "MCP server '" + name + "' restarting (attempt " + std::to_string(n) + "/" + std::to_string(limit) + ")");
    const auto started = m.clock->now();
    auto spawned = co_await spawn_mcp_server(server.spec(), m.init_timeout, *m.clock);
    if (spawned) {
        server.store(McpServerState{std::move(spawned->running)});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(m.clock->now() - started);
        log_record(Level::Info, kMcpTarget,
                   "MCP server '" + name + "' restarted in " + std::to_string(took.count()) + "ms (attempt " +
                       std::to_string(n) + ")");
        co_return std::nullopt;
    }

    const AgentError failure = AgentError::mcp(spawned.error());
    McpServerState::Dead dead;
    dead.last_error = "restart failed: " + fmt_agent_error(failure);
    // With a limit of 3, the third attempt failing is permanent. Attempts then equal the limit, so
    // restart_gate reports exhausted whatever retry_at says.
    const bool permanent = !(n < limit);
    const auto now = m.clock->now();
    // For example, a second attempt that fails waits restart_delay(2), twice the base ±20 %,
    // before the next one.
    dead.retry_at = permanent ? now + 86400s : now + restart_delay(n, m.restart_base, m.restart_cap, m.random_byte);
    // Tools are copied only if the state read now is still Dead; otherwise the new Dead state has
    // none.
    if (const auto* before = server.load()->dead()) dead.tools = before->tools;
    dead.attempts = n;
    // The message is copied before the state is moved into the server, because the log and the
    // returned error both need it.
    const std::string last_error = dead.last_error;
    server.store(McpServerState{std::move(dead)});
    log_record(Level::Error, kMcpTarget,
               "MCP server '" + name + "' restart failed (attempt " + std::to_string(n) + "/" + std::to_string(limit) +
                   ", permanent=" + (permanent ? "true" : "false") + "): " + last_error);
    co_return AgentError::mcp(last_error);
}

}  // namespace zorv::agent
