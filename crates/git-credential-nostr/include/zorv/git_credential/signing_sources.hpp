// Where `git-sign-nostr` finds its key (NOSTR_PRIVATE_KEY, ZORV_PRIVATE_KEY, the file git names in
// nostr.keyfile) and the owner attestation (ZORV_AUTH_TAG, nostr.authtag), and the trust word of a
// verified signer (user.signingkey). Every git child runs without the key variables.
#pragma once

#include <zorv/git_credential/envelope.hpp>

#include <zorv/platform/nostr.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorv::git_credential {

inline constexpr std::size_t kMaxEnvKey = 128;
inline constexpr std::size_t kMaxSignKeyFile = 1024;
inline constexpr std::size_t kMaxAuthTag = 1024;
inline constexpr std::size_t kMaxGitConfigOutput = 8192;

// The value of a git configuration key, trimmed; none for every failure and for an empty value.
std::optional<std::string> query_git_config(std::string_view key);

struct SigningKey {
    platform::nostr::SecretKey key;
    std::string pk;  // the x-only public key, 64 lower-case hex
};
// The first source that yields a key. Each key variable that is consulted and set is removed from
// this process's environment, and every copy of the key text is wiped.
Outcome<SigningKey> load_signing_key();

// ZORV_AUTH_TAG, else nostr.authtag (its git failures reported); none when neither is set.
Outcome<std::optional<OwnerAttestation>> load_owner_attestation();
// The checks of an attestation text; the messages name ZORV_AUTH_TAG whatever its source.
Outcome<OwnerAttestation> parse_attestation_text(std::string_view text);

// 64 lower-case hex from an npub or from 64 hex digits of either case (trimmed); none otherwise.
std::optional<std::string> normalize_pubkey_text(std::string_view text);

enum class TrustLevel { Fully, Undefined };
// "TRUST_FULLY" or "TRUST_UNDEFINED"
std::string_view trust_word(TrustLevel level);
// Fully when git's user.signingkey names `pk`.
TrustLevel trust_level_for(std::string_view pk);

}  // namespace zorv::git_credential
