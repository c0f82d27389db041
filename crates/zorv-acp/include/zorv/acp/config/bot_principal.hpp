// Who the bot is in token mode: GET /auth/me with the bot token (its ladder of retries, its failure
// classes), and the start-up step that looks the principal up and then resolves the configuration.
// The class of a failed token-endpoint call is shared with the token exchange.
#pragma once

#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/config.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/secret.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

// Sent on every call to the relay service's token endpoints.
inline constexpr std::string_view kClientHeaderName = "x-zorv-client";
inline constexpr std::string_view kClientHeaderValue = "acp/0.1.0";

inline constexpr auto kPrincipalRequestLimit = std::chrono::seconds(15);
// The waits before the six attempts of the lookup.
inline constexpr std::array<std::chrono::seconds, 6> kPrincipalRetryWaits = {
    std::chrono::seconds(0), std::chrono::seconds(1), std::chrono::seconds(2),
    std::chrono::seconds(4), std::chrono::seconds(8), std::chrono::seconds(16)};

inline constexpr std::string_view kPrincipalErrorPrefix = "could not resolve the bot principal: ";

// A failed call to a token endpoint: worth repeating (Transient) or not (Terminal).
struct TokenEndpointError {
    enum class Class { Transient, Terminal };
    Class kind = Class::Transient;
    std::string message;

    static TokenEndpointError transient(std::string m) { return {Class::Transient, std::move(m)}; }
    static TokenEndpointError terminal(std::string m) { return {Class::Terminal, std::move(m)}; }
    friend bool operator==(const TokenEndpointError&, const TokenEndpointError&) = default;
};
// `Transient("message")`: the variant name and the message quoted, with `"` and `\` escaped by a
// backslash, line feed, carriage return and tab as \n, \r, \t, other control characters as \u00xx.
std::string debug_form(const TokenEndpointError& error);

// The class and message of a reply whose status lies outside 200-299: "HTTP <status> <code>", the
// code being the body's string member `code` (empty otherwise); 408, 429 and 5xx are transient.
TokenEndpointError token_http_error(std::uint16_t status, std::string_view body);

// The principal of a /auth/me reply, or the text of what is wrong with it.
std::expected<BotPrincipal, std::string> parse_auth_me(const platform::json::value& reply);

// A token endpoint's answer as the callers read it: the status and the body as text (ill-formed
// UTF-8 replaced by U+FFFD).
struct TokenEndpointReply {
    unsigned status = 0;
    std::string body;
};
// One call within `limit` on `clock`. Failures are transient: "<what> request failed: <e>" when it
// could not be sent or timed out, "<what> body failed: <e>" when the body could not be read.
boost::asio::awaitable<std::expected<TokenEndpointReply, TokenEndpointError>> call_token_endpoint(
    platform::HttpClient& http, platform::HttpRequest request, platform::Clock& clock, platform::Clock::duration limit,
    std::string_view what);
// The request of a token endpoint: the client header, then `Authorization: Bearer <token>`.
platform::HttpRequest token_endpoint_request(std::string method, std::string url, std::string_view token);

// GET <relay HTTP base>/auth/me along the retry ladder. A refused token is reported through
// exit_for_token_reissue (which ends the process unless a stop is registered; then the error is
// "bot token rejected: <m>"); six transient failures give "could not resolve the bot principal: <last>".
boost::asio::awaitable<platform::Result<BotPrincipal>> resolve_bot_principal(
    std::string relay_url, platform::SecretString token, platform::Clock& clock = platform::system_clock());

using PrincipalLookup =
    std::function<boost::asio::awaitable<platform::Result<BotPrincipal>>(std::string relay_url, platform::SecretString token)>;
using ConfigBuilder =
    std::function<boost::asio::awaitable<platform::Result<Config>>(CliArgs args, std::optional<BotPrincipal> principal)>;

// Config::from_cli on the blocking pool: "configuration error: <e>" for its refusal, "configuration
// task failed: <e>" when the work itself failed.
boost::asio::awaitable<platform::Result<Config>> build_config_off_scheduler(CliArgs args,
                                                                            std::optional<BotPrincipal> principal);

// The start-up step of the service and of `run`: the principal of the trimmed bot token (none for an
// absent or blank one; the copy is wiped), then the configuration with it. An error of the lookup
// is returned unchanged and no configuration is built. Unset steps are the real ones.
boost::asio::awaitable<platform::Result<Config>> resolve_config_with_principal(CliArgs args, PrincipalLookup lookup = {},
                                                                               ConfigBuilder build = {});

}  // namespace zorv::acp
