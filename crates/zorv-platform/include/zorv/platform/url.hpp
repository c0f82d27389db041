// Absolute URLs read and written as the WHATWG URL Standard does: hosts of the special schemes
// through "domain to ASCII" (UTS #46, non-transitional, by libidn2), IPv4 number forms and
// compressed IPv6, percent-decoding, default ports dropped, dot segments resolved; the `file`
// scheme's rules; opaque hosts of other schemes kept as written. No base URLs.
#pragma once

#include <zorv/platform/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform {

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
public:
    static Result<Url> parse(std::string_view text);

    // The whole URL, serialised.
    [[nodiscard]] const std::string& href() const noexcept { return href_; }
    // Lower case, without the ":".
    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    [[nodiscard]] bool is_special() const noexcept;
    [[nodiscard]] const std::string& username() const noexcept { return username_; }
    [[nodiscard]] const std::string& password() const noexcept { return password_; }
    // The serialised host (IPv6 in brackets); none for a URL without one.
    [[nodiscard]] const std::optional<std::string>& host() const noexcept { return host_; }
    // The port when written and not the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
    // The port, else the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const noexcept;
    // host, then ":port" when there is a port: what the standard calls `host`.
    [[nodiscard]] std::string host_and_port() const;
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // Without the "?" / "#"; none when absent, empty when the mark stands alone.
    [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    // "scheme://host[:port]" for the special schemes, "null" otherwise.
    [[nodiscard]] std::string origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    std::string href_, scheme_, username_, password_, path_;
    std::optional<std::string> host_, query_, fragment_;
    std::optional<std::uint16_t> port_;
};

// The relay's HTTP base URL from its WebSocket URL: every "wss://" becomes "https://", then every
// "ws://" becomes "http://" (case-sensitive, anywhere in the text), then trailing "/" are removed.
std::string relay_http_base_url(std::string_view relay_url);

}  // namespace zorv::platform
