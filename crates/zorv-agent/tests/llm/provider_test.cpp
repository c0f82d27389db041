// Provider client construction: the credential source per provider and the redirect rule.
#include <gtest/gtest.h>

#include <zorv/agent/llm/provider.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/http_server.hpp>

#include <atomic>

namespace zorv::agent {
namespace {

namespace asio = boost::asio;

TEST(ProviderClient, FailuresComeBackAsAgentErrors) {
    AgentConfig cfg;
    cfg.provider = Provider::Anthropic;
    auto r = new_provider_client(cfg, [](const AgentConfig&) -> std::expected<std::shared_ptr<CredentialSource>, AgentError> {
        return std::unexpected(AgentError::llm_auth("oauth http client construction failed"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_agent_error(r.error()), "llm auth: oauth http client construction failed");
}

TEST(ProviderClient, StaticKeysAndSignInKinds) {
    platform::Runtime rt{1};
    AgentConfig cfg;
    cfg.provider = Provider::Databricks;
    cfg.api_key = platform::SecretString(std::string_view("dapi-1"));
    auto client = new_provider_client(cfg);
    ASSERT_TRUE(client);
    auto key = rt.block_on((*client)->credentials->token());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->expose(), "dapi-1");
    cfg.api_key.clear();
    auto oauth = new_provider_client(cfg);
    ASSERT_TRUE(oauth);
    auto token = rt.block_on((*oauth)->credentials->token());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, AgentError::Kind::LlmAuth);
}

TEST(ProviderClient, RedirectsFollowedExceptForTheSubscription) {
    platform::Runtime rt{2};
    std::atomic<int> hits{0};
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
    EXPECT_EQ(fetch(Provider::OpenAiSubscription), 302u);
    EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(fetch(Provider::OpenRouter), 200u);
    EXPECT_EQ(hits.load(), 3);
    EXPECT_EQ(provider_http_options(Provider::Anthropic).connect_timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zorv::agent
