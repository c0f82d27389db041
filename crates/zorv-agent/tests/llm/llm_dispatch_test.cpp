// The model call per provider against the fake provider: route, headers, body, answer reader and
// log line; the Databricks v2 prefix, token renewal and the OpenRouter key replacement; the switch
// to the Responses API; the reasoning-effort fallback with its memo; and the summary request.
#include <gtest/gtest.h>

#include "support/llm_fixtures.hpp"
#include "support/provider_harness.hpp"

#include <zorv/agent/llm/requests.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>

#include <map>

namespace zorv::agent {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace zt = zorv::testing;
namespace canned = zorv::testing::canned;
using namespace std::chrono_literals;
using testing::drive;
using testing::parse_json;
using testing::RecordingClock;
using testing::ScriptedCredential;
using testing::sorted;
using K = AgentError::Kind;

// The message a caller gets when OpenRouter asks for a replacement key after a 401 and receives
// the same key again.
const std::string kStaticKeyRejected = "401: static key rejected \u2014 update key in agent settings";

// Fixture for one provider call against a local fake server. Each test starts with a two-thread
// runtime, a recording clock, a fresh fake and a credential source that always gives "key-1".
class Dispatch : public ::testing::Test {
protected:
    platform::Runtime rt{2};
    RecordingClock clock;
    // Tests that need request counts from zero or an empty script start a new fake, then call use
    // so the base URL follows it.
    std::unique_ptr<zt::FakeProvider> fake = zt::FakeProvider::start();
    platform::log::CaptureSink log;
    // The client is built from this source inside use, so a test that swaps the source must call
    // use again afterwards.
    std::shared_ptr<CredentialSource> credentials = ScriptedCredential::fixed("key-1");
    std::shared_ptr<ProviderClient> client;
    AgentConfig config;
    const std::vector<ChatMessage> messages{UserMessage{"hello"}};
    const std::vector<ToolDefinition> tools{testing::read_tool()};

    // A client and configuration of `provider` against the fake; `base_tail` follows the fake's address.
    void use(Provider provider, std::string_view base_tail = "", OpenAiApi api = OpenAiApi::Chat) {
        // Rebuilds config and client from scratch on each call, so nothing from a previous case
        // carries over except the fake and the credential source.
        config = AgentConfig{};
        config.provider = provider;
        config.model = "m";
        config.base_url = fake->base_url() + std::string(base_tail);
        // The subscription always uses the Responses API, whatever api says.
        config.openai_api = provider == Provider::OpenAiSubscription ? OpenAiApi::Responses : api;
        // The static key equals the one the default credential source gives.
        config.api_key = platform::SecretString(std::string_view("key-1"));
        client = testing::client_for(provider, clock, credentials);
        client->capabilities = testing::fixture_capabilities();
        // Subscription requests go to this origin rather than base_url. That is why its case can
        // add "/ignored" to the base without changing the path.
        client->subscription_origin = fake->base_url();
    }

    // Runs one model request to completion on the runtime, with session "sess-1", system text
    // "sys" and the fixture messages and tools. effort_is_final asks for the effort to be sent
    // without fitting it to the model.
    LlmResult model_call(std::string model, std::optional<Effort> effort = {}, bool effort_is_final = false) {
        // Arguments are captured by value so the coroutine owns them for as long as it runs.
        return drive<LlmResult>(rt, clock, [=, this]() -> asio::awaitable<LlmResult> {
            co_return co_await run_llm_request(*client, config, std::string_view("sess-1"), model, "sys", messages, tools,
                                               effort, effort_is_final);
        });
    }

    // Runs the same request through the effort fallback; the tests set the effort on
    // config.thinking_effort before calling.
    LlmResult effort_call(std::string model) {
        return drive<LlmResult>(rt, clock, [=, this]() -> asio::awaitable<LlmResult> {
            co_return co_await call_llm_with_effort_retry(*client, config, std::string_view("sess-1"), model, "sys",
                                                          messages, tools);
        });
    }

    // Runs a summary request with output limit `limit`, system text "sys" and conversation text
    // "conv"; these are the strings that appear in the expected summary bodies.
    std::expected<std::string, AgentError> summary(std::string model, std::uint32_t limit) {
        return drive<std::expected<std::string, AgentError>>(rt, clock, [=, this]() -> asio::awaitable<std::expected<std::string, AgentError>> {
            co_return co_await run_provider_request(config, *client, model, limit, "sys", "conv");
        });
    }

