// The ChatGPT plan credential store and its renewal against the fake sign-in service over https:
// the file's rules, the reply's application, the freshness margin, refusals, and other processes.
#include <gtest/gtest.h>

#include <zorv/agent/auth/chatgpt.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/testing/async_test.hpp>

#include "support/auth_fixtures.hpp"

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using testing::AuthDir;
using testing::EnvOverride;
using testing::mode_of;
using testing::read_file;
using zorv::testing::FakeOAuth;
using zorv::testing::oauth_json;
using zorv::testing::oauth_text;
using zorv::testing::ProcessDriver;
namespace bjson = boost::json;

// These tests cover the ChatGPT plan credential store and its renewal. The store is a JSON file
// under a config directory, read and written by load_credentials, save_credentials and
// clear_credentials. refresh_chatgpt returns the stored access token or renews it from the sign-in
// service and writes the result back. The fixture points the sign-in URL at a fake OAuth server
// over HTTPS and gives the store a manual clock, so expiry margins and lock waits can be stepped
// exactly. Tests write the file directly, run a refresh on the executor, and compare three things:
// the returned token or error text, the requests the server saw, and the file left behind. The
// last test holds the store's lock from a separate helper process.
constexpr std::string_view kSignInPath = "/api/accounts/oauth/token";
using Renewed = std::expected<SecretString, AgentError>;

// Flattens either outcome to one string, the token or the formatted error, so each check is a
// single comparison.
std::string text_of(const Renewed& r) { return r ? std::string(r->expose()) : fmt_agent_error(r.error()); }

// Builds a complete credentials file with every key. The default scopes include
// chatgpt.tokens.use.direct, which one failure case leaves out.
std::string credentials_json(std::string_view access, std::uint64_t expires_at, std::string_view refresh = "rt",
                             std::string_view scopes = R"(["openid","chatgpt.tokens.use.direct"])") {
    return R"({"client_id":"app","subject":"user-1","email":null,"id_token":null,"access_token":")" + std::string(access) +
           R"(","refresh_token":")" + std::string(refresh) + R"(","expires_at":)" + std::to_string(expires_at) +
           R"(,"scopes":)" + std::string(scopes) + "}";
}

class ChatGptTest : public zorv::testing::AsyncTest {
protected:
    // Opens the store on the temporary directory with the fake server as sign-in URL, a fixed API
    // resource URL and the manual clock.
    ChatGptTest() {
        ChatGptServices services;
        services.sign_in_url = oauth_->base_url();
        services.api_resource_url = "https://api.example/v1";
        store_ = *open_chatgpt_credential_store(dir_.path(), services, clock_);
    }

    // Whole seconds on the manual clock, the base for the expiries written into test files.
    std::uint64_t now() const { return static_cast<std::uint64_t>(platform::unix_seconds(clock_)); }
    // Writes the credentials file straight into the store's location, without going through
    // save_credentials.
    void put(const std::string& text) { dir_.write("zorv-agent/chatgpt/credentials.json", text); }
    // rejected is an access token the caller reports as refused. It is handed to refresh_chatgpt
    // as a SecretString, or as nothing.
    Renewed refresh(std::optional<std::string> rejected = std::nullopt) {
        return run([&]() -> boost::asio::awaitable<Renewed> {
            std::optional<SecretString> refused;
            if (rejected) refused = SecretString(std::string_view(*rejected));
            co_return co_await refresh_chatgpt(store_, std::move(refused));
        });
    }

    AuthDir dir_;
    platform::ManualClock clock_;
    std::unique_ptr<FakeOAuth> oauth_ = testing::https_oauth();
    std::shared_ptr<ChatGptCredentialStore> store_;
};

