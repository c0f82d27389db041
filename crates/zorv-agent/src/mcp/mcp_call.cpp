// One call of an MCP tool: routing, the restart of a dead server, the request raced against the
// turn's cancellation, and what each kind of failure means for the server.
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>

#include <boost/json.hpp>

#include "config/agent_log.hpp"
#include "mcp_internal.hpp"

namespace zorv::agent {

namespace json = boost::json;
namespace asio = boost::asio;
namespace mcp = platform::mcp;
using detail::kMcpTarget;
using detail::Level;
using detail::log_record;

namespace {

// Raises `fired` once the turn's flag turns true; ends when the call is over (`done`) or when
// nobody can raise the flag any more.
asio::awaitable<void> forward_cancel(CancelReceiver cancel, platform::Signal fired, platform::Signal done) {
    // The flag is read before every wait, so a turn that is already cancelled fires `fired` at
    // once without waiting for a change.
    for (;;) {
        if (cancel.get()) {
            fired.fire();
            co_return;
        }
        // Index 0 means `done` fired. A false value from the change branch also ends the task. Any
        // other wake goes back to read the flag again.
        auto woke = co_await platform::select(done.fired_branch(), cancel.changed_branch());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
    }
}

// Fires its signal when the invoking coroutine's frame ends, on every return path including early
// errors. This stops the detached forward_cancel task from waiting beyond the call.
struct FireOnExit {
    platform::Signal signal;
    ~FireOnExit() { signal.fire(); }
};

// A detached task, so that a cancelled turn does not wait for the server's pipe.
void send_cancel_notification(const asio::any_io_executor& ex, std::shared_ptr<mcp::Client> client, std::string server,
                              std::int64_t request_id) {
    // Client and server name are captured by value, so the detached task keeps the client alive
    // after the invoking coroutine has returned.
    platform::spawn(ex, [client = std::move(client), server = std::move(server), request_id]() -> asio::awaitable<void> {
        std::string reason = "session cancelled";
        auto sent = co_await client->notify_cancelled(request_id, std::move(reason));
        if (!sent)
            log_record(Level::Debug, kMcpTarget,
                       "cancel notification failed for " + server + ": " + mcp::to_string(sent.error()));
    });
}

// Chooses from the error kind whether the server is treated as broken. Transport failures, an
// unexpected response and a timeout mark it dead. A JSON-RPC error or a cancellation leave it
// running.
bool marks_server_dead(mcp::ErrorKind kind) {
    switch (kind) {
    case mcp::ErrorKind::TransportSend:
    case mcp::ErrorKind::TransportClosed:
    case mcp::ErrorKind::UnexpectedResponse:
    case mcp::ErrorKind::Timeout: return true;
    case mcp::ErrorKind::JsonRpc:
    case mcp::ErrorKind::Cancelled: return false;
    }
    // Reached only for a kind value outside the listed cases; such a value is treated as fatal to
    // the server.
    return true;
}

struct Invocation {
    std::shared_ptr<McpManager> manager;
    std::shared_ptr<McpServer> server;
    McpStatePtr state;  // Running; holds the client for the whole call
    std::string exposed_name;
    std::string tool_name;
    std::string tool_call_id;
    std::uint64_t total_budget = 0;
    std::uint64_t text_budget = 0;
};

asio::awaitable<std::expected<ToolResult, AgentError>> invoke_mcp_tool(Invocation call, json::value arguments,
                                                                       CancelReceiver cancel) {
    // Null arguments mean the request carries no "arguments" member. Any other non-object value is
    // refused before anything is sent to the server.
    std::optional<json::object> args;
    if (arguments.is_object()) args = std::move(arguments.as_object());
    else if (!arguments.is_null())
        co_return std::unexpected(AgentError::mcp("tool " + call.exposed_name + " arguments must be a JSON object"));

    // call_mcp_tool builds an Invocation only from a state that is not dead. Holding `state` in
    // `call` keeps this client reference valid for the whole call.
    const auto& client = call.state->running()->client;
    auto ex = co_await asio::this_coro::executor;
    platform::Signal fired;
    FireOnExit done;
    // The forwarder runs detached and shares both signals. `done` fires when this frame ends,
    // which lets the forwarder return.
    platform::spawn(ex, forward_cancel(std::move(cancel), fired, done.signal));

    json::object params{{"name", call.tool_name}};
    if (args) params["arguments"] = std::move(*args);
    // No time limit of its own: the callers bound the whole call.
    mcp::RequestOptions options;
    // Points at the local `fired`; this is valid because the request is awaited inside this frame.
    options.cancel = &fired;
    std::string method = "tools/call";
    auto answer = co_await client->request(std::move(method), std::move(params), options);
    if (!answer) {
        const mcp::McpError& e = answer.error();
        const std::string text = mcp::to_string(e);
        if (e.kind == mcp::ErrorKind::Cancelled) {
            // The request id tells the server which request to abandon. The notification is sent
            // from a detached task, so the cancelled turn returns without waiting on the pipe.
            send_cancel_notification(ex, client, call.server->name(), e.request_id);
            co_return std::unexpected(AgentError::cancelled());
        }
        if (marks_server_dead(e.kind)) {
            // The server's state is updated here, and the turn gets an AgentError rather than a
            // tool result.
            mark_call_failed(*call.manager, *call.server, client.get(), "call failed: " + text);
            co_return std::unexpected(AgentError::mcp("call " + call.exposed_name + ": " + text));
        }
        // A JSON-RPC rejection reaches the model as an error tool result, cut to the text budget,
        // while the server stays running.
        ToolResult rejected;
        rejected.tool_call_id = call.tool_call_id;
        rejected.content.push_back(TextPart{truncate_with_marker("Tool call rejected: " + text, call.text_budget)});
        rejected.is_error = true;
        co_return rejected;
    }
    // A reply that does not parse as a tool result fails the call for the turn but, unlike a
    // transport error, does not mark the server dead.
    auto result = mcp::read_call_tool_result(std::move(*answer));
    if (!result) co_return std::unexpected(AgentError::mcp("call " + call.exposed_name + ": unexpected response type"));
    ToolResult out;
    out.tool_call_id = call.tool_call_id;
    out.content = convert_tool_content(result->content, call.total_budget, call.text_budget);
    out.is_error = result->is_error;
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<ToolResult, AgentError>> call_mcp_tool(std::shared_ptr<McpManager> manager,
                                                                    std::string exposed_name, json::value arguments,
                                                                    std::string tool_call_id, std::uint64_t total_budget,
                                                                    std::uint64_t text_budget, CancelReceiver cancel) {
    // An unknown exposed name fails here without touching any server.
    const auto route = manager->routes.find(exposed_name);
    if (route == manager->routes.end()) co_return std::unexpected(AgentError::mcp("unknown tool " + exposed_name));
    auto server = manager->servers[route->second.server_index];
    auto state = server->load();
    if (state->dead()) {
        // An error from the restart step is returned as is. Otherwise the state is loaded again,
        // because a restart publishes a new state object.
        if (auto failed = co_await detail::restart_dead_server(*manager, *server)) co_return std::unexpected(*failed);
        state = server->load();
        // A restart step that returned no error can still leave the server dead; the last recorded
        // error is reported in that case.
        if (const auto* dead = state->dead())
            co_return std::unexpected(AgentError::mcp("tool '" + exposed_name + "': server '" + server->name() +
                                                      "' restart failed: " + dead->last_error));
    }
    // A restarted server may list a different tool set. The route stays, but a tool that is gone
    // fails here instead of being sent.
    if (!detail::lists_tool(state->running()->tools, route->second.tool_name))
        co_return std::unexpected(AgentError::mcp("tool '" + exposed_name +
                                                  "': no longer available; the MCP server restarted with a different tool set."));
    Invocation call;
    call.manager = std::move(manager);
    call.server = std::move(server);
    call.state = std::move(state);
    call.exposed_name = std::move(exposed_name);
    // `route` still points into the manager's map: moving the shared_ptr into `call.manager` keeps
    // the same manager alive.
    call.tool_name = route->second.tool_name;
    call.tool_call_id = std::move(tool_call_id);
    call.total_budget = total_budget;
    call.text_budget = text_budget;
    co_return co_await invoke_mcp_tool(std::move(call), std::move(arguments), std::move(cancel));
}

}  // namespace zorv::agent
