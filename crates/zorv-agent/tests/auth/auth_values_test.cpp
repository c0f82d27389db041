// The sign-in's values and texts: the endpoint policy, token replies, failure codes and their
// texts, the Databricks settings, the expiry test and the text helpers.
#include <gtest/gtest.h>

#include <zorv/agent/auth/auth.hpp>
#include <zorv/platform/json.hpp>

#include <limits>

namespace zorv::agent {
namespace {

namespace pjson = platform::json;

// Table-driven checks of the sign-in's pure helpers. Each test feeds literal inputs to one
// function and compares the result with an expected value or an exact error text, so no network,
// file or real clock is involved. The endpoint policy, token reply and failure code tests also pin
// the messages that users see. The login-flight test is the only one that touches shared state. It
// writes into the process-wide registry under its mutex and removes its key again by the end.
TEST(EndpointPolicy, OnlyPlainHttpsUrlsOfTheWorkspaceOriginPass) {
    struct Case {
        std::string_view origin;
        std::string_view endpoint;
        bool passes;
    };
    // Host case and an explicit :443 on either side are ignored. Refused are any other port, any
    // userinfo (even an empty one before @), any ? or # even with nothing after it, a backslash,
    // an upper-case scheme, surrounding spaces, non-printing bytes, plain http on either side, and
    // an empty origin or endpoint.
    const Case cases[] = {
        {"https://ws.example", "https://ws.example/oidc/token", true},
        {"https://ws.example", "https://WS.EXAMPLE/oidc/token", true},
        {"https://ws.example", "https://ws.example:443/oidc/token", true},
        {"https://ws.example:443", "https://ws.example/oidc/token", true},
        {"https://ws.example", "https://ws.example:8443/oidc/token", false},
        {"https://ws.example", "https://other.example/oidc/token", false},
        {"https://ws.example", "https://user@ws.example/oidc/token", false},
        {"https://ws.example", "https://@ws.example/oidc/token", false},
        {"https://ws.example", "https://ws.example/oidc/token?", false},
        {"https://ws.example", "https://ws.example/oidc/token?a=b", false},
        {"https://ws.example", "https://ws.example/oidc/token#", false},
        {"https://ws.example", "https://ws.example/oidc\\token", false},
        {"https://ws.example", "HTTPS://ws.example/oidc/token", false},
        {"https://ws.example", "https://ws.example/oidc/token ", false},
        {"https://ws.example", " https://ws.example/oidc/token", false},
        {"https://ws.example", "https://ws.example/oidc/to\x7fken", false},
        {"https://ws.example", "https://ws.example/oidc/to\xc2\x85ken", false},
        {"https://ws.example", "http://ws.example/oidc/token", false},
        {"http://ws.example", "https://ws.example/oidc/token", false},
        {"", "https://ws.example/oidc/token", false},
        {"https://ws.example", "", false},
    };
    for (const auto& c : cases) {
        // The trace names the failing pair, since every case runs in one test body.
        SCOPED_TRACE(std::string(c.origin) + " " + std::string(c.endpoint));
        const auto r = check_endpoint_policy(c.origin, c.endpoint);
        EXPECT_EQ(r.has_value(), c.passes);
        if (!r) {
            // Every refusal, whatever its reason, gives this one text, so the message does not say
            // which part of the URL failed.
            EXPECT_EQ(fmt_agent_error(r.error()), "llm: Databricks OAuth endpoint outside workspace policy");
        }
    }
}

TEST(TokenReply, ReadsAccessRefreshAndExpiry) {
    constexpr std::int64_t now = 1000;
    // A refresh token already held. The result keeps it whenever the reply has no string
    // refresh_token of its own.
    const std::optional<SecretString> previous(SecretString(std::string_view("old-refresh")));
    struct Case {
        std::string_view reply;
        std::string_view error;  // empty: parses
        std::optional<std::string_view> refresh;
        std::optional<std::uint64_t> expires_at;
    };
    // expires_at is now plus expires_in: 1000 + 3600 gives 4600, and 0 gives 1000. A fractional,
    // negative or string expires_in is dropped without an error and leaves no expiry. An empty
    // refresh_token string still replaces the old one. 18446744073709550615 + 1000 lands exactly
    // on the uint64 maximum, and one more overflows and fails.
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600})", "", "r", 4600},
        {R"({"access_token":"a"})", "", "old-refresh", std::nullopt},
        {R"({"access_token":"a","refresh_token":""})", "", "", std::nullopt},
        {R"({"access_token":"a","refresh_token":5})", "", "old-refresh", std::nullopt},
        {R"({"access_token":"a","expires_in":3600.0})", "", "old-refresh", std::nullopt},
        {R"({"access_token":"a","expires_in":-1})", "", "old-refresh", std::nullopt},
        {R"({"access_token":"a","expires_in":"60"})", "", "old-refresh", std::nullopt},
        {R"({"access_token":"a","expires_in":0})", "", "old-refresh", 1000},
        {R"({"access_token":"a","expires_in":18446744073709550615})", "", "old-refresh", std::numeric_limits<std::uint64_t>::max()},
        {R"({"access_token":"a","expires_in":18446744073709550616})", "oauth: token expiry overflow", {}, {}},
        {R"({"refresh_token":"r","expires_in":5})", "oauth: token response missing/empty access_token", {}, {}},
        {R"({"access_token":""})", "oauth: token response missing/empty access_token", {}, {}},
        {R"({"access_token":7})", "oauth: token response missing/empty access_token", {}, {}},
        {R"(["access_token"])", "oauth: token response missing/empty access_token", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto value = pjson::parse(c.reply);
        ASSERT_TRUE(value);
        const auto token = parse_token_reply(*value, previous, now);
        // Every failing reply gives an Llm-kind error carrying the exact message.
        if (!c.error.empty()) {
            ASSERT_FALSE(token);
            EXPECT_EQ(token.error().message, c.error);
            EXPECT_EQ(token.error().kind, AgentError::Kind::Llm);
            continue;
        }
        ASSERT_TRUE(token) << token.error().message;
        EXPECT_EQ(token->access_token.expose(), "a");
        ASSERT_EQ(token->refresh_token.has_value(), c.refresh.has_value());
        if (c.refresh) {
            EXPECT_EQ(token->refresh_token->expose(), *c.refresh);
        }
        EXPECT_EQ(token->expires_at, c.expires_at);
    }
    // With no earlier refresh token and none in the reply, the result has no refresh token at all.
    const auto without_previous = parse_token_reply(*pjson::parse(R"({"access_token":"a"})"), std::nullopt, now);
    ASSERT_TRUE(without_previous);
    EXPECT_FALSE(without_previous->refresh_token);
    // A clock before the epoch counts as zero: now -20 with 5 seconds gives 5, not -15.
    const auto before_epoch = parse_token_reply(*pjson::parse(R"({"access_token":"a","expires_in":5})"), std::nullopt, -20);
    ASSERT_TRUE(before_epoch);
    EXPECT_EQ(before_epoch->expires_at, 5u);
}

