// The ChatGPT plan's catalog: its entry rules, and the one request against the fake backend (no
// retry, no renewal, no redirect, the size cap and the time bound).
#include <zorv/platform/json.hpp>

#include "catalog/catalog_fixture.hpp"

namespace zorv::agent::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ztest::ScriptedAnswer;
using Listed = std::expected<std::vector<ChatGptModel>, AgentError>;

TEST(ChatGptCatalog, EntryRules) {
    const auto reply = platform::json::parse(R"({"models":[
        {"slug":"gpt-a","display_name":"GPT A","visibility":"list",
         "supported_reasoning_levels":[{"effort":"low"},{"effort":""},{"effort":5},{}],"default_reasoning_level":"low"},
        {"slug":"gpt-a","display_name":"second A","visibility":"list","supported_reasoning_levels":[{"effort":"high"}]},
        {"slug":"hidden","visibility":"hide"},
        {"slug":"upper","visibility":"List"},
        {"slug":"typed","visibility":1},
        {"slug":"none"},
        {"slug":"","visibility":"list"},
        {"slug":7,"visibility":"list"},
        {"slug":"blank-name","display_name":"","visibility":"list","supported_reasoning_levels":"low","default_reasoning_level":""},
        {"slug":"no-name","display_name":null,"visibility":"list","default_reasoning_level":3},
        {"slug":"x-high","visibility":"list","supported_reasoning_levels":[{"effort":"xhigh"},{"effort":"ultra"}]}
    ]})");
    ASSERT_TRUE(reply);
    const auto got = parse_chatgpt_models(*reply);
    ASSERT_TRUE(got);
    const std::vector<ChatGptModel> expected = {
        {"gpt-a", "GPT A", {"low"}, "low"},
        {"blank-name", "", {}, std::nullopt},
        {"no-name", "no-name", {}, std::nullopt},
        {"x-high", "x-high", {"xhigh", "ultra"}, std::nullopt},
    };
    EXPECT_EQ(*got, expected);

    EXPECT_EQ(parse_chatgpt_models(json::object{{"models", json::array{}}})->size(), 0u);
    for (const json::value& bad : {json::value(json::object{{"models", json::object{}}}), json::value(json::object{}),
                                   json::value(json::array{})})
        EXPECT_EQ(parse_chatgpt_models(bad).error(), AgentError::llm("missing ChatGPT models"));
}

class ChatGptFetchTest : public CatalogTest {
protected:
    std::shared_ptr<ScriptedCredential> store = ScriptedCredential::fixed("plan-token");

    // `held_after_steps`: the limit is reached once the fake has taken that many steps (1: the
    // request's head is due; 2: the head is written and the body begun).
    Listed fetch(std::size_t held_after_steps = 0) {
        return drive<Listed>([this]() { return fetch_chatgpt_models(*store, fake->base_url() + "/v1", clock); },
                             [this, held_after_steps](std::size_t passed) {
                                 return held_after_steps > 0 && passed == 0 && !fake->requests().empty() &&
                                        fake->steps() >= held_after_steps;
                             });
    }
};

TEST_F(ChatGptFetchTest, ReadsTheCatalogWithThePlanToken) {
    fake->script("/v1/models", ztest::json_answer(200, canned::chatgpt_models({canned::chatgpt_model("gpt-5", "GPT-5", "list",
                                                                                                     {"low", "high"}, "high")})));
    auto got = fetch();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (std::vector<ChatGptModel>{{"gpt-5", "GPT-5", {"low", "high"}, "high"}}));
    const auto sent = fake->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/v1/models");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer plan-token");
}

TEST_F(ChatGptFetchTest, EachFailureHasItsTextAndNoneIsTriedAgain) {
    const std::string padding(kChatGptCatalogBodyLimit - 13, ' ');
    ScriptedAnswer exactly_limit;
    exactly_limit.body = R"({"models":[]})" + padding;
    ScriptedAnswer one_more = exactly_limit;
    one_more.body += ' ';
    one_more.splits = {kChatGptCatalogBodyLimit / 2};
    ScriptedAnswer redirect;
    redirect.status = 302;
    redirect.headers.emplace_back("Location", "/v1/elsewhere");
    ScriptedAnswer unauthorized;
    unauthorized.status = 401;
    ScriptedAnswer cut;
    cut.body = R"({"models":[)";
    cut.content_length = 100;
    ScriptedAnswer closed;
    closed.close_without_answer = true;
    ScriptedAnswer html;
    html.body = "<html>";
    struct Case {
        std::string name;
        ScriptedAnswer answer;
        std::string error;  // empty: an empty list
    };
    const std::vector<Case> cases = {
        {"exactly the limit", exactly_limit, ""},
        {"past the limit", one_more, "ChatGPT model catalog too large"},
        {"401", unauthorized, "ChatGPT model catalog HTTP 401"},
        {"redirect not followed", redirect, "ChatGPT model catalog HTTP 302"},
        {"cut body", cut, "ChatGPT model catalog interrupted"},
        {"no answer", closed, "ChatGPT model catalog request failed"},
        {"not JSON", html, "invalid ChatGPT model catalog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = ztest::FakeProvider::start();
        fake->script("/v1/models", c.answer);
        auto got = fetch();
        EXPECT_EQ(fake->requests().size(), 1u);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_TRUE(got->empty());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), AgentError::llm(c.error));
        }
    }
    EXPECT_EQ(store->replacement_calls(), 0u);
}

TEST_F(ChatGptFetchTest, TheWholeRequestIsBoundedByTenSeconds) {
    ScriptedAnswer slow_head;
    slow_head.body = R"({"models":[]})";
    slow_head.delay_before_head = std::chrono::hours(1);
    ScriptedAnswer slow_body = slow_head;
    slow_body.delay_before_head = {};
    slow_body.stall_after_bytes = 4;
    // Whether the client had read the stalled answer's head when the limit struck is a race the
    // test cannot see from outside, so that case takes either text; the cut-body case of the
    // failure table pins "interrupted".
    struct Case {
        ScriptedAnswer answer;
        std::size_t steps;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {slow_head, 1, {"ChatGPT model catalog request failed"}},
        {slow_body, 2, {"ChatGPT model catalog interrupted", "ChatGPT model catalog request failed"}},
    };
    for (const auto& [answer, steps, texts] : cases) {
        SCOPED_TRACE(texts.front());
        fake = ztest::FakeProvider::start();
        fake->script("/v1/models", answer);
        const auto start = clock.now();
        auto got = fetch(steps);
        ASSERT_FALSE(got);
        EXPECT_TRUE(std::ranges::any_of(texts, [&](const std::string& t) { return got.error() == AgentError::llm(t); }))
            << got.error().message;
        EXPECT_EQ(clock.now() - start, kChatGptCatalogLimit);
    }
}

TEST_F(ChatGptFetchTest, APlanTokenFailureIsReturnedAsItIs) {
    store = std::make_shared<ScriptedCredential>(
        std::vector<TokenResult>{std::unexpected(AgentError::llm("ChatGPT plan: cannot locate the home directory"))},
        std::vector<TokenResult>{ScriptedCredential::secret("x")});
    auto got = fetch();
    EXPECT_EQ(got.error(), AgentError::llm("ChatGPT plan: cannot locate the home directory"));
    EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
}  // namespace zorv::agent::testing
