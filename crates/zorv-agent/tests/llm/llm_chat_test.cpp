// Conversation records, their size measures, and the Chat Completions and OpenRouter forms.
#include <gtest/gtest.h>

#include "llm/chat.hpp"
#include "support/llm_fixtures.hpp"

namespace zorv::agent {
namespace {

using namespace testing;

// Effort::High becomes "reasoning_effort":"high". Each call's own extra fields, such as index 0 on
// c1, are written back next to id, function and type.
TEST(ChatRequest, GoldenBodyWithHeldBackImages) {
    auto body = build_chat_request(test_config(), "sys", tool_round_history(), {read_tool()}, "m", Effort::High);
    // Both tool messages stay together, each naming its image; the images follow in one user message.
    EXPECT_EQ(sorted(body),
              R"json({"max_completion_tokens":4096,"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"},)json"
              R"json({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c1","index":0,"type":"function"},)json"
              R"json({"function":{"arguments":"{}","name":"look"},"id":"c2","type":"function"}]},)json"
              R"json({"content":"file\nThis tool result included an image (image/png, 4 base64 bytes) that is provided in the next user message.","role":"tool","tool_call_id":"c1"},)json"
              R"json({"content":"This tool result included an image (image/jpeg, 4 base64 bytes) that is provided in the next user message.","role":"tool","tool_call_id":"c2"},)json"
              R"json({"content":[{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,BBBB"},"type":"image_url"}],"role":"user"},)json"
              R"json({"content":"next","role":"user"}],"model":"m","reasoning_effort":"high","stream":false,"tool_choice":"auto",)json"
              R"json("tools":[{"function":{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})json");
}

// The system message is sent even when empty, and "stream":false is always present.
TEST(ChatRequest, OptionalMembersAndTrailingFlush) {
    // No history, no tools, no effort: only the system message, and no tools or effort keys.
    EXPECT_EQ(sorted(build_chat_request(test_config(), "", {}, {}, "m", std::nullopt)),
              R"({"max_completion_tokens":4096,"messages":[{"content":"","role":"system"}],"model":"m","stream":false})");
    // Images of the last results are flushed once more after the history.
    std::vector<ChatMessage> history{ToolMessage{"t", {ImagePart{"QQ", "image/gif"}}, false}};
    auto body = build_chat_request(test_config(), "s", history, {}, "m", std::nullopt);
    const auto& messages = body.at("messages").as_array();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(sorted(messages[2]),
              R"({"content":[{"image_url":{"url":"data:image/gif;base64,QQ"},"type":"image_url"}],"role":"user"})");
}

// Arguments and provider fields are re-serialised with sorted keys, so differing insertion orders
// give identical bytes.
TEST(ChatRequest, EqualRecordsGiveIdenticalBytes) {
    // The same arguments and provider fields inserted in another order.
    std::vector<ChatMessage> a{AssistantMessage{"x", {call("c", "t", R"({"b":1,"a":{"z":2,"y":1.5}})", R"({"q":1,"p":2})")}, {}}};
    std::vector<ChatMessage> b{AssistantMessage{"x", {call("c", "t", R"({"a":{"y":1.5,"z":2},"b":1})", R"({"p":2,"q":1})")}, {}}};
    const auto text = sorted(build_chat_request(test_config(), "s", a, {}, "m", std::nullopt));
    EXPECT_EQ(text, sorted(build_chat_request(test_config(), "s", b, {}, "m", std::nullopt)));
    // The arguments string itself is rewritten in sorted form, not copied as received.
    EXPECT_NE(text.find(R"("arguments":"{\"a\":{\"y\":1.5,\"z\":2},\"b\":1}")"), std::string::npos) << text;
}

// Among the rows: a non-integer code such as 1.5 reads "unknown", while -3 is kept. A string code
// joins the metadata error_type. Both "[]" and "7" count as non-objects.
TEST(ChatResponse, FailureTexts) {
    struct Case {
        std::string_view body;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({})", "response missing choices"},
        {R"({"choices":[]})", "response missing choices"},
        {R"({"choices":[{"finish_reason":"stop"}]})", "missing message"},
        {R"({"choices":[{"finish_reason":"error","error":{"code":502}}]})",
         "provider error (502): provider error in 200 response"},
        {R"({"choices":[{"finish_reason":"error","error":{"code":-3,"message":"m"}}]})", "provider error (-3): m"},
        {R"({"choices":[{"finish_reason":"error","error":{"code":1.5,"message":"m"}}]})", "provider error (unknown): m"},
        {R"({"choices":[{"finish_reason":"error","error":{"code":"busy","message":"slow","metadata":{"error_type":"provider_overloaded"}}}]})",
         "provider error (busy, provider_overloaded): slow"},
        {R"({"choices":[{"finish_reason":"error"}]})", "provider error (unknown): provider error in 200 response"},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"a"}]}}]})", "tool_call missing function"},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"","function":{"name":"n"}}]}}]})", "tool_call missing id or name"},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":""}}]}}]})", "tool_call missing id or name"},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"n","arguments":"[]"}}]}}]})",
         "tool_call arguments must be a JSON object"},
        // The first failing call ends the reading, even after a good one.
        {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"n"}},{"id":"b","function":{"name":"n","arguments":"7"}}]}}]})",
         "tool_call arguments must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_chat_response(parse_json(c.body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AgentError::llm(std::string(c.error)));
    }
    auto bad = parse_chat_response(parse_json(R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"n","arguments":"{x"}}]}}]})"));
    ASSERT_FALSE(bad);
    // Only the prefix is compared, since the JSON parser's own text follows it.
    EXPECT_TRUE(fmt_agent_error(bad.error()).starts_with("llm: tool_call.arguments not valid JSON: ")) << bad.error().message;
}