TEST_F(ChatGptTest, StoreLocation) {
    // With an explicit directory, both files sit under zorv-agent/chatgpt inside it.
    EXPECT_EQ(store_->credentials_path(), dir_.path() / "zorv-agent" / "chatgpt" / "credentials.json");
    EXPECT_EQ(store_->lock_path(), dir_.path() / "zorv-agent" / "chatgpt" / "credentials.lock");
    {
        // When ZORV_AGENT_CONFIG_DIR is set, it is the base directory for the store.
        EnvOverride configured("ZORV_AGENT_CONFIG_DIR", (dir_.path() / "cfg").string());
        EXPECT_EQ((*open_chatgpt_credential_store(std::nullopt))->credentials_path(),
                  dir_.path() / "cfg" / "zorv-agent" / "chatgpt" / "credentials.json");
    }
    // With the variable unset, the base falls back to $HOME/.config. The default services are
    // kChatGptSignInUrl and the public OpenAI API URL.
    EnvOverride unset("ZORV_AGENT_CONFIG_DIR", std::nullopt);
    EnvOverride home("HOME", (dir_.path() / "home").string());
    const auto store = *open_chatgpt_credential_store(std::nullopt);
    EXPECT_EQ(store->credentials_path(), dir_.path() / "home" / ".config" / "zorv-agent" / "chatgpt" / "credentials.json");
    EXPECT_EQ(store->sign_in_url(), kChatGptSignInUrl);
    EXPECT_EQ(store->api_resource_url(), "https://api.openai.com/v1");
    EXPECT_FALSE(std::filesystem::exists(store->directory()));  // opening makes nothing
}

TEST_F(ChatGptTest, CredentialFileRules) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        bool readable;
    };
    // Expiry 5 is far in the past, which does not affect whether the file reads.
    const std::string valid = credentials_json("at", 5);
    const auto path = store_->credentials_path();
    // Unknown keys are allowed, and expires_at and scopes may be absent. A missing subject, a
    // repeated key, a fractional or negative expiry, non-string scopes or trailing text make the
    // file unreadable. The size limit is 262,144 bytes inclusive. A directory, a symbolic link
    // (even one to a valid file) or a missing file are refused.
    const Case cases[] = {
        {"valid", [&] { put(valid); }, true},
        {"no expires_at and scopes", [&] { put(R"({"client_id":"a","subject":"s","extra":[1]})"); }, true},
        {"no subject", [&] { put(R"({"client_id":"a"})"); }, false},
        {"a repeated key", [&] { put(R"({"client_id":"a","subject":"s","subject":"t"})"); }, false},
        {"a fraction", [&] { put(R"({"client_id":"a","subject":"s","expires_at":1.5})"); }, false},
        {"a negative expiry", [&] { put(R"({"client_id":"a","subject":"s","expires_at":-1})"); }, false},
        {"scopes not strings", [&] { put(R"({"client_id":"a","subject":"s","scopes":[1]})"); }, false},
        {"trailing text", [&] { put(valid + " x"); }, false},
        {"262,144 bytes", [&] { put(valid + std::string(262144 - valid.size(), ' ')); }, true},
        {"262,145 bytes", [&] { put(valid + std::string(262145 - valid.size(), ' ')); }, false},
        {"a directory", [&] { std::filesystem::create_directories(path); }, false},
        {"a link to a valid file",
         [&] {
             dir_.write("elsewhere.json", valid);
             std::filesystem::create_directories(path.parent_path());
             std::filesystem::create_symlink(dir_.file("elsewhere.json"), path);
         },
         false},
        {"missing", [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // remove_all clears whatever the previous case left, whether file, directory or link. The
        // error code keeps an absent path from throwing.
        std::filesystem::remove_all(path, ec);
        c.prepare();
        EXPECT_EQ(load_credentials(*store_).has_value(), c.readable);
    }
    // Missing optional keys load as expiry 0, no scopes and no email.
    put(R"({"client_id":"a","subject":"s"})");
    const auto defaults = load_credentials(*store_);
    EXPECT_EQ(defaults->expires_at, 0u);
    EXPECT_TRUE(defaults->scopes.empty());
    EXPECT_FALSE(defaults->email);
}

TEST_F(ChatGptTest, SavedFileListsEveryKeyInOrderPrivately) {
    Credentials c;
    c.client_id = "app";
    c.subject = "user-1";
    c.access_token = SecretString(std::string_view("at"));
    c.expires_at = 42;
    c.scopes = {"a", "b"};
    ASSERT_TRUE(save_credentials(*store_, c));
    // Keys are written in one fixed order with two-space indentation, and unset tokens and email
    // are written as null.
    EXPECT_EQ(read_file(store_->credentials_path()), R"({
  "client_id": "app",
  "subject": "user-1",
  "email": null,
  "id_token": null,
  "access_token": "at",
  "refresh_token": null,
  "expires_at": 42,
  "scopes": [
    "a",
    "b"
  ]
})");
    // The file is readable and writable by its owner only, and the directory is owner-only.
    EXPECT_EQ(mode_of(store_->credentials_path()), 0600u);
    EXPECT_EQ(mode_of(store_->directory()), 0700u);
    const auto back = load_credentials(*store_);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->access_token->expose(), "at");
    ASSERT_TRUE(clear_credentials(*store_));
    EXPECT_FALSE(std::filesystem::exists(store_->credentials_path()));
    // Clearing a file that is already absent still succeeds.
    EXPECT_TRUE(clear_credentials(*store_));  // already gone
}

