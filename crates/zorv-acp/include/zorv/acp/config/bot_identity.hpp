// Who the bot is: a secret key (key mode) or a bot access token with its principal (token mode),
// and the owner public key that goes with it.
#pragma once

#include <zorv/acp/config/config_error.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/secret.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::acp {

struct CliArgs;

// The principal of the bot token as GET /auth/me reported it.
struct BotPrincipal {
    std::array<std::uint8_t, 32> principal_id{};
    std::optional<std::string> owner;  // 64 lower-case hex characters
};

struct BotTokenSnapshot {
    platform::SecretString token;
    std::int64_t expires_at = 0;
};

// The current bot token, shared by every user of it; readers copy under the read lock.
class BotTokenCell {
public:
    BotTokenCell(platform::SecretString token, std::int64_t expires_at)
        : token_(std::move(token)), expires_at_(expires_at) {}

    [[nodiscard]] BotTokenSnapshot snapshot() const {
        std::shared_lock lock(mutex_);
        return {token_, expires_at_};
    }

    // Replaces the token only when `generation` still holds `started_from`, moving it one on; the old
    // text is wiped as it is released. False when another refresher got there first, or when the
    // counter has no step left.
    bool replace(std::atomic<std::uint64_t>& generation, std::uint64_t started_from, platform::SecretString token,
                 std::int64_t expires_at) {
        std::unique_lock lock(mutex_);
        if (started_from == std::numeric_limits<std::uint64_t>::max()) return false;
        std::uint64_t expected = started_from;
        if (!generation.compare_exchange_strong(expected, started_from + 1)) return false;
        token_ = std::move(token);
        expires_at_ = expires_at;
        return true;
    }

private:
    mutable std::shared_mutex mutex_;
    platform::SecretString token_;
    std::int64_t expires_at_;
};

struct TokenCellPair {
    std::shared_ptr<BotTokenCell> cell;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
};
TokenCellPair new_bot_token_cell(platform::SecretString token, std::int64_t expires_at);

struct KeyIdentity {
    platform::nostr::SecretKey keys;
};
struct TokenIdentity {
    std::shared_ptr<BotTokenCell> cell;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::array<std::uint8_t, 32> principal_id{};
};
using BotIdentity = std::variant<TokenIdentity, KeyIdentity>;

// The x-only public key in key mode, the principal id in token mode; 64 lower-case hex characters.
std::string bot_public_key_hex(const BotIdentity& identity);
inline bool is_token_mode(const BotIdentity& identity) { return std::holds_alternative<TokenIdentity>(identity); }

// Unicode white space trimmed, ASCII letters lower-cased; nothing else checked.
std::string normalize_owner_pubkey(std::string_view text);

struct ResolvedIdentity {
    BotIdentity identity;
    std::optional<std::string> owner;  // not yet normalised
};

// Takes the token, key, expiry and owner out of `args`; both secret texts are wiped on every path.
// The clock's wall time sets the default expiry.
std::expected<ResolvedIdentity, ConfigError> resolve_bot_identity(CliArgs& args, std::optional<BotPrincipal> principal,
                                                                  const platform::Clock& clock);

}  // namespace zorv::acp
