/*
 * Checks the NIP-44 version 2 helpers against the "v2" section of nip44.vectors.json. The covered
 * steps are conversation-key and message-key derivation, padded lengths, fixed-nonce and
 * long-message encryption, and refusal of bad keys, lengths and payloads. v2() reads the file
 * once, and arr() and ckey() turn hex fields into fixed arrays and conversation keys. Fixed-nonce
 * output is compared byte for byte; random-nonce output is checked by round trip and MAC failure.
 */
#include "vectors.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr_nip44.hpp>

#include <gtest/gtest.h>

using namespace zorv::platform;
using namespace zorv::platform::nostr;
namespace n44 = zorv::platform::nostr::nip44;

namespace {

const boost::json::object& v2() {
    static const auto v = load_vectors("nip44.vectors.json");
    // The static holds the whole parsed file, so the reference to its "v2" object stays valid for
    // the whole run.
    return v.at("v2").as_object();
}

template <std::size_t N>
std::array<std::uint8_t, N> arr(const boost::json::value& hex) {
    std::array<std::uint8_t, N> out{};
    // Bad hex fails the test through EXPECT_TRUE, but out is still returned, so the calling test
    // goes on with whatever it holds.
    EXPECT_TRUE(hex_decode_into(str(hex), out).has_value());
    return out;
}

n44::ConversationKey ckey(const boost::json::value& hex) { return n44::ConversationKey::from_bytes(arr<32>(hex)); }

}  // namespace

TEST(Nip44, ConversationKeys) {
    for (const auto& c : v2().at("valid").at("get_conversation_key").as_array()) {
        SCOPED_TRACE(str(c.at("conversation_key")));
        auto sec = SecretKey::from_hex(str(c.at("sec1"))).value();
        auto pub = PublicKey::from_hex(str(c.at("pub2"))).value();
        auto key = n44::ConversationKey::derive(sec, pub).value();
        EXPECT_EQ(hex_encode(key.expose()), str(c.at("conversation_key")));
    }
}

TEST(Nip44, InvalidConversationKeys) {
    for (const auto& c : v2().at("invalid").at("get_conversation_key").as_array()) {
        SCOPED_TRACE(str(c.at("note")));
        auto sec = SecretKey::from_hex(str(c.at("sec1")));
        // Some invalid vectors hold a secret key that from_hex already refuses, and those are
        // skipped; the rest must fail in derive.
        if (!sec) continue;  // refused already as a secret key
        auto pub = PublicKey::from_hex(str(c.at("pub2"))).value();
        EXPECT_FALSE(n44::ConversationKey::derive(*sec, pub).has_value());
    }
}

TEST(Nip44, MessageKeys) {
    const auto& mk = v2().at("valid").at("get_message_keys").as_object();
    auto key = ckey(mk.at("conversation_key"));
    for (const auto& c : mk.at("keys").as_array()) {
        SCOPED_TRACE(str(c.at("nonce")));
        auto keys = n44::message_keys(key, arr<32>(c.at("nonce")));
        EXPECT_EQ(hex_encode(keys.chacha_key), str(c.at("chacha_key")));
        EXPECT_EQ(hex_encode(keys.chacha_nonce), str(c.at("chacha_nonce")));
        EXPECT_EQ(hex_encode(keys.hmac_key), str(c.at("hmac_key")));
    }
}

TEST(Nip44, PaddedLengths) {
    for (const auto& c : v2().at("valid").at("calc_padded_len").as_array()) {
        // Each entry is a two-element array: [length, padded length].
        auto len = static_cast<std::size_t>(c.as_array()[0].to_number<std::int64_t>());
        auto padded = static_cast<std::size_t>(c.as_array()[1].to_number<std::int64_t>());
        EXPECT_EQ(n44::calc_padded_len(len), padded) << len;
    }
}

