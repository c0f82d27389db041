// The helpers' token client against the scripted fake broker over real loopback sockets: the
// environment sources, the broker address rules, the exact request, the reply reader, the one retry,
// and a failure at every step of the exchange.
#include <zorv/token_broker/lib.hpp>

#include <zorv/testing/fake_broker.hpp>

#include <gtest/gtest.h>

#include "support/env_of.hpp"

#include <map>

namespace zorv::token_broker {
namespace {

namespace pf = platform;
using testing::BrokerReply;
using testing::FakeBroker;
using namespace std::chrono_literals;
using test::env_of;

// Turns an optional TokenSource into one comparable string: "none", or the kind followed by the
// exposed secret, and for a broker its URL before the secret. This lets a whole table of cases be
// checked with a single EXPECT_EQ.
std::string describe(const std::optional<TokenSource>& s) {
    if (!s) return "none";
    if (const auto* b = std::get_if<BotToken>(&*s)) return "bot " + std::string(b->token.expose());
    if (const auto* a = std::get_if<AccessToken>(&*s)) return "access " + std::string(a->token.expose());
    const auto& k = std::get<BrokerSource>(*s);
    return "broker " + k.url + " " + std::string(k.secret.expose());
}

TEST(TokenSourceFromEnv, TakesTheFirstUsableSource) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // Bot beats access, and access beats a complete broker pair. A bot token is trimmed (" bot1
    // \n" gives "bot1"). A blank or non-UTF-8 bot token falls through to the access token. A
    // broker needs both URL and secret, and both are trimmed; either one alone gives "none".
    const Case cases[] = {
        {{}, "none"},
        {{{"ZORV_BOT_TOKEN", " bot1 \n"}, {"ZORV_ACCESS_TOKEN", "acc"}}, "bot bot1"},
        {{{"ZORV_BOT_TOKEN", "  \t"}, {"ZORV_ACCESS_TOKEN", "acc"}}, "access acc"},
        {{{"ZORV_BOT_TOKEN", "\xff\xfe"}, {"ZORV_ACCESS_TOKEN", "acc"}}, "access acc"},
        {{{"ZORV_TOKEN_BROKER_URL", "http://127.0.0.1:9"}}, "none"},
        {{{"ZORV_TOKEN_BROKER_SECRET", "s"}}, "none"},
        {{{"ZORV_TOKEN_BROKER_URL", " http://127.0.0.1:9 "}, {"ZORV_TOKEN_BROKER_SECRET", " s "}},
         "broker http://127.0.0.1:9 s"},
        {{{"ZORV_ACCESS_TOKEN", "acc"}, {"ZORV_TOKEN_BROKER_URL", "u"}, {"ZORV_TOKEN_BROKER_SECRET", "s"}}, "access acc"},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the expected text labels any failure.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(describe(token_source_from_env(env_of(c.env))), c.expected);
    }
}

TEST(ParseBrokerUrl, AcceptsLoopbackOriginsOnly) {
    struct Case {
        std::string_view url;
        std::string_view host_or_error;
    };
    const Case cases[] = {
        {"  http://127.0.0.1:4711/ \n", "127.0.0.1:4711"},
        {"http://127.9.8.7:1//", "127.9.8.7:1"},
        {"http://[::1]:80", "[::1]:80"},
        {"https://127.0.0.1:4711", "invalid token broker URL: must start with http://"},
        {"HTTP://127.0.0.1:4711", "invalid token broker URL: must start with http://"},
        {"http:/", "invalid token broker URL: must start with http://"},
        {"http://127.0.0.1:4711/token", "invalid token broker URL: must be an origin"},
        {"http://user@127.0.0.1:4711", "invalid token broker URL: must be an origin"},
        {"http://localhost:4711", "invalid token broker URL: must be <loopback-ip>:<port>"},
        {"http://127.0.0.1", "invalid token broker URL: must be <loopback-ip>:<port>"},
        {"http://127.0.0.1:65536", "invalid token broker URL: must be <loopback-ip>:<port>"},
        {"http://::1:80", "invalid token broker URL: must be <loopback-ip>:<port>"},
        {"http://127.0.0.01:80", "invalid token broker URL: must be <loopback-ip>:<port>"},
        {"http://", "invalid token broker URL: must be <loopback-ip>:<port>"},
        {"http://10.0.0.1:4711", "invalid token broker URL: must be a loopback address with a port"},
        {"http://127.0.0.1:0", "invalid token broker URL: must be a loopback address with a port"},
        {"http://[::2]:80", "invalid token broker URL: must be a loopback address with a port"},
        {"http://[::ffff:127.0.0.1]:80", "invalid token broker URL: must be a loopback address with a port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse_broker_url(c.url);
        // One column holds either the accepted host:port or the error's text, so both outcomes
        // compare against the same string.
        EXPECT_EQ(r ? r->host : to_string(r.error()), c.host_or_error);
    }
}

TEST(ParseBrokerReply, ReadsTheStatusLineOnly) {
    struct Case {
        std::string_view reply;
        std::string_view body_or_error;
    };
    // Only the status line decides the result. Content-Length is ignored: it says 99, yet the
    // 8-byte body is returned. A "+0200" status and extra spaces or tabs are accepted. A non-2xx
    // status becomes an HTTP error. "65536", "2OO" (letters O) and a missing status are bad
    // statuses.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nthe body", "the body"},
        {"HTTP/1.0 +0200\r\n\r\n", ""},
        {"HTTP/1.   200\t OK\r\n\r\nx", "x"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", "token broker returned HTTP 404"},
        {"HTTP/1.1 200 OK\r\n", "invalid token broker response: missing header terminator"},
        {"HTTP/1.1 200 \xff\r\n\r\n", "invalid token broker response: non-UTF-8 headers"},
        {"\r\n\r\n", "invalid token broker response: empty"},
        {"HTTP/2 200\r\n\r\n", "invalid token broker response: not HTTP/1.x"},
        {"SMTP/1.1 200\r\n\r\n", "invalid token broker response: not HTTP/1.x"},
        {"HTTP/1.1 65536\r\n\r\n", "invalid token broker response: bad status"},
        {"HTTP/1.1 2OO\r\n\r\n", "invalid token broker response: bad status"},
        {"HTTP/1.1\r\n\r\n", "invalid token broker response: bad status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto r = parse_broker_reply(c.reply);
        // The body comes back as a string view into the reply, converted here so it compares with
        // the error text.
        EXPECT_EQ(r ? std::string(*r) : to_string(r.error()), c.body_or_error);
    }
}

// Two scripted replies are served in order, one per request. The first URL carries a leading space
// and a trailing "/ ", which the client tolerates. Unknown fields such as "other" are ignored, and
// a null expires_at becomes nullopt.
TEST(BrokerFetchToken, SendsTheExactRequestAndReadsTheToken) {
    FakeBroker broker;
    broker.script(BrokerReply::http(200, R"({"token":"tok-1","expires_at":1700000000,"other":[1]})"));
    broker.script(BrokerReply::http(200, R"( {"token":"tok-2","expires_at":null} )"));
    const pf::SecretString secret(std::string_view("ab12"));
    auto first = broker_fetch_token(" " + broker.url() + "/ ", secret, 5s);
    ASSERT_TRUE(first) << to_string(first.error());
    EXPECT_EQ(first->token.expose(), "tok-1");
    EXPECT_EQ(first->expires_at, 1700000000);
    auto second = broker_fetch_token(broker.url(), secret, 5s);
    ASSERT_TRUE(second) << to_string(second.error());
    EXPECT_EQ(second->token.expose(), "tok-2");
    EXPECT_EQ(second->expires_at, std::nullopt);
    // requests() records each request's raw bytes. The exact-bytes check pins the path, the Host
    // of loopback IP and the broker's port, the Bearer secret and Connection: close.
    const auto requests = broker.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, "GET /token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(broker.port()) +
                                     "\r\nAuthorization: Bearer ab12\r\nConnection: close\r\n\r\n");
}

TEST(BrokerFetchToken, RefusesRepliesThatAreNoToken) {
    struct Case {
        BrokerReply reply;
        std::string error;
    };
    // Missing, non-string or duplicated token, fractional expires_at, trailing text and a
    // non-object all give one error. The oversized reply is the 19-byte head "HTTP/1.1 200
    // OK\r\n\r\n" plus 4078 bytes, 4097 in total, one past the cap. A connection closed without
    // any bytes reads as a missing header terminator.
    const Case cases[] = {
        {BrokerReply::http(200, R"({"expires_at":1})"), "invalid token broker response: body is not a token JSON object"},
        {BrokerReply::http(200, R"({"token":5})"), "invalid token broker response: body is not a token JSON object"},
        {BrokerReply::http(200, R"({"token":"t","expires_at":1.5})"),
         "invalid token broker response: body is not a token JSON object"},
        {BrokerReply::http(200, R"({"token":"t"} x)"), "invalid token broker response: body is not a token JSON object"},
        {BrokerReply::http(200, R"({"token":"t","token":"u"})"),
         "invalid token broker response: body is not a token JSON object"},
        {BrokerReply::http(200, "[]"), "invalid token broker response: body is not a token JSON object"},
        {BrokerReply::raw("HTTP/1.1 200 OK\r\n\r\n" + std::string(4097 - 19, 'x')),
         "invalid token broker response: response too large"},
        {BrokerReply::raw("XTTP/1.1 200 OK\r\n\r\n{}"), "invalid token broker response: not HTTP/1.x"},
        {BrokerReply::close(), "invalid token broker response: missing header terminator"},
        {BrokerReply::http(404), "token broker returned HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A fresh broker for each case keeps an unused scripted reply from leaking into the next
        // case.
        FakeBroker broker;
        broker.script(c.reply);
        auto r = broker_fetch_token(broker.url(), pf::SecretString(std::string_view("s")), 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), c.error);
    }
    // Exactly at the cap is read.
    FakeBroker broker;
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string body = R"({"token":"t"})";
    // 19 head bytes plus the 13-byte body plus 4064 spaces make exactly 4096 bytes. This also
    // shows that trailing whitespace after the JSON is accepted.
    broker.script(BrokerReply::raw(head + body + std::string(4096 - head.size() - body.size(), ' ')));
    auto r = broker_fetch_token(broker.url(), pf::SecretString(std::string_view("s")), 5s);
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(r->token.expose(), "t");
}

// The 503 is retried and the second reply's token is returned. The arrival gap of at least
// kRetryPause shows the client pauses before its second attempt.
TEST(FetchTokenWithRetry, RetriesOnceOnlyForUnreachableBusyOrFailing) {
    const pf::SecretString secret(std::string_view("s"));
    {
        FakeBroker broker;
        broker.script(BrokerReply::http(503));
        broker.script(BrokerReply::http(200, R"({"token":"after-retry"})"));
        auto r = fetch_token_with_retry(broker.url(), secret, 5s);
        ASSERT_TRUE(r) << to_string(r.error());
        EXPECT_EQ(r->token.expose(), "after-retry");
        const auto req = broker.requests();
        ASSERT_EQ(req.size(), 2u);
        EXPECT_GE(req[1].arrived - req[0].arrived, kRetryPause);
    }
    struct Case {
        std::vector<BrokerReply> replies;
        std::size_t attempts;
        std::string error;
    };
    // 429, 500 and 503 are retried once, and the second reply's outcome is reported whatever it
    // is. 401, 404 and 499, and a bad body on a 200, are reported after the first attempt.
    const Case cases[] = {
        {{BrokerReply::http(503), BrokerReply::http(503)}, 2, "token broker returned HTTP 503"},
        {{BrokerReply::http(429), BrokerReply::http(401)}, 2, "token broker returned HTTP 401"},
        {{BrokerReply::http(500), BrokerReply::http(200, "{}")}, 2,
         "invalid token broker response: body is not a token JSON object"},
        {{BrokerReply::http(401)}, 1, "token broker returned HTTP 401"},
        {{BrokerReply::http(404)}, 1, "token broker returned HTTP 404"},
        {{BrokerReply::http(499)}, 1, "token broker returned HTTP 499"},
        {{BrokerReply::http(200, "nope")}, 1, "invalid token broker response: body is not a token JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeBroker broker;
        for (const auto& r : c.replies) broker.script(r);
        // Once the script runs out, the default answers with a valid token. A third attempt would
        // therefore succeed, failing both the ASSERT_FALSE and the attempt count.
        broker.set_default(BrokerReply::http(200, R"({"token":"never"})"));
        auto r = fetch_token_with_retry(broker.url(), secret, 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), c.error);
        EXPECT_EQ(broker.requests().size(), c.attempts);
    }
}

// Only the error's prefix is checked here, not how many connections were tried. The closed port
// must be reported as unreachable rather than as a bad response.
TEST(FetchTokenWithRetry, AnUnreachableBrokerIsTriedTwiceThenReported) {
    // A port that was bound a moment ago and is closed now refuses the connection.
    std::string url;
    {
        FakeBroker gone;
        url = gone.url();
    }
    auto r = fetch_token_with_retry(url, pf::SecretString(std::string_view("s")), 5s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(to_string(r.error()).starts_with("token broker unreachable: ")) << to_string(r.error());
    // The URL is checked before any connection, so a bad address is reported as a URL error and
    // never as unreachable.
    auto bad = fetch_token_with_retry("http://localhost:1", pf::SecretString(std::string_view("s")), 5s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(to_string(bad.error()), "invalid token broker URL: must be <loopback-ip>:<port>");
}

// Bot and access tokens are returned without any request. Only a BrokerSource reaches the broker,
// and its fetched token is returned.
TEST(ResolveHelperToken, CopiesADirectTokenOrAsksTheBroker) {
    EXPECT_EQ(resolve_helper_token(BotToken{pf::SecretString(std::string_view("b"))})->expose(), "b");
    EXPECT_EQ(resolve_helper_token(AccessToken{pf::SecretString(std::string_view("a"))})->expose(), "a");
    FakeBroker broker;
    broker.script(BrokerReply::http(200, R"({"token":"brokered"})"));
    auto r = resolve_helper_token(BrokerSource{broker.url(), pf::SecretString(std::string_view("s"))});
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(r->expose(), "brokered");
}

// Each step of one exchange fails in turn, in each way: the client reports it (a stall as a time-out
// of its read) and never takes it for a token.
TEST(BrokerFetchToken, AFailureAtAnyStepIsReported) {
    // Each failure mode is applied at each of the fake broker's four steps, giving twelve separate
    // exchanges, each on its own broker.
    for (auto failure : {FakeBroker::Failure::Drop, FakeBroker::Failure::Garbage, FakeBroker::Failure::Stall}) {
        for (std::size_t step = 1; step <= 4; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + " failure " + std::to_string(static_cast<int>(failure)));
            FakeBroker broker;
            broker.script(BrokerReply::http(200, R"({"token":"whole"})"));
            broker.fail_at(step, failure);
            // The short 300 ms time limit keeps the stall cases quick. A stall must surface as the
            // client's read timing out.
            auto r = broker_fetch_token(broker.url(), pf::SecretString(std::string_view("s")), 300ms);
            ASSERT_FALSE(r);
            const std::string text = to_string(r.error());
            if (failure == FakeBroker::Failure::Stall) {
                EXPECT_EQ(text, "token broker unreachable: timed out");
            } else {
                // A dropped connection or garbage bytes may surface as a malformed reply or as an
                // unreachable broker, depending on the step. It must never surface as a token.
                EXPECT_TRUE(text.starts_with("invalid token broker response: ") ||
                            text.starts_with("token broker unreachable: "))
                    << text;
            }
        }
    }
}

}  // namespace
}  // namespace zorv::token_broker
