/*
 * Estimates the size of a conversation history. message_cost adds string lengths and the compact
 * JSON length of tool-call arguments, provider fields and provider content, and hands each
 * tool-result part to a caller-given estimator. history_cost and history_bytes differ only in that
 * estimator, content_part_cost or content_part_bytes.
 */
#include <zorv/agent/llm/records.hpp>

#include "format.hpp"

#include <zorv/platform/json.hpp>

namespace zorv::agent {

namespace {

// Length of the compact JSON text; the buffer is reused so a history walk does not allocate per call.
std::uint64_t compact_length(const boost::json::value& v) {
    // Only the length is kept, so the thread_local buffer can be cleared and reused on each call
    // without disturbing any result.
    thread_local std::string buffer;
    buffer.clear();
    platform::json::write_compact(v, buffer);
    return buffer.size();
}

std::uint64_t compact_length(const boost::json::object& o) {
    // Braces plus n colons and n-1 commas give 1 + 2n; for {"a":1,"b":2} that is 5, plus 3 for
    // each quoted key and 1 for each value, giving 13, the text's exact length.
    std::uint64_t n = o.empty() ? 2 : 1 + 2 * o.size();  // braces, colons and commas
    thread_local std::string key;
    for (const auto& m : o) {
        key.clear();
        // Keys are written through write_string, so quotes and escapes count toward the length.
        platform::json::write_string(std::string_view(m.key().data(), m.key().size()), key);
        n += key.size() + compact_length(m.value());
    }
    return n;
}

}  // namespace

std::string join_part_texts(const std::vector<ContentPart>& parts) {
    return join_parts_with(parts, [](const ImagePart& img) {
        return "[image: " + img.media_type + ", " + std::to_string(img.data.size()) + " base64 bytes]";
    });
}

// A user message counts only its text length; an assistant message adds tool-call ids, names,
// arguments, provider fields and any provider_content; a tool message counts its call id plus the
// estimator's figure for each part.
std::uint64_t message_cost(const ChatMessage& message, PartEstimator estimate) {
    if (const auto* u = std::get_if<UserMessage>(&message)) return u->text.size();
    if (const auto* a = std::get_if<AssistantMessage>(&message)) {
        std::uint64_t n = a->content.size();
        for (const auto& call : a->tool_calls)
            n += call.id.size() + call.name.size() + compact_length(call.arguments) + compact_length(call.provider_fields);
        if (a->provider_content) n += compact_length(*a->provider_content);
        return n;
    }
    const auto& tool = std::get<ToolMessage>(message);
    std::uint64_t n = tool.tool_call_id.size();
    for (const auto& part : tool.content) n += estimate(part);
    return n;
}

// Same walk as history_bytes, but each tool-result part is measured with content_part_cost.
std::uint64_t history_cost(const std::vector<ChatMessage>& history) {
    std::uint64_t n = 0;
    for (const auto& m : history) n += message_cost(m, content_part_cost);
    return n;
}

std::uint64_t history_bytes(const std::vector<ChatMessage>& history) {
    std::uint64_t n = 0;
    for (const auto& m : history) n += message_cost(m, content_part_bytes);
    return n;
}

}  // namespace zorv::agent
