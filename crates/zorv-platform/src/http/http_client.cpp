/*
 * Sends HTTP/1.1 requests for HttpClient over pooled keep-alive connections, following redirects,
 * and streams responses for HttpStream. A buffered send runs send_on_strand, then exchange, then
 * exchange_once: obtain takes a pooled connection or opens one, the request is written,
 * read_final_response parses the final answer, and the connection goes back through checkin when
 * both sides allow keep-alive. The pool (`idle`, keyed by origin and guarded by `mutex`) is pruned
 * by an idle timer and a readable wait per pooled connection, both keyed by pool_id. A stream runs
 * open_stream_once to read only the answer's head, then read_piece pulls the body on the stream's
 * strand, with LineFramer holding bytes read ahead of the next line.
 */
#include "connection.hpp"

#include <zorv/platform/http.hpp>
#include <zorv/platform/line_framer.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <span>

namespace zorv::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace detail;

namespace {

// Cap on a response head's size, for both the buffered and the streamed parser; a larger head ends
// the read with a parser error.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The fields that follow a redirect to another scheme, host or port: none of them can carry a
// secret, where any other field may (API keys travel in custom fields).
constexpr std::string_view kCrossOriginFields[] = {"Accept", "Accept-Language", "Content-Language", "Content-Type",
                                                   "User-Agent"};

// Compared case-insensitively; only these methods are sent a second time after failing on a reused
// connection, so POST and PATCH never are.
bool is_idempotent(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (unicode::ascii_iequals(method, m)) return true;
    return false;
}

// Only these statuses are followed; any other 3xx, such as 300 or 304, is handed back as the
// response itself.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 1xx answers other than 101 come before the final response (RFC 9110 §15.2).
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Runs one async operation on a connection's stream, whichever kind it is.
template <class F>
auto on_stream(Connection& c, F&& f) {
    // The generic lambda is instantiated for both stream types, so both branches must yield the
    // same awaitable type; the TLS stream is used whenever one is present.
    return c.tls ? f(*c.tls) : f(*c.tcp);
}

// Builds an HTTP/1.1 request for the parsed target; the Host field comes from the URL unless the
// caller set one.
http::request<http::string_body> make_beast_request(const HttpRequest& req, const ParsedUrl& url) {
    http::request<http::string_body> out;
    out.method_string(req.method);
    out.target(url.target);
    out.version(11);
    copy_headers_into(req.headers, out);
    if (!req.headers.contains("Host")) out.set(http::field::host, url.host_header);
    out.body() = req.body;
    // A body is framed for any non-empty body and for POST, PUT and PATCH even when empty, so
    // those send a zero length while an empty GET sends no length at all.
    bool sends_body = !req.body.empty() || unicode::ascii_iequals(req.method, "POST") || unicode::ascii_iequals(req.method, "PUT") ||
                      unicode::ascii_iequals(req.method, "PATCH");
    if (sends_body) out.prepare_payload();
    // Both exchange_once and checkin's caller test this flag again with the peer's answer before a
    // connection is pooled.
    out.keep_alive(true);
    return out;
}

// Wipes the credential fields of a request built for the wire once it has gone (or failed).
struct WipeCredentialFields {
    // Must be declared after the request it refers to, so that it runs before the request is
    // destroyed.
    http::request<http::string_body>& request;
    ~WipeCredentialFields() {
        for (auto& field : request)
            if (is_credential_header(field.name_string())) {
                // The view points into the request's own field storage, so zeroing it overwrites
                // the value in place rather than a copy.
                auto value = field.value();
                secure_zero(const_cast<char*>(value.data()), value.size());
            }
    }
};

// Why a read stopped, so the caller can name the right timeout.
struct ReadResult {
    // Success, or the error that ended the read; need_buffer never appears here, as it ends the
    // loop as a success.
    beast::error_code ec;
    bool idle_timeout = false;  // false with a timeout error: the whole-exchange deadline passed
};

// Reads until `done(parser)`, with a fresh idle bound before every read and the overall deadline.
template <class Stream, class Parser, class Done>
net::awaitable<ReadResult> read_with_timeouts(Stream& stream, Connection& c, Parser& parser,
                                               std::optional<detail::Clock::time_point> deadline,
                                               std::chrono::milliseconds idle, Done done) {
    // The expiry is set again before every read to the sooner of now plus `idle` and the deadline:
    // with idle 30 s and 10 s left to the deadline, the deadline is used and a timeout is reported
    // as the whole-exchange one.
    while (!done(parser)) {
        auto idle_at = detail::Clock::now() + idle;
        bool idle_first = !deadline || idle_at < *deadline;
        c.lowest().expires_at(idle_first ? idle_at : *deadline);
        auto [ec, n] = co_await http::async_read_some(stream, c.buffer, parser, use_tuple);
        rethrow_cancel(ec);
        // The piece body ran out of room: the caller's buffer is full, which ends this read
        // without error.
        if (ec == http::error::need_buffer) break;
        // Only once the head is done and the body still open, so a truncated head or a
        // length-delimited body still fails.
        if (ec == net::ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
            // A TLS peer that closes without close_notify ends an EOF-delimited body all the same.
            beast::error_code eof_ec;
            parser.put_eof(eof_ec);
            co_return ReadResult{eof_ec, false};
        }
        // idle_timeout is true only when the bound that fired was the idle one.
        if (ec) co_return ReadResult{ec, ec == beast::error::timeout && idle_first};
    }
    co_return ReadResult{};
}

// Reads responses until one is final, passing over interim ones: `parser` is made anew by
// `reset` for each. `got_some` tells whether any byte of an answer arrived.
template <class Parser, class Reset, class Done>
net::awaitable<ReadResult> read_final_response(Connection& c, std::optional<Parser>& parser, Reset reset,
                                                std::optional<detail::Clock::time_point> deadline,
                                                std::chrono::milliseconds idle, Done done, bool& got_some) {
    // got_some accumulates over interim answers too, so a 100 Continue counts as bytes received.
    got_some = false;
    for (;;) {
        // A fresh parser per answer, while leftover bytes stay in the connection's buffer and feed
        // the next one.
        reset();
        auto read = co_await on_stream(c, [&](auto& s) { return read_with_timeouts(s, c, *parser, deadline, idle, done); });
        got_some = got_some || parser->got_some();
        // A 101 is final here; an error, an unfinished head or a final status ends the loop.
        if (read.ec || !parser->is_header_done() || !is_interim(parser->get().result_int())) co_return read;
    }
}

// The body of a streamed response, read piece by piece: into room the reader gives (as Beast's
// buffer_body), or, when `take` is set, handed to it where it lies in the connection's buffer.
struct PieceBody {
    struct value_type {
        // Advanced by put as bytes are copied in, with `size` shrinking to match; null makes put
        // ask for room.
        void* data = nullptr;  // room for the next bytes
        std::size_t size = 0;
        // When set, bytes go to this callback instead of into `data`.
        const std::function<void(std::string_view)>* take = nullptr;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // The announced length is ignored; the parser itself tracks where the body ends.
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            // Handing over consumes every byte offered, so the parser never stops for lack of room
            // in this mode.
            if (body_.take) {
                std::size_t n = 0;
                for (const auto b : beast::buffers_range_ref(buffers)) {
                    (*body_.take)(std::string_view(static_cast<const char*>(b.data()), b.size()));
                    n += b.size();
                }
                return n;
            }
            if (!body_.data) {
                ec = http::error::need_buffer;
                return 0;
            }
            // Copies as much as fits: with 100 bytes of room and 300 offered, 100 are taken and
            // need_buffer stops the parser until more room is given.
            const std::size_t n = net::buffer_copy(net::buffer(body_.data, body_.size), buffers);
            body_.data = static_cast<char*>(body_.data) + n;
            body_.size -= n;
            if (n != beast::buffer_bytes(buffers)) ec = http::error::need_buffer;
            return n;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// The idle timeout names the read bound; any other timeout uses the deadline's own text.
std::string timeout_text(const ReadResult& read, const ParsedUrl& url, std::chrono::milliseconds idle,
                         const Deadline& dl) {
    return read.idle_timeout ? "read from " + url.display + " timed out after " + format_duration(idle) : dl.text;
}

}  // namespace

// Held by shared_ptr so that the pool's timer and socket handlers can hold weak references and do
// nothing once the client is gone.
struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
    HttpClientOptions options;
    mutable std::mutex mutex;
    // Idle connections per origin, oldest at the front and most recently returned at the back.
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
    // Ids only grow, so a stale handler's id never matches a connection that later came back; 0
    // marks one not in the pool.
    std::uint64_t last_pool_id = 0;
    // Made on the first https request: an OpenSSL context costs more than the rest of a program's
    // start-up, and many clients never speak TLS.
    std::mutex tls_mutex;
    std::optional<TlsContext> tls;

