// The ChatGPT-subscription request: the rewritten body, the event-stream reader fed at arbitrary
// splits, the failure mappings, and the streamed request against the fake provider (renewal, time
// limits, the overall deadline).
#include <gtest/gtest.h>

#include "llm/routes.hpp"
#include "llm/subscription.hpp"
#include "support/llm_fixtures.hpp"
#include "support/provider_harness.hpp"

#include <zorv/platform/json.hpp>

#include <boost/asio/ip/tcp.hpp>

namespace zorv::agent {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace zt = zorv::testing;
namespace canned = zorv::testing::canned;
using namespace std::chrono_literals;
using testing::drive;
using testing::is_any;

// The default time picker: it never advances the recording clock, so no limit can pass while a
// request is driven.
bool never(platform::Clock::duration) { return false; }
using testing::parse_json;
using testing::RecordingClock;
using testing::ScriptedCredential;
using testing::sorted;
using K = AgentError::Kind;

const std::string kSignIn = "ChatGPT plan rejected the sign-in; sign in again in Settings \u203a Models \u203a Providers";
// The usage-limit text ends with the usage settings URL constant, so the expected errors below
// must build it the same way.
const std::string kUsageLimit =
    "ChatGPT plan usage limit for apps like Zorv reached; try again after it resets. Manage usage: " +
    std::string(kChatGptUsageSettingsUrl);

TEST(SubscriptionRequestBody, RewritesForTheSubscriptionBackend) {
    struct Case {
        std::string_view name;
        std::string_view body;
        std::string_view expected;
    };
    // The rewrite drops the sampling, truncation, user, metadata and previous-response members and
    // forces store false and stream true. It turns a string input into one user message, renames
    // the system role to developer, and gives bare function_call items the "zorv" namespace.
    // Function tools are folded, in order, into one trailing namespace tool. Non-object items and
    // a non-object body pass through untouched.
    const Case cases[] = {
        {"dropped members, store and stream",
         R"({"model":"gpt","temperature":0.2,"max_output_tokens":10,"user":"u","metadata":{},"top_p":1,"truncation":"auto",
             "previous_response_id":"r","store":true,"stream":false,"reasoning":{"effort":"high"},"instructions":"sys"})",
         R"({"instructions":"sys","model":"gpt","reasoning":{"effort":"high"},"store":false,"stream":true})"},
        {"text input", R"({"input":"hello"})",
         R"({"input":[{"content":"hello","role":"user"}],"store":false,"stream":true})"},
        {"input items",
         R"({"input":[{"role":"system","content":"s"},{"type":"function_call","name":"f"},
             {"type":"function_call","name":"g","namespace":"other"},3]})",
         R"({"input":[{"content":"s","role":"developer"},{"name":"f","namespace":"zorv","type":"function_call"},
             {"name":"g","namespace":"other","type":"function_call"},3],"store":false,"stream":true})"},
        {"function tools grouped after the others",
         R"({"tools":[{"type":"function","name":"a"},{"type":"web_search"},{"type":"function","name":"b"}]})",
         R"({"store":false,"stream":true,"tools":[{"type":"web_search"},{"description":"Zorv agent tools.","name":"zorv",
             "tools":[{"name":"a","type":"function"},{"name":"b","type":"function"}],"type":"namespace"}]})"},
        {"no function tools", R"({"tools":[{"type":"web_search"}]})",
         R"({"store":false,"stream":true,"tools":[{"type":"web_search"}]})"},
        {"not an object", R"([1,2])", R"([1,2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are sorted, so the rewrite may emit members in any order.
        EXPECT_EQ(sorted(subscription_request_body(parse_json(c.body))), sorted(parse_json(c.expected)));
    }
}

// The whole stream in one text; every two-piece split, and one byte at a time, give the same result.
PlanStreamStep feed_split(std::string_view stream, std::size_t cut) {
    PlanStreamParser parser;
    // The same parser feeds both pieces, so a line or event cut at the split carries over in its
    // buffer. An error or a finished response from the first piece ends the feed early.
    auto first = feed_plan_stream(parser, stream.substr(0, cut));
    if (!first || *first) return first;
    return feed_plan_stream(parser, stream.substr(cut));
}

