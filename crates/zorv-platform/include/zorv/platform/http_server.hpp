// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for loopback brokers, the OAuth
// redirect and test fixtures; it can also accept WebSocket upgrades on the same port.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/tls.hpp>
#include <zorv/platform/websocket.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform {

struct HttpServerRequest {
    std::string method;
    std::string target;  // origin form: path and query, as sent
    HttpHeaders headers;
    std::string body;

    std::string_view path() const;   // target before '?'
    std::string_view query() const;  // target after '?', without it
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpServerRequest)>;
// Runs for each accepted upgrade; the connection ends when the handler drops it.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketConnection, HttpServerRequest)>;

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::size_t body_limit = 16 * 1024 * 1024;
    // Wait for (the rest of) a request, and for a response write, before the connection is dropped.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    std::optional<TlsContext> tls;        // serve https / wss with this server context
    WebSocketHandler websocket_handler;   // upgrades are refused (400) when unset
    WebSocketOptions websocket;           // idle timeout and message limit of accepted sockets
};

class HttpServer {
public:
    // Binds and starts accepting at once; the handler runs once per request, one connection per
    // coroutine. A handler exception becomes a 500.
    static Result<HttpServer> start(boost::asio::any_io_executor executor, HttpHandler handler,
                                    HttpServerOptions options = {});

    HttpServer(HttpServer&&) noexcept;
    HttpServer& operator=(HttpServer&&) noexcept;
    ~HttpServer();  // stop()

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string base_url() const;

    // Stops accepting and closes idle connections; requests in progress are answered, then their
    // connections close. WebSocket sessions get a 1001 close.
    void stop();
    // Completes once every connection has ended after stop().
    boost::asio::awaitable<void> wait_stopped();

    struct Impl;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// True when `authorization` is "Bearer <secret>" (scheme case-insensitive), compared in constant
// time. An empty secret never matches.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view secret);
inline bool bearer_matches(const HttpHeaders& headers, std::string_view secret) {
    return bearer_matches(headers.get("Authorization"), secret);
}

}  // namespace zorv::platform
