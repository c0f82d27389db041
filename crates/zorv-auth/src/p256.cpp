/*
 * Implements P-256 key operations on OpenSSL's prime256v1 group: checking and drawing private
 * scalars, deriving compressed or uncompressed public points, validating an uncompressed point,
 * and ECDSA signing of a SHA-256 digest. Every OpenSSL object is held in a unique_ptr whose
 * deleter frees it, clearing bignums and points, so an early throw still releases it. Allocation
 * failures throw std::bad_alloc, and other OpenSSL failures throw runtime_error carrying the
 * error-queue text. Nonces come from NonceGenerator, an HMAC-DRBG seeded with the scalar and the
 * digest, so a given key and digest give the same signature.
 */
#include "p256.hpp"

#include <zorv/platform/crypto.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace zorv::auth::p256 {
namespace {

using platform::secure_zero;
using Bytes32 = std::array<std::uint8_t, 32>;

// The group order n, big-endian.
constexpr Bytes32 kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

[[noreturn]] void arithmetic_failed(const char* what) {
    throw std::runtime_error(std::string("P-256 ") + what + " failed: " + platform::openssl_error_text());
}

const EC_GROUP* group() {
    // The group is built once, on first use, by a thread-safe static initializer and is never
    // freed; every helper shares this one group.
    static const EC_GROUP* const g = [] {
        EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (!made) arithmetic_failed("curve set-up");
        return made;
    }();
    return g;
}

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnClearFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Ctx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

Ctx new_ctx() {
    // The secure variant keeps intermediate values in OpenSSL's secure heap when that heap has
    // been set up.
    Ctx c(BN_CTX_secure_new());
    if (!c) throw std::bad_alloc();
    return c;
}
Bn new_bn() {
    Bn b(BN_new());
    if (!b) throw std::bad_alloc();
    return b;
}
Bn bn_from(std::span<const std::uint8_t, 32> bytes, bool secret) {
    Bn b = new_bn();
    // BN_FLG_CONSTTIME asks OpenSSL for constant-time paths on private values; sign_digest decodes
    // the public digest without it.
    if (secret) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    if (!BN_bin2bn(bytes.data(), 32, b.get())) arithmetic_failed("scalar decoding");
    return b;
}
Point new_point() {
    Point p(EC_POINT_new(group()));
    if (!p) throw std::bad_alloc();
    return p;
}

// memcmp on big-endian bytes orders them as numbers, because the first byte that differs decides
// the result.
bool less_than_order(std::span<const std::uint8_t, 32> v) { return std::memcmp(v.data(), kOrder.data(), 32) < 0; }

// ORs every byte instead of returning early, so the running time does not depend on where a
// non-zero byte sits.
bool is_zero(std::span<const std::uint8_t, 32> v) {
    std::uint8_t any = 0;
    for (auto b : v) any |= b;
    return any == 0;
}

Point multiply_generator(ScalarView d, BN_CTX* ctx) {
    Bn k = bn_from(d, true);
    Point p = new_point();
    if (EC_POINT_mul(group(), p.get(), k.get(), nullptr, nullptr, ctx) != 1) arithmetic_failed("multiplication");
    return p;
}

template <std::size_t N>
std::array<std::uint8_t, N> encode(const EC_POINT* p, point_conversion_form_t form, BN_CTX* ctx) {
    std::array<std::uint8_t, N> out{};
    // point2oct returns the number of bytes written; anything other than N (33 compressed, 65
    // uncompressed) is treated as a failure.
    if (EC_POINT_point2oct(group(), p, form, out.data(), out.size(), ctx) != N) arithmetic_failed("point encoding");
    return out;
}

// The HMAC-DRBG of RFC 6979 (section 3.2) for qlen = hlen = 256: candidates in order.
class NonceGenerator {
public:
    NonceGenerator(ScalarView x, const platform::Sha256Digest& h1) {
        Bytes32 h1_mod_n = h1;  // bits2octets: h1 < 2^256 < 2n, so one subtraction reduces it
        if (!less_than_order(h1_mod_n)) subtract_order(h1_mod_n);
        v_.fill(0x01);
        k_.fill(0x00);
        // The seed is laid out as V (32 bytes), a round byte at offset 32, x at offset 33 and the
        // reduced digest at offset 65: 97 bytes in all.
        std::array<std::uint8_t, 32 + 1 + 32 + 32> seed{};
        std::memcpy(seed.data(), v_.data(), 32);
        std::memcpy(seed.data() + 33, x.data(), 32);
        std::memcpy(seed.data() + 65, h1_mod_n.data(), 32);
        // Runs the two DRBG update steps in order, with round 0x00 and then 0x01: K = HMAC_K(V ||
        // round || x || h1), then V = HMAC_K(V).
        for (std::uint8_t round : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
            std::memcpy(seed.data(), v_.data(), 32);
            seed[32] = round;
            k_ = platform::hmac_sha256(k_, seed);
            v_ = platform::hmac_sha256(k_, v_);
        }
        secure_zero(seed.data(), seed.size());
        secure_zero(h1_mod_n.data(), h1_mod_n.size());
    }
    NonceGenerator(const NonceGenerator&) = delete;
    NonceGenerator& operator=(const NonceGenerator&) = delete;
    ~NonceGenerator() {
        secure_zero(k_.data(), k_.size());
        secure_zero(v_.data(), v_.size());
    }

