// Reading events and relay addresses: event verification (lenient and strict), the NIP-10
// thread position, and host keys that compare relay addresses however they are written.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <zorv/platform/nostr.hpp>

namespace zorv::core {

struct EventVerifyError {
    enum class Kind { IdMismatch, InvalidSignature };
    Kind kind;
    std::string computed = {};  // IdMismatch: lower-case hex
    std::string got = {};       // IdMismatch: lower-case hex

    friend bool operator==(const EventVerifyError&, const EventVerifyError&) = default;
};

std::string format_event_verify_error(const EventVerifyError& error);
inline std::string to_string(const EventVerifyError& error) { return format_event_verify_error(error); }

// Right id, and a valid signature or one of 64 zero bytes (drafts sent under a bearer token).
bool verify_event(const platform::nostr::Event& event);
// Right id and a valid BIP-340 signature; no exemption for a zero signature.
std::expected<void, EventVerifyError> verify_event_strict(const platform::nostr::Event& event);

struct ThreadMarkers {
    std::optional<std::string> root;   // ids as written in the tag, letter case kept
    std::optional<std::string> reply;
    friend bool operator==(const ThreadMarkers&, const ThreadMarkers&) = default;
};

struct ThreadPosition {
    std::string root;
    std::string parent;
    friend bool operator==(const ThreadPosition&, const ThreadPosition&) = default;
};

ThreadMarkers nip10_thread_markers(const platform::nostr::Tags& tags);
inline ThreadMarkers nip10_thread_markers(const platform::nostr::Event& event) {
    return nip10_thread_markers(event.tags);
}
std::optional<ThreadPosition> thread_position(const ThreadMarkers& markers);

// Trimmed, lower-cased, without a final ":443" (else ":80") and then one final ".".
std::string normalize_host_key(std::string_view text);
// The URL's host (and its own port when not the scheme's default) through normalize_host_key;
// empty when the text is no URL or has no host.
std::string url_host_key(std::string_view url);

}  // namespace zorv::core
