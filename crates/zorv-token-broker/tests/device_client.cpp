// The helpers' device tagger: which tagger the environment gives (this machine's key first), the
// local key's tag, the exact `POST /device-tag` request, the tag appended last, and every refused
// reply or failed key leaving the event untagged.
#include <zorv/token_broker/device.hpp>

#include <zorv/auth/file_secret_store.hpp>
#include <zorv/auth/key_directory.hpp>
#include <zorv/testing/device_tag_check.hpp>
#include <zorv/testing/fake_broker.hpp>
#include <zorv/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include "support/env_of.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace zorv::token_broker {
namespace {

namespace pf = platform;
namespace nostr = platform::nostr;
using testing::BrokerReply;
using testing::FakeBroker;
using testing::TempDir;
using namespace std::chrono_literals;
using test::env_of;

nostr::UnsignedEvent sample_event() {
    nostr::UnsignedEvent e;
    e.pubkey = *nostr::PublicKey::from_hex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    e.created_at = 1700000000;
    e.kind = 27235;
    e.tags = {{"u", "https://git.example/repo"}, {"method", "GET"}};
    return e;
}

const std::string kTagReply =
    R"({"tag":["device","02aa","bb"]})";

// The store of the key directory that `env` names, as the tagger finds it.
auth::FileSecretStore store_of(const std::map<std::string, std::string>& env) {
    return auth::FileSecretStore(auth::device_key_directory(env_of(env)).value());
}

TEST(DeviceTaggerFromEnv, TheBrokerOnlyWhenStoredSessionsAreDisabled) {
    // A machine without a device key.
    TempDir keyless;
    const std::map<std::string, std::string> broker = {{"ZORV_DEVICE_BROKER_URL", " http://127.0.0.1:5 "},
                                                       {"ZORV_DEVICE_BROKER_SECRET", "sec"},
                                                       {"LOCALAPPDATA", keyless.path().string()}};
    struct Case {
        std::string disabled;  // "-" for unset
        bool with_broker;
        bool disabled_read;
        bool tagger;
    };
    const Case cases[] = {
        {"-", true, false, false},  {"0", true, false, false},  {" 0 ", true, false, false},
        {"", true, false, false},   {"  ", true, false, false}, {"1", true, true, true},
        {"00", true, true, true},   {"yes", true, true, true},  {"1", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.disabled + "'");
        std::map<std::string, std::string> env = broker;
        if (!c.with_broker) {
            env.erase("ZORV_DEVICE_BROKER_URL");
            env.erase("ZORV_DEVICE_BROKER_SECRET");
        }
        if (c.disabled != "-") env["ZORV_DISABLE_STORED_SESSION"] = c.disabled;
        EXPECT_EQ(stored_session_disabled(env_of(env)), c.disabled_read);
        auto choice = device_tagger_from_env(env_of(env));
        EXPECT_EQ(choice.tagger.has_value(), c.tagger);
        EXPECT_EQ(choice.warning, std::nullopt);
        if (choice.tagger) {
            const auto& b = std::get<BrokerTagger>(*choice.tagger);
            EXPECT_EQ(b.url, "http://127.0.0.1:5");
            EXPECT_EQ(b.secret.expose(), "sec");
        }
    }
    // Half the broker pair is none.
    auto half = device_tagger_from_env(env_of({{"ZORV_DISABLE_STORED_SESSION", "1"},
                                               {"ZORV_DEVICE_BROKER_URL", "x"},
                                               {"LOCALAPPDATA", keyless.path().string()}}));
    EXPECT_FALSE(half.tagger);
    // Looking for the key made none.
    EXPECT_TRUE(std::filesystem::is_empty(keyless.path()));
}

// What the machine's key directory holds decides first: a key is used even with the broker at
// hand; a key that cannot be opened is a warning, dropped when the broker is chosen instead.
TEST(DeviceTaggerFromEnv, AnExistingKeyWinsAndAFailedOneWarns) {
    enum class Holds { Key, Nothing, NoDataDirectory, CorruptKey, DirectoryAsKey, UnservedHardwareMarker };
    struct Case {
        std::string name;
        Holds holds;
        std::optional<std::string> warning;  // without the broker
    };
    const Case cases[] = {
        {"a key", Holds::Key, std::nullopt},
        {"nothing", Holds::Nothing, std::nullopt},
        {"no data directory", Holds::NoDataDirectory,
         "device key unavailable: device key store: no local data directory"},
        {"a corrupt key file", Holds::CorruptKey, "device key unavailable: stored device key is corrupt"},
        {"a directory as the key file", Holds::DirectoryAsKey, "device key unavailable: device key file: Is a directory"},
        {"a hardware key's marker", Holds::UnservedHardwareMarker,
         "device key unavailable: TPM key operation NCryptOpenStorageProvider failed: 0x8009001e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir local;
        std::map<std::string, std::string> env;
        if (c.holds != Holds::NoDataDirectory) env["LOCALAPPDATA"] = local.path().string();
        std::optional<std::string> key_text;
        if (c.holds != Holds::NoDataDirectory && c.holds != Holds::Nothing) {
            const auto store = store_of(env);
            const auto directory = store.directory();
            if (c.holds == Holds::Key) {
                key_text = auth::device_key_text(auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE, store).value());
            } else if (c.holds == Holds::UnservedHardwareMarker) {
                ASSERT_TRUE(store.write_new(std::string(auth::DEVICE_KEY_SCOPE) + "#tpm", auth::SecretValue()));
            } else {
                std::filesystem::create_directories(directory);
                const auto key_file = directory / (std::string(auth::DEVICE_KEY_SCOPE) + ".key");
                if (c.holds == Holds::CorruptKey) std::ofstream(key_file) << "not a key";
                else std::filesystem::create_directory(key_file);
            }
        }

        auto alone = device_tagger_from_env(env_of(env));
        EXPECT_EQ(alone.warning, c.warning);
        EXPECT_EQ(alone.tagger.has_value(), key_text.has_value());

        env["ZORV_DISABLE_STORED_SESSION"] = "1";
        env["ZORV_DEVICE_BROKER_URL"] = "http://127.0.0.1:5";
        env["ZORV_DEVICE_BROKER_SECRET"] = "sec";
        auto with_broker = device_tagger_from_env(env_of(env));
        EXPECT_EQ(with_broker.warning, std::nullopt);
        ASSERT_TRUE(with_broker.tagger);
        if (key_text) {
            const auto* tagger = std::get_if<LocalTagger>(&*with_broker.tagger);
            ASSERT_TRUE(tagger);
            EXPECT_EQ(auth::device_key_text(tagger->key), *key_text);
        } else {
            EXPECT_TRUE(std::holds_alternative<BrokerTagger>(*with_broker.tagger));
        }
        if (c.holds == Holds::Nothing) {
            EXPECT_TRUE(std::filesystem::is_empty(local.path()));
        }
    }
}

TEST(TagHelperEvent, TheLocalKeysTagComesLastAndVerifies) {
    TempDir local;
    const std::map<std::string, std::string> env = {{"LOCALAPPDATA", local.path().string()}};
    const auto key = auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE, store_of(env)).value();
    auto choice = device_tagger_from_env(env_of(env));
    ASSERT_TRUE(choice.tagger);