    // Parses the body of the i-th request the fake recorded; at() throws if fewer were made.
    json::value sent_body(std::size_t i) const { return parse_json(fake->requests().at(i).body); }
};

// Returns the names of the headers of interest, lower-cased and in the order sent. A test can then
// check both which ones were present and their order, while ignoring every other header.
std::vector<std::string> named_headers(const zt::RecordedRequest& r) {
    static const std::vector<std::string> known = {"content-type", "http-referer", "x-openrouter-title", "authorization",
                                                   "x-api-key",    "anthropic-version", "accept"};
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::find(known.begin(), known.end(), lower) != known.end()) out.push_back(lower);
    }
    return out;
}

// A streamed Responses answer whose text comes from an output_item_done event, while the completed
// event carries an empty output list. It is built once and shared.
const zt::ScriptedAnswer& sse_ok() {
    static const zt::ScriptedAnswer a = zt::sse_answer({zt::sse_json(canned::event_output_item_done(0, canned::responses_message("from plan"))),
                                                        zt::sse_json(canned::event_completed(canned::responses_answer({})))});
    return a;
}

// For each provider, one call checks the request path, the headers, a body with sorted keys, the
// answer's text and model, and the single info line written on completion.
TEST_F(Dispatch, EachProviderTakesItsRouteHeadersBodyAndReader) {
    const std::vector<std::string> bearer = {"content-type", "authorization"};
    const zt::ScriptedAnswer chat = zt::json_answer(200, canned::chat_answer("from chat"));
    const zt::ScriptedAnswer anthropic = zt::json_answer(200, canned::anthropic_answer({canned::anthropic_text("from anthropic")}));
    const zt::ScriptedAnswer responses = zt::json_answer(200, canned::responses_answer({canned::responses_message("from responses")}));
    struct Case {
        std::string_view name;
        Provider provider;
        std::string_view base_tail;
        OpenAiApi api;
        std::string model;
        std::string path;
        std::vector<std::string> headers;
        zt::ScriptedAnswer answer;
        std::string text;
        bool body_has_model = true;
        bool cache_key = false;
    };
    // The base tails show that extra or doubled slashes never reach the path. Databricks puts the
    // model into the path and leaves it out of the body. The gateway picks its route by model: the
    // anthropic and responses routes for claude-gw and gpt-gw, and the mlflow chat route for
    // llama-gw and for an unknown model. Only the subscription adds a prompt cache key.
    const Case cases[] = {
        {"anthropic", Provider::Anthropic, "//", OpenAiApi::Auto, "claude-x", "/v1/messages",
         {"content-type", "x-api-key", "anthropic-version"}, anthropic, "from anthropic"},
        {"openai chat", Provider::OpenAi, "/v1/", OpenAiApi::Chat, "gpt-x", "/v1/chat/completions", bearer, chat, "from chat"},
        {"openai auto, another host", Provider::OpenAi, "/v1", OpenAiApi::Auto, "gpt-x", "/v1/chat/completions", bearer, chat,
         "from chat"},
        {"openai responses", Provider::OpenAi, "/v1//", OpenAiApi::Responses, "gpt-x", "/v1/responses", bearer, responses,
         "from responses"},
        {"databricks", Provider::Databricks, "/", OpenAiApi::Chat, "my-endpoint", "/serving-endpoints/my-endpoint/invocations",
         bearer, chat, "from chat", false},
        {"databricks v2, anthropic route", Provider::DatabricksV2, "", OpenAiApi::Chat, "claude-gw",
         "/ai-gateway/anthropic/v1/messages", bearer, anthropic, "from anthropic"},
        {"databricks v2, responses route", Provider::DatabricksV2, "", OpenAiApi::Chat, "gpt-gw",
         "/ai-gateway/openai/v1/responses", bearer, responses, "from responses"},
        {"databricks v2, mlflow route", Provider::DatabricksV2, "", OpenAiApi::Chat, "llama-gw",
         "/ai-gateway/mlflow/v1/chat/completions", bearer, chat, "from chat"},
        {"databricks v2, unknown route", Provider::DatabricksV2, "/", OpenAiApi::Chat, "odd-gw",
         "/ai-gateway/mlflow/v1/chat/completions", bearer, chat, "from chat"},
        {"openrouter", Provider::OpenRouter, "/api/v1//", OpenAiApi::Chat, "vendor/model", "/api/v1/chat/completions",
         {"content-type", "http-referer", "x-openrouter-title", "authorization"}, chat, "from chat"},
        {"subscription", Provider::OpenAiSubscription, "/ignored", OpenAiApi::Responses, "gpt-x", "/v1/responses",
         {"authorization", "accept", "content-type"}, sse_ok(), "from plan", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.provider, c.base_tail, c.api);
        // The log is cleared per case so exactly one completion line is found for this call.
        log.clear();
        fake->script(c.path, c.answer);
        auto result = model_call(c.model);
        ASSERT_TRUE(result) << fmt_agent_error(result.error());
        EXPECT_EQ(result->text, c.text);
        // The model reported as served is the one asked for.
        EXPECT_EQ(result->served_model, c.model);
        const auto requests = fake->requests();
        ASSERT_FALSE(requests.empty());
        const auto& sent = requests.back();
        EXPECT_EQ(sent.path(), c.path);
        EXPECT_EQ(named_headers(sent), c.headers);
        EXPECT_EQ(sent.body, sorted(parse_json(sent.body)));  // keys in ascending order
        const json::object body = parse_json(sent.body).as_object();
        EXPECT_EQ(body.contains("model"), c.body_has_model);
        EXPECT_EQ(body.contains("prompt_cache_key"), c.cache_key);
        if (c.provider == Provider::OpenAiSubscription) {
            EXPECT_EQ(body.at("stream"), true);
            EXPECT_EQ(body.at("store"), false);
            EXPECT_EQ(body.at("prompt_cache_key"), "sess-1");
        }
        const auto completed = log.find("zorv_agent::llm", "llm: call completed");
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].level, platform::log::Level::Info);
        EXPECT_EQ(completed[0].field("model"), c.model);
        // No effort was given, so the line reads "omitted"; under the recording clock the measured
        // duration is 0.
        EXPECT_EQ(completed[0].field("thinking_effort"), "omitted");
        EXPECT_EQ(completed[0].field("stop"), "end_turn");
        EXPECT_EQ(completed[0].field("duration_ms"), "0");
        EXPECT_TRUE(completed[0].field("provider").has_value());
    }
}