PlanStreamStep feed_bytes(std::string_view stream) {
    PlanStreamParser parser;
    for (char c : stream) {
        // One byte at a time, stopping at the first error or finished response. nullopt means the
        // stream never finished.
        auto step = feed_plan_stream(parser, std::string_view(&c, 1));
        if (!step || *step) return step;
    }
    return std::nullopt;
}

TEST(FeedPlanStream, AnySplitAndEitherLineEndGiveTheSameResponse) {
    const json::value first = canned::responses_message("first");
    const json::value second = canned::responses_function_call({"c1", "read", json::object{{"path", "a"}}});
    // Items arrive out of order (index 1 before 0) and the text delta is ignored. The final
    // completed event carries an empty output, yet the result lists [first, second] by
    // output_index with the completed event's usage. So the items come from the output_item.done
    // events.
    const std::vector<zt::SseEvent> events = {
        zt::SseEvent{"{\"type\":\"response.created\"}", "response.created"},
        zt::sse_json(canned::event_output_item_done(1, second)),
        zt::SseEvent{"{\"type\":\"response.output_text.delta\",\"delta\":\"fi\"}", ""},
        zt::sse_json(canned::event_output_item_done(0, first)),
        zt::sse_json(canned::event_completed(canned::responses_answer({}, "completed", {}, canned::Usage{10, 5, {}, {}, 15}))),
    };
    json::value expected = canned::responses_answer({first, second}, "completed", {}, canned::Usage{10, 5, {}, {}, 15});
    for (bool crlf : {false, true}) {
        // A leading comment line must be skipped, and data after the completed event must not
        // change a result already returned.
        const std::string stream = ": keep-alive\n" + zt::sse_text(events, crlf) + "data: ignored after the end\n\n";
        SCOPED_TRACE(crlf ? "CRLF" : "LF");
        // Cuts run from 0 to the full length inclusive, so an empty first or empty second piece is
        // also covered.
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            auto step = feed_split(stream, cut);
            ASSERT_TRUE(step && *step) << "cut at " << cut;
            ASSERT_EQ(sorted(**step), sorted(expected)) << "cut at " << cut;
        }
        auto bytewise = feed_bytes(stream);
        ASSERT_TRUE(bytewise && *bytewise);
        EXPECT_EQ(sorted(**bytewise), sorted(expected));
    }
}

