// Provider client construction: the credential source per provider and the redirect rule.
#include <gtest/gtest.h>

#include <zorv/agent/llm/provider.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/http_server.hpp>

#include <atomic>

#include <fcntl.h>
#include <sys/file.h>

#include "support/auth_fixtures.hpp"

namespace zorv::agent {
namespace {

namespace asio = boost::asio;

// Checks that an error from the credential factory passed as the second argument of
// new_provider_client is returned unchanged as the client's error, and is not swallowed or
// replaced.
TEST(ProviderClient, FailuresComeBackAsAgentErrors) {
    AgentConfig cfg;
    cfg.provider = Provider::Anthropic;
    auto r = new_provider_client(cfg, [](const AgentConfig&) -> std::expected<std::shared_ptr<CredentialSource>, AgentError> {
        return std::unexpected(AgentError::llm_auth("oauth http client construction failed"));
    });
    ASSERT_FALSE(r);
    // fmt_agent_error renders the llm_auth kind as the prefix "llm auth: " followed by the
    // factory's message.
    EXPECT_EQ(fmt_agent_error(r.error()), "llm auth: oauth http client construction failed");
}

TEST(ProviderClient, StaticKeysAndSignInKinds) {
    platform::Runtime rt{1};
    testing::AuthDir dir;
    testing::EnvOverride configured("ZORV_AGENT_CONFIG_DIR", dir.path().string());
    AgentConfig cfg;
    cfg.provider = Provider::Databricks;
    cfg.base_url = "https://ws.example/";
    cfg.api_key = platform::SecretString(std::string_view("dapi-1"));
    // With api_key set, Databricks gets a static key source: token() returns the configured key
    // without any network call.
    auto client = new_provider_client(cfg);
    ASSERT_TRUE(client);
    auto key = rt.block_on((*client)->credentials->token());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->expose(), "dapi-1");
    // A static key has nothing to renew, so reporting it as rejected returns the same key again
    // rather than failing.
    auto again = rt.block_on((*client)->credentials->token_after_rejection(platform::SecretString(std::string_view("dapi-1"))));
    EXPECT_EQ(again->expose(), "dapi-1");

    // Without a key: the workspace's OAuth sign-in, which a headless process cannot start.
    cfg.api_key.clear();
    auto oauth = new_provider_client(cfg);
    ASSERT_TRUE(oauth);
    auto* source = dynamic_cast<DatabricksOAuthCredential*>((*oauth)->credentials.get());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->session()->config.discovery_url, "https://ws.example/oidc/.well-known/oauth-authorization-server");
    EXPECT_EQ(source->session()->workspace_origin, "https://ws.example");
    EXPECT_EQ(source->session()->token_cache_path.parent_path(), dir.path() / "zorv-agent" / "oauth" / "databricks");
    auto token = rt.block_on((*oauth)->credentials->token());
    // With nothing cached, token() fails with a hint to run the auth command; it does not open a
    // browser.
    ASSERT_FALSE(token);
    EXPECT_EQ(fmt_agent_error(token.error()), "llm auth: no cached Databricks token; run `zorv-agent auth databricks` first");

    // Only the provider changes here, and the key is still cleared; the subscription provider gets
    // a ChatGPT plan source whose credentials file also lives under the overridden directory.
    cfg.provider = Provider::OpenAiSubscription;
    auto plan = new_provider_client(cfg);
    ASSERT_TRUE(plan);
    auto* store = dynamic_cast<ChatGptPlanCredential*>((*plan)->credentials.get());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->store()->credentials_path(), dir.path() / "zorv-agent" / "chatgpt" / "credentials.json");
    // current_token() fails with a pointer to the Settings sign-in, because no credentials file
    // exists yet.
    auto plan_token = rt.block_on((*plan)->credentials->current_token());
    ASSERT_FALSE(plan_token);
    EXPECT_EQ(fmt_agent_error(plan_token.error()),
              "llm auth: ChatGPT plan: sign in with ChatGPT in Settings \u203a Models \u203a Providers");
}

