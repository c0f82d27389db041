// The browser sign-in with an in-process browser: the authorization URL, the callback's outcomes
// and pages, other paths, a second callback, and the 60-second wait that closes the listener.
#include <gtest/gtest.h>

#include <zorv/agent/auth/auth.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/testing/async_test.hpp>

#include "support/auth_fixtures.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <regex>

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using testing::AuthDir;
using testing::FakeBrowser;
using zorv::testing::FakeOAuth;
namespace bjson = boost::json;

// These tests run the whole browser sign-in against a fake OAuth server over HTTPS. A fake browser
// receives the authorization URL and then calls the local redirect listener with targets chosen
// per test. Each test builds a session from the Databricks config pointed at that server and runs
// discovery and then browser_sign_in on the test executor. It then inspects what the browser saw
// (URLs opened, pages received) and what the server recorded (requests, form fields, problems).
// Timeout cases use a manual clock so the listener's limit can be stepped exactly. The URL builder
// and the callback outcome are also checked alone through tables.
constexpr std::string_view kExchangePath = "/oidc/v1/token";
using SignedIn = std::expected<TokenReply, FailureCode>;

// The fixture holds one fake server, a cache directory and the last browser handed to session,
// shared by every TEST_F below.
class BrowserSignInTest : public zorv::testing::AsyncTest {
protected:
    BrowserSignInTest() { (void)testing::test_ca(); }

    // Stores the browser in browser_ so tests can read its URLs and pages later. Builds the config
    // from the fake server's base URL with dir_ as cache, and passes 30 seconds to the session.
    // With with_origin false the session comes from new_oauth_session_without_origin, which lets
    // through a discovered endpoint carrying a query.
    std::shared_ptr<OAuthSession> session(std::shared_ptr<FakeBrowser> browser, platform::Clock& clock = platform::system_clock(),
                                          bool with_origin = true) {
        browser_ = std::move(browser);
        auto config = databricks_oauth_config(oauth_->base_url(), dir_.path());
        auto made = with_origin ? new_oauth_session(config, browser_, 30s, clock)
                                : new_oauth_session_without_origin(config, browser_, 30s, clock);
        EXPECT_TRUE(made);
        return *made;
    }
    std::shared_ptr<FakeBrowser> browser(FakeBrowser::Mode mode) { return std::make_shared<FakeBrowser>(ex(), oauth_.get(), mode); }

    // Discovery, then the sign-in.
    boost::asio::awaitable<SignedIn> sign_in(std::shared_ptr<OAuthSession> s) {
        // Discovery fills this slot. A discovery failure is returned as its FailureCode, so the
        // browser is never opened.
        std::optional<Endpoints> slot;
        auto endpoints = co_await oauth_discover(*s, slot);
        if (!endpoints) co_return std::unexpected(endpoints.error());
        co_return co_await browser_sign_in(*s, **endpoints);
    }

    AuthDir dir_;
    std::unique_ptr<FakeOAuth> oauth_ = testing::https_oauth();
    std::shared_ptr<FakeBrowser> browser_;
};

