/*
 * Builds and checks git signature envelopes signed with a Nostr key. make_git_signature checks an
 * optional owner attestation, hashes the data with signed_digest and signs the digest. It then
 * wraps write_payload_json's output in base64 between armor lines. verify_git_signature undoes
 * each step and parses the JSON strictly. It requires the JSON to equal write_payload_json's
 * rewrite of itself, and only then pulls the signed data from its DataSource. Rejected envelopes,
 * bad signatures and good signatures are distinct results. Attestation problems on a good
 * signature only lower its attestation status and send warnings to the WarningSink.
 */
#include <zorv/git_credential/envelope.hpp>

#include "text.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <chrono>
#include <cstdio>

namespace zorv::git_credential {

using detail::refuse;
namespace pf = platform;
namespace json = platform::json;
namespace nostr = platform::nostr;

WarningSink stderr_warnings() {
    // Each warning goes to print_line as one line.
    return [](std::string_view line) { detail::print_line(line); };
}

SignedData owned_data(std::string text) {
    // The string lives on the heap under the shared pointer. So the view into it stays valid as
    // long as any copy of the SignedData is alive.
    auto held = std::make_shared<const std::string>(std::move(text));
    return SignedData{{std::string_view(*held)}, held};
}

std::string_view status_word(AttestationStatus status) {
    switch (status) {
    case AttestationStatus::None: return "none";
    case AttestationStatus::Valid: return "valid";
    case AttestationStatus::InvalidSignature: return "invalid_signature";
    case AttestationStatus::Expired: return "expired";
    }
    // Reached only for a value outside the four enumerators.
    return "none";
}

// Hash input: "nostr:git:v1:", the decimal time and ":". When an attestation is present, owner,
// conditions and signature follow, each with a ":". The data pieces come last, back to back.
// Example: t=5 with no attestation hashes "nostr:git:v1:5:" and then the data. Since the pieces
// are joined with no separator, how the data is split does not change the digest.
pf::Sha256Digest signed_digest(std::uint64_t t, const std::optional<OwnerAttestation>& oa, DataPieces data) {
    pf::Sha256 hasher;
    hasher.update(std::string_view("nostr:git:v1:"));
    hasher.update(std::to_string(t));
    hasher.update(std::string_view(":"));
    if (oa) {
        for (std::string_view part : {std::string_view(oa->owner), std::string_view(oa->conditions),
                                      std::string_view(oa->signature)}) {
            hasher.update(part);
            hasher.update(std::string_view(":"));
        }
    }
    for (std::string_view piece : data) hasher.update(piece);
    return hasher.finish();
}

// Fields go in unescaped, in a fixed order and with no whitespace. verify_git_signature compares a
// received payload byte for byte with this function's output, which makes this output the only
// accepted form.
std::string write_payload_json(std::string_view pk, std::string_view sig, std::uint64_t t,
                               const std::optional<OwnerAttestation>& oa) {
    std::string out = R"({"v":1,"pk":")";
    out += pk;
    out += R"(","sig":")";
    out += sig;
    out += R"(","t":)";
    out += std::to_string(t);
    if (oa) {
        out += R"(,"oa":[")";
        out += oa->owner;
        out += R"(",")";
        out += oa->conditions;
        out += R"(",")";
        out += oa->signature;
        out += R"("])";
    }
    out += "}";
    return out;
}

