// The local token broker over real loopback sockets, driven by a raw TCP client: the exact reply
// bytes for a table of request byte strings, heads in pieces, idle and oversized requests, the rate
// window, the connection limit, the secrets' lifecycle and the process-wide slot.
#include "support/broker_support.hpp"

#include <zorv/acp/broker/token_broker.hpp>
#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/raw_tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace zorv::acp {
namespace {

namespace pf = platform;
using namespace testing;
using namespace std::chrono_literals;
using zorv::testing::raw_exchange;
using zorv::testing::RawSegment;
using zorv::testing::RawTcpConnection;

// A GET /token request carrying the given secret as a Bearer credential. It is used for every
// served request below.
std::string request(std::string_view secret) {
    return "GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(secret) +
           "\r\nConnection: close\r\n\r\n";
}

// The scheme name matches in any letter case. One or more spaces must follow it; a tab does not
// count, and trailing blanks are ignored. The secret must then equal the whole expected value,
// with no prefix, no extra character and no changed last character.
TEST(BrokerShapes, BearerMatchesOnlyTheBearerSchemeAndTheWholeSecret) {
    const std::string s(64, 'a');
    struct Case {
        std::optional<std::string> value;
        bool matches;
    };
    const Case cases[] = {
        {"Bearer " + s, true},
        {"bEaReR    " + s + "  \t", true},
        {"Bearer\t" + s, false},
        {"Basic " + s, false},
        {"Bearers " + s, false},
        {"Bearer", false},
        {"Bearer " + s.substr(1), false},
        {"Bearer " + s + "a", false},
        {"Bearer " + s.substr(0, 63) + "b", false},
        {"Bearer ", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        // The optional view points into the case's own string, which outlives the call.
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(bearer_matches(value, s), c.matches);
    }
    // status_reply must produce byte for byte the 404 constant that the request tables expect.
    EXPECT_EQ(status_reply(404, "Not Found"), k404);
    // Any 127.x.y.z address and "::1" count as loopback. The IPv4-mapped form and the long form of
    // ::1 do not, nor does text that only begins with "127".
    for (auto [address, loopback] : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.1", true}, {"127.255.3.9", true}, {"::1", true}, {"10.0.0.1", false}, {"::ffff:127.0.0.1", false},
             {"1270.0.0.1", false}, {"0:0:0:0:0:0:0:1", false}})
        EXPECT_EQ(is_loopback_peer(address), loopback) << address;
}

class TokenBrokerTest : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    // The token contains a double quote, so the reply body must escape it. token_body() expects
    // "zbt_tok\"1" in the JSON.
    TokenCellPair cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_tok\"1")), 1'700'000'000);
    // Launched after cell and clock, because member initialisation follows declaration order.
    std::shared_ptr<TokenBroker> broker = launch();
    std::uint16_t port = port_of(broker->address());

    std::shared_ptr<TokenBroker> launch() {
        auto launched = zorv::testing::run_within(rt, launch_token_broker(cell, clock), 30s);
        if (!launched) throw std::runtime_error(launched.error().message);
        return *launched;
    }
    // Registers one more spawn secret with the broker; the returned object holds it for as long as
    // it lives.
    SpawnSecret secret() {
        auto s = register_spawn_secret(broker);
        if (!s) throw std::runtime_error("no secret");
        return std::move(*s);
    }
    // Entry 1 of env() is the secret; entry 0 is the URL.
    static std::string secret_of(const SpawnSecret& s) { return s.env().at(1).second; }
    std::string token_body() const { return R"({"token":"zbt_tok\"1","expires_at":1700000000})"; }
    // Moves the clock by `d` once `n` timers wait on it (the handlers' read deadlines).
    void advance_when_waiting(std::size_t n, pf::Clock::duration d) {
        // Without waiting, the advance could happen before a handler arms its deadline, and that
        // deadline would then never be reached.
        ASSERT_TRUE(clock.wait_for_timers(n, 30s));
        clock.advance(d);
    }
};