// Checks where each route writes a requested effort in the body, and whether the effort is clamped
// to what the model supports.
TEST_F(Dispatch, TheEffortIsFittedWhereTheRouteNeedsIt) {
    // Reads the effort wherever a route puts it: reasoning.effort, reasoning_effort,
    // output_config.effort, or just the presence of thinking. It returns "none" when none of these
    // is set.
    auto effort_sent = [](const json::value& body) -> std::string {
        if (const auto* r = body.as_object().if_contains("reasoning"))
            if (const auto* e = r->as_object().if_contains("effort")) return std::string(e->as_string());
        if (const auto* e = body.as_object().if_contains("reasoning_effort")) return std::string(e->as_string());
        if (const auto* o = body.as_object().if_contains("output_config")) return "output_config " + std::string(o->at("effort").as_string());
        if (body.as_object().contains("thinking")) return "thinking";
        return "none";
    };
    struct Case {
        std::string_view name;
        Provider provider;
        OpenAiApi api;
        std::string model;
        Effort effort;
        bool is_final;
        std::string sent;
    };
    // On gpt-lmh, Max becomes "high" and Minimal becomes "low", unless the effort is final, in
    // which case Max is sent as "max". The gateway's responses route sends Max as "xhigh" even
    // when final. Its anthropic route drops Minimal entirely, and OpenRouter passes XHigh through.
    const Case cases[] = {
        {"responses clamps to the model", Provider::OpenAi, OpenAiApi::Responses, "gpt-lmh", Effort::Max, false, "high"},
        {"a final effort is sent as is", Provider::OpenAi, OpenAiApi::Responses, "gpt-lmh", Effort::Max, true, "max"},
        {"chat clamps to the model", Provider::OpenAi, OpenAiApi::Chat, "gpt-lmh", Effort::Minimal, false, "low"},
        {"gateway responses: max becomes xhigh", Provider::DatabricksV2, OpenAiApi::Chat, "gpt-gw", Effort::Max, true, "xhigh"},
        {"gateway anthropic: minimal is dropped", Provider::DatabricksV2, OpenAiApi::Chat, "claude-gw", Effort::Minimal, false, "none"},
        {"openrouter sends it as is", Provider::OpenRouter, OpenAiApi::Chat, "vendor/model", Effort::XHigh, false, "xhigh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.provider, "", c.api);
        auto result = model_call(c.model, c.effort, c.is_final);
        ASSERT_TRUE(result) << fmt_agent_error(result.error());
        // The fake is kept across cases, so the newest request is the last one recorded.
        EXPECT_EQ(effort_sent(sent_body(fake->requests().size() - 1)), c.sent);
    }
}

// On the gateway, errors built from a status line gain the model name in parentheses in front;
// image-input and auth errors keep the bare body.
TEST_F(Dispatch, DatabricksV2ErrorsNameTheModel) {
    use(Provider::DatabricksV2);
    const std::string context(canned::kContextLengthText);
    struct Case {
        unsigned status;
        std::string body;
        AgentError expected;
    };
    const Case cases[] = {
        {400, context, {K::LlmContextExceeded, "(llama-gw) 400 Bad Request: " + context}},
        {404, "gone", {K::LlmModelNotFound, "(llama-gw) 404 Not Found: gone"}},
        {418, "tea", AgentError::llm("(llama-gw) 418 I'm a teapot: tea")},
        {404, "is not a multimodal model", {K::UnsupportedImageInput, "is not a multimodal model"}},
        {401, "who?", AgentError::llm_auth("who?")},
    };
    // Each case uses up every scripted answer, so nothing carries into the next case on the shared
    // fake.
    for (const auto& c : cases) {
        // A rejected token is renewed and the request made once more.
        for (int i = 0; i < (c.status == 401 ? 2 : 1); ++i)
            fake->script("/ai-gateway/mlflow/v1/chat/completions", zt::text_answer(c.status, c.body));
        auto result = model_call("llama-gw");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // Zero answers left shows the call used exactly what was scripted: two requests for a 401,
        // one otherwise.
        EXPECT_EQ(fake->answers_left("/ai-gateway/mlflow/v1/chat/completions"), 0u);
    }
}

// A rejected token is renewed once and the whole run made again; a static key comes back the same.
TEST_F(Dispatch, BearerRoutesRenewTheTokenOnceAfterARejection) {
    // Two 401s use both answers: the renewed attempt's rejection is what the caller sees, and no
    // third request is made.
    use(Provider::OpenAi);
    fake->script("/chat/completions", zt::text_answer(401, "first"));
    fake->script("/chat/completions", zt::text_answer(401, "second"));
    auto rejected = model_call("gpt-x");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), AgentError::llm_auth("second"));
    EXPECT_EQ(fake->requests().size(), 2u);

    // The first list holds the token handed out at first and the second the renewed one, as the
    // rejected "old" and the "Bearer new" header below show.
    auto source = std::make_shared<ScriptedCredential>(std::vector<TokenResult>{ScriptedCredential::secret("old")},
                                                       std::vector<TokenResult>{ScriptedCredential::secret("new")});
    // The source is swapped before use so the new client draws from it.
    credentials = source;
    use(Provider::Databricks);
    // A 403 triggers renewal too, and the source records "old" as the rejected token.
    fake->script("/serving-endpoints/ep/invocations", zt::text_answer(403, "expired"));
    fake->script("/serving-endpoints/ep/invocations", zt::json_answer(200, canned::chat_answer("renewed")));
    auto renewed = model_call("ep");
    ASSERT_TRUE(renewed) << fmt_agent_error(renewed.error());
    EXPECT_EQ(renewed->text, "renewed");
    EXPECT_EQ(source->rejected(), std::vector<std::string>{"old"});
    EXPECT_EQ(fake->requests().back().header("authorization"), "Bearer new");

    // When fetching the token itself fails, its error is returned and no request reaches the fake.
    credentials = std::make_shared<ScriptedCredential>(std::vector<TokenResult>{std::unexpected(AgentError::llm_auth("sign in"))},
                                                       std::vector<TokenResult>{ScriptedCredential::secret("x")});
    use(Provider::Databricks);
    const auto before = fake->requests().size();
    auto no_token = model_call("ep");
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error(), AgentError::llm_auth("sign in"));
    EXPECT_EQ(fake->requests().size(), before);
}