    // Built once under tls_mutex; a failure is not stored, so the next https request tries again.
    Result<TlsContext> tls_context() {
        std::lock_guard lock(tls_mutex);
        if (!tls) {
            auto made = client_context_for(options.tls);
            if (!made) return made;
            tls = std::move(*made);
        }
        return *tls;
    }

    // Takes the newest idle connection for `origin`, dropping those older than idle_keep or no
    // longer alive on the way; none when the origin has no entry.
    std::unique_ptr<Connection> checkout(const std::string& origin) {
        // Declared before the lock scope, so the dropped connections are destroyed only after the
        // mutex is released.
        std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(mutex);
            auto it = idle.find(origin);
            if (it == idle.end()) return nullptr;
            auto& list = it->second;
            auto now = detail::Clock::now();
            while (!list.empty() && !found) {
                auto conn = std::move(list.back());
                list.pop_back();
                if (now - conn->idle_since < options.idle_keep && conn->looks_alive()) found = std::move(conn);
                else stale.push_back(std::move(conn));
            }
            // An origin with no idle connections left loses its map entry, which idle_connections
            // and drop_idle rely on.
            if (list.empty()) idle.erase(it);
        }
        if (found) {
            found->reused = true;
            // Resetting the id makes any pending timer or readable handler for this connection
            // find nothing to drop when it runs.
            found->pool_id = 0;
            found->idle_timer->cancel();
        }
        return found;
    }

