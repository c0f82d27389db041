// The bot principal of token mode: the reply and failure readers as tables, and the lookup against
// the fake relay's GET /auth/me on a manual clock (headers, the retry ladder and its warnings, the
// 15 s limit, a refused token reported for a reissue), and the start-up step around it.
#include <zorv/acp/config/bot_principal.hpp>
#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/fake_relay.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace zorv::acp {
namespace {

namespace pf = platform;
namespace log = platform::log;
using namespace std::chrono_literals;
using zorv::testing::FakeRelay;
using zorv::testing::HttpScript;

// The principal the fake relay is set to report, and the hex every successful lookup must give
// back.
const std::string kPrincipalHex = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Upper- or lower-case hex is accepted, and extra fields are ignored. A bad principal_id fails
// with the hex decoder's message behind a prefix. An owner is kept only when bot.owner is a string
// of exactly 64 hex digits, and it comes back lower-cased. Any other owner is dropped without an
// error.
TEST(ParseAuthMe, ReadsThePrincipalAndAnOwnerThatIsExactly64HexDigits) {
    struct Case {
        std::string reply;
        std::string error;                 // empty: a principal
        std::optional<std::string> owner;  // of the principal
    };
    const Case cases[] = {
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"})", "", std::nullopt},
        {R"({"principal_id":"79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798","extra":1})", "", std::nullopt},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f8179"})",
         "bad principal_id: invalid hex: odd number of characters", std::nullopt},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f817981"})",
         "bad principal_id: invalid hex: odd number of characters", std::nullopt},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f817"})",
         "bad principal_id: invalid hex length: expected 64 characters, got 62", std::nullopt},
        {R"({"principal_id":"g9be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"})",
         "bad principal_id: invalid hex character at position 0", std::nullopt},
        {R"({"principal":"x"})", "missing principal_id", std::nullopt},
        {R"({"principal_id":7})", "missing principal_id", std::nullopt},
        {R"([])", "missing principal_id", std::nullopt},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","bot":{"owner":")" +
             std::string(64, 'A') + R"("}})",
         "", std::string(64, 'a')},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","bot":{"owner":")" +
             std::string(63, 'a') + R"("}})",
         "", std::nullopt},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","bot":{"owner":")" +
             std::string(63, 'a') + R"(g"}})",
         "", std::nullopt},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","bot":"x"})", "", std::nullopt},
        {R"({"principal_id":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","bot":{"owner":5}})", "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The JSON must parse, so any failure below comes from parse_auth_me alone.
        auto value = pf::json::parse(c.reply);
        ASSERT_TRUE(value);
        auto principal = parse_auth_me(*value);
        if (!c.error.empty()) {
            ASSERT_FALSE(principal);
            EXPECT_EQ(principal.error(), c.error);
            continue;
        }
        ASSERT_TRUE(principal) << principal.error();
        // Compared as hex text, so an upper-case input must read back as the same lower-case
        // principal.
        EXPECT_EQ(pf::hex_encode(pf::ByteView(principal->principal_id)), kPrincipalHex);
        EXPECT_EQ(principal->owner, c.owner);
    }
}

