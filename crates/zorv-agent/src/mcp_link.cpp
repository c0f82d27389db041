/*
 * Wraps the platform MCP client for session creation. start spawns the server from an McpLaunch,
 * using its command, args, working directory and only its listed environment, with stderr passed
 * through, and returns a connection that owns the client. initialize and list_tools forward to
 * that client with a timeout and turn its errors into McpFailure, marking timeouts. Both call
 * through client directly, so they need a connection that start returned.
 */
#include "mcp_link.hpp"

#include <boost/asio/this_coro.hpp>

namespace zorv::agent {

namespace asio = boost::asio;
namespace mcp = platform::mcp;
using detail::McpFailure;
using detail::McpTool;

namespace {

// timed_out is set only for ErrorKind::Timeout, and the message is the error's text form.
McpFailure failure_of(const mcp::McpError& e) {
    return McpFailure{e.kind == mcp::ErrorKind::Timeout, mcp::to_string(e)};
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<McpConnection>, std::string>> McpConnection::start(
    const detail::McpLaunch& launch, platform::Clock& clock) {
    platform::SpawnOptions opts;
    opts.program = launch.command;
    opts.args = launch.args;
    // With the environment cleared, the child sees only the pairs in launch.env.
    opts.clear_env = true;
    for (const auto& [k, v] : launch.env) opts.env.emplace_back(k, v);
    opts.cwd = launch.cwd;
    opts.stderr_mode = platform::StdioMode::Inherit;
    mcp::ClientOptions client_options;
    client_options.client_info = {"zorv-agent", "0.1.0"};
    client_options.clock = &clock;
    // The client is spawned on the executor of the calling coroutine.
    auto client = mcp::Client::spawn(co_await asio::this_coro::executor, std::move(opts), std::move(client_options));
    if (!client) co_return std::unexpected(client.error().message);
    auto conn = std::make_shared<McpConnection>();
    conn->client = std::move(*client);
    co_return conn;
}

asio::awaitable<std::expected<void, McpFailure>> McpConnection::initialize(std::chrono::seconds timeout) {
    auto r = co_await client->initialize(timeout);
    if (!r) {
        std::expected<void, McpFailure> failed = std::unexpected(failure_of(r.error()));
        co_return failed;
    }
    co_return std::expected<void, McpFailure>{};
}

asio::awaitable<std::expected<std::vector<McpTool>, McpFailure>> McpConnection::list_tools(std::chrono::seconds timeout) {
    auto r = co_await client->list_tools(timeout);
    std::expected<std::vector<McpTool>, McpFailure> out;
    if (!r) {
        out = std::unexpected(failure_of(r.error()));
        co_return out;
    }
    // Names, descriptions and schemas are moved out of the client's result, one McpTool per tool,
    // in the same order.
    for (auto& t : *r) out->push_back(McpTool{std::move(t.name), std::move(t.description), std::move(t.input_schema)});
    co_return out;
}

// Empty only when there is no client; otherwise the client's pid is narrowed to int.
std::optional<int> McpConnection::pid() const {
    if (!client) return std::nullopt;
    return static_cast<int>(client->pid());
}

}  // namespace zorv::agent
