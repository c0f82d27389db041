// The Anthropic Messages format: verbatim native content, batching of tool results, cache markers,
// and the reader's usage sum and tool-call limit.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "support/llm_fixtures.hpp"

namespace zorv::agent {
namespace {

using namespace testing;

// Builds a request with system "sys", no tools, model "m" and no effort under provider
// "anthropic", and returns only the sorted messages array. Caching is on unless the caller says
// otherwise.
std::string messages_of(const std::vector<ChatMessage>& history, bool caching = true) {
    return sorted(build_anthropic_request(test_config(caching), "sys", history, {}, "m", std::nullopt, "anthropic").at("messages"));
}

TEST(AnthropicRequest, GoldenBodyBatchesToolResults) {
    auto history = tool_round_history();
    // Popping the last entry leaves a history that ends on the two tool results.
    history.pop_back();  // user, assistant with two calls, tool, tool
    // Both tool results are batched into one user message. Each appears as a tool_result with its
    // call id, base64 image sources and is_error. With caching on, the system prompt and the final
    // block of each of the last two messages carry an ephemeral marker; the first user message
    // carries none.
    EXPECT_EQ(sorted(build_anthropic_request(test_config(), "sys", history, {read_tool()}, "m", std::nullopt, "anthropic")),
              R"json({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"},)json"
              R"json({"content":[{"id":"c1","input":{"path":"a"},"name":"read","type":"tool_use"},{"cache_control":{"type":"ephemeral"},"id":"c2","input":{},"name":"look","type":"tool_use"}],"role":"assistant"},)json"
              R"json({"content":[{"content":[{"text":"file","type":"text"},{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"is_error":false,"tool_use_id":"c1","type":"tool_result"},)json"
              R"json({"cache_control":{"type":"ephemeral"},"content":[{"source":{"data":"BBBB","media_type":"image/jpeg","type":"base64"},"type":"image"}],"is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],)json"
              R"json("model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}],)json"
              R"json("tools":[{"description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read"}]})json");
}

TEST(AnthropicRequest, NativeContentGoesBackVerbatim) {
    // Strings, exact integers and shortest floats survive; only the key order becomes ascending.
    const auto native = parse_json(
        R"({"anthropic_content":[{"type":"text","text":"t\u00e9","citations":[{"score":0.1,"big":12345678901234567890,"neg":-7,"e":1e300}]},{"type":"thinking","thinking":"x","signature":"c2ln"}]})");
    // The assistant's own text "ignored" and its call are not sent. Its anthropic_content array
    // takes their place in the body.
    std::vector<ChatMessage> history{UserMessage{"q"}, AssistantMessage{"ignored", {call("c", "t")}, native}, UserMessage{"more"}};
    // The unsigned integer beyond the int64 range, 1e300, -7 and the escaped é all come back
    // unchanged.
    EXPECT_EQ(messages_of(history, false),
              R"json([{"content":[{"text":"q","type":"text"}],"role":"user"},)json"
              R"json({"content":[{"citations":[{"big":12345678901234567890,"e":1e300,"neg":-7,"score":0.1}],"text":"té","type":"text"},{"signature":"c2ln","thinking":"x","type":"thinking"}],"role":"assistant"},)json"
              R"json({"content":[{"text":"more","type":"text"}],"role":"user"}])json");
}

TEST(AnthropicRequest, DroppedAssistantMessages) {
    const auto empty_native = parse_json(R"({"anthropic_content":[]})");
    struct Case {
        std::vector<ChatMessage> history;
        std::string messages;
    };
    const Case cases[] = {
        // The empty native answer is left out; the results before it are still flushed where it stood.
        {{UserMessage{"u"}, AssistantMessage{"", {call("t1", "n")}, {}}, ToolMessage{"t1", {TextPart{"r"}}, false},
          AssistantMessage{"text", {}, empty_native}, UserMessage{"u2"}},
         R"json([{"content":[{"text":"u","type":"text"}],"role":"user"},{"content":[{"id":"t1","input":{},"name":"n","type":"tool_use"}],"role":"assistant"},)json"
         R"json({"content":[{"content":[{"text":"r","type":"text"}],"is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"},)json"
         R"json({"content":[{"text":"u2","type":"text"}],"role":"user"}])json"},
        // No text and no calls: nothing to send.
        {{UserMessage{"u"}, AssistantMessage{"", {}, {}}}, R"json([{"content":[{"text":"u","type":"text"}],"role":"user"}])json"},
        // provider_content that is not the native object: rebuilt from text and calls.
        {{AssistantMessage{"a", {}, parse_json("[1]")}}, R"json([{"content":[{"text":"a","type":"text"}],"role":"assistant"}])json"},
    };
    // Caching is off, so no cache_control appears. In the first case, the tool-result message and
    // "u2" stay two separate user messages.
    for (const auto& c : cases) EXPECT_EQ(messages_of(c.history, false), c.messages);
}

