// Pieces shared by the HTTP client, the server kit and the WebSocket sources.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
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

}  // namespace zorv::platform::detail
