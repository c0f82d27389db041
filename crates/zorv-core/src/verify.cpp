/*
 * Checks Nostr event ids and signatures, reads NIP-10 thread markers from e tags, and reduces
 * relay hosts to comparison keys. verify_event only answers yes or no and accepts zero-signature
 * events. verify_event_strict reports why an event fails and requires a real signature.
 */
#include <zorv/core/verify.hpp>

#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

#include "text.hpp"

namespace zorv::core {

namespace nostr = platform::nostr;

std::string format_event_verify_error(const EventVerifyError& error) {
    if (error.kind == EventVerifyError::Kind::IdMismatch) {
        return "invalid event id: computed " + error.computed + ", got " + error.got;
    }
    return "invalid schnorr signature";
}

bool verify_event(const nostr::Event& event) {
    if (!event.id_matches()) return false;
    // A zero signature passes once the id matches; sign_with_identity produces this form for
    // identities without a secret key.
    if (event.sig.is_zero()) return true;
    if (!nostr::is_valid_public_key(event.pubkey)) return false;
    return nostr::verify_signature(event.pubkey, event.id, event.sig);
}

std::expected<void, EventVerifyError> verify_event_strict(const nostr::Event& event) {
    const auto computed =
        nostr::compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content);
    if (computed != event.id) {
        return std::unexpected(
            EventVerifyError{EventVerifyError::Kind::IdMismatch, computed.to_hex(), event.id.to_hex()});
    }
    if (!nostr::is_valid_public_key(event.pubkey) || !nostr::verify_signature(event.pubkey, event.id, event.sig)) {
        return std::unexpected(EventVerifyError{EventVerifyError::Kind::InvalidSignature, {}, {}});
    }
    return {};
}

ThreadMarkers nip10_thread_markers(const nostr::Tags& tags) {
    ThreadMarkers markers;
    for (const auto& tag : tags) {
        // Only e tags with at least four elements and a 64-hex id count; a later reply or root tag
        // replaces an earlier one.
        if (tag.size() < 4 || tag[0] != "e" || !detail::is_hex_of_length(tag[1], 64)) continue;
        if (tag[3] == "reply") {
            markers.reply = tag[1];
        } else if (tag[3] == "root") {
            markers.root = tag[1];
        }
    }
    return markers;
}

std::optional<ThreadPosition> thread_position(const ThreadMarkers& markers) {
    if (!markers.reply) return std::nullopt;
    // A reply with no root marker is treated as its own root.
    return ThreadPosition{markers.root.value_or(*markers.reply), *markers.reply};
}

std::string normalize_host_key(std::string_view text) {
    // Example: " Host.Name.:443 " becomes "host.name.:443", then "host.name." once the port is
    // cut, then "host.name"; other ports stay.
    std::string key = platform::unicode::ascii_lower(platform::unicode::trim(text));
    if (key.ends_with(":443")) {
        key.resize(key.size() - 4);
    } else if (key.ends_with(":80")) {
        key.resize(key.size() - 3);
    }
    if (key.ends_with('.')) key.pop_back();
    return key;
}

std::string url_host_key(std::string_view url) {
    auto parsed = platform::Url::parse(url);
    // A URL that fails to parse or has no host gives an empty key.
    if (!parsed || !parsed->host() || parsed->host()->empty()) return {};
    return normalize_host_key(parsed->host_and_port());
}

}  // namespace zorv::core
