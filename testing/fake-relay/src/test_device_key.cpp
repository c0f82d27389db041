/*
 * Generates a throwaway P-256 key that adds a signed "device" tag to nostr event drafts. tagged
 * appends ["device", compressed public key in hex, ""], turns the draft into an Event with empty
 * id and signature for detail::device_proof_message, and writes sign's signature over that message
 * into the third slot, so the message is built while that slot is still blank. The
 * device_tag_problem overloads pass signed or unsigned events to the same detail check.
 */
#include <zorv/testing/test_device_key.hpp>

#include "device_tag.hpp"

#include <zorv/platform/encoding.hpp>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace zorv::testing {

struct TestDeviceKey::Impl {
    EVP_PKEY* key = nullptr;
};

TestDeviceKey::TestDeviceKey() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    if (!impl_->key) throw std::runtime_error("P-256 key generation failed");
}

TestDeviceKey::~TestDeviceKey() { EVP_PKEY_free(impl_->key); }

std::string TestDeviceKey::key_text() const {
    unsigned char full[65];
    std::size_t len = 0;
    // An uncompressed point is 65 bytes: 0x04, then x and y of 32 bytes each; a 33-byte answer is
    // already compressed and is copied as it is.
    EVP_PKEY_get_octet_string_param(impl_->key, "encoded-pub-key", full, sizeof full, &len);
    unsigned char point[33];
    if (len == 33) {
        std::copy(full, full + 33, point);
    } else {
        // The prefix carries y's parity, 0x02 when even and 0x03 when odd, read from y's last byte
        // full[64]: a last byte of 0x7f gives 0x03.
        point[0] = static_cast<unsigned char>(0x02 | (full[64] & 1));
        std::copy(full + 1, full + 33, point + 1);
    }
    return platform::hex_encode(platform::ByteView(point, 33));
}

std::string TestDeviceKey::sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // The first call, with no buffer, only reports the largest DER size; after the second call len
    // holds the real size, which can be smaller.
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, data, message.size()) != 1)
        throw std::runtime_error("P-256 signing failed");
    std::vector<unsigned char> der(len);
    if (EVP_DigestSign(md.get(), der.data(), &len, data, message.size()) != 1) throw std::runtime_error("P-256 signing failed");
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                              ECDSA_SIG_free);
    unsigned char rs[64];
    // Left-padding r and s to 32 bytes each gives a fixed 64-byte r||s, which is 128 hex
    // characters.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32);
    return platform::hex_encode(platform::ByteView(rs, 64));
}

platform::nostr::UnsignedEvent TestDeviceKey::tagged(platform::nostr::UnsignedEvent event) const {
    event.tags.push_back({"device", key_text(), ""});
    platform::nostr::Event as_signed{{}, event.pubkey, event.created_at, event.kind, event.tags, event.content, {}};
    event.tags.back()[2] = sign(detail::device_proof_message(as_signed));
    return event;
}

std::optional<std::string> device_tag_problem(const platform::nostr::Event& event) {
    return detail::device_tag_problem(event);
}
std::optional<std::string> device_tag_problem(const platform::nostr::UnsignedEvent& event) {
    return detail::device_tag_problem(
        platform::nostr::Event{{}, event.pubkey, event.created_at, event.kind, event.tags, event.content, {}});
}

}  // namespace zorv::testing
