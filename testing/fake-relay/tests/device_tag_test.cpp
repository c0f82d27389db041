// The fake relay's check of device tags: the proof message it rebuilds, and NIP-98 requests whose
// tag a P-256 key made here verifies, or does not once the event was changed after signing.
#include "../src/device_tag.hpp"

#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/test_device_key.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/http.hpp>

#include <gtest/gtest.h>


namespace {

using namespace zorv::testing;
namespace nostr = zorv::platform::nostr;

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
    const TestDeviceKey device;
    auto bot = *nostr::SecretKey::generate();
    const std::string url = relay->http_url() + "/agents/" + bot.public_key().to_hex() + "/status";
    const auto now = zorv::platform::unix_seconds(zorv::platform::system_clock());
    // Tagged as the harness tags: a placeholder signed over, then the signature in its place.
    auto tagged = [&](std::string nonce, bool tamper) {
        nostr::HttpAuthRequest r{url, "GET", std::move(nonce), std::nullopt, {}};
        auto draft = device.tagged(nostr::nip98_auth_event(bot.public_key(), r, now));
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
    // Each case uses its own nonce, because the relay refuses a replayed one.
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
        // The relay records the device check for each request: empty when the tag verifies, a
        // reason when it does not, and nothing when there is no tag.
        EXPECT_EQ(relay->http_requests().back().device_tag, c.device_tag);
    }
}

}  // namespace
