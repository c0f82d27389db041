// The git helpers' client of the harness's token broker: where a helper's bearer token comes from
// (the environment, or `GET /token` on the loopback broker), with one retry for a broker that is
// down or busy. Synchronous: plain sockets with time limits, on the calling thread.
#pragma once

#include <zorv/platform/env.hpp>
#include <zorv/platform/secret.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::token_broker {

// The failure of either broker client. Display texts: "invalid token broker URL: {}", "token broker
// unreachable: {}", "token broker returned HTTP {}", "invalid token broker response: {}".
struct TokenBrokerError {
    enum class Kind { InvalidUrl, Unreachable, HttpStatus, InvalidResponse };
    Kind kind;
    std::string reason;       // every kind but HttpStatus
    std::uint16_t status = 0;  // HttpStatus

    static TokenBrokerError invalid_url(std::string r) { return {Kind::InvalidUrl, std::move(r)}; }
    static TokenBrokerError unreachable(std::string r) { return {Kind::Unreachable, std::move(r)}; }
    static TokenBrokerError http_status(std::uint16_t s) { return {Kind::HttpStatus, {}, s}; }
    static TokenBrokerError invalid_response(std::string r) { return {Kind::InvalidResponse, std::move(r)}; }
    friend bool operator==(const TokenBrokerError&, const TokenBrokerError&) = default;
};
std::string to_string(const TokenBrokerError& e);

template <class T>
using BrokerResult = std::expected<T, TokenBrokerError>;

// Each client call waits at most this long to connect, and as long again for each read and write.
inline constexpr std::chrono::milliseconds kBrokerLimit{5000};
// Pause before the one retry of a token fetch.
inline constexpr std::chrono::milliseconds kRetryPause{250};
// A broker reply is refused beyond this size.
inline constexpr std::size_t kMaxBrokerReply = 4096;

struct BotToken {
    platform::SecretString token;
};
struct AccessToken {
    platform::SecretString token;
};
struct BrokerSource {
    std::string url;
    platform::SecretString secret;
};
using TokenSource = std::variant<BotToken, AccessToken, BrokerSource>;

// A variable counts when it is set, UTF-8 and not blank; its value trimmed of white space. Copies
// made on the way are wiped.
std::optional<platform::SecretString> env_value(const platform::EnvLookup& env, const std::string& name);

// ZORV_BOT_TOKEN, else ZORV_ACCESS_TOKEN, else the pair ZORV_TOKEN_BROKER_URL and
// ZORV_TOKEN_BROKER_SECRET (one of the two alone counts as nothing).
std::optional<TokenSource> token_source_from_env(const platform::EnvLookup& env = platform::process_env());

// A copy of a direct token, or the broker's token (5-second limits, one retry).
BrokerResult<platform::SecretString> resolve_helper_token(const TokenSource& source);

// The broker's socket address and the Host text that names it.
struct BrokerAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string host;  // "127.0.0.1:4711" or "[::1]:4711"
};
// "http://" and a loopback origin with a port: 127.x.y.z or [::1], no name, no path.
BrokerResult<BrokerAddress> parse_broker_url(std::string_view url);

// The body of a 200 reply, HttpStatus for any other status, InvalidResponse for bytes that are no
// HTTP/1.x reply. The body runs to the end of `reply`.
BrokerResult<std::string_view> parse_broker_reply(std::string_view reply);

struct FetchedToken {
    platform::SecretString token;
    std::optional<std::int64_t> expires_at;
};
// The body of the broker's 200 reply: {"token": "...", "expires_at": n|null}; InvalidResponse
// for anything else.
BrokerResult<FetchedToken> read_token_body(std::string_view body);

// One `GET /token` on a fresh connection.
BrokerResult<FetchedToken> broker_fetch_token(std::string_view url, const platform::SecretString& secret,
                                              std::chrono::milliseconds limit);
// The same, tried once more after kRetryPause when the broker is unreachable, busy (429) or failing
// (5xx); the second result is final.
BrokerResult<FetchedToken> fetch_token_with_retry(std::string_view url, const platform::SecretString& secret,
                                                  std::chrono::milliseconds limit);

}  // namespace zorv::token_broker