    // Only a connection whose response was read to its end, with nothing after it, is reused.
    void checkin(std::unique_ptr<Connection> conn) {
        // Not pooled when pooling is off or unread bytes remain; the connection is then destroyed
        // on return.
        if (options.max_idle_per_host == 0 || conn->buffer.size() != 0) return;
        conn->idle_since = detail::Clock::now();
        // The stream's own timer must not fire while the connection idles; idle life is bounded by
        // idle_timer instead.
        conn->lowest().expires_never();
        std::unique_ptr<Connection> evicted;
        {
            std::lock_guard lock(mutex);
            conn->pool_id = ++last_pool_id;
            watch_idle(*conn);
            auto& list = idle[conn->origin];
            // A full list gives up its oldest entry: with a limit of 2 and [a, b], checking in c
            // evicts a and leaves [b, c].
            if (list.size() >= options.max_idle_per_host) {
                evicted = std::move(list.front());
                list.erase(list.begin());
            }
            list.push_back(std::move(conn));
        }
    }

    // A pooled connection leaves the pool when the peer closes it (or sends anything unasked) and
    // when it has idled `idle_keep`, whether or not its origin is asked again.
    // Caller holds `mutex`.
    void watch_idle(Connection& conn) {
        // The timer shares the socket's executor, so its handler is ordered with the connection's
        // other handlers.
        conn.idle_timer = std::make_unique<net::steady_timer>(conn.lowest().socket().get_executor());
        conn.idle_timer->expires_after(options.idle_keep);
        // A cancelled wait, as checkout makes, carries an error and so never drops anything.
        conn.idle_timer->async_wait([weak = weak_from_this(), id = conn.pool_id](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->drop_idle(id, false);
        });
        watch_readable(conn);
    }

    // Caller holds `mutex`.
    void watch_readable(Connection& conn) {
        // Fires when the peer sends bytes or closes; either way drop_idle decides with
        // looks_alive.
        conn.lowest().socket().async_wait(
            net::ip::tcp::socket::wait_read, [weak = weak_from_this(), id = conn.pool_id](const boost::system::error_code& ec) {
                if (auto self = weak.lock(); self && !ec) self->drop_idle(id, true);
            });
    }

