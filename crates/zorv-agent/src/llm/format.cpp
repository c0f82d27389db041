/*
 * Shared helpers for the Chat Completions, Anthropic Messages and Responses request builders and
 * answer readers. They turn tool-result parts into text, batch pending user parts into a message,
 * map stop words onto LlmStopReason, check and build tool calls, read cached-token counts, and
 * write JSON objects and image data URLs as text.
 */
#include "format.hpp"

#include "json_access.hpp"

#include <zorv/platform/json.hpp>

namespace zorv::agent {

// Each image becomes a sentence naming its media type and base64 length, so even an image-only
// result yields text that accounts for every image.
std::string tool_result_text(const std::vector<ContentPart>& parts) {
    return join_parts_with(parts, [](const ImagePart& img) {
        return "This tool result included an image (" + img.media_type + ", " + std::to_string(img.data.size()) +
               " base64 bytes) that is provided in the next user message.";
    });
}

// The moved-from array is assigned a fresh one, so the caller can keep appending to `pending` in a
// known empty state.
void flush_pending_parts(boost::json::array& messages, boost::json::array& pending) {
    if (pending.empty()) return;
    boost::json::object m;
    m["role"] = "user";
    m["content"] = std::move(pending);
    messages.emplace_back(std::move(m));
    pending = boost::json::array();
}

// Several providers' words share each reason; for example "length", "max_tokens" and
// "model_context_window_exceeded" all become MaxTokens, and an absent or unknown word becomes
// Other.
LlmStopReason map_stop_reason(std::optional<std::string_view> text) {
    if (!text) return LlmStopReason::Other;
    const auto t = *text;
    if (t == "stop" || t == "end_turn") return LlmStopReason::EndTurn;
    if (t == "tool_calls" || t == "tool_use") return LlmStopReason::ToolUse;
    if (t == "length" || t == "max_tokens" || t == "model_context_window_exceeded") return LlmStopReason::MaxTokens;
    if (t == "refusal" || t == "content_filter") return LlmStopReason::Refusal;
    return LlmStopReason::Other;
}

// The id and name are checked before anything is moved into the ToolCall; null arguments keep the
// default empty object.
std::expected<ToolCall, AgentError> make_tool_call(std::string id, std::string name, boost::json::value arguments,
                                                   boost::json::object provider_fields) {
    if (id.empty() || name.empty()) return std::unexpected(AgentError::llm("tool_call missing id or name"));
    ToolCall call{std::move(id), std::move(name), {}, std::move(provider_fields)};
    if (arguments.is_object())
        call.arguments = std::move(arguments.get_object());
    else if (!arguments.is_null())
        return std::unexpected(AgentError::llm("tool_call arguments must be a JSON object"));
    return call;
}

// usage.cache_read_input_tokens is tried first; a missing usage member makes both lookups absent
// rather than failing.
std::optional<std::uint64_t> cached_input_tokens_of(const boost::json::value& body,
                                                    std::initializer_list<std::string_view> fallback_path) {
    const auto* usage = llm::member(body, "usage");
    if (auto n = llm::count_of(llm::member(usage, "cache_read_input_tokens"))) return n;
    return llm::count_of(llm::path(usage, fallback_path));
}

std::string json_text(const boost::json::object& o) {
    std::string out;
    // An empty object returns "{}" directly, so the writer is never called for it.
    if (o.empty()) return "{}";
    // The writer takes a value; arguments objects are small next to the rest of a body.
    platform::json::write_sorted(boost::json::value(o), out);
    return out;
}

std::string image_data_url(const ImagePart& image) {
    std::string url;
    // 13 is the length of "data:" (5) plus ";base64," (8), so the reserve fits the finished URL
    // exactly.
    url.reserve(image.media_type.size() + image.data.size() + 13);
    url += "data:";
    url += image.media_type;
    url += ";base64,";
    url += image.data;
    return url;
}

}  // namespace zorv::agent