// From the rows: text joins text-typed and untyped parts with "\n" and skips empty ones.
// reasoning_content wins when non-empty, then reasoning, then reasoning parts whose summaries join
// with "\n". A missing finish_reason gives Other.
TEST(ChatResponse, TextReasoningAndStopReasons) {
    struct Case {
        std::string_view body;
        std::string_view text;
        std::string_view reasoning;
        LlmStopReason stop;
    };
    const Case cases[] = {
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"hello"}}]})", "hello", "", LlmStopReason::EndTurn},
        {R"({"choices":[{"finish_reason":"content_filter","message":{"content":null}}]})", "", "", LlmStopReason::Refusal},
        {R"({"choices":[{"message":{"content":[{"type":"reasoning","summary":[{"text":"a"},{"text":"b"}]}]}}]})", "", "a\nb",
         LlmStopReason::Other},
        {R"({"choices":[{"message":{"reasoning_content":"r","content":[{"type":"reasoning","summary":[{"text":"a"}]}]}}]})", "",
         "r", LlmStopReason::Other},
        {R"({"choices":[{"message":{"reasoning_content":"","reasoning":"q","content":[{"type":"text","text":"x"},{"text":"y"},{"type":"reasoning","text":"z"},{"type":"text","text":""}]}}]})",
         "x\ny", "q", LlmStopReason::Other},
        {R"({"choices":[{"finish_reason":"tool_calls","message":{"content":[{"type":"reasoning","text":"z"}]}}]})", "", "z",
         LlmStopReason::ToolUse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_chat_response(parse_json(c.body));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->reasoning, c.reasoning);
        EXPECT_EQ(r->stop_reason, c.stop);
        EXPECT_FALSE(r->provider_content);
    }
}

// A Chat Completions answer with one tool call per id, in order.
boost::json::value answer_with_call_ids(const std::vector<std::string>& ids) {
    boost::json::array calls;
    calls.reserve(ids.size());
    for (const auto& id : ids) calls.push_back(boost::json::object{{"id", id}, {"function", {{"name", "a"}}}});
    return boost::json::object{
        {"choices", boost::json::array{{{"finish_reason", "tool_calls"}, {"message", {{"tool_calls", std::move(calls)}}}}}}};
}

// A parse failure is returned as one "<error: ...>" entry, so a mismatch shows the message in the
// test output.
std::vector<std::string> renamed_ids(const std::vector<std::string>& ids) {
    auto r = parse_chat_response(answer_with_call_ids(ids));
    if (!r) return {"<error: " + r.error().message + ">"};
    std::vector<std::string> out;
    for (const auto& call : r->tool_calls) out.push_back(call.id);
    return out;
}

