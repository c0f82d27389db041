// The owner attestation (`auth` tag): the owner's signature over the bot's key and optional
// conditions. Parsing, the conditions grammar, building the tag and verifying the signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zorv/core/events.hpp>
#include <zorv/platform/nostr.hpp>

namespace zorv::core {

// Signed message: this prefix, the agent key in lower-case hex, ":", the conditions.
inline constexpr std::string_view kAttestationPrefix = "nostr:agent-auth:";

struct OwnerAttestation {
    std::string owner;       // 64 lower-case hex
    std::string conditions;  // possibly empty
    std::string signature;   // 128 lower-case hex
    friend bool operator==(const OwnerAttestation&, const OwnerAttestation&) = default;
};

// Refusals are `InvalidInput` of EventBuildError.
BuildResult<OwnerAttestation> parse_auth_tag(std::string_view json_text);
BuildResult<Tag> build_auth_tag(std::string_view json_text);
BuildResult<void> parse_auth_conditions(std::string_view conditions);
BuildResult<void> check_condition_value(std::string_view value, std::uint64_t bound, std::string_view name);

// Whether an event of `kind` created at `created_at` lies within the conditions: every clause must
// hold (`kind=N`: the kind is N; `created_at<T` / `created_at>T`: strictly below / above T), and the
// empty text holds for everything. Without a kind only the time clauses are judged, as when the
// present moment is checked rather than one event. A text that does not parse holds for nothing.
bool auth_conditions_hold(std::string_view conditions, std::optional<std::uint16_t> kind, std::uint64_t created_at);

// The SHA-256 digest the owner signs for this agent key and conditions.
platform::Sha256Digest attestation_digest(const platform::nostr::PublicKey& agent, std::string_view conditions);

// The owner's key when the owner validly attests this agent (never the agent itself).
BuildResult<platform::nostr::PublicKey> verify_auth_tag(const OwnerAttestation& attestation,
                                                        const platform::nostr::PublicKey& agent);
BuildResult<platform::nostr::PublicKey> verify_auth_tag_json(std::string_view json_text,
                                                             const platform::nostr::PublicKey& agent);

// The error of operations that need the bot's secret key.
struct SignError {
    enum class Kind { KeyAuthRequired, SigningFailed };
    Kind kind;
    std::string text;  // the operation name, or the signer's error text

    friend bool operator==(const SignError&, const SignError&) = default;
};

std::string format_sign_error(const SignError& error);
inline std::string to_string(const SignError& error) { return format_sign_error(error); }

}  // namespace zorv::core
