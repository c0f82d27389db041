/*
 * Finds a helper's bearer token and talks to the token broker. Environment values pass through
 * env_value, which trims them and wipes the raw copy. token_source_from_env ranks direct tokens
 * above the broker pair, and resolve_helper_token either copies a direct token or calls
 * fetch_token_with_retry. A broker fetch runs parse_broker_url, builds the GET request, hands it
 * to detail::exchange, then runs parse_broker_reply and read_token_body, wiping the reply and the
 * parsed strings on the way out. parse_broker_url accepts only literal loopback addresses with a
 * nonzero port.
 */
#include <zorv/token_broker/lib.hpp>

#include "broker_socket.hpp"

#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <thread>

namespace zorv::token_broker {

namespace pf = platform;
namespace uni = platform::unicode;
namespace json = platform::json;

// The return after the switch is reached only for a kind value outside the enum.
std::string to_string(const TokenBrokerError& e) {
    switch (e.kind) {
    case TokenBrokerError::Kind::InvalidUrl: return "invalid token broker URL: " + e.reason;
    case TokenBrokerError::Kind::Unreachable: return "token broker unreachable: " + e.reason;
    case TokenBrokerError::Kind::HttpStatus: return "token broker returned HTTP " + std::to_string(e.status);
    case TokenBrokerError::Kind::InvalidResponse: return "invalid token broker response: " + e.reason;
    }
    return {};
}

// A value that is not valid UTF-8, or is all white space, yields nothing; in every case the raw
// copy is wiped before returning.
std::optional<pf::SecretString> env_value(const pf::EnvLookup& env, const std::string& name) {
    auto raw = env(name);
    if (!raw) return std::nullopt;
    std::optional<pf::SecretString> out;
    if (uni::is_valid_utf8(*raw))
        if (auto trimmed = uni::trim(*raw); !trimmed.empty()) out.emplace(trimmed);
    pf::wipe(*raw);
    return out;
}

// Blank or non-UTF-8 token variables are skipped as if unset, so a blank ZORV_BOT_TOKEN falls
// through to ZORV_ACCESS_TOKEN.
std::optional<TokenSource> token_source_from_env(const pf::EnvLookup& env) {
    if (auto t = env_value(env, "ZORV_BOT_TOKEN")) return BotToken{std::move(*t)};
    if (auto t = env_value(env, "ZORV_ACCESS_TOKEN")) return AccessToken{std::move(*t)};
    auto url = env_value(env, "ZORV_TOKEN_BROKER_URL");
    auto secret = env_value(env, "ZORV_TOKEN_BROKER_SECRET");
    if (url && secret) return BrokerSource{std::string(url->expose()), std::move(*secret)};
    return std::nullopt;
}

// Direct tokens are returned as copies; for the broker, the fetched expires_at is dropped and only
// the token is returned.
BrokerResult<pf::SecretString> resolve_helper_token(const TokenSource& source) {
    if (const auto* b = std::get_if<BotToken>(&source)) return b->token;
    if (const auto* a = std::get_if<AccessToken>(&source)) return a->token;
    const auto& broker = std::get<BrokerSource>(source);
    auto fetched = fetch_token_with_retry(broker.url, broker.secret, kBrokerLimit);
    if (!fetched) return std::unexpected(fetched.error());
    return std::move(fetched->token);
}

namespace {

// Digits only, so signs and spaces are refused before from_chars; from_chars still fails on values
// over 65535, such as "70000".
std::optional<std::uint16_t> parse_u16(std::string_view digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint16_t port = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return port;
}

}  // namespace

BrokerResult<BrokerAddress> parse_broker_url(std::string_view url) {
    const std::string_view trimmed = uni::trim(url);
    if (trimmed.size() < 7 || !trimmed.starts_with("http://"))
        return std::unexpected(TokenBrokerError::invalid_url("must start with http://"));
    std::string_view rest = trimmed.substr(7);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find_first_of("/@") != std::string_view::npos)
        return std::unexpected(TokenBrokerError::invalid_url("must be an origin"));

