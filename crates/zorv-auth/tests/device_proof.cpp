/*
 * Checks the message that device_event_proof builds for a Nostr event and the 'device' tag that
 * attach_device_tag appends. The message is the line 'zorv-device-event/v1' followed by a compact
 * JSON array of 0, author, created_at, kind, tags and content. The tests rebuild it from a tagged
 * event the way a receiver would and verify the signature with OpenSSL. They cover software and
 * scripted-TPM hardware keys, repeatable software tags, refusal of events that already carry a
 * device tag, and a failed signing reported as the TPM error.
 */
#include "support/auth_fixture.hpp"

#include <zorv/auth/device_proof.hpp>
#include <zorv/auth/file_secret_store.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/testing/scripted_tpm.hpp>

#include <gtest/gtest.h>

namespace zorv::auth {
namespace {

using test::TempDir;
using zorv::testing::ScriptedTpmBackend;
namespace nostr = platform::nostr;

constexpr std::string_view kAuthor = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// The author, time and kind are fixed, so only tags and content vary between test events.
nostr::UnsignedEvent draft(nostr::Tags tags, std::string content = "hi") {
    nostr::UnsignedEvent e;
    e.pubkey = *nostr::PublicKey::from_hex(kAuthor);
    e.created_at = 1700000000;
    e.kind = nostr::kKindClientAuth;
    e.tags = std::move(tags);
    e.content = std::move(content);
    return e;
}

struct DeviceProof : ::testing::Test {
    TempDir temp;
    FileSecretStore store{temp.path()};
    // A software key is created in each test's own temporary store.
    DeviceKey software = *load_or_create_device_key(DEVICE_KEY_SCOPE, store);
};

TEST_F(DeviceProof, MessageIsTheDomainAndACompactCanonicalArray) {
    const std::string prefix = "zorv-device-event/v1\n[0,\"" + std::string(kAuthor) + "\",";
    struct Case {
        std::string_view what;
        std::uint64_t created_at;
        std::uint16_t kind;
        nostr::Tags tags;
        std::string content;
        std::string rest;  // after the prefix
    };
    const Case cases[] = {
        {"escapes", 5, 22242, {}, "a\n\"\\\x01\x1f\t\b\f\r\x7f", R"(5,22242,[],"a\n\"\\\u0001\u001f\t\b\f\r)" "\x7f\"]"},
        {"slash and non-ASCII stay", 0, 1, {}, "\xc3\xa9/", "0,1,[],\"\xc3\xa9/\"]"},
        {"tags in order, strings escaped", 1, 27235, {{"u", "https://r/x?a=\"1\""}, {"method", "GET"}}, "",
         R"(1,27235,[["u","https://r/x?a=\"1\""],["method","GET"]],""])"},
        {"device tags blank their third string", 9, 7,
         {{"device", "k", "sig", "extra"}, {"device", "k"}, {"Device", "k", "sig"}, {"device"}},
         "",
         R"(9,7,[["device","k","","extra"],["device","k"],["Device","k","sig"],["device"]],""])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(device_event_proof(kAuthor, c.created_at, c.kind, c.tags, c.content), prefix + c.rest);
    }
}

TEST_F(DeviceProof, TagIsAppendedLastAndVerifiesUnderTheKeyItNames) {
    TempDir hw_dir;
    FileSecretStore hw_store(hw_dir.path());
    auto tpm = std::make_shared<ScriptedTpmBackend>();
    const DeviceKey hardware = *load_or_create_device_key(DEVICE_KEY_SCOPE, hw_store, tpm);
    ASSERT_EQ(hardware.kind(), DeviceKeyKind::Hardware);

    // The "Device" tag differs only in case, so it is kept as an ordinary tag and does not block
    // tagging.
    const nostr::Tags three = {{"relay", "wss://relay.example"}, {"challenge", "c"}, {"Device", "not", "one"}};
    for (const DeviceKey* key : std::array<const DeviceKey*, 2>{&software, &hardware}) {
        for (const nostr::Tags& tags : {nostr::Tags{}, three}) {
            SCOPED_TRACE(std::string(to_string(key->kind())) + " with " + std::to_string(tags.size()) + " tags");
            auto tagged = attach_device_tag(*key, draft(tags, "line\nquote\" \xc3\xa9"));
            ASSERT_TRUE(tagged.has_value()) << to_string(tagged.error());
            ASSERT_EQ(tagged->tags.size(), tags.size() + 1);
            EXPECT_TRUE(std::equal(tags.begin(), tags.end(), tagged->tags.begin()));
            const auto& tag = tagged->tags.back();
            ASSERT_EQ(tag.size(), 3u);
            EXPECT_EQ(tag[0], "device");
            EXPECT_EQ(tag[1], device_key_text(*key));
            EXPECT_EQ(tag[1].size(), 66u);
            EXPECT_TRUE(tag[1].starts_with("02") || tag[1].starts_with("03"));
            // The signature is 64 bytes, r followed by s, written as 128 lower-case hex digits.
            EXPECT_EQ(tag[2].size(), 128u);
            EXPECT_EQ(tag[2].find_first_not_of("0123456789abcdef"), std::string::npos);

            // What a receiver does: rebuild the message from the event and check under the tag's key.
            const std::string message = device_event_proof(tagged->pubkey.to_hex(), static_cast<std::uint64_t>(tagged->created_at),
                                                           tagged->kind, tagged->tags, tagged->content);
            EXPECT_TRUE(test::openssl_verifies(tag[1], message, test::unhex(tag[2])));
            // Appending one space changes the message, so the same signature must fail to verify.
            EXPECT_FALSE(test::openssl_verifies(tag[1], message + " ", test::unhex(tag[2])));
        }
    }
}

// Software signatures are deterministic: the same event gets an identical tag, while a different
// challenge changes the signature.
TEST_F(DeviceProof, SoftwareKeyTagsTheSameEventTheSameWay) {
    auto first = attach_device_tag(software, draft({{"challenge", "x"}}));
    auto second = attach_device_tag(software, draft({{"challenge", "x"}}));
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->tags.back(), second->tags.back());
    auto other = attach_device_tag(software, draft({{"challenge", "y"}}));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->tags.back()[2], first->tags.back()[2]);
}

TEST_F(DeviceProof, AnEventAlreadyTaggedIsRefusedWithoutSigning) {
    auto tpm = std::make_shared<ScriptedTpmBackend>();
    TempDir hw_dir;
    FileSecretStore hw_store(hw_dir.path());
    const DeviceKey hardware = *load_or_create_device_key(DEVICE_KEY_SCOPE, hw_store, tpm);
    // Any tag named "device" blocks tagging, even one with a single string. No NCryptSignHash call
    // is recorded.
    for (const nostr::Tags& tags : {nostr::Tags{{"device"}}, nostr::Tags{{"p", "x"}, {"device", "k", "s"}}}) {
        auto refused = attach_device_tag(hardware, draft(tags));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(to_string(refused.error()), "event already has a device tag");
    }
    for (const auto& call : tpm->calls()) EXPECT_NE(call, "NCryptSignHash");

    // A failed signing is the signing's error.
    tpm->script(ScriptedTpmBackend::Call::SignHash, {NTE_DEVICE_NOT_READY});
    auto failed = attach_device_tag(hardware, draft({}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(to_string(failed.error()), "TPM key operation NCryptSignHash failed: 0x80090030");
}

}  // namespace
}  // namespace zorv::auth