TEST(AnthropicRequest, CacheMarkerPlacement) {
    // This native answer ends in a thinking block, which never receives a marker.
    const auto thinking_last = parse_json(R"({"anthropic_content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"x"}]})");
    const auto redacted_last = parse_json(R"({"anthropic_content":[{"type":"redacted_thinking","data":"d"}]})");
    struct Case {
        const char* name;
        std::vector<ChatMessage> history;
        bool caching;
        std::string messages;
    };
    // With caching on, the last two messages may each get a marker on their final block. A
    // thinking or redacted_thinking final block gets none, and the marker is not moved further
    // back, so "u" stays unmarked in the redacted case.
    const Case cases[] = {
        {"thinking item last: only the message before is marked",
         {UserMessage{"u"}, AssistantMessage{"", {}, thinking_last}},
         true,
         R"json([{"content":[{"cache_control":{"type":"ephemeral"},"text":"u","type":"text"}],"role":"user"},)json"
         R"json({"content":[{"text":"a","type":"text"},{"thinking":"x","type":"thinking"}],"role":"assistant"}])json"},
        {"redacted thinking before the last message",
         {UserMessage{"u"}, AssistantMessage{"", {}, redacted_last}, UserMessage{"v"}},
         true,
         R"json([{"content":[{"text":"u","type":"text"}],"role":"user"},{"content":[{"data":"d","type":"redacted_thinking"}],"role":"assistant"},)json"
         R"json({"content":[{"cache_control":{"type":"ephemeral"},"text":"v","type":"text"}],"role":"user"}])json"},
        {"one message", {UserMessage{"u"}}, true,
         R"json([{"content":[{"cache_control":{"type":"ephemeral"},"text":"u","type":"text"}],"role":"user"}])json"},
        {"caching off", {UserMessage{"u"}, UserMessage{"v"}}, false,
         R"json([{"content":[{"text":"u","type":"text"}],"role":"user"},{"content":[{"text":"v","type":"text"}],"role":"user"}])json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messages_of(c.history, c.caching), c.messages);
    }
    // The system prompt: a marked item only with caching on and a prompt to mark.
    auto with_system = [](bool caching, std::string_view system) {
        return sorted(build_anthropic_request(test_config(caching), system, {}, {}, "m", std::nullopt, "anthropic").at("system"));
    };
    // An empty system prompt stays an empty string even with caching on.
    EXPECT_EQ(with_system(true, ""), R"("")");
    EXPECT_EQ(with_system(false, "s"), R"("s")");
    EXPECT_EQ(with_system(true, "s"), R"([{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}])");
}

TEST(AnthropicResponse, ContentStopReasonAndNativeCopy) {
    // The content mixes thinking, text, redacted thinking and tool_use blocks; the last tool_use
    // has no input.
    auto r = parse_anthropic_response(parse_json(R"({"stop_reason":"tool_use","content":[
        {"type":"thinking","thinking":"x","signature":"s1"},{"type":"text","text":"a"},{"type":"redacted_thinking","data":"d"},
        {"type":"thinking","thinking":"y","signature":"s2"},{"type":"text","text":"b"},{"type":"tool_use","id":"t","name":"n","input":{"k":1}},
        {"type":"tool_use","id":"u","name":"m"}]})"));
    ASSERT_TRUE(r) << r.error().message;
    // Text blocks are concatenated without a separator. Thinking texts are joined by a newline,
    // and redacted_thinking adds to neither.
    EXPECT_EQ(r->text, "ab");
    EXPECT_EQ(r->reasoning, "x\ny");
    EXPECT_EQ(r->stop_reason, LlmStopReason::ToolUse);
    ASSERT_EQ(r->tool_calls.size(), 2u);
    EXPECT_EQ(sorted(r->tool_calls[0].arguments), R"({"k":1})");
    // A tool_use without input yields empty arguments rather than an error.
    EXPECT_TRUE(r->tool_calls[1].arguments.empty());
    ASSERT_TRUE(r->provider_content);
    // provider_content keeps all seven blocks, including signatures and the redacted block, so
    // they can be sent back verbatim.
    EXPECT_EQ(r->provider_content->at("anthropic_content").as_array().size(), 7u);

    // Cut off by the output limit: no calls and nothing native, so the message is rebuilt from text.
    auto cut = parse_anthropic_response(parse_json(
        R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"par"},{"type":"tool_use","id":"","name":""}]})"));
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->stop_reason, LlmStopReason::MaxTokens);
    EXPECT_TRUE(cut->tool_calls.empty());
    EXPECT_FALSE(cut->provider_content);

    auto empty = parse_anthropic_response(parse_json("{}"));
    ASSERT_TRUE(empty);
    // An empty body parses to a default LlmResponse, not to an error.
    EXPECT_EQ(*empty, LlmResponse{});
}