TEST(SignInCredentials, DatabricksAdapterAsksHeadlessAndNamesTheRefusedToken) {
    platform::Runtime rt{2};
    testing::AuthDir dir;
    auto oauth = testing::https_oauth();
    platform::ManualClock clock;
    auto session = new_oauth_session(databricks_oauth_config(oauth->base_url(), dir.path()),
                                     std::make_shared<testing::FakeBrowser>(rt.executor(), oauth.get(), testing::FakeBrowser::Mode::Allow),
                                     std::chrono::seconds(30), clock);
    ASSERT_TRUE(session);
    TokenReply held;
    held.access_token = platform::SecretString(std::string_view("held"));
    held.refresh_token = platform::SecretString(std::string_view(oauth->issue_refresh_token()));
    (*session)->token = held;
    DatabricksOAuthCredential source(*session);
    EXPECT_EQ(rt.block_on(source.current_token())->expose(), "held");
    EXPECT_EQ(rt.block_on(source.token())->expose(), "held");
    // Declaring "held" refused forces a refresh with the seeded refresh token; the fake server
    // issues a new access token prefixed "access-".
    auto renewed = rt.block_on(source.token_after_rejection(platform::SecretString(std::string_view("held"))));
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->expose().starts_with("access-"));
    EXPECT_TRUE(oauth->authorize_queries().empty());  // never a browser

    // Another process holds the sign-in past the wait: a failure of the moment.
    (*session)->token.reset();
    // Takes an exclusive, non-blocking flock on the cache's lock side file to act as another
    // process mid sign-in. HeldLock keeps the lock until the end of the test.
    const auto lock_path = side_file_path((*session)->token_cache_path, "lock");
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const HeldLock other(fd);
    // The call is spawned rather than blocked on, so the test can move the manual clock while
    // token() waits for the lock.
    auto waiting = platform::spawn(rt.executor(), source.token());
    // Waiting until the waiter has registered its timer matters: if the clock were advanced before
    // that, the timer would be armed after the jump and would not fire.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(std::chrono::seconds(165));
    auto timed_out = waiting.join_blocking();
    // The outer check is the join result; the inner value must be the timeout error, which is
    // reported as an "llm:" error rather than an auth error.
    ASSERT_TRUE(timed_out && !*timed_out);
    EXPECT_EQ(fmt_agent_error(timed_out->error()), "llm: timed out waiting for a concurrent Databricks sign-in");
}

TEST(SignInCredentials, ChatGptAdapterRenewsARefusedTokenEarly) {
    platform::Runtime rt{2};
    testing::AuthDir dir;
    auto oauth = testing::https_oauth();
    ChatGptServices services;
    services.sign_in_url = oauth->base_url();
    auto store = open_chatgpt_credential_store(dir.path(), services);
    ASSERT_TRUE(store);
    const auto hours_left = platform::unix_seconds(platform::system_clock()) + 3 * 3600;
    // The credentials file is written after the store is opened, yet token() still returns
    // "stored", so the store reads the file when it is asked rather than at open.
    dir.write("zorv-agent/chatgpt/credentials.json",
              R"({"client_id":"app","subject":"s","access_token":"stored","refresh_token":"rt","expires_at":)" +
                  std::to_string(hours_left) + R"(,"scopes":["chatgpt.tokens.use.direct"]})");
    ChatGptPlanCredential source(*store);
    EXPECT_EQ(rt.block_on(source.token())->expose(), "stored");
    EXPECT_EQ(rt.block_on(source.current_token())->expose(), "stored");
    EXPECT_EQ(oauth->count("/api/accounts/oauth/token"), 0u);
    // A rejection renews at once, despite three hours left, with exactly one request to the token
    // endpoint.
    auto renewed = rt.block_on(source.token_after_rejection(platform::SecretString(std::string_view("stored"))));
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->expose().starts_with("chatgpt-access-"));
    EXPECT_EQ(oauth->count("/api/accounts/oauth/token"), 1u);
}

TEST(ProviderClient, RedirectsFollowedExceptForTheSubscription) {
    platform::Runtime rt{2};
    std::atomic<int> hits{0};
    // /start answers 302 with a relative Location of /other; every other path answers 200
    // "landed". hits counts every request the server sees.
    auto server = platform::HttpServer::start(rt.executor(), [&](platform::HttpServerRequest req) -> asio::awaitable<platform::HttpResponse> {
        ++hits;
        platform::HttpResponse resp;
        if (req.path() == "/start") {
            resp.status = 302;
            resp.headers.set("Location", "/other");
        } else {
            resp.body = "landed";
        }
        co_return resp;
    });
    ASSERT_TRUE(server) << server.error().message;
    // Builds a client for the provider with a dummy key, sends one request to /start and returns
    // the final status, or 0 if sending failed.
    auto fetch = [&](Provider provider) {
        AgentConfig cfg;
        cfg.provider = provider;
        cfg.api_key = platform::SecretString(std::string_view("k"));
        auto client = new_provider_client(cfg);
        platform::HttpRequest req;
        req.url = server->base_url() + "/start";
        auto resp = rt.block_on((*client)->http.send(req));
        return resp ? resp->status : 0u;
    };
    // The subscription client hands the 302 back as is: one request in total.
    EXPECT_EQ(fetch(Provider::OpenAiSubscription), 302u);
    EXPECT_EQ(hits.load(), 1);
    // OpenRouter follows the redirect: a 200 after two more requests, so hits reaches 3.
    EXPECT_EQ(fetch(Provider::OpenRouter), 200u);
    EXPECT_EQ(hits.load(), 3);
    // Per-provider HTTP options can be read directly; for Anthropic the connect timeout is 10 s.
    EXPECT_EQ(provider_http_options(Provider::Anthropic).connect_timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zorv::agent
