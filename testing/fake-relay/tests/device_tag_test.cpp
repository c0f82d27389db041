// The fake relay's check of device tags: the proof message it rebuilds, and NIP-98 requests whose
// tag a P-256 key made here verifies, or does not once the event was changed after signing.
#include "../src/device_tag.hpp"

#include <zorv/testing/fake_relay.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/http.hpp>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace zorv::testing;
namespace nostr = zorv::platform::nostr;

// A P-256 key: the compressed public key as hex, and r‖s as hex for a message.
class P256Key {
public:
    P256Key() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}
    std::string key_text() const {
        unsigned char point[33];
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key_.get(), "encoded-pub-key", point, sizeof point, &len);
        // The encoded key is uncompressed unless asked otherwise; compress it here.
        if (len != 33) {
            unsigned char full[65];
            EVP_PKEY_get_octet_string_param(key_.get(), "encoded-pub-key", full, sizeof full, &len);
            point[0] = static_cast<unsigned char>(0x02 | (full[64] & 1));
            std::copy(full + 1, full + 33, point + 1);
        }
        return zorv::platform::hex_encode(zorv::platform::ByteView(point, 33));
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        std::size_t len = 0;
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        std::vector<unsigned char> der(len);
        EVP_DigestSign(md.get(), der.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        const unsigned char* p = der.data();
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                                  ECDSA_SIG_free);
        unsigned char rs[64];
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32);
        return zorv::platform::hex_encode(zorv::platform::ByteView(rs, 64));
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

TEST(FakeRelayDeviceTag, TheProofMessageBlanksTheThirdStringOfDeviceTags) {
    nostr::Event e;
    e.pubkey = *nostr::PublicKey::from_hex(std::string(64, 'a'));
    e.created_at = 0;
    e.kind = 1;
    e.tags = {{"u", "a/b"}, {"device"}, {"device", "k", "sig", "more"}};
    e.content = std::string("l\n\"q\\") + '\x01' + "é/";
    EXPECT_EQ(detail::device_proof_message(e),
              "zorv-device-event/v1\n[0,\"" + std::string(64, 'a') +
                  R"(",0,1,[["u","a/b"],["device"],["device","k","","more"]],"l\n\"q\\\u0001é/"])");
}

TEST(FakeRelayDeviceTag, ANip98DeviceTagIsCheckedWhenPresent) {
    auto relay = FakeRelay::start();
    const P256Key device;
    auto bot = *nostr::SecretKey::generate();
    const std::string url = relay->http_url() + "/agents/" + bot.public_key().to_hex() + "/status";
    const auto now = zorv::platform::unix_seconds(zorv::platform::system_clock());
    // Tagged as the harness tags: a placeholder signed over, then the signature in its place.
    auto tagged = [&](std::string nonce, bool tamper) {
        nostr::HttpAuthRequest r{url, "GET", std::move(nonce), std::nullopt, {}};
        auto draft = nostr::nip98_auth_event(bot.public_key(), r, now);
        draft.tags.push_back({"device", device.key_text(), ""});
        nostr::Event as_signed{{}, draft.pubkey, draft.created_at, draft.kind, draft.tags, draft.content, {}};
        draft.tags.back()[2] = device.sign(detail::device_proof_message(as_signed));
        if (tamper) draft.created_at += 1;
        return nostr::nip98_authorization_header(*nostr::sign_event(std::move(draft), bot));
    };
    auto untagged = [&](std::string nonce) {
        nostr::HttpAuthRequest r{url, "GET", std::move(nonce), std::nullopt, {}};
        return nostr::nip98_authorization_header(*nostr::sign_event(nostr::nip98_auth_event(bot.public_key(), r, now), bot));
    };
    struct Case {
        std::string authorization;
        unsigned status;
        std::optional<std::string> device_tag;
    };
    const Case cases[] = {
        {tagged("n1", false), 200, ""},
        {tagged("n2", true), 401, "device signature does not verify"},
        {untagged("n3"), 200, std::nullopt},
    };
    zorv::platform::Runtime rt(2);
    auto http = *zorv::platform::HttpClient::create();
    for (const auto& c : cases) {
        zorv::platform::HttpRequest request;
        request.url = url;
        request.headers.add("Authorization", c.authorization);
        auto response = rt.block_on(http.send(std::move(request)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(relay->http_requests().back().device_tag, c.device_tag);
    }
}

}  // namespace
