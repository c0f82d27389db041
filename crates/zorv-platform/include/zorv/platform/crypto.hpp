// Hashes, MACs, key derivation, the ChaCha20 stream cipher and the secure random source (OpenSSL 3).
#pragma once

#include <zorv/platform/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// The oldest queued OpenSSL error as text (queue cleared), or `fallback` when there is none.
std::string openssl_error_text(std::string_view fallback = "unknown OpenSSL error");

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    void update(std::string_view text) { update(as_bytes(text)); }
    Sha256Digest finish();  // the hasher starts over afterwards

private:
    void* ctx_;  // EVP_MD_CTX
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// RFC 5869. Extract gives the pseudo-random key; expand fails for a length above 255 * 32.
Sha256Digest hkdf_extract(ByteView salt, ByteView input_key);
Result<Bytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

// ChaCha20 as RFC 8439 defines it (32-byte key, 12-byte nonce, 32-bit block counter): XORs the key
// stream into `data` in place.
Result<void> chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                          std::uint32_t counter, std::span<std::uint8_t> data);

// Cryptographically secure random bytes from the operating system's generator.
Result<void> random_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array() {
    std::array<std::uint8_t, N> out{};
    if (auto r = random_bytes(out); !r) return std::unexpected(r.error());
    return out;
}

// Equal length and equal bytes, in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

// Overwrites memory in a way the optimiser cannot drop.
void secure_zero(void* data, std::size_t size);

}  // namespace zorv::platform