    const auto event = sample_event();
    auto tagged = tag_helper_event(choice.tagger, event);
    EXPECT_EQ(tagged.error, std::nullopt);
    ASSERT_EQ(tagged.event.tags.size(), 3u);
    EXPECT_TRUE(std::equal(event.tags.begin(), event.tags.end(), tagged.event.tags.begin()));
    EXPECT_EQ(tagged.event.tags.back()[1], auth::device_key_text(key));
    EXPECT_TRUE(testing::last_device_tag_verifies(tagged.event));
    // Signed as sent, the tag still verifies; a changed field does not.
    auto sent = nostr::sign_event(tagged.event, nostr::SecretKey::from_hex(std::string(63, '0') + "1").value());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(testing::last_device_tag_verifies(*sent));
    sent->created_at += 1;
    EXPECT_FALSE(testing::last_device_tag_verifies(*sent));

    // An event tagged already: the key's refusal, and the event as it was given.
    auto again = tag_helper_event(choice.tagger, tagged.event);
    EXPECT_EQ(again.event, tagged.event);
    ASSERT_TRUE(again.error);
    EXPECT_EQ(to_string(*again.error), "device key: event already has a device tag");
}

TEST(TagHelperEvent, AppendsTheBrokersTagLast) {
    FakeBroker broker;
    broker.script(BrokerReply::http(200, kTagReply));
    const auto event = sample_event();
    auto tagged = tag_helper_event(BrokerTagger{broker.url(), pf::SecretString(std::string_view("sec"))}, event);
    EXPECT_EQ(tagged.error, std::nullopt);
    ASSERT_EQ(tagged.event.tags.size(), 3u);
    EXPECT_EQ(tagged.event.tags.back(), (nostr::Tag{"device", "02aa", "bb"}));

    const std::string body = nostr::to_json(event);
    ASSERT_EQ(broker.requests().size(), 1u);
    EXPECT_EQ(broker.requests()[0].bytes, "POST /device-tag HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(broker.port()) +
                                              "\r\nAuthorization: Bearer sec\r\nContent-Type: application/json\r\n"
                                              "Content-Length: " +
                                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(body, R"({"pubkey":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",)"
                    R"("created_at":1700000000,"kind":27235,"tags":[["u","https://git.example/repo"],)"
                    R"(["method","GET"]],"content":""})");

    auto untagged = tag_helper_event(std::nullopt, event);
    EXPECT_EQ(untagged.event, event);
    EXPECT_EQ(untagged.error, std::nullopt);
}