TEST(FailureCodes, TextsClassesAndWhichReadBack) {
    struct Case {
        FailureCode code;
        std::string_view name;
        std::string_view shown;  // as the provider and the auth subcommand show it
        bool reads_back;
    };
    // reads_back marks the names that parse_failure_code accepts. network_unavailable and
    // lock_timeout are produced by to_string but refused when parsed.
    const Case cases[] = {
        {FailureCode::NoCredential, "no_credential",
         "llm auth: no cached Databricks token; run `zorv-agent auth databricks` first", true},
        {FailureCode::Denied, "denied", "llm auth: Databricks authorization was denied", true},
        {FailureCode::TimedOut, "timed_out", "llm auth: Databricks browser authorization timed out", true},
        {FailureCode::BrowserOpenFailed, "browser_open_failed", "llm auth: could not open a browser for Databricks sign-in", true},
        {FailureCode::NetworkUnavailable, "network_unavailable", "llm: could not reach Databricks to authenticate", false},
        {FailureCode::RefreshRejected, "refresh_rejected", "llm auth: Databricks rejected the refresh token; sign in again", true},
        {FailureCode::ExchangeFailed, "exchange_failed", "llm auth: Databricks rejected the authorization code", true},
        {FailureCode::LockTimeout, "lock_timeout", "llm: timed out waiting for a concurrent Databricks sign-in", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_string(c.code), c.name);
        EXPECT_EQ(fmt_agent_error(failure_error(c.code)), c.shown);
        // failure_text is a tail of the shown text. The shown text adds a 'llm auth: ' or 'llm: '
        // prefix in front of it.
        EXPECT_TRUE(c.shown.ends_with(failure_text(c.code)));
        EXPECT_EQ(parse_failure_code(c.name), c.reads_back ? std::optional(c.code) : std::nullopt);
    }
    // Parsing is exact, so changed case, a trailing space, an empty name and 'ok' are refused.
    // lock_timeout is refused even though to_string produces it.
    for (std::string_view other : {"ok", "", "Denied", "denied ", "lock_timeout"}) EXPECT_FALSE(parse_failure_code(other));
    EXPECT_EQ(to_string(AttemptIntent::Auto), "auto");
    EXPECT_EQ(to_string(AttemptIntent::UserInitiated), "user_initiated");
    EXPECT_EQ(to_string(AttemptIntent::Headless), "headless");
}

