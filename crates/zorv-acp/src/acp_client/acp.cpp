// The transport under every ACP operation: writing one message, parsing one line of the agent's
// output, waiting for one response and making one request.
#include "acp_internal.hpp"

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace jsonrpc = platform::jsonrpc;

// Returns the message itself unless params.mcpServers is an array. Otherwise it edits a copy, so
// the caller's message keeps the real values. In each server object whose "env" is an array, every
// entry object that has a "value" gets "<redacted>" in its place, and its other members stay.
// Example: env [{"value":"x"}] is logged as [{"value":"<redacted>"}].
json::value redact_for_log(const json::value& message) {
    const auto* params = message.is_object() ? json::find(message.get_object(), "params") : nullptr;
    const auto* servers = params && params->is_object() ? json::find(params->get_object(), "mcpServers") : nullptr;
    if (!servers || !servers->is_array()) return message;
    json::value copy = message;
    // The checks above found both keys in the original, so at() finds them in the copy too.
    for (auto& server : copy.at("params").at("mcpServers").get_array()) {
        auto* env = server.is_object() ? server.get_object().if_contains("env") : nullptr;
        if (!env || !env->is_array()) continue;
        for (auto& entry : env->get_array()) {
            if (auto* o = entry.if_object(); o && o->contains("value")) (*o)["value"] = "<redacted>";
        }
    }
    return copy;
}

// Every transport record passes this gate: nothing reaches the observer while the connection is
// draining, and nothing is sent when no observer is attached.
void emit_transport_record(AgentProcess& conn, std::string_view kind, const json::value& payload) {
    if (!conn.observer || conn.draining()) return;
    observer_emit(*conn.observer, kind, conn.agent_index, conn.observer_context, payload);
}

// Redaction happens before the message is sorted and written. Callers check the wire debug level
// first, so neither the copy nor the serializing happens when wire logging is off.
void log_outgoing(std::string_view prefix, const json::value& message) {
    ZORV_DEBUG(kTargetWire, std::string(prefix) + json::write_sorted(redact_for_log(message)));
}

// Each stdout line carries permits from the stdout budget. They are released first, whether the
// read succeeded or failed, so a bad line never keeps budget held. A read that hit the line limit
// becomes a protocol error; any other read failure becomes an I/O error of kind Other with the
// reader's text.
AcpResult<std::string> open_line(AgentProcess& conn, AgentLine item) {
    conn.stdout_budget->release(item.permits);
    if (item.line) return std::move(*item.line);
    const auto& e = item.line.error();
    if (e.kind == LineReadErrorKind::LineLimit) return std::unexpected(AcpError::protocol("agent stdout line exceeded 10MB limit"));
    return std::unexpected(AcpError::from_io(IoErrorKind::Other, e.text));
}

// A message counts as a response only if it is an object with an "id" and no "method"; an object
// with both is a request from the agent and goes to the message handler. When both "error" and
// "result" are present, the error wins.
std::optional<jsonrpc::Response> as_response(const json::value& message) {
    const auto* o = message.if_object();
    if (!o || o->contains("method")) return std::nullopt;
    const auto* id = o->if_contains("id");
    if (!id) return std::nullopt;
    jsonrpc::Response r;
    r.id = *id;
    if (const auto* error = o->if_contains("error")) {
        r.kind = jsonrpc::ResponseKind::Error;
        r.value = *error;
    } else if (const auto* result = o->if_contains("result")) {
        r.kind = jsonrpc::ResponseKind::Result;
        r.value = *result;
    }
    return r;
}

// An error response becomes an AgentReported error built from the error object; any other response
// yields its value.
AcpResult<json::value> response_outcome(jsonrpc::Response r) {
    if (r.kind == jsonrpc::ResponseKind::Error) return std::unexpected(agent_error_from_json(r.value));
    return std::move(r.value);
}

// The limit is kDrainWriteLimit while draining, else kWriteLimit. A timeout is reported with the
// limit that applied; other failures keep their I/O kind and text. The "acp_write" record is
// emitted only after the write succeeded, and it is redacted.
asio::awaitable<AcpResult<void>> acp_write(AgentProcess& conn, const json::value& message) {
    const Duration limit = conn.draining() ? kDrainWriteLimit : kWriteLimit;
    std::string frame = json::write_sorted(message);
    auto written = co_await acp_frame_writer(conn.stdin_pipe, std::move(frame), *conn.clock, limit);
    if (!written) {
        if (written.error().timed_out) co_return std::unexpected(AcpError::write_timeout(limit));
        co_return std::unexpected(AcpError::from_io(written.error().io.kind, written.error().io.text));
    }
    // The observer and draining check is repeated here so that redaction's copy is skipped when no
    // record would go out.
    if (conn.observer && !conn.draining()) emit_transport_record(conn, "acp_write", redact_for_log(message));
    co_return AcpResult<void>{};
}

