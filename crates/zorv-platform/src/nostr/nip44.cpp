/*
 * Encrypts and decrypts NIP-44 version 2 payloads between two secp256k1 keys.
 * ConversationKey::derive turns the ECDH shared x coordinate into a per-pair key with
 * HKDF-extract, and message_keys expands it with each 32-byte nonce into a ChaCha20 key, ChaCha20
 * nonce and HMAC key. encrypt lays out version, nonce, length-prefixed padded plaintext and MAC in
 * a per-thread scratch buffer and returns it as base64; decrypt checks sizes, version and MAC
 * before decrypting and checking the padding. The overloads taking two keys derive the
 * conversation key anew on each call.
 */
#include "context.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr_nip44.hpp>

#include <secp256k1_ecdh.h>

#include <cstring>

namespace zorv::platform::nostr::nip44 {

namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kMinPlaintext = 1;
constexpr std::size_t kMaxPlaintext = 65535;

// One working buffer per thread for the binary payload: large messages would otherwise make the
// allocator hand pages back and fault them in again on every call. Wiped after each use.
Bytes& scratch() {
    thread_local Bytes buffer;
    return buffer;
}

// Only the used part needs zeroing: the rest was zeroed when it was last used.
void release(Bytes& b) {
    secure_zero(b.data(), b.size());
    b.clear();
}

// ECDH callback that returns the shared point's x coordinate as is, in place of the library's
// default hashing; y is ignored.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
    std::memcpy(output, x32, 32);
    return 1;
}

}  // namespace

Result<ConversationKey> ConversationKey::derive(const SecretKey& own, const PublicKey& peer) {
    const auto* ctx = detail::secp_context();
    std::array<std::uint8_t, 33> compressed{};
    compressed[0] = 0x02;  // x-only keys stand for the point with even y
    std::memcpy(compressed.data() + 1, peer.bytes.data(), 32);
    secp256k1_pubkey pk;
    if (secp256k1_ec_pubkey_parse(ctx, &pk, compressed.data(), compressed.size()) != 1)
        return fail("invalid public key: not a point on the curve");
    std::array<std::uint8_t, 32> shared_x{};
    if (secp256k1_ecdh(ctx, shared_x.data(), &pk, own.expose().data(), copy_x, nullptr) != 1)
        return fail("invalid secret key");
    static constexpr std::string_view kSalt = "nip44-v2";
    // Both sides reach the same shared x from their own secret and the other's public key, so both
    // extract the same conversation key.
    auto prk = hkdf_extract(as_bytes(kSalt), shared_x);
    secure_zero(shared_x.data(), shared_x.size());
    ConversationKey key;
    key.key_ = SecretBytes(ByteView(prk));
    secure_zero(prk.data(), prk.size());
    return key;
}

// Takes the bytes as they are, with no check.
ConversationKey ConversationKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    ConversationKey key;
    key.key_ = SecretBytes(ByteView(bytes));
    return key;
}

MessageKeys::~MessageKeys() {
    secure_zero(chacha_key.data(), chacha_key.size());
    secure_zero(chacha_nonce.data(), chacha_nonce.size());
    secure_zero(hmac_key.data(), hmac_key.size());
}

MessageKeys message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce) {
    MessageKeys keys;
    // 76 bytes never exceeds the HKDF limit.
    auto okm = hkdf_expand(key.expose(), nonce, 76).value();
    // The 76 bytes split into key 0..31, nonce 32..43 and HMAC key 44..75.
    std::memcpy(keys.chacha_key.data(), okm.data(), 32);
    std::memcpy(keys.chacha_nonce.data(), okm.data() + 32, 12);
    std::memcpy(keys.hmac_key.data(), okm.data() + 44, 32);
    secure_zero(okm.data(), okm.size());
    return keys;
}

