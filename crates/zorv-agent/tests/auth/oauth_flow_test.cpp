// Token acquisition against the fake OAuth server over https: discovery and its policy, refresh
// outcomes, rejected tokens, records and cool-downs, other processes' outcomes and tokens, flights
// within the process, the sign-in budget, and a failure at every step of an exchange.
#include <gtest/gtest.h>

#include <zorv/agent/auth/auth.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/testing/async_test.hpp>

#include "support/auth_fixtures.hpp"

#include <set>

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using testing::AuthDir;
using testing::FakeBrowser;
using testing::mode_of;
using testing::read_file;
using zorv::testing::FakeOAuth;
using zorv::testing::OAuthFailAt;
using zorv::testing::oauth_json;
using zorv::testing::oauth_text;
using zorv::testing::ProcessDriver;
namespace bjson = boost::json;

// Path of the token endpoint on the fake server. Counting requests to it tells how many refreshes
// and code exchanges an acquisition actually sent.
constexpr std::string_view kTokenPath = "/oidc/v1/token";
// Path of the discovery document on the fake server. Counting requests to it checks that a filled
// endpoint slot is reused rather than fetched again.
constexpr std::string_view kDiscoveryPath = "/oidc/.well-known/oauth-authorization-server";

using Acquired = std::expected<SecretString, FailureCode>;

// Each test gets its own AuthDir and its own https fake server. Sessions made by session() share
// that server, and every session() call replaces browser_.
class OAuthFlowTest : public zorv::testing::AsyncTest {
protected:
    // Runs after the member initializers, so oauth_ already exists when testing::test_ca() is
    // called. The returned value is discarded.
    OAuthFlowTest() { (void)testing::test_ca(); }

    // A session of one "process" on the state folder `state` (the test's folder by default).
    std::shared_ptr<OAuthSession> session(FakeBrowser::Mode mode = FakeBrowser::Mode::Never,
                                          platform::Clock& clock = platform::system_clock(),
                                          std::chrono::milliseconds timeout = 30s, std::string state = "state") {
        // Every call replaces browser_. After a later session() call, browser_->urls() no longer
        // shows the urls opened by the browser of an earlier session.
        browser_ = std::make_shared<FakeBrowser>(ex(), oauth_.get(), mode);
        // `state` names a file under dir_. The cache, attempt, cooldown and lock side files all
        // derive from it. Sessions made with the same name therefore model separate processes on
        // one state folder, while distinct names keep test cases apart.
        auto made = new_oauth_session(databricks_oauth_config(oauth_->base_url(), dir_.file(state)), browser_, timeout, clock);
        // Reports the creation error's message if the session could not be made.
        EXPECT_TRUE(made) << made.error().message;
        return *made;
    }

    // Drives one oauth_access_token call to completion through run(). When `rejected` is set, it
    // is passed as the access token the service refused; otherwise no token is named as refused.
    Acquired acquire(const std::shared_ptr<OAuthSession>& s, AttemptIntent intent,
                     std::optional<std::string> rejected = std::nullopt) {
        return run([&]() -> boost::asio::awaitable<Acquired> {
            std::optional<SecretString> refused;
            if (rejected) refused = SecretString(std::string_view(*rejected));
            co_return co_await oauth_access_token(s, std::move(refused), intent);
        });
    }

    // Puts a token into the session's memory, as an earlier acquisition would have.
    void hold(const std::shared_ptr<OAuthSession>& s, std::string access, std::optional<std::string> refresh,
              std::optional<std::uint64_t> expires_at) {
        TokenReply t;
        t.access_token = SecretString(std::string_view(access));
        if (refresh) t.refresh_token = SecretString(std::string_view(*refresh));
        t.expires_at = expires_at;
        s->token = std::move(t);
    }

    // Reads the session's own clock. With a ManualClock, this follows clock.advance rather than
    // wall time.
    std::uint64_t now(const std::shared_ptr<OAuthSession>& s) { return static_cast<std::uint64_t>(s->unix_now()); }
    // Side files are named from token_cache_path. The same helper, given "lock", names the file
    // the lock holder process takes and the prefix of login flight keys.
    std::filesystem::path attempt(const std::shared_ptr<OAuthSession>& s) { return side_file_path(s->token_cache_path, "attempt"); }
    std::filesystem::path cooldown(const std::shared_ptr<OAuthSession>& s) { return side_file_path(s->token_cache_path, "cooldown"); }