    // A readiness report can be stale (the bytes behind it were read before the connection came
    // back to the pool): `readable` drops the connection only when it really is.
    void drop_idle(std::uint64_t id, bool readable) {
        // Declared before the lock guard, so the connection is destroyed after the mutex is
        // released.
        std::unique_ptr<Connection> dropped;  // closed outside the lock
        std::lock_guard lock(mutex);
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            auto& list = it->second;
            // Searches every origin, since only the id is known to the handler.
            auto pos = std::ranges::find_if(list, [id](const auto& c) { return c->pool_id == id; });
            if (pos == list.end()) continue;
            // A stale readable report re-arms the wait and keeps the connection; a timer report
            // drops it unconditionally.
            if (readable && (*pos)->looks_alive()) return watch_readable(**pos);
            dropped = std::move(*pos);
            list.erase(pos);
            if (list.empty()) idle.erase(it);
            break;
        }
    }

    // One deadline for the whole request, redirects and the retry included; the per-request
    // timeout overrides the client default.
    Deadline request_deadline(const HttpRequest& req, const ParsedUrl& url) const {
        auto timeout = req.timeout.value_or(options.request_timeout);
        return {detail::Clock::now() + timeout, "request to " + url.display + " timed out after " + format_duration(timeout)};
    }

    net::awaitable<Result<std::unique_ptr<Connection>>> obtain(const ParsedUrl& url, const Deadline& request_dl,
                                                               bool fresh) {
        // A fresh request skips the pool, as the retry after a dropped keep-alive connection
        // needs.
        if (!fresh)
            if (auto conn = checkout(url.origin)) co_return conn;
        // With a 5 s connect timeout and 2 s left on the request, earlier picks the request
        // deadline, so its text and kind are reported instead of ConnectTimeout.
        Deadline connect_dl{detail::Clock::now() + options.connect_timeout,
                            "connect to " + url.host_header + " timed out after " + format_duration(options.connect_timeout),
                            FailureKind::ConnectTimeout};
        std::optional<TlsContext> context;
        // A TLS context is built only for https URLs, so plain clients never create one.
        if (url.tls) {
            auto made = tls_context();
            if (!made) co_return std::unexpected(made.error());
            context = std::move(*made);
        }
        // The stream's own timer handlers must not run beside its I/O completions: give it a strand.
        co_return co_await open_connection(net::make_strand(base_executor(co_await net::this_coro::executor)), url, context,
                                           earlier(connect_dl, request_dl), options.resolver);
    }

    // One request on one connection; `retryable` is set when it failed on a reused connection
    // before any byte of the answer arrived (the peer dropped an idle keep-alive connection).
    net::awaitable<Result<HttpResponse>> exchange_once(const HttpRequest& req, const ParsedUrl& url,
                                                      const Deadline& dl, bool fresh, bool& retryable) {
        // Cleared first so a result from an earlier attempt never carries over.
        retryable = false;
        auto obtained = co_await obtain(url, dl, fresh);
        if (!obtained) co_return std::unexpected(obtained.error());
        std::unique_ptr<Connection> conn = std::move(*obtained);
        // Read before the connection can be handed back to the pool.
        const bool reused = conn->reused;

        auto beast_req = make_beast_request(req, url);
        // Declared after the request so the wipe runs whether the exchange returns early or not.
        const WipeCredentialFields wipe_fields{beast_req};
        // The write runs under the whole-request deadline only; the idle bound applies to reads.
        conn->lowest().expires_at(dl.at);
        auto [write_ec, written] = co_await on_stream(*conn, [&](auto& s) { return http::async_write(s, beast_req, use_tuple); });
        rethrow_cancel(write_ec);
        if (write_ec) {
            // A write failure on a reused connection can be retried, since the peer may have
            // closed it while idle.
            retryable = reused;
            // A write timeout means the request deadline passed, so its kind and text are used.
            if (write_ec == beast::error::timeout) co_return fail(dl.kind, dl.text);
            co_return fail(FailureKind::Send, "request to " + url.display + " failed: " + write_ec.message());
        }

        const bool head = unicode::ascii_iequals(req.method, "HEAD");
        std::optional<http::response_parser<http::string_body>> parser;
        // HEAD answers carry no body, so the parser is told to stop after the head.
        auto reset = [&] {
            parser.emplace();
            parser->header_limit(kHeaderLimit);
            parser->body_limit(options.body_limit);
            if (head) parser->skip(true);
        };
        bool got_some = false;
        auto read = co_await read_final_response(*conn, parser, reset, dl.at, options.read_timeout,
                                                 [](auto& p) { return p.is_done(); }, got_some);
        // Only failures with no byte of the answer on a reused connection are marked retryable;
        // timeouts and the body limit never are.
        if (read.ec) {
            if (read.ec == beast::error::timeout)
                co_return fail(FailureKind::Timeout, timeout_text(read, url, options.read_timeout, dl));
            if (read.ec == http::error::body_limit)
                co_return fail("response body from " + url.display + " exceeds " + std::to_string(options.body_limit) +
                               " bytes");
            retryable = reused && !got_some;
            // Before the answer's head the request itself failed; after it, only its body.
            co_return fail(parser->is_header_done() ? FailureKind::Other : FailureKind::Send,
                           "reading response from " + url.display + " failed: " + read.ec.message());
        }

        // From here the body is moved out; the parser is not used again.
        auto msg = parser->release();
        HttpResponse out;
        out.status = msg.result_int();
        out.headers = headers_from(msg.base());
        out.body = std::move(msg.body());
        // Either side declining keep-alive, or a 101, leaves the connection to be destroyed at
        // scope end.
        if (msg.keep_alive() && beast_req.keep_alive() && out.status != 101) checkin(std::move(conn));
        co_return out;
    }

    // At most one retry, on a fresh connection, only for idempotent methods and only while the
    // deadline has not passed.
    net::awaitable<Result<HttpResponse>> exchange(const HttpRequest& req, const ParsedUrl& url, const Deadline& dl) {
        bool retryable = false;
        auto result = co_await exchange_once(req, url, dl, false, retryable);
        if (!result && retryable && is_idempotent(req.method) && detail::Clock::now() < dl.at)
            result = co_await exchange_once(req, url, dl, true, retryable);
        co_return result;
    }
};