TEST(Nip44, EncryptDecrypt) {
    for (const auto& c : v2().at("valid").at("encrypt_decrypt").as_array()) {
        SCOPED_TRACE(str(c.at("payload")).substr(0, 40));
        auto sec1 = SecretKey::from_hex(str(c.at("sec1"))).value();
        auto sec2 = SecretKey::from_hex(str(c.at("sec2"))).value();
        auto key = n44::ConversationKey::derive(sec1, sec2.public_key()).value();
        EXPECT_EQ(hex_encode(key.expose()), str(c.at("conversation_key")));
        // Both sides reach the same key.
        EXPECT_EQ(hex_encode(n44::ConversationKey::derive(sec2, sec1.public_key()).value().expose()),
                  str(c.at("conversation_key")));
        // The vector's nonce makes encrypt deterministic, so the base64 payload must match
        // exactly.
        auto payload = n44::encrypt(str(c.at("plaintext")), key, arr<32>(c.at("nonce"))).value();
        EXPECT_EQ(payload, str(c.at("payload")));
        EXPECT_EQ(n44::decrypt(payload, key).value(), str(c.at("plaintext")));
        // This overload derives the conversation key itself, here from the recipient's side.
        EXPECT_EQ(n44::decrypt(payload, sec2, sec1.public_key()).value(), str(c.at("plaintext")));
    }
}

TEST(Nip44, LongMessages) {
    for (const auto& c : v2().at("valid").at("encrypt_decrypt_long_msg").as_array()) {
        std::string plaintext;
        auto pattern = str(c.at("pattern"));
        // The plaintext is pattern repeated repeat times; the vectors store only its sha256 and
        // the payload's.
        for (std::int64_t i = 0; i < c.at("repeat").to_number<std::int64_t>(); ++i) plaintext += pattern;
        EXPECT_EQ(hex_encode(sha256(plaintext)), str(c.at("plaintext_sha256")));
        auto key = ckey(c.at("conversation_key"));
        auto payload = n44::encrypt(plaintext, key, arr<32>(c.at("nonce"))).value();
        EXPECT_EQ(hex_encode(sha256(payload)), str(c.at("payload_sha256")));
        EXPECT_EQ(n44::decrypt(payload, key).value(), plaintext);
    }
}

TEST(Nip44, InvalidPlaintextLengths) {
    // std::array{1} sets the first byte and zeroes the other 31; only the lengths are meant to be
    // at fault.
    auto key = n44::ConversationKey::from_bytes(std::array<std::uint8_t, 32>{1});
    for (const auto& len : v2().at("invalid").at("encrypt_msg_lengths").as_array()) {
        std::string plaintext(static_cast<std::size_t>(len.to_number<std::int64_t>()), 'a');
        EXPECT_FALSE(n44::encrypt(plaintext, key).has_value()) << plaintext.size();
    }
}

TEST(Nip44, InvalidPayloads) {
    for (const auto& c : v2().at("invalid").at("decrypt").as_array()) {
        auto note = str(c.at("note"));
        SCOPED_TRACE(note);
        auto r = n44::decrypt(str(c.at("payload")), ckey(c.at("conversation_key")));
        ASSERT_FALSE(r.has_value());
        // The error names the same check as the vector's note.
        auto first_words = note.substr(0, note.find_first_of(":0123456789") == std::string::npos
                                              ? note.size()
                                              : note.find_first_of(":0123456789"));
        while (!first_words.empty() && first_words.back() == ' ') first_words.pop_back();
        EXPECT_TRUE(r.error().message.starts_with(first_words)) << r.error().message;
    }
}

TEST(Nip44, RandomNonceRoundTripAndTamper) {
    auto a = SecretKey::generate().value();
    auto b = SecretKey::generate().value();
    auto p1 = n44::encrypt("hello", a, b.public_key()).value();
    auto p2 = n44::encrypt("hello", a, b.public_key()).value();
    // Equal inputs give different payloads, so encrypt without a nonce draws a fresh one each
    // call.
    EXPECT_NE(p1, p2);
    EXPECT_EQ(n44::decrypt(p1, b, a.public_key()).value(), "hello");
    auto c = SecretKey::generate().value();
    // A third key gives a different conversation key, so decryption stops at the MAC check instead
    // of yielding wrong text.
    EXPECT_EQ(n44::decrypt(p1, c, a.public_key()).error().message, "invalid MAC");
    auto raw = base64_decode(p1).value();
    raw[40] ^= 1;
    EXPECT_EQ(n44::decrypt(base64_encode(raw), b, a.public_key()).error().message, "invalid MAC");
}
