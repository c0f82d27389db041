// Agent memory records (kind 30174): slugs, the agent/owner conversation key, the hidden `d` tag
// address, and opening a record into its body. The harness only reads these records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/nostr_nip44.hpp>

namespace zorv::core {

inline constexpr std::uint16_t kKindEngram = 30174;
inline constexpr std::size_t kMaxSlugBytes = 255;
inline constexpr std::size_t kMaxSlugSegmentBytes = 64;
inline constexpr std::size_t kMaxEngramPlaintext = 65535;
// Record family, version and tag: keyed into every `d` tag, followed by one zero byte and the slug.
inline constexpr std::string_view kEngramDTagLabel = "nip-ae:engram:v1:dtag";
static_assert(kEngramDTagLabel.size() == 21);

struct EngramError {
    enum class Kind { InvalidSlug, InvalidBody, InvalidEnvelope, DecryptFailed, EncryptFailed, BodyTooLarge, SignFailed };
    Kind kind;
    std::string message = {};
    std::uint64_t length = 0;  // BodyTooLarge

    friend bool operator==(const EngramError&, const EngramError&) = default;
};

std::string format_engram_error(const EngramError& error);
inline std::string to_string(const EngramError& error) { return format_engram_error(error); }

struct EngramCore {
    std::string profile;
    friend bool operator==(const EngramCore&, const EngramCore&) = default;
};
struct EngramMemory {
    std::string slug;
    std::optional<std::string> value;
    friend bool operator==(const EngramMemory&, const EngramMemory&) = default;
};
using EngramBody = std::variant<EngramCore, EngramMemory>;

std::expected<void, EngramError> engram_parse_slug(std::string_view slug);

// The NIP-44 v2 conversation key of the two parties (symmetric). Fails only for a peer key that
// is not a curve point.
platform::Result<platform::nostr::nip44::ConversationKey> engram_conversation_key(
    const platform::nostr::SecretKey& secret, const platform::nostr::PublicKey& counterpart);

// HMAC-SHA256(key, label ‖ 0x00 ‖ slug) as 64 lower-case hex characters.
std::string engram_d_tag(const platform::nostr::nip44::ConversationKey& key, std::string_view slug);

std::expected<EngramBody, EngramError> parse_engram_body(std::string_view plaintext);

// The caller has verified the event's id and signature.
std::expected<EngramBody, EngramError> decode_engram_event(const platform::nostr::Event& event,
                                                           const platform::nostr::PublicKey& expected_agent,
                                                           const platform::nostr::PublicKey& expected_owner,
                                                           const platform::nostr::SecretKey& secret,
                                                           const platform::nostr::PublicKey& counterpart);

}  // namespace zorv::core