TEST(ChatGptReply, AppliedToTheRecord) {
    // The refresh token that was sent. The record keeps it when the reply has no non-empty
    // refresh_token.
    const SecretString sent(std::string_view("sent-rt"));
    struct Case {
        std::string reply;
        std::string error;  // empty: applied
        std::string refresh;
        std::uint64_t expires_at;
        std::vector<std::string> scopes;
        std::string id_token;
    };
    // With now at 1000, a missing expires_in means 3600 seconds (4600), 60 gives 1060, and -5 is
    // treated as missing (4600). The uint64 maximum stays at the maximum instead of wrapping. A
    // scope string is split on runs of spaces and replaces the old scopes. An empty refresh_token
    // or id_token keeps the old value. An empty or absent access token, a null reply included,
    // fails.
    const Case cases[] = {
        {R"({"access_token":"a"})", "", "sent-rt", 1000 + 3600, {"old"}, "old-id"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":60,"scope":"x   y  z","id_token":"new-id"})", "", "r", 1060,
         {"x", "y", "z"}, "new-id"},
        {R"({"access_token":"a","refresh_token":"","expires_in":-5,"id_token":""})", "", "sent-rt", 4600, {"old"}, "old-id"},
        {R"({"access_token":"a","expires_in":18446744073709551615})", "", "sent-rt", 18446744073709551615u, {"old"}, "old-id"},
        {R"({"access_token":""})", "llm auth: ChatGPT plan: OpenAI returned no access token", "", 0, {}, ""},
        {"null", "llm auth: ChatGPT plan: OpenAI returned no access token", "", 0, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Credentials cred;
        cred.client_id = "app";
        cred.scopes = {"old"};
        cred.id_token = SecretString(std::string_view("old-id"));
        const auto r = apply_token_reply(cred, *platform::json::parse(c.reply), sent, 1000);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(fmt_agent_error(r.error()), c.error);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(cred.access_token->expose(), "a");
        EXPECT_EQ(cred.refresh_token->expose(), c.refresh);
        EXPECT_EQ(cred.expires_at, c.expires_at);
        EXPECT_EQ(cred.scopes, c.scopes);
        EXPECT_EQ(cred.id_token->expose(), c.id_token);
        // client_id is left as it was by every reply here.
        EXPECT_EQ(cred.client_id, "app");
    }
    Credentials none;
    // A bare record, a reply without refresh_token and a default SecretString as the sent token
    // fail with the no-refresh-token text.
    const auto missing = apply_token_reply(none, *platform::json::parse(R"({"access_token":"a"})"), SecretString(), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(fmt_agent_error(missing.error()), "llm auth: ChatGPT plan: OpenAI returned no refresh token");
}

TEST_F(ChatGptTest, RenewsOnlyWithinFiveMinutesOrAfterARejection) {
    // With 301 seconds left the token is outside the five-minute margin. The stored token is
    // returned without a request and without creating the lock file.
    put(credentials_json("stored", now() + 301));
    EXPECT_EQ(text_of(refresh()), "stored");
    // A rejection of another token is ignored; only a rejection of the stored token itself forces
    // renewal.
    EXPECT_EQ(text_of(refresh("something-else")), "stored");
    EXPECT_EQ(oauth_->count(kSignInPath), 0u);
    EXPECT_FALSE(std::filesystem::exists(store_->lock_path()));  // no lock either

    EXPECT_TRUE(text_of(refresh("stored")).starts_with("chatgpt-access-"));
    EXPECT_EQ(oauth_->count(kSignInPath), 1u);
    const auto form = oauth_->requests().back().form();
    // The renewal form is exactly these four fields in this order: the record's client_id and
    // refresh token, then the store's API resource URL.
    ASSERT_EQ(form.size(), 4u);
    EXPECT_EQ(form[0], std::make_pair(std::string("grant_type"), std::string("refresh_token")));
    EXPECT_EQ(form[1], std::make_pair(std::string("client_id"), std::string("app")));
    EXPECT_EQ(form[2], std::make_pair(std::string("refresh_token"), std::string("rt")));
    EXPECT_EQ(form[3], std::make_pair(std::string("resource"), std::string("https://api.example/v1")));

    // Exactly 300 seconds left is inside the margin, so this one renews.
    put(credentials_json("due", now() + 300));
    const auto renewed = refresh();
    EXPECT_TRUE(text_of(renewed).starts_with("chatgpt-access-"));
    // The new token and an expiry of now + 3600 are written back, and the file keeps mode 0600.
    const auto saved = load_credentials(*store_);
    EXPECT_EQ(saved->access_token->expose(), renewed->expose());
    EXPECT_EQ(saved->expires_at, now() + 3600);
    EXPECT_EQ(mode_of(store_->credentials_path()), 0600u);
    EXPECT_TRUE(oauth_->problems().empty());
}

TEST_F(ChatGptTest, FailuresAndWhatTheyLeave) {
    struct Case {
        std::string name;
        std::string file;  // empty: none
        std::optional<zorv::testing::OAuthReply> reply;
        std::string error;
        bool file_stays;
    };
    // An expiry of 1 is long past, so a file built from it always goes to the server.
    const std::string due = credentials_json("old", 1);
    const std::string ended = "llm auth: ChatGPT plan: the ChatGPT sign-in expired or was disconnected; sign in again";
    // A missing file or refresh token asks for sign-in, and a token lacking the plan scope is
    // refused even while fresh. None of these three reaches the server. Other HTTP statuses, 302
    // included, and a 200 that is not JSON leave the file as it was.
    std::vector<Case> cases = {
        {"no file", "", std::nullopt, "llm auth: ChatGPT plan: sign in with ChatGPT in Settings \u203a Models \u203a Providers", false},
        {"no refresh token", credentials_json("old", 1, ""), std::nullopt,
         "llm auth: ChatGPT plan: sign in with ChatGPT in Settings \u203a Models \u203a Providers", true},
        {"no scope, fresh token", credentials_json("fresh", 4'000'000'000, "rt", R"(["openid"])"), std::nullopt,
         "llm auth: ChatGPT plan: ChatGPT plan use was not allowed; sign in again and allow it", true},
        {"500", due, oauth_text(500, "oops"), "llm: ChatGPT plan: renewing the sign-in failed (HTTP 500)", true},
        {"400 other code", due, oauth_json(400, bjson::object{{"error", "invalid_request"}}),
         "llm: ChatGPT plan: renewing the sign-in failed (HTTP 400)", true},
        {"200 not JSON", due, oauth_text(200, "<html>"), "llm auth: ChatGPT plan: OpenAI returned no access token", true},
        {"302", due, oauth_text(302, ""), "llm: ChatGPT plan: renewing the sign-in failed (HTTP 302)", true},
    };
    // Each of these codes, sent either as a string or as an object's code field, ends the sign-in
    // and deletes the file.
    for (std::string code : {"invalid_grant", "token_expired", "invalid_client", "refresh_token_reused", "invalid_refresh_token",
                             "refresh_token_expired", "refresh_token_invalidated"}) {
        cases.push_back({code + " as text", due, oauth_json(400, bjson::object{{"error", code}}), ended, false});
        cases.push_back({code + " as object", due, oauth_json(401, bjson::object{{"error", bjson::object{{"code", code}}}}), ended, false});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts with no file; the error code absorbs its absence.
        std::filesystem::remove(store_->credentials_path(), ec);
        if (!c.file.empty()) put(c.file);
        if (c.reply) oauth_->script_chatgpt_token(*c.reply);
        EXPECT_EQ(text_of(refresh()), c.error);
        EXPECT_EQ(std::filesystem::exists(store_->credentials_path()), c.file_stays);
        if (c.file_stays) {
            EXPECT_EQ(read_file(store_->credentials_path()), c.file);
        }
    }
    // Dropping the next request's connection gives the could-not-reach text instead of an HTTP
    // status.
    oauth_->fail_at({oauth_->requests().size() + 1, zorv::testing::OAuthFailAt::Kind::Drop});
    put(due);
    EXPECT_EQ(text_of(refresh()), "llm: ChatGPT plan: could not reach OpenAI to renew the sign-in");
}

TEST_F(ChatGptTest, AnotherProcessRenewsWhileThisOneWaits) {
    put(credentials_json("old", 1));
    // A helper process takes the store's lock and answers locked before the refresh starts.
    ProcessDriver holder(testing::lock_holder_binary(), {}, {store_->lock_path().string()});
    ASSERT_EQ(holder.read_line(), "locked");
    auto waiter = platform::spawn(ex(), refresh_chatgpt(store_, std::nullopt));
    // The waiter has found the lock held and armed a timer on the manual clock.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    const auto renewed = dir_.write("renewed.json", credentials_json("theirs", now() + 3600, "their-rt"));
    // While still holding the lock, the helper writes a newer credentials file over the store's
    // one.
    holder.send("write " + store_->credentials_path().string() + " " + renewed.string());
    ASSERT_EQ(holder.read_line(), "ok");
    holder.close_stdin();
    ASSERT_EQ(holder.wait_exit(), 0);
    // After the helper exits, 100 ms lets the waiter try again. It reads the newer file and
    // returns its token without sending its own request.
    clock_.advance(100ms);
    auto got = waiter.join_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), "theirs");
    EXPECT_EQ(oauth_->count(kSignInPath), 0u);

    // Held past the 60-second wait.
    put(credentials_json("old", 1));
    ProcessDriver slow(testing::lock_holder_binary(), {}, {store_->lock_path().string()});
    ASSERT_EQ(slow.read_line(), "locked");
    auto late = platform::spawn(ex(), refresh_chatgpt(store_, std::nullopt));
    ASSERT_TRUE(clock_.wait_for_timers(1));
    // Sixty seconds with the lock still held ends the wait with the timeout text, again without
    // any request.
    clock_.advance(60s);
    auto timed_out = late.join_blocking();
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(text_of(*timed_out), "llm auth: ChatGPT plan: timed out waiting to renew the sign-in");
    EXPECT_EQ(oauth_->count(kSignInPath), 0u);
}

}  // namespace
}  // namespace zorv::agent
