// WebSocket connections (client ws:// and wss://, and the server kit's sessions): one reader that
// owns the socket's reads and is never cancelled, queued writes, pings answered automatically,
// close with code and reason. The next message is also a select branch, so an owner can wait on
// its socket, its commands and its timers at once without losing a message.
#pragma once

#include <zorv/platform/async_waker.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/tls.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zorv::platform {

enum class WebSocketMessageKind { Text, Binary, Ping, Pong, Close };

struct WebSocketMessage {
    std::string data;  // the payload; for Close, the peer's reason (its code is in peer_close())
    WebSocketMessageKind kind = WebSocketMessageKind::Text;
    // With `skip_oversized`: the whole size of a message larger than the limit, of which `data`
    // holds only the first `oversized_prefix` bytes; 0 for every other message.
    std::uint64_t oversized = 0;
};

struct WebSocketCloseInfo {
    std::uint16_t code = 0;
    std::string reason;
};

struct WebSocketOptions {
    // Name lookup, TCP connect, TLS handshake and the upgrade together.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // Keep-alive: when the peer has sent nothing for half of this while we are ready to read, a
    // ping is sent; after all of it the connection is dropped. Time during which incoming messages
    // wait untaken does not count. Zero turns keep-alive off.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Bound on sending the close frame and awaiting the peer's.
    std::chrono::milliseconds close_timeout = std::chrono::seconds(5);
    // A larger incoming message ends the connection, unless `skip_oversized` is set: such a
    // message is then read to its end without being kept and handed over as its first
    // `oversized_prefix` bytes, marked `oversized`, and the connection goes on.
    std::size_t max_message_size = 16 * 1024 * 1024;
    bool skip_oversized = false;
    std::size_t oversized_prefix = 64 * 1024;
    // Pings, pongs and the peer's close frame are also handed over as messages, in arrival order
    // (pings are answered all the same).
    bool control_frames = false;
    HttpHeaders headers;  // added to the upgrade request (e.g. Authorization)
    std::optional<TlsSettings> tls;  // the process-wide settings when unset
    NameResolver resolver;           // the system's when unset
};

// A failed connect (or read) by kind, for callers that decide whether trying again can help.
struct WebSocketError {
    enum class Kind {
        Io,                   // TCP connect or transfer failed (refused, reset, unreachable)
        Lookup,               // the host name did not resolve
        Timeout,              // the connect limit passed
        InvalidUrl,
        TlsSetup,             // our side's TLS context or server name could not be set up
        TlsHandshake,         // the TLS handshake failed; `tls` says how
        HandshakeIncomplete,  // the peer ended the connection before the upgrade was answered
        UpgradeDeclined,      // the server answered the upgrade with `http_status`
        HttpFormat,           // the upgrade answer is not well-formed HTTP
        Protocol,             // the upgrade answer breaks the WebSocket handshake rules
        SizeLimit,            // a message larger than max_message_size arrived
    };
    Kind kind = Kind::Io;
    TlsFailureKind tls = TlsFailureKind::Other;  // for TlsHandshake
    unsigned http_status = 0;                    // for UpgradeDeclined
    boost::system::error_code code;              // the underlying failure, when there is one
    std::string message;                         // the display text, as connect() gives it
};

// One WebSocket connection, owned by one holder (move-only). Dropping it aborts the connection and
// frees its state. Safe to call from any coroutine. A cancelled wait ends with operation_aborted;
// a cancelled receive takes nothing, a cancelled send may or may not have been written.
class WebSocketConnection {
public:
    struct Impl;

    // Ready with the next incoming message, in order; once the connection has ended and every
    // message was taken, with the error naming how it ended (on every later look too).
    class MessageBranch {
    public:
        using value_type = Result<WebSocketMessage>;
        std::optional<value_type> try_take();
        void arm(const std::shared_ptr<Waker>& w);
        void disarm(const std::shared_ptr<Waker>& w);

    private:
        friend class WebSocketConnection;
        explicit MessageBranch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        std::shared_ptr<Impl> impl_;
    };

    static boost::asio::awaitable<Result<WebSocketConnection>> connect(std::string url, WebSocketOptions options = {});
    // The same, failing with the kind of failure.
    static boost::asio::awaitable<std::expected<WebSocketConnection, WebSocketError>> connect_typed(
        std::string url, WebSocketOptions options = {});

    WebSocketConnection() = default;  // not connected: every operation fails
    WebSocketConnection(WebSocketConnection&&) noexcept;
    WebSocketConnection& operator=(WebSocketConnection&&) noexcept;
    ~WebSocketConnection();

    // The next incoming message (as the branch). One receiver at a time.
    boost::asio::awaitable<Result<WebSocketMessage>> receive();
    MessageBranch message_branch() const;
    // A queued message without waiting, if any.
    std::optional<WebSocketMessage> try_receive();

    // Queues a message and waits until it was written (or failed).
    boost::asio::awaitable<Result<void>> send(std::string text);
    boost::asio::awaitable<Result<void>> send_binary(std::string data);
    // A ping with up to 125 bytes of payload; the peer's pong shows with control_frames.
    boost::asio::awaitable<Result<void>> ping(std::string payload = {});
    // Sends a close frame after queued messages (code 0: a close frame without status code) and
    // waits for the peer's close, within the close timeout. receive() then reports the close.
    boost::asio::awaitable<Result<void>> close(std::uint16_t code = 1000, std::string reason = {});
    // Drops the TCP connection without a close handshake.
    void abort();

    // The close frame the peer sent, once one arrived.
    std::optional<WebSocketCloseInfo> peer_close() const;
    bool is_open() const;

    // Connection states alive in this process, client and server sides (for tests and diagnostics).
    static std::size_t live_connections();

    explicit WebSocketConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::platform
