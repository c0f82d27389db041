// The Responses API format and the prompt cache key rule.
#include <gtest/gtest.h>

#include "llm/responses.hpp"
#include "support/llm_fixtures.hpp"

namespace zorv::agent {
namespace {

using namespace testing;

// The expected body shows each image-bearing tool result split in two. The function_call_output
// keeps any text ("file" becomes "file\n") and gains a note naming the MIME type and the base64
// length ("AAAA" counts as 4). The note is followed by a user message that holds the image as a
// data URL. Calls c1 and c2 both come before either output. sorted() orders the keys, so key order
// plays no part in the comparison.
TEST(ResponsesRequest, GoldenBodyWithImagesAfterTheirOutput) {
    auto config = test_config();
    // Detailed shows up as "summary":"detailed" inside the reasoning member, next to the effort
    // that the call passes in.
    config.thinking_summary = ThinkingSummary::Detailed;
    // Because a tool list is given, the body gets "tools" in function form plus
    // "tool_choice":"auto". The model argument "m" becomes "model", and max_output_tokens 4096
    // comes from test_config().
    EXPECT_EQ(sorted(build_responses_request(config, "sys", tool_round_history(), {read_tool()}, "m", Effort::High)),
              R"json({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"},)json"
              R"json({"arguments":"{\"path\":\"a\"}","call_id":"c1","name":"read","type":"function_call"},{"arguments":"{}","call_id":"c2","name":"look","type":"function_call"},)json"
              R"json({"call_id":"c1","output":"file\nThis tool result included an image (image/png, 4 base64 bytes) that is provided in the next user message.","type":"function_call_output"},)json"
              R"json({"content":[{"image_url":"data:image/png;base64,AAAA","type":"input_image"}],"role":"user"},)json"
              R"json({"call_id":"c2","output":"This tool result included an image (image/jpeg, 4 base64 bytes) that is provided in the next user message.","type":"function_call_output"},)json"
              R"json({"content":[{"image_url":"data:image/jpeg;base64,BBBB","type":"input_image"}],"role":"user"},)json"
              R"json({"content":[{"text":"next","type":"input_text"}],"role":"user"}],"instructions":"sys","max_output_tokens":4096,"model":"m",)json"
              R"json("reasoning":{"effort":"high","summary":"detailed"},"tool_choice":"auto",)json"
              R"json("tools":[{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"},"type":"function"}]})json");
}

TEST(ResponsesRequest, OptionalMembers) {
    auto config = test_config();
    config.thinking_summary = ThinkingSummary::Concise;
    // The second assistant message has empty text and no calls. It yields no input item, so only
    // "said" appears, as an output_text part.
    std::vector<ChatMessage> history{AssistantMessage{"said", {}, {}}, AssistantMessage{"", {}, {}}};
    // With an empty tool list there is no "tools" or "tool_choice". With no effort there is no
    // "reasoning". An empty system prompt still gives "instructions":"".
    EXPECT_EQ(sorted(build_responses_request(config, "", history, {}, "m", std::nullopt)),
              R"({"input":[{"content":[{"text":"said","type":"output_text"}],"role":"assistant"}],"instructions":"","max_output_tokens":4096,"model":"m"})");
    // Even without tools or history, an effort brings in "reasoning", and it carries the
    // configured summary mode.
    EXPECT_EQ(sorted(build_responses_request(config, "", {}, {}, "m", Effort::Minimal).at("reasoning")),
              R"({"effort":"minimal","summary":"concise"})");
    // A text part has no image form, so responses_image_part returns an empty result.
    EXPECT_FALSE(responses_image_part(TextPart{"x"}));
}

TEST(ResponsesResponse, OutputsAndStopReasons) {
    struct Case {
        std::string_view body;
        std::string_view text;
        std::string_view reasoning;
        std::size_t calls;
        LlmStopReason stop;
    };
    // Message texts join across items from both output_text and text parts, and refusals are
    // dropped ("a"+"b" gives "ab"). Reasoning joins summary_text and text pieces with a newline
    // and skips other types. A call gives ToolUse, but any incomplete status overrides it. At
    // max_output_tokens the truncated call with an empty id and bad arguments is dropped without
    // error. content_filter keeps its call but still maps to Other.
    const Case cases[] = {
        {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"a"}]},{"type":"message","content":[{"type":"text","text":"b"},{"type":"refusal","refusal":"no"}]}]})",
         "ab", "", 0, LlmStopReason::EndTurn},
        {R"({"status":"completed","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"r1"},{"type":"other","text":"x"},{"type":"text","text":"r2"}]},{"type":"function_call","call_id":"c","name":"n"}]})",
         "", "r1\nr2", 1, LlmStopReason::ToolUse},
        {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"message","content":[{"type":"output_text","text":"par"}]},{"type":"function_call","call_id":"","arguments":"{bad"}]})",
         "par", "", 0, LlmStopReason::MaxTokens},
        {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[{"type":"function_call","call_id":"c","name":"n","arguments":"{\"a\":1}"}]})",
         "", "", 1, LlmStopReason::Other},
        {R"({"status":"in_progress"})", "", "", 0, LlmStopReason::Other},
        {R"({})", "", "", 0, LlmStopReason::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_responses_response(parse_json(c.body));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->reasoning, c.reasoning);
        EXPECT_EQ(r->tool_calls.size(), c.calls);
        EXPECT_EQ(r->stop_reason, c.stop);
        // In none of these bodies does the parser fill provider_content.
        EXPECT_FALSE(r->provider_content);
    }
}