// The message is "HTTP <status> " followed by the "code" string of a JSON object body, or nothing
// else, which leaves a trailing space. 408, 429 and 500 to 599 are Transient. 401, 403, 404 and
// 600 are Terminal.
TEST(TokenHttpError, TheCodeOfAJsonObjectAndTheClassByStatus) {
    using C = TokenEndpointError::Class;
    struct Case {
        std::uint16_t status;
        std::string_view body;
        C kind;
        std::string_view message;
    };
    const Case cases[] = {
        {401, R"({"code":"invalid_token"})", C::Terminal, "HTTP 401 invalid_token"},
        {500, "<html>oops</html>", C::Transient, "HTTP 500 "},
        {503, R"({"code":5})", C::Transient, "HTTP 503 "},
        {408, "", C::Transient, "HTTP 408 "},
        {429, R"({"code":"slow_down"})", C::Transient, "HTTP 429 slow_down"},
        {599, "", C::Transient, "HTTP 599 "},
        {404, R"(["code"])", C::Terminal, "HTTP 404 "},
        {403, R"({"code":"principal_disabled","message":"m"})", C::Terminal, "HTTP 403 principal_disabled"},
        {600, "", C::Terminal, "HTTP 600 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(token_http_error(c.status, c.body), (TokenEndpointError{c.kind, std::string(c.message)}));
    }
}

TEST(TokenEndpointError, TheDebugFormQuotesAndEscapesTheMessage) {
    EXPECT_EQ(debug_form(TokenEndpointError::transient("HTTP 503 ")), R"(Transient("HTTP 503 "))");
    EXPECT_EQ(debug_form(TokenEndpointError::terminal(std::string("a\"b\\c\nd\re\tf") + '\x01' + "\x7f")),
              R"(Terminal("a\"b\\c\nd\re\tf\u{1}\u{7f}"))");
}

// ---- the lookup against the fake relay ----

class AuthMeLookup : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    // The relay checks a bearer token, reports kPrincipalHex, and stamps each HTTP request with
    // the manual clock, which gaps() relies on.
    std::unique_ptr<FakeRelay> relay = start_relay();
    std::vector<std::string> exits;  // the reasons exit_for_token_reissue ended with

    std::unique_ptr<FakeRelay> start_relay() {
        zorv::testing::FakeRelayOptions options;
        options.auth = zorv::testing::RelayAuth::Token;
        options.principal = kPrincipalHex;
        options.clock = &clock;
        return FakeRelay::start(options);
    }
    void SetUp() override {
        reset_token_exit_request();
        // Records each exit request instead of ending the process. Every request must use exit
        // code 78.
        set_process_exit_hook([this](int code, std::string_view reason) {
            EXPECT_EQ(code, 78);
            exits.emplace_back(reason);
        });
    }
    void TearDown() override {
        // Removes the hook so no later test calls into this fixture once it is gone.
        set_process_exit_hook({});
        reset_token_exit_request();
    }

    pf::JoinHandle<pf::Result<BotPrincipal>> lookup(std::string token = "tok-1") {
        // The URL is passed with a trailing slash; the first test checks that the request target
        // is still exactly /auth/me.
        return pf::spawn(rt.executor(), resolve_bot_principal(relay->ws_url() + "/", pf::SecretString(std::move(token)), clock));
    }
    // Moves the clock by `d` once the code under test waits for exactly that long.
    bool advance_when_armed(pf::Clock::duration d) {
        // Polls the clock's pending deadlines until one sits exactly d ahead. This tells a 15 s
        // request timeout apart from a backoff wait of another length.
        const bool armed = zorv::testing::eventually([&] {
            const auto deadlines = clock.pending_deadlines();
            return std::ranges::find(deadlines, clock.now() + d) != deadlines.end();
        });
        if (armed) clock.advance(d);
        return armed;
    }
    pf::Result<BotPrincipal> result(const pf::JoinHandle<pf::Result<BotPrincipal>>& job) {
        // Waits up to 30 s of real time for the spawned lookup to finish.
        auto outcome = zorv::testing::run_within(rt, job.join(), 30s);
        return outcome;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.level == log::Level::Warn && r.target == "zorv_acp::token_refresh") out.push_back(r.message);
        return out;
    }
    std::vector<pf::Clock::duration> gaps() const {
        std::vector<pf::Clock::duration> out;
        const auto requests = relay->http_requests();
        // The clock distances between successive requests. Stamps 0, 1, 18 and 22 s give {1 s, 17
        // s, 4 s}.
        for (std::size_t i = 1; i < requests.size(); ++i) out.push_back(requests[i].clock_at - requests[i - 1].clock_at);
        return out;
    }
};

