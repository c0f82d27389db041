// The fake provider's server: accept loop, request reading, scripted answers and the failure knob.
#include <zorv/testing/fake_provider.hpp>

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace zorv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace json = boost::json;

namespace {

// Compares two names, such as HTTP header names, ignoring ASCII case only. Lengths must match
// first. Bytes outside A–Z are compared as they are, so "Content-Length" equals "content-length",
// but non-ASCII letters are never folded.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Strips only spaces and tabs from both ends. Header values like " chunked\t" become "chunked",
// and a value of only blanks becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Supplies the status-line phrase when an answer sets no reason of its own. Codes not listed, such
// as 418, get the generic "Status" so the line still has three parts.
std::string_view standard_reason(unsigned status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Builds one line of the record file. Headers stay a list of [name, value] pairs in arrival order,
// so repeated names and their original spelling survive. The time is whole microseconds since the
// system clock's epoch.
json::value record_json(const RecordedRequest& r) {
    json::array headers;
    for (const auto& [name, value] : r.headers) headers.emplace_back(json::array{json::string(name), json::string(value)});
    const auto at_us = std::chrono::duration_cast<std::chrono::microseconds>(r.at.time_since_epoch()).count();
    return json::object{{"method", r.method}, {"target", r.target}, {"headers", std::move(headers)}, {"body", r.body},
                        {"at_us", at_us}};
}

// The answer a provider route gives when nothing is scripted for it.
ScriptedAnswer default_answer(std::string_view kind) {
    // The kinds come from provider_route_kind. Any kind not matched here, which there is only
    // "stream", gets a server-sent-event answer: one finished output item, then a completed event
    // with an empty output list.
    if (kind == "anthropic") return json_answer(200, canned::anthropic_answer({canned::anthropic_text("ok")}));
    if (kind == "chat") return json_answer(200, canned::chat_answer("ok"));
    if (kind == "responses") return json_answer(200, canned::responses_answer({canned::responses_message("ok")}));
    auto message = canned::responses_message("ok");
    return sse_answer({sse_json(canned::event_output_item_done(0, message)),
                       sse_json(canned::event_completed(canned::responses_answer({})))});
}

// The error body names the step that triggered it, for example "injected failure at step 3". A
// Retry-After header is added only when the knob carries one.
ScriptedAnswer failure_answer(const FailAt& f, std::size_t step) {
    auto a = json_answer(f.status, canned::openai_error("fake provider: injected failure at step " + std::to_string(step),
                                                        std::string("server_error")));
    if (f.retry_after) a.headers.emplace_back("Retry-After", *f.retry_after);
    return a;
}

// The body cut into the pieces it is written in.
std::vector<std::string_view> pieces_of(const ScriptedAnswer& a) {
    // Each split is a cut offset into the body, clamped to its size. A cut not beyond the previous
    // one is skipped, so duplicate or backward cuts vanish. Example: a 10-byte body with splits
    // {3,3,1,20} yields [0,3) and [3,10). No splits yields the whole body as one piece. An empty
    // body yields no pieces at all, so no body steps are taken for it.
    std::vector<std::string_view> out;
    std::string_view body = a.body;
    std::size_t at = 0;
    for (std::size_t cut : a.splits) {
        cut = std::min(cut, body.size());
        if (cut <= at) continue;
        out.push_back(body.substr(at, cut - at));
        at = cut;
    }
    if (at < body.size()) out.push_back(body.substr(at));
    return out;
}

// The decoded `page_token` of the request's query, if it has one.
std::optional<std::string> page_token_of(std::string_view target) {
    // Only the first page_token pair is used. The value starts after the 11 characters of
    // "page_token=". If decoding fails, the raw text is returned instead. The paging test shows
    // '+' decodes to a space, so "t+1/2" and "t%201%2F2" both give "t 1/2".
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.starts_with("page_token=")) {
            auto decoded = platform::percent_decode(pair.substr(11), true);
            return decoded ? *decoded : std::string(pair.substr(11));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Holds the connection, reading and dropping whatever comes, until the client closes it or the
// server stops.
asio::awaitable<void> hold_until_closed(tcp::socket& socket) {
    // The read result is discarded. The loop ends on the first read error, which includes the
    // client closing the connection.
    char sink[1024];
    boost::system::error_code ec;
    while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Everything before the first '?'. A target without a query is returned whole, because substr with
// npos takes the rest.
std::string_view RecordedRequest::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// Case-insensitive lookup in which the first header in arrival order wins. The view points into
// this record, so it is valid only while the record lives.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

// The checks run in this order. "/ai-gateway/anthropic/v1/messages" matches by its suffix, and
// "/api/v1/chat/completions" is "chat". Only the exact path "/v1/responses" looks at Accept, and
// it streams when the header contains text/event-stream. Other paths ending in "/responses" always
// get JSON.
std::optional<std::string_view> provider_route_kind(std::string_view path, const RecordedRequest& request) {
    if (path.ends_with("/v1/messages")) return "anthropic";
    if (path.ends_with("/chat/completions")) return "chat";
    if (path.starts_with("/serving-endpoints/") && path.ends_with("/invocations")) return "chat";
    if (path == "/v1/responses") {
        const auto accept = request.header("Accept");
        if (accept && accept->find("text/event-stream") != std::string_view::npos) return "stream";
        return "responses";
    }
    if (path.ends_with("/responses")) return "responses";
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

struct FakeProvider::Impl {
    FakeProviderOptions options;
    std::optional<asio::ssl::context> tls;
    // Declared after `tls`: destroying it destroys the connections' frames, which use the context.
    asio::io_context ioc{1};
    // Both the acceptor and every connection run on the single-threaded ioc. Their handlers
    // therefore never run at the same time, but they do share the fields below with the caller's
    // thread.
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::uint16_t port = 0;

    // Guards every field below. The ioc thread and the test's thread both read and change them.
    mutable std::mutex mutex;
    // One FIFO queue of answers per path. The transparent comparator lets a string_view path be
    // looked up without building a string. A drained queue stays in the map empty.
    std::map<std::string, std::deque<ScriptedAnswer>, std::less<>> scripts;
    std::map<std::string, std::vector<ChatRule>, std::less<>> rules;
    // A catalog's pages in order. The same splits cut the body of every page.
    struct Pages {
        std::vector<json::value> pages;
        std::vector<std::size_t> splits;
    };
    std::map<std::string, Pages, std::less<>> pages;
    // Set when the knob fires: the step number, the request target, and whether it struck the head
    // or a body piece.
    std::optional<FailureHit> hit;
    std::vector<RecordedRequest> requests;
    // Counts response heads and body pieces across all connections, starting at 1. It is never
    // reset.
    std::size_t steps = 0;
    std::optional<FailAt> failure;
    // Gate names once opened. Nothing removes them, so later answers with the same gate pass at
    // once.
    std::set<std::string, std::less<>> open_gates;
    // Lets stop run once, so an explicit stop followed by the destructor is harmless.
    bool stopped = false;

    // Go carries on. Drop closes the connection. Stall holds it open without writing. Status
    // writes the injected error, which is possible only at a head.
    enum class StepAction { Go, Drop, Stall, Status };

    // Counts one step and says whether the failure knob takes it.
    StepAction take_step(bool head, std::size_t& number, std::string_view target) {
        // Because the counter only grows, the knob fires at most once for each fail_at. A Status
        // failure that lands on a body step turns into Drop, since the head has already been sent.
        // Example: with the knob at step 3 and a two-piece answer, the head is step 1, piece one
        // is step 2, and piece two is step 3 and is cut.
        std::lock_guard lock(mutex);
        number = ++steps;
        if (!failure || failure->step != number) return StepAction::Go;
        hit = FailureHit{number, std::string(target), head};
        const auto kind = failure->kind;
        if (kind == FailAt::Kind::Drop) return StepAction::Drop;
        if (kind == FailAt::Kind::Stall) return StepAction::Stall;
        return head ? StepAction::Status : StepAction::Drop;
    }

    // The timestamp is taken before the lock. The record file is reopened in append mode for each
    // request, under the lock, so lines from concurrent connections never interleave.
    void record(RecordedRequest r) {
        r.at = std::chrono::system_clock::now();
        std::lock_guard lock(mutex);
        if (options.record_file) {
            std::ofstream out(*options.record_file, std::ios::app | std::ios::binary);
            out << platform::json::write_compact(record_json(r)) << '\n';
        }
        requests.push_back(std::move(r));
    }

    // The next answer for the request; `consume` false leaves it queued.
    ScriptedAnswer answer_for(const RecordedRequest& r, bool consume) {
        // The order is: a queued script, then a page catalog, then chat rules, then the route's
        // default, and otherwise 404. A queued answer therefore shadows pages on the same path.
        // Rules get requests.size(), which already counts this request because serve records it
        // before asking.
        std::lock_guard lock(mutex);
        const auto path = r.path();
        if (auto it = scripts.find(path); it != scripts.end() && !it->second.empty()) {
            if (!consume) return it->second.front();
            ScriptedAnswer a = std::move(it->second.front());  // answers may hold many megabytes
            it->second.pop_front();
            return a;
        }
        if (auto it = pages.find(path); it != pages.end()) return page_answer(it->second, r);
        if (auto it = rules.find(path); it != rules.end())
            if (auto a = chat_rule_answer(it->second, r, requests.size())) return std::move(*a);
        if (auto kind = provider_route_kind(path, r)) return default_answer(*kind);
        return json_answer(404, canned::openai_error("fake provider: no route " + std::string(path)));
    }

    // With no token, the first page is served. With a token, the server looks for the page whose
    // next_page_token equals it and serves the page after it. The last page's own token is never
    // checked. An unknown token, or an empty catalog, leaves index at size and gives 404.
    static ScriptedAnswer page_answer(const Pages& catalog, const RecordedRequest& r) {
        std::size_t index = 0;
        if (const auto token = page_token_of(r.target)) {
            index = catalog.pages.size();
            for (std::size_t i = 0; i + 1 < catalog.pages.size(); ++i) {
                const auto* o = catalog.pages[i].if_object();
                const auto* next = o ? o->if_contains("next_page_token") : nullptr;
                if (next && next->is_string() && next->get_string() == *token) {
                    index = i + 1;
                    break;
                }
            }
        }
        if (index >= catalog.pages.size())
            return json_answer(404, canned::openai_error("fake provider: no page for " + std::string(r.target)));
        ScriptedAnswer a = json_answer(200, catalog.pages[index]);
        a.splits = catalog.splits;
        return a;
    }

    // Templated on the stream so the same code serves a plain socket and a TLS stream. The raw
    // socket is passed as well so a stall can hold it.
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& socket);
    template <class Stream>
    asio::awaitable<std::optional<RecordedRequest>> read_request(Stream& stream, std::string& buffer);
    template <class Stream>
    asio::awaitable<bool> write_answer(Stream& stream, tcp::socket& socket, const ScriptedAnswer& a, std::string_view target);

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> connection(tcp::socket socket);
};

template <class Stream>
asio::awaitable<std::optional<RecordedRequest>> FakeProvider::Impl::read_request(Stream& stream, std::string& buffer) {
    // buffer belongs to the connection. Bytes read past one request stay in it for the next
    // request on the same connection.
    boost::system::error_code ec;
    char chunk[16384];
    // Appends one read to buffer. It returns false on an error or a zero-length read, and every
    // caller then gives up on the request.
    auto fill = [&]() -> asio::awaitable<bool> {
        const std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return false;
        buffer.append(chunk, n);
        co_return true;
    };
    std::size_t head_end;
    // The head may grow to 1 MiB. Beyond that, or on a failed read, nullopt ends the connection
    // without recording anything.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > 1024 * 1024 || !co_await fill()) co_return std::nullopt;
    }
    RecordedRequest r;
    std::string_view head(buffer.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    // The request line needs two spaces. The target is whatever lies between them, query included.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return std::nullopt;
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        const std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        const auto colon = line.find(':');
        // Header lines without a colon are skipped. Names keep their spelling and values are
        // trimmed.
        if (colon == std::string_view::npos) continue;
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    // Drops the head and its blank line, so buffer now starts at the body.
    buffer.erase(0, head_end + 4);

    const auto te = r.header("Transfer-Encoding");
    if (te && iequals(trim(*te), "chunked")) {
        for (;;) {
            std::size_t crlf;
            while ((crlf = buffer.find("\r\n")) == std::string::npos)
                if (!co_await fill()) co_return std::nullopt;
            std::size_t size = 0;
            // The size line is read as hex. Parsing stops at the first non-hex character, so chunk
            // extensions are ignored. A line with no leading hex digit reads as 0 and so ends the
            // body.
            std::from_chars(buffer.data(), buffer.data() + crlf, size, 16);
            buffer.erase(0, crlf + 2);
            // Each chunk and the running total are checked against body_limit. Example: with a
            // limit of 1000, 900 bytes so far and a 0x80 chunk, 1028 exceeds it and the connection
            // ends.
            if (size > options.body_limit || r.body.size() + size > options.body_limit) co_return std::nullopt;
            // Waits for the chunk data plus its trailing CRLF, then drops both.
            while (buffer.size() < size + 2)
                if (!co_await fill()) co_return std::nullopt;
            r.body.append(buffer, 0, size);
            buffer.erase(0, size + 2);
            if (size == 0) break;
        }
    } else if (const auto cl = r.header("Content-Length")) {
        // A value that does not parse leaves length at 0, giving an empty body. With neither
        // header, the body is empty too.
        std::size_t length = 0;
        const auto v = trim(*cl);
        std::from_chars(v.data(), v.data() + v.size(), length);
        if (length > options.body_limit) co_return std::nullopt;
        while (buffer.size() < length)
            if (!co_await fill()) co_return std::nullopt;
        r.body.assign(buffer, 0, length);
        buffer.erase(0, length);
    }
    co_return r;
}

// Writes one answer; false when the connection is to close after it.
template <class Stream>
asio::awaitable<bool> FakeProvider::Impl::write_answer(Stream& stream, tcp::socket& socket, const ScriptedAnswer& a,
                                                      std::string_view target) {
    boost::system::error_code ec;
    // The lambdas below are coroutines. They capture ec and ex by reference, which is why they are
    // awaited here and never outlive this frame.
    auto ex = co_await asio::this_coro::executor;
    // Zero or negative delays return at once. A failed wait is swallowed into ec and only shortens
    // the delay.
    auto sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        if (d.count() <= 0) co_return;
        asio::steady_timer t(ex, d);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    // Holds the connection until the client gives up, then returns false so the connection closes.
    auto stall = [&]() -> asio::awaitable<bool> {
        co_await hold_until_closed(socket);
        co_return false;
    };
    auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };

    // Polls every 5 ms under the lock, because opening a gate sends no signal. The wait has no
    // limit.
    if (!a.gate.empty()) {
        asio::steady_timer t(ex);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (open_gates.contains(a.gate)) break;
            }
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    co_await sleep(a.delay_before_head);
    // Checked after the delay, so the client waits that long and then sees the connection close
    // with nothing written.
    if (a.close_without_answer) co_return false;

    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       (a.reason.empty() ? std::string(standard_reason(a.status)) : a.reason) + "\r\n";
    bool keep_alive = true;
    switch (a.framing) {
    case ScriptedAnswer::Framing::Length:
        // An override goes into the header, but the whole body is still written. Keep-alive is
        // dropped whenever the two disagree. Example: Content-Length 4 over a 10-byte body lets
        // the client read "0123", and the connection then closes so the extra six bytes never
        // reach a next response.
        head += "Content-Length: " + std::to_string(a.content_length.value_or(a.body.size())) + "\r\n";
        keep_alive = !a.content_length || *a.content_length == a.body.size();
        break;
    case ScriptedAnswer::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case ScriptedAnswer::Framing::UntilClose:
        head += "Connection: close\r\n";
        keep_alive = false;
        break;
    }
    // Scripted headers follow the framing header verbatim, with no check for duplicates.
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // Writing the head takes no step; serve already took the head's step.
    if (!co_await send(head)) co_return false;

    std::size_t written = 0;
    // Each piece takes its step before the delay and the write. A knob at that step therefore
    // stops the answer before that piece leaves: Stall holds the connection, and anything else
    // closes it.
    for (std::string_view piece : pieces_of(a)) {
        std::size_t number = 0;
        switch (take_step(false, number, target)) {
        case StepAction::Go: break;
        case StepAction::Stall: co_return co_await stall();
        default: co_return false;
        }
        co_await sleep(a.delay_between_pieces);
        bool stalling = false;
        // Truncates the piece that crosses the limit. Example: limit 6, one 10-byte piece: 0+10>6,
        // so "012345" is sent, written becomes 6, and the answer stalls. In chunked framing the
        // cut piece still goes out as a complete chunk.
        if (a.stall_after_bytes && written + piece.size() > *a.stall_after_bytes) {
            piece = piece.substr(0, *a.stall_after_bytes - written);
            stalling = true;
        }
        // A piece can be empty only after truncation at an exact boundary. It is not written, so
        // no zero-size chunk ends the body early.
        if (!piece.empty()) {
            if (a.framing == ScriptedAnswer::Framing::Chunked) {
                // Twenty characters hold any 64-bit size in hex, which needs at most 16 digits.
                char size[20];
                const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
                std::string framed(size, end);
                framed += "\r\n";
                framed += piece;
                framed += "\r\n";
                if (!co_await send(framed)) co_return false;
            } else if (!co_await send(piece)) {
                co_return false;
            }
        }
        written += piece.size();
        if (stalling) co_return co_await stall();
    }
    // A body no longer than the limit stalls after its last piece and before the terminating
    // chunk. Example: 10 bytes with a limit of 10 writes all 10 and then holds, so the client
    // never sees the end.
    if (a.stall_after_bytes && written <= *a.stall_after_bytes) co_return co_await stall();
    if (a.framing == ScriptedAnswer::Framing::Chunked && !co_await send("0\r\n\r\n")) co_return false;
    co_return keep_alive;
}

template <class Stream>
asio::awaitable<void> FakeProvider::Impl::serve(Stream& stream, tcp::socket& socket) {
    // Shared by every request on this connection; read_request keeps leftover bytes in it.
    std::string buffer;
    for (;;) {
        auto request = co_await read_request(stream, buffer);
        if (!request) co_return;
        const auto connection = request->header("Connection");
        const bool client_closes = connection && iequals(trim(*connection), "close");
        // Recorded before the step is taken, so requests that are then dropped or stalled still
        // appear in requests() and the record file.
        record(*request);

        std::size_t number = 0;
        const auto action = take_step(true, number, request->target);
        // Drop and Stall return before answer_for, so the scripted answer stays queued for a later
        // request.
        if (action == StepAction::Drop) co_return;
        if (action == StepAction::Stall) {
            co_await hold_until_closed(socket);
            co_return;
        }
        ScriptedAnswer answer;
        if (action == StepAction::Status) {
            std::lock_guard lock(mutex);
            // Read under the lock because fail_at may replace the knob from the test thread. The
            // scripted answer is not consumed here either.
            answer = failure_answer(*failure, number);
        } else {
            answer = answer_for(*request, true);
        }
        // The connection ends when the answer asks for a close or the client sent "Connection:
        // close". Otherwise the next request is read.
        if (!co_await write_answer(stream, socket, answer, request->target) || client_closes) co_return;
    }
}

asio::awaitable<void> FakeProvider::Impl::connection(tcp::socket socket) {
    boost::system::error_code ec;
    // Disables Nagle coalescing so each small piece leaves as its own write, which is what split
    // and stall tests observe. A failure here is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
        // Wraps a reference to the socket. A failed handshake, for example from a client that does
        // not trust the certificate, ends the connection before any request is read or recorded.
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await serve(stream, socket);
    } else {
        co_await serve(socket, socket);
    }
    // Errors are ignored because the peer may already be gone.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

asio::awaitable<void> FakeProvider::Impl::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A closed acceptor ends the loop. Any other accept error is retried.
            if (!acceptor.is_open()) co_return;
            continue;
        }
        // Detached on the same single-threaded ioc, so every connection's code runs on the server
        // thread.
        asio::co_spawn(ioc, connection(std::move(socket)), asio::detached);
    }
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<FakeProvider> FakeProvider::start(FakeProviderOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (impl->options.tls) {
        impl->tls.emplace(asio::ssl::context::tls_server);
        const auto& certs = *impl->options.tls;
        impl->tls->use_certificate_chain(asio::buffer(certs.server_cert_pem));
        impl->tls->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 asks for a free ephemeral port on loopback. The port actually chosen is read back
    // once listen succeeds.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
    // Queued before the thread starts, so run has work and does not return immediately.
    asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
    // A raw pointer is captured because impl is moved into the FakeProvider. The Impl object
    // itself stays at the same heap address.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->ioc.run(); });
    return std::unique_ptr<FakeProvider>(new FakeProvider(std::move(impl)));
}

FakeProvider::FakeProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeProvider::~FakeProvider() { stop(); }

void FakeProvider::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // Stops the loop and waits for the thread to finish. Closing the acceptor after the join means
    // no handler is using it at that moment.
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

std::uint16_t FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Replaces the whole rule list for the path rather than appending to it.
void FakeProvider::respond(std::string path, std::vector<ChatRule> rules) {
    std::lock_guard lock(impl_->mutex);
    impl_->rules[std::move(path)] = std::move(rules);
}

// Appends to the path's queue. Each matching request takes one answer from the front.
void FakeProvider::script(std::string path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(path)].push_back(std::move(answer));
}

// Replaces the path's catalog. Pages are never consumed, so they can be served any number of
// times.
void FakeProvider::serve_pages(std::string path, std::vector<json::value> pages, std::vector<std::size_t> splits) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages[std::move(path)] = Impl::Pages{std::move(pages), std::move(splits)};
}

// A waiting answer notices the open gate at its next 5 ms poll.
void FakeProvider::open_gate(std::string name) {
    std::lock_guard lock(impl_->mutex);
    impl_->open_gates.insert(std::move(name));
}

// The step is absolute on the running counter, so callers add steps() to aim at a later exchange.
// Setting a knob also clears an earlier hit.
void FakeProvider::fail_at(FailAt failure) {
    std::lock_guard lock(impl_->mutex);
    impl_->failure = std::move(failure);
    impl_->hit.reset();
}

void FakeProvider::clear_failure() {
    std::lock_guard lock(impl_->mutex);
    impl_->failure.reset();
    impl_->hit.reset();
}

std::optional<FailureHit> FakeProvider::failure_hit() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->hit;
}

// Returns a copy taken under the lock, so the caller can inspect it while the server keeps
// running.
std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeProvider::steps() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->steps;
}

// An unknown path counts as 0.
std::size_t FakeProvider::answers_left(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->scripts.find(path);
    return it == impl_->scripts.end() ? 0 : it->second.size();
}

}  // namespace zorv::testing
