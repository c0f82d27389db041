// Shared pieces of the broker tests: the replies without body, a 200 reply around a body, and the
// port of a broker's address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::acp::testing {

inline std::string bodiless_reply(unsigned code, std::string_view reason) {
    return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
inline const std::string k400 = bodiless_reply(400, "Bad Request");
inline const std::string k401 = bodiless_reply(401, "Unauthorized");
inline const std::string k403 = bodiless_reply(403, "Forbidden");
inline const std::string k404 = bodiless_reply(404, "Not Found");
inline const std::string k429 = bodiless_reply(429, "Too Many Requests");
inline const std::string k500 = bodiless_reply(500, "Internal Server Error");

inline std::string ok_reply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The port of "127.0.0.1:<port>".
inline std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

}  // namespace zorv::acp::testing