// After a 401, OpenRouter asks the source for a replacement key and tries once more only when the
// key differs.
TEST_F(Dispatch, OpenRouterReplacesARejectedKeyOnce) {
    struct Case {
        std::string_view name;
        std::vector<TokenResult> replacements;
        std::vector<zt::ScriptedAnswer> answers;
        std::size_t requests;
        std::expected<std::string, AgentError> outcome;
    };
    const zt::ScriptedAnswer unauthorized = zt::text_answer(401, "bad key");
    // The same key gives the static-key message after one request. key-2 leads to a second
    // request, which either succeeds or returns its own 401 body. A failed replacement returns the
    // source's error after one request.
    const Case cases[] = {
        {"the same key", {ScriptedCredential::secret("key-1")}, {unauthorized}, 1, std::unexpected(AgentError::llm_auth(kStaticKeyRejected))},
        {"a new key", {ScriptedCredential::secret("key-2")}, {unauthorized, zt::json_answer(200, canned::chat_answer("hi"))}, 2, "hi"},
        {"a new key, rejected too", {ScriptedCredential::secret("key-2")}, {unauthorized, zt::text_answer(401, "also bad")}, 2,
         std::unexpected(AgentError::llm_auth("also bad"))},
        {"no replacement", {std::unexpected(AgentError::llm_auth("store locked"))}, {unauthorized}, 1,
         std::unexpected(AgentError::llm_auth("store locked"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case keeps the request count exact.
        fake = zt::FakeProvider::start();
        credentials = std::make_shared<ScriptedCredential>(std::vector<TokenResult>{ScriptedCredential::secret("key-1")}, c.replacements);
        use(Provider::OpenRouter, "/api/v1");
        for (const auto& a : c.answers) fake->script("/api/v1/chat/completions", a);
        auto result = model_call("vendor/model");
        EXPECT_EQ(fake->requests().size(), c.requests);
        if (c.outcome) {
            ASSERT_TRUE(result) << fmt_agent_error(result.error());
            EXPECT_EQ(result->text, *c.outcome);
            // The successful retry carried the replacement key.
            EXPECT_EQ(fake->requests().back().header("authorization"), "Bearer key-2");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.outcome.error());
        }
    }
}

// In Auto mode, a chat 400 that asks for the Responses API is retried at /v1/responses within the
// same call. Every later call, summaries included, goes there directly.
TEST_F(Dispatch, InAutoModeAChatErrorAskingForTheResponsesApiSwitchesTheProcess) {
    // The error body is the provider's JSON error carrying the hint text, written compactly.
    const std::string hint = platform::json::write_compact(canned::openai_error(std::string(canned::kResponsesApiHintText)));
    use(Provider::OpenAi, "/v1", OpenAiApi::Auto);
    fake->script("/v1/chat/completions", zt::text_answer(400, hint));
    fake->script("/v1/responses", zt::json_answer(200, canned::responses_answer({canned::responses_message("via responses")})));
    auto first = model_call("gpt-x");
    ASSERT_TRUE(first) << fmt_agent_error(first.error());
    EXPECT_EQ(first->text, "via responses");
    auto second = model_call("gpt-x");
    ASSERT_TRUE(second);
    auto summarised = summary("gpt-x", 4096);
    ASSERT_TRUE(summarised);
    std::vector<std::string> paths;
    for (const auto& r : fake->requests()) paths.emplace_back(r.path());
    // One chat request comes first, then three to /v1/responses: the retried first call, the
    // second call and the summary.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/chat/completions", "/v1/responses", "/v1/responses", "/v1/responses"}));
    const auto switched = log.find("zorv_agent::llm",
                                   "openai: provider asked for the Responses API; routing subsequent OpenAI calls to "
                                   "/v1/responses for this process");
    // The warning is written once, for the first call only.
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].level, platform::log::Level::Warn);

    // With the Chat API chosen outright the error is the answer, and nothing switches.
    fake = zt::FakeProvider::start();
    use(Provider::OpenAi, "/v1", OpenAiApi::Chat);
    fake->script("/v1/chat/completions", zt::text_answer(400, hint));
    auto refused = model_call("gpt-x");
    ASSERT_FALSE(refused);
    // Chat mode returns the 400 as a plain llm error with status line and body, and leaves the
    // client's switch unset.
    EXPECT_EQ(refused.error(), AgentError::llm("400 Bad Request: " + hint));
    EXPECT_FALSE(client->responses_api_required.required());
    EXPECT_EQ(fake->requests().size(), 1u);
}

