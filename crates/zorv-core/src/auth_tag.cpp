/*
 * Checks and verifies owner attestations carried in "auth" tags, each a JSON array of the tag
 * name, the owner's public key, a conditions string and the owner's signature. parse_auth_tag
 * checks the array's shape and the conditions grammar. verify_auth_tag then checks the owner's
 * signature over attestation_digest of the agent key and the conditions. auth_conditions_hold
 * tests a concrete kind and creation time against the same conditions. Every refusal is an
 * EventBuildError of the invalid-input kind, made by refuse.
 */
#include <zorv/core/auth_tag.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include "text.hpp"

namespace zorv::core {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace {

// Wraps a message as the invalid-input build error that each check in this file returns.
std::unexpected<EventBuildError> refuse(std::string message) {
    return std::unexpected(EventBuildError::invalid_input(std::move(message)));
}

}  // namespace

std::string format_sign_error(const SignError& error) {
    // A missing key-based capability is reported as a limit of bearer-token auth rather than as a
    // failed signature.
    if (error.kind == SignError::Kind::KeyAuthRequired) {
        return error.text + " requires key-based auth; it is unavailable with a bearer token";
    }
    return "signing failed: " + error.text;
}

// Accepts only canonical decimal text that is no greater than bound. "0" passes and "007" fails on
// the leading zero. "70000" fails against kind's bound of 65535, and a 21-digit value fails in
// from_chars before the bound is compared. The name only shapes the error messages.
BuildResult<void> check_condition_value(std::string_view value, std::uint64_t bound, std::string_view name) {
    const std::string n(name);
    const std::string v(value);
    if (value.empty()) return refuse(n + " value must not be empty");
    if (value.size() > 1 && value[0] == '0') return refuse(n + " value has leading zero: " + v);
    // Digits are checked before from_chars runs, so a sign or a stray byte is refused here instead
    // of being parsed as a partial number.
    if (!std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(n + " value is not a valid decimal: " + v);
    }
    std::uint64_t number = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), number);
    if (r.ec == std::errc::result_out_of_range) {
        return refuse(n + " value out of range: number too large to fit in target type");
    }
    if (number > bound) return refuse(n + " value " + v + " out of range [0, " + std::to_string(bound) + "]");
    return {};
}

