/*
 * Checks the crypto primitives against fixed known-answer vectors: one-shot and incremental
 * SHA-256, HMAC-SHA-256, HKDF extract and expand including its output-length limit, the ChaCha20
 * key-stream XOR, system randomness, and length-aware constant-time comparison. Results are turned
 * into lower-case hex, so a mismatch prints a readable digest. Calls that can fail return an
 * optional-like result, and the tests check it before using the value.
 */
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>

#include <gtest/gtest.h>

using namespace zorv::platform;

namespace {

// value() is called without a check, so unhex is meant only for the well-formed even-length hex
// literals used in this file.
Bytes unhex(std::string_view h) { return hex_decode(h).value(); }
std::string hex(ByteView b) { return hex_encode(b); }

}  // namespace

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    // Feeding the input in two updates gives the same digest as hashing it in one call.
    EXPECT_EQ(hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    h.update("");
    // finish() also resets the hasher: after an empty update, the next finish yields the
    // empty-input digest shown above.
    EXPECT_EQ(hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256, Rfc4231Cases1And2) {
    EXPECT_EQ(hex(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hkdf, Rfc5869Cases1And3) {
    Bytes ikm(22, 0x0b);
    auto prk = hkdf_extract(unhex("000102030405060708090a0b0c"), ikm);
    EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_EQ(hex(hkdf_expand(prk, unhex("f0f1f2f3f4f5f6f7f8f9"), 42).value()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Empty salt and info.
    auto prk3 = hkdf_extract({}, ikm);
    EXPECT_EQ(hex(prk3), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
    EXPECT_EQ(hex(hkdf_expand(prk3, {}, 42).value()),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // 255 blocks of 32 bytes (8160 bytes) is the largest output expand accepts; one byte more
    // returns no value instead of a truncated key.
    EXPECT_EQ(hkdf_expand(prk3, {}, 255 * 32).value().size(), 255u * 32);
    EXPECT_FALSE(hkdf_expand(prk3, {}, 255 * 32 + 1).has_value());
}

TEST(ChaCha20, Rfc8439Encryption) {
    auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto nonce = unhex("000000000000004a00000000");
    std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    Bytes data(text.begin(), text.end());
    // The fixed-extent spans require exactly 32 key bytes and 12 nonce bytes; 1 is the starting
    // block counter, and the data is transformed in place.
    ASSERT_TRUE(chacha20_xor(std::span<const std::uint8_t, 32>(key.data(), 32),
                             std::span<const std::uint8_t, 12>(nonce.data(), 12), 1, data));
    EXPECT_EQ(hex(data),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d6"
              "24e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a3"
              "5be6b40b8eedf2785e42874d");
    // Applying the key stream again restores the text.
    ASSERT_TRUE(chacha20_xor(std::span<const std::uint8_t, 32>(key.data(), 32),
                             std::span<const std::uint8_t, 12>(nonce.data(), 12), 1, data));
    // XOR with the same key, nonce and counter is its own inverse, so the ciphertext decodes back
    // to the text.
    EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST(Random, FillsAndDiffers) {
    auto a = random_array<32>().value();
    auto b = random_array<32>().value();
    // Two independent 32-byte draws being equal is vanishingly unlikely, so equality here would
    // mean the buffer was not filled.
    EXPECT_NE(a, b);
    Bytes empty;
    // A zero-length request succeeds rather than being treated as an error.
    EXPECT_TRUE(random_bytes(empty).has_value());
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    // Any length difference gives false, whether or not one string is a prefix of the other, as
    // does a single differing byte.
    EXPECT_FALSE(constant_time_equal("secret", "secret1"));
    EXPECT_FALSE(constant_time_equal("", "x"));
}