TEST(FeedPlanStream, EventsAndTheirOutcomes) {
    const json::value item = canned::responses_message("kept");
    const std::string incomplete_max =
        platform::json::write_compact(canned::event_incomplete(canned::responses_answer({item}, "incomplete", "max_output_tokens")));
    const std::string incomplete_filter =
        platform::json::write_compact(canned::event_incomplete(canned::responses_answer({}, "incomplete", "content_filter")));
    const std::string completed_with_output = platform::json::write_compact(canned::event_completed(canned::responses_answer({item})));
    const std::string context_error = platform::json::write_compact(
        json::object{{"type", "error"}, {"error", {{"message", "Your input exceeds the context window of this model"}}}});
    struct Case {
        std::string_view name;
        std::string stream;
        // An error, nullopt while the stream still waits for more, or the sorted JSON of the
        // finished response.
        std::expected<std::optional<std::string>, AgentError> expected;  // the final response, sorted
    };
    // Data lines join into one event, and "data:" works with or without a space. [DONE] before
    // completion is an error. Unterminated input just waits. A completed response with no
    // collected items keeps its own output, or gets [] when it has none. Only completed, or
    // incomplete at max_output_tokens, succeed; other statuses fail. Failure codes and
    // context-window messages map to the kinds checked below. An item with a negative index is
    // ignored.
    const Case cases[] = {
        {"two data lines make one event",
         "data: {\"type\":\"response.completed\",\ndata:\"response\":{\"status\":\"completed\",\"output\":[1]}}\n\n",
         std::optional<std::string>(R"({"output":[1],"status":"completed"})")},
        {"[DONE] with a blank", "data: [DONE]\n\n", std::unexpected(AgentError::llm("ChatGPT plan stream ended without a completed response"))},
        {"[DONE] without", "data:[DONE]\r\n", std::unexpected(AgentError::llm("ChatGPT plan stream ended without a completed response"))},
        {"an unfinished event", "data: {\"type\":\"response.completed\"", std::optional<std::string>()},
        {"data that is not JSON", "data: {oops\n\n", std::unexpected(AgentError::llm("invalid ChatGPT plan event"))},
        {"completed keeps its own output", "data: " + completed_with_output + "\n\n",
         std::optional<std::string>(sorted(canned::responses_answer({item})))},
        {"completed with another status", "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"failed\"}}\n\n",
         std::unexpected(AgentError::llm("ChatGPT plan request failed or did not complete"))},
        {"incomplete at the output limit", "data: " + incomplete_max + "\n\n",
         std::optional<std::string>(sorted(canned::responses_answer({item}, "incomplete", "max_output_tokens")))},
        {"incomplete for another reason", "data: " + incomplete_filter + "\n\n",
         std::unexpected(AgentError::llm("ChatGPT plan request failed or did not complete"))},
        {"failed with the usage limit", "data: " + platform::json::write_compact(canned::event_failed(std::string(canned::kUsageLimitCode))) + "\n\n",
         std::unexpected(AgentError::llm(kUsageLimit))},
        {"error with the scope code", "data: " + platform::json::write_compact(canned::event_error(std::string(canned::kScopeNotAuthorizedCode))) + "\n\n",
         std::unexpected(AgentError::llm_auth(kSignIn))},
        {"error naming the context window", "data: " + context_error + "\n\n",
         std::unexpected(AgentError{K::LlmContextExceeded, "ChatGPT plan context window exceeded"})},
        {"an item without an index is ignored",
         "data: {\"type\":\"response.output_item.done\",\"output_index\":-1,\"item\":{}}\n\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n",
         std::optional<std::string>(R"({"output":[],"status":"completed"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlanStreamParser parser;
        auto step = feed_plan_stream(parser, c.stream);
        if (!c.expected) {
            ASSERT_FALSE(step);
            EXPECT_EQ(step.error(), c.expected.error());
        } else if (!*c.expected) {
            ASSERT_TRUE(step);
            EXPECT_FALSE(*step);
        } else {
            ASSERT_TRUE(step && *step);
            EXPECT_EQ(sorted(**step), **c.expected);
        }
    }
}

TEST(FeedPlanStream, SixteenMiBInAllAndNotOneByteMore) {
    PlanStreamParser parser;
    // Each comment line is 1 + 1022 + 1 = 1024 bytes. The loop therefore fills the limit exactly,
    // provided kMaxPlanStreamBytes is a multiple of 1024, which the equality at the next check
    // requires.
    const std::string comment = ":" + std::string(1022, 'x') + "\n";  // 1 KiB lines that carry nothing
    for (std::size_t i = 0; i < kMaxPlanStreamBytes / comment.size(); ++i) ASSERT_EQ(feed_plan_stream(parser, comment), std::nullopt);
    EXPECT_EQ(parser.total_received, kMaxPlanStreamBytes);
    // Comment lines are consumed whole, so the line buffer is empty once the limit is reached. The
    // next byte alone is enough to fail.
    EXPECT_TRUE(parser.line.empty());
    auto over = feed_plan_stream(parser, "x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), AgentError::llm("ChatGPT plan response too large"));
}

TEST(PlanErrors, CodesStatusesAndTexts) {
    auto code = [](std::string c, std::optional<std::string> param = {}) {
        // Builds an error event with the given code, the message "x" and an optional param.
        return platform::json::write_compact(canned::event_error(std::move(c), "x", std::move(param)));
    };
    const std::string sharing_msg = "ChatGPT plan usage could not be checked; retry later";
    struct CodeCase {
        std::string text;
        std::optional<AgentError> expected;
    };
    // Sign-in codes give an auth error; ineligible accounts give a different auth error.
    // Unavailable user or usage asks for a later retry. An unsupported capability names its param
    // only when printable_param accepts it: "web search" with its space falls back to "this
    // request". A failed event and response.error.code (when "error" is null) are also read.
    // Unknown codes, non-string codes and non-JSON give nullopt.
    const CodeCase codes[] = {
        {code("chatpass_v2_scope_not_authorized"), AgentError::llm_auth(kSignIn)},
        {code("subscription_sharing_invalid_user"), AgentError::llm_auth(kSignIn)},
        {code("chatpass_v2_invalid_authorization_context"), AgentError::llm_auth(kSignIn)},
        {code("subscription_sharing_user_not_eligible"), AgentError::llm_auth("ChatGPT plan use is not available for this account or workspace")},
        {code("subscription_sharing_user_unavailable"), AgentError::llm(sharing_msg)},
        {code("subscription_sharing_usage_unavailable"), AgentError::llm(sharing_msg)},
        {code("subscription_sharing_route_not_supported"), AgentError::llm("ChatGPT plan does not support this request route")},
        {code("subscription_sharing_usage_limit_exceeded"), AgentError::llm(kUsageLimit)},
        {code("subscription_sharing_unsupported_capability", "tools"), AgentError::llm("ChatGPT plan does not support this tools")},
        {code("subscription_sharing_unsupported_capability", "web search"), AgentError::llm("ChatGPT plan does not support this request")},
        {code("subscription_sharing_unsupported_capability", std::string(81, 'p')), AgentError::llm("ChatGPT plan does not support this request")},
        {code("subscription_sharing_unsupported_capability"), AgentError::llm("ChatGPT plan does not support this request")},
        {platform::json::write_compact(canned::event_failed("subscription_sharing_usage_limit_exceeded")), AgentError::llm(kUsageLimit)},
        {R"({"error":null,"response":{"error":{"code":"subscription_sharing_route_not_supported"}}})",
         AgentError::llm("ChatGPT plan does not support this request route")},
        {code("rate_limit_exceeded"), std::nullopt},
        {R"({"error":{"code":7}})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : codes) EXPECT_EQ(plan_error_from_code(c.text), c.expected) << c.text;

    struct StatusCase {
        unsigned status;
        std::string body;
        AgentError expected;
    };
    const StatusCase statuses[] = {
        {429, code("subscription_sharing_usage_limit_exceeded"), AgentError::llm(kUsageLimit)},
        {429, "{}", AgentError::llm("ChatGPT plan is busy; retry shortly")},
        {400, std::string(canned::kContextLengthText), {K::LlmContextExceeded, "ChatGPT plan context window exceeded"}},
        {400, "is not a multimodal model", {K::UnsupportedImageInput, "ChatGPT plan model does not accept this image input"}},
        {400, "bad", AgentError::llm("ChatGPT plan request failed or did not complete")},
        {404, "no such thing", {K::LlmModelNotFound, "ChatGPT plan model not found"}},
        {401, "{}", AgentError::llm_auth(kSignIn)},
        {403, "{}", AgentError::llm_auth("ChatGPT plan use is not permitted for this account or region")},
        {503, "{}", AgentError::llm("ChatGPT plan is temporarily unavailable; retry later")},
        {502, "upstream said something", AgentError::llm("ChatGPT plan HTTP 502")},
    };
    for (const auto& c : statuses) EXPECT_EQ(plan_error_from_status(c.status, c.body), c.expected) << c.status << " " << c.body;

    const std::string effort = R"({"error":{"message":"Unsupported value for reasoning.effort. Supported values are: 'low', 'high' and 'medium'.","param":"reasoning.effort"}})";
    // The supported values are taken from the quoted list in the message, so "'low', 'high' and
    // 'medium'" becomes "low, high, medium".
    EXPECT_EQ(plan_error_from_text(effort, true),
              (AgentError{K::LlmUnsupportedEffort, "ChatGPT plan rejected the reasoning effort; supported values: low, high, medium"}));

    // printable_param accepts ASCII text of up to 80 characters, including the empty string and
    // punctuation. It rejects 81 characters, non-ASCII bytes, control characters such as a tab,
    // and a missing value.
    EXPECT_EQ(printable_param(std::string_view("")), "");
    EXPECT_EQ(printable_param(std::string_view("a!~")), "a!~");
    EXPECT_EQ(printable_param(std::string(80, 'p')), std::string(80, 'p'));
    EXPECT_EQ(printable_param(std::string(81, 'p')), std::nullopt);
    EXPECT_EQ(printable_param(std::string_view("caf\xC3\xA9")), std::nullopt);
    EXPECT_EQ(printable_param(std::string_view("a\tb")), std::nullopt);
    EXPECT_EQ(printable_param(std::nullopt), std::nullopt);
}

class PlanRequest : public ::testing::Test {
protected:
    platform::Runtime rt{2};
    RecordingClock clock;
    std::unique_ptr<zt::FakeProvider> fake = zt::FakeProvider::start();
    // The first scripted token is tok-1 and the renewed token is tok-2, so the headers show which
    // attempt sent them.
    std::shared_ptr<ScriptedCredential> credentials =
        std::make_shared<ScriptedCredential>(std::vector<TokenResult>{ScriptedCredential::secret("tok-1")},
                                             std::vector<TokenResult>{ScriptedCredential::secret("tok-2")});
    // The client uses the recording clock, so time limits pass only when the driver moves it.
    std::shared_ptr<ProviderClient> client = testing::client_for(Provider::OpenAiSubscription, clock, credentials);
    AgentConfig config = [] {
        AgentConfig c;
        c.provider = Provider::OpenAiSubscription;
        return c;
    }();
    // The body is already in subscription form, so the bytes sent are its compact sorted form
    // unchanged.
    const json::value body = parse_json(R"({"model":"gpt","input":[],"stream":true,"store":false})");

    // Moves the clock only when told to: a limit passed before the answer arrives would test nothing.
    std::expected<json::value, AgentError> request(const std::function<bool(platform::Clock::duration)>& pick = never) {
        return drive<std::expected<json::value, AgentError>>(rt, clock, [this]() -> asio::awaitable<std::expected<json::value, AgentError>> {
            // drive runs this coroutine on rt and asks pick, with each pending wait, whether to
            // move the recording clock past it.
            co_return co_await stream_plan_request(fake->base_url() + "/v1/responses", *client, config, body);
        }, pick);
    }
};

TEST_F(PlanRequest, SendsTheTokenAndReadsTheStream) {
    auto result = request();
    ASSERT_TRUE(result) << fmt_agent_error(result.error());
    EXPECT_EQ(sorted(*result), sorted(canned::responses_answer({canned::responses_message("ok")})));
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> names;
    // Only these three headers are collected, in arrival order, which checks that authorization is
    // sent before Accept and content-type.
    for (const auto& [name, value] : requests[0].headers)
        if (name == "authorization" || name == "Accept" || name == "content-type") names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "Accept", "content-type"}));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(requests[0].body, R"({"input":[],"model":"gpt","store":false,"stream":true})");
}

TEST_F(PlanRequest, OneRenewalAfterA401) {
    // One scripted 401 rejects tok-1 and retries once with the renewed tok-2; the retry then gets
    // the default answer.
    fake->script("/v1/responses", zt::text_answer(401, "{}"));
    auto renewed = request();
    ASSERT_TRUE(renewed) << fmt_agent_error(renewed.error());
    auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-2");
    EXPECT_EQ(credentials->rejected(), std::vector<std::string>{"tok-1"});

    fake->script("/v1/responses", zt::text_answer(401, "{}"));
    fake->script("/v1/responses", zt::text_answer(401, "{}"));
    // Two 401s in a row are not renewed a second time; the request ends with the sign-in error.
    // That makes 4 requests over both runs.
    auto twice = request();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), AgentError::llm_auth(kSignIn));
    EXPECT_EQ(fake->requests().size(), 4u);
}

