/*
 * Runs an HTTP/1.1 server over plain TCP or TLS. start binds the acceptor and spawns accept_loop
 * on its own strand; accept_loop gives each accepted socket a fresh strand, registers a ServerConn
 * in the shared set and spawns session on that strand. session reads one request at a time, hands
 * it to the handler and writes the reply through write_response, or passes the stream to upgrade
 * for a WebSocket. The mutex guards `stopping` and the connection set; stop sets the flag, closes
 * the acceptor and nudges each connection on its strand, and the last unregister closes
 * stopped_signal so wait_stopped returns.
 */
#include "websocket_internal.hpp"

#include <zorv/platform/http_server.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <set>

namespace zorv::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace detail;
using namespace ws_detail;

// Everything before the first '?', or the whole target when there is none: "/a?b=1" gives "/a".
std::string_view HttpServerRequest::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// Everything after the first '?': "/a?b=1" gives "b=1", while both "/a" and "/a?" give an empty
// view.
std::string_view HttpServerRequest::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// An absent header or an empty secret is always a refusal, so an unset secret never lets a request
// through. The scheme word is compared without regard to case, and extra spaces before the token
// are dropped: "bearer   abc" yields the token "abc".
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view secret) {
    if (!authorization || secret.empty()) return false;
    std::string_view value = *authorization;
    auto space = value.find(' ');
    if (space == std::string_view::npos || !unicode::ascii_iequals(value.substr(0, space), "Bearer")) return false;
    std::string_view token = value.substr(space + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    // Digests first, so neither the content nor the length of the secret shows in the timing.
    std::array<unsigned char, EVP_MAX_MD_SIZE> a{}, b{};
    // Filled in by EVP_Digest; both are SHA-256 lengths, and the equality check guards the compare
    // below regardless.
    unsigned int alen = 0, blen = 0;
    if (EVP_Digest(token.data(), token.size(), a.data(), &alen, EVP_sha256(), nullptr) != 1) return false;
    if (EVP_Digest(secret.data(), secret.size(), b.data(), &blen, EVP_sha256(), nullptr) != 1) return false;
    // CRYPTO_memcmp takes the same time wherever the digests differ.
    return alen == blen && CRYPTO_memcmp(a.data(), b.data(), alen) == 0;
}

namespace {

// Cap on the bytes of one request's start line and header fields: 64 KiB.
constexpr std::uint32_t kHttpServerHeaderLimit = 64 * 1024;

// One per accepted socket. Exactly one of `tcp` and `tls` holds the stream: the TLS path moves
// `tcp` into `tls`, and upgrade moves either one into the WebSocket. `buffer` outlives each
// request, so bytes read past one pipelined request feed the next parse.
struct ServerConn {
    explicit ServerConn(Strand s) : strand(std::move(s)) {}
    Strand strand;
    std::unique_ptr<TcpStream> tcp;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    bool idle = false;  // waiting for a new request, nothing of it received (touched on `strand` only)
    // Weak, so stop can reach a live WebSocket on this connection without keeping it alive.
    std::weak_ptr<WebSocketConnection::Impl> ws;

    // The TCP layer that carries timeouts and close, under whichever stream is active.
    TcpStream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *tcp; }
};

// Calls `f` with the active stream, so one generic lambda serves both plain and TLS connections;
// both calls must yield the same type.
template <class F>
auto on_stream(ServerConn& c, F&& f) {
    return c.tls ? f(*c.tls) : f(*c.tcp);
}

// Text reply used for the server's own errors (400, 413, 500).
HttpResponse plain_response(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

}  // namespace

// Shared, and kept by every spawned coroutine and posted handler through shared_from_this, so it
// outlives the HttpServer handle while connections drain.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(net::any_io_executor ex, HttpHandler h, HttpServerOptions o)
        : executor(ex),
          handler(std::move(h)),
          options(std::move(o)),
          acceptor_strand(net::make_strand(ex)),
          acceptor(acceptor_strand),
          stopped_signal(ex, 1) {}

    net::any_io_executor executor;
    HttpHandler handler;
    HttpServerOptions options;
    Strand acceptor_strand;
    tcp::acceptor acceptor;
    // The bound port, read back in start, so a requested port of 0 shows the one the system
    // picked.
    std::uint16_t port = 0;

    std::mutex mutex;
    bool stopping = false;
    // Holds each live connection until its session calls unregister.
    std::set<std::shared_ptr<ServerConn>> conns;
    net::experimental::concurrent_channel<void(boost::system::error_code)> stopped_signal;  // closed once stopped

    net::awaitable<void> accept_loop();
    net::awaitable<void> session(std::shared_ptr<ServerConn> c);
    net::awaitable<bool> write_response(ServerConn& c, HttpResponse response, bool keep_alive);
    net::awaitable<void> upgrade(std::shared_ptr<ServerConn> c, http::request<http::string_body> req);
    void unregister(const std::shared_ptr<ServerConn>& c);
    void stop();
};