TEST_F(AuthMeLookup, SendsTheClientHeaderThenTheBearerAndReadsThePrincipal) {
    auto got = result(lookup());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(pf::hex_encode(pf::ByteView(got->principal_id)), kPrincipalHex);
    const auto requests = relay->http_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/auth/me");
    EXPECT_TRUE(requests[0].body.empty());
    std::vector<std::pair<std::string, std::string>> own;
    // Only these two headers are compared, in the order they were received. Any other headers the
    // client sends are left out.
    for (const auto& [name, value] : requests[0].headers)
        if (name == "x-zorv-client" || name == "Authorization") own.emplace_back(name, value);
    EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{{"x-zorv-client", "acp/0.1.0"},
                                                                      {"Authorization", "Bearer tok-1"}}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AuthMeLookup, TransientFailuresWaitOnTheLadderWithAWarningEach) {
    // A 503, then a request the relay never answers, then a 500 with a body that is not JSON.
    // After that the default reply serves the principal on the fourth request.
    relay->script_http("/auth/me", {HttpScript::with_status(503, ""), HttpScript::held(),
                                    HttpScript::with_status(500, "not json")});
    auto job = lookup();
    // Each request is stamped when the relay reads it: let it arrive before the clock moves on.
    const auto received = [&](std::size_t n) {
        return zorv::testing::eventually([&] { return relay->http_requests().size() >= n; });
    };
    // The 1 s wait after the 503.
    ASSERT_TRUE(advance_when_armed(1s));
    ASSERT_TRUE(received(2));
    ASSERT_TRUE(advance_when_armed(15s));  // the held request's limit
    // The second rung, 2 s, after the 15 s timeout; the gap between those requests is 15 + 2 = 17
    // s.
    ASSERT_TRUE(advance_when_armed(2s));
    ASSERT_TRUE(received(3));
    // The third rung, 4 s, after the 500.
    ASSERT_TRUE(advance_when_armed(4s));
    auto got = result(job);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(relay->http_requests().size(), 4u);
    EXPECT_EQ(gaps(), (std::vector<pf::Clock::duration>{1s, 17s, 4s}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              R"(resolving bot principal failed: Transient("HTTP 503 "))",
                              R"(resolving bot principal failed: Transient("/auth/me request failed: request timed out after 15s"))",
                              R"(resolving bot principal failed: Transient("HTTP 500 "))"}));
}

TEST_F(AuthMeLookup, SixTransientFailuresEndWithTheLastMessageBehindOnePrefix) {
    // Six scripted 503s, one for each request the lookup makes before giving up.
    for (int i = 0; i < 6; ++i) relay->script_http("/auth/me", {HttpScript::with_status(503, R"({"code":"busy"})")});
    auto job = lookup();
    // Five waits, doubling from 1 s, separate the six requests. There is no wait after the sixth.
    for (auto wait : {1s, 2s, 4s, 8s, 16s}) ASSERT_TRUE(advance_when_armed(wait));
    auto got = result(job);
    ASSERT_FALSE(got);
    // Only the last failure's text is kept, behind one prefix, and no exit is requested for a
    // transient failure.
    EXPECT_EQ(got.error().message, "could not resolve the bot principal: HTTP 503 busy");
    EXPECT_EQ(gaps(), (std::vector<pf::Clock::duration>{1s, 2s, 4s, 8s, 16s}));
    EXPECT_EQ(warnings().size(), 6u);
    EXPECT_TRUE(exits.empty());
}

