// Pieces shared by the HTTP client, the server kit and the WebSocket sources.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorv::platform::detail {

struct ParsedUrl {
    std::string scheme;       // lower case
    bool tls = false;         // https / wss
    std::string host;         // for resolving and certificate checks (IPv6 without brackets)
    std::string host_header;  // as the Host field carries it
    std::uint16_t port = 0;
    std::string target;       // path and query, "/" at least
    std::string origin;       // scheme://host:port, the pool key
    std::string display;      // scheme://host[:port]/path, no query: safe for error texts
};

// Accepts http/https, or ws/wss when `websocket` is set.
Result<ParsedUrl> parse_url(std::string_view url, bool websocket);

// "10s", "250ms".
std::string format_duration(std::chrono::milliseconds d);

void copy_headers_into(const HttpHeaders& from, boost::beast::http::fields& to);
HttpHeaders headers_from(const boost::beast::http::fields& from);

// Awaits `op` run on `strand`, and forwards a cancel of the caller to it. (co_spawn's own forwarding
// posts a pointer into a handler that the op's completion frees, so a cancel that meets the
// completion used freed memory: here the signal is shared by both sides.)
template <class T>
boost::asio::awaitable<T> await_on_strand(boost::asio::strand<boost::asio::any_io_executor> strand,
                                          boost::asio::awaitable<T> op) {
    namespace net = boost::asio;
    auto signal = std::make_shared<net::cancellation_signal>();
    net::cancellation_state state = co_await net::this_coro::cancellation_state;
    struct Forwarding {
        net::cancellation_slot outer;
        ~Forwarding() {
            if (outer.is_connected()) outer.clear();
        }
    } forwarding{state.slot()};
    if (forwarding.outer.is_connected())
        forwarding.outer.assign([signal, strand](net::cancellation_type type) {
            net::post(strand, [signal, type] { signal->emit(type); });
        });
    co_return co_await net::co_spawn(strand, std::move(op), net::bind_cancellation_slot(signal->slot(), net::use_awaitable));
}

}  // namespace zorv::platform::detail
