// One client transport (TCP, or TLS over TCP) and how it is opened within a deadline.
#pragma once

#include "http_internal.hpp"
#include "tls_internal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorv::platform::detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A point in time and the error (text and kind) to give when it passes first.
struct Deadline {
    Clock::time_point at;
    std::string text;
    FailureKind kind = FailureKind::Timeout;
};
inline const Deadline& earlier(const Deadline& a, const Deadline& b) { return b.at < a.at ? b : a; }

// The clients never cancel their own operations (their limits end I/O as timeouts), so an aborted
// operation means the caller was cancelled: that ends the caller as cancellation, not as an error.
inline void rethrow_cancel(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The executor under a strand (or `ex` itself): a connection's own strand is made from it, so that
// its I/O never waits for the strand of the task that opened it.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

// Room kept for reading from a connection: the most a stream hands over per piece.
inline constexpr std::size_t kReadBufferBytes = 16 * 1024;

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Connection {
    std::string origin;
    std::optional<TlsContext> tls_context;  // keeps the SSL_CTX alive while `tls` uses it
    std::unique_ptr<TcpStream> tcp;
    std::unique_ptr<TlsStream> tls;
    boost::beast::flat_buffer buffer;
    Clock::time_point idle_since{};
    bool reused = false;
    // While pooled: the key of its pool entry and the timer that ends its idle life.
    std::uint64_t pool_id = 0;
    std::unique_ptr<boost::asio::steady_timer> idle_timer;

    TcpStream& lowest() { return tls ? boost::beast::get_lowest_layer(*tls) : *tcp; }
    // False when the peer has closed or sent something unasked while the connection was idle.
    bool looks_alive();
};

// Which step of opening a connection failed, with the underlying code, for callers that classify
// failures (retry or give up) rather than only show them.
struct OpenFailure {
    enum class Step { Lookup, Timeout, Connect, TlsSetup, TlsHandshake };
    Step step = Step::Connect;
    boost::system::error_code code;
    TlsFailureKind tls = TlsFailureKind::Other;  // for TlsHandshake
};

// Looks the host up (through `resolver` when set), connects and, for TLS, handshakes with SNI
// and host-name verification, on `executor`. The deadline and a cancel of the caller end the wait
// at once, the lookup included; an abandoned lookup finishes in the background. A failure's kind
// is the deadline's for a passed deadline, Connect for a failed lookup, connect or handshake, Other
// for our own TLS setup; `failure` (when given) says which step failed and with what code.
boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open_connection(boost::asio::any_io_executor executor,
                                                                            const ParsedUrl& url,
                                                                            const std::optional<TlsContext>& tls,
                                                                            Deadline deadline,
                                                                            const NameResolver& resolver,
                                                                            OpenFailure* failure = nullptr);

}  // namespace zorv::platform::detail