    AuthDir dir_;
    std::unique_ptr<FakeOAuth> oauth_ = testing::https_oauth();
    std::shared_ptr<FakeBrowser> browser_;
};

// Flattens success and failure into one string. Cases can then compare either a token prefix such
// as "access-" or a failure code's name.
std::string text_of(const Acquired& a) { return a ? std::string(a->expose()) : std::string(to_string(a.error())); }

// A headless process with no held token and no cache gets no_credential. The test expects it to
// write an attempt record at generation 1, send no request and start no cooldown.
TEST_F(OAuthFlowTest, FreshHeadlessProcessGetsNoCredentialRecordsItAndSendsNothing) {
    auto s = session();
    EXPECT_EQ(text_of(acquire(s, AttemptIntent::Headless)), "no_credential");
    // Exact serialized form of the attempt record, with its fields in this order and a null digest
    // when no token was refused.
    EXPECT_EQ(read_file(attempt(s)), R"({"generation":1,"intent":"headless","result":"no_credential","rejected_digest":null})");
    EXPECT_TRUE(oauth_->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(cooldown(s)));
    // A second process finds that record, written before its snapshot: not taken over, so it
    // works (and records) itself.
    auto second = session();
    EXPECT_EQ(text_of(acquire(second, AttemptIntent::Headless)), "no_credential");
    // The second process on the same "state" folder wrote the next generation over the first
    // process's record, so 1 becomes 2.
    EXPECT_EQ(read_attempt_record(attempt(s))->generation, 2u);
}