TEST_F(PlanRequest, CredentialFailuresPassThrough) {
    credentials = std::make_shared<ScriptedCredential>(std::vector<TokenResult>{std::unexpected(AgentError::llm_auth("sign in first"))},
                                                       std::vector<TokenResult>{ScriptedCredential::secret("x")});
    // The client kept the pointer it was built with, so reassigning the fixture member alone would
    // not reach it.
    client->credentials = credentials;
    // The token error comes back unchanged, before any HTTP request is sent.
    auto no_token = request();
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error(), AgentError::llm_auth("sign in first"));
    EXPECT_TRUE(fake->requests().empty());

    client->credentials = std::make_shared<ScriptedCredential>(
        std::vector<TokenResult>{ScriptedCredential::secret("tok-1")},
        std::vector<TokenResult>{std::unexpected(AgentError::llm("refresh: network down"))});
    fake->script("/v1/responses", zt::text_answer(401, "{}"));
    // The renewal's own error is returned rather than the 401 mapping.
    auto no_renewal = request();
    ASSERT_FALSE(no_renewal);
    EXPECT_EQ(no_renewal.error(), AgentError::llm("refresh: network down"));
}

TEST_F(PlanRequest, FailuresOfTheExchange) {
    // Binding port 0 then closing the acceptor yields a local port with nothing listening, so the
    // connection is refused.
    asio::ip::tcp::acceptor closed(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/v1/responses";
    closed.close();
    auto connection = drive<std::expected<json::value, AgentError>>(rt, clock, [&]() -> asio::awaitable<std::expected<json::value, AgentError>> {
        co_return co_await stream_plan_request(refused, *client, config, body);
    }, never);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), AgentError::llm("ChatGPT plan connection failed"));

    zt::ScriptedAnswer silent = zt::sse_answer({});
    // With the head delayed an hour, only moving the recording clock (is_any) can end the wait,
    // giving "timed out".
    silent.delay_before_head = std::chrono::hours(1);
    // One item and no completed event: the body ends cleanly, but too early.
    zt::ScriptedAnswer short_stream = zt::sse_answer({zt::sse_json(canned::event_output_item_done(0, canned::responses_message("a")))});
    zt::ScriptedAnswer usage = zt::json_answer(429, canned::openai_error("limit", {}, json::value(canned::kUsageLimitCode)));
    struct Case {
        std::string_view name;
        zt::ScriptedAnswer answer;
        AgentError expected;
        bool pass_the_limit = false;
    };
    const Case cases[] = {
        {"the stream ends early", short_stream, AgentError::llm("ChatGPT plan stream ended before completion")},
        {"usage limit", usage, AgentError::llm(kUsageLimit)},
        {"a 502", zt::text_answer(502, "bad gateway"), AgentError::llm("ChatGPT plan HTTP 502")},
        // Last: its limit may pass before the fake has taken the answer.
        {"no head", silent, AgentError::llm("ChatGPT plan request timed out"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->script("/v1/responses", c.answer);
        auto result = request(c.pass_the_limit ? is_any : never);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
    // A body that stops partway, on a connection the fake then drops.
    fake = zt::FakeProvider::start();
    fake->script("/v1/responses", short_stream);
    fake->fail_at(zt::FailAt{2, zt::FailAt::Kind::Drop, 503, {}});
    auto interrupted = request();
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), AgentError::llm("ChatGPT plan stream interrupted"));
}