// Nothing here can fail; the TLS context and connections are made on first use.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    // make_shared is needed for the weak_from_this calls in the pool handlers.
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    return HttpClient(std::move(impl));
}

// Counts pooled connections across all origins under the pool mutex.
std::size_t HttpClient::idle_connections() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& [origin, list] : impl_->idle) n += list.size();
    return n;
}

namespace {

// The request for the hop to `next`, or an error when the redirect must not be followed.
Result<void> prepare_redirect(HttpRequest& request, unsigned status, const ParsedUrl& from, const ParsedUrl& to) {
    // Leaving https for plain http is refused, while plain http may go on to https.
    if (from.tls && !to.tls)
        return fail("redirect from " + from.display + " to " + to.display + " refused: it leaves https for plain http");
    // 303 turns any method but HEAD into GET; 301 and 302 do so only for POST; 307 and 308 keep
    // the method and body. A POST answered by 302 becomes a GET with no body and no content
    // fields.
    if (status == 303 ? !unicode::ascii_iequals(request.method, "HEAD")
                      : (status == 301 || status == 302) && unicode::ascii_iequals(request.method, "POST")) {
        request.method = "GET";
        request.body.clear();
        for (auto name : {"Content-Length", "Content-Type", "Content-Encoding", "Transfer-Encoding"})
            request.headers.remove(name);
    }
    // The old Host would name the previous server; make_beast_request sets the new one.
    request.headers.remove("Host");
    // On another origin only the listed fields survive, so fields such as Authorization or Cookie
    // are dropped.
    if (to.origin != from.origin) {
        HttpHeaders kept;
        for (const auto& [name, value] : request.headers.fields())
            if (std::ranges::any_of(kCrossOriginFields, [&](std::string_view safe) { return unicode::ascii_iequals(name, safe); }))
                kept.add(name, value);
        request.headers = std::move(kept);
    }
    return {};
}

// Where a redirect answer points (the absolute URL and its parts): nothing without a Location.
std::optional<Result<std::pair<std::string, ParsedUrl>>> redirect_target(const HttpRequest& request,
                                                                         const HttpHeaders& headers) {
    // No Location means the caller hands back the 3xx answer itself.
    auto location = headers.get("Location");
    if (!location) return std::nullopt;
    // The current request URL is the base, so a relative Location resolves against the latest hop.
    auto base = boost::urls::parse_absolute_uri(request.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) return fail("invalid redirect location '" + std::string(*location) + "'");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r)
        return fail("invalid redirect location '" + std::string(*location) + "'");
    // A fragment is never sent to the server.
    next.remove_fragment();
    auto next_url = parse_url(next.buffer(), false);
    if (!next_url) return std::unexpected(next_url.error().context("redirect"));
    return std::pair<std::string, ParsedUrl>(std::string(next.buffer()), std::move(*next_url));
}

// The URL is parsed once here and again for each redirect target.
net::awaitable<Result<HttpResponse>> send_on_strand(std::shared_ptr<HttpClient::Impl> impl, HttpRequest request) {
    auto url = parse_url(request.url, false);
    if (!url) co_return std::unexpected(url.error());
    const Deadline dl = impl->request_deadline(request, *url);
    // With max_redirects 2, the redirects seen at hops 0 and 1 are followed and a third gives the
    // too-many error.
    for (unsigned hops = 0;; ++hops) {
        auto response = co_await impl->exchange(request, *url, dl);
        // With redirects off, a 3xx answer is handed back unchanged.
        if (!response || impl->options.max_redirects == 0 || !is_redirect(response->status)) co_return response;
        auto next = redirect_target(request, response->headers);
        if (!next) co_return response;
        if (!*next) co_return std::unexpected(next->error());
        if (hops == impl->options.max_redirects)
            co_return fail("too many redirects from " + url->display + " (at most " +
                           std::to_string(impl->options.max_redirects) + ")");
        if (auto ok = prepare_redirect(request, response->status, *url, (*next)->second); !ok)
            co_return std::unexpected(ok.error());
        // The absolute URL becomes the base for resolving the next Location.
        request.url = std::move((*next)->first);
        url = std::move((*next)->second);
    }
}

}  // namespace

