// The state behind a WebSocketConnection, shared by the client's connect and the server kit.
#pragma once

#include "connection.hpp"

#include <zorv/platform/channel.hpp>
#include <zorv/platform/websocket.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace zorv::platform {

namespace ws_detail {
namespace net = boost::asio;
using Strand = net::strand<net::any_io_executor>;
using PlainWs = boost::beast::websocket::stream<detail::TcpStream>;
using SecureWs = boost::beast::websocket::stream<detail::TlsStream>;

struct Outgoing {
    enum Kind { Text, Binary, Ping, Close } kind = Text;
    std::string data;
    std::uint16_t code = 0;
    OneShot<boost::system::error_code>::Sender done;  // unset for our own keep-alive pings
};
}  // namespace ws_detail

// One reader coroutine owns every read of the stream and one writer coroutine every write; both
// run on `strand`. Incoming messages wait in `inbox` for the holder; the reader reads the next one
// only while the inbox has room, so memory stays bounded and nothing is read that cannot be kept.
struct WebSocketConnection::Impl : std::enable_shared_from_this<Impl> {
    Impl(ws_detail::Strand strand, WebSocketOptions options);
    ~Impl();

    ws_detail::Strand strand;
    WebSocketOptions options;
    std::optional<TlsContext> tls_context;  // outlives `secure`
    std::unique_ptr<ws_detail::PlainWs> plain;
    std::unique_ptr<ws_detail::SecureWs> secure;

    // Guarded by `mutex`: the inbox and how the connection ended.
    mutable std::mutex mutex;
    std::deque<WebSocketMessage> inbox;
    std::size_t inbox_bytes = 0;
    std::size_t inbox_control = 0;  // pings, pongs and closes among the queued messages
    WaiterList receivers;
    std::optional<Error> failure;  // how the connection ended, once it has
    bool ended = false;
    bool holder_gone = false;
    bool close_sent = false;
    bool writer_done = false;
    std::optional<WebSocketCloseInfo> peer_close;
    std::atomic<bool> open{true};
    std::shared_ptr<Waker> room = Waker::make();  // the reader waits here for room in the inbox

    Channel<ws_detail::Outgoing>::Sender outgoing_tx;
    Channel<ws_detail::Outgoing>::Receiver outgoing_rx;
    Signal stop;  // the writer ends: the connection ended or its holder is gone

    // Keep-alive, touched on `strand` only.
    boost::asio::steady_timer idle_timer;
    bool reading = false;  // a read is pending: the peer's silence counts
    bool idle_armed = false;
    bool ping_sent = false;
    bool timed_out = false;
    detail::Clock::time_point last_traffic{};

    detail::TcpStream& lowest();
    // Applies the keep-alive, size and control options and starts reader and writer.
    void start(boost::beast::role_type role);
    boost::asio::awaitable<void> reader();
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<Result<void>> enqueue(ws_detail::Outgoing::Kind kind, std::string data, std::uint16_t code);
    // The holder dropped its handle: abort and let the reader and writer end.
    void release();

    bool has_room() const;  // caller holds `mutex`
    void push(WebSocketMessage message);
    void push_control(WebSocketMessageKind kind, std::string payload);
    std::optional<Result<WebSocketMessage>> take();
    Error end_error() const;  // caller holds `mutex`

    void begin_reading();
    void on_traffic();
    void schedule_idle(detail::Clock::time_point at);
    void on_idle(const boost::system::error_code& ec);
    void finish(boost::system::error_code ec);
    void close_socket();
};

// Applies the server-side options to an accepted connection and starts its reader and writer.
void start_server_websocket(const std::shared_ptr<WebSocketConnection::Impl>& impl);

}  // namespace zorv::platform