// Real time, with a limit of one second: the chunk wait and the overall deadline.
class PlanRequestInRealTime : public PlanRequest {
protected:
    PlanRequestInRealTime() {
        // The real clock makes the one-second limit pass by actually waiting.
        client->clock = &platform::system_clock();
        config.llm_timeout = 1s;
    }
};

TEST_F(PlanRequestInRealTime, EachChunkWaitsOneLimit) {
    zt::ScriptedAnswer stalled = zt::sse_answer({zt::sse_json(canned::event_output_item_done(0, canned::responses_message("a"))),
                                                 zt::sse_json(canned::event_completed(canned::responses_answer({})))});
    // The fake sends half the body and then stops, so the wait for the next chunk runs out and
    // gives "stream timed out".
    stalled.stall_after_bytes = stalled.body.size() / 2;
    fake->script("/v1/responses", stalled);
    auto result = request();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AgentError::llm("ChatGPT plan stream timed out"));
}

TEST_F(PlanRequestInRealTime, OneDeadlineOverTheWholeRequestWhileChunksStillArrive) {
    // At 60 deltas spaced 50ms apart, each chunk arrives well within the one-second chunk limit,
    // but the whole stream takes about 3 s.
    std::vector<zt::SseEvent> deltas(60, zt::SseEvent{R"({"type":"response.output_text.delta","delta":"x"})", ""});
    zt::ScriptedAnswer slow = zt::sse_answer(deltas);
    slow.delay_between_pieces = 50ms;
    fake->script("/v1/responses", slow);
    const auto started = std::chrono::steady_clock::now();
    auto result = drive<JsonResult>(rt, clock, [this]() -> asio::awaitable<JsonResult> {
        AgentConfig cfg = config;
        // Pointing the subscription origin at the fake sends run_bearer_request's "/responses"
        // path through the same streamed plan request.
        client->subscription_origin = fake->base_url();
        co_return co_await run_bearer_request(*client, cfg, body, "/responses", "gpt");
    }, never);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    // The overall deadline, not the chunk wait, ends the request after one second, while chunks
    // are still arriving.
    EXPECT_EQ(result.error(), AgentError::llm("ChatGPT plan request deadline exceeded"));
    EXPECT_GE(took, 1s);  // the stream itself would last 3 s and end without an error
}

}  // namespace
}  // namespace zorv::agent
