// The token refresher of token mode: exchanges the bot token at the relay service some time before
// it expires, stores the new one in the shared cell and has the relay connection re-authenticate
// with it; a token the service refuses ends the process for a reissue.
#pragma once

#include <zorv/acp/config/bot_principal.hpp>
#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/relay/relay.hpp>

#include <zorv/core/bot_token.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/secret.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

using core::kBotTokenPrefix;

inline constexpr auto kRefreshMargin = std::chrono::seconds(900);
inline constexpr auto kExchangeLimit = std::chrono::seconds(8);
inline constexpr auto kReAuthWait = std::chrono::seconds(20);
inline constexpr std::int64_t kFallbackTokenLifetimeSecs = 3600;

// The wait before the next exchange after `failures` failures in a row (at least one): 1, 2, 4, 8,
// 16 seconds, then 60.
std::chrono::seconds refresh_retry_wait(std::uint64_t failures);

// `expires_at` of an exchange reply: an integer that fits in 64 signed bits, or an RFC 3339 text;
// none for anything else.
std::optional<std::int64_t> exchange_expiry(const platform::json::value* expires_at);

struct ExchangedToken {
    platform::SecretString token;
    std::int64_t expires_at = 0;
};
// A 2xx reply of the exchange: the new token with its expiry (`now` + 3600 without a usable one),
// or the terminal failure. The body is wiped.
std::expected<ExchangedToken, TokenEndpointError> read_exchange_reply(std::string& body, std::int64_t now);

// Runs until the token can no longer be used (after reporting it through exit_for_token_reissue) or
// until its HTTP client cannot be built; never stopped otherwise.
boost::asio::awaitable<void> run_token_refresh(std::string relay_http_base, TokenCellPair token,
                                               RelayCommandSender commands,
                                               platform::Clock& clock = platform::system_clock());

}  // namespace zorv::acp