TEST(ResponsesResponse, FunctionCallArguments) {
    // Wraps one output item in an otherwise empty completed body, so each call is parsed on its
    // own.
    auto item = [](std::string_view call) {
        auto body = parse_object(R"({"status":"completed"})");
        body["output"] = boost::json::array{parse_json(call)};
        return parse_responses_response(body);
    };
    auto missing = item(R"({"type":"function_call","call_id":"c","name":"n"})");
    ASSERT_TRUE(missing);
    // A call without "arguments" parses to a ToolCall whose arguments are empty, not to an error.
    EXPECT_EQ(missing->tool_calls.at(0), (ToolCall{"c", "n", {}, {}}));

    struct Case {
        std::string_view call;
        std::string_view error;
    };
    // Arguments that parse as JSON but are not an object fail, and so does a call that lacks a
    // name. Each returns its own fixed message.
    for (const auto& c : {Case{R"({"type":"function_call","call_id":"c","name":"n","arguments":"[]"})", "tool_call arguments must be a JSON object"},
                          Case{R"({"type":"function_call","call_id":"c","arguments":"{}"})", "tool_call missing id or name"}}) {
        auto r = item(c.call);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    auto bad = item(R"({"type":"function_call","call_id":"c","name":"n","arguments":"{x"})");
    ASSERT_FALSE(bad);
    // Only the prefix is checked; the rest of the message comes from the JSON parser.
    EXPECT_TRUE(bad.error().message.starts_with("function_call.arguments not valid JSON: ")) << bad.error().message;
}

TEST(ResponsesResponse, Usage) {
    auto r = parse_responses_response(parse_json(
        R"({"status":"completed","usage":{"input_tokens":10,"output_tokens":4,"total_tokens":14,"input_tokens_details":{"cached_tokens":6},"cache_write_tokens":3}})"));
    ASSERT_TRUE(r);
    // The TokenUsage order here is input 10, cached 6, an unset third member, output 4 and total
    // 14. The top-level cache_write_tokens of 3 leaves the third member empty.
    EXPECT_EQ(r->usage, (TokenUsage{10, 6, {}, 4, 14}));
    auto read_first = parse_responses_response(parse_json(
        R"({"usage":{"cache_read_input_tokens":8,"input_tokens_details":{"cached_tokens":6}}})"));
    ASSERT_TRUE(read_first);
    // When both are present, cache_read_input_tokens (8) wins over
    // input_tokens_details.cached_tokens (6).
    EXPECT_EQ(read_first->usage.cached_input_tokens, 8u);
}

TEST(PromptCacheKey, OnlyForOpenAiHostsAndTheSubscription) {
    struct Case {
        Provider provider;
        std::string_view base_url;
        std::optional<std::string_view> key;
        bool added;
    };
    // The key is added only for OpenAi on an https api.openai.com host or a subdomain of it, and
    // for the subscription provider even with an empty base URL. Other providers never get it,
    // even when pointed at api.openai.com. Look-alike hosts, loopback and a missing key are also
    // refused.
    const Case cases[] = {
        {Provider::OpenAi, "https://api.openai.com/v1", "k", true},
        {Provider::OpenAi, "https://eu.api.openai.com/v1", "k", true},
        {Provider::OpenAi, "https://api.openai.com/v1", std::nullopt, false},
        {Provider::OpenAi, "https://openai.example.com/v1", "k", false},
        {Provider::OpenAi, "http://127.0.0.1:9/v1", "k", false},
        {Provider::OpenAiSubscription, "", "k", true},
        {Provider::Databricks, "https://api.openai.com/v1", "k", false},
        {Provider::OpenRouter, "https://api.openai.com/v1", "k", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url);
        AgentConfig config = test_config();
        config.provider = c.provider;
        config.base_url = c.base_url;
        boost::json::object body{{"model", "m"}};
        EXPECT_EQ(add_prompt_cache_key(body, config, c.key), c.added);
        // The return value matches the change: when it is false, the body is left exactly as it
        // was.
        EXPECT_EQ(sorted(body), c.added ? R"({"model":"m","prompt_cache_key":"k"})" : R"({"model":"m"})");
    }
}

}  // namespace
}  // namespace zorv::agent