// An empty string means no conditions and passes. Otherwise the text is split on '&', and each
// clause must be kind=, created_at< or created_at> followed by a value within its bound.
// "kind=1&created_at>100" passes, while "kind=1&" fails on the empty trailing clause.
BuildResult<void> parse_auth_conditions(std::string_view conditions) {
    if (conditions.empty()) return {};
    // Only these five count as white space here; a vertical tab fails inside its clause instead.
    if (conditions.find_first_of(" \t\n\f\r") != std::string_view::npos) {
        return refuse("conditions must not contain whitespace");
    }
    std::size_t start = 0;
    while (true) {
        const auto end = conditions.find('&', start);
        const auto clause = conditions.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        BuildResult<void> r;
        if (clause.empty()) {
            return refuse("empty clause in conditions (leading/trailing/double '&')");
        } else if (clause.starts_with("kind=")) {
            // The offsets 5 and 11 are the lengths of the clause prefixes, so the substring is the
            // value alone.
            r = check_condition_value(clause.substr(5), 65535, "kind");
        } else if (clause.starts_with("created_at<")) {
            // Timestamps are bounded by the largest 32-bit unsigned value.
            r = check_condition_value(clause.substr(11), 4294967295u, "created_at<");
        } else if (clause.starts_with("created_at>")) {
            r = check_condition_value(clause.substr(11), 4294967295u, "created_at>");
        } else {
            return refuse("unsupported clause: " + std::string(clause));
        }
        if (!r) return r;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

// All clauses must hold together, and conditions that fail the grammar never hold. When kind is
// absent, kind clauses are not tested. Both time bounds are strict, so created_at 100 fails both
// "created_at<100" and "created_at>100".
bool auth_conditions_hold(std::string_view conditions, std::optional<std::uint16_t> kind, std::uint64_t created_at) {
    if (conditions.empty()) return true;
    if (!parse_auth_conditions(conditions)) return false;
    std::size_t start = 0;
    while (true) {
        const auto end = conditions.find('&', start);
        const auto clause = conditions.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The grammar was checked above: every value is a decimal within its bound.
        auto number = [](std::string_view digits) {
            std::uint64_t n = 0;
            // The result of from_chars is not checked because parse_auth_conditions has already
            // accepted every value.
            std::from_chars(digits.data(), digits.data() + digits.size(), n);
            return n;
        };
        if (clause.starts_with("kind=")) {
            if (kind && *kind != number(clause.substr(5))) return false;
        } else if (clause.starts_with("created_at<")) {
            if (!(created_at < number(clause.substr(11)))) return false;
        } else if (clause.starts_with("created_at>")) {
            if (!(created_at > number(clause.substr(11)))) return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Elements are checked in order and the first failure is reported. The owner key must be
// lower-case hex of 64 characters and the signature lower-case hex of 128. The returned
// attestation holds copies of the three strings.
BuildResult<OwnerAttestation> parse_auth_tag(std::string_view json_text) {
    auto value = json::parse(json_text);
    if (!value) return refuse("invalid JSON: " + value.error().message);
    if (!value->is_array()) return refuse("auth tag must be a JSON array");
    const auto& items = value->get_array();
    if (items.size() != 4) return refuse("auth tag must have 4 elements, got " + std::to_string(items.size()));

    if (!items[0].is_string()) return refuse("element 0 must be a string");
    const std::string_view name = items[0].get_string();
    if (name != "auth") return refuse("first element must be \"auth\", got \"" + std::string(name) + "\"");

    if (!items[1].is_string()) return refuse("element 1 (owner pubkey) must be a string");
    const std::string_view owner = items[1].get_string();
    if (!detail::is_lower_hex_of_length(owner, 64)) {
        return refuse("owner pubkey must be 64 lowercase hex chars, got " + std::string(owner));
    }

    if (!items[2].is_string()) return refuse("element 2 (conditions) must be a string");
    const std::string_view conditions = items[2].get_string();
    if (auto r = parse_auth_conditions(conditions); !r) return std::unexpected(std::move(r.error()));

    if (!items[3].is_string()) return refuse("element 3 (signature) must be a string");
    const std::string_view signature = items[3].get_string();
    if (!detail::is_lower_hex_of_length(signature, 128)) {
        // The reported length counts code points, not bytes.
        return refuse("signature must be 128 lowercase hex chars, got length " +
                      std::to_string(platform::unicode::count_code_points(signature)));
    }
    return OwnerAttestation{std::string(owner), std::string(conditions), std::string(signature)};
}

BuildResult<Tag> build_auth_tag(std::string_view json_text) {
    auto parsed = parse_auth_tag(json_text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The tag is rebuilt from the validated strings, not from the raw JSON text.
    return make_tag({"auth", std::move(parsed->owner), std::move(parsed->conditions), std::move(parsed->signature)});
}

// The signed message is the SHA-256 of the fixed prefix, the agent key in hex, a colon and the
// conditions text exactly as written. The same conditions written another way therefore give a
// different digest.
platform::Sha256Digest attestation_digest(const nostr::PublicKey& agent, std::string_view conditions) {
    platform::Sha256 hasher;
    hasher.update(kAttestationPrefix);
    hasher.update(agent.to_hex());
    hasher.update(std::string_view(":"));
    hasher.update(conditions);
    return hasher.finish();
}

// Returns the owner key when the owner has signed this agent's digest. An owner key equal to the
// agent key is refused before any signature work.
BuildResult<nostr::PublicKey> verify_auth_tag(const OwnerAttestation& attestation, const nostr::PublicKey& agent) {
    auto owner = nostr::PublicKey::from_hex(attestation.owner);
    if (!owner) return refuse("invalid owner pubkey: " + owner.error().message);
    if (*owner == agent) return refuse("owner and agent pubkeys must differ (self-attestation rejected)");
    auto signature = nostr::Signature::from_hex(attestation.signature);
    if (!signature) return refuse("invalid signature hex: " + signature.error().message);
    const auto digest = attestation_digest(agent, attestation.conditions);
    if (!nostr::is_valid_public_key(*owner)) return refuse("owner pubkey xonly conversion failed: malformed public key");
    // BIP-340 over a 32-byte message; the event-id type is only the carrier of those bytes.
    if (!nostr::verify_signature(*owner, nostr::EventId::from_bytes(digest), *signature)) {
        return refuse("signature verification failed: signature failed verification");
    }
    return *owner;
}

BuildResult<nostr::PublicKey> verify_auth_tag_json(std::string_view json_text, const nostr::PublicKey& agent) {
    auto parsed = parse_auth_tag(json_text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return verify_auth_tag(*parsed, agent);
}

}  // namespace zorv::core
