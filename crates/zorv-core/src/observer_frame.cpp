/*
 * Builds, seals and opens observer frames, which are JSON records encrypted with NIP-44 between
 * two Nostr keys and carried as event content. Outgoing records pass from seal_frame to
 * seal_frame_json to nip44_encrypt: the plaintext size cap is checked before encryption, and the
 * plaintext buffer is wiped afterward. build_observer_frame_event then wraps the ciphertext in an
 * event template with p, agent and frame tags. open_frame runs the checks the other way:
 * ciphertext length, decryption, UTF-8, size cap, then JSON parse. Each failure is a FrameError,
 * and format_frame_error turns it into text.
 */
#include <zorv/core/observer_frame.hpp>

#include <zorv/platform/secret.hpp>
#include <zorv/platform/unicode.hpp>

#include "text.hpp"

namespace zorv::core {

namespace nostr = platform::nostr;
namespace nip44 = platform::nostr::nip44;

// Only the two length kinds print error.length; the others print error.message.
std::string format_frame_error(const FrameError& error) {
    switch (error.kind) {
        case FrameError::Kind::Nip44: return "NIP-44 error: " + error.message;
        case FrameError::Kind::Json: return "JSON error: " + error.message;
        case FrameError::Kind::CiphertextLength:
            return "invalid NIP-44 ciphertext length: " + std::to_string(error.length);
        case FrameError::Kind::PlaintextTooLarge:
            return "observer plaintext exceeds " + std::to_string(kMaxFramePlaintext) + " bytes (got " +
                   std::to_string(error.length) + ")";
        case FrameError::Kind::InvalidPayloadField: return "invalid payload field: " + error.message;
    }
    return {};
}

// Inclusive bounds on the content size, checked before any decryption is tried; they say nothing
// about whether the text decodes.
bool is_nip44_payload_length(std::string_view content) {
    return content.size() >= kMinNip44PayloadLength && content.size() <= kMaxNip44PayloadLength;
}

// Accepts either hex case but returns lower case, so tags compare equal whatever the input case;
// name only labels the error, e.g. "recipient_pubkey must be a 64-character hex pubkey".
BuildResult<std::string> check_frame_pubkey(std::string_view pubkey, std::string_view name) {
    if (!detail::is_hex_of_length(pubkey, 64)) {
        return std::unexpected(EventBuildError::invalid_input(std::string(name) + " must be a 64-character hex pubkey"));
    }
    return platform::unicode::ascii_lower(pubkey);
}

BuildResult<EventTemplate> build_observer_frame_event(std::string_view recipient_pubkey,
                                                      std::string_view agent_pubkey, std::string_view frame_type,
                                                      std::string content) {
    // The checks run in a fixed order (frame type, content length, recipient, agent), so the first
    // failure decides the error.
    if (frame_type != "telemetry" && frame_type != "control") {
        return std::unexpected(EventBuildError::invalid_input("observer frame must be telemetry or control"));
    }
    if (!is_nip44_payload_length(content)) {
        return std::unexpected(EventBuildError::invalid_input("observer frame content must be NIP-44 v2 ciphertext"));
    }
    auto recipient = check_frame_pubkey(recipient_pubkey, "recipient_pubkey");
    if (!recipient) return std::unexpected(std::move(recipient.error()));
    auto agent = check_frame_pubkey(agent_pubkey, "agent_pubkey");
    if (!agent) return std::unexpected(std::move(agent.error()));

    Tags tags;
    // Initializer-list elements are const, so each pass copies a vector into texts and moves that
    // copy into make_tag; the tags end up in the order p, agent, frame.
    for (auto texts : {std::vector<std::string>{"p", std::move(*recipient)},
                       std::vector<std::string>{"agent", std::move(*agent)},
                       std::vector<std::string>{"frame", std::string(frame_type)}}) {
        auto tag = make_tag(std::move(texts));
        if (!tag) return std::unexpected(std::move(tag.error()));
        tags.push_back(std::move(*tag));
    }
    return EventTemplate{kKindObserverFrame, std::move(content), std::move(tags), false};
}

platform::Result<std::string> nip44_encrypt(const nostr::SecretKey& secret, const nostr::PublicKey& peer,
                                            std::string_view plaintext, const NonceSource& nonce) {
    // The conversation key is derived anew on every call, and a failed derivation is passed up
    // unchanged.
    auto key = nip44::ConversationKey::derive(secret, peer);
    if (!key) return std::unexpected(std::move(key.error()));
    // A set NonceSource fixes the nonce; an empty one leaves pinned unset.
    std::optional<nip44::Nonce> pinned;
    if (nonce) pinned = nonce();
    return nip44::encrypt(plaintext, *key, pinned);
}

std::expected<std::string, FrameError> seal_frame_json(const nostr::SecretKey& sender, const nostr::PublicKey& recipient,
                                                       std::string json_text, const NonceSource& nonce) {
    // An oversized record never reaches nip44, but its buffer is still wiped and only its length
    // is reported.
    if (json_text.size() > kMaxFramePlaintext) {
        const auto length = json_text.size();
        platform::wipe(json_text);
        return std::unexpected(FrameError{FrameError::Kind::PlaintextTooLarge, {}, length});
    }
    auto payload = nip44_encrypt(sender, recipient, json_text, nonce);
    // json_text is taken by value so it can be wiped here whether encryption succeeded or failed.
    platform::wipe(json_text);
    if (!payload) return std::unexpected(FrameError{FrameError::Kind::Nip44, payload.error().message});
    return std::move(*payload);
}

std::expected<std::string, FrameError> seal_frame(const nostr::SecretKey& sender, const nostr::PublicKey& recipient,
                                                  const platform::json::value& record, const NonceSource& nonce) {
    std::string buffer;
    buffer.reserve(128);
    platform::json::write_compact(record, buffer);
    return seal_frame_json(sender, recipient, std::move(buffer), nonce);
}

std::expected<platform::json::value, FrameError> open_frame(const nostr::SecretKey& receiver, const nostr::Event& event) {
    if (!is_nip44_payload_length(event.content)) {
        return std::unexpected(FrameError{FrameError::Kind::CiphertextLength, {}, event.content.size()});
    }
    // event.pubkey is the peer key, so the frame opens only for the receiver paired with the
    // author.
    auto plaintext = nip44::decrypt(event.content, receiver, event.pubkey);
    if (!plaintext) return std::unexpected(FrameError{FrameError::Kind::Nip44, plaintext.error().message});
    if (!platform::unicode::is_valid_utf8(*plaintext)) {
        platform::wipe(*plaintext);
        return std::unexpected(FrameError{FrameError::Kind::Nip44, "plaintext is not valid UTF-8"});
    }
    // The same cap as on sealing, applied to the decrypted text.
    if (plaintext->size() > kMaxFramePlaintext) {
        const auto length = plaintext->size();
        platform::wipe(*plaintext);
        return std::unexpected(FrameError{FrameError::Kind::PlaintextTooLarge, {}, length});
    }
    auto value = platform::json::parse(*plaintext);
    // The plaintext is wiped before the parse result is examined, so success and failure both
    // leave it cleared.
    platform::wipe(*plaintext);
    if (!value) return std::unexpected(FrameError{FrameError::Kind::Json, value.error().message});
    return std::move(*value);
}

}  // namespace zorv::core
