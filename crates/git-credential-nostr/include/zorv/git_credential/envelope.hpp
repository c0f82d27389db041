// The git signature envelope: a BIP-340 signature over "nostr:git:v1:<t>:" [owner attestation] and
// the signed data, carried as a canonical JSON payload in a three-line base64 armor; made, and
// checked step by step with a message for every refusal.
#pragma once

#include <zorv/core/auth_tag.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/nostr.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::git_credential {

using core::OwnerAttestation;

inline constexpr std::string_view kArmorBegin = "-----BEGIN SIGNED MESSAGE-----";
inline constexpr std::string_view kArmorEnd = "-----END SIGNED MESSAGE-----";
inline constexpr std::size_t kMaxBase64Line = 4096;
inline constexpr std::size_t kMaxDecodedPayload = 2048;
inline constexpr std::uint64_t kMaxSignatureTime = 4294967295;

// A refusal or failure as the text the program prints after "error: ".
template <class T>
using Outcome = std::expected<T, std::string>;

// One line for standard error, without its line feed.
using WarningSink = std::function<void(std::string_view line)>;
// Writes each line to standard error at once.
WarningSink stderr_warnings();

// The signed data as the pieces it was read in: hashed in place, never joined.
using DataPieces = std::span<const std::string_view>;

struct GitSignaturePayload {
    std::uint64_t v = 1;
    std::string pk;   // 64 lower-case hex
    std::string sig;  // 128 lower-case hex
    std::uint64_t t = 0;
    std::optional<OwnerAttestation> oa;
};

enum class AttestationStatus { None, Valid, InvalidSignature, Expired };
// "none", "valid", "invalid_signature", "expired"
std::string_view status_word(AttestationStatus status);

platform::Sha256Digest signed_digest(std::uint64_t t, const std::optional<OwnerAttestation>& oa, DataPieces data);

// The canonical payload text: the fixed template, values inserted as they are.
std::string write_payload_json(std::string_view pk, std::string_view sig, std::uint64_t t,
                               const std::optional<OwnerAttestation>& oa);
Outcome<GitSignaturePayload> parse_payload_json(std::string_view text);

// The conditions grammar: "" or "&"-separated clauses kind=N (N <= 65535), created_at<N and
// created_at>N (N <= 4294967295), numbers without sign or leading zero.
bool conditions_are_valid(std::string_view conditions);
// The first created_at clause that `t` violates (bounds are strict), as its message.
std::optional<std::string> check_created_at(std::string_view conditions, std::uint64_t t);
bool has_kind_clause(std::string_view conditions);
// The owner's signature over this agent key and the conditions; one warning line when it fails.
bool verify_owner_attestation(std::string_view agent_pk, const OwnerAttestation& oa, const WarningSink& warn);

// The 64 lower-case hex characters after the first `"pk":"`, to name a key in an error report.
std::optional<std::string> sniff_envelope_pk(std::string_view text);
bool has_whitespace_outside_strings(std::string_view text);
// "YYYY-MM-DD" in UTC.
std::string utc_date(std::uint64_t t);

// The armor of a fresh signature (new auxiliary randomness each time). An attestation is checked
// against the signer and `t` first; a kind= clause only warns.
Outcome<std::string> make_git_signature(const platform::nostr::SecretKey& key, DataPieces data, std::uint64_t t,
                                        const std::optional<OwnerAttestation>& oa, const WarningSink& warn);

struct EnvelopeRejected {
    std::string message;
    // The key an error report names: the payload's pk, or one sniffed from a payload that could not
    // be read; none before the payload is decoded.
    std::optional<std::string> key_id;
};
struct BadSignature {
    std::string pk;
};
struct GoodSignature {
    std::string pk;
    std::uint64_t t = 0;
    std::string date;
    AttestationStatus status = AttestationStatus::None;
    std::optional<std::string> owner;
};
using EnvelopeCheck = std::variant<EnvelopeRejected, BadSignature, GoodSignature>;

// The signed data as pieces read in place, and whatever holds their bytes.
struct SignedData {
    std::vector<std::string_view> pieces;
    std::shared_ptr<const void> storage;
};
SignedData owned_data(std::string text);
// The signed data, asked for only once the envelope has passed every check that comes before it.
using DataSource = std::function<Outcome<SignedData>()>;

EnvelopeCheck verify_git_signature(std::string_view armor, const DataSource& data, const WarningSink& warn);

}  // namespace zorv::git_credential