// Each exchange runs as its own coroutine on a strand: a Beast stream's timeout handler and its
// I/O completion run on the awaiting coroutine's executor and must never run at the same time.
// A cancel of the caller reaches the exchange through await_on_strand.
net::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    // The strand is made from the base executor, not from a caller's strand, so the exchange never
    // waits on it.
    auto strand = net::make_strand(base_executor(co_await net::this_coro::executor));
    co_return co_await await_on_strand(strand, send_on_strand(impl_, std::move(request)));
}

// ---- streaming ----

struct HttpStream::Impl {
    // The strand every later read of this stream runs on.
    explicit Impl(net::strand<net::any_io_executor> s) : strand(std::move(s)) {}
    net::strand<net::any_io_executor> strand;
    // Keeps the client alive so that finish can still return the connection to its pool.
    std::shared_ptr<HttpClient::Impl> client;
    std::unique_ptr<Connection> conn;
    ParsedUrl url;
    // No body limit at parser level; read_to_end and next_line apply the client's limit
    // themselves.
    std::optional<http::response_parser<PieceBody>> parser;
    void new_parser(bool head) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(boost::none);
        if (head) parser->skip(true);
    }
    unsigned status = 0;
    HttpHeaders headers;
    // Idle bound between body reads; the body has no overall deadline.
    std::chrono::milliseconds idle{};
    bool keep_alive = false;
    bool finished = false;
    // Reads after a failure return the same error and do no I/O.
    std::optional<Error> failure;  // once set, every read gives it
    LineFramer lines{line_rules()};  // bytes read ahead of the next line
    static LineRules line_rules() {
        LineRules r;
        r.errors_end_stream = true;
        return r;
    }

    // Pools the connection only when the body was read to its end; an early finish, a 101 or a
    // no-keep-alive answer drops it.
    void finish() {
        finished = true;
        if (conn && keep_alive && parser->is_done() && status != 101) client->checkin(std::move(conn));
        conn.reset();
    }
    // Drops the connection, since its position in the response is no longer known.
    Error fail_with(std::string text, FailureKind kind = FailureKind::Other) {
        conn.reset();
        failure = Error{std::move(text), kind};
        return *failure;
    }
};

// A default or moved-from stream has no Impl; every read then fails with "no response stream".
HttpStream::HttpStream() = default;
HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

// Without an Impl, status is 0 and headers are empty.
unsigned HttpStream::status() const { return impl_ ? impl_->status : 0; }
const HttpHeaders& HttpStream::headers() const {
    static const HttpHeaders none;
    return impl_ ? impl_->headers : none;
}

namespace {

// Reads until some bytes of the body have come: handed to `take` when it is given, else copied
// into `room`. Gives how many came, 0 at the body's end. Handing over, it goes on while more bytes
// are already waiting on the socket (up to kTakeBytes): each piece costs its caller a hand-off.
net::awaitable<Result<std::size_t>> read_piece(HttpStream::Impl& s, std::span<char> room,
                                               const std::function<void(std::string_view)>* take) {
    // Caps the bytes one handing-over call passes on, so one call can't stall the caller on a long
    // fast body.
    constexpr std::size_t kTakeBytes = 1 << 20;
    // Room reserved in the connection's buffer so each read pulls a larger piece to hand over in
    // place.
    constexpr std::size_t kTakeReadBytes = 64 * 1024;
    if (s.failure) co_return std::unexpected(*s.failure);
    if (s.finished) co_return 0;
    std::size_t taken = 0;
    // Wraps `take` to count bytes; the parser's body points at it only during this call.
    const std::function<void(std::string_view)> counted = [&](std::string_view piece) {
        taken += piece.size();
        (*take)(piece);
    };
    for (;;) {
        // A finished body pools the connection and reports the end as 0.
        if (s.parser->is_done()) {
            s.finish();
            co_return 0;
        }
        auto& body = s.parser->get().body();
        body.data = room.data();
        body.size = room.size();
        body.take = take ? &counted : nullptr;
        if (take) s.conn->buffer.reserve(kTakeReadBytes);
        auto& socket = s.conn->lowest().socket();
        ReadResult read;
        try {
            read = co_await on_stream(*s.conn, [&](auto& st) {
                // The first check (n is 0) always reads once; afterwards copying stops, while
                // handing over goes on only while bytes wait on the socket and under kTakeBytes.
                return read_with_timeouts(st, *s.conn, *s.parser, std::nullopt, s.idle, [&, n = 0](auto& p) mutable {
                    if (p.is_done()) return true;
                    if (n++ == 0) return false;
                    boost::system::error_code ec;
                    return !take || taken >= kTakeBytes || socket.available(ec) == 0 || ec;
                });
            });
        } catch (...) {
            // The connection is mid-read: nothing more can come of this response.
            s.fail_with("reading response from " + s.url.display + " was cancelled");
            throw;
        }
        // `counted` is a local of this call, so the body must not keep pointing at it.
        s.parser->get().body().take = nullptr;
        // Copying counts by room used: 16384 bytes of room with 10000 left means 6384 came.
        const std::size_t got = take ? taken : room.size() - s.parser->get().body().size;
        if (read.ec) {
            if (read.ec == beast::error::timeout)
                co_return std::unexpected(s.fail_with("read from " + s.url.display + " timed out after " + format_duration(s.idle),
                                                      FailureKind::Timeout));
            co_return std::unexpected(s.fail_with("reading response from " + s.url.display + " failed: " + read.ec.message()));
        }
        // A read that produced no body bytes, such as one that consumed only chunk framing, loops
        // for another.
        if (got > 0) co_return got;
    }
}

net::awaitable<Result<std::optional<std::string>>> next_chunk_on_strand(HttpStream::Impl& s) {
    // One piece is at most kReadBufferBytes, the size of this frame-local buffer.
    char buf[kReadBufferBytes];
    auto got = co_await read_piece(s, buf, nullptr);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::nullopt;
    co_return std::string(buf, *got);
}

}  // namespace

