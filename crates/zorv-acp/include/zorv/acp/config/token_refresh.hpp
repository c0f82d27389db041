// The bot's credentials as the relay connection uses them, reading the shared token cell at the
// moment of use (the AUTH frame, the bearer header), and the exit that tells the desktop
// application to reissue a token the relay no longer accepts.
#pragma once

#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/secret.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zorv::acp {

// Copies share the token cell; the identity holds the key pair in key mode, the public key alone
// in token mode.
struct BotCredentials {
    std::optional<TokenCellPair> token;  // present exactly in token mode
    core::SigningIdentity identity;
};
// The configured identity as credentials; a copy shares the token cell.
BotCredentials bot_credentials(const BotIdentity& identity);

// Relay refusals that mean the bot token can no longer be used, wherever they appear in the text.
inline constexpr std::array<std::string_view, 5> kTokenRejectionCodes = {
    "token_expired", "token_revoked", "principal_disabled", "invalid_token", "token_superseded"};
bool contains_token_rejection_code(std::string_view message);

// The token and its expiry as they stand now; the copy is wiped when released.
BotTokenSnapshot current_bot_token(const TokenCellPair& cell);
// The expiry alone (Unix seconds).
std::int64_t current_token_expiry(const TokenCellPair& cell);
// "Bearer <token>".
platform::SecretString bearer_header(const TokenCellPair& cell);
// ["AUTH",{"token":"<token>"}], compact.
platform::SecretString token_auth_message(const TokenCellPair& cell);
// Stores a refreshed token when the cell's generation is still `expected`: the new generation, or
// none when another store came first (the new token is then wiped and dropped).
std::optional<std::uint64_t> store_refreshed_token(const TokenCellPair& cell, std::uint64_t expected,
                                                   platform::SecretString token, std::int64_t expires_at);

inline constexpr int kTokenReissueExitCode = 78;
inline constexpr auto kTokenExitWatchdogDelay = std::chrono::seconds(10);

// Only the first call in the process acts: it logs the reason with exit code 78; with a stop
// sender registered it raises the service's stop signal through it (the entry then exits with 78)
// and starts a plain thread that ends the process with 78 after 10 s if the stop has not; otherwise
// it ends the process with that code at once. Every such end kills each live agent group first.
// Later calls return at once.
void exit_for_token_reissue(std::string_view reason);
// Whether exit_for_token_reissue has been called in this process.
bool token_exit_requested();

// The service's stop signal as exit_for_token_reissue reaches it: kept from the first call to the
// end of the process; a later sender is dropped.
void register_exit_handle(platform::Watch<bool>::Sender sender);
// Tests only: empties the slot.
void reset_exit_signal_slot();

// Where the process ends for a token reissue; tests replace it to record the reason instead.
using ProcessExitHook = std::function<void(int code, std::string_view reason)>;
ProcessExitHook set_process_exit_hook(ProcessExitHook hook);  // returns the previous hook
// Tests only: forgets an earlier call, so the next one acts again, and disarms its watchdog.
void reset_token_exit_request();
// Tests only: the watchdog's delay for later reports; returns the previous one.
std::chrono::steady_clock::duration set_token_exit_watchdog_delay(std::chrono::steady_clock::duration delay);

}  // namespace zorv::acp
