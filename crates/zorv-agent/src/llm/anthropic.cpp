/*
 * Turns the agent's chat history and tools into an Anthropic Messages request body and reads a
 * response body back into an LlmResponse. build_anthropic_request converts history with
 * anthropic_messages, which gathers tool results in a pending list flushed before the next user or
 * assistant turn. It then adds cache markers and thinking fields as the config asks.
 * parse_anthropic_response collects text, thinking and tool calls and sums token usage. It also
 * keeps the raw content array under anthropic_content so that assistant_content can resend it
 * unchanged in a later request.
 */
#include "anthropic.hpp"

#include "config_thinking.hpp"
#include "format.hpp"
#include "json_access.hpp"

namespace zorv::agent {

namespace json = boost::json;
using llm::array_of;
using llm::count_of;
using llm::member;
using llm::string_of;
using llm::text_of;

namespace {

json::object ephemeral() {
    json::object marker;
    marker["type"] = "ephemeral";
    return marker;
}

json::object text_item(std::string_view text) {
    json::object item;
    item["type"] = "text";
    item["text"] = text;
    return item;
}

// Text parts become text items. Any other part is taken as an image and sent as a base64 source
// with its media type.
json::object content_item(const ContentPart& part) {
    if (const auto* t = std::get_if<TextPart>(&part)) return text_item(t->text);
    const auto& image = std::get<ImagePart>(part);
    json::object source;
    source["type"] = "base64";
    source["media_type"] = image.media_type;
    source["data"] = image.data;
    json::object item;
    item["type"] = "image";
    item["source"] = std::move(source);
    return item;
}

// All parts of one tool result go into its content array, and is_error is set on every item, false
// included.
json::object tool_result_item(const ToolMessage& tool) {
    json::array items;
    items.reserve(tool.content.size());
    for (const auto& part : tool.content) items.emplace_back(content_item(part));
    json::object item;
    item["type"] = "tool_result";
    item["tool_use_id"] = tool.tool_call_id;
    item["content"] = std::move(items);
    item["is_error"] = tool.is_error;
    return item;
}

// The assistant turn's content, or nothing when the message is to be left out.
std::optional<json::array> assistant_content(const AssistantMessage& assistant) {
    // Content saved from an earlier Anthropic response is resent as is, so its thinking items and
    // call ids stay exact; an empty saved array drops the whole message.
    if (assistant.provider_content) {
        if (const auto* native = array_of(member(*assistant.provider_content, "anthropic_content"))) {
            if (native->empty()) return std::nullopt;
            return *native;
        }
    }
    // Without saved content, the text (when not empty) comes first, then one tool_use item per
    // call; a turn with neither is left out.
    json::array items;
    if (!assistant.content.empty()) items.emplace_back(text_item(assistant.content));
    for (const auto& call : assistant.tool_calls) {
        json::object item;
        item["type"] = "tool_use";
        item["id"] = call.id;
        item["name"] = call.name;
        item["input"] = call.arguments;
        items.emplace_back(std::move(item));
    }
    if (items.empty()) return std::nullopt;
    return items;
}

json::object message(std::string_view role, json::array content) {
    json::object m;
    m["role"] = role;
    m["content"] = std::move(content);
    return m;
}

json::array anthropic_messages(const std::vector<ChatMessage>& history) {
    json::array messages;
    messages.reserve(history.size());
    json::array pending;
    for (const auto& entry : history) {
        if (const auto* user = std::get_if<UserMessage>(&entry)) {
            flush_pending_parts(messages, pending);
            // Each user entry becomes its own message with a single text item, placed after the
            // pending tool results are flushed.
            messages.emplace_back(message("user", json::array{text_item(user->text)}));
        } else if (const auto* assistant = std::get_if<AssistantMessage>(&entry)) {
            flush_pending_parts(messages, pending);
            if (auto content = assistant_content(*assistant)) messages.emplace_back(message("assistant", std::move(*content)));
        } else {
            // The results of one assistant turn travel together in the user message after it.
            pending.emplace_back(tool_result_item(std::get<ToolMessage>(entry)));
        }
    }
    // A trailing run of tool results is flushed as well, so a history that ends in results still
    // sends them.
    flush_pending_parts(messages, pending);
    return messages;
}

// The last item of each of the last two messages, unless it is a thinking item: a marker there is
// refused by the provider.
void mark_last_messages(json::array& messages) {
    // With n = 1 only the last message is marked, and with n = 0 nothing is. A message whose
    // content is not an array, or is empty, gets no marker.
    const std::size_t n = messages.size();
    for (std::size_t back = 1; back <= 2 && back <= n; ++back) {
        auto* content = messages[n - back].is_object() ? messages[n - back].get_object().if_contains("content") : nullptr;
        if (!content || !content->is_array() || content->get_array().empty()) continue;
        auto& last = content->get_array().back();
        const auto type = string_of(member(last, "type"));
        if (type == "thinking" || type == "redacted_thinking") continue;
        if (last.is_object()) last.get_object()["cache_control"] = ephemeral();
    }
}

}  // namespace

json::object build_anthropic_request(const AgentConfig& config, std::string_view system_prompt,
                                     const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                     std::string_view model, std::optional<Effort> effort,
                                     std::string_view capability_provider) {
    json::object body;
    body["model"] = model;
    body["max_tokens"] = config.max_output_tokens;
    // With caching on, a non-empty system prompt goes out as one text item carrying a cache
    // marker; otherwise it goes out as a plain string, empty included.
    if (config.prompt_caching && !system_prompt.empty()) {
        json::object item = text_item(system_prompt);
        item["cache_control"] = ephemeral();
        body["system"] = json::array{std::move(item)};
    } else {
        body["system"] = system_prompt;
    }
    json::array list = anthropic_messages(messages);
    // Markers are added after conversion, so they land on the items actually sent, including
    // resent native content.
    if (config.prompt_caching) mark_last_messages(list);
    body["messages"] = std::move(list);
    if (effort) {
        // Only the thinking and output_config fields the lookup returns are added, and only when
        // an effort is given.
        auto thinking = anthropic_thinking_config(capability_provider, model, *effort, config.max_output_tokens);
        if (thinking.thinking) body["thinking"] = std::move(*thinking.thinking);
        if (thinking.output_config) body["output_config"] = std::move(*thinking.output_config);
    }
    // An empty tool list leaves the tools key out rather than sending an empty array.
    if (!tools.empty()) {
        json::array entries;
        entries.reserve(tools.size());
        for (const auto& tool : tools) {
            json::object entry;
            entry["name"] = tool.name;
            entry["description"] = tool.description;
            entry["input_schema"] = tool.input_schema;
            entries.emplace_back(std::move(entry));
        }
        body["tools"] = std::move(entries);
    }
    return body;
}

std::expected<LlmResponse, AgentError> parse_anthropic_response(const json::value& body) {
    LlmResponse out;
    out.stop_reason = map_stop_reason(string_of(member(body, "stop_reason")));
    // A response cut off at max tokens yields text and reasoning only: its tool_use items are
    // skipped and its content is not saved.
    const bool cut_off = out.stop_reason == LlmStopReason::MaxTokens;
    const auto* content = array_of(member(body, "content"));
    if (content) {
        for (const auto& item : *content) {
            const auto type = string_of(member(item, "type"));
            if (type == "text") {
                // Text items are concatenated with nothing between them, whereas thinking blocks
                // are joined by a newline.
                out.text += text_of(member(item, "text"));
            } else if (type == "thinking") {
                if (auto thinking = string_of(member(item, "thinking"))) {
                    if (!out.reasoning.empty()) out.reasoning.push_back('\n');
                    out.reasoning += *thinking;
                }
            } else if (type == "tool_use" && !cut_off) {
                const auto* input = member(item, "input");
                // A missing input is passed as JSON null. An error from make_tool_call ends the
                // whole parse with that error.
                auto call = make_tool_call(std::string(text_of(member(item, "id"))),
                                           std::string(text_of(member(item, "name"))),
                                           input ? *input : json::value(nullptr), {});
                if (!call) return std::unexpected(call.error());
                out.tool_calls.push_back(std::move(*call));
            }
        }
    }
    // The native content goes back verbatim, so its calls cannot be dropped to fit a limit.
    if (out.tool_calls.size() > kMaxAnthropicToolCalls)
        return std::unexpected(AgentError::llm("Anthropic response exceeds 64 tool calls; cannot truncate native content"));

    const auto* usage = member(body, "usage");
    const auto input = count_of(member(usage, "input_tokens"));
    const auto cache_read = count_of(member(usage, "cache_read_input_tokens"));
    const auto cache_creation = count_of(member(usage, "cache_creation_input_tokens"));
    // input_tokens is the sum of the plain, cache-read and cache-write input counts, and is set
    // only when at least one is present: 100, 2000 and 50 give 2150. On overflow it stays unset
    // and input_tokens_overflow is raised instead.
    if (input || cache_read || cache_creation) {
        std::uint64_t sum = 0;
        bool overflow = false;
        for (const auto& part : {input, cache_read, cache_creation})
            if (part) overflow = overflow || __builtin_add_overflow(sum, *part, &sum);
        if (overflow)
            out.input_tokens_overflow = true;
        else
            out.usage.input_tokens = sum;
    }
    // The output count and the two cache counts are copied as they come, so absent stays absent.
    out.usage.output_tokens = count_of(member(usage, "output_tokens"));
    out.usage.cached_input_tokens = cache_read;
    out.usage.cache_write_tokens = cache_creation;

    // The array is saved under the key that assistant_content looks for when the turn is sent
    // back.
    if (content && !cut_off) {
        json::object native;
        native["anthropic_content"] = *content;
        out.provider_content = json::value(std::move(native));
    }
    return out;
}

}  // namespace zorv::agent