namespace {

// Length is checked before case, so a value that is both the wrong length and the wrong case
// reports its length.
std::optional<std::string> hex_field_error(std::string_view name, std::string_view value, std::size_t length) {
    if (value.size() != length)
        return std::string(name) + " must be exactly " + std::to_string(length) + " characters, got " +
               std::to_string(value.size());
    if (!detail::is_lower_hex(value)) return std::string(name) + " must be lowercase hex";
    return std::nullopt;
}

// A non-negative integer that fits in 64 bits, whichever way the reader holds it.
std::optional<std::uint64_t> as_unsigned(const json::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

// Reads leading digits only. When none parse, or the number does not fit in 64 bits, n stays 0.
// Example: "12x" gives 12.
std::uint64_t clause_number(std::string_view digits) {
    std::uint64_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
}

template <class F>
void for_each_clause(std::string_view conditions, F&& f) {
    // Splits on '&' and hands each clause, empty ones included, to f. f returning false stops the
    // walk. Example: "a&&b" yields "a", "" and "b".
    std::size_t start = 0;
    for (;;) {
        const auto end = conditions.find('&', start);
        if (!f(conditions.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

}  // namespace

Outcome<GitSignaturePayload> parse_payload_json(std::string_view text) {
    json::ReadOptions options;
    // The last duplicate wins here. A payload with a duplicated key still fails the canonical
    // check in verify_git_signature, because the rewrite has each key once.
    options.duplicates_last_wins = true;
    auto parsed = json::parse(text, options);
    if (!parsed) return refuse("invalid JSON: " + parsed.error().message);
    if (!parsed->is_object()) return refuse("JSON must be an object");
    const auto& obj = parsed->get_object();

    std::vector<std::string_view> keys;
    for (const auto& member : obj) keys.push_back(member.key());
    // Sorting makes the reported unknown key the lowest one in byte order, whatever the member
    // order in the text.
    std::ranges::sort(keys);
    for (auto key : keys)
        if (key != "v" && key != "pk" && key != "sig" && key != "t" && key != "oa")
            return refuse("unknown key in v=1 envelope: " + pf::unicode::debug_quoted(key));

    GitSignaturePayload out;
    const auto* v = obj.if_contains("v");
    if (!v) return refuse("missing required field: v");
    const auto version = as_unsigned(*v);
    if (!version) return refuse("v must be an integer");
    if (*version != 1) return refuse("unsupported version: " + std::to_string(*version));
    out.v = *version;

    for (auto [name, length, field] : {std::tuple{std::string_view("pk"), std::size_t{64}, &out.pk},
                                       std::tuple{std::string_view("sig"), std::size_t{128}, &out.sig}}) {
        const auto* value = obj.if_contains(name);
        if (!value) return refuse("missing required field: " + std::string(name));
        if (!value->is_string()) return refuse(std::string(name) + " must be a string");
        *field = std::string(value->get_string());
        if (auto e = hex_field_error(name, *field, length)) return refuse(std::move(*e));
    }

    const auto* t = obj.if_contains("t");
    if (!t) return refuse("missing required field: t");
    // A float is refused before as_unsigned so that it gets its own message.
    if (t->is_double()) return refuse("t must be an integer, not a float");
    const auto time = as_unsigned(*t);
    if (!time) return refuse("t must be a non-negative integer");
    // The same bound limits the clock reading in git_sign.cpp, so a signature made now passes this
    // check.
    if (*time > kMaxSignatureTime) return refuse("t out of range: " + std::to_string(*time));
    out.t = *time;

    if (const auto* oa = obj.if_contains("oa")) {
        if (!oa->is_array()) return refuse("oa must be an array");
        const auto& items = oa->get_array();
        if (items.size() != 3) return refuse("oa must have exactly 3 elements, got " + std::to_string(items.size()));
        for (std::size_t i = 0; i < 3; ++i)
            if (!items[i].is_string()) return refuse("oa[" + std::to_string(i) + "] must be a string");
        OwnerAttestation a{std::string(items[0].get_string()), std::string(items[1].get_string()),
                           std::string(items[2].get_string())};
        if (auto e = hex_field_error("oa[0]", a.owner, 64)) return refuse(std::move(*e));
        if (auto e = hex_field_error("oa[2]", a.signature, 128)) return refuse(std::move(*e));
        if (!conditions_are_valid(a.conditions))
            return refuse("oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)");
        // An owner attesting its own key is refused here. make_git_signature refuses the same case
        // before signing.
        if (a.owner == out.pk) return refuse("oa[0] (owner) must not equal pk (self-attestation)");
        out.oa = std::move(a);
    }
    return out;
}

// Conditions are valid exactly when core::parse_auth_conditions accepts them.
bool conditions_are_valid(std::string_view conditions) { return core::parse_auth_conditions(conditions).has_value(); }

// Only created_at< and created_at> clauses are checked, and strictly: created_at<N needs t<N, and
// created_at>N needs t>N. The first failing clause stops the walk and is the one reported.
// Example: "created_at<1000" with t=1500 gives "timestamp 1500 violates auth tag constraint
// created_at<1000"; t=1000 fails too.
std::optional<std::string> check_created_at(std::string_view conditions, std::uint64_t t) {
    std::optional<std::string> violation;
    if (conditions.empty()) return violation;
    for_each_clause(conditions, [&](std::string_view clause) {
        for (std::string_view op : {std::string_view("created_at<"), std::string_view("created_at>")}) {
            if (!clause.starts_with(op)) continue;
            const auto n = clause_number(clause.substr(op.size()));
            const bool holds = op.back() == '<' ? t < n : t > n;
            if (!holds)
                violation = "timestamp " + std::to_string(t) + " violates auth tag constraint " + std::string(op) +
                            std::to_string(n);
        }
        return !violation;
    });
    return violation;
}

bool has_kind_clause(std::string_view conditions) {
    bool found = false;
    // The walk stops at the first "kind=" clause, so a later clause cannot reset found to false.
    for_each_clause(conditions, [&](std::string_view clause) {
        found = clause.size() >= 5 && clause.starts_with("kind=");
        return !found;
    });
    return found;
}

// The owner's message is the SHA-256 of kAttestationPrefix, the agent's hex key, ":" and the
// conditions. The owner's signature must verify over it under the owner's key. Each failure warns
// and returns false rather than an error, so each caller decides whether it is fatal.
bool verify_owner_attestation(std::string_view agent_pk, const OwnerAttestation& oa, const WarningSink& warn) {
    pf::Sha256 hasher;
    hasher.update(core::kAttestationPrefix);
    hasher.update(agent_pk);
    hasher.update(std::string_view(":"));
    hasher.update(oa.conditions);
    const auto digest = hasher.finish();
    auto owner = nostr::PublicKey::from_hex(oa.owner);
    auto sig = nostr::Signature::from_hex(oa.signature);
    if (!owner || !sig || !nostr::is_valid_public_key(*owner)) {
        warn("warning: oa owner pubkey conversion to xonly failed");
        return false;
    }
    if (!nostr::verify_signature(*owner, nostr::EventId::from_bytes(digest), *sig)) {
        warn("warning: NIP-OA owner attestation signature verification failed");
        return false;
    }
    return true;
}

// Supplies a key id for rejections that happen before the JSON parses: the 64 characters after the
// first "pk":" marker, kept only if all are lower-case hex.
std::optional<std::string> sniff_envelope_pk(std::string_view text) {
    constexpr std::string_view marker = R"("pk":")";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const auto candidate = text.substr(at + marker.size(), 64);
    if (candidate.size() != 64 || !detail::is_lower_hex(candidate)) return std::nullopt;
    return std::string(candidate);
}

// Tracks whether the scan is inside a string, honouring backslash escapes so that an escaped quote
// does not end it. Space, tab, newline, form feed or carriage return outside any string makes the
// text non-canonical.
bool has_whitespace_outside_strings(std::string_view text) {
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
    }
    return false;
}

std::string utc_date(std::uint64_t t) {
    using namespace std::chrono;
    // Seconds are floored to the UTC day. Example: t=86400 gives "1970-01-02", and t=86399 gives
    // "1970-01-01".
    const sys_days day = floor<days>(sys_seconds(seconds(static_cast<std::int64_t>(t))));
    const year_month_day ymd(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

Outcome<std::string> make_git_signature(const nostr::SecretKey& key, DataPieces data, std::uint64_t t,
                                        const std::optional<OwnerAttestation>& oa, const WarningSink& warn) {
    const std::string pk = key.public_key().to_hex();
    // Before signing, the attestation is checked by the same rules verification applies, so no
    // signature is made that verification would mark invalid or expired. kind= clauses only warn.
    if (oa) {
        if (oa->owner == pk) return refuse("auth tag owner (oa[0]) must not equal signing key (self-attestation)");
        if (!verify_owner_attestation(pk, *oa, warn))
            return refuse("auth tag owner signature (oa[2]) verification failed \u2014 the configured ZORV_AUTH_TAG is "
                          "invalid or stale");
        if (auto violation = check_created_at(oa->conditions, t))
            return refuse("auth tag conditions not satisfied: " + *violation);
        if (has_kind_clause(oa->conditions))
            warn("warning: auth tag contains kind= constraints which are not enforced in git signing context");
    }
    const auto digest = signed_digest(t, oa, data);
    auto sig = nostr::sign_id(key, nostr::EventId::from_bytes(digest));
    if (!sig) return refuse(sig.error().message);
    const std::string payload = write_payload_json(pk, sig->to_hex(), t, oa);
    // Three lines, each ending in a newline: exactly the shape verify_git_signature requires.
    return std::string(kArmorBegin) + "\n" + pf::base64_encode(payload) + "\n" + std::string(kArmorEnd) + "\n";
}

EnvelopeCheck verify_git_signature(std::string_view armor, const DataSource& data, const WarningSink& warn) {
    auto rejected = [](std::string message, std::optional<std::string> key_id = std::nullopt) -> EnvelopeCheck {
        return EnvelopeRejected{std::move(message), std::move(key_id)};
    };
    // Exactly one trailing newline is stripped. A second one would leave an empty fourth line and
    // fail the count below.
    if (!armor.ends_with('\n')) return rejected("armor must end with a newline");
    const std::string_view body = armor.substr(0, armor.size() - 1);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto end = body.find('\n', start);
        lines.push_back(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() != 3)
        return rejected("armor must have exactly 3 lines (BEGIN, base64, END), got " + std::to_string(lines.size()));
    if (lines[0] != kArmorBegin) return rejected("missing or malformed BEGIN marker");
    if (lines[2] != kArmorEnd) return rejected("missing or malformed END marker");
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].empty() && (lines[i].back() == ' ' || lines[i].back() == '\t' || lines[i].back() == '\r'))
            return rejected("trailing whitespace on line " + std::to_string(i + 1));
    // The line length is capped before decoding and the decoded size after it, which bounds the
    // work done on oversized input.
    if (lines[1].size() > kMaxBase64Line)
        return rejected("base64 line exceeds " + std::to_string(kMaxBase64Line) + " bytes");
    auto decoded = pf::base64_decode(lines[1]);
    if (!decoded) return rejected("invalid base64: " + decoded.error().message);
    if (decoded->size() > kMaxDecodedPayload)
        return rejected("decoded JSON exceeds " + std::to_string(kMaxDecodedPayload) + " bytes");
    const std::string text(decoded->begin(), decoded->end());
    if (!pf::unicode::is_valid_utf8(text)) return rejected("decoded bytes are not valid UTF-8");
    // From here on, each rejection carries a key id when one can be found: sniffed from the text
    // before parsing, and the parsed pk after.
    if (has_whitespace_outside_strings(text))
        return rejected("JSON contains whitespace outside string values", sniff_envelope_pk(text));
    auto payload = parse_payload_json(text);
    if (!payload) return rejected(payload.error(), sniff_envelope_pk(text));
    const std::string& pk = payload->pk;
    // Rewriting the parsed fields must reproduce the text byte for byte. This rejects any other
    // key order, number form, escaping or a duplicated key.
    if (write_payload_json(pk, payload->sig, payload->t, payload->oa) != text)
        return rejected("JSON is not in canonical form", pk);

    // The signed data is read only after the envelope has passed every check, so a malformed
    // envelope never consumes it.
    auto signed_data = data();
    if (!signed_data) return rejected(signed_data.error(), pk);
    const auto digest = signed_digest(payload->t, payload->oa, signed_data->pieces);
    const auto public_key = nostr::PublicKey::from_hex(pk);
    if (!public_key || !nostr::is_valid_public_key(*public_key))
        return rejected("invalid public key xonly conversion", pk);
    const auto sig = nostr::Signature::from_hex(payload->sig);
    // A signature that does not parse is reported as a bad signature, not as a rejected envelope.
    if (!sig || !nostr::verify_signature(*public_key, nostr::EventId::from_bytes(digest), *sig)) return BadSignature{pk};

    // The attestation outcomes below only set the status and warn; the result stays a good
    // signature.
    GoodSignature good{pk, payload->t, utc_date(payload->t), AttestationStatus::None, std::nullopt};
    if (const auto& oa = payload->oa) {
        good.owner = oa->owner;
        if (!verify_owner_attestation(pk, *oa, warn)) {
            good.status = AttestationStatus::InvalidSignature;
            warn("warning: NIP-OA owner attestation verification failed (signature still valid)");
        } else if (auto violation = check_created_at(oa->conditions, payload->t)) {
            good.status = AttestationStatus::Expired;
            warn("warning: NIP-OA conditions not satisfied: " + *violation);
        } else {
            good.status = AttestationStatus::Valid;
            if (has_kind_clause(oa->conditions))
                warn("warning: auth tag contains kind= constraints which are not enforced in git signing context");
        }
    }
    return good;
}

}  // namespace zorv::git_credential