// Bytes the line reader holds go out first, without a read on the strand.
net::awaitable<Result<std::optional<std::string>>> HttpStream::next_chunk() {
    if (!impl_) co_return fail("no response stream");
    if (impl_->lines.buffered() > 0) co_return impl_->lines.take_buffered();
    co_return co_await await_on_strand(impl_->strand, next_chunk_on_strand(*impl_));
}

// True while bytes were handed over, false at the body's end; the empty span selects handing over.
net::awaitable<Result<bool>> HttpStream::next_chunk_to(std::function<void(std::string_view)> take) {
    if (!impl_) co_return fail("no response stream");
    if (impl_->lines.buffered() > 0) {
        take(impl_->lines.take_buffered());
        co_return true;
    }
    auto got = co_await await_on_strand(impl_->strand, read_piece(*impl_, {}, &take));
    if (!got) co_return std::unexpected(got.error());
    co_return *got > 0;
}

// Lines are capped at the client's body limit; at the body's end, finish gives the last line
// without a terminator.
net::awaitable<Result<std::optional<std::string>>> HttpStream::next_line() {
    if (!impl_) co_return fail("no response stream");
    Impl& s = *impl_;
    s.lines.set_max_line(s.client->options.body_limit);
    bool ended = false;
    for (;;) {
        auto line = ended ? s.lines.finish() : s.lines.next();
        if (line && *line) co_return std::move(**line);
        // An engaged result with no line is how the framer reports a line over the limit.
        if (line)
            co_return fail("line from " + s.url.display + " exceeds " + std::to_string(s.client->options.body_limit) +
                           " bytes");
        if (ended) co_return std::nullopt;
        auto chunk = co_await await_on_strand(s.strand, next_chunk_on_strand(s));
        if (!chunk) co_return std::unexpected(chunk.error());
        // No chunk means the body ended; the next pass drains the framer with finish.
        if (*chunk) s.lines.feed(**chunk);
        else ended = true;
    }
}

// Starts with any bytes the line reader holds, so mixing next_line and read_to_end loses nothing.
net::awaitable<Result<std::string>> HttpStream::read_to_end() {
    if (!impl_) co_return fail("no response stream");
    std::string out = impl_->lines.take_buffered();
    for (;;) {
        // Checked after each appended chunk, so a body of exactly body_limit bytes passes.
        if (out.size() > impl_->client->options.body_limit)
            co_return fail("response body from " + impl_->url.display + " exceeds " +
                           std::to_string(impl_->client->options.body_limit) + " bytes");
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return out;
        out += **chunk;
    }
}