// Each socket gets its own strand, so connections run in parallel while the acceptor stays on
// acceptor_strand.
net::awaitable<void> HttpServer::Impl::accept_loop() {
    for (;;) {
        auto strand = net::make_strand(executor);
        tcp::socket socket(strand);
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        if (ec) {
            {
                std::lock_guard lock(mutex);
                // An accept error after stop, or once the acceptor is closed, ends the loop; any
                // other error is taken as transient.
                if (stopping || !acceptor.is_open()) break;
            }
            // Out of descriptors and the like: pause rather than spin.
            net::steady_timer pause(acceptor_strand, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Small frames go out at once: with Nagle's rule a second one waits for the peer's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<ServerConn>(strand);
        conn->tcp = std::make_unique<TcpStream>(std::move(socket));
        {
            std::lock_guard lock(mutex);
            // Checked under the same lock as the insert: a connection added after stop took its
            // snapshot would never be nudged, and stopped_signal may already be closed. Breaking
            // drops `conn` with its socket.
            if (stopping) break;
            conns.insert(conn);
        }
        // Runs on the connection's strand, the same one its socket was made with, so all stream
        // work stays serialized.
        net::co_spawn(strand, session(conn), net::detached);
    }
}

// After stop, the connection leaving last closes stopped_signal, which wakes wait_stopped.
void HttpServer::Impl::unregister(const std::shared_ptr<ServerConn>& c) {
    std::lock_guard lock(mutex);
    conns.erase(c);
    if (stopping && conns.empty()) stopped_signal.close();
}

// A second call returns at once. The set is copied so posting happens outside the lock. The
// acceptor is closed on its own strand. Busy connections are left to finish their current request:
// session then answers with keep-alive off and leaves its loop. Idle ones are closed, and
// WebSockets get a close frame with code 1001 on their strand.
void HttpServer::Impl::stop() {
    std::set<std::shared_ptr<ServerConn>> current;
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        stopping = true;
        current = conns;
        // With no connections, no unregister will ever close the signal, so it is closed here.
        if (conns.empty()) stopped_signal.close();
    }
    net::post(acceptor_strand, [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor.close(ignored);
    });
    for (const auto& conn : current) {
        net::post(conn->strand, [conn] {
            if (auto ws = conn->ws.lock()) {
                net::co_spawn(ws->strand, [ws]() -> net::awaitable<void> {
                    std::string reason = "server stopping";
                    co_await ws->enqueue(Outgoing::Close, std::move(reason), 1001);
                }, net::detached);
            } else if (conn->idle) {
                conn->lowest().close();
            }
        });
    }
}

// The TLS handshake has read_timeout to finish. A failed handshake only unregisters, and the
// stream goes away with the last reference to `c`.
net::awaitable<void> HttpServer::Impl::session(std::shared_ptr<ServerConn> c) {
    auto self = shared_from_this();
    if (options.tls) {
        c->tls = std::make_unique<TlsStream>(std::move(*c->tcp), options.tls->impl()->ctx);
        c->tcp.reset();
        c->lowest().expires_after(options.read_timeout);
        auto [ec] = co_await c->tls->async_handshake(net::ssl::stream_base::server, use_tuple);
        if (ec) {
            unregister(c);
            co_return;
        }
    }
    for (;;) {
        {
            std::lock_guard lock(mutex);
            // Checked before every request, so a kept-alive connection ends after the reply in
            // progress once stop is called.
            if (stopping) break;
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHttpServerHeaderLimit);
        parser.body_limit(options.body_limit);
        // Not idle when bytes are already buffered: a pipelined request has begun and must not be
        // cut off by stop.
        c->idle = c->buffer.size() == 0;
        c->lowest().expires_after(options.read_timeout);
        auto [header_ec, n1] = co_await on_stream(*c, [&](auto& s) { return http::async_read_header(s, c->buffer, parser, use_tuple); });
        c->idle = false;
        // Beast can report body_limit while reading the header, when a declared Content-Length
        // already exceeds the limit.
        if (header_ec == http::error::body_limit) {
            auto too_large = plain_response(413, "request body too large\n");
            co_await write_response(*c, std::move(too_large), false);
            break;
        }
        // A peer closing, a timeout or an abort end the connection quietly; any other parse error
        // gets a 400 first.
        if (header_ec) {
            if (header_ec != http::error::end_of_stream && header_ec != beast::error::timeout &&
                header_ec != net::error::operation_aborted && header_ec != net::error::eof) {
                auto bad = plain_response(400, "bad request\n");
                co_await write_response(*c, std::move(bad), false);
            }
            break;
        }
        // An upgraded connection never returns to this loop: it is unregistered once the WebSocket
        // handler is done.
        if (websocket::is_upgrade(parser.get())) {
            if (!options.websocket_handler) {
                auto refused = plain_response(400, "websocket upgrade not supported here\n");
                co_await write_response(*c, std::move(refused), false);
                break;
            }
            auto upgrade_request = parser.release();
            co_await upgrade(c, std::move(upgrade_request));
            unregister(c);
            co_return;
        }
        // The timer is reset, so the body gets its own full read_timeout after the header.
        c->lowest().expires_after(options.read_timeout);
        auto [body_ec, n2] = co_await on_stream(*c, [&](auto& s) { return http::async_read(s, c->buffer, parser, use_tuple); });
        if (body_ec == http::error::body_limit) {
            auto too_large = plain_response(413, "request body too large\n");
            co_await write_response(*c, std::move(too_large), false);
            break;
        }
        // Other body read errors end the connection without a reply.
        if (body_ec) break;

        auto msg = parser.release();
        HttpServerRequest request{std::string(msg.method_string()), std::string(msg.target()), headers_from(msg.base()),
                                  std::move(msg.body())};
        HttpResponse response;
        // A throwing handler becomes a 500 reply, so the client still receives an answer.
        try {
            response = co_await handler(std::move(request));
        } catch (const std::exception&) {
            response = plain_response(500, "internal error\n");
        }
        // keep_alive reflects the request's version and Connection field; it is forced off while
        // stopping, so the reply announces the close.
        bool keep_alive = msg.keep_alive();
        {
            std::lock_guard lock(mutex);
            keep_alive = keep_alive && !stopping;
        }
        // The loop ends when the write fails or either side wants the connection closed.
        if (!co_await write_response(*c, std::move(response), keep_alive) || !keep_alive) break;
    }
    // `tcp` is still set only on plain connections. Shutting down the send side first lets the
    // client see the end of the response before the socket is closed; TLS connections are closed
    // without a TLS shutdown.
    if (c->tcp) {
        beast::error_code ignored;
        c->tcp->socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    c->lowest().close();
    unregister(c);
}

// Returns true only when the whole response went out, which is what lets session reuse the
// connection. A fixed body gets a Content-Length from prepare_payload; a body_source is sent
// chunked, pulling pieces until it yields nullopt and then writing the last chunk.
net::awaitable<bool> HttpServer::Impl::write_response(ServerConn& c, HttpResponse response, bool keep_alive) {
    if (!response.body_source) {
        http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
        copy_headers_into(response.headers, res);
        res.body() = std::move(response.body);
        res.keep_alive(keep_alive);
        res.prepare_payload();
        c.lowest().expires_after(options.write_timeout);
        auto [ec, n] = co_await on_stream(c, [&](auto& s) { return http::async_write(s, res, use_tuple); });
        co_return !ec;
    }

    http::response<http::empty_body> res{static_cast<http::status>(response.status), 11};
    copy_headers_into(response.headers, res);
    res.keep_alive(keep_alive);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    c.lowest().expires_after(options.write_timeout);
    auto [hec, n0] = co_await on_stream(c, [&](auto& s) { return http::async_write_header(s, sr, use_tuple); });
    if (hec) co_return false;
    // Each piece gets its own write_timeout window, so a slow producer is timed per chunk rather
    // than over the whole body.
    for (;;) {
        std::optional<std::string> piece;
        try {
            piece = co_await response.body_source();
        } catch (const std::exception&) {
            co_return false;  // the body cannot be finished: the connection must not be reused
        }
        c.lowest().expires_after(options.write_timeout);
        if (!piece) {
            auto [ec, n] = co_await on_stream(c, [&](auto& s) { return net::async_write(s, http::make_chunk_last(), use_tuple); });
            co_return !ec;
        }
        // Skipped because a zero-size chunk would read on the wire as the final chunk.
        if (piece->empty()) continue;
        auto [ec, n] = co_await on_stream(c, [&](auto& s) {
            return net::async_write(s, http::make_chunk(net::buffer(*piece)), use_tuple);
        });
        if (ec) co_return false;
    }
}

// The WebSocket impl reuses the connection's strand and takes over its stream. The handshake is
// bounded by read_timeout; if it fails, session simply unregisters.
net::awaitable<void> HttpServer::Impl::upgrade(std::shared_ptr<ServerConn> c, http::request<http::string_body> req) {
    auto ws = std::make_shared<WebSocketConnection::Impl>(c->strand, options.websocket);
    ws->tls_context = options.tls;
    if (c->tls) ws->secure = std::make_unique<SecureWs>(std::move(*c->tls));
    else ws->plain = std::make_unique<PlainWs>(std::move(*c->tcp));
    // Bytes already read past the request stay in `c->buffer`: a client sends nothing before the
    // upgrade answer, so there are none.
    ws->lowest().expires_after(options.read_timeout);
    boost::system::error_code ec;
    if (ws->secure) std::tie(ec) = co_await ws->secure->async_accept(req, use_tuple);
    else std::tie(ec) = co_await ws->plain->async_accept(req, use_tuple);
    if (ec) co_return;
    start_server_websocket(ws);
    // Set only after the WebSocket is started, so stop finds a running connection it can close.
    c->ws = ws;
    // The handler receives method, target and headers of the upgrade request, with an empty body.
    HttpServerRequest request{std::string(req.method_string()), std::string(req.target()), headers_from(req.base()), {}};
    bool stopping_now;
    {
        std::lock_guard lock(mutex);
        stopping_now = stopping;
    }
    if (stopping_now) {
        // stop() may have looked before `c->ws` was set: close here, or the socket stays open.
        WebSocketConnection connection(ws);
        std::string reason = "server stopping";
        co_await ws->enqueue(Outgoing::Close, std::move(reason), 1001);
        co_return;
    }
    std::exception_ptr failed;
    // Exceptions from the handler are caught so they do not escape the detached session coroutine.
    try {
        WebSocketConnection connection(ws);
        auto task = options.websocket_handler(std::move(connection), std::move(request));
        co_await std::move(task);
    } catch (const std::exception&) {
        failed = std::current_exception();
    }
}

// The host must be a literal address; no name is resolved. reuse_address lets a restart bind a
// port still held by connections closing out. Any failing step skips the rest and the error names
// host:port.
Result<HttpServer> HttpServer::start(net::any_io_executor executor, HttpHandler handler, HttpServerOptions options) {
    auto impl = std::make_shared<Impl>(executor, std::move(handler), std::move(options));
    boost::system::error_code ec;
    auto address = net::ip::make_address(impl->options.host, ec);
    if (ec) return fail("invalid listen address '" + impl->options.host + "': " + ec.message());
    tcp::endpoint endpoint(address, impl->options.port);
    const std::string where = impl->options.host + ":" + std::to_string(impl->options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on " + where + ": " + ec.message());
    // Read back from the socket, so that a port of 0 resolves to the one actually bound.
    impl->port = impl->acceptor.local_endpoint(ec).port();
    // Spawned only once the acceptor is listening; the lambda's copy of `impl` keeps it alive for
    // the loop.
    net::co_spawn(impl->acceptor_strand, [impl] { return impl->accept_loop(); }, net::detached);
    return HttpServer(std::move(impl));
}

HttpServer::HttpServer(HttpServer&&) noexcept = default;
// Stops the server this handle owned before taking over the other one.
HttpServer& HttpServer::operator=(HttpServer&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
// Starts stopping but does not wait; use wait_stopped to wait for the connections to drain.
HttpServer::~HttpServer() {
    if (impl_) impl_->stop();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

// Built from the configured host, not a resolved name, together with the actually bound port.
std::string HttpServer::base_url() const {
    return std::string(impl_->options.tls ? "https://" : "http://") + impl_->options.host + ":" + std::to_string(impl_->port);
}

void HttpServer::stop() {
    if (impl_) impl_->stop();
}

// The local copy keeps Impl alive while waiting. Nothing is ever sent on the channel, so the
// receive completes, with an error that is ignored, only once stopped_signal is closed.
net::awaitable<void> HttpServer::wait_stopped() {
    auto impl = impl_;
    if (!impl) co_return;
    co_await impl->stopped_signal.async_receive(use_tuple);
}

}  // namespace zorv::platform