// Each case holds an expired token with a server-issued refresh token, scripts the reply to the
// refresh, and then checks the outcome. The checks cover the number of token requests, the attempt
// record, the refresh token held afterwards and whether the cache file exists.
TEST_F(OAuthFlowTest, RefreshOutcomes) {
    struct Case {
        std::string name;
        std::optional<zorv::testing::OAuthReply> reply;  // none: the server's own (a fresh pair)
        AttemptIntent intent;
        std::string result;             // the access token's prefix, or the code
        std::optional<std::string> recorded;
        std::string refresh_after;      // the held refresh token afterwards ("<sent>": kept)
    };
    // Only invalid_grant produces a record. Headless turns it into refresh_rejected. User intent,
    // with the browser in Allow mode, falls through to a browser sign-in that succeeds and records
    // "ok". Every other status or malformed body gives network_unavailable with no record, and the
    // sent refresh token is kept.
    std::vector<Case> cases = {
        {"200", std::nullopt, AttemptIntent::Headless, "access-", std::nullopt, "refresh-"},
        {"200 without refresh_token", oauth_json(200, bjson::object{{"access_token", "new"}}), AttemptIntent::Headless, "new",
         std::nullopt, "<sent>"},
        {"400 invalid_grant headless", oauth_json(400, bjson::object{{"error", "invalid_grant"}}), AttemptIntent::Headless,
         "refresh_rejected", "refresh_rejected", "<sent>"},
        {"400 invalid_grant user", oauth_json(400, bjson::object{{"error", "invalid_grant"}}), AttemptIntent::UserInitiated,
         "access-", "ok", "refresh-"},
        {"400 other", oauth_json(400, bjson::object{{"error", "invalid_request"}}), AttemptIntent::UserInitiated,
         "network_unavailable", std::nullopt, "<sent>"},
        {"401 no body", oauth_text(401, ""), AttemptIntent::Headless, "network_unavailable", std::nullopt, "<sent>"},
        {"500", oauth_json(500, bjson::object{{"error", "invalid_grant"}}), AttemptIntent::Headless, "network_unavailable",
         std::nullopt, "<sent>"},
        {"503", oauth_text(503, "busy"), AttemptIntent::UserInitiated, "network_unavailable", std::nullopt, "<sent>"},
        {"200 empty access_token", oauth_json(200, bjson::object{{"access_token", ""}}), AttemptIntent::Headless,
         "network_unavailable", std::nullopt, "<sent>"},
        {"200 not JSON", oauth_text(200, "<html>"), AttemptIntent::Headless, "network_unavailable", std::nullopt, "<sent>"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A scripted reply applies to the next token request. Cases without one get the server's
        // own fresh pair, whose tokens start with "access-" and "refresh-".
        if (c.reply) oauth_->script_token(*c.reply);
        // A new state name per case keeps attempt records and caches from carrying over into later
        // cases.
        auto s = session(FakeBrowser::Mode::Allow, platform::system_clock(), 30s, "case-" + std::to_string(++n));
        const std::string sent = oauth_->issue_refresh_token();
        // The token expired ten seconds ago, so the acquisition must refresh rather than return
        // it.
        hold(s, "old", sent, now(s) - 10);
        const auto before = oauth_->count(kTokenPath);
        const auto got = acquire(s, c.intent);
        EXPECT_TRUE(text_of(got).starts_with(c.result)) << text_of(got);
        // A user-initiated case with a record went on to the browser exchange, so it made two
        // token requests. For example, "400 invalid_grant user" expects 2, while "400 other", also
        // user-initiated but unrecorded, expects 1.
        EXPECT_EQ(oauth_->count(kTokenPath), before + (c.intent == AttemptIntent::UserInitiated && c.recorded ? 2 : 1));
        const auto record = read_attempt_record(attempt(s));
        // Compared as optionals: nullopt means no attempt record was written at all.
        EXPECT_EQ(record ? std::optional(record->result) : std::nullopt, c.recorded);
        // The session still holds a token after every outcome. Its refresh token is replaced only
        // when a reply carried a new one.
        ASSERT_TRUE(s->token && s->token->refresh_token);
        if (c.refresh_after == "<sent>") {
            EXPECT_EQ(s->token->refresh_token->expose(), sent);
        } else {
            EXPECT_TRUE(s->token->refresh_token->expose().starts_with(c.refresh_after));
        }
        // Only an adopted token reaches the cache; a rejected grant removes it.
        EXPECT_EQ(std::filesystem::exists(s->token_cache_path), got.has_value());
        if (got) {
            // An adopted token is cached readable by the owner only.
            EXPECT_EQ(mode_of(s->token_cache_path), 0600u);
        }
    }
    // The streamed front() is evaluated only when the expectation fails, so it never reads an
    // empty list.
    EXPECT_TRUE(oauth_->problems().empty()) << oauth_->problems().front();
}

TEST_F(OAuthFlowTest, RejectedTokens) {
    // The held token refused by the service, though far from expiry: refreshed.
    auto s = session();
    // The token is valid for another hour, but naming it as refused still forces a refresh: one
    // token request.
    hold(s, "held", oauth_->issue_refresh_token(), now(s) + 3600);
    EXPECT_TRUE(text_of(acquire(s, AttemptIntent::Headless, "held")).starts_with("access-"));
    EXPECT_EQ(oauth_->count(kTokenPath), 1u);

    // Another caller already replaced the refused token: the held one comes back, no request.
    const std::string current(s->token->access_token.expose());
    // "stale" is not the held token, so the acquisition treats it as already replaced and returns
    // the held token without a request.
    EXPECT_EQ(text_of(acquire(s, AttemptIntent::Headless, "stale")), current);
    EXPECT_EQ(oauth_->count(kTokenPath), 1u);

    // The refresh hands back the refused token itself: not kept, and recorded.
    for (auto intent : {AttemptIntent::Headless, AttemptIntent::UserInitiated}) {
        auto again = session(FakeBrowser::Mode::Never, platform::system_clock(), 30s,
                             std::string("same-") + std::string(to_string(intent)));
        hold(again, "refused", oauth_->issue_refresh_token(), now(again) + 3600);
        // The refresh answers with the very token that was refused.
        oauth_->script_token(oauth_json(200, bjson::object{{"access_token", "refused"}, {"expires_in", 60}}));
        const auto code = intent == AttemptIntent::Headless ? "refresh_rejected" : "network_unavailable";
        // That token is not adopted. Headless reports refresh_rejected; user-initiated reports
        // network_unavailable.
        EXPECT_EQ(text_of(acquire(again, intent, "refused")), code);
        // The held token's expiry is forced to 0, so it counts as expired from now on.
        EXPECT_EQ(again->token->expires_at, std::optional<std::uint64_t>(0));
        EXPECT_EQ(read_attempt_record(attempt(again))->result, code);
        // The record carries the digest of the refused token, which lets another process match it
        // against its own refusal.
        EXPECT_EQ(read_attempt_record(attempt(again))->rejected_digest, token_digest(SecretString(std::string_view("refused"))));
    }
}

TEST_F(OAuthFlowTest, DiscoveryRunsOncePerAcquisitionAndChecksTheOrigin) {
    // One slot shared by both calls: the first fills it, and the second returns it without
    // fetching. Hence one discovery request.
    std::optional<Endpoints> slot;
    auto s = session();
    auto found = run([&]() -> boost::asio::awaitable<std::expected<const Endpoints*, FailureCode>> {
        co_return co_await oauth_discover(*s, slot);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->token_endpoint, oauth_->token_url());
    auto again = run([&]() -> boost::asio::awaitable<std::expected<const Endpoints*, FailureCode>> {
        co_return co_await oauth_discover(*s, slot);
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(oauth_->count(kDiscoveryPath), 1u);

    struct Case {
        std::string name;
        zorv::testing::OAuthReply document;
        bool accepted_without_origin;
    };
    const std::string same = oauth_->base_url();
    // Same port as the server but written with the host name localhost. The cases treat this as a
    // different origin from base_url.
    const std::string other = "https://localhost:" + std::to_string(oauth_->port());
    // accepted_without_origin says whether a session built without the origin check takes the
    // document. Malformed documents are rejected either way. The checked session is expected to
    // reject every document listed here.
    const Case cases[] = {
        {"404", oauth_text(404, "{}"), false},
        {"an array", oauth_json(200, bjson::array{}), false},
        {"token_endpoint a number", oauth_json(200, bjson::object{{"authorization_endpoint", same + "/a"}, {"token_endpoint", 5}}), false},
        {"over 1 MiB", oauth_text(200, "\"" + std::string(1024 * 1024, 'x') + "\""), false},
        {"authorization endpoint elsewhere",
         oauth_json(200, bjson::object{{"authorization_endpoint", other + "/oidc/v1/authorize"},
                                       {"token_endpoint", same + "/oidc/v1/token"}}),
         true},
        {"token endpoint elsewhere",
         oauth_json(200, bjson::object{{"authorization_endpoint", same + "/oidc/v1/authorize"},
                                       {"token_endpoint", other + "/oidc/v1/token"}}),
         true},
        {"extra fields and a query", oauth_json(200, bjson::object{{"issuer", "x"},
                                                                   {"authorization_endpoint", same + "/oidc/v1/authorize?x=1"},
                                                                   {"token_endpoint", same + "/oidc/v1/token"}}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oauth_->set_discovery(c.document);
        for (bool with_origin : {true, false}) {
            // The unchecked session reuses browser_ from the checked session made just before it,
            // and a fixed state file "s".
            auto checked = with_origin ? session()
                                       : *new_oauth_session_without_origin(databricks_oauth_config(oauth_->base_url(), dir_.file("s")),
                                                                           browser_, 30s);
            // A fresh empty slot for each session, so each one fetches the document and the slot
            // shows whether it was accepted.
            std::optional<Endpoints> empty;
            auto r = run([&]() -> boost::asio::awaitable<bool> { co_return (co_await oauth_discover(*checked, empty)).has_value(); });
            EXPECT_EQ(r, !with_origin && c.accepted_without_origin) << with_origin;
            // The slot is filled only when discovery succeeds.
            EXPECT_EQ(empty.has_value(), r);
        }
    }

    // A refresh never sends its token to an endpoint the policy refuses.
    oauth_->set_discovery(oauth_json(200, bjson::object{{"authorization_endpoint", same + "/oidc/v1/authorize"},
                                                       {"token_endpoint", other + "/oidc/v1/token"}}));
    auto refused = session();
    // Expiry 1 is long past, so a refresh is attempted.
    hold(refused, "old", oauth_->issue_refresh_token(), 1);
    EXPECT_EQ(text_of(acquire(refused, AttemptIntent::Headless)), "network_unavailable");
    EXPECT_EQ(oauth_->count(kTokenPath), 0u);
    // A refusal by the endpoint policy leaves no attempt record.
    EXPECT_FALSE(std::filesystem::exists(attempt(refused)));
}

// Each case runs the same sequence. This process writes a generation 1 record and takes its
// snapshot. It then waits for a lock held by a helper process, which writes the case's record and
// exits. Only a newer "denied" record with the same intent and digest is taken over. Every other
// case runs its own headless attempt, which gets no_credential.
TEST_F(OAuthFlowTest, AnotherProcessesRecordedFailureIsTakenOverOnlyWhenItFits) {
    const std::string lock_holder = testing::lock_holder_binary();
    struct Case {
        std::string name;
        std::string record;  // written by the other process while this one waits; {GEN} is its generation
        std::string result;
    };
    const Case cases[] = {
        {"denied, same intent and digest", R"({"generation":{GEN},"intent":"headless","result":"denied","rejected_digest":null})", "denied"},
        {"network_unavailable", R"({"generation":{GEN},"intent":"headless","result":"network_unavailable","rejected_digest":null})", "no_credential"},
        {"ok", R"({"generation":{GEN},"intent":"headless","result":"ok","rejected_digest":null})", "no_credential"},
        {"another digest", R"({"generation":{GEN},"intent":"headless","result":"denied","rejected_digest":"00"})", "no_credential"},
        {"another intent", R"({"generation":{GEN},"intent":"auto","result":"denied","rejected_digest":null})", "no_credential"},
        {"not newer", R"({"generation":1,"intent":"headless","result":"denied","rejected_digest":null})", "no_credential"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualClock clock;
        auto s = session(FakeBrowser::Mode::Never, clock, 30s, "adopt-" + std::to_string(++n));
        // Generation 1 is the record the waiting process sees in its snapshot.
        write_attempt_record(attempt(s), AttemptIntent::Headless, "no_credential", std::nullopt);  // generation 1
        ProcessDriver holder(lock_holder, {}, {side_file_path(s->token_cache_path, "lock").string()});
        // The helper prints "locked" once it holds the lock file, so the acquisition below must
        // wait.
        ASSERT_EQ(holder.read_line(), "locked");
        // Spawned rather than awaited, so it can block on the lock while the test drives the
        // helper.
        auto waiter = platform::spawn(ex(), oauth_access_token(s, std::nullopt, AttemptIntent::Headless));
        // A pending timer shows the waiter is retrying the lock after taking its snapshot.
        ASSERT_TRUE(clock.wait_for_timers(1));  // the snapshot is taken; waiting for the lock
        std::string record = c.record;
        // Five is the length of "{GEN}". The templated records become generation 2, one past the
        // snapshot.
        if (auto at = record.find("{GEN}"); at != std::string::npos) record.replace(at, 5, "2");
        const auto source = dir_.write("record-" + std::to_string(n), record);
        // The helper copies `source` over the attempt file and answers "ok".
        holder.send("write " + attempt(s).string() + " " + source.string());
        ASSERT_EQ(holder.read_line(), "ok");
        // Closing stdin makes the helper exit with status 0, which releases the lock.
        holder.close_stdin();
        ASSERT_EQ(holder.wait_exit(), 0);
        // Fires the waiter's retry timer so it takes the now free lock.
        clock.advance(100ms);
        auto got = waiter.join_blocking();
        ASSERT_TRUE(got);
        EXPECT_EQ(text_of(*got), c.result);
        // Taken over: nothing written. Otherwise this process's own outcome is the next generation.
        const std::uint64_t theirs = c.record.find("{GEN}") != std::string::npos ? 2 : 1;
        EXPECT_EQ(read_attempt_record(attempt(s))->generation, c.result == "denied" ? theirs : theirs + 1);
    }
    // Across all cases, no request reached the server.
    EXPECT_TRUE(oauth_->requests().empty());
}

// A browser sign-in in the "state" folder writes the cache. A later headless session on the same
// folder then gets the token from that cache without any request.
TEST_F(OAuthFlowTest, AnotherProcessesTokenArrivesThroughTheCache) {
    auto first = session(FakeBrowser::Mode::Allow);
    const auto signed_in = acquire(first, AttemptIntent::UserInitiated);
    ASSERT_TRUE(signed_in) << text_of(signed_in);
    EXPECT_EQ(read_attempt_record(attempt(first))->result, "ok");
    EXPECT_EQ(mode_of(first->token_cache_path), 0600u);
    // The cache's folder is owner-only as well.
    EXPECT_EQ(mode_of(first->token_cache_path.parent_path()), 0700u);
    const auto requests = oauth_->requests().size();

    // A headless process of its own: the token, with no browser and no request.
    auto headless = session();
    // The new session read the cache. browser_ now belongs to this headless session, and it opened
    // nothing.
    EXPECT_EQ(text_of(acquire(headless, AttemptIntent::Headless)), signed_in->expose());
    EXPECT_EQ(oauth_->requests().size(), requests);
    EXPECT_TRUE(browser_->urls().empty());

    // Refused by the service: renewed with the cached refresh token, and the renewal is cached.
    const auto renewed = acquire(headless, AttemptIntent::Headless, std::string(signed_in->expose()));
    ASSERT_TRUE(renewed) << text_of(renewed);
    EXPECT_NE(renewed->expose(), signed_in->expose());
    EXPECT_EQ(oauth_->count(kTokenPath), 2u);
    // The first process's cache path now holds the renewed token.
    EXPECT_NE(read_file(first->token_cache_path).find(std::string(renewed->expose())), std::string::npos);
    EXPECT_TRUE(oauth_->problems().empty());

    // A refresh token the server refuses: the cache goes with it.
    oauth_->script_token(oauth_json(400, bjson::object{{"error", "invalid_grant"}}));
    // A third session on the same folder is refused with invalid_grant, and the shared cache file
    // is deleted.
    EXPECT_EQ(text_of(acquire(session(), AttemptIntent::Headless, std::string(renewed->expose()))), "refresh_rejected");
    EXPECT_FALSE(std::filesystem::exists(first->token_cache_path));
}

TEST_F(OAuthFlowTest, CooldownStopsAutoButNotTheUser) {
    auto s = session(FakeBrowser::Mode::Allow);
    // A Denied cooldown whose until equals the current second still blocks the Auto attempt.
    write_cooldown_record(cooldown(s), FailureCode::Denied, static_cast<std::int64_t>(now(s)));
    EXPECT_EQ(text_of(acquire(s, AttemptIntent::Auto)), "denied");
    EXPECT_TRUE(oauth_->requests().empty());
    EXPECT_TRUE(browser_->urls().empty());
    // A user-initiated attempt ignores the cooldown and opens the browser once. Its success
    // deletes the cooldown file.
    EXPECT_TRUE(acquire(s, AttemptIntent::UserInitiated));
    EXPECT_EQ(browser_->urls().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cooldown(s)));
}

// Each case runs a user-initiated browser sign-in in its own folder. An attempt record is always
// written: "ok" on success, otherwise the failure code. A cooldown starts only for a denial, a
// browser that could not open, or a code refused with invalid_grant. Other statuses and malformed
// replies give network_unavailable with no cooldown.
TEST_F(OAuthFlowTest, BrowserOutcomesAreRecordedAndSomeStartACooldown) {
    struct Case {
        std::string name;
        FakeBrowser::Mode mode;
        std::optional<zorv::testing::OAuthReply> exchange;
        std::string result;
        bool cooldown;
    };
    std::vector<Case> cases = {
        {"allowed", FakeBrowser::Mode::Allow, std::nullopt, "access-", false},
        {"denied", FakeBrowser::Mode::Deny, std::nullopt, "denied", true},
        {"no browser", FakeBrowser::Mode::FailToOpen, std::nullopt, "browser_open_failed", true},
        {"code refused", FakeBrowser::Mode::Allow, oauth_json(400, bjson::object{{"error", "invalid_grant"}}), "exchange_failed", true},
        {"other 400", FakeBrowser::Mode::Allow, oauth_json(400, bjson::object{{"error", "invalid_client"}}), "network_unavailable", false},
        {"503", FakeBrowser::Mode::Allow, oauth_text(503, ""), "network_unavailable", false},
        {"302", FakeBrowser::Mode::Allow, oauth_text(302, ""), "network_unavailable", false},
        {"200 without token", FakeBrowser::Mode::Allow, oauth_json(200, bjson::object{{"token_type", "Bearer"}}), "network_unavailable", false},
        {"400 not JSON", FakeBrowser::Mode::Allow, oauth_text(400, "invalid_grant"), "network_unavailable", false},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exchange) oauth_->script_token(*c.exchange);
        auto s = session(c.mode, platform::system_clock(), 30s, "browser-" + std::to_string(++n));
        const auto before = now(s);
        const auto got = acquire(s, AttemptIntent::UserInitiated);
        const auto after = now(s);
        EXPECT_TRUE(text_of(got).starts_with(c.result)) << text_of(got);
        const auto record = read_attempt_record(attempt(s));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->result, got ? "ok" : c.result);
        EXPECT_EQ(std::filesystem::exists(cooldown(s)), c.cooldown);
        if (c.cooldown) {
            // The record is written on the real clock somewhere between the two readings.
            const auto text = read_file(cooldown(s));
            const auto prefix = R"({"code":")" + c.result + R"(","until":)";
            ASSERT_TRUE(text.starts_with(prefix) && text.ends_with("}")) << text;
            // Parses the number between the prefix and the closing brace.
            const auto until = std::stoull(text.substr(prefix.size(), text.size() - prefix.size() - 1));
            // `until` lies 300 seconds after the attempt, within the wall time spanned by the two
            // readings.
            EXPECT_GE(until, before + 300);
            EXPECT_LE(until, after + 300);
        }
    }
    EXPECT_TRUE(oauth_->problems().empty()) << oauth_->problems().front();
}

TEST_F(OAuthFlowTest, ConcurrentCallersShareOneRefresh) {
    auto s = session();
    hold(s, "old", oauth_->issue_refresh_token(), 1);
    // Token replies are held, so all six callers are in flight before any refresh completes.
    oauth_->hold_token_replies(true);
    std::vector<platform::JoinHandle<Acquired>> callers;
    for (int i = 0; i < 6; ++i) callers.push_back(platform::spawn(ex(), oauth_access_token(s, std::nullopt, AttemptIntent::Headless)));
    // Exactly one token request is sent, by the leader.
    ASSERT_TRUE(zorv::testing::eventually([&] { return oauth_->count(kTokenPath) == 1; }));
    std::shared_ptr<LoginFlight> flight;
    {
        auto& registry = login_flight_registry();
        std::lock_guard lock(registry.mutex);
        // Flight keys start with the lock file path. The next test shows the full form: the path,
        // a newline, then the intent name.
        for (const auto& [key, f] : registry.flights)
            if (key.starts_with(side_file_path(s->token_cache_path, "lock").string())) flight = f;
    }
    ASSERT_TRUE(flight);
    // The five callers other than the leader have joined the flight as followers.
    ASSERT_TRUE(zorv::testing::eventually([&] { return flight->followers == 5; }));
    oauth_->hold_token_replies(false);
    std::set<std::string> tokens;
    for (auto& c : callers) {
        auto got = c.join_blocking();
        ASSERT_TRUE(got);
        tokens.insert(text_of(*got));
    }
    // All six received the same token, produced by the single refresh.
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens.begin()->starts_with("access-"));
    EXPECT_EQ(oauth_->count(kTokenPath), 1u);
}

TEST_F(OAuthFlowTest, ACancelledLeaderLeavesItsFollowersNetworkUnavailable) {
    auto s = session();
    hold(s, "old", oauth_->issue_refresh_token(), 1);
    oauth_->hold_token_replies(true);
    auto leader = platform::spawn(ex(), oauth_access_token(s, std::nullopt, AttemptIntent::Headless));
    ASSERT_TRUE(zorv::testing::eventually([&] { return oauth_->count(kTokenPath) == 1; }));
    // The flight key: the lock path, a newline and the intent name.
    const auto key = side_file_path(s->token_cache_path, "lock").string() + "\nheadless";
    std::shared_ptr<LoginFlight> flight;
    {
        auto& registry = login_flight_registry();
        std::lock_guard lock(registry.mutex);
        flight = registry.flights.at(key);
    }
    auto follower = platform::spawn(ex(), oauth_access_token(s, std::nullopt, AttemptIntent::Headless));
    // The follower has joined the leader's flight before the leader is cancelled.
    ASSERT_TRUE(zorv::testing::eventually([&] { return flight->followers == 1; }));
    leader.cancel();
    auto followed = follower.join_blocking();
    ASSERT_TRUE(followed);
    // A follower whose leader was cancelled gets network_unavailable rather than waiting on.
    EXPECT_EQ(text_of(*followed), "network_unavailable");
    {
        auto& registry = login_flight_registry();
        std::lock_guard lock(registry.mutex);
        // The cancelled flight is removed from the registry.
        EXPECT_FALSE(registry.flights.contains(key));
    }
    // The key is free: the next request leads, and the lock and mutex were let go.
    oauth_->hold_token_replies(false);
    // A new acquisition on the same session takes the lock and leads a refresh that succeeds.
    EXPECT_TRUE(text_of(acquire(s, AttemptIntent::Headless)).starts_with("access-"));
}

// A user-initiated attempt waits on a slow refresh that ends in invalid_grant. The manual clock is
// moved 150 s past that point before the reply is released, and the attempt then gives up instead
// of opening the browser.
TEST_F(OAuthFlowTest, SignInBudgetRunsOutDuringASlowRefresh) {
    platform::ManualClock clock;
    auto s = session(FakeBrowser::Mode::Allow, clock);
    hold(s, "old", oauth_->issue_refresh_token(), 1);
    oauth_->script_token(oauth_json(400, bjson::object{{"error", "invalid_grant"}}));
    oauth_->hold_token_replies(true);
    auto task = platform::spawn(ex(), oauth_access_token(s, std::nullopt, AttemptIntent::UserInitiated));
    ASSERT_TRUE(zorv::testing::eventually([&] { return oauth_->count(kTokenPath) == 1; }));
    // Advanced while the token reply is still held, so the time has passed before the refusal
    // arrives.
    clock.advance(150s);
    oauth_->hold_token_replies(false);
    auto got = task.join_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), "timed_out");
    EXPECT_TRUE(browser_->urls().empty());
    EXPECT_EQ(read_attempt_record(attempt(s))->result, "timed_out");
    // The timeout is recorded and starts a cooldown with code TimedOut.
    EXPECT_EQ(read_active_cooldown(cooldown(s), s->unix_now()), FailureCode::TimedOut);
}

TEST_F(OAuthFlowTest, LockHeldPastTheWaitGivesLockTimeout) {
    platform::ManualClock clock;
    auto s = session(FakeBrowser::Mode::Never, clock);
    ProcessDriver holder(testing::lock_holder_binary(), {}, {side_file_path(s->token_cache_path, "lock").string()});
    ASSERT_EQ(holder.read_line(), "locked");
    // Expired and without a refresh token, so the session has nothing to renew with.
    hold(s, "fresh-but-unusable", std::nullopt, 1);
    auto task = platform::spawn(ex(), oauth_access_token(s, std::nullopt, AttemptIntent::Headless));
    // The acquisition is retrying the lock on the manual clock.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // 165 s on the manual clock passes the lock wait, and the acquisition ends with lock_timeout.
    clock.advance(165s);
    auto got = task.join_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), "lock_timeout");
    // Giving up on the lock writes no attempt record.
    EXPECT_FALSE(std::filesystem::exists(attempt(s)));
}