TEST(AnthropicResponse, UsageSumAndOverflow) {
    struct Case {
        std::string_view usage;
        TokenUsage expected;
        bool overflow;
    };
    // The first usage field sums input, cache read and cache creation: 10 + 90 + 5 = 105. A
    // negative input_tokens is skipped, leaving 90, and with no input field the sum stays empty.
    // In the fourth row, the uint64 maximum plus 1 overflows: the sum is empty and the flag is
    // set, while cache read is still 1. In the fifth row, maximum minus 1 plus 1 lands exactly on
    // the maximum.
    const Case cases[] = {
        {R"({"input_tokens":10,"cache_read_input_tokens":90,"cache_creation_input_tokens":5,"output_tokens":7})", {105, 90, 5, 7, {}}, false},
        {R"({"cache_read_input_tokens":90,"input_tokens":-1})", {90, 90, {}, {}, {}}, false},
        {R"({"output_tokens":3})", {{}, {}, {}, 3, {}}, false},
        {R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":1})", {{}, 1, {}, {}, {}}, true},
        {R"({"input_tokens":18446744073709551614,"cache_creation_input_tokens":1})", {18446744073709551615u, {}, 1, {}, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        // Each case sets only usage, on a body with empty content.
        auto body = parse_object(R"({"content":[]})");
        body["usage"] = parse_json(c.usage);
        auto r = parse_anthropic_response(body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->usage, c.expected);
        EXPECT_EQ(r->input_tokens_overflow, c.overflow);
    }
}

TEST(AnthropicResponse, ToolCallLimitAndFailures) {
    // Builds a tool_use response with n valid calls whose ids are t0, t1 and so on.
    auto with_calls = [](std::size_t n) {
        boost::json::array content;
        for (std::size_t i = 0; i < n; ++i)
            content.push_back(boost::json::object{{"type", "tool_use"}, {"id", "t" + std::to_string(i)}, {"name", "n"}, {"input", boost::json::object{}}});
        return boost::json::value(boost::json::object{{"stop_reason", "tool_use"}, {"content", std::move(content)}});
    };
    // 64 calls is the most that still parses.
    auto ok = parse_anthropic_response(with_calls(64));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->tool_calls.size(), 64u);
    // One call more fails the whole response. The native content is kept whole, so the call list
    // is not cut down to fit.
    auto over = parse_anthropic_response(with_calls(65));
    ASSERT_FALSE(over);
    // fmt_agent_error puts "llm: " in front of the error message.
    EXPECT_EQ(fmt_agent_error(over.error()), "llm: Anthropic response exceeds 64 tool calls; cannot truncate native content");

    struct Case {
        std::string_view item;
        std::string_view error;
    };
    // With stop_reason tool_use, a call missing its name and a call whose input is an array each
    // fail the whole parse.
    for (const auto& c : {Case{R"({"type":"tool_use","id":"t","input":{}})", "tool_call missing id or name"},
                          Case{R"({"type":"tool_use","id":"t","name":"n","input":[1]})", "tool_call arguments must be a JSON object"}}) {
        auto body = parse_object(R"({"stop_reason":"tool_use"})");
        body["content"] = boost::json::array{parse_json(c.item)};
        auto r = parse_anthropic_response(body);
        ASSERT_FALSE(r);
        // The raw error message carries no "llm: " prefix, unlike the formatted one above.
        EXPECT_EQ(r.error().message, c.error);
    }
}

}  // namespace
}  // namespace zorv::agent
