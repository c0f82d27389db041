// The helpers' device tagger: which tagger the environment gives, the exact `POST /device-tag`
// request, the tag appended last, and every refused reply leaving the event untagged.
#include <zorv/token_broker/device.hpp>

#include <zorv/testing/fake_broker.hpp>

#include <gtest/gtest.h>

#include "support/env_of.hpp"

#include <map>

namespace zorv::token_broker {
namespace {

namespace pf = platform;
namespace nostr = platform::nostr;
using testing::BrokerReply;
using testing::FakeBroker;
using namespace std::chrono_literals;
using test::env_of;

// A fixed event with two tags, so a device tag appended last makes three.
nostr::UnsignedEvent sample_event() {
    nostr::UnsignedEvent e;
    e.pubkey = *nostr::PublicKey::from_hex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    e.created_at = 1700000000;
    e.kind = 27235;
    e.tags = {{"u", "https://git.example/repo"}, {"method", "GET"}};
    return e;
}

// A well-formed broker reply: three strings, the first of them "device".
const std::string kTagReply =
    R"({"tag":["device","02aa","bb"]})";

TEST(DeviceTaggerFromEnv, TheBrokerOnlyWhenStoredSessionsAreDisabled) {
    const std::map<std::string, std::string> broker = {{"ZORV_DEVICE_BROKER_URL", " http://127.0.0.1:5 "},
                                                       {"ZORV_DEVICE_BROKER_SECRET", "sec"}};
    struct Case {
        std::string disabled;  // "-" for unset
        bool with_broker;
        // disabled_read is the expected result of stored_session_disabled; tagger is whether a
        // broker tagger comes back.
        bool disabled_read;
        bool tagger;
    };
    // Unset, "0" with or without padding, empty and blank all leave stored sessions enabled. Any
    // other non-blank value disables them, but a tagger also needs the broker pair.
    const Case cases[] = {
        {"-", true, false, false},  {"0", true, false, false},  {" 0 ", true, false, false},
        {"", true, false, false},   {"  ", true, false, false}, {"1", true, true, true},
        {"00", true, true, true},   {"yes", true, true, true},  {"1", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.disabled + "'");
        std::map<std::string, std::string> env = c.with_broker ? broker : std::map<std::string, std::string>{};
        if (c.disabled != "-") env["ZORV_DISABLE_STORED_SESSION"] = c.disabled;
        EXPECT_EQ(stored_session_disabled(env_of(env)), c.disabled_read);
        auto choice = device_tagger_from_env(env_of(env));
        EXPECT_EQ(choice.tagger.has_value(), c.tagger);
        // No device key is read, so no warning is expected in any case.
        EXPECT_EQ(choice.warning, std::nullopt);
        if (choice.tagger) {
            const auto& b = std::get<BrokerTagger>(*choice.tagger);
            // The URL is stored trimmed of the spaces it has in the environment.
            EXPECT_EQ(b.url, "http://127.0.0.1:5");
            EXPECT_EQ(b.secret.expose(), "sec");
        }
    }
    // Half the broker pair is none.
    auto half = device_tagger_from_env(env_of({{"ZORV_DISABLE_STORED_SESSION", "1"}, {"ZORV_DEVICE_BROKER_URL", "x"}}));
    EXPECT_FALSE(half.tagger);
}

TEST(TagHelperEvent, AppendsTheBrokersTagLast) {
    FakeBroker broker;
    // One scripted 200 reply for the single request.
    broker.script(BrokerReply::http(200, kTagReply));
    const auto event = sample_event();
    auto tagged = tag_helper_event(BrokerTagger{broker.url(), pf::SecretString(std::string_view("sec"))}, event);
    EXPECT_EQ(tagged.error, std::nullopt);
    ASSERT_EQ(tagged.event.tags.size(), 3u);
    EXPECT_EQ(tagged.event.tags.back(), (nostr::Tag{"device", "02aa", "bb"}));

    const std::string body = nostr::to_json(event);
    ASSERT_EQ(broker.requests().size(), 1u);
    // Checks the request byte for byte: header order, the secret as bearer token, and a
    // Content-Length equal to the size of the event's JSON.
    EXPECT_EQ(broker.requests()[0].bytes, "POST /device-tag HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(broker.port()) +
                                              "\r\nAuthorization: Bearer sec\r\nContent-Type: application/json\r\n"
                                              "Content-Length: " +
                                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Pins the event serialization from which the Content-Length above is computed.
    EXPECT_EQ(body, R"({"pubkey":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",)"
                    R"("created_at":1700000000,"kind":27235,"tags":[["u","https://git.example/repo"],)"
                    R"(["method","GET"]],"content":""})");

    // Without a tagger, the event comes back equal to the input and with no error.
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
    // Covers each malformed tag shape, two non-200 statuses and an oversized reply; 4096 body
    // bytes plus the status line exceed kMaxBrokerReply.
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
        // Even 503, which the token fetch would retry, is tried only once here.
        EXPECT_EQ(broker.requests().size(), 1u);  // no retry
    }
}

TEST(BrokerFetchDeviceTag, RefusesAnOversizedEventBeforeConnecting) {
    FakeBroker broker;
    auto event = sample_event();
    // 4096 content bytes push the JSON past kMaxBrokerReply, so the call fails before connecting.
    event.content = std::string(4096, 'x');
    auto r = broker_fetch_device_tag(broker.url(), pf::SecretString(std::string_view("s")), event, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "invalid token broker response: event too large for the device broker");
    EXPECT_EQ(broker.connections(), 0u);
    // An IPv6 URL with no port fails in parse_broker_url.
    auto bad_url = broker_fetch_device_tag("http://[::1]", pf::SecretString(std::string_view("s")), sample_event(), 5s);
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(to_string(bad_url.error()), "invalid token broker URL: must be <loopback-ip>:<port>");
}

TEST(BrokerFetchDeviceTag, AFailureAtAnyStepIsReported) {
    // Each FakeBroker failure kind is tried at each of steps 1 to 4.
    for (auto failure : {FakeBroker::Failure::Drop, FakeBroker::Failure::Garbage, FakeBroker::Failure::Stall}) {
        for (std::size_t step = 1; step <= 4; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            FakeBroker broker;
            broker.script(BrokerReply::http(200, kTagReply));
            broker.fail_at(step, failure);
            // The 300 ms limit keeps the stall cases short, since each wait gives up after that
            // time.
            auto r = broker_fetch_device_tag(broker.url(), pf::SecretString(std::string_view("s")), sample_event(), 300ms);
            ASSERT_FALSE(r);
            const std::string text = to_string(r.error());
            // Either kind is accepted, because the step at which the failure lands decides whether
            // it shows as a transport error or as a parse error.
            EXPECT_TRUE(text.starts_with("invalid token broker response: ") ||
                        text.starts_with("token broker unreachable: "))
                << text;
        }
    }
}

}  // namespace
}  // namespace zorv::token_broker