namespace {

// One request of a stream: the answer's head read, the body left on the connection.
net::awaitable<Result<void>> open_stream_once(HttpStream::Impl& s, HttpClient::Impl& impl, const HttpRequest& request,
                                              const Deadline& dl) {
    // Two attempts, a pooled connection then a fresh one, with the same retry rules as exchange
    // except that no timeout is retried.
    const bool head = unicode::ascii_iequals(request.method, "HEAD");
    for (bool fresh : {false, true}) {
        auto obtained = co_await impl.obtain(s.url, dl, fresh);
        if (!obtained) co_return std::unexpected(obtained.error());
        s.conn = std::move(*obtained);
        const bool reused = s.conn->reused;
        auto beast_req = make_beast_request(request, s.url);
        const WipeCredentialFields wipe_fields{beast_req};
        s.conn->lowest().expires_at(dl.at);
        auto [write_ec, written] = co_await on_stream(*s.conn, [&](auto& st) { return http::async_write(st, beast_req, use_tuple); });
        rethrow_cancel(write_ec);
        // A write error is seeded as the read's result so both share the failure handling below.
        ReadResult read{write_ec};
        bool got_some = false;
        if (!write_ec) {
            // Stops once the head is parsed; the body stays on the connection for read_piece.
            read = co_await read_final_response(*s.conn, s.parser, [&] { s.new_parser(head); }, dl.at,
                                                impl.options.read_timeout, [](auto& p) { return p.is_header_done(); },
                                                got_some);
        }
        if (!read.ec) {
            s.keep_alive = s.parser->get().keep_alive();
            s.status = s.parser->get().result_int();
            s.headers = headers_from(s.parser->get().base());
            co_return Result<void>{};
        }
        // Write and read failures alike are retried when nothing of an answer came on a reused
        // connection.
        if (!fresh && reused && !got_some && read.ec != beast::error::timeout && is_idempotent(request.method) &&
            detail::Clock::now() < dl.at)
            continue;
        // A write timeout is the deadline's; a read timeout names the idle bound or the deadline.
        if (read.ec == beast::error::timeout)
            co_return fail(write_ec ? dl.kind : FailureKind::Timeout,
                           write_ec ? dl.text : timeout_text(read, s.url, impl.options.read_timeout, dl));
        co_return fail(FailureKind::Send, "request to " + s.url.display + " failed: " + read.ec.message());
    }
    co_return fail(FailureKind::Send, "request to " + s.url.display + " failed");
}

// The Impl is tied to `strand`, which every later read of the stream uses.
net::awaitable<Result<std::unique_ptr<HttpStream::Impl>>> open_stream_on_strand(std::shared_ptr<HttpClient::Impl> impl, HttpRequest request,
                                                        std::optional<std::chrono::milliseconds> idle_timeout,
                                                        net::strand<net::any_io_executor> strand) {
    auto url = parse_url(request.url, false);
    if (!url) co_return std::unexpected(url.error());
    const Deadline dl = impl->request_deadline(request, *url);

    auto s = std::make_unique<HttpStream::Impl>(strand);
    s->client = impl;
    // Without its own idle timeout a stream uses the client's read timeout between pieces.
    s->idle = idle_timeout.value_or(impl->options.read_timeout);
    for (unsigned hops = 0;; ++hops) {
        // Set before each hop so error texts and later reads name the current URL.
        s->url = *url;
        if (auto opened = co_await open_stream_once(*s, *impl, request, dl); !opened) co_return std::unexpected(opened.error());
        // The stream is handed back with its head read and its body unread.
        if (impl->options.max_redirects == 0 || !is_redirect(s->status)) co_return s;
        auto next = redirect_target(request, s->headers);
        if (!next) co_return s;
        if (!*next) co_return std::unexpected(next->error());
        if (hops == impl->options.max_redirects)
            co_return fail("too many redirects from " + url->display + " (at most " +
                           std::to_string(impl->options.max_redirects) + ")");
        if (auto ok = prepare_redirect(request, s->status, *url, (*next)->second); !ok) co_return std::unexpected(ok.error());
        // The redirect's own body is not read: its connection is dropped.
        s->conn.reset();
        request.url = std::move((*next)->first);
        url = std::move((*next)->second);
    }
}

}  // namespace

net::awaitable<Result<HttpStream>> HttpClient::open_stream(HttpRequest request,
                                                           std::optional<std::chrono::milliseconds> idle_timeout) {
    // The same strand runs the opening and is kept by the stream for its reads.
    auto strand = net::make_strand(base_executor(co_await net::this_coro::executor));
    auto opened = co_await await_on_strand(strand, open_stream_on_strand(impl_, std::move(request), idle_timeout, strand));
    if (!opened) co_return std::unexpected(opened.error());
    co_return HttpStream(std::move(*opened));
}

}  // namespace zorv::platform
