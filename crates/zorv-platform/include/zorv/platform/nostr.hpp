// Nostr primitives: secp256k1 keys, NIP-19 bech32 forms, the NIP-01 event with its id, BIP-340
// signing and verification, JSON in and out, and the NIP-42 / NIP-98 authentication events.
// NIP-44 encryption is in nostr_nip44.hpp.
#pragma once

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/secret.hpp>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform::nostr {

// A fixed-size byte value written as lower-case hex (ids, keys, signatures).
template <std::size_t N, class Kind>
struct FixedBytes {
    std::array<std::uint8_t, N> bytes{};

    // Exactly 2*N hex characters, either case.
    static Result<FixedBytes> from_hex(std::string_view hex);
    static FixedBytes from_bytes(std::span<const std::uint8_t, N> b) {
        FixedBytes out;
        std::copy(b.begin(), b.end(), out.bytes.begin());
        return out;
    }
    [[nodiscard]] std::string to_hex() const;
    [[nodiscard]] bool is_zero() const {
        for (auto b : bytes)
            if (b != 0) return false;
        return true;
    }
    friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

struct EventIdKind;
struct PublicKeyKind;
struct SignatureKind;
using EventId = FixedBytes<32, EventIdKind>;
// An x-only public key as 32 bytes. Holding one does not mean it is a point on the curve: events
// read from the wire may carry anything; `is_valid_public_key` checks.
using PublicKey = FixedBytes<32, PublicKeyKind>;
using Signature = FixedBytes<64, SignatureKind>;

extern template struct FixedBytes<32, EventIdKind>;
extern template struct FixedBytes<32, PublicKeyKind>;
extern template struct FixedBytes<64, SignatureKind>;

bool is_valid_public_key(const PublicKey& key);

// A secp256k1 secret key (1 to n-1), zeroed when released, never printed. Carries its public key.
class SecretKey {
public:
    static Result<SecretKey> generate();
    static Result<SecretKey> from_bytes(std::span<const std::uint8_t, 32> bytes);
    // 64 hex characters, either case.
    static Result<SecretKey> from_hex(std::string_view hex);
    static Result<SecretKey> from_nsec(std::string_view nsec);
    // 64 hex characters first, else an `nsec` string.
    static Result<SecretKey> parse(std::string_view text);

    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    SecretKey(SecretKey&&) noexcept = default;
    SecretKey& operator=(SecretKey&&) noexcept = default;
    ~SecretKey() = default;

    [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
    [[nodiscard]] ByteView expose() const noexcept { return secret_.expose(); }
    [[nodiscard]] SecretString expose_hex() const;
    [[nodiscard]] SecretString to_nsec() const;

    friend std::ostream& operator<<(std::ostream&, const SecretKey&) = delete;

private:
    SecretKey() = default;
    friend Result<Signature> sign_id(const SecretKey&, const EventId&, std::optional<std::array<std::uint8_t, 32>>);
    SecretBytes secret_;
    // The library's key pair (secret and public point), derived once: deriving it is a point
    // multiplication, as costly as the signature that needs it.
    SecretBytes keypair_;
    PublicKey public_key_;
};

// NIP-19 bech32 forms. Errors name what is wrong: the prefix, the checksum, the length or a
// character outside the bech32 alphabet.
std::string to_npub(const PublicKey& key);
std::string to_note(const EventId& id);
Result<PublicKey> parse_npub(std::string_view text);
Result<EventId> parse_note(std::string_view text);
// 64 hex characters or an `npub` string.
Result<PublicKey> parse_public_key(std::string_view text);

// A tag is a non-empty list of texts whose first text is its name.
using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

// The signed NIP-01 event.
struct Event {
    EventId id;
    PublicKey pubkey;
    std::int64_t created_at = 0;
    std::uint16_t kind = 0;
    Tags tags;
    std::string content;
    Signature sig;

    // Recomputes the id and checks the BIP-340 signature. Errors: "invalid event id: computed
    // {computed}, got {got}", "invalid public key", "invalid schnorr signature".
    [[nodiscard]] Result<void> verify() const;
    // The recomputed id equals `id`.
    [[nodiscard]] bool id_matches() const;
    // The first tag with this name and at least one value; its first value.
    [[nodiscard]] std::optional<std::string_view> first_tag_value(std::string_view name) const;

    friend bool operator==(const Event&, const Event&) = default;
};

// An event before it is signed: the author is known, the id and signature are not.
struct UnsignedEvent {
    PublicKey pubkey;
    std::int64_t created_at = 0;
    std::uint16_t kind = 0;
    Tags tags;
    std::string content;

    [[nodiscard]] EventId compute_id() const;
    // The event with its id and an all-zero signature, as sent unsigned under a bearer token.
    [[nodiscard]] Event with_zero_signature() const;

    friend bool operator==(const UnsignedEvent&, const UnsignedEvent&) = default;
};

// The canonical text whose SHA-256 is the id: [0,"<pubkey>",<created_at>,<kind>,<tags>,"<content>"].
std::string canonical_serialization(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                                    const Tags& tags, std::string_view content);
EventId compute_event_id(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                         const Tags& tags, std::string_view content);

// BIP-340 over the 32 id bytes. `aux_rand` is the auxiliary randomness; empty means 32 fresh bytes
// from the secure random source.
Result<Signature> sign_id(const SecretKey& key, const EventId& id,
                          std::optional<std::array<std::uint8_t, 32>> aux_rand = std::nullopt);
// False also for a public key that is not on the curve.
bool verify_signature(const PublicKey& pubkey, const EventId& id, const Signature& sig);

// Signs with `key`, whose public key replaces `draft.pubkey`. Fails for texts that are not UTF-8.
Result<Event> sign_event(UnsignedEvent draft, const SecretKey& key,
                         std::optional<std::array<std::uint8_t, 32>> aux_rand = std::nullopt);

// Compact JSON with keys in the order id, pubkey, created_at, kind, tags, content, sig.
std::string to_json(const Event& event);
// Compact JSON of an unsigned event: pubkey, created_at, kind, tags, content.
std::string to_json(const UnsignedEvent& event);
// A JSON string literal with the quotes, escaped as the canonical serialisation escapes.
std::string json_string(std::string_view text);

// Parses one event object, checking every field: id and pubkey 64 lower-case hex, sig 128,
// created_at a non-negative integer, kind 0 to 65535, tags an array of non-empty arrays of
// strings, content a string. Unknown keys are ignored; duplicate known keys are refused.
// Parsing does not verify; `parse_and_verify_event` does both.
Result<Event> parse_event(std::string_view json);
Result<Event> parse_and_verify_event(std::string_view json);
// For a reader that finds an event object at the start of a larger text, and leaves anything
// unusual to a full JSON reader: the event, whose object must hold the seven members and no
// other, and the number of bytes it took.
struct LeadingEvent {
    Event event;
    std::size_t used = 0;
};
Result<LeadingEvent> parse_leading_event(std::string_view text);

// NIP-42: the kind 22242 answer to a relay's AUTH challenge.
inline constexpr std::uint16_t kKindClientAuth = 22242;
enum class AuthTagOrder { ChallengeFirst, RelayFirst };
UnsignedEvent nip42_auth_event(const PublicKey& pubkey, std::string_view relay_url, std::string_view challenge,
                               std::int64_t created_at, AuthTagOrder order = AuthTagOrder::ChallengeFirst,
                               Tags extra_tags = {});

// NIP-98: the kind 27235 HTTP authorisation event. Tags in this order: ["u", url],
// ["method", method], ["nonce", nonce] when given, ["payload", hex SHA-256 of body] when a body
// is given (also an empty one), then `extra_tags`.
inline constexpr std::uint16_t kKindHttpAuth = 27235;
struct HttpAuthRequest {
    std::string url;
    std::string method;
    std::optional<std::string> nonce;
    std::optional<std::string> body;
    Tags extra_tags;
};
UnsignedEvent nip98_auth_event(const PublicKey& pubkey, const HttpAuthRequest& request, std::int64_t created_at);
// "Nostr " followed by standard padded base64 of the event's compact JSON.
std::string nip98_authorization_header(const Event& event);

}  // namespace zorv::platform::nostr

template <std::size_t N, class Kind>
struct std::hash<zorv::platform::nostr::FixedBytes<N, Kind>> {
    std::size_t operator()(const zorv::platform::nostr::FixedBytes<N, Kind>& v) const noexcept {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | v.bytes[i];
        return h;
    }
};
