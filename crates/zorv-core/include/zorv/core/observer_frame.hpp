// Private frames between a bot and its owner (kind 24200): the event template, and sealing a
// JSON record for one recipient with NIP-44 v2 and opening it again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <zorv/core/events.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/nostr_nip44.hpp>

namespace zorv::core {

inline constexpr std::uint16_t kKindObserverFrame = 24200;
inline constexpr std::size_t kMaxFramePlaintext = 65535;
inline constexpr std::size_t kMinNip44PayloadLength = 132;
inline constexpr std::size_t kMaxNip44PayloadLength = 87472;

// Where sealing takes its 32-byte nonces; empty means the secure random source. Tests pin it.
using NonceSource = std::function<platform::nostr::nip44::Nonce()>;

struct FrameError {
    enum class Kind { Nip44, Json, CiphertextLength, PlaintextTooLarge, InvalidPayloadField };
    Kind kind;
    std::string message = {};  // Nip44, Json, InvalidPayloadField
    std::uint64_t length = 0;  // CiphertextLength, PlaintextTooLarge (got)

    friend bool operator==(const FrameError&, const FrameError&) = default;
};

std::string format_frame_error(const FrameError& error);
inline std::string to_string(const FrameError& error) { return format_frame_error(error); }

bool is_nip44_payload_length(std::string_view content);
// The key in lower case, or `InvalidInput` "{name} must be a 64-character hex pubkey".
BuildResult<std::string> check_frame_pubkey(std::string_view pubkey, std::string_view name);
// Kind 24200 with ["p", recipient], ["agent", agent], ["frame", type]; self-tagging clear.
BuildResult<EventTemplate> build_observer_frame_event(std::string_view recipient_pubkey,
                                                      std::string_view agent_pubkey, std::string_view frame_type,
                                                      std::string content);

platform::Result<std::string> nip44_encrypt(const platform::nostr::SecretKey& secret,
                                            const platform::nostr::PublicKey& peer, std::string_view plaintext,
                                            const NonceSource& nonce = {});

// Writes the record as compact JSON and seals it; the plaintext is wiped in every case.
std::expected<std::string, FrameError> seal_frame(const platform::nostr::SecretKey& sender,
                                                  const platform::nostr::PublicKey& recipient,
                                                  const platform::json::value& record, const NonceSource& nonce = {});
// The same for a record already written as JSON text; takes the buffer to wipe it.
std::expected<std::string, FrameError> seal_frame_json(const platform::nostr::SecretKey& sender,
                                                       const platform::nostr::PublicKey& recipient,
                                                       std::string json_text, const NonceSource& nonce = {});

// Decrypts the event's content from its author; reads only `content` and `pubkey`. The caller
// verifies the event (strictly) first.
std::expected<platform::json::value, FrameError> open_frame(const platform::nostr::SecretKey& receiver,
                                                            const platform::nostr::Event& event);

}  // namespace zorv::core