TEST_F(TokenBrokerTest, RequestBytesAndTheExactReply) {
    auto s1 = secret();
    const std::string s = secret_of(s1);
    EXPECT_EQ(s1.env().at(0), (std::pair<std::string, std::string>{"ZORV_TOKEN_BROKER_URL", "http://" + broker->address()}));
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string ok = ok_reply(token_body());
    struct Case {
        std::string name;
        std::string request;
        std::string reply;
    };
    // Malformed request lines are 400 before the route is judged, and a wrong route is 404 before
    // credentials are judged. Unlike the device broker, a later correct Authorization line does
    // not save a wrong first one here.
    const Case cases[] = {
        {"plain", "GET /token HTTP/1.1\r\nAuthorization: Bearer " + s + "\r\n\r\n", ok},
        {"lower-case name, blanks", "GET /token HTTP/1.1\r\nauthorization:   Bearer   " + s + "   \r\n\r\n", ok},
        {"HTTP/1.0 with a body", "GET /token HTTP/1.0\r\nAuthorization: Bearer " + s + "\r\nContent-Length: 3\r\n\r\nabc", ok},
        {"a line without a colon first", "GET /token HTTP/1.1\r\nno colon here\r\nAuthorization: Bearer " + s + "\r\n\r\n", ok},
        {"tab after the scheme", "GET /token HTTP/1.1\r\nAuthorization: Bearer\t" + s + "\r\n\r\n", k401},
        {"another scheme", "GET /token HTTP/1.1\r\nAuthorization: Token " + s + "\r\n\r\n", k401},
        {"two lines, the first wrong",
         "GET /token HTTP/1.1\r\nAuthorization: Bearer nope\r\nAuthorization: Bearer " + s + "\r\n\r\n", k401},
        {"no credentials", "GET /token HTTP/1.1\r\nHost: x\r\n\r\n", k401},
        {"POST without credentials", "POST /token HTTP/1.1\r\n\r\n", k404},
        {"a query", "GET /token?x=1 HTTP/1.1\r\nAuthorization: Bearer " + s + "\r\n\r\n", k404},
        {"a trailing slash", "GET /token/ HTTP/1.1\r\nAuthorization: Bearer " + s + "\r\n\r\n", k404},
        {"lower-case method", "get /token HTTP/1.1\r\nAuthorization: Bearer " + s + "\r\n\r\n", k404},
        {"version before method and path", "POST /other HTTP/2\r\n\r\n", k400},
        {"a short version", "GET /token HTTP/1\r\n\r\n", k400},
        {"no version", "GET /token\r\nAuthorization: Bearer " + s + "\r\n\r\n", k400},
        {"two blanks", "GET  /token HTTP/1.1\r\nAuthorization: Bearer " + s + "\r\n\r\n", k400},
        {"not UTF-8", "GET /token HTTP/1.1\r\nX: \xff\xfe\r\nAuthorization: Bearer " + s + "\r\n\r\n", k400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_exchange(port, c.request), c.reply);
    }
}

TEST_F(TokenBrokerTest, AHeadInPiecesIsServedAnIdleOrOversizedOneIs400) {
    auto s1 = secret();
    const std::string full = request(secret_of(s1));
    std::vector<RawSegment> pieces;
    // The request is cut into 9-byte pieces with 5 ms between them, so the broker must keep
    // reading across many partial heads.
    for (std::size_t at = 0; at < full.size(); at += 9) pieces.push_back({full.substr(at, 9), 5ms});
    EXPECT_EQ(raw_exchange(port, pieces), ok_reply(token_body()));

    // 9000 bytes without a blank line: refused at once, without any time passing.
    EXPECT_EQ(raw_exchange(port, "GET /token HTTP/1.1\r\nX: " + std::string(9000, 'a')), k400);
    // A peer that ends its side before the blank line.
    {
        RawTcpConnection c(port);
        c.send("GET /token HTTP/1.1\r\n");
        c.shutdown_send();
        EXPECT_EQ(c.read_to_close(), k400);
    }
    // Nothing, or half a head, for 5 s.
    RawTcpConnection idle(port), half(port);
    // half stops in the middle of a header line; idle sends nothing.
    half.send("GET /token HTTP/1.1\r\nAuthorization: Bearer ");
    // 4999 ms is 1 ms short of the deadline, so neither connection may be answered yet.
    advance_when_waiting(2, 4999ms);
    EXPECT_FALSE(idle.readable_within(50ms));
    // The last millisecond reaches 5 s, and both connections get their 400.
    clock.advance(1ms);
    EXPECT_EQ(idle.read_to_close(), k400);
    EXPECT_EQ(half.read_to_close(), k400);
}

