// WebSocket connections (client ws:// and wss://, and the server kit's sessions): one reader
// that is never cancelled, queued writes, automatic ping/pong, close with code and reason.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/tls.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorv::platform {

struct WebSocketMessage {
    std::string data;
    bool binary = false;
};

struct WebSocketCloseInfo {
    std::uint16_t code = 0;
    std::string reason;
};

struct WebSocketOptions {
    // Resolving, TCP connect, TLS handshake and the upgrade together.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // Without traffic for half of this a ping is sent; without any for all of it the connection
    // is dropped. Zero turns keep-alive off.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Bound on sending the close frame and awaiting the peer's.
    std::chrono::milliseconds close_timeout = std::chrono::seconds(5);
    std::size_t max_message_size = 16 * 1024 * 1024;
    HttpHeaders headers;  // added to the upgrade request (e.g. Authorization)
    std::optional<TlsSettings> tls;  // the process-wide settings when unset
};

// One WebSocket connection, owned by one holder (move-only). Dropping it aborts the connection.
// Safe to call from any coroutine; calls are serialised on the connection's strand.
class WebSocketConnection {
public:
    static boost::asio::awaitable<Result<WebSocketConnection>> connect(std::string url, WebSocketOptions options = {});

    WebSocketConnection() = default;  // not connected: every operation fails
    WebSocketConnection(WebSocketConnection&&) noexcept;
    WebSocketConnection& operator=(WebSocketConnection&&) noexcept;
    ~WebSocketConnection();

    // The next incoming message, in order. Once the connection has ended and every queued message
    // was taken, an error naming how it ended. One receiver at a time. A wait cancelled while
    // blocked takes nothing; one raced by Asio's `||` may drop the message it just took.
    boost::asio::awaitable<Result<WebSocketMessage>> receive();
    // A queued message without waiting, if any.
    std::optional<WebSocketMessage> try_receive();

    // Queues a message and waits until it was written (or failed).
    boost::asio::awaitable<Result<void>> send(std::string text);
    boost::asio::awaitable<Result<void>> send_binary(std::string data);
    // Sends a close frame after queued messages and waits for the peer's close (within the close
    // timeout). receive() then reports the close.
    boost::asio::awaitable<Result<void>> close(std::uint16_t code = 1000, std::string reason = {});
    // Drops the TCP connection without a close handshake.
    void abort();

    // The close frame the peer sent, once one arrived.
    std::optional<WebSocketCloseInfo> peer_close() const;
    bool is_open() const;

    struct Impl;
    explicit WebSocketConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::platform
