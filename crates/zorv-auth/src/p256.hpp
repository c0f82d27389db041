// P-256 arithmetic for device keys: the scalar range, public keys in SEC 1 form, and ECDSA over a
// SHA-256 digest with the nonce of RFC 6979 (OpenSSL 3.0 offers no deterministic ECDSA).
#pragma once

#include <zorv/auth/device_key.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zorv::auth::p256 {

using ScalarView = std::span<const std::uint8_t, 32>;
using UncompressedPoint = std::array<std::uint8_t, 65>;  // 04, X, Y

// 1 <= d < n, d read big-endian.
bool scalar_in_range(ScalarView d);
// A fresh scalar in range from the secure random source (drawn again until it is); throws only
// when the random source itself fails.
SecretValue generate_device_scalar();
// d·G for a scalar in range. Arithmetic failures (allocation) throw.
CompressedPublicKey public_key(ScalarView d);
UncompressedPoint uncompressed_public_key(ScalarView d);
// None for bytes that are no point of the curve (the identity included).
std::optional<CompressedPublicKey> compress(std::span<const std::uint8_t, 65> uncompressed);
// The RFC 6979 nonce (HMAC-SHA256) for the scalar and digest.
std::array<std::uint8_t, 32> rfc6979_nonce(ScalarView d, const platform::Sha256Digest& digest);
// r then s; s is not normalized.
DeviceSignature sign_digest(ScalarView d, const platform::Sha256Digest& digest);

}  // namespace zorv::auth::p256