TEST(TagHelperEvent, ARefusedReplyLeavesTheEventUntagged) {
    struct Case {
        BrokerReply reply;
        std::string error;
    };
    const std::string not_a_tag = "device broker: invalid token broker response: body is not a device tag";
    const Case cases[] = {
        {BrokerReply::http(200, R"({"tag":["device","02aa"]})"), not_a_tag},
        {BrokerReply::http(200, R"({"tag":["Device","02aa","bb"]})"), not_a_tag},
        {BrokerReply::http(200, R"({"tag":["device","02aa","bb","cc"]})"), not_a_tag},
        {BrokerReply::http(200, R"({"tag":["device",2,"bb"]})"), not_a_tag},
        {BrokerReply::http(200, R"({"tags":["device","02aa","bb"]})"), not_a_tag},
        {BrokerReply::http(200, "not json"), not_a_tag},
        {BrokerReply::http(401), "device broker: token broker returned HTTP 401"},
        {BrokerReply::http(503), "device broker: token broker returned HTTP 503"},
        {BrokerReply::raw("HTTP/1.1 200 OK\r\n\r\n" + std::string(4096, ' ')),
         "device broker: invalid token broker response: response too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeBroker broker;
        broker.script(c.reply);
        const auto event = sample_event();
        auto tagged = tag_helper_event(BrokerTagger{broker.url(), pf::SecretString(std::string_view("s"))}, event);
        EXPECT_EQ(tagged.event, event);
        ASSERT_TRUE(tagged.error);
        EXPECT_EQ(to_string(*tagged.error), c.error);
        EXPECT_EQ(broker.requests().size(), 1u);  // no retry
    }
}

TEST(BrokerFetchDeviceTag, RefusesAnOversizedEventBeforeConnecting) {
    FakeBroker broker;
    auto event = sample_event();
    event.content = std::string(4096, 'x');
    auto r = broker_fetch_device_tag(broker.url(), pf::SecretString(std::string_view("s")), event, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "invalid token broker response: event too large for the device broker");
    EXPECT_EQ(broker.connections(), 0u);
    auto bad_url = broker_fetch_device_tag("http://[::1]", pf::SecretString(std::string_view("s")), sample_event(), 5s);
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(to_string(bad_url.error()), "invalid token broker URL: must be <loopback-ip>:<port>");
}

TEST(BrokerFetchDeviceTag, AFailureAtAnyStepIsReported) {
    for (auto failure : {FakeBroker::Failure::Drop, FakeBroker::Failure::Garbage, FakeBroker::Failure::Stall}) {
        for (std::size_t step = 1; step <= 4; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            FakeBroker broker;
            broker.script(BrokerReply::http(200, kTagReply));
            broker.fail_at(step, failure);
            auto r = broker_fetch_device_tag(broker.url(), pf::SecretString(std::string_view("s")), sample_event(), 300ms);
            ASSERT_FALSE(r);
            const std::string text = to_string(r.error());
            EXPECT_TRUE(text.starts_with("invalid token broker response: ") ||
                        text.starts_with("token broker unreachable: "))
                << text;
        }
    }
}

}  // namespace
}  // namespace zorv::token_broker
