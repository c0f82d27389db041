// An MCP client over a child process's standard streams: JSON-RPC 2.0, one message a line. The
// client owns the child; dropping the last reference kills the child's whole process tree. The end
// of the server's output, or a line from it over `max_line`, ends the connection: every request
// still waiting fails at once, and so does every later one. Lone surrogate escapes and ill-formed
// UTF-8 in the server's strings read as U+FFFD; an answer that still cannot be read fails its
// request at once when its `id` can be made out.
//
//   mcp::ClientOptions options;
//   options.client_info = mcp::ClientInfo("zorv-agent", "0.1.0");
//   auto client = mcp::Client::spawn(ex, spawn_options, options);
//   auto info = co_await (*client)->initialize(30s);
//   auto tools = co_await (*client)->list_tools(30s);
//   mcp::RequestOptions call;
//   call.cancel = &turn_cancel;
//   auto r = co_await (*client)->call_tool("read", args, call);
#pragma once

#include <zorv/platform/async.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/process.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::platform::mcp {

// The protocol revision we announce; the server's answer is taken as it comes.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

enum class ErrorKind {
    TransportSend,       // the request could not be written
    TransportClosed,     // the connection ended before the answer (the server's output ended, it
                         // died, or it broke the framing)
    UnexpectedResponse,  // an answer of the wrong shape
    Timeout,             // no answer within the request's time limit
    JsonRpc,             // the server answered with a JSON-RPC error
    Cancelled,           // the request's cancel signal fired first
};

struct McpError {
    ErrorKind kind = ErrorKind::TransportClosed;
    std::string detail;          // TransportSend: the transport's error text; TransportClosed: why,
                                 // when more than the end of output; UnexpectedResponse: why the
                                 // answer could not be read, when it could not; Timeout: the limit
                                 // ("30s"); Cancelled: the reason, if any
    std::int64_t code = 0;       // JsonRpc
    std::string message;         // JsonRpc
    json::value data;            // JsonRpc: the error's data, when given
    std::int64_t request_id = 0; // the request concerned (for a cancellation notification)
};

// "Transport send error: <detail>", "Transport closed", "Unexpected response type" (with
// ": unreadable answer: <why>" for an answer that could not be read),
// "request timeout after <detail>", "Mcp error: <code>: <message>",
// "task cancelled for reason <reason or <unknown>>".
std::string to_string(const McpError& e);

template <class T>
using McpResult = std::expected<T, McpError>;

// The option records below have constructors on purpose: GCC 12 corrupts aggregate temporaries
// (`T{...}`, or a `= {}` default argument) in a full-expression that contains co_await. Name
// them, or build them with these constructors.
struct ClientInfo {
    ClientInfo() {}
    ClientInfo(std::string n, std::string v) : name(std::move(n)), version(std::move(v)) {}
    std::string name = "zorv";
    std::string version = "0.1.0";
};

struct ServerInfo {
    std::string protocol_version;
    std::string name;
    std::string version;
    json::object capabilities;
    std::optional<std::string> instructions;
};

struct Tool {
    std::string name;
    std::optional<std::string> description;
    json::object input_schema;  // empty when the server gave none
    json::object raw;           // the listing entry as sent
};

struct ToolPage {
    std::vector<Tool> tools;
    std::optional<std::string> next_cursor;
};

struct CallToolResult {
    json::array content;  // content items as sent (text, image, audio, resource, resource_link)
    bool is_error = false;
    json::object raw;     // the result's other members (isError, structuredContent, _meta, ...)
};

// A `tools/call` answer read as a tool result: an object with a `content` array. None for any
// other answer (a server that answers with another kind of result).
std::optional<CallToolResult> read_call_tool_result(json::value result);

// A message the server sent us on its own.
struct Incoming {
    std::string method;
    json::value params;  // null when absent
};

struct RpcError {
    std::int64_t code;
    std::string message;
};

struct ClientOptions {
    ClientOptions() {}
    ClientInfo client_info;
    // A longer line from the server is a protocol failure that ends the connection.
    std::size_t max_line = 64 * 1024 * 1024;
    Clock* clock = nullptr;  // for the requests' time limits; the system clock when null
    // Server notifications; called on the reading task, so it must be quick.
    std::function<void(const Incoming&)> on_notification;
    // Server requests; each runs as a task of its own. Without a handler, `ping` gets an empty
    // result and anything else "Method not found".
    std::function<asio::awaitable<std::expected<json::value, RpcError>>(Incoming)> on_request;
};

struct RequestOptions {
    RequestOptions() {}
    // Covers writing the request and its answer; none: wait as long as the connection lives.
    std::optional<Clock::duration> timeout;
    const Signal* cancel = nullptr;  // when fired, the request is abandoned (Cancelled)
};

class Client {
public:
    struct Connection;  // shared with the client's reading and writing tasks

    // Starts the server (stdin and stdout are always piped) and the client's reading and writing
    // tasks on `ex`. No handshake yet.
    static Result<std::shared_ptr<Client>> spawn(Executor ex, SpawnOptions options, ClientOptions client_options = {});

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    pid_t pid() const;

    // `initialize`, then the `notifications/initialized` notification.
    asio::awaitable<McpResult<ServerInfo>> initialize(std::optional<Clock::duration> timeout = {});
    // Every page of `tools/list`; `timeout` applies to each page's request.
    asio::awaitable<McpResult<std::vector<Tool>>> list_tools(std::optional<Clock::duration> timeout = {});
    asio::awaitable<McpResult<ToolPage>> list_tools_page(std::optional<std::string> cursor, RequestOptions options = {});
    // `tools/call`; no arguments when `arguments` is null. An answer that is not a tool result
    // gives UnexpectedResponse.
    asio::awaitable<McpResult<CallToolResult>> call_tool(std::string name, std::optional<json::object> arguments,
                                                         RequestOptions options = {});

    asio::awaitable<McpResult<json::value>> request(std::string method, json::value params, RequestOptions options = {});
    asio::awaitable<McpResult<void>> notify(std::string method, json::value params = nullptr);
    // `notifications/cancelled` for a request this client sent.
    asio::awaitable<McpResult<void>> notify_cancelled(std::int64_t request_id, std::string reason);

    // The connection has ended.
    bool is_closed() const;

private:
    Client(Child child, std::shared_ptr<Connection> conn);
    Child child_;
    std::shared_ptr<Connection> conn_;
};

}  // namespace zorv::platform::mcp