TEST_F(AuthMeLookup, ARefusedTokenOrAnUnusableReplyIsReportedForAReissueAtOnce) {
    struct Case {
        HttpScript answer;
        std::string message;
    };
    const Case cases[] = {
        {HttpScript::with_status(401, R"({"code":"invalid_token"})"), "HTTP 401 invalid_token"},
        {HttpScript::with_body("{"), "/auth/me returned invalid JSON"},
        {HttpScript::with_body("[]"), "missing principal_id"},
        {HttpScript::with_body(R"({"principal_id":"abc"})"), "bad principal_id: invalid hex: odd number of characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Rerunning TearDown and SetUp clears the exit request and installs a fresh hook, so each
        // case starts with nothing requested.
        TearDown();
        SetUp();
        exits.clear();
        logs.clear();
        relay->script_http("/auth/me", {c.answer});
        auto got = result(lookup());
        ASSERT_FALSE(got);
        // Each case fails at once, with no retry and no warning. The same reason appears in the
        // error, in the exit request and in one logged record.
        EXPECT_EQ(got.error().message, "bot token rejected: " + c.message);
        EXPECT_EQ(exits, (std::vector<std::string>{"GET /auth/me rejected the bot token: " + c.message}));
        EXPECT_EQ(logs.find("zorv_acp::token_refresh", "bot token is no longer usable (GET /auth/me rejected the bot token: " +
                                                           c.message + "); exiting for Desktop to reissue it")
                      .size(),
                  1u);
        EXPECT_TRUE(warnings().empty());
    }
}

// ---- the start-up step ----

CliArgs principal_cli(std::vector<std::string> args) {
    // The program name is put in front as argv[0]. The environment lookup always returns nothing,
    // so only the given arguments count.
    args.insert(args.begin(), "zorv_acp");
    auto parsed = try_parse_cli_args(args, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_TRUE(parsed);
    return parsed ? std::move(*parsed) : CliArgs{};
}

TEST_F(AuthMeLookup, TheStartUpStepResolvesThePrincipalThenTheConfiguration) {
    const std::string key(63, '0');
    struct Case {
        std::vector<std::string> args;
        std::size_t requests;
        std::string error;  // empty: a configuration
        bool token_mode;
    };
    const Case cases[] = {
        {{"--bot-token", "  tok-1  "}, 1, "", true},
        {{"--bot-token", " \t ", "--private-key", key + "1"}, 0, "", false},
        {{"--bot-token", "   "}, 0, "configuration error: ", false},
    };
    // The relay keeps every request across cases, so each case counts only those past this mark.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        auto args = c.args;
        // Each case talks to the fixture's fake relay through --relay-url.
        args.insert(args.end(), {"--relay-url", relay->ws_url()});
        auto config = zorv::testing::run_within(rt, resolve_config_with_principal(principal_cli(args)), 30s);
        const auto requests = relay->http_requests();
        EXPECT_EQ(requests.size() - seen, c.requests);
        if (c.requests) {
            EXPECT_EQ(requests.back().header("Authorization"), std::optional<std::string_view>("Bearer tok-1"));
        }
        seen = requests.size();
        if (!c.error.empty()) {
            ASSERT_FALSE(config);
            EXPECT_TRUE(config.error().message.starts_with(c.error)) << config.error().message;
            continue;
        }
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(is_token_mode(config->identity), c.token_mode);
        if (c.token_mode) {
            EXPECT_EQ(bot_public_key_hex(config->identity), kPrincipalHex);
        }
    }
    // A lookup's error comes back as it is, and nothing is built after it.
    bool built = false;
    PrincipalLookup failing = [](std::string, pf::SecretString) -> boost::asio::awaitable<pf::Result<BotPrincipal>> {
        co_return pf::fail("could not resolve the bot principal: HTTP 503 ");
    };
    // Records whether the builder ran; the expectation below requires that it never does after a
    // failed lookup.
    ConfigBuilder build = [&built](CliArgs, std::optional<BotPrincipal>) -> boost::asio::awaitable<pf::Result<Config>> {
        built = true;
        co_return pf::fail("built");
    };
    auto failed = zorv::testing::run_within(
        rt, resolve_config_with_principal(principal_cli({"--bot-token", "tok-1", "--relay-url", relay->ws_url()}), failing, build), 30s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "could not resolve the bot principal: HTTP 503 ");
    EXPECT_FALSE(built);
}

}  // namespace
}  // namespace zorv::acp
