// The state behind a WebSocketConnection, shared by the client's connect and the server kit.
#pragma once

#include "connection.hpp"

#include <zorv/platform/websocket.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace zorv::platform {

namespace ws_detail {
namespace net = boost::asio;
using Strand = net::strand<net::any_io_executor>;
using PlainWs = boost::beast::websocket::stream<detail::TcpStream>;
using SecureWs = boost::beast::websocket::stream<detail::TlsStream>;
using Done = net::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Outgoing {
    enum Kind { Text, Binary, Close } kind = Text;
    std::string data;
    std::uint16_t code = 0;
    std::shared_ptr<Done> done;
};
}  // namespace ws_detail

struct WebSocketConnection::Impl : std::enable_shared_from_this<Impl> {
    Impl(ws_detail::Strand strand, WebSocketOptions options);

    ws_detail::Strand strand;
    WebSocketOptions options;
    std::optional<TlsContext> tls_context;  // outlives `secure`
    std::unique_ptr<ws_detail::PlainWs> plain;
    std::unique_ptr<ws_detail::SecureWs> secure;

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WebSocketMessage)> incoming;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ws_detail::Outgoing)> outgoing;

    mutable std::mutex mutex;
    std::optional<Error> failure;  // how the connection ended
    bool end_taken = false;        // the receiver has seen the end
    bool writer_done = false;
    bool close_sent = false;
    std::optional<WebSocketCloseInfo> peer_close;
    std::set<std::shared_ptr<ws_detail::Done>> pending;  // senders waiting for their write
    std::atomic<bool> open{true};

    detail::TcpStream& lowest();
    // Applies the keep-alive and size options (after the handshake) and starts reader and writer.
    void start();
    boost::asio::awaitable<void> reader();
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<Result<void>> enqueue(ws_detail::Outgoing::Kind kind, std::string data, std::uint16_t code);
    void finish_writer();
};

}  // namespace zorv::platform

namespace zorv::platform {
// Applies the server-side options to an accepted connection and starts its reader and writer.
void start_server_websocket(const std::shared_ptr<WebSocketConnection::Impl>& impl);
}  // namespace zorv::platform