// From the rows: a repeated id takes id-N with the smallest N from 2 that no earlier output id
// holds. Example: "a", "a", "a-2" gives "a-2" to the second and "a-2-2" to the third. Ids
// appearing only later are not reserved, and unique ids stay as they are.
TEST(ChatResponse, RepeatedToolCallIdsTakeTheFirstFreeNumberedName) {
    using Ids = std::vector<std::string>;
    struct Case {
        Ids ids;
        Ids renamed;
    };
    const Case cases[] = {
        {{"a", "a", "a"}, {"a", "a-2", "a-3"}},
        {{"a", "a-2", "a"}, {"a", "a-2", "a-3"}},
        {{"a", "a", "a-2"}, {"a", "a-2", "a-2-2"}},
        {{"a-2", "a", "a"}, {"a-2", "a", "a-3"}},
        {{"a", "a-3", "a", "a", "a"}, {"a", "a-3", "a-2", "a-4", "a-5"}},
        {{"a", "a", "a-2", "a-2"}, {"a", "a-2", "a-2-2", "a-2-3"}},
        {{"a-2", "a-2", "a", "a", "a"}, {"a-2", "a-2-2", "a", "a-3", "a-4"}},
        {{"a", "b", "a", "b", "a-2", "b"}, {"a", "b", "a-2", "b-2", "a-2-2", "b-3"}},
        {{"a", "a", "a", "a-3", "a-3"}, {"a", "a-2", "a-3", "a-3-2", "a-3-3"}},
        {{"c-1", "c-1", "c-1-2", "c"}, {"c-1", "c-1-2", "c-1-2-2", "c"}},
        {{"x", "y", "z"}, {"x", "y", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        EXPECT_EQ(renamed_ids(c.ids), c.renamed);
    }
}

TEST(ChatResponse, ManyCallsSharingOneIdAreRenamedInOnePass) {
    // Trying id-2, id-3, ... anew for each call would take some 5e9 tries here: hours, far past
    // the test's time limit.
    constexpr std::size_t kCalls = 100000;
    // With one shared id, the i-th call (counting from 0) becomes "call-(i+1)". Trying id-2, id-3,
    // and so on from 2 for each call would cost about n²/2 checks.
    const auto renamed = renamed_ids(std::vector<std::string>(kCalls, "call"));
    ASSERT_EQ(renamed.size(), kCalls);
    EXPECT_EQ(renamed[0], "call");
    for (std::size_t i = 1; i < kCalls; ++i) ASSERT_EQ(renamed[i], "call-" + std::to_string(i + 1));
}

// The third id "x-2" collides with the name already given to the second call, so it becomes
// "x-2-2".
TEST(ChatResponse, ToolCallsDuplicateIdsAndProviderFields) {
    auto r = parse_chat_response(parse_json(R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[
        {"id":"x","type":"function","index":0,"extra_content":{"google":{"thought_signature":"c2ln","score":0.1}},"function":{"name":"a","arguments":"{\"k\":12345678901234567890}"}},
        {"id":"x","function":{"name":"b","arguments":"null"}},
        {"id":"x-2","function":{"name":"c"}}]}}]})"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->tool_calls.size(), 3u);
    EXPECT_EQ(r->tool_calls[0].id, "x");
    EXPECT_EQ(r->tool_calls[1].id, "x-2");
    EXPECT_EQ(r->tool_calls[2].id, "x-2-2");
    // Members besides id and function are kept as provider fields, though "type" is not among
    // them.
    EXPECT_EQ(sorted(r->tool_calls[0].provider_fields), R"({"extra_content":{"google":{"score":0.1,"thought_signature":"c2ln"}},"index":0})");
    // Both "null" and absent arguments leave arguments empty.
    EXPECT_TRUE(r->tool_calls[1].arguments.empty());
    EXPECT_TRUE(r->tool_calls[2].arguments.empty());

    // Written back verbatim into the next request, integers exact.
    std::vector<ChatMessage> history{AssistantMessage{r->text, r->tool_calls, r->provider_content}};
    const auto text = sorted(build_chat_request(test_config(), "", history, {}, "m", std::nullopt));
    // 12345678901234567890 is above the signed 64-bit range and must come back digit for digit.
    EXPECT_NE(text.find(R"({"extra_content":{"google":{"score":0.1,"thought_signature":"c2ln"}},"function":{"arguments":"{\"k\":12345678901234567890}","name":"a"},"id":"x","index":0,"type":"function"})"),
              std::string::npos)
        << text;
}