// Blank or whitespace-only lines return nothing without being logged. Duplicate keys keep their
// last value. A line that is not JSON is reported to the observer with the trimmed line and the
// parser message, warned about, and then skipped: acp_read reads on instead of failing the
// request.
std::optional<json::value> parse_agent_line(AgentProcess& conn, std::string_view line) {
    const std::string_view trimmed = pf::unicode::trim(line);
    if (trimmed.empty()) return std::nullopt;
    ZORV_DEBUG(kTargetWire, "← " + std::string(trimmed));
    json::ReadOptions options;
    options.duplicates_last_wins = true;
    auto parsed = json::parse(trimmed, options);
    if (parsed) return std::move(*parsed);
    if (conn.observer && !conn.draining()) {
        json::object payload;
        payload["line"] = trimmed;
        payload["error"] = parsed.error().message;
        emit_transport_record(conn, "acp_parse_error", payload);
    }
    ZORV_WARN(kTargetWire, "failed to parse line as JSON: " + parsed.error().message + " — skipping");
    return std::nullopt;
}

namespace {

struct Answered {
    jsonrpc::Reply reply;
};
struct LineTaken {
    std::optional<AgentLine> item;
};

}  // namespace

// The request is registered with its limit before anything is read, so its wait ends by itself
// once the limit passes. Each pass waits for either this reply or the next stdout line. A line
// whose response matches a pending id completes that wait; other messages go to
// handle_agent_message, and an error from it ends the read. A reply error other than a timeout is
// reported as the agent having exited.
asio::awaitable<AcpResult<json::value>> acp_read(AgentProcess& conn, std::uint64_t id, Duration limit) {
    const auto pending = conn.requests->add(json::value(id), jsonrpc::Limit(limit));
    for (;;) {
        // The answer first: once a line completed it, or the limit passed, nothing more is read.
        auto ev = co_await pf::select(pf::tagged<Answered>(pending.reply_branch()),
                                      pf::tagged<LineTaken>(conn.stdout_lines.recv_branch()));
        if (auto* answered = std::get_if<Answered>(&ev)) {
            auto& reply = answered->reply;
            if (reply) co_return response_outcome(std::move(*reply));
            if (reply.error().kind == jsonrpc::WaitError::Kind::TimedOut)
                co_return std::unexpected(AcpError::request_timeout(limit));
            co_return std::unexpected(AcpError::agent_exited());
        }
        auto& item = std::get<LineTaken>(ev).item;
        // An empty item means stdout ended. The request table is closed with that reason before
        // this read reports the agent exited.
        if (!item) {
            conn.requests->close("the agent's output ended");
            co_return std::unexpected(AcpError::agent_exited());
        }
        auto line = open_line(conn, std::move(*item));
        if (!line) co_return std::unexpected(std::move(line.error()));
        auto message = parse_agent_line(conn, *line);
        if (!message) continue;
        emit_transport_record(conn, "acp_read", *message);
        // complete gives false when no pending request has this id. Such a response falls through
        // to the message handler, which returns false for a message with no method.
        if (auto response = as_response(*message); response && conn.requests->complete(std::move(*response))) continue;
        auto handled = co_await handle_agent_message(conn, *message);
        if (!handled) co_return std::unexpected(std::move(handled.error()));
    }
}

// The read starts only after the whole frame is written, and a failed write returns its own error
// without waiting for an answer.
asio::awaitable<AcpResult<json::value>> acp_request(AgentProcess& conn, std::string method, json::value params,
                                                    Duration response_limit) {
    const std::uint64_t id = conn.next_request_id();
    const json::value request = jsonrpc::request(json::value(id), method, std::move(params));
    if (pf::log::enabled(pf::log::Level::Debug, kTargetWire)) log_outgoing("→ ", request);
    // The write's own limit (30 s at most) always ends before the request's 60 s would.
    auto written = co_await acp_write(conn, request);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return co_await acp_read(conn, id, response_limit);
}

}  // namespace zorv::acp
