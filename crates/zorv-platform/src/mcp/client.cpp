/*
 * Runs a Model Context Protocol client over a child process's stdin and stdout, one JSON-RPC
 * message per line. spawn starts the child and two coroutines that share a Connection: write_loop
 * drains a queue of lines into the child's input, and read_loop parses each output line,
 * completing pending requests, answering server requests and passing notifications to a handler.
 * request enters its id in the pending table before queueing the message, then waits on the cancel
 * signal, the write result and the reply. When the output ends or a line is too long, the
 * connection closes: waiters fail, and the writer shuts the child's input once its queue is done.
 */
#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/mcp.hpp>

#include <mutex>
#include <variant>

namespace zorv::platform::mcp {

namespace {

constexpr std::string_view kClientTarget = "zorv_platform::mcp";

// "30s", "1.5s", "250ms".
std::string format_duration(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Below one second the result is whole milliseconds. Above it, the fraction is padded to three
    // digits and its trailing zeros dropped: 1050ms gives "050", then "05", so "1.05s". Parts
    // below a millisecond are truncated.
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string s = std::to_string(ms / 1000);
    if (const auto frac = ms % 1000; frac != 0) {
        std::string f = std::to_string(frac);
        f.insert(0, 3 - f.size(), '0');
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s + "s";
}

McpError error_of(ErrorKind kind, std::string detail = {}, std::int64_t id = 0) {
    McpError e;
    e.kind = kind;
    e.detail = std::move(detail);
    e.request_id = id;
    return e;
}

std::string cancel_note(std::int64_t id, std::string_view reason) {
    // Builds the notification asking the server to drop its work on request id.
    json::object params{{"requestId", id}, {"reason", reason}};
    return json::write_compact(jsonrpc::notification("notifications/cancelled", std::move(params)));
}

std::optional<std::string> string_member(const json::object& o, std::string_view key) {
    // A missing member and a non-string member both give nullopt.
    if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
}

struct WriteJob {
    std::string line;
    // done reports the outcome of the write to whoever queued the line.
    Reply<Result<void>> done;
};

}  // namespace

std::string to_string(const McpError& e) {
    switch (e.kind) {
        case ErrorKind::TransportSend: return "Transport send error: " + e.detail;
        // Why it closed goes to the log where it is known; callers see the kind alone.
        case ErrorKind::TransportClosed: return "Transport closed";
        case ErrorKind::UnexpectedResponse:
            return e.detail.empty() ? std::string("Unexpected response type") : "Unexpected response type: " + e.detail;
        case ErrorKind::Timeout: return "request timeout after " + e.detail;
        case ErrorKind::JsonRpc: return "Mcp error: " + std::to_string(e.code) + ": " + e.message;
        case ErrorKind::Cancelled: return "task cancelled for reason " + (e.detail.empty() ? std::string("<unknown>") : e.detail);
    }
    return "unknown MCP error";
}

// Shared by the Client, the reader and any request or answer coroutines, so it stays alive while
// they run. clock is built from opts, and pending from clock, so these three members must stay
// declared in this order.
struct Client::Connection {
    Connection(Executor executor, ClientOptions options)
        : ex(std::move(executor)),
          opts(std::move(options)),
          clock(opts.clock ? *opts.clock : system_clock()),
          pending(clock) {}

    Executor ex;
    ClientOptions opts;
    Clock& clock;
    // Our requests by id (integers from 1 up); closing it is the end of the connection.
    jsonrpc::PendingTable pending;
    std::mutex mutex;  // guards `writes`
    std::optional<Channel<WriteJob>::Sender> writes;

    // Ends the connection: every waiter fails at once with `reason`, the writer closes the
    // server's input once its queue is drained.
    void close(std::string reason) {
        // The pending table closes first, so waiters get the reason before the writer is told to
        // stop.
        pending.close(std::move(reason));
        std::lock_guard lock(mutex);
        writes.reset();
    }