// Two flows, each failed at discovery (step 1) or the token request (step 2) in four ways. Every
// combination must end in network_unavailable, with no adopted token, no cache, no cooldown and no
// leftover ".tmp" file.
TEST_F(OAuthFlowTest, AFailureAtEveryStepOfAnExchange) {
    struct Flow {
        std::string name;
        AttemptIntent intent;
        bool seeded;  // an expired token with a refresh token in memory
    };
    const Flow flows[] = {{"refresh", AttemptIntent::Headless, true}, {"browser", AttemptIntent::UserInitiated, false}};
    const OAuthFailAt::Kind kinds[] = {OAuthFailAt::Kind::Drop, OAuthFailAt::Kind::Stall, OAuthFailAt::Kind::Status,
                                       OAuthFailAt::Kind::CutBody};
    int n = 0;
    for (const auto& flow : flows) {
        for (std::size_t step : {1u, 2u}) {  // discovery, then the token request
            for (auto kind : kinds) {
                SCOPED_TRACE(flow.name + " step " + std::to_string(step) + " kind " + std::to_string(static_cast<int>(kind)));
                // A new server for each combination, so its request count starts at zero and the
                // scripted failure applies to this run only.
                oauth_ = testing::https_oauth();
                // Status failures answer 503.
                oauth_->fail_at({step, kind, 503});
                // A stalled reply is given up at the session's limit, kept short here.
                auto s = session(FakeBrowser::Mode::Allow, platform::system_clock(),
                                 kind == OAuthFailAt::Kind::Stall ? 3s : 30s, "fail-" + std::to_string(++n));
                if (flow.seeded) hold(s, "old", oauth_->issue_refresh_token(), 1);
                const auto got = acquire(s, flow.intent);
                EXPECT_EQ(text_of(got), "network_unavailable");
                // No request follows the failed step.
                EXPECT_EQ(oauth_->requests().size(), step);
                // Nothing adopted, nothing half written.
                if (flow.seeded) {
                    // The seeded flow keeps its expired "old" token. The browser flow holds
                    // nothing.
                    EXPECT_EQ(s->token->access_token.expose(), "old");
                } else {
                    EXPECT_FALSE(s->token);
                }
                EXPECT_FALSE(std::filesystem::exists(s->token_cache_path));
                EXPECT_FALSE(std::filesystem::exists(cooldown(s)));
                const auto record = read_attempt_record(attempt(s));
                // Only a browser sign-in that got as far as the exchange records its failure.
                EXPECT_EQ(record.has_value(), !flow.seeded && step == 2);
                // No temporary file is left in the state folder.
                for (const auto& entry : std::filesystem::directory_iterator(s->token_cache_path.parent_path()))
                    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
            }
        }
    }
}

}  // namespace
}  // namespace zorv::agent
