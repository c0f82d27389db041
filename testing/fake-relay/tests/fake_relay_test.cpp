// The fake relay's own promises: filters answer as a relay does, stored events are served then
// pushed live, and frames sent before AUTH are flagged.
#include <zorv/testing/fake_relay.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/websocket.hpp>

#include <gtest/gtest.h>

namespace {

using namespace zorv::testing;
namespace nostr = zorv::platform::nostr;
namespace json = boost::json;

nostr::Event signed_event(std::uint16_t kind, std::int64_t at, nostr::Tags tags, const nostr::SecretKey& key) {
    nostr::UnsignedEvent draft{key.public_key(), at, kind, std::move(tags), "x"};
    return *nostr::sign_event(std::move(draft), key);
}

json::object filter(std::string_view text) { return zorv::platform::json::parse(text)->as_object(); }

TEST(FakeRelayFilters, MatchAsARelayDoes) {
    auto key = *nostr::SecretKey::generate();
    auto e = signed_event(9, 1000, {{"h", "chan"}, {"p", "bob"}, {"e", "root"}}, key);
    const std::string author = key.public_key().to_hex();
    struct Case {
        std::string filter;
        bool matches;
    } cases[] = {
        {R"({})", true},
        {R"({"kinds":[9,7]})", true},
        {R"({"kinds":[7]})", false},
        {R"({"#h":["chan"],"#p":["bob"]})", true},
        {R"({"#h":["other"]})", false},
        {R"({"#e":["root"]})", true},
        {R"({"since":1000,"until":1000})", true},
        {R"({"since":1001})", false},
        {R"({"until":999})", false},
        {R"({"authors":[")" + author + R"("]})", true},
        {R"({"ids":[")" + e.id.to_hex() + R"("]})", true},
        {R"({"ids":["00"]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(filter_matches(filter(c.filter), e), c.matches);
    }
}

TEST(FakeRelayFilters, LimitKeepsTheNewestAndAnswersOldestFirst) {
    auto key = *nostr::SecretKey::generate();
    std::vector<nostr::Event> stored;
    for (int i = 0; i < 5; ++i) stored.push_back(signed_event(1, 100 + i, {}, key));
    auto got = query_events(stored, {filter(R"({"limit":2})")});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].created_at, 103);
    EXPECT_EQ(got[1].created_at, 104);
}

TEST(FakeRelay, ServesStoredThenLiveAndFlagsReqBeforeAuth) {
    FakeRelayOptions options;
    options.auth = RelayAuth::Token;
    auto relay = FakeRelay::start(options);
    auto key = *nostr::SecretKey::generate();
    relay->add_event(signed_event(9, 10, {{"h", "a"}}, key));
    zorv::platform::Runtime rt(2);
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto ws = co_await zorv::platform::WebSocketConnection::connect(relay->ws_url());
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        (void)co_await ws->send(R"(["REQ","s",{"#h":["a"]}])");
        auto first = co_await ws->receive();
        EXPECT_TRUE(first && first->data.starts_with(R"(["EVENT","s",)"));
        auto eose = co_await ws->receive();
        EXPECT_TRUE(eose && eose->data == R"(["EOSE","s"])");
        relay->add_event(signed_event(9, 11, {{"h", "a"}}, key));
        auto live = co_await ws->receive();
        EXPECT_TRUE(live && live->data.find("\"created_at\":11") != std::string::npos);
    });
    EXPECT_EQ(relay->violations().size(), 1u);
    EXPECT_EQ(relay->texts("REQ").size(), 1u);
}

}  // namespace