// OpenRouter, whose body carries the effort as it was given.
TEST_F(Dispatch, ARejectedEffortIsRetriedWithANamedLevelThenWithoutAndRemembered) {
    // Builds a 400 whose JSON error names reasoning.effort as its param and carries the given
    // message.
    auto rejection = [](std::string message) {
        return zt::json_answer(400, canned::openai_error(std::move(message), {}, {}, "reasoning.effort"));
    };
    const zt::ScriptedAnswer ok = zt::json_answer(200, canned::chat_answer("done"));
    const zt::ScriptedAnswer names_low_medium = rejection("Unsupported value. Supported values are: 'low' and 'medium'.");
    const zt::ScriptedAnswer names_low = rejection("Unsupported value. Supported values are: 'low'.");
    const zt::ScriptedAnswer names_nothing = rejection("This reasoning effort is not available.");
    struct Case {
        std::string_view name;
        std::optional<Effort> configured;
        std::vector<zt::ScriptedAnswer> answers;
        std::vector<std::string> efforts_sent;  // per request; "none" for no reasoning member
        std::vector<std::string> retry_with;    // the warnings' field
        bool succeeds;
        std::vector<std::string> next_call;     // the efforts a later request of the model sends
    };
    // High, rejected with 'low' and 'medium' named, is retried with medium. A second rejection
    // naming only 'low' drops the effort rather than trying low, and a third rejection is
    // returned. Max, rejected with low, medium and high named, is retried with high, which is
    // remembered for the next call. Without a configured effort the first rejection is returned.
    const Case cases[] = {
        {"a named level, then none", Effort::High, {names_low_medium, names_low, ok}, {"high", "medium", "none"},
         {"medium", "omitted"}, true, {"none"}},
        {"nothing named", Effort::High, {names_nothing, ok}, {"high", "none"}, {"omitted"}, true, {"none"}},
        {"a substitute remembered", Effort::Max, {rejection("Supported values are low, medium, high"), ok}, {"max", "high"},
         {"high"}, true, {"high"}},
        {"the third rejection is the answer", Effort::High, {names_low_medium, names_low, names_low}, {"high", "medium", "none"},
         {"medium", "omitted"}, false, {"none"}},
        {"no configured effort", std::nullopt, {names_low}, {"none"}, {}, false, {"none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = zt::FakeProvider::start();
        use(Provider::OpenRouter);
        // The fallback reads the effort from configuration, so it is set here after use rebuilt
        // the config.
        config.thinking_effort = c.configured;
        log.clear();
        for (const auto& a : c.answers) fake->script("/chat/completions", a);
        auto result = effort_call("vendor/model");
        EXPECT_EQ(result.has_value(), c.succeeds);
        // Even when no effort was sent, the failure keeps the LlmUnsupportedEffort kind.
        if (!c.succeeds) {
            EXPECT_EQ(result.error().kind, K::LlmUnsupportedEffort);
        }
        // Lists the effort of each request from index `from` on, with "none" where the body has no
        // reasoning member.
        auto efforts = [&](std::size_t from) {
            std::vector<std::string> out;
            const auto requests = fake->requests();
            for (std::size_t i = from; i < requests.size(); ++i) {
                const auto body = parse_json(requests[i].body);
                const auto* r = body.as_object().if_contains("reasoning");
                out.push_back(r ? std::string(r->at("effort").as_string()) : "none");
            }
            return out;
        };
        EXPECT_EQ(efforts(0), c.efforts_sent);
        std::vector<std::string> retry_with;
        // There is one warning per fallback step, each naming the model and the level tried next,
        // or "omitted" when the effort is dropped.
        for (const auto& w : log.find("zorv_agent::llm", "llm: provider rejected the reasoning effort; retrying with a supported level")) {
            EXPECT_EQ(w.field("model"), "vendor/model");
            retry_with.push_back(*w.field("retry_with"));
        }
        EXPECT_EQ(retry_with, c.retry_with);
        // A later call of the same model sends the remembered effort straight away, in a single
        // request.
        const auto before = fake->requests().size();
        fake->script("/chat/completions", ok);
        ASSERT_TRUE(effort_call("vendor/model"));
        EXPECT_EQ(efforts(before), c.next_call);
    }
}

// The subscription sends the configured Max unchanged, without fitting it to gpt-lmh.
TEST_F(Dispatch, TheSubscriptionSendsTheEffortAsConfigured) {
    use(Provider::OpenAiSubscription);
    config.thinking_effort = Effort::Max;
    fake->script("/v1/responses", sse_ok());
    auto result = effort_call("gpt-lmh");
    ASSERT_TRUE(result) << fmt_agent_error(result.error());
    EXPECT_EQ(sent_body(0).at("reasoning").at("effort"), "max");
}

// Compares each provider's summary body byte for byte, with keys sorted and the limit in its own
// field.
TEST_F(Dispatch, SummaryBodiesByProvider) {
    struct Case {
        std::string_view name;
        Provider provider;
        OpenAiApi api;
        std::string model;
        std::uint32_t limit;
        std::string path;
        zt::ScriptedAnswer answer;
        std::string body;  // sorted
    };
    const zt::ScriptedAnswer chat = zt::json_answer(200, canned::chat_answer("summary"));
    const zt::ScriptedAnswer anthropic = zt::json_answer(200, canned::anthropic_answer({canned::anthropic_text("summary")}));
    const zt::ScriptedAnswer responses = zt::json_answer(200, canned::responses_answer({canned::responses_message("summary")}));
    const zt::ScriptedAnswer plan = zt::sse_answer({zt::sse_json(canned::event_completed(canned::responses_answer({canned::responses_message("summary")})))});
    const std::string anthropic_body =
        R"({"max_tokens":4096,"messages":[{"content":[{"text":"conv","type":"text"}],"role":"user"}],"model":"M","system":"sys"})";
    // The limit's field differs by API: max_tokens for Anthropic, max_completion_tokens for chat
    // and max_output_tokens for Responses. OpenRouter doubles it, so 8192 gives max_tokens 16384,
    // and puts the limit itself on excluded reasoning. Databricks leaves the model out. The
    // subscription sends the input as a message list, with store false, stream true and no limit.
    const Case cases[] = {
        {"anthropic", Provider::Anthropic, OpenAiApi::Auto, "M", 4096, "/v1/messages", anthropic, anthropic_body},
        {"openai chat", Provider::OpenAi, OpenAiApi::Chat, "M", 4096, "/chat/completions", chat,
         R"({"max_completion_tokens":4096,"messages":[{"content":"sys","role":"system"},{"content":"conv","role":"user"}],"model":"M","stream":false})"},
        {"openai responses", Provider::OpenAi, OpenAiApi::Responses, "M", 4096, "/responses", responses,
         R"({"input":"conv","instructions":"sys","max_output_tokens":4096,"model":"M"})"},
        {"databricks", Provider::Databricks, OpenAiApi::Chat, "ep", 100, "/serving-endpoints/ep/invocations", chat,
         R"({"max_completion_tokens":100,"messages":[{"content":"sys","role":"system"},{"content":"conv","role":"user"}],"stream":false})"},
        {"databricks v2, anthropic route", Provider::DatabricksV2, OpenAiApi::Chat, "claude-gw", 4096,
         "/ai-gateway/anthropic/v1/messages", anthropic,
         R"({"max_tokens":4096,"messages":[{"content":[{"text":"conv","type":"text"}],"role":"user"}],"model":"claude-gw","system":"sys"})"},
        {"databricks v2, responses route", Provider::DatabricksV2, OpenAiApi::Chat, "gpt-gw", 4096, "/ai-gateway/openai/v1/responses",
         responses, R"({"input":"conv","instructions":"sys","max_output_tokens":4096,"model":"gpt-gw"})"},
        {"openrouter", Provider::OpenRouter, OpenAiApi::Chat, "vendor/model", 8192, "/chat/completions", chat,
         R"({"max_tokens":16384,"messages":[{"content":"sys","role":"system"},{"content":"conv","role":"user"}],"model":"vendor/model","reasoning":{"exclude":true,"max_tokens":8192},"stream":false})"},
        {"subscription", Provider::OpenAiSubscription, OpenAiApi::Responses, "gpt", 4096, "/v1/responses", plan,
         R"({"input":[{"content":"conv","role":"user"}],"instructions":"sys","model":"gpt","store":false,"stream":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.provider, "", c.api);
        log.clear();
        fake->script(c.path, c.answer);
        auto text = summary(c.model, c.limit);
        ASSERT_TRUE(text) << fmt_agent_error(text.error());
        EXPECT_EQ(*text, "summary");
        const auto sent = fake->requests().back();
        EXPECT_EQ(sent.path(), c.path);
        EXPECT_EQ(sent.body, c.body);
        // Summaries write no "call completed" line.
        EXPECT_TRUE(log.find("zorv_agent::llm", "llm: call completed").empty());
    }
}

// The subscription's API is fixed by its configuration, whatever OPENAI_COMPAT_API says.
TEST_F(Dispatch, TheSubscriptionSummaryIsAResponsesBodyEvenWithChatChosen) {
    // Only these three variables are set; the lookup returns nothing for any other name.
    std::map<std::string, std::string> env = {{"ZORV_AGENT_PROVIDER", "openai-subscription"},
                                              {"OPENAI_COMPAT_MODEL", "gpt"},
                                              {"OPENAI_COMPAT_API", "chat"}};
    auto loaded = config_from_env([&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_TRUE(loaded) << loaded.error();
    // use builds the client against the fake before config is replaced with the loaded one. The
    // request still reaches the fake because the subscription goes to the client's origin.
    use(Provider::OpenAiSubscription);
    config = *loaded;
    fake->script("/v1/responses", zt::sse_answer({zt::sse_json(canned::event_completed(canned::responses_answer({canned::responses_message("s")})))}));
    auto text = summary("gpt", 4096);
    ASSERT_TRUE(text) << fmt_agent_error(text.error());
    EXPECT_EQ(fake->requests().back().path(), "/v1/responses");
    // The body carries instructions, so it is a Responses body despite chat being chosen.
    EXPECT_TRUE(sent_body(0).as_object().contains("instructions"));
}

// A 503 is retried, and the second answer's text is returned.
TEST_F(Dispatch, SummaryFailuresKeepTheirTextAndRetriesWait) {
    use(Provider::Anthropic);
    fake->script("/v1/messages", zt::text_answer(503, "busy"));
    fake->script("/v1/messages", zt::json_answer(200, canned::anthropic_answer({canned::anthropic_text("after a wait")})));
    auto text = summary("M", 4096);
    ASSERT_TRUE(text) << fmt_agent_error(text.error());
    EXPECT_EQ(*text, "after a wait");
    // Exactly one pause was recorded on the clock, so the retry waited once.
    EXPECT_EQ(clock.delays(testing::is_pause).size(), 1u);

    use(Provider::DatabricksV2);
    fake->script("/ai-gateway/mlflow/v1/chat/completions", zt::text_answer(400, std::string(canned::kContextLengthText)));
    auto failed = summary("llama-gw", 4096);
    ASSERT_FALSE(failed);
    // Unlike the model call, the gateway summary's context error has no model name in front.
    EXPECT_EQ(failed.error(), (AgentError{K::LlmContextExceeded, "400 Bad Request: " + std::string(canned::kContextLengthText)}));
}

// A redirect to another origin carries no credential.
TEST_F(Dispatch, ARedirectToAnotherOriginDropsTheCredentials) {
    // A second fake listens on another port, so it is a different origin from the first.
    auto elsewhere = zt::FakeProvider::start();
    struct Case {
        Provider provider;
        std::string path;
        zt::ScriptedAnswer answer;
    };
    const Case cases[] = {
        {Provider::Anthropic, "/v1/messages", zt::json_answer(200, canned::anthropic_answer({canned::anthropic_text("moved")}))},
        {Provider::OpenRouter, "/chat/completions", zt::json_answer(200, canned::chat_answer("moved"))},
        {Provider::OpenAi, "/chat/completions", zt::json_answer(200, canned::chat_answer("moved"))},
    };
    for (const auto& c : cases) {
        use(c.provider);
        zt::ScriptedAnswer redirect = zt::text_answer(307, "");
        // The 307 points the client at the same path on the other origin.
        redirect.headers.emplace_back("Location", elsewhere->base_url() + c.path);
        fake->script(c.path, redirect);
        elsewhere->script(c.path, c.answer);
        auto result = model_call("m");
        ASSERT_TRUE(result) << fmt_agent_error(result.error());
        EXPECT_EQ(result->text, "moved");
        const auto arrived = elsewhere->requests().back();
        // Neither credential header reaches the other origin, while the content type and the POST
        // method are kept.
        EXPECT_FALSE(arrived.header("authorization"));
        EXPECT_FALSE(arrived.header("x-api-key"));
        EXPECT_EQ(arrived.header("content-type"), "application/json");
        EXPECT_EQ(arrived.method, "POST");
    }
}

}  // namespace
}  // namespace zorv::agent
