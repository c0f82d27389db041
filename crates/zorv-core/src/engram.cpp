/*
 * Handles engram events, which are encrypted records holding either the agent's core profile or a
 * memory stored under a "mem/..." slug. engram_parse_slug sets the slug grammar. engram_d_tag
 * turns a slug into an HMAC keyed with the NIP-44 conversation key. decode_engram_event checks an
 * event's envelope, decrypts its content, parses the body with parse_engram_body, and finally
 * re-derives the d tag from the body's slug. Failures are EngramError values whose kind selects
 * the prefix that format_engram_error uses.
 */
#include <zorv/core/engram.hpp>

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/secret.hpp>
#include <zorv/platform/unicode.hpp>

#include "text.hpp"

namespace zorv::core {

namespace json = platform::json;
namespace nostr = platform::nostr;
namespace nip44 = platform::nostr::nip44;

namespace {

std::unexpected<EngramError> error(EngramError::Kind kind, std::string message = {}) {
    return std::unexpected(EngramError{kind, std::move(message)});
}

std::unexpected<EngramError> bad_slug(std::string message) {
    return error(EngramError::Kind::InvalidSlug, std::move(message));
}
std::unexpected<EngramError> bad_body(std::string message) {
    return error(EngramError::Kind::InvalidBody, std::move(message));
}
std::unexpected<EngramError> bad_envelope(std::string message) {
    return error(EngramError::Kind::InvalidEnvelope, std::move(message));
}

// A segment's first byte must be a lower-case letter or a digit; the bytes after it may also be
// '_' or '-'.
bool is_slug_first(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_slug_rest(char c) { return is_slug_first(c) || c == '_' || c == '-'; }

// The first tag with this exact name: its value, or an envelope error naming the tag.
std::expected<std::string_view, EngramError> single_tag_value(const nostr::Tags& tags, std::string_view name) {
    const nostr::Tag* first = nullptr;
    for (const auto& tag : tags) {
        // Empty tags and tags with other names are skipped.
        if (tag.empty() || tag[0] != name) continue;
        if (!first) {
            first = &tag;
            // When the first matching tag has no value, it is reported as missing at once, before
            // any later duplicate is looked for.
            if (tag.size() < 2) return bad_envelope("missing " + std::string(name) + " tag");
        } else {
            // A second tag with the same name is refused even when both values agree.
            return bad_envelope("multiple " + std::string(name) + " tags");
        }
    }
    if (!first) return bad_envelope("missing " + std::string(name) + " tag");
    return std::string_view((*first)[1]);
}

}  // namespace

std::string format_engram_error(const EngramError& e) {
    switch (e.kind) {
        case EngramError::Kind::InvalidSlug: return "invalid slug: " + e.message;
        case EngramError::Kind::InvalidBody: return "invalid body: " + e.message;
        case EngramError::Kind::InvalidEnvelope: return "invalid envelope: " + e.message;
        // Decryption failures carry no message, so the text never says which step failed.
        case EngramError::Kind::DecryptFailed: return "decrypt failed";
        case EngramError::Kind::EncryptFailed: return "encrypt failed: " + e.message;
        case EngramError::Kind::BodyTooLarge:
            return "body exceeds " + std::to_string(kMaxEngramPlaintext) + "-byte plaintext limit (" +
                   std::to_string(e.length) + " bytes)";
        case EngramError::Kind::SignFailed: return "sign failed: " + e.message;
    }
    return {};
}

// "core" is accepted whole, before any other check. Any other slug must fit kMaxSlugBytes, start
// with "mem/" and go on with one or more segments separated by '/'. "mem/notes/q1-plan" passes,
// "mem/a//b" fails on empty segment 2, and "mem/Notes" fails on its first byte.
std::expected<void, EngramError> engram_parse_slug(std::string_view slug) {
    if (slug == "core") return {};
    if (slug.size() > kMaxSlugBytes) {
        return bad_slug("length " + std::to_string(slug.size()) + " exceeds " + std::to_string(kMaxSlugBytes));
    }
    if (!slug.starts_with("mem/")) return bad_slug("expected `core` or `mem/\u2026`, got " + detail::quoted(slug));
    const auto rest = slug.substr(4);
    if (rest.empty()) return bad_slug("empty after `mem/`");
    std::size_t start = 0;
    // number counts segments from 1 and is used only in the error message.
    for (std::size_t number = 1;; ++number) {
        const auto end = rest.find('/', start);
        const auto segment = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const char* reason = nullptr;
        if (segment.empty()) {
            reason = "empty";
        } else if (segment.size() > kMaxSlugSegmentBytes) {
            reason = "longer than 64 bytes";
        } else if (!is_slug_first(segment[0])) {
            reason = "first byte must be [a-z0-9]";
        } else if (!std::ranges::all_of(segment.substr(1), is_slug_rest)) {
            reason = "only [a-z0-9_-] allowed after the first byte";
        }
        if (reason) {
            return bad_slug("segment " + std::to_string(number) + " (" + detail::quoted(segment) + "): " + reason);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

platform::Result<nip44::ConversationKey> engram_conversation_key(const nostr::SecretKey& secret,
                                                                 const nostr::PublicKey& counterpart) {
    return nip44::ConversationKey::derive(secret, counterpart);
}

// A NUL byte joins the label and the slug so the boundary between them is fixed. The key is the
// conversation key, so computing the tag for a slug needs that key. The hex result is what
// decode_engram_event compares with an event's d tag.
std::string engram_d_tag(const nip44::ConversationKey& key, std::string_view slug) {
    std::string message;
    message.reserve(kEngramDTagLabel.size() + 1 + slug.size());
    message += kEngramDTagLabel;
    message += '\0';
    message += slug;
    const auto mac = platform::hmac_sha256(key.expose(), platform::as_bytes(message));
    return platform::hex_encode(mac);
}

// Members other than the ones read here are ignored. The slug is checked by engram_parse_slug, and
// its error keeps the InvalidSlug kind. A "core" body then needs a string profile, and any other
// slug needs a value member that is a string or null.
std::expected<EngramBody, EngramError> parse_engram_body(std::string_view plaintext) {
    auto value = json::parse(plaintext);
    if (!value) {
        const auto& message = value.error().message;
        // The reader reports trailing data in its own words; that case gets its own prefix.
        if (message.starts_with("trailing characters")) return bad_body("trailing data after JSON body: " + message);
        return bad_body("invalid JSON body: " + message);
    }
    if (!value->is_object()) return bad_body("top-level not an object");
    const auto& body = value->get_object();
    const auto* slug_value = body.if_contains("slug");
    if (!slug_value) return bad_body("missing `slug`");
    if (!slug_value->is_string()) return bad_body("`slug` is not a string");
    const std::string slug(slug_value->get_string());
    if (auto r = engram_parse_slug(slug); !r) return std::unexpected(std::move(r.error()));

    if (slug == "core") {
        const auto* profile = body.if_contains("profile");
        if (!profile) return bad_body("core missing `profile`");
        if (!profile->is_string()) return bad_body("`profile` is not a string");
        return EngramCore{std::string(profile->get_string())};
    }
    const auto* memory = body.if_contains("value");
    if (!memory) return bad_body("memory missing `value`");
    // A null value gives a memory with no value, which differs from a missing member, an error.
    if (memory->is_null()) return EngramMemory{slug, std::nullopt};
    if (!memory->is_string()) return bad_body("`value` is not a string");
    return EngramMemory{slug, std::string(memory->get_string())};
}

// Checks run cheapest first: kind, author, exactly one d tag and one p tag, and only then key
// derivation and decryption.
std::expected<EngramBody, EngramError> decode_engram_event(const nostr::Event& event,
                                                           const nostr::PublicKey& expected_agent,
                                                           const nostr::PublicKey& expected_owner,
                                                           const nostr::SecretKey& secret,
                                                           const nostr::PublicKey& counterpart) {
    if (event.kind != kKindEngram) return bad_envelope("wrong kind: " + std::to_string(event.kind));
    if (event.pubkey != expected_agent) return bad_envelope("pubkey != expected_agent");
    auto d_tag = single_tag_value(event.tags, "d");
    if (!d_tag) return std::unexpected(std::move(d_tag.error()));
    // The d tag must already have the exact text form engram_d_tag produces, because the two are
    // compared as strings at the end.
    if (!detail::is_lower_hex_of_length(*d_tag, 64)) return bad_envelope("d tag must be 64 lowercase hex chars");
    auto p_tag = single_tag_value(event.tags, "p");
    if (!p_tag) return std::unexpected(std::move(p_tag.error()));
    // The p tag is lower-cased before the comparison, so an owner key written in upper case still
    // matches.
    if (platform::unicode::ascii_lower(*p_tag) != expected_owner.to_hex()) return bad_envelope("p tag != expected_owner");

    // This is the same derivation engram_conversation_key performs, and the key is reused below
    // for the d-tag check.
    auto key = nip44::ConversationKey::derive(secret, counterpart);
    if (!key) return error(EngramError::Kind::DecryptFailed);
    auto plaintext = nip44::decrypt(event.content, *key);
    if (!plaintext) return error(EngramError::Kind::DecryptFailed);
    // Plaintext that is not valid UTF-8 counts as a decryption failure and is wiped before
    // returning.
    if (!platform::unicode::is_valid_utf8(*plaintext)) {
        platform::wipe(*plaintext);
        return error(EngramError::Kind::DecryptFailed);
    }
    auto body = parse_engram_body(*plaintext);
    // The plaintext is wiped whether or not the body parsed.
    platform::wipe(*plaintext);
    if (!body) return body;

    // EngramCore keeps no slug, so the literal "core" is used for the derivation.
    const auto* memory = std::get_if<EngramMemory>(&*body);
    const std::string_view slug = memory ? std::string_view(memory->slug) : std::string_view("core");
    // This ties the decrypted body to the address it was stored under, so a body moved to the d
    // tag of another slug is refused.
    if (engram_d_tag(*key, slug) != *d_tag) return bad_envelope("body slug does not re-derive to d tag");
    return body;
}

}  // namespace zorv::core
