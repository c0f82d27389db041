// zorv_agent as a process listing the models of a Databricks workspace (the fake provider on
// loopback) in its session/new answers: the refusal of a rejected static token, the fallback, the
// discovered list kept for the life of the process, and one discovery for concurrent requests.
#include <gtest/gtest.h>

#include <zorv/testing/fake_provider.hpp>

#include <boost/json.hpp>

#include "support/agent_process.hpp"

namespace zorv::agent::testing {
namespace {

namespace json = boost::json;
namespace ztest = zorv::testing;
namespace canned = zorv::testing::canned;

Env databricks_env(const ztest::FakeProvider& fake) {
    return {{"ZORV_AGENT_PROVIDER", "databricks"},
            {"DATABRICKS_HOST", fake.base_url() + "/"},
            {"DATABRICKS_TOKEN", "dapi-static"},
            {"DATABRICKS_MODEL", "databricks-gpt-5-4-mini"},
            {"PATH", "/usr/bin:/bin"}};
}

std::string session_new(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"session/new","params":{"cwd":"/tmp"}})";
}

// The answer's id and its availableModels, or its error.
struct SessionAnswer {
    std::int64_t id = 0;
    std::string models;
    std::string error;
};

SessionAnswer read_answer(AgentProcess& p) {
    auto line = p.read_line();
    if (!line) return {};
    const auto v = json::parse(*line);
    SessionAnswer out;
    out.id = v.at("id").as_int64();
    if (const auto* e = v.as_object().if_contains("error")) out.error = json::serialize(*e);
    else out.models = json::serialize(v.at("result").at("models").at("availableModels"));
    return out;
}

constexpr const char* kListed =
    R"([{"modelId":"databricks-gpt-5-4-mini","name":"GPT-5.4 mini"},{"modelId":"m2","name":"m2"}])";

ztest::ScriptedAnswer serving_list() {
    return ztest::json_answer(200, canned::serving_endpoints({canned::serving_endpoint("databricks-gpt-5-4-mini"),
                                                              canned::serving_endpoint("m2", std::nullopt, std::nullopt)}));
}

TEST(CatalogProcessTest, SessionsListTheDiscoveredModels) {
    auto fake = ztest::FakeProvider::start();
    const std::string path(canned::kServingEndpointsPath);
    ztest::ScriptedAnswer unauthorized;
    unauthorized.status = 401;
    ztest::ScriptedAnswer missing;
    missing.status = 404;
    missing.body = "not here";
    fake->script(path, unauthorized);
    fake->script(path, missing);
    fake->script(path, serving_list());
    AgentProcess p(agent_binary(), databricks_env(*fake));

    // A static token the workspace refuses refuses the session.
    p.send(session_new(1));
    auto refused = read_answer(p);
    EXPECT_EQ(refused.error, R"({"code":-32001,"message":"llm auth: Databricks rejected the configured credential"})");
    // Any other failure gives the configured model under its label, and leaves the cell empty.
    p.send(session_new(2));
    EXPECT_EQ(read_answer(p).models, R"([{"modelId":"databricks-gpt-5-4-mini","name":"GPT-5.4 mini"}])");
    EXPECT_TRUE(p.wait_stderr("Databricks model catalog unavailable; using filter-aware fallback"));
    // The next request discovers again; after that the list is kept.
    p.send(session_new(3));
    EXPECT_EQ(read_answer(p).models, kListed);
    p.send(session_new(4));
    EXPECT_EQ(read_answer(p).models, kListed);
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);

    const auto sent = fake->requests();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.target, path);
        EXPECT_EQ(r.header("Authorization"), "Bearer dapi-static");
    }
}

TEST(CatalogProcessTest, ConcurrentSessionsShareOneDiscovery) {
    auto fake = ztest::FakeProvider::start();
    // Held long enough for the second request to arrive while the first discovers.
    auto slow = serving_list();
    slow.delay_before_head = std::chrono::milliseconds(500);
    fake->script(std::string(canned::kServingEndpointsPath), slow);
    AgentProcess p(agent_binary(), databricks_env(*fake));
    p.send(session_new(1));
    p.send(session_new(2));
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 2; ++i) {
        auto answer = read_answer(p);
        EXPECT_EQ(answer.models, kListed);
        ids.push_back(answer.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(fake->requests().size(), 1u);
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(CatalogProcessTest, AnUnavailableChatGptCatalogKeepsTheConfiguredModel) {
    AgentProcess p(agent_binary(), {{"ZORV_AGENT_PROVIDER", "openai-subscription"},
                                    {"OPENAI_COMPAT_MODEL", "gpt-5"},
                                    {"HOME", "/nonexistent"},
                                    {"PATH", "/usr/bin:/bin"}});
    p.send(session_new(1));
    EXPECT_EQ(read_answer(p).models, R"([{"modelId":"gpt-5","name":"gpt-5"}])");
    EXPECT_TRUE(p.wait_stderr("ChatGPT catalog unavailable; retaining configured model"));
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace zorv::agent::testing