TEST_F(TokenBrokerTest, SixtyRequestsPerSecretAndWindow) {
    auto s1 = secret();
    auto s2 = secret();
    const std::string ok = ok_reply(token_body());
    for (int i = 0; i < 60; ++i) ASSERT_EQ(raw_exchange(port, request(secret_of(s1))), ok) << i;
    EXPECT_EQ(raw_exchange(port, request(secret_of(s1))), k429);
    EXPECT_EQ(raw_exchange(port, request(secret_of(s1))), k429);
    EXPECT_EQ(raw_exchange(port, request(secret_of(s2))), ok);
    // At 59 s the window that began with the first request still holds.
    clock.advance(59s);
    EXPECT_EQ(raw_exchange(port, request(secret_of(s1))), k429);
    clock.advance(1s);
    // A new window, counting from this request.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(raw_exchange(port, request(secret_of(s1))), ok) << i;
    EXPECT_EQ(raw_exchange(port, request(secret_of(s1))), k429);
}

TEST_F(TokenBrokerTest, TheSeventeenthConnectionIsClosedWithoutAByte) {
    auto s1 = secret();
    std::vector<RawTcpConnection> held;
    for (int i = 0; i < 16; ++i) held.emplace_back(port);
    ASSERT_TRUE(clock.wait_for_timers(16, 30s));
    RawTcpConnection seventeenth(port);
    EXPECT_EQ(seventeenth.read_to_close(), "");
    clock.advance(5s);
    for (auto& c : held) EXPECT_EQ(c.read_to_close(), k400);
    // The places are back once the handlers have ended.
    EXPECT_TRUE(zorv::testing::eventually([&] { return raw_exchange(port, request(secret_of(s1))) == ok_reply(token_body()); }));
}

TEST_F(TokenBrokerTest, ATokenTooLongForTheReplyIs500) {
    // A 4000-byte token makes the reply larger than the reply limit, which the test expects to
    // give a 500.
    store_refreshed_token(cell, 0, pf::SecretString(std::string(4000, 'z')), 5);
    auto s1 = secret();
    EXPECT_EQ(raw_exchange(port, request(secret_of(s1))), k500);
    // A 3800-byte token still fits, and the 200 reply must stay at or under kTokenReplyLimit.
    store_refreshed_token(cell, 1, pf::SecretString(std::string(3800, 'z')), 5);
    const auto reply = raw_exchange(port, request(secret_of(s1)));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_LE(reply->size(), kTokenReplyLimit);
}

// The broker holds at most 256 live secrets. A lease's secret works until the lease is destroyed,
// and a new lease never gets the released secret back.
TEST_F(TokenBrokerTest, SecretsLiveUntilReleasedAndAtMost256AtOnce) {
    std::vector<BrokerLease> leases;
    for (int i = 0; i < 256; ++i) {
        auto lease = broker->issue_lease();
        ASSERT_TRUE(lease) << i;
        leases.push_back(std::move(*lease));
    }
    EXPECT_FALSE(broker->issue_lease());
    EXPECT_EQ(broker->secrets().live(), 256u);
    const std::string secret = leases.front().entries().at(1).second;
    EXPECT_EQ(raw_exchange(port, request(secret)), ok_reply(token_body()));
    // Erasing the lease destroys it, which releases its secret at once.
    leases.erase(leases.begin());
    EXPECT_EQ(raw_exchange(port, request(secret)), k401);
    auto again = broker->issue_lease();
    ASSERT_TRUE(again);
    EXPECT_NE(again->entries().at(1).second, secret);
    // Every secret differs from every other.
    std::vector<std::string> all;
    for (const auto& l : leases) all.push_back(l.entries().at(1).second);
    // After sorting, equal secrets would sit next to each other, so adjacent_find returning end
    // means all of them differ.
    std::ranges::sort(all);
    EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
}

TEST_F(TokenBrokerTest, ASecondStartReturnsTheProcessBroker) {
    auto first = zorv::testing::run_within(rt, start_token_broker(cell, clock), 30s);
    ASSERT_TRUE(first);
    auto second = zorv::testing::run_within(rt, start_token_broker(cell, clock), 30s);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(process_token_broker().get(), first->get());
    // The process-wide broker is a different one from the fixture's broker, so launch_token_broker
    // does not fill the process slot.
    EXPECT_NE((*first)->address(), broker->address());
}

}  // namespace
}  // namespace zorv::acp
