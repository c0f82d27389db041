#include "connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace zorv::platform::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

bool Connection::looks_alive() {
    if (buffer.size() != 0) return false;
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    char c;
    ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

net::awaitable<Result<std::unique_ptr<Connection>>> open_connection(net::any_io_executor executor, const ParsedUrl& url,
                                                                   const std::optional<TlsContext>& tls,
                                                                   Deadline deadline) {
    using namespace net::experimental::awaitable_operators;
    const std::string where = url.host_header;

    tcp::resolver resolver(executor);
    net::steady_timer timer(executor);
    timer.expires_at(deadline.at);
    boost::system::error_code resolve_ec, timer_ec;
    const std::string port = std::to_string(url.port);
    auto raced = co_await (resolver.async_resolve(url.host, port,
                                                  net::redirect_error(net::use_awaitable, resolve_ec)) ||
                           timer.async_wait(net::redirect_error(net::use_awaitable, timer_ec)));
    if (raced.index() == 1) co_return fail(deadline.text);
    auto endpoints = std::get<0>(raced);
    if (resolve_ec) co_return fail("cannot resolve " + url.host + ": " + resolve_ec.message());

    auto conn = std::make_unique<Connection>();
    conn->origin = url.origin;
    conn->tcp = std::make_unique<TcpStream>(executor);
    conn->tcp->expires_at(deadline.at);
    auto connected = co_await conn->tcp->async_connect(endpoints, use_tuple);
    auto connect_ec = std::get<0>(connected);
    if (connect_ec == beast::error::timeout) co_return fail(deadline.text);
    if (connect_ec) co_return fail("connect to " + where + " failed: " + connect_ec.message());
    conn->tcp->socket().set_option(tcp::no_delay(true));

    if (url.tls) {
        if (!tls) co_return fail("no TLS context for " + where);
        conn->tls_context = tls;
        conn->tls = std::make_unique<TlsStream>(std::move(*conn->tcp), tls->impl()->ctx);
        conn->tcp.reset();
        if (auto ok = prepare_client_ssl(conn->tls->native_handle(), url.host); !ok) co_return std::unexpected(ok.error());
        conn->lowest().expires_at(deadline.at);
        auto [hs_ec] = co_await conn->tls->async_handshake(net::ssl::stream_base::client, use_tuple);
        if (hs_ec == beast::error::timeout) co_return fail(deadline.text);
        if (hs_ec)
            co_return fail("TLS handshake with " + where + " failed: " +
                           handshake_failure_text(conn->tls->native_handle(), hs_ec.message()));
    }
    conn->lowest().expires_never();
    co_return conn;
}

}  // namespace zorv::platform::detail
