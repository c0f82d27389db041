/*
 * Builds OpenAI Responses API requests from the chat history and reads their answers into
 * LlmResponse. append_items turns each message into input items, with tool images sent as a user
 * item right after the tool's output. parse_responses_response collects reasoning summaries,
 * message text and function calls, then derives the stop reason from status and
 * incomplete_details. add_prompt_cache_key attaches the cache key only for the subscription
 * provider or for OpenAI on an OpenAI host.
 */
#include "responses.hpp"

#include "format.hpp"
#include "json_access.hpp"

#include <zorv/platform/json.hpp>
#include "config/text_util.hpp"

namespace zorv::agent {

namespace json = boost::json;
using llm::array_of;
using llm::count_of;
using llm::member;
using llm::string_of;
using llm::text_of;

namespace {

// Auto and any value not listed above map to "auto".
std::string_view summary_word(ThinkingSummary mode) {
    switch (mode) {
    case ThinkingSummary::Concise: return "concise";
    case ThinkingSummary::Detailed: return "detailed";
    case ThinkingSummary::Auto: break;
    }
    return "auto";
}

// One role item holding a single content part, e.g. role "user" with a part of type "input_text".
json::object role_item(std::string_view role, std::string_view part_type, std::string_view text) {
    json::object part;
    part["type"] = part_type;
    part["text"] = text;
    json::object item;
    item["role"] = role;
    item["content"] = json::array{std::move(part)};
    return item;
}

// Assistant text is skipped when empty, and each tool call becomes its own function_call item
// whose arguments are sorted JSON text.
void append_items(json::array& input, const ChatMessage& message) {
    if (const auto* user = std::get_if<UserMessage>(&message)) {
        input.emplace_back(role_item("user", "input_text", user->text));
    } else if (const auto* assistant = std::get_if<AssistantMessage>(&message)) {
        if (!assistant->content.empty()) input.emplace_back(role_item("assistant", "output_text", assistant->content));
        for (const auto& call : assistant->tool_calls) {
            json::object item;
            item["type"] = "function_call";
            item["call_id"] = call.id;
            item["name"] = call.name;
            item["arguments"] = json_text(call.arguments);
            input.emplace_back(std::move(item));
        }
    } else {
        // Images go right after their output, not held back as Chat Completions does.
        const auto& tool = std::get<ToolMessage>(message);
        json::object output;
        output["type"] = "function_call_output";
        output["call_id"] = tool.tool_call_id;
        output["output"] = tool_result_text(tool.content);
        input.emplace_back(std::move(output));
        json::array images;
        for (const auto& part : tool.content)
            if (auto image = responses_image_part(part)) images.emplace_back(std::move(*image));
        // The user item is added only when the tool result held at least one image.
        if (!images.empty()) {
            json::object item;
            item["role"] = "user";
            item["content"] = std::move(images);
            input.emplace_back(std::move(item));
        }
    }
}

}  // namespace

// Text parts yield nullopt, so the caller can pass every part and keep only the images.
std::optional<json::object> responses_image_part(const ContentPart& part) {
    const auto* image = std::get_if<ImagePart>(&part);
    if (!image) return std::nullopt;
    json::object out;
    out["type"] = "input_image";
    out["image_url"] = image_data_url(*image);
    return out;
}

// input is reserved to one slot per message, though assistant and tool messages can add more items
// than that.
json::object build_responses_request(const AgentConfig& config, std::string_view system_prompt,
                                     const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                     std::string_view model, std::optional<Effort> effort) {
    json::array input;
    input.reserve(messages.size());
    for (const auto& message : messages) append_items(input, message);

    json::object body;
    body["model"] = model;
    body["instructions"] = system_prompt;
    body["max_output_tokens"] = config.max_output_tokens;
    body["input"] = std::move(input);
    // With no effort the body has no reasoning member at all; with one, the summary mode comes
    // from config.thinking_summary.
    if (effort) {
        json::object reasoning;
        reasoning["effort"] = effort_word(*effort);
        reasoning["summary"] = summary_word(config.thinking_summary);
        body["reasoning"] = std::move(reasoning);
    }
    // tools and tool_choice are both left out when there are no tools.
    if (!tools.empty()) {
        json::array entries;
        entries.reserve(tools.size());
        for (const auto& tool : tools) {
            json::object entry;
            entry["type"] = "function";
            entry["name"] = tool.name;
            entry["description"] = tool.description;
            entry["parameters"] = tool.input_schema;
            entries.emplace_back(std::move(entry));
        }
        body["tools"] = std::move(entries);
        body["tool_choice"] = "auto";
    }
    return body;
}

std::expected<LlmResponse, AgentError> parse_responses_response(const json::value& body) {
    // Truncation needs both status "incomplete" and reason "max_output_tokens"; any other
    // incomplete reason ends up as Other.
    const auto status = string_of(member(body, "status"));
    const bool truncated =
        status == "incomplete" && string_of(llm::path(body, {"incomplete_details", "reason"})) == "max_output_tokens";

    LlmResponse out;
    if (const auto* output = array_of(member(body, "output"))) {
        for (const auto& item : *output) {
            const auto type = string_of(member(item, "type"));
            if (type == "reasoning") {
                if (const auto* summary = array_of(member(item, "summary"))) {
                    for (const auto& entry : *summary) {
                        const auto entry_type = string_of(member(entry, "type"));
                        const auto text = string_of(member(entry, "text"));
                        // Only entries of type "text" or "summary_text" that carry a string are
                        // kept, each appended by append_line.
                        if (text && (entry_type == "text" || entry_type == "summary_text")) detail::append_line(out.reasoning, *text);
                    }
                }
            } else if (type == "message") {
                if (const auto* content = array_of(member(item, "content"))) {
                    for (const auto& part : *content) {
                        const auto part_type = string_of(member(part, "type"));
                        // Message parts are concatenated with no separator between them.
                        if (part_type == "text" || part_type == "output_text") out.text += text_of(member(part, "text"));
                    }
                }
            } else if (type == "function_call" && !truncated) {
                auto arguments = platform::json::parse(string_of(member(item, "arguments")).value_or("{}"));
                if (!arguments)
                    return std::unexpected(
                        AgentError::llm("function_call.arguments not valid JSON: " + arguments.error().message));
                auto call = make_tool_call(std::string(text_of(member(item, "call_id"))),
                                           std::string(text_of(member(item, "name"))), std::move(*arguments), {});
                if (!call) return std::unexpected(call.error());
                out.tool_calls.push_back(std::move(*call));
            }
        }
    }

    // A completed answer is ToolUse when any function call was kept, else EndTurn.
    if (status == "completed")
        out.stop_reason = out.tool_calls.empty() ? LlmStopReason::EndTurn : LlmStopReason::ToolUse;
    else if (truncated)
        out.stop_reason = LlmStopReason::MaxTokens;
    else
        out.stop_reason = LlmStopReason::Other;

    const auto* usage = member(body, "usage");
    out.usage.input_tokens = count_of(member(usage, "input_tokens"));
    out.usage.output_tokens = count_of(member(usage, "output_tokens"));
    // Cached tokens come from usage.cache_read_input_tokens or, failing that,
    // usage.input_tokens_details.cached_tokens.
    out.usage.cached_input_tokens = cached_input_tokens_of(body, {"input_tokens_details", "cached_tokens"});
    out.usage.total_tokens = count_of(member(usage, "total_tokens"));
    return out;
}

// Returns whether the key was written; a missing key, or any provider other than the two allowed,
// leaves the body untouched.
bool add_prompt_cache_key(json::object& body, const AgentConfig& config, std::optional<std::string_view> key) {
    if (!key) return false;
    const bool allowed = config.provider == Provider::OpenAiSubscription ||
                         (config.provider == Provider::OpenAi && is_openai_host(config.base_url));
    if (!allowed) return false;
    body["prompt_cache_key"] = *key;
    return true;
}

}  // namespace zorv::agent