    // The next k with 1 <= k < n.
    Bytes32 next() {
        for (;;) {
            // Each candidate after the first is preceded by K = HMAC_K(V || 0x00) and V =
            // HMAC_K(V), so a rejected k is never produced again.
            if (used_) reseed();
            used_ = true;
            v_ = platform::hmac_sha256(k_, v_);
            // A candidate equal to zero, or not below n, is rejected and the loop draws again.
            if (!is_zero(v_) && less_than_order(v_)) return v_;
        }
    }

private:
    // Subtracts from the last byte toward the first, carrying a borrow; for example, 0x10 minus
    // 0x20 gives d = -16, so borrow becomes 1 and the byte is stored as 0xF0.
    static void subtract_order(Bytes32& v) {
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            int d = v[static_cast<std::size_t>(i)] - kOrder[static_cast<std::size_t>(i)] - borrow;
            borrow = d < 0 ? 1 : 0;
            v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow << 8));
        }
    }
    void reseed() {
        std::array<std::uint8_t, 33> input{};
        std::memcpy(input.data(), v_.data(), 32);
        input[32] = 0x00;
        k_ = platform::hmac_sha256(k_, input);
        v_ = platform::hmac_sha256(k_, v_);
        secure_zero(input.data(), input.size());
    }

    Bytes32 k_{};
    Bytes32 v_{};
    // Stays false until the first candidate is drawn, so only later calls to next() reseed.
    bool used_ = false;
};

}  // namespace

bool scalar_in_range(ScalarView d) { return !is_zero(d) && less_than_order(d); }

// Uses rejection sampling: a draw of zero, or one not below n, is discarded and replaced, never
// reduced.
SecretValue generate_device_scalar() {
    for (;;) {
        SecretValue d;
        if (auto r = platform::random_bytes(d.bytes); !r) throw std::runtime_error(r.error().message);
        if (scalar_in_range(d.bytes)) return d;
    }
}

CompressedPublicKey public_key(ScalarView d) {
    Ctx ctx = new_ctx();
    Point p = multiply_generator(d, ctx.get());
    return encode<33>(p.get(), POINT_CONVERSION_COMPRESSED, ctx.get());
}

UncompressedPoint uncompressed_public_key(ScalarView d) {
    Ctx ctx = new_ctx();
    Point p = multiply_generator(d, ctx.get());
    return encode<65>(p.get(), POINT_CONVERSION_UNCOMPRESSED, ctx.get());
}

// Only the 0x04 uncompressed prefix is accepted; any other prefix gives none before OpenSSL is
// called.
std::optional<CompressedPublicKey> compress(std::span<const std::uint8_t, 65> uncompressed) {
    if (uncompressed[0] != 0x04) return std::nullopt;
    Ctx ctx = new_ctx();
    Point p = new_point();
    // Decoding checks that the point lies on the curve.
    if (EC_POINT_oct2point(group(), p.get(), uncompressed.data(), uncompressed.size(), ctx.get()) != 1) {
        platform::openssl_error_text();  // clears the queue
        return std::nullopt;
    }
    // Decoding does not reject the identity, so this check does.
    if (EC_POINT_is_at_infinity(group(), p.get()) == 1) return std::nullopt;
    return encode<33>(p.get(), POINT_CONVERSION_COMPRESSED, ctx.get());
}

// Returns only the first candidate, which is the same k that sign_digest tries first.
std::array<std::uint8_t, 32> rfc6979_nonce(ScalarView d, const platform::Sha256Digest& digest) {
    NonceGenerator nonces(d, digest);
    return nonces.next();
}

DeviceSignature sign_digest(ScalarView d, const platform::Sha256Digest& digest) {
    Ctx ctx = new_ctx();
    const BIGNUM* n = EC_GROUP_get0_order(group());
    Bn x = bn_from(d, true);
    Bn e = bn_from(digest, false);
    Bn r = new_bn();
    Bn s = new_bn();
    Bn affine_x = new_bn();
    Bn k_inverse = new_bn();
    BN_set_flags(k_inverse.get(), BN_FLG_CONSTTIME);
    // The generator is seeded as in rfc6979_nonce, so sign_digest's first k equals that function's
    // result.
    NonceGenerator nonces(d, digest);
    for (;;) {
        // The byte copy of k is wiped as soon as the bignum holds it.
        Bytes32 k_bytes = nonces.next();
        Bn k = bn_from(k_bytes, true);
        secure_zero(k_bytes.data(), k_bytes.size());
        Point kg = new_point();
        if (EC_POINT_mul(group(), kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(group(), kg.get(), affine_x.get(), nullptr, ctx.get()) != 1 ||
            BN_nnmod(r.get(), affine_x.get(), n, ctx.get()) != 1)
            arithmetic_failed("signing");
        // r = x(kG) mod n; a zero r here, or a zero s below, moves on to the next nonce.
        if (BN_is_zero(r.get())) continue;
        // s = k^-1 (e + r·d) mod n
        if (!BN_mod_inverse(k_inverse.get(), k.get(), n, ctx.get()) ||
            BN_mod_mul(s.get(), r.get(), x.get(), n, ctx.get()) != 1 ||
            BN_mod_add(s.get(), s.get(), e.get(), n, ctx.get()) != 1 ||
            BN_mod_mul(s.get(), s.get(), k_inverse.get(), n, ctx.get()) != 1)
            arithmetic_failed("signing");
        if (BN_is_zero(s.get())) continue;
        break;
    }
    DeviceSignature out{};
    // bn2binpad left-pads with zeros, so r and s each fill exactly 32 bytes, 64 in all.
    if (BN_bn2binpad(r.get(), out.data(), 32) != 32 || BN_bn2binpad(s.get(), out.data() + 32, 32) != 32)
        arithmetic_failed("signature encoding");
    return out;
}

}  // namespace zorv::auth::p256
