// The conversation records of zorv_agent (history entries, tool calls and results, one model
// round's response) and the size measures of a history. Plain values: no request machinery here.
#pragma once

#include <zorv/agent/protocol/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

struct ToolCall {
    std::string id;    // never empty; unique within one response
    std::string name;  // never empty
    boost::json::object arguments;
    // Members of a Chat Completions tool-call entry other than id, type and function, sent back as received.
    boost::json::object provider_fields;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One tool offered to the model; an MCP tool's name is qualified ("<server>__<tool>").
struct ToolDefinition {
    std::string name;
    std::string description;
    boost::json::value input_schema;  // the arguments' JSON Schema, sent unchanged
    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// One tool call's result; `tool_call_id` stays empty until the tool step sets it.
struct ToolResult {
    std::string tool_call_id;
    std::vector<ContentPart> content;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct UserMessage {
    std::string text;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct AssistantMessage {
    std::string content;
    std::vector<ToolCall> tool_calls;
    // Provider state sent back unchanged: {"anthropic_content": [...]} or OpenRouter's reasoning_details.
    std::optional<boost::json::value> provider_content;
    friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

// A tool result as it stands in the history.
using ToolMessage = ToolResult;

using ChatMessage = std::variant<UserMessage, AssistantMessage, ToolMessage>;

enum class LlmStopReason { EndTurn, ToolUse, MaxTokens, Refusal, Other };

// Each counter is absent unless the provider reported it as a non-negative integer.
struct TokenUsage {
    std::optional<std::uint64_t> input_tokens;  // the whole prompt, cached parts included
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> cache_write_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> total_tokens;
    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct LlmResponse {
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
    TokenUsage usage;
    std::optional<std::string> served_model;  // filled by the dispatch, never by the readers
    std::optional<boost::json::value> provider_content;
    bool input_tokens_overflow = false;  // usage.input_tokens is then absent
    LlmStopReason stop_reason = LlmStopReason::Other;
    friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// The parts joined by line feeds; an image reads "[image: <media type>, <n> base64 bytes]".
std::string join_part_texts(const std::vector<ContentPart>& parts);

using PartEstimator = std::uint64_t (*)(const ContentPart&);

// Bytes of UTF-8 text standing in for tokens (see content_part_cost / content_part_bytes).
std::uint64_t message_cost(const ChatMessage& message, PartEstimator estimate);
// Walk the whole history each time: nothing is cached.
std::uint64_t history_cost(const std::vector<ChatMessage>& history);
std::uint64_t history_bytes(const std::vector<ChatMessage>& history);

}  // namespace zorv::agent
