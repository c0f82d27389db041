// Turning an event template into an event with the bot's identity: signed with its secret key
// (key mode), or carrying the token principal's key and a zero signature (token mode).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <variant>

#include <zorv/core/auth_tag.hpp>
#include <zorv/core/events.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>

namespace zorv::core {

// Key mode holds the bot's secret key; token mode only the principal's public key.
class SigningIdentity {
public:
    static SigningIdentity key(platform::nostr::SecretKey secret) { return SigningIdentity(std::move(secret)); }
    static SigningIdentity token(platform::nostr::PublicKey principal) { return SigningIdentity(principal); }

    [[nodiscard]] const platform::nostr::PublicKey& public_key() const;
    // The secret key in key mode, nullptr in token mode.
    [[nodiscard]] const platform::nostr::SecretKey* secret_key() const;
    [[nodiscard]] bool is_token() const { return secret_key() == nullptr; }

private:
    explicit SigningIdentity(platform::nostr::SecretKey secret) : identity_(std::move(secret)) {}
    explicit SigningIdentity(platform::nostr::PublicKey principal) : identity_(principal) {}
    std::variant<platform::nostr::SecretKey, platform::nostr::PublicKey> identity_;
};

// Time and randomness for signing: `created_at` is the clock's wall time; an empty `aux_rand`
// uses the secure source.
struct SigningEnvironment {
    platform::Clock* clock = &platform::system_clock();
    std::function<std::array<std::uint8_t, 32>()> aux_rand;     // BIP-340 auxiliary randomness
};

// Sets the author and `created_at` (now), drops a `p` tag naming the signer unless the template
// keeps self-tags, computes the id, then signs (key mode) or sets 64 zero bytes (token mode).
std::expected<platform::nostr::Event, SignError> sign_with_identity(const SigningIdentity& identity,
                                                                    EventTemplate event,
                                                                    const SigningEnvironment& environment = {});

}  // namespace zorv::core
