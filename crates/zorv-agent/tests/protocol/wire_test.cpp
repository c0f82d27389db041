// Parameter decoding with its fault texts, the message builders and the classifier.
#include <gtest/gtest.h>

#include <zorv/agent/protocol/types.hpp>
#include <zorv/agent/protocol/wire.hpp>

#include <boost/json.hpp>

namespace zorv::agent {
namespace {

namespace json = boost::json;

// Each case decodes one method's params and compares the whole fault text: the method name, a
// colon and the first fault met.
TEST(DecodeParams, FaultTexts) {
    struct Case {
        std::string method;
        std::string params;  // JSON, or "" for a message without params
        std::string fault;
    };
    // 4294967296 is 2^32, one past the largest u32, and -1 is below zero; the arrays are
    // session/prompt's positional form, which takes exactly two elements; an "http" server without
    // "command" is reported as that missing field.
    const Case cases[] = {
        {"session/new", "", "session/new: invalid type: null, expected struct SessionNewParams"},
        {"session/new", R"({"cwd":"C:\\w","mcpServers":null})", "session/new: invalid type: null, expected a sequence"},
        {"session/new", R"({"cwd":"/w","mcpServers":[{"name":"a","type":"http","url":"u"}]})",
         "session/new: missing field `command`"},
        {"session/new", R"({"cwd":5})", "session/new: invalid type: integer `5`, expected a string"},
        {"session/new", R"({"cwd":"/w","mcpServers":[{"name":"a","command":"c","env":[{"name":"X"}]}]})",
         "session/new: missing field `value`"},
        {"session/new", R"({"cwd":"/w","mcpServers":[{"name":"a","command":"c","args":[1]}]})",
         "session/new: invalid type: integer `1`, expected a string"},
        {"session/new", R"({"mcpServers":7})", "session/new: invalid type: integer `7`, expected a sequence"},
        {"session/new", R"("x")", R"(session/new: invalid type: string "x", expected struct SessionNewParams)"},
        {"initialize", R"({"protocolVersion":4294967296})",
         "initialize: invalid value: integer `4294967296`, expected u32"},
        {"initialize", R"({"protocolVersion":-1})", "initialize: invalid value: integer `-1`, expected u32"},
        {"initialize", R"({"protocolVersion":"1"})", R"(initialize: invalid type: string "1", expected u32)"},
        {"initialize", R"({"protocolVersion":1.5})", "initialize: invalid type: floating point `1.5`, expected u32"},
        {"initialize", R"({})", "initialize: missing field `protocolVersion`"},
        {"session/prompt", R"({"sessionId":"s"})", "session/prompt: missing field `prompt`"},
        {"session/prompt", R"(["s"])", "session/prompt: invalid length 1, expected struct SessionPromptParams with 2 elements"},
        {"session/prompt", R"(["s",[],1])", "session/prompt: invalid length 3, expected fewer elements in array"},
        {"session/prompt", R"({"sessionId":"s","prompt":[{"text":"hi"}]})", "session/prompt: missing field `type`"},
        {"session/prompt", R"({"sessionId":"s","prompt":["hi"]})",
         R"(session/prompt: invalid type: string "hi", expected internally tagged enum ContentBlock)"},
        {"session/prompt", R"({"sessionId":"s","prompt":[{"type":"text"}]})", "session/prompt: missing field `text`"},
        {"session/prompt", R"({"sessionId":"s","prompt":[{"type":"resource_link","uri":true}]})",
         "session/prompt: invalid type: boolean `true`, expected a string"},
        // A fault in a present member comes before a missing one; of two, the smaller name first.
        {"session/prompt", R"({"prompt":5})", "session/prompt: invalid type: integer `5`, expected a sequence"},
        {"_wenlo/unstable/session/steer", R"({})", "_wenlo/unstable/session/steer: missing field `sessionId`"},
        {"_wenlo/unstable/session/steer", R"({"sessionId":"s","prompt":null,"expectedRunId":"r"})",
         "_wenlo/unstable/session/steer: invalid type: null, expected a sequence"},
        {"session/set_model", R"({"sessionId":"s"})", "session/set_model: missing field `modelId`"},
        {"session/set_model", R"({"modelId":1,"sessionId":2})",
         "session/set_model: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        // An empty params string stands for a message without params, decoded as JSON null, which
        // each params type refuses as the wrong type.
        const json::value params = c.params.empty() ? json::value(nullptr) : json::parse(c.params);
        std::string fault;
        // The method string picks the params type; a method matching none would leave fault empty
        // and fail the comparison.
        if (c.method == "session/new") fault = decode_params<SessionNewParams>(params, c.method).error();
        if (c.method == "initialize") fault = decode_params<InitializeParams>(params, c.method).error();
        if (c.method == "session/prompt") fault = decode_params<SessionPromptParams>(params, c.method).error();
        if (c.method == "session/set_model") fault = decode_params<SessionSetModelParams>(params, c.method).error();
        if (c.method == "_wenlo/unstable/session/steer")
            fault = decode_params<SessionSteerParams>(params, c.method).error();
        EXPECT_EQ(fault, c.fault);
    }
}

TEST(DecodeParams, AcceptedForms) {
    // A null systemPrompt and one under _meta both leave system_prompt unset, and absent
    // mcpServers gives an empty list.
    auto n = decode_session_new(json::parse(R"({"cwd":"/w","systemPrompt":null,"_meta":{"systemPrompt":"x"}})"));
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->system_prompt);
    EXPECT_TRUE(n->mcp_servers.empty());
    // A stdio server without args or env decodes with both empty.
    auto s = decode_session_new(json::parse(R"({"cwd":"/w","mcpServers":[{"name":"a","command":"c"}]})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mcp_servers[0], (McpServerStdio{"a", "c", {}, {}}));
    // Unknown members such as clientInfo are ignored, and absent clientCapabilities stays JSON
    // null.
    auto i = decode_initialize(json::parse(R"({"protocolVersion":1,"clientInfo":{}})"));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->protocol_version, 1u);
    EXPECT_TRUE(i->client_capabilities.is_null());
    // An image block decodes as Unsupported instead of failing, so the refusal comes later, when
    // the prompt is rendered.
    auto p = decode_session_prompt(json::parse(
        R"({"sessionId":"s","prompt":[{"type":"text","text":"hi"},{"type":"resource_link","uri":"file:///a","name":"a"},{"type":"image","data":"..."}]})"));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->prompt.size(), 3u);
    EXPECT_EQ(p->prompt[0], (ContentBlock{ContentBlock::Kind::Text, "hi", ""}));
    EXPECT_EQ(p->prompt[1], (ContentBlock{ContentBlock::Kind::ResourceLink, "", "file:///a"}));
    EXPECT_EQ(p->prompt[2].kind, ContentBlock::Kind::Unsupported);
    // The two-element array form fills sessionId, then prompt.
    auto positional = decode_session_prompt(json::parse(R"(["s",[]])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->session_id, "s");
    // Steer takes a missing prompt as empty.
    auto steer = decode_session_steer(json::parse(R"({"sessionId":"s","expectedRunId":"r"})"));
    ASSERT_TRUE(steer);
    EXPECT_TRUE(steer->prompt.empty());
    // These blocks include the unsupported image, so rendering fails with invalid params carrying
    // kUnsupportedBlockText.
    auto texts = render_prompt_text(p->prompt);
    EXPECT_EQ(texts.error(), AgentError::invalid_params(std::string(kUnsupportedBlockText)));
    auto ok = render_prompt_text({p->prompt[0], p->prompt[1]});
    // Blocks are joined by a newline, and a resource link renders as its URI inside "[resource:
    // ...]".
    EXPECT_EQ(*ok, "hi\n[resource: file:///a]");
    // An unsupported block anywhere refuses the whole prompt; an empty prompt is empty text.
    auto late = render_prompt_text({p->prompt[0], p->prompt[2], p->prompt[1]});
    EXPECT_FALSE(late);
    EXPECT_EQ(*render_prompt_text({}), "");
}

TEST(TextMeasures, TruncateWithMarker) {
    const std::string text(2000, 'x');
    // The 12-byte marker "\n[truncated]" fits inside the limit: 1012 + 12 = 1024.
    EXPECT_EQ(truncate_with_marker(text, 1024), std::string(1012, 'x') + "\n[truncated]");
    // A limit equal to the marker leaves only the marker; one byte less and the marker cannot fit,
    // so the result is empty.
    EXPECT_EQ(truncate_with_marker(text, 12), "\n[truncated]");
    EXPECT_EQ(truncate_with_marker(text, 11), "");
    // Text already within the limit comes back unchanged, with no marker.
    EXPECT_EQ(truncate_with_marker(text, 2000), text);
    // Byte 1012 falls inside a two-byte character: the cut moves back to its start.
    const std::string accented = std::string(1011, 'x') + "\xc3\xa9" + std::string(100, 'y');
    // The character takes bytes 1011 and 1012, so only the 1011 x's remain before the marker.
    EXPECT_EQ(truncate_with_marker(accented, 1024), std::string(1011, 'x') + "\n[truncated]");
}

TEST(TextMeasures, ContentParts) {
    // Text counts its bytes for both measures.
    EXPECT_EQ(content_part_bytes(TextPart{"hello"}), 5u);
    EXPECT_EQ(content_part_cost(TextPart{"hello"}), 5u);
    // Image bytes are the data plus the 9-byte media type: 100 + 9 = 109.
    EXPECT_EQ(content_part_bytes(ImagePart{std::string(100, 'A'), "image/png"}), 109u);
    // Image cost is the same 16393 for 100 and for 1000000 data bytes, so it does not grow with
    // the data.
    EXPECT_EQ(content_part_cost(ImagePart{std::string(100, 'A'), "image/png"}), 16393u);
    EXPECT_EQ(content_part_bytes(ImagePart{std::string(1000000, 'A'), "image/png"}), 1000009u);
    EXPECT_EQ(content_part_cost(ImagePart{std::string(1000000, 'A'), "image/png"}), 16393u);
}

TEST(WireMessages, BuildersWriteSortedKeys) {
    // Keys come out in byte order at each level: "error", "id", "jsonrpc".
    EXPECT_EQ(serialize_sorted(build_error_response(7, -32601, "jsonrpc: method not found: x")),
              R"({"error":{"code":-32601,"message":"jsonrpc: method not found: x"},"id":7,"jsonrpc":"2.0"})");
    // The meta object goes under "_meta", then "wenlo", inside the update; "_meta" sorts before
    // "sessionUpdate" because '_' is below 's'.
    EXPECT_EQ(serialize_sorted(build_session_update_with_meta("s", json::object{{"sessionUpdate", "session_info_update"}},
                                                              json::object{{"activeRunId", "run_1"}})),
              R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"_meta":{"wenlo":{"activeRunId":"run_1"}},"sessionUpdate":"session_info_update"}}})");
    // Model-supplied raw input is sorted at every depth too; invalid UTF-8 is repaired.
    const json::value raw = json::parse(R"({"z":{"b":1,"a":[{"y":2,"x":1}]},"a":"\u00e9"})");
    EXPECT_EQ(serialize_sorted(build_permission_request(0, "s", "c1", "fs__read", raw)),
              R"({"options":[{"kind":"allow_once","name":"Allow","optionId":"allow_once"},{"kind":"reject_once","name":"Deny","optionId":"reject_once"}],"sessionId":"s","toolCall":{"kind":"other","rawInput":{"a":"é","z":{"a":[{"x":1,"y":2}],"b":1}},"title":"fs__read","toolCallId":"c1"}})");
    // The invalid byte 0xff is replaced by the UTF-8 form of U+FFFD instead of failing the whole
    // message.
    EXPECT_EQ(serialize_sorted(json::value(std::string("bad \xff byte"))), "\"bad \xef\xbf\xbd byte\"");
    // The envelope keeps a string id as given and adds version and method around the params.
    EXPECT_EQ(serialize_sorted(permission_request_envelope(json::value("perm-3"), json::object{})),
              R"({"id":"perm-3","jsonrpc":"2.0","method":"session/request_permission","params":{}})");
}

TEST(WireMessages, UsageUpdate) {
    UsageTotals t;
    t.output = UsageCount::known(5);
    t.total = UsageCount::known(5);
    t.input = UsageCount::invalid();
    // The invalid input count and the null third member of the pricing identity are left out;
    // contextLimit is written as 0 and used follows the total, 5.
    EXPECT_EQ(serialize_sorted(build_usage_update(t, "m", PricingIdentity{"openai", "gpt", std::nullopt})),
              R"({"accumulatedOutputTokens":5,"accumulatedTotalTokens":5,"contextLimit":0,"model":"m","pricingIdentity":{"authority":"openai","model":"gpt"},"sessionUpdate":"usage_update","used":5})");
    // With no total, accumulatedTotalTokens is left out and used equals the input, UINT64_MAX, not
    // a sum with the output that would wrap to 0.
    UsageTotals big;
    big.input = UsageCount::known(UINT64_MAX);
    big.output = UsageCount::known(1);
    EXPECT_EQ(serialize_sorted(build_usage_update(big, "m", std::nullopt)),
              R"({"accumulatedInputTokens":18446744073709551615,"accumulatedOutputTokens":1,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":18446744073709551615})");
}

TEST(WireMessages, UsageAddition) {
    auto a = UsageCount::absent();
    // Absent plus absent stays absent, so a count never reported stays distinct from zero.
    a.add(UsageCount::absent());
    EXPECT_TRUE(a.is_absent());
    // Absent plus a known count takes the known value.
    a.add(UsageCount::known(3));
    EXPECT_EQ(a.value(), 3u);
    // 3 + UINT64_MAX overflows, and overflow marks the count invalid instead of wrapping.
    a.add(UsageCount::known(UINT64_MAX));
    EXPECT_TRUE(a.is_invalid());
    // Invalid sticks: later additions do not bring a value back.
    a.add(UsageCount::known(1));
    EXPECT_TRUE(a.is_invalid());
    auto b = UsageCount::known(1);
    // Adding an invalid count spoils a known one too.
    b.add(UsageCount::invalid());
    EXPECT_TRUE(b.is_invalid());
}

// Each kind maps to a text prefix and a JSON-RPC code; only InvalidParams (-32602), LlmAuth
// (-32001) and LlmModelNotFound (-32002) differ from -32000, and Cancelled with an empty message
// prints as its prefix alone.
TEST(WireMessages, AgentErrors) {
    using K = AgentError::Kind;
    struct Case {
        AgentError e;
        std::string text;
        int code;
    };
    const Case cases[] = {
        {{K::InvalidParams, "x"}, "invalid params: x", -32602},
        {{K::Llm, "x"}, "llm: x", -32000},
        {{K::LlmAuth, "x"}, "llm auth: x", -32001},
        {{K::LlmModelNotFound, "x"}, "llm model not found: x", -32002},
        {{K::LlmContextExceeded, "x"}, "llm context exceeded: x", -32000},
        {{K::UnsupportedImageInput, "x"}, "llm image input unsupported: x", -32000},
        {{K::LlmUnsupportedEffort, "x"}, "llm reasoning effort rejected: x", -32000},
        {{K::Mcp, "x"}, "mcp: x", -32000},
        {{K::Cancelled, ""}, "cancelled", -32000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_agent_error(c.e), c.text);
        EXPECT_EQ(agent_error_code(c.e), c.code);
    }
}

TEST(WireMessages, Classifier) {
    auto classify = [](const char* text) { return classify_message(json::parse(text)); };
    // A null id with a method still makes a request, and missing params read as null.
    auto req = classify(R"({"jsonrpc":"2.0","id":null,"method":"initialize"})");
    ASSERT_TRUE(std::holds_alternative<IncomingRequest>(req));
    EXPECT_TRUE(std::get<IncomingRequest>(req).id.is_null());
    EXPECT_TRUE(std::get<IncomingRequest>(req).params.is_null());
    EXPECT_TRUE(std::holds_alternative<IncomingNotification>(classify(R"({"jsonrpc":"2.0","method":"x"})")));
    // An id with a method that is not a string makes a response, and with no result the result is
    // null.
    auto resp = classify(R"({"jsonrpc":"2.0","id":4,"method":17})");
    ASSERT_TRUE(std::holds_alternative<IncomingResponse>(resp));
    EXPECT_TRUE(std::get<IncomingResponse>(resp).result.is_null());
    // When result and error are both present, the result is not taken.
    auto both = classify(R"({"jsonrpc":"2.0","id":"perm-1","result":{"a":1},"error":{}})");
    EXPECT_TRUE(std::get<IncomingResponse>(both).result.is_null());
    auto good = classify(R"({"jsonrpc":"2.0","id":"perm-1","result":{"a":1}})");
    EXPECT_EQ(std::get<IncomingResponse>(good).result, json::parse(R"({"a":1})"));
    // A numeric "jsonrpc" fails the version check, but the id is kept so the error reply can
    // address it.
    auto version = classify(R"({"jsonrpc":2.0,"id":"q"})");
    EXPECT_EQ(std::get<IncomingInvalid>(version).message, "jsonrpc: missing or invalid version");
    EXPECT_EQ(std::get<IncomingInvalid>(version).id, json::value("q"));
    // A message with neither method nor id is invalid.
    auto nothing = classify(R"({"jsonrpc":"2.0","params":{}})");
    EXPECT_EQ(std::get<IncomingInvalid>(nothing).message, "jsonrpc: missing method and id");
    // A message that is not an object is invalid with -32600, the JSON-RPC invalid request code.
    EXPECT_EQ(std::get<IncomingInvalid>(classify(R"("text")")).code, -32600);
}

}  // namespace
}  // namespace zorv::agent