TEST_F(BrowserSignInTest, TheAuthorizationUrlAndTheExchangeItLeadsTo) {
    auto s = session(browser(FakeBrowser::Mode::Allow));
    auto got = run(sign_in(s));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->access_token.expose().starts_with("access-"));
    ASSERT_EQ(browser_->urls().size(), 1u);
    const auto url = browser_->urls()[0];
    // The authorize URL is escaped so that its dots and other symbols match literally, and the
    // query must come in exactly this order. The state is 22 URL-safe characters, the unpadded
    // base64url length of 16 bytes. The challenge is 43, the length for a 32-byte SHA-256 digest.
    // Group 1 captures the listener port and group 3 the challenge.
    const std::regex shape(std::regex_replace(oauth_->authorize_url(), std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") +
                           R"(\?response_type=code&client_id=databricks-cli&redirect_uri=http%3A%2F%2Flocalhost%3A(\d+))"
                           R"(&scope=all-apis%20offline_access&state=([A-Za-z0-9_-]{22})&code_challenge=([A-Za-z0-9_-]{43}))"
                           R"(&code_challenge_method=S256)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
    // The fake server checked the verifier (64 characters) against this challenge and the
    // exchange's redirect_uri against the URL's.
    EXPECT_TRUE(oauth_->problems().empty()) << oauth_->problems().front();
    const auto exchange = oauth_->requests().back();
    ASSERT_EQ(exchange.path(), kExchangePath);
    const auto form = exchange.form();
    // The exchange form has five fields. The third is the redirect URI, which must carry the URL's
    // port, and the fourth is the 64-character verifier.
    ASSERT_EQ(form.size(), 5u);
    EXPECT_EQ(form[2], std::make_pair(std::string("redirect_uri"), "http://localhost:" + std::string(m[1])));
    EXPECT_EQ(form[3].second.size(), 64u);
    // S256 means the challenge is the unpadded URL-safe base64 of the verifier's SHA-256.
    // Recomputing it from the verifier that was sent must give the challenge in the URL.
    const auto challenge = platform::base64_encode(platform::ByteView(platform::sha256(form[3].second)),
                                                   platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
    EXPECT_EQ(challenge, std::string(m[3]));
    // Each page is recorded as its status, a space, then its body.
    EXPECT_EQ(browser_->pages(), std::vector<std::string>{"200 " + std::string(kSignedInPage)});

    // Twenty fresh pairs check that every random verifier and challenge keeps its length and
    // alphabet.
    for (int i = 0; i < 20; ++i) {
        auto pair = make_pkce_pair();
        ASSERT_TRUE(pair);
        EXPECT_TRUE(std::regex_match(std::string(pair->verifier.expose()), std::regex("[A-Za-z0-9_-]{64}")));
        EXPECT_TRUE(std::regex_match(pair->challenge, std::regex("[A-Za-z0-9_-]{43}")));
    }
}

TEST(AuthorizationUrl, QueryAppendedWellFormed) {
    const std::vector<std::string> scopes{"all-apis", "offline_access"};
    const std::string tail = "response_type=code&client_id=c%2Fd&redirect_uri=http%3A%2F%2Flocalhost%3A9&scope=all-apis%20offline_access"
                             "&state=s&code_challenge=x&code_challenge_method=S256";
    struct Case {
        std::string_view endpoint;
        std::string expected;
    };
    // A new query starts with ?, and an existing one continues with &. A trailing ? or & is reused
    // rather than doubled. A fragment is dropped, even one that holds a ?. The client id c/d and
    // the redirect URI are percent-encoded, and the scopes are joined with %20.
    const Case cases[] = {
        {"https://h/authorize", "https://h/authorize?" + tail},
        {"https://h/authorize?tenant=1", "https://h/authorize?tenant=1&" + tail},
        {"https://h/authorize?", "https://h/authorize?" + tail},
        {"https://h/authorize?tenant=1&", "https://h/authorize?tenant=1&" + tail},
        {"https://h/authorize#frag", "https://h/authorize?" + tail},
        {"https://h/authorize?a=1#frag?x", "https://h/authorize?a=1&" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(build_authorization_url(c.endpoint, "c/d", "http://localhost:9", scopes, "s", "x"), c.expected);
}

TEST_F(BrowserSignInTest, AnEndpointWithAQueryWithoutThePolicy) {
    oauth_->set_discovery(zorv::testing::oauth_json(
        200, bjson::object{{"authorization_endpoint", oauth_->authorize_url() + "?tenant=7#x"}, {"token_endpoint", oauth_->token_url()}}));
    // Without the origin, the endpoint's query is kept and the sign-in parameters follow it with
    // &, while its fragment is dropped.
    auto s = session(browser(FakeBrowser::Mode::Allow), platform::system_clock(), false);
    auto got = run(sign_in(s));
    ASSERT_TRUE(got);
    EXPECT_TRUE(browser_->urls().at(0).starts_with(oauth_->authorize_url() + "?tenant=7&response_type=code&client_id="));
}

TEST_F(BrowserSignInTest, CallbacksThatFailTheSignIn) {
    struct Case {
        std::string name;
        std::vector<std::string> targets;
    };
    // No target here carries a code together with the matching state. They are a wrong state, no
    // parameters, a refusal, or a code or state alone.
    const Case cases[] = {
        {"wrong state", {"/?code=<CODE>&state=other"}},
        {"bare /", {"/"}},
        {"no parameters but a ?", {"/?"}},
        {"the provider's refusal", {"/?error=access_denied&state=<STATE>"}},
        {"a refusal with a code", {"/?error=access_denied&code=<CODE>"}},
        {"state alone", {"/?state=<STATE>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = browser(FakeBrowser::Mode::Custom);
        b->custom_targets = c.targets;
        auto s = session(b);
        auto got = run(sign_in(s));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), FailureCode::Denied);
        // The page can reach the browser after the sign-in has already returned, so the test waits
        // for it.
        ASSERT_TRUE(zorv::testing::eventually([&] { return b->pages().size() == 1; }));
        EXPECT_EQ(b->pages()[0], "200 " + std::string(kSignInFailedPage));
    }
    // Across all cases no callback ever led to a token exchange.
    EXPECT_EQ(oauth_->count(kExchangePath), 0u);
}

TEST_F(BrowserSignInTest, OtherPathsAndLaterCallbacksChangeNothing) {
    // An icon first: not found, and the sign-in waits on for its callback.
    auto b = browser(FakeBrowser::Mode::Custom);
    b->custom_targets = {"/favicon.ico", "/?code=<CODE>&state=<STATE>"};
    auto got = run(sign_in(session(b)));
    ASSERT_TRUE(got);
    ASSERT_EQ(b->pages().size(), 2u);
    // An unknown path gets 404 and does not end the wait, so the callback that follows still signs
    // in.
    EXPECT_TRUE(b->pages()[0].starts_with("404 "));
    EXPECT_EQ(b->pages()[1], "200 " + std::string(kSignedInPage));

    // A second callback while the code is exchanged gets its page and changes nothing.
    auto twice = browser(FakeBrowser::Mode::Custom);
    twice->custom_targets = {"/?code=<CODE>&state=<STATE>", "/?error=late"};
    // Holding the token replies keeps the exchange pending while the second callback arrives.
    oauth_->hold_token_replies(true);
    auto task = platform::spawn(ex(), sign_in(session(twice)));
    ASSERT_TRUE(zorv::testing::eventually([&] { return twice->pages().size() == 2; }));
    // The late callback gets the failure page. The first callback's sign-in still succeeds once
    // the replies are released.
    EXPECT_EQ(twice->pages()[1], "200 " + std::string(kSignInFailedPage));
    oauth_->hold_token_replies(false);
    auto second = task.join_blocking();
    // join_blocking wraps the task's result, so both the outer value and the sign-in result must
    // hold.
    ASSERT_TRUE(second && *second);
}

TEST_F(BrowserSignInTest, NoCallbackWithinSixtySecondsClosesTheListener) {
    platform::ManualClock clock;
    auto s = session(browser(FakeBrowser::Mode::Never), clock);
    auto task = platform::spawn(ex(), sign_in(s));
    ASSERT_TRUE(zorv::testing::eventually([&] { return browser_->urls().size() == 1; }));
    // Advancing the clock before the listener's timer is armed would skip past it, so the test
    // waits for one timer first.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // At 59 seconds the sign-in is still waiting. One more second reaches the 60-second limit and
    // ends it as TimedOut.
    clock.advance(59s);
    EXPECT_FALSE(task.finished());
    clock.advance(1s);
    auto got = task.join_blocking();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), FailureCode::TimedOut);
    const auto port = static_cast<std::uint16_t>(std::stoi(FakeBrowser::redirect_port(browser_->urls()[0])));
    // Once the listener is closed, a connect to its port fails; eventually allows the close to
    // trail the result.
    EXPECT_TRUE(zorv::testing::eventually([&] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        return static_cast<bool>(ec);
    }));
}

TEST(CallbackOutcome, OnlyTheMatchingStateCarriesTheCode) {
    struct Case {
        QueryParams params;
        std::optional<std::string> code;
    };
    // The code is passed on only when state equals S exactly, case included. An empty code still
    // counts, and an error beside a matching code is ignored. Every other case gets the failure
    // page.
    const Case cases[] = {
        {{{"code", "c1"}, {"state", "S"}}, "c1"},
        {{{"code", ""}, {"state", "S"}}, ""},
        {{{"code", "c1"}, {"state", "S"}, {"error", "x"}}, "c1"},
        {{{"code", "c1"}, {"state", "s"}}, std::nullopt},
        {{{"code", "c1"}}, std::nullopt},
        {{{"error", "access_denied"}, {"state", "S"}}, std::nullopt},
        {{{"other", "1"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = callback_outcome(c.params, "S");
        ASSERT_EQ(out.code.has_value(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(out.code->expose(), *c.code);
        }
        EXPECT_EQ(out.page, c.code ? kSignedInPage : kSignInFailedPage);
    }
    // Both page texts have fixed byte lengths.
    EXPECT_EQ(kSignedInPage.size(), 57u);
    EXPECT_EQ(kSignInFailedPage.size(), 72u);
}

}  // namespace
}  // namespace zorv::agent
