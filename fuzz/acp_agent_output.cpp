// An agent's standard output on arbitrary bytes, read by the harness from a real pipe while it waits
// for the answer to one of its requests: the lines cut by the stdout reader, each read as JSON,
// answers handed to the table of pending requests, and the agent's own messages handled (session
// updates, usage, permission requests, unknown requests). Each waiting request must get the first
// answer that names it, as a plain reading of the lines finds it, or fail once the output ends;
// whatever the harness writes back must read as JSON and name an id the agent sent. The debug
// records of tool calls, cut to a bounded length, stay valid UTF-8.
//
// The input: one byte choosing the request awaited (0 to 3; the others wait beside it), then the output.
#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/platform/unicode.hpp>

#include "fuzz_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace zorv::acp;
namespace json = zorv::platform::json;
namespace jsonrpc = zorv::platform::jsonrpc;
namespace pf = zorv::platform;

namespace {

using zorv::fuzz::check;

constexpr std::uint64_t kRequests = 4;
constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kMaxOutput = 65536;

// What a plain reading of the output finds.
struct Reading {
    std::vector<json::value> messages;  // the lines that read as JSON, in order
    bool invalid_utf8 = false;           // a line that is not UTF-8 ends the reading
};

Reading read_plainly(std::string_view output) {
    Reading r;
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!pf::unicode::is_valid_utf8(line)) {
            r.invalid_utf8 = true;
            break;
        }
        json::ReadOptions options;
        options.duplicates_last_wins = true;
        if (auto v = json::parse(pf::unicode::trim(line), options)) r.messages.push_back(std::move(*v));
    }
    return r;
}

// The first answer to request `id`: an object with that integer id and no method.
const json::object* first_answer(const Reading& r, std::uint64_t id) {
    for (const auto& m : r.messages) {
        const auto* o = m.if_object();
        if (!o || o->contains("method")) continue;
        const auto* v = o->if_contains("id");
        if (!v) continue;
        if ((v->is_uint64() && v->get_uint64() == id) || (v->is_int64() && v->get_int64() == std::int64_t(id))) return o;
    }
    return nullptr;
}

std::optional<json::value> result_of(const json::object& answer) {
    if (answer.contains("error")) return std::nullopt;
    const auto* result = answer.if_contains("result");
    return result ? *result : json::value(nullptr);
}

bool sent_id(const Reading& r, const json::value& id) {
    for (const auto& m : r.messages) {
        const auto* o = m.if_object();
        if (o && o->contains("method") && o->contains("id") && o->at("id") == id) return true;
    }
    return false;
}

struct Outcome {
    AcpResult<json::value> awaited;
    std::vector<std::optional<jsonrpc::Reply>> others;  // the requests waiting beside it
};

// Runs the harness's side on this thread until the answer, or the end of the output, is there.
Outcome wait_for_answer(int out_fd, int in_fd, std::uint64_t awaited) {
    boost::asio::io_context io;
    std::optional<Outcome> outcome;
    auto wait = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        pf::ManualClock clock;
        auto conn = make_agent_connection(ex, pf::PipeWriter(ex, in_fd), pf::PipeReader(ex, out_fd), clock);
        std::vector<jsonrpc::PendingRequest> beside;
        for (std::uint64_t id = 0; id < kRequests; ++id)
            if (id != awaited) beside.push_back(conn.requests->add(json::value(id), jsonrpc::Limit(kRequestLimit)));
        auto answer = co_await acp_read(conn, awaited, kRequestLimit);
        outcome.emplace(Outcome{std::move(answer), {}});
        for (auto& pending : beside) outcome->others.push_back(pending.reply_branch().try_take());
    };
    boost::asio::co_spawn(io, wait(), boost::asio::detached);
    io.run();
    check(outcome.has_value());
    return std::move(*outcome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // What the harness answers to at most this much output fits in its pipe.
    if (size < 1 || size - 1 > kMaxOutput) return 0;
    const std::uint64_t awaited = data[0] % kRequests;
    const std::string output(zorv::fuzz::as_text(data + 1, size - 1));

    // The whole output fits in the pipe, so it is written before the harness reads; the pipe the
    // harness writes to holds all it can answer to that much output.
    int out[2];
    int in[2];
    check(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(in, O_CLOEXEC) == 0);
    check(::fcntl(out[1], F_SETPIPE_SZ, kPipeBytes) >= int(output.size()));
    check(::fcntl(in[1], F_SETPIPE_SZ, kPipeBytes) == kPipeBytes);
    check(::write(out[1], output.data(), output.size()) == ssize_t(output.size()));
    ::close(out[1]);
    const pf::log::CaptureSink tool_records(*pf::log::Filter::parse("acp::tool=debug"));
    const Outcome outcome = wait_for_answer(out[0], in[1], awaited);
    for (const auto& record : tool_records.records()) {
        for (const auto& field : record.fields) check(pf::unicode::is_valid_utf8(field.value));
        if (const auto input = record.field("input")) check(input->size() <= 600 + std::string_view("…").size());
    }
    std::string written;
    char buffer[4096];
    for (ssize_t n; (n = ::read(in[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
    ::close(in[0]);

    const Reading reading = read_plainly(output);
    const json::object* answer = first_answer(reading, awaited);
    const auto& got = outcome.awaited;
    if (got) {
        check(answer && result_of(*answer) == *got);
    } else if (got.error().kind == AcpErrorKind::AgentExited) {
        check(!answer && !reading.invalid_utf8);
        // The whole output was read: every other request got its first answer or failed with the end.
        for (std::uint64_t id = 0, i = 0; id < kRequests; ++id) {
            if (id == awaited) continue;
            const auto& reply = outcome.others[i++];
            check(reply.has_value());
            const json::object* other = first_answer(reading, id);
            check(reply->has_value() == (other != nullptr));
            if (other) check((*reply)->kind == (other->contains("error") ? jsonrpc::ResponseKind::Error
                                                                          : other->contains("result") ? jsonrpc::ResponseKind::Result
                                                                                                      : jsonrpc::ResponseKind::Empty));
        }
    } else if (got.error().kind == AcpErrorKind::AgentReported) {
        check(answer && answer->contains("error"));
    }
    if (!got) check(!acp_error_display(got.error()).empty());

    // Every line the harness wrote answers a request the agent sent.
    std::string_view lines = written;
    while (!lines.empty()) {
        const auto end = lines.find('\n');
        check(end != std::string_view::npos);
        auto message = json::parse(lines.substr(0, end));
        check(message && message->is_object() && message->as_object().contains("id"));
        check(sent_id(reading, message->as_object().at("id")));
        lines.remove_prefix(end + 1);
    }
    return 0;
}
