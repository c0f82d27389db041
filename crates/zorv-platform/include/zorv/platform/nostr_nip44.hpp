// NIP-44 version 2 encryption: conversation key, message keys, padding, encrypt and decrypt.
#pragma once

#include <zorv/platform/nostr.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform::nostr::nip44 {

// The shared key of two parties: HKDF-extract(salt "nip44-v2", ECDH x-coordinate).
class ConversationKey {
public:
    static Result<ConversationKey> derive(const SecretKey& own, const PublicKey& peer);
    static ConversationKey from_bytes(std::span<const std::uint8_t, 32> bytes);
    [[nodiscard]] ByteView expose() const noexcept { return key_.expose(); }
    friend std::ostream& operator<<(std::ostream&, const ConversationKey&) = delete;

private:
    ConversationKey() = default;
    SecretBytes key_;
};

struct MessageKeys {
    std::array<std::uint8_t, 32> chacha_key{};
    std::array<std::uint8_t, 12> chacha_nonce{};
    std::array<std::uint8_t, 32> hmac_key{};
    ~MessageKeys();
};
MessageKeys message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce);

// The padded length of a plaintext of `length` bytes (1 to 65535).
std::size_t calc_padded_len(std::size_t length);

using Nonce = std::array<std::uint8_t, 32>;

// Plaintext of 1 to 65535 bytes to the base64 payload. The nonce comes from the secure random
// source unless given (tests pin it).
Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key,
                            std::optional<Nonce> nonce = std::nullopt);
// Every check of the NIP: version, base64, lengths, MAC (constant time), then padding.
Result<std::string> decrypt(std::string_view payload, const ConversationKey& key);

// Conveniences that derive the conversation key first.
Result<std::string> encrypt(std::string_view plaintext, const SecretKey& own, const PublicKey& peer);
Result<std::string> decrypt(std::string_view payload, const SecretKey& own, const PublicKey& peer);

}  // namespace zorv::platform::nostr::nip44