TEST(DatabricksConfig, DropsTrailingSlashesAndNamesTheClient) {
    // No trailing slash, one slash or two slashes all give the same discovery URL.
    for (std::string_view host : {"https://ws.example", "https://ws.example/", "https://ws.example//"}) {
        const auto c = databricks_oauth_config(host, std::nullopt);
        EXPECT_EQ(c.discovery_url, "https://ws.example/oidc/.well-known/oauth-authorization-server");
        EXPECT_EQ(c.client_id, "databricks-cli");
        EXPECT_EQ(c.scopes, (std::vector<std::string>{"all-apis", "offline_access"}));
        EXPECT_EQ(c.cache_name, "databricks");
        EXPECT_FALSE(c.cache_dir);
    }
    // An empty host is not refused; the discovery URL is then just the path.
    EXPECT_EQ(databricks_oauth_config("", std::filesystem::path("/x")).discovery_url,
              "/oidc/.well-known/oauth-authorization-server");
    // A given cache directory is kept as it is, while std::nullopt leaves cache_dir empty.
    EXPECT_EQ(databricks_oauth_config("h", std::filesystem::path("/x")).cache_dir, std::filesystem::path("/x"));
}

TEST(TokenExpiry, SixtySecondsOrLessCountsAsExpiring) {
    constexpr std::int64_t now = 1'700'000'000;
    EXPECT_FALSE(token_expiring_soon(CachedToken{std::nullopt}, now));
    // Expiring means at most 60 seconds left, inclusive: now + 60 is expiring and now + 61 is not.
    EXPECT_TRUE(token_expiring_soon(CachedToken{now + 60}, now));
    EXPECT_FALSE(token_expiring_soon(CachedToken{now + 61}, now));
    // An expiry already past counts as expiring, while a token with no expiry never does.
    EXPECT_TRUE(token_expiring_soon(CachedToken{now - 5}, now));
    // A negative now counts as zero. Expiry 60 at now -100 is then 60 seconds away, not 160, so it
    // is expiring; 61 is not.
    EXPECT_TRUE(token_expiring_soon(CachedToken{60}, -100));
    EXPECT_FALSE(token_expiring_soon(CachedToken{61}, -100));
}

TEST(LoginFlights, UnregisterRemovesOnlyTheSameAttempt) {
    // The registry is one process-wide map of flights by key, guarded by its mutex. The test takes
    // that lock for each direct read or write.
    auto& registry = login_flight_registry();
    auto mine = std::make_shared<LoginFlight>();
    auto newer = std::make_shared<LoginFlight>();
    {
        std::lock_guard lock(registry.mutex);
        registry.flights["k-test"] = newer;
    }
    // Unregistering with a different flight under the same key, or under an unknown key, leaves
    // the map unchanged. An attempt can therefore only remove its own entry.
    unregister_login_flight("k-test", mine);
    unregister_login_flight("k-unknown", mine);
    {
        std::lock_guard lock(registry.mutex);
        ASSERT_TRUE(registry.flights.contains("k-test"));
        EXPECT_EQ(registry.flights["k-test"], newer);
    }
    // Only the flight actually stored under the key removes it, which also clears k-test from the
    // shared registry.
    unregister_login_flight("k-test", newer);
    // This lock is held to the end of the test body, covering the last check.
    std::lock_guard lock(registry.mutex);
    EXPECT_FALSE(registry.flights.contains("k-test"));
}

TEST(SignInText, SanitizeCallbackError) {
    // Text is cut to 200 characters: 250 ASCII bytes become 200.
    EXPECT_EQ(sanitize_callback_error(std::string(250, 'x')), std::string(200, 'x'));
    std::string wide;
    // Two hundred two-byte UTF-8 characters, 400 bytes, pass whole, so the limit counts characters
    // rather than bytes. A 201st character is dropped.
    for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(sanitize_callback_error(wide), wide);
    EXPECT_EQ(sanitize_callback_error(wide + "z"), wide);
    // Tab, carriage return and newline each become one space, so the CRLF pair becomes two spaces.
    EXPECT_EQ(sanitize_callback_error("a\tb\r\nc"), "a b  c");
    // One two-byte sequence becomes a single space and DEL becomes a space. The other two-byte
    // sequence passes unchanged.
    EXPECT_EQ(sanitize_callback_error("x\xc2\x85y\xc2\xa0z\x7f"), "x y\xc2\xa0z ");
    EXPECT_EQ(sanitize_callback_error(""), "");
}

TEST(SignInText, SplitScopeWords) {
    using Words = std::vector<std::string>;
    // Runs of spaces, leading and trailing ones included, separate words without producing empty
    // words.
    EXPECT_EQ(split_scope_words("   all-apis    offline_access  "), (Words{"all-apis", "offline_access"}));
    // Tabs, newlines and both multi-byte sequences here also act as separators.
    EXPECT_EQ(split_scope_words("a\tb\nc\xe3\x80\x80" "d\xc2\xa0" "e"), (Words{"a", "b", "c", "d", "e"}));
    // Input made only of separators, or empty input, gives no words.
    EXPECT_EQ(split_scope_words(" \t "), Words{});
    EXPECT_EQ(split_scope_words(""), Words{});
}

}  // namespace
}  // namespace zorv::agent