    const auto not_literal = std::unexpected(TokenBrokerError::invalid_url("must be <loopback-ip>:<port>"));
    const auto not_loopback = std::unexpected(TokenBrokerError::invalid_url("must be a loopback address with a port"));
    BrokerAddress out;
    std::uint16_t port = 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (rest.starts_with('[')) {
        const auto close = rest.find("]:");
        if (close == std::string_view::npos) return not_literal;
        const std::string ip(rest.substr(1, close - 1));
        auto p = parse_u16(rest.substr(close + 2));
        in6_addr a6{};
        if (!p || ::inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return not_literal;
        port = *p;
        // Port 0 parses but is refused with the loopback-with-port message.
        if (std::memcmp(&a6, &in6addr_loopback, sizeof a6) != 0 || port == 0) return not_loopback;
        auto& sa = reinterpret_cast<sockaddr_in6&>(out.address);
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = a6;
        sa.sin6_port = htons(port);
        out.length = sizeof(sockaddr_in6);
        ::inet_ntop(AF_INET6, &a6, text, sizeof text);
        // The Host text is rebuilt from the parsed address, for example [::1]:4711, not copied
        // from the URL.
        out.host = "[" + std::string(text) + "]:" + std::to_string(port);
        return out;
    }
    // rfind takes the last colon. An address part that still holds a colon is then refused, so an
    // unbracketed IPv6 address never reaches the IPv4 parse.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return not_literal;
    const std::string ip(rest.substr(0, colon));
    auto p = parse_u16(rest.substr(colon + 1));
    in_addr a4{};
    if (!p || ip.find(':') != std::string::npos || ::inet_pton(AF_INET, ip.c_str(), &a4) != 1) return not_literal;
    port = *p;
    if ((ntohl(a4.s_addr) >> 24) != 127 || port == 0) return not_loopback;
    auto& sa = reinterpret_cast<sockaddr_in&>(out.address);
    sa.sin_family = AF_INET;
    sa.sin_addr = a4;
    sa.sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    ::inet_ntop(AF_INET, &a4, text, sizeof text);
    out.host = std::string(text) + ":" + std::to_string(port);
    return out;
}

// The head ends at the first blank line, and the body is everything after it; no Content-Length is
// consulted.
BrokerResult<std::string_view> parse_broker_reply(std::string_view reply) {
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::unexpected(TokenBrokerError::invalid_response("missing header terminator"));
    const std::string_view head = reply.substr(0, end);
    if (!uni::is_valid_utf8(head)) return std::unexpected(TokenBrokerError::invalid_response("non-UTF-8 headers"));
    if (head.empty()) return std::unexpected(TokenBrokerError::invalid_response("empty"));
    // Only the first line is the status line, with any trailing CR removed; a head with no newline
    // is taken whole as the status line.
    std::string_view status_line = head.substr(0, head.find('\n'));
    if (head.find('\n') != std::string_view::npos && status_line.ends_with('\r')) status_line.remove_suffix(1);

    // The first two words, split at runs of white space.
    std::string_view words[2];
    std::size_t found = 0, pos = 0;
    // Splits on any Unicode white space, not only spaces, and takes at most two words; a line with
    // one word leaves words[1] empty, which then fails as a bad status.
    while (found < 2 && pos < status_line.size()) {
        auto d = uni::decode_utf8(status_line, pos);
        if (uni::is_white_space(d.code_point)) {
            pos += d.length;
            continue;
        }
        const std::size_t start = pos;
        while (pos < status_line.size()) {
            d = uni::decode_utf8(status_line, pos);
            if (uni::is_white_space(d.code_point)) break;
            pos += d.length;
        }
        words[found++] = status_line.substr(start, pos - start);
    }
    // Needs "HTTP/1." followed by at least one more character: "HTTP/1.1" passes, while "HTTP/1."
    // and "HTTP/2" fail.
    if (words[0].size() < 7 || !words[0].starts_with("HTTP/1."))
        return std::unexpected(TokenBrokerError::invalid_response("not HTTP/1.x"));
    std::string_view digits = words[1];
    // One leading + is accepted, so "+200" reads as 200.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto status = parse_u16(digits);
    if (!status) return std::unexpected(TokenBrokerError::invalid_response("bad status"));
    // Any other parsed status, including other 2xx codes, becomes HttpStatus, which
    // fetch_token_with_retry inspects for 429 and 5xx.
    if (*status != 200) return std::unexpected(TokenBrokerError::http_status(*status));
    // end + 4 skips the CRLFCRLF.
    return reply.substr(end + 4);
}

// The parsed copy of the token is wiped before the value goes.
BrokerResult<FetchedToken> read_token_body(std::string_view body) {
    const auto refused = std::unexpected(TokenBrokerError::invalid_response("body is not a token JSON object"));
    auto parsed = json::parse(body);
    if (!parsed) return refused;
    // Zeros every top-level string member in place on each return after a successful parse, the
    // refusals below included.
    struct WipeStrings {
        json::value& v;
        ~WipeStrings() {
            if (!v.is_object()) return;
            for (auto& member : v.get_object())
                if (member.value().is_string()) {
                    auto& s = member.value().get_string();
                    pf::secure_zero(s.data(), s.size());
                }
        }
    } wipe_parsed{*parsed};
    if (!parsed->is_object()) return refused;
    const auto& obj = parsed->get_object();
    const auto* token = obj.if_contains("token");
    if (!token || !token->is_string()) return refused;
    FetchedToken out;
    // An absent expires_at leaves the value empty; a present one must be an int64, so strings or
    // fractions are refused.
    if (const auto* expires = json::find(obj, "expires_at")) {
        if (!expires->is_int64()) return refused;
        out.expires_at = expires->get_int64();
    }
    // The token is copied into a SecretString before the guard zeroes the parsed string on return.
    out.token = pf::SecretString(std::string_view(token->get_string()));
    return out;
}

BrokerResult<FetchedToken> broker_fetch_token(std::string_view url, const pf::SecretString& secret,
                                              std::chrono::milliseconds limit) {
    auto address = parse_broker_url(url);
    if (!address) return std::unexpected(address.error());
    // The secret goes into the request text, which exchange wipes after sending.
    std::string request = "GET /token HTTP/1.1\r\nHost: " + address->host + "\r\nAuthorization: Bearer ";
    request.append(secret.expose());
    request += "\r\nConnection: close\r\n\r\n";
    // 1024 is the starting reply capacity.
    auto reply = detail::exchange(*address, request, limit, 1024);
    if (!reply) return std::unexpected(reply.error());
    struct WipeReply {
        std::string& r;
        ~WipeReply() { pf::wipe(r); }
    } wipe_reply{*reply};
    auto body = parse_broker_reply(*reply);
    if (!body) return std::unexpected(body.error());
    // read_token_body copies the token out before the reply guard wipes the bytes that body points
    // into.
    return read_token_body(*body);
}

BrokerResult<FetchedToken> fetch_token_with_retry(std::string_view url, const pf::SecretString& secret,
                                                  std::chrono::milliseconds limit) {
    auto first = broker_fetch_token(url, secret, limit);
    if (first) return first;
    const auto& e = first.error();
    // Only connection failures, 429 and 5xx are retried; InvalidUrl, InvalidResponse and statuses
    // such as 401 return the first result at once.
    const bool again = e.kind == TokenBrokerError::Kind::Unreachable ||
                       (e.kind == TokenBrokerError::Kind::HttpStatus && (e.status == 429 || e.status >= 500));
    if (!again) return first;
    std::this_thread::sleep_for(kRetryPause);
    // The second result is returned as it is, whatever its kind.
    return broker_fetch_token(url, secret, limit);
}

}  // namespace zorv::token_broker