// With finish_reason length the tool calls are dropped, even the one with unparseable arguments,
// which would otherwise fail.
TEST(ChatResponse, LengthDropsToolCalls) {
    auto r = parse_chat_response(parse_json(
        R"({"choices":[{"finish_reason":"length","message":{"content":"par","tool_calls":[{"id":"a","function":{"name":"n","arguments":"{bad"}}]}}]})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stop_reason, LlmStopReason::MaxTokens);
    EXPECT_TRUE(r->tool_calls.empty());
}

// Reading the first row, TokenUsage holds prompt, cached, cache-write, completion and total.
// cache_read_input_tokens overrides cached_tokens, but a negative one falls back to it. Negative,
// fractional or string counts become empty.
TEST(ChatResponse, Usage) {
    struct Case {
        std::string_view usage;
        TokenUsage expected;
    };
    const Case cases[] = {
        {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":2}})",
         {10, 4, 2, 5, 15}},
        {R"({"prompt_tokens":10,"cache_read_input_tokens":7,"prompt_tokens_details":{"cached_tokens":4}})", {10, 7, {}, {}, {}}},
        {R"({"prompt_tokens":-1,"completion_tokens":2.0,"total_tokens":"3","cache_read_input_tokens":-2,"prompt_tokens_details":{"cached_tokens":4}})",
         {{}, 4, {}, {}, {}}},
        {R"(null)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        auto body = parse_object(R"({"choices":[{"message":{"content":"x"}}]})");
        body["usage"] = parse_json(c.usage);
        auto r = parse_chat_response(body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->usage, c.expected);
    }
}

// Adaptation renames max_completion_tokens to max_tokens and nests effort under reasoning. The
// system message, the last two string-content user messages and the last tool each get an
// ephemeral cache_control marker.
TEST(OpenRouter, AdaptationAndCacheMarkers) {
    std::vector<ChatMessage> history{UserMessage{"u1"}, UserMessage{"u2"}, AssistantMessage{"a", {}, {}}, UserMessage{"u3"},
                                     ToolMessage{"t", {ImagePart{"AA", "image/png"}}, false}};
    auto body = build_chat_request(test_config(), "sys", history, {read_tool(), read_tool()}, "anthropic/claude-x", std::nullopt);
    adapt_chat_request_for_openrouter(body, Effort::Low, "anthropic/claude-x", true);
    // The trailing image message has array content: passed over, so u3 and u2 are the two marked.
    EXPECT_EQ(sorted(body),
              R"json({"max_tokens":4096,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}],"role":"system"},)json"
              R"json({"content":"u1","role":"user"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"u2","type":"text"}],"role":"user"},)json"
              R"json({"content":"a","role":"assistant"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"u3","type":"text"}],"role":"user"},)json"
              R"json({"content":"This tool result included an image (image/png, 2 base64 bytes) that is provided in the next user message.","role":"tool","tool_call_id":"t"},)json"
              R"json({"content":[{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"user"}],"model":"anthropic/claude-x",)json"
              R"json("reasoning":{"effort":"low"},"stream":false,"tool_choice":"auto","tools":[)json"
              R"json({"function":{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"},)json"
              R"json({"function":{"cache_control":{"type":"ephemeral"},"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})json");

    struct Case {
        std::string_view model;
        bool caching;
    };
    // Neither row gets a marker: the anthropic model with caching off, or openai/gpt-5 even with
    // caching on. With no effort, no reasoning key is written.
    for (const auto& c : {Case{"anthropic/claude-x", false}, Case{"openai/gpt-5", true}}) {
        SCOPED_TRACE(c.model);
        auto plain = build_chat_request(test_config(), "sys", history, {read_tool()}, c.model, std::nullopt);
        adapt_chat_request_for_openrouter(plain, std::nullopt, c.model, c.caching);
        const auto text = sorted(plain);
        EXPECT_EQ(text.find("cache_control"), std::string::npos);
        EXPECT_EQ(text.find("reasoning"), std::string::npos);
        EXPECT_TRUE(plain.contains("max_tokens"));
        EXPECT_FALSE(plain.contains("max_completion_tokens"));
    }
}

TEST(OpenRouter, ReasoningDetailsTravelBack) {
    auto r = parse_openrouter_response(parse_json(
        R"({"choices":[{"finish_reason":"stop","message":{"content":"ok","reasoning_details":[{"type":"reasoning.encrypted","data":"ZW5j","id":null,"format":"x","index":0}]}}]})"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->provider_content);
    std::vector<ChatMessage> history{AssistantMessage{r->text, r->tool_calls, r->provider_content}};
    // messages[0] is the system message. The reasoning details come back unchanged on the
    // assistant message, null id included.
    EXPECT_EQ(sorted(build_chat_request(test_config(), "", history, {}, "m", std::nullopt).at("messages").as_array()[1]),
              R"({"content":"ok","reasoning_details":[{"data":"ZW5j","format":"x","id":null,"index":0,"type":"reasoning.encrypted"}],"role":"assistant"})");
    // Failures are parse_chat_response's.
    auto failed = parse_openrouter_response(parse_json(R"({"choices":[]})"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "response missing choices");
}

TEST(SummaryRequest, BodyAndInstructions) {
    // max_tokens is twice the reasoning budget: 8192 gives 16384, with the reasoning itself
    // excluded from the answer.
    EXPECT_EQ(sorted(build_summary_request("m", "inst", "tr", 8192)),
              R"({"max_tokens":16384,"messages":[{"content":"inst","role":"system"},{"content":"tr","role":"user"}],"model":"m","reasoning":{"exclude":true,"max_tokens":8192},"stream":false})");
    // Doubling 4294967295 would pass the 32-bit range; the value is held at 4294967295.
    EXPECT_EQ(build_summary_request("m", "", "", 4294967295u).at("max_tokens"), 4294967295u);
    const auto& text = handoff_summary_instructions();
    EXPECT_EQ(text.size(), 337u);
    EXPECT_TRUE(text.ends_with("Keep the visible plain-text summary under 8192 tokens.")) << text;
    // The same object is returned on every call, not a new copy.
    EXPECT_EQ(&text, &handoff_summary_instructions());
}

TEST(WithoutModel, DropsOnlyTheModelKey) {
    // Only the top-level model key goes; a nested "model" and non-object values are left alone.
    EXPECT_EQ(sorted(without_model(parse_json(R"({"model":"m","messages":[{"model":"keep"}]})"))),
              R"({"messages":[{"model":"keep"}]})");
    EXPECT_EQ(sorted(without_model(parse_json(R"(["model"])"))), R"(["model"])");
}

TEST(HistoryMeasures, CostBytesAndPartTexts) {
    const std::vector<ChatMessage> history{
        UserMessage{"hello"},                                                             // 5
        AssistantMessage{"ok", {call("id1", "tool", R"({"a":"b"})")}, parse_json("[1]")}, // 2 + 3 + 4 + 9 + 2 + 3
        ToolMessage{"t1", {TextPart{"abc"}, ImagePart{std::string(100, 'A'), "image/png"}}, false},
    };
    // An image costs a flat 16384 plus its media type's 9 bytes. history_bytes counts its 100
    // base64 bytes instead.
    EXPECT_EQ(history_cost(history), 5u + 23u + 2u + 3u + (9u + 16384u));
    EXPECT_EQ(history_bytes(history), 5u + 23u + 2u + 3u + (100u + 9u));
    EXPECT_EQ(history_cost({}), 0u);
    // Parts join with "\n", an image shows as a bracketed note with its base64 length, and an
    // empty text part still adds its line.
    EXPECT_EQ(join_part_texts({TextPart{"a"}, ImagePart{"QUJD", "image/png"}, TextPart{""}}),
              "a\n[image: image/png, 4 base64 bytes]\n");
    EXPECT_EQ(join_part_texts({}), "");
}

}  // namespace
}  // namespace zorv::agent