    // Queues `line` for the writer; the receiver learns how the write went.
    Result<OneShot<Result<void>>::Receiver> queue_line(std::string line) {
        std::optional<Channel<WriteJob>::Sender> tx;
        {
            std::lock_guard lock(mutex);
            // The sender is copied under the lock and used outside it.
            if (writes) tx = *writes;
        }
        if (!tx) return fail("connection closed");
        auto ends = OneShot<Result<void>>::make();
        WriteJob job{std::move(line), std::move(ends.first)};
        // The queue is unbounded: only a stopped writer refuses.
        if (!tx->try_send(std::move(job))) return fail("writer stopped");
        return std::move(ends.second);
    }

    asio::awaitable<Result<void>> send_line(std::string line) {
        auto queued = queue_line(std::move(line));
        if (!queued) co_return std::unexpected(queued.error());
        auto r = co_await queued->recv();
        // An empty receive means the job was dropped without an answer.
        if (!r) co_return fail("writer stopped");
        co_return std::move(*r);
    }
};

namespace {

asio::awaitable<void> write_loop(Channel<WriteJob>::Receiver jobs, PipeWriter pipe) {
    std::optional<std::string> broken;
    // Runs until all senders are gone and the queue is drained.
    while (auto job = co_await jobs.recv()) {
        if (!broken) {
            // The newline ends the message; compact JSON holds no raw line break, so each message
            // reaches the server as exactly one line.
            job->line.push_back('\n');
            auto r = co_await pipe.write_all(job->line);
            // After the first failed write nothing more is written, but each later job is still
            // answered with the same error.
            if (!r) broken = r.error().message;
        }
        if (broken) job->done.send(fail(*broken));
        else job->done.send(Result<void>{});
    }
    // Closing the child's input tells it that no more messages will come.
    pipe.close();
}

std::string response_line(const json::value& id, std::expected<json::value, RpcError> r) {
    if (r) return json::write_compact(jsonrpc::result_response(id, std::move(*r)));
    return json::write_compact(jsonrpc::error_response(id, r.error().code, r.error().message));
}

McpError error_answer(const json::value& error, std::int64_t id) {
    McpError e = error_of(ErrorKind::JsonRpc, {}, id);
    if (const auto* eo = error.if_object()) {
        // The code is kept only when numeric, the message defaults to empty, and data is kept as
        // given; a non-object error leaves all three at their defaults.
        if (auto* code = eo->if_contains("code"); code && code->is_number()) e.code = code->to_number<std::int64_t>();
        e.message = string_member(*eo, "message").value_or("");
        if (auto* data = eo->if_contains("data")) e.data = *data;
    }
    return e;
}

}  // namespace

// Reads the server's output: answers go to their waiting requests, server requests and
// notifications to the handlers. The end of the output closes the connection.
static asio::awaitable<void> read_loop(std::shared_ptr<Client::Connection> c, PipeReader out);

Result<std::shared_ptr<Client>> Client::spawn(Executor ex, SpawnOptions options, ClientOptions client_options) {
    // Both pipes are forced, since the protocol runs over them.
    options.stdin_mode = StdioMode::Pipe;
    options.stdout_mode = StdioMode::Pipe;
    // Nobody would read a piped stderr, and a full pipe would stall the server.
    if (options.stderr_mode == StdioMode::Pipe) options.stderr_mode = StdioMode::Inherit;
    auto child = Child::spawn(ex, options);
    if (!child) return std::unexpected(child.error());

    auto conn = std::make_shared<Connection>(ex, std::move(client_options));
    auto channel = Channel<WriteJob>::unbounded();
    // The sender is set before the loops start, so a request made right after spawn can already
    // queue.
    conn->writes.emplace(std::move(channel.first));

    PipeWriter in = std::move(*child->stdin_pipe);
    child->stdin_pipe.reset();
    PipeReader out = std::move(*child->stdout_pipe);
    child->stdout_pipe.reset();
    // Both loops are detached. The reader holds the connection; the writer holds only the queue
    // end and the pipe.
    zorv::platform::spawn(ex, write_loop(std::move(channel.second), std::move(in)));
    zorv::platform::spawn(ex, read_loop(conn, std::move(out)));
    return std::shared_ptr<Client>(new Client(std::move(*child), std::move(conn)));
}

Client::Client(Child child, std::shared_ptr<Connection> conn) : child_(std::move(child)), conn_(std::move(conn)) {}

Client::~Client() {
    {
        std::lock_guard lock(conn_->mutex);
        // Dropping the sender lets the writer finish its queue and then close the child's input.
        conn_->writes.reset();
    }
    // child_ goes next: its process group is killed and reaped in the background; the reader
    // then sees the end of the output and fails whatever still waits.
}

pid_t Client::pid() const { return child_.pid(); }

bool Client::is_closed() const { return conn_->pending.is_closed(); }

asio::awaitable<McpResult<json::value>> Client::request(std::string method, json::value params, RequestOptions options) {
    auto c = conn_;
    // next_number starts at 0, so the first id is 1.
    const auto id = static_cast<std::int64_t>(c->pending.next_number() + 1);
    // Entered before it is written, so the answer cannot come first; the limit starts here and
    // covers the write too: a server that stops reading its input would otherwise hold it forever.
    jsonrpc::Limit limit;
    limit.duration = options.timeout;
    // A refused add already holds its failure, which the reply branch reports.
    auto pending = c->pending.add(id, limit);
    json::value msg = params.is_null() ? jsonrpc::request(id, method) : jsonrpc::request(id, method, std::move(params));

    const Signal never;
    const Signal& cancel = options.cancel ? *options.cancel : never;
    std::variant<std::monostate, jsonrpc::Reply> r;
    // A signal that has already fired ends the call before anything is written; the pending entry
    // is removed when pending goes out of scope.
    if (cancel.is_fired()) co_return std::unexpected(error_of(ErrorKind::Cancelled, {}, id));
    auto queued = c->queue_line(json::write_compact(msg));
    if (!queued) {
        // A connection that has ended reports how it ended.
        auto ended = pending.reply_branch().try_take();
        // Any error reply already waiting, such as a closed table's, is reported instead of the
        // bare queue failure.
        if (ended && !*ended) r = std::move(*ended);
        else co_return std::unexpected(error_of(ErrorKind::TransportSend, queued.error().message, id));
    } else {
        // The reply branch also ends the wait when the limit passes or the connection ends.
        auto written = co_await select(when(options.cancel != nullptr, cancel.fired_branch()), queued->recv_branch(),
                                       pending.reply_branch());
        // Index 0 is the cancel branch, 1 the write result and 2 the reply. A reply that arrives
        // before the write is confirmed is taken directly.
        if (written.index() == 1) {
            auto& w = std::get<1>(written);
            if (!w) co_return std::unexpected(error_of(ErrorKind::TransportSend, "writer stopped", id));
            if (!*w) co_return std::unexpected(error_of(ErrorKind::TransportSend, w->error().message, id));
            // The cancel signal first: once it is set, the answer no longer matters.
            auto answered =
                co_await select(when(options.cancel != nullptr, cancel.fired_branch()), pending.reply_branch());
            // On cancel, r stays empty and becomes Cancelled below; no notice goes to the server
            // in that case.
            if (answered.index() == 1) r = std::move(std::get<1>(answered));
        } else if (written.index() == 2) {
            r = std::move(std::get<2>(written));
        }
    }
    if (r.index() == 0) co_return std::unexpected(error_of(ErrorKind::Cancelled, {}, id));
    auto& reply = std::get<1>(r);
    if (!reply) {
        // A Closed error carries the table's reason as its detail, which to_string leaves out.
        if (reply.error().kind == jsonrpc::WaitError::Kind::Closed)
            co_return std::unexpected(error_of(ErrorKind::TransportClosed, reply.error().reason, id));
        // Tell the server to stop working on it; nobody waits for this.
        zorv::platform::spawn(c->ex, [c, note = cancel_note(id, "request timeout")]() -> asio::awaitable<void> {
            (void)co_await c->send_line(note);
        });
        // The detail is the configured limit, so a 30-second limit reads "request timeout after
        // 30s". The coroutine spawned above holds c, so the note can still be written after this
        // call returns.
        co_return std::unexpected(error_of(ErrorKind::Timeout, format_duration(reply.error().limit), id));
    }
    switch (reply->kind) {
        case jsonrpc::ResponseKind::Result: co_return std::move(reply->value);
        case jsonrpc::ResponseKind::Error: co_return std::unexpected(error_answer(reply->value, id));
        // An Unreadable reply comes from on_unreadable_line and carries its parse error as a
        // string.
        case jsonrpc::ResponseKind::Unreadable: {
            const auto* why = reply->value.if_string();
            co_return std::unexpected(error_of(ErrorKind::UnexpectedResponse,
                                               "unreadable answer: " + std::string(why ? std::string_view(*why) : ""), id));
        }
        // Empty and Malformed responses end here, such as {"id":3} with neither result nor error.
        default: co_return std::unexpected(error_of(ErrorKind::UnexpectedResponse, {}, id));
    }
}

asio::awaitable<McpResult<void>> Client::notify(std::string method, json::value params) {
    // Null params leave the params member out.
    json::value msg = params.is_null() ? jsonrpc::notification(method) : jsonrpc::notification(method, std::move(params));
    auto sent = co_await conn_->send_line(json::write_compact(msg));
    if (!sent) co_return std::unexpected(error_of(ErrorKind::TransportSend, sent.error().message));
    co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> Client::notify_cancelled(std::int64_t request_id, std::string reason) {
    // Built outside the co_await expression: GCC 12 cannot keep string-literal temporaries across
    // a suspension point.
    json::object params{{"requestId", request_id}, {"reason", reason}};
    co_return co_await notify("notifications/cancelled", std::move(params));
}

asio::awaitable<McpResult<ServerInfo>> Client::initialize(std::optional<Clock::duration> timeout) {
    // The client announces no capabilities.
    json::object params{{"protocolVersion", kProtocolVersion},
                        {"capabilities", json::object{}},
                        {"clientInfo", {{"name", conn_->opts.client_info.name}, {"version", conn_->opts.client_info.version}}}};
    RequestOptions opts;
    opts.timeout = timeout;
    auto r = co_await request("initialize", std::move(params), opts);
    if (!r) co_return std::unexpected(r.error());
    // Missing string members become empty, and instructions stays absent unless it is a string.
    if (!r->is_object()) co_return std::unexpected(error_of(ErrorKind::UnexpectedResponse));
    const auto& o = r->as_object();
    ServerInfo info;
    info.protocol_version = string_member(o, "protocolVersion").value_or("");
    if (auto* caps = o.if_contains("capabilities"); caps && caps->is_object()) info.capabilities = caps->as_object();
    if (auto* si = o.if_contains("serverInfo"); si && si->is_object()) {
        info.name = string_member(si->as_object(), "name").value_or("");
        info.version = string_member(si->as_object(), "version").value_or("");
    }
    info.instructions = string_member(o, "instructions");
    // The initialized notice follows the answer; if it cannot be sent, the whole call fails even
    // though the server answered.
    auto note = co_await notify("notifications/initialized");
    if (!note) co_return std::unexpected(note.error());
    co_return info;
}

asio::awaitable<McpResult<ToolPage>> Client::list_tools_page(std::optional<std::string> cursor, RequestOptions options) {
    json::object params;
    // Without a cursor, an empty params object is sent.
    if (cursor) params["cursor"] = *cursor;
    auto r = co_await request("tools/list", std::move(params), options);
    if (!r) co_return std::unexpected(r.error());
    const auto* o = r->if_object();
    const auto* tools = o ? o->if_contains("tools") : nullptr;
    if (!tools || !tools->is_array()) co_return std::unexpected(error_of(ErrorKind::UnexpectedResponse));
    ToolPage page;
    for (const auto& t : tools->as_array()) {
        const auto* to = t.if_object();
        auto name = to ? string_member(*to, "name") : std::nullopt;
        // A single tool without a string name fails the whole page.
        if (!name) co_return std::unexpected(error_of(ErrorKind::UnexpectedResponse));
        Tool tool;
        tool.name = std::move(*name);
        tool.description = string_member(*to, "description");
        if (auto* schema = to->if_contains("inputSchema"); schema && schema->is_object()) tool.input_schema = schema->as_object();
        // raw keeps the full tool object, including members not read above.
        tool.raw = *to;
        page.tools.push_back(std::move(tool));
    }
    page.next_cursor = string_member(*o, "nextCursor");
    co_return page;
}

asio::awaitable<McpResult<std::vector<Tool>>> Client::list_tools(std::optional<Clock::duration> timeout) {
    std::vector<Tool> all;
    std::optional<std::string> cursor;
    RequestOptions opts;
    opts.timeout = timeout;
    // Each page is a separate request with its own timeout; pages are fetched until one has no
    // nextCursor.
    do {
        auto page = co_await list_tools_page(cursor, opts);
        if (!page) co_return std::unexpected(page.error());
        for (auto& t : page->tools) all.push_back(std::move(t));
        cursor = std::move(page->next_cursor);
    } while (cursor);
    co_return all;
}

std::optional<CallToolResult> read_call_tool_result(json::value result) {
    auto* o = result.if_object();
    auto* content = o ? o->if_contains("content") : nullptr;
    if (!content || !content->is_array()) return std::nullopt;
    CallToolResult out;
    out.content = std::move(content->as_array());
    // raw then holds the remaining members without content; is_error stays at its default unless
    // isError is a boolean.
    o->erase("content");
    if (auto* e = o->if_contains("isError"); e && e->is_bool()) out.is_error = e->as_bool();
    out.raw = std::move(*o);
    return out;
}

asio::awaitable<McpResult<CallToolResult>> Client::call_tool(std::string name, std::optional<json::object> arguments,
                                                             RequestOptions options) {
    json::object params{{"name", name}};
    if (arguments) params["arguments"] = std::move(*arguments);
    auto r = co_await request("tools/call", std::move(params), options);
    if (!r) co_return std::unexpected(r.error());
    auto out = read_call_tool_result(std::move(*r));
    if (!out) co_return std::unexpected(error_of(ErrorKind::UnexpectedResponse, {}, 0));
    co_return std::move(*out);
}

namespace {

asio::awaitable<void> answer_request(std::shared_ptr<Client::Connection> c, json::value id, Incoming in);

// A line the reader refuses: when it is an answer whose id can be made out, that request fails
// now instead of waiting out its limit.
void on_unreadable_line(const std::shared_ptr<Client::Connection>& c, std::string_view line, const std::string& why) {
    std::optional<json::value> id;
    // A line with a top-level method is a request or a notification, not an answer, so no call is
    // failed for it.
    if (!json::top_level_member_text(line, "method")) {
        if (auto text = json::top_level_member_text(line, "id")) {
            if (auto v = json::parse(*text)) id = std::move(*v);
        }
    }
    if (!id) {
        ZORV_DEBUG(kClientTarget, "ignoring a line from the MCP server that is not JSON", {"error", why});
        return;
    }
    const std::string id_text = json::write_compact(*id);
    // The parse error travels as the value of an Unreadable response, which request reads back.
    jsonrpc::Response failed{std::move(*id), jsonrpc::ResponseKind::Unreadable, json::string(why)};
    if (c->pending.complete(std::move(failed))) {
        ZORV_WARN(kClientTarget, "failing a call: the MCP server's answer cannot be read", {"id", id_text}, {"error", why});
    } else {
        ZORV_DEBUG(kClientTarget, "ignoring an unreadable answer that no call waits for", {"id", id_text}, {"error", why});
    }
}

void handle_line(const std::shared_ptr<Client::Connection>& c, std::string_view line) {
    json::ReadOptions lenient_text;
    lenient_text.replace_invalid_text = true;
    auto parsed = json::parse(line, lenient_text);
    if (!parsed) {
        on_unreadable_line(c, line, parsed.error().message);
        return;
    }
    jsonrpc::ClassifyOptions lenient;
    // The server is not required to send the version member.
    lenient.require_version = false;
    // The consuming overload moves params and result out of the parsed value.
    auto message = jsonrpc::classify(std::move(*parsed), lenient);
    if (auto* r = std::get_if<jsonrpc::Request>(&message)) {
        Incoming in{std::move(r->method), std::move(r->params)};
        // Each server request is answered in its own coroutine, so a slow handler does not hold up
        // reading.
        zorv::platform::spawn(c->ex, answer_request(c, std::move(r->id), std::move(in)));
    } else if (auto* n = std::get_if<jsonrpc::Notification>(&message)) {
        if (!c->opts.on_notification) return;
        Incoming in{std::move(n->method), std::move(n->params)};
        try {
            // The notification handler runs on the reader, so no further line is read while it
            // runs; an exception is logged instead of ending the loop.
            c->opts.on_notification(in);
        } catch (const std::exception& e) {
            ZORV_WARN(kClientTarget, "MCP notification handler failed", {"error", e.what()});
        }
    } else if (auto* resp = std::get_if<jsonrpc::Response>(&message)) {
        // Nobody waits for an answer to a request that timed out or was cancelled.
        (void)c->pending.complete(std::move(*resp));
    } else {
        ZORV_DEBUG(kClientTarget, "ignoring a message from the MCP server that is neither request nor answer");
    }
}

asio::awaitable<void> answer_request(std::shared_ptr<Client::Connection> c, json::value id, Incoming in) {
    std::expected<json::value, RpcError> r;
    if (c->opts.on_request) {
        try {
            r = co_await c->opts.on_request(in);
        } catch (const std::exception& e) {
            // Cancellation is rethrown so the coroutine stops; other exceptions become an
            // internal-error answer.
            if (is_cancellation(std::current_exception())) throw;
            r = std::unexpected(RpcError{jsonrpc::kInternalError, e.what()});
        }
    } else if (in.method == "ping") {
        r = json::value(json::object{});
    } else {
        r = std::unexpected(RpcError{jsonrpc::kMethodNotFound, "Method not found"});
    }
    (void)co_await c->send_line(response_line(id, std::move(r)));
}

}  // namespace

static asio::awaitable<void> read_loop(std::shared_ptr<Client::Connection> c, PipeReader out) {
    std::string reason;
    for (;;) {
        // read_line gives an error, an empty value at the end of output, or a line.
        auto line = co_await out.read_line(c->opts.max_line);
        if (!line) {
            // A line cut short leaves no boundary to resynchronise on: the connection is over.
            if (line.error().kind == LineErrorKind::TooLong) {
                reason = "the MCP server sent a line over " + std::to_string(c->opts.max_line) + " bytes";
                ZORV_WARN(kClientTarget, "closing the MCP connection: over-long line", {"limit", c->opts.max_line});
            } else {
                reason = line.error().message;
            }
            break;
        }
        // The end of the output closes the connection with an empty reason.
        if (!*line) break;
        handle_line(c, **line);
    }
    // Each waiting request now fails with reason, and the writer is told to stop.
    c->close(std::move(reason));
}

}  // namespace zorv::platform::mcp