// Worked values: 5 gives 32; 33 gives next_power 64, chunk 32, 32 * (32 / 32 + 1) = 64; 300 gives
// next_power 512, chunk 64, 64 * (299 / 64 + 1) = 320.
std::size_t calc_padded_len(std::size_t length) {
    if (length <= 32) return 32;
    std::size_t next_power = 1;
    while (next_power < length) next_power <<= 1;  // 1 << (floor(log2(length - 1)) + 1)
    std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
    return chunk * ((length - 1) / chunk + 1);
}

Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key, std::optional<Nonce> nonce) {
    // The bounds follow from the two-byte length prefix, which holds at most 65535, and from zero
    // length being refused.
    if (plaintext.size() < kMinPlaintext || plaintext.size() > kMaxPlaintext)
        return fail("invalid plaintext length: " + std::to_string(plaintext.size()) + " (must be 1 to 65535 bytes)");
    Nonce n{};
    if (nonce) {
        n = *nonce;
    } else if (auto r = random_bytes(n); !r) {
        return std::unexpected(r.error().context("nip44 encrypt"));
    }
    MessageKeys keys = message_keys(key, n);
    // version | nonce | padded plaintext (encrypted in place) | MAC over nonce and ciphertext
    const std::size_t len = plaintext.size();
    // For a 5-byte plaintext padded_len = 2 + 32 = 34, so the buffer below is 1 + 32 + 34 + 32 =
    // 99 bytes, 132 base64 characters.
    const std::size_t padded_len = 2 + calc_padded_len(len);
    Bytes& data = scratch();
    // assign zero-fills, so the padding after the plaintext is zero before encryption.
    data.assign(1 + 32 + padded_len + 32, 0);
    data[0] = kVersion;
    std::memcpy(data.data() + 1, n.data(), 32);
    std::uint8_t* padded = data.data() + 33;
    // The length prefix is big-endian.
    padded[0] = static_cast<std::uint8_t>(len >> 8);
    padded[1] = static_cast<std::uint8_t>(len);
    std::memcpy(padded + 2, plaintext.data(), len);
    if (auto r = chacha20_xor(keys.chacha_key, keys.chacha_nonce, 0, std::span(padded, padded_len)); !r) {
        release(data);
        return std::unexpected(r.error());
    }
    // The MAC covers nonce and ciphertext, from offset 1, but not the version byte.
    auto mac = hmac_sha256(keys.hmac_key, ByteView(data.data() + 1, 32 + padded_len));
    std::memcpy(data.data() + 33 + padded_len, mac.data(), 32);
    std::string payload = base64_encode(data);
    release(data);
    return payload;
}

Result<std::string> decrypt(std::string_view payload, const ConversationKey& key) {
    // A leading # marks a version this code does not read.
    if (!payload.empty() && payload[0] == '#') return fail("unknown encryption version");
    // Bounds are the base64 sizes of the smallest and largest binary payloads: 99 bytes encode to
    // 33 * 4 = 132 characters, 65603 bytes to 21868 * 4 = 87472.
    if (payload.size() < 132 || payload.size() > 87472)
        return fail("invalid payload length: " + std::to_string(payload.size()));
    Bytes* data = &scratch();
    if (!base64_decode_into(payload, *data)) {
        release(*data);
        return fail("invalid base64");
    }
    const std::size_t dlen = data->size();
    // 99 = 1 + 32 + (2 + 32) + 32 for a 1-byte plaintext; 65603 = 1 + 32 + (2 + 65536) + 32 for
    // 65535 bytes, whose padded length is 8192 * 8.
    if (dlen < 99 || dlen > 65603) return fail("invalid data length: " + std::to_string(dlen));
    if ((*data)[0] != kVersion) return fail("unknown encryption version " + std::to_string((*data)[0]));
    std::span<const std::uint8_t, 32> nonce(data->data() + 1, 32);
    std::span<std::uint8_t> ciphertext(data->data() + 33, dlen - 33 - 32);
    ByteView mac(data->data() + dlen - 32, 32);
    MessageKeys keys = message_keys(key, nonce);
    auto expected = hmac_sha256(keys.hmac_key, ByteView(data->data() + 1, 32 + ciphertext.size()));
    // The MAC is compared in constant time and checked before any decryption.
    if (!constant_time_equal(expected, mac)) return fail("invalid MAC");
    if (auto r = chacha20_xor(keys.chacha_key, keys.chacha_nonce, 0, ciphertext); !r) {
        release(*data);
        return std::unexpected(r.error());
    }
    const std::uint8_t* padded = ciphertext.data();
    const std::size_t len = std::size_t{padded[0]} << 8 | padded[1];
    // The ciphertext must be exactly the padded size the stated length implies: with 34 ciphertext
    // bytes only lengths 1 to 32 pass.
    if (len < kMinPlaintext || 2 + len > ciphertext.size() || ciphertext.size() != 2 + calc_padded_len(len)) {
        release(*data);
        return fail("invalid padding");
    }
    std::string plaintext(reinterpret_cast<const char*>(padded + 2), len);
    release(*data);
    return plaintext;
}

Result<std::string> encrypt(std::string_view plaintext, const SecretKey& own, const PublicKey& peer) {
    // A fresh ECDH and HKDF run on every call; deriving a ConversationKey once and using the other
    // overload avoids repeating them for one peer.
    auto key = ConversationKey::derive(own, peer);
    if (!key) return std::unexpected(key.error());
    return encrypt(plaintext, *key);
}

Result<std::string> decrypt(std::string_view payload, const SecretKey& own, const PublicKey& peer) {
    auto key = ConversationKey::derive(own, peer);
    if (!key) return std::unexpected(key.error());
    return decrypt(payload, *key);
}

}  // namespace zorv::platform::nostr::nip44
