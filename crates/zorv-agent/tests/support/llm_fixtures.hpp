// Small conversation fixtures and JSON helpers for the wire-format tests.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/platform/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::agent::testing {

// Parses the text or throws runtime_error with the parser's message and the text itself, so a
// malformed fixture fails its test at once.
inline boost::json::value parse_json(std::string_view text) {
    auto v = platform::json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + v.error().message + ": " + std::string(text));
    return std::move(*v);
}

// Valid JSON that is not an object makes as_object throw as well.
inline boost::json::object parse_object(std::string_view text) { return parse_json(text).as_object(); }

// Both overloads go through write_sorted; the object overload wraps its object in a value first.
inline std::string sorted(const boost::json::value& v) { return platform::json::write_sorted(v); }
inline std::string sorted(const boost::json::object& o) { return platform::json::write_sorted(boost::json::value(o)); }

// Sets only the output-token limit and prompt caching; every other field keeps AgentConfig's
// default.
inline AgentConfig test_config(bool prompt_caching = true) {
    AgentConfig c;
    c.max_output_tokens = 4096;
    c.prompt_caching = prompt_caching;
    return c;
}

// Arguments and provider fields both default to "{}" and go through parse_object, so malformed or
// non-object text throws.
inline ToolCall call(std::string id, std::string name, std::string_view arguments = "{}",
                     std::string_view provider_fields = "{}") {
    return ToolCall{std::move(id), std::move(name), parse_object(arguments), parse_object(provider_fields)};
}

inline ToolDefinition read_tool() {
    return ToolDefinition{"read", "Read a file", parse_object(R"({"type":"object","properties":{"path":{"type":"string"}}})")};
}

// user, assistant with two calls, their two results (the first with text and an image, the second
// an image alone), then another user message.
inline std::vector<ChatMessage> tool_round_history() {
    // c1 carries a path argument and provider fields {"index":0}, while c2 takes the "{}" defaults
    // for both.
    return {
        UserMessage{"hi"},
        AssistantMessage{"", {call("c1", "read", R"({"path":"a"})", R"({"index":0})"), call("c2", "look")}, {}},
        ToolMessage{"c1", {TextPart{"file"}, ImagePart{"AAAA", "image/png"}}, false},
        ToolMessage{"c2", {ImagePart{"BBBB", "image/jpeg"}}, true},
        UserMessage{"next"},
    };
}

}  // namespace zorv::agent::testing
