/*
 * Converts between the agent's conversation records and the chat-completions JSON shape.
 * build_chat_request turns the system prompt, history and tools into a request body, and
 * parse_chat_response turns the first choice of a reply into an LlmResponse. An assistant message
 * sends back its provider content as reasoning_details, and its tool calls with the extra fields
 * the provider gave them. Images in tool results cannot go in a tool message, so they are
 * collected and flushed before the next user or assistant message, or at the end.
 */
#include "chat.hpp"

#include "format.hpp"
#include "json_access.hpp"

#include <zorv/platform/json.hpp>

#include <unordered_map>
#include <unordered_set>

namespace zorv::agent {

namespace json = boost::json;
using llm::array_of;
using llm::count_of;
using llm::member;
using llm::path;
using llm::string_of;
using llm::text_of;

namespace {

json::object chat_tool_entry(const ToolDefinition& tool) {
    json::object function;
    function["name"] = tool.name;
    function["description"] = tool.description;
    function["parameters"] = tool.input_schema;
    json::object entry;
    entry["type"] = "function";
    entry["function"] = std::move(function);
    return entry;
}

// The provider's extra fields form the base, and id, type and function are written over them. The
// arguments go out as JSON text, which is the form this format uses for them.
json::object chat_tool_call_entry(const ToolCall& call) {
    json::object entry = call.provider_fields;
    json::object function;
    function["name"] = call.name;
    function["arguments"] = json_text(call.arguments);
    entry["id"] = call.id;
    entry["type"] = "function";
    entry["function"] = std::move(function);
    return entry;
}

json::object role_message(std::string_view role, json::value content) {
    json::object m;
    m["role"] = role;
    m["content"] = std::move(content);
    return m;
}

// The system message always comes first. For example, a user message, then an assistant message
// with calls a and b, then tool a with an image, then tool b, gives: system, user, assistant, tool
// a, tool b, and then the image's flush.
json::array chat_messages(std::string_view system_prompt, const std::vector<ChatMessage>& history) {
    json::array messages;
    messages.reserve(history.size() + 2);
    messages.emplace_back(role_message("system", json::string(system_prompt)));
    json::array pending;
    for (const auto& message : history) {
        if (const auto* user = std::get_if<UserMessage>(&message)) {
            flush_pending_parts(messages, pending);
            messages.emplace_back(role_message("user", json::string(user->text)));
        } else if (const auto* assistant = std::get_if<AssistantMessage>(&message)) {
            flush_pending_parts(messages, pending);
            json::object m = role_message("assistant", json::string(assistant->content));
            // Provider content is only forwarded when it is an array; any other shape is dropped.
            if (assistant->provider_content && assistant->provider_content->is_array())
                m["reasoning_details"] = *assistant->provider_content;
            if (!assistant->tool_calls.empty()) {
                json::array calls;
                calls.reserve(assistant->tool_calls.size());
                for (const auto& call : assistant->tool_calls) calls.emplace_back(chat_tool_call_entry(call));
                m["tool_calls"] = std::move(calls);
            }
            messages.emplace_back(std::move(m));
        } else {
            // Tool results do not flush: the results of one assistant message stay together, and
            // their images follow them in one user message.
            const auto& tool = std::get<ToolMessage>(message);
            json::object m = role_message("tool", json::string(tool_result_text(tool.content)));
            m["tool_call_id"] = tool.tool_call_id;
            messages.emplace_back(std::move(m));
            for (const auto& part : tool.content)
                if (const auto* image = std::get_if<ImagePart>(&part)) pending.emplace_back(chat_image_part(*image));
        }
    }
    // Images from tool results that end the history would otherwise never be sent.
    flush_pending_parts(messages, pending);
    return messages;
}

// An integer code in decimal, a string as it is, anything else "unknown".
std::string error_code_text(const json::value* code) {
    if (auto s = string_of(code)) return std::string(*s);
    if (code && code->is_int64()) return std::to_string(code->get_int64());
    if (code && code->is_uint64()) return std::to_string(code->get_uint64());
    return "unknown";
}

// For example, code 502 with error_type "upstream" gives "provider error (502, upstream): "
// followed by the message.
AgentError error_in_success_answer(const json::value& choice) {
    const auto* error = member(choice, "error");
    const std::string code = error_code_text(member(error, "code"));
    const std::string message(string_of(member(error, "message")).value_or("provider error in 200 response"));
    if (auto type = string_of(path(error, {"metadata", "error_type"})))
        return AgentError::llm("provider error (" + code + ", " + std::string(*type) + "): " + message);
    return AgentError::llm("provider error (" + code + "): " + message);
}

// Empty pieces are skipped, so no blank lines appear; the others are joined with single newlines.
void append_line(std::string& buffer, std::string_view text) {
    if (text.empty()) return;
    if (!buffer.empty()) buffer.push_back('\n');
    buffer += text;
}

// String content is taken whole. In an array, a reasoning part adds its summary texts, or its own
// text when it has no summary, to the reasoning; every other part adds its text to the answer.
void read_message_content(const json::value* content, LlmResponse& out) {
    if (auto s = string_of(content)) {
        out.text = *s;
        return;
    }
    const auto* parts = array_of(content);
    if (!parts) return;
    for (const auto& part : *parts) {
        const auto type = string_of(member(part, "type"));
        if (type == "reasoning") {
            if (const auto* summary = array_of(member(part, "summary"))) {
                for (const auto& entry : *summary) append_line(out.reasoning, text_of(member(entry, "text")));
            } else {
                append_line(out.reasoning, text_of(member(part, "text")));
            }
        } else {
            append_line(out.text, text_of(member(part, "text")));
        }
    }
}

// One entry without a function fails the whole reply. Missing arguments count as "{}". Every key
// other than id, type and function is kept so it can be sent back later. A failure from
// make_tool_call also ends the parse.
std::expected<std::vector<ToolCall>, AgentError> read_tool_calls(const json::array& entries) {
    std::vector<ToolCall> calls;
    calls.reserve(entries.size());
    for (const auto& entry : entries) {
        const auto* function = member(entry, "function");
        if (!function) return std::unexpected(AgentError::llm("tool_call missing function"));
        const std::string_view arguments_text = string_of(member(function, "arguments")).value_or("{}");
        auto arguments = platform::json::parse(arguments_text);
        if (!arguments)
            return std::unexpected(AgentError::llm("tool_call.arguments not valid JSON: " + arguments.error().message));
        json::object provider_fields;
        if (const auto* o = entry.if_object()) {
            for (const auto& m : *o) {
                const std::string_view key(m.key().data(), m.key().size());
                if (key != "id" && key != "type" && key != "function") provider_fields.emplace(m.key(), m.value());
            }
        }
        auto call = make_tool_call(std::string(text_of(member(entry, "id"))), std::string(text_of(member(function, "name"))),
                                   std::move(*arguments), std::move(provider_fields));
        if (!call) return std::unexpected(call.error());
        calls.push_back(std::move(*call));
    }
    return calls;
}

// A repeated id becomes id-2, id-3, ...: the first candidate no earlier call holds. Names only
// ever join `used`, so the candidates below an id's last pick stay taken and its next search
// starts there: each name is passed over at most once, and the whole is linear in the calls.
void rename_duplicate_ids(std::vector<ToolCall>& calls) {
    std::unordered_set<std::string> used;
    std::unordered_map<std::string, std::uint64_t> next_suffix;
    used.reserve(calls.size());
    for (auto& call : calls) {
        // For example, the ids a, a, a-2, a become a, a-2, a-2-2, a-3.
        if (used.contains(call.id)) {
            auto& n = next_suffix.try_emplace(call.id, 2).first->second;
            std::string candidate;
            for (;; ++n) {
                candidate = call.id + "-" + std::to_string(n);
                if (!used.contains(candidate)) break;
            }
            ++n;
            call.id = std::move(candidate);
        }
        used.insert(call.id);
    }
}

}  // namespace

json::object chat_image_part(const ImagePart& image) {
    json::object url;
    url["url"] = image_data_url(image);
    json::object part;
    part["type"] = "image_url";
    part["image_url"] = std::move(url);
    return part;
}

// The body is never streamed. tool_choice "auto" is sent only together with a non-empty tools
// list.
json::object build_chat_request(const AgentConfig& config, std::string_view system_prompt,
                                const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                std::string_view model, std::optional<Effort> effort) {
    json::object body;
    body["model"] = model;
    body["stream"] = false;
    body["max_completion_tokens"] = config.max_output_tokens;
    body["messages"] = chat_messages(system_prompt, messages);
    if (effort) body["reasoning_effort"] = effort_word(*effort);
    if (!tools.empty()) {
        json::array entries;
        entries.reserve(tools.size());
        for (const auto& tool : tools) entries.emplace_back(chat_tool_entry(tool));
        body["tools"] = std::move(entries);
        body["tool_choice"] = "auto";
    }
    return body;
}

std::expected<LlmResponse, AgentError> parse_chat_response(const json::value& body) {
    const auto* choices = array_of(member(body, "choices"));
    // An error finish reason on the first choice is checked before anything else, so a 200 answer
    // that carries an error becomes an AgentError.
    if (choices && !choices->empty() && string_of(member((*choices)[0], "finish_reason")) == "error")
        return std::unexpected(error_in_success_answer((*choices)[0]));
    if (!choices || choices->empty()) return std::unexpected(AgentError::llm("response missing choices"));
    const json::value& choice = (*choices)[0];

    LlmResponse out;
    out.stop_reason = map_stop_reason(string_of(member(choice, "finish_reason")));
    const auto* message = member(choice, "message");
    if (!message) return std::unexpected(AgentError::llm("missing message"));

    read_message_content(member(message, "content"), out);
    // The first non-empty string of reasoning_content and reasoning, in that order, replaces any
    // reasoning gathered from the content parts.
    for (auto key : {"reasoning_content", "reasoning"}) {
        if (auto r = string_of(member(message, key)); r && !r->empty()) {
            out.reasoning = *r;
            break;
        }
    }

    // Tool calls are read only when the answer did not stop at MaxTokens; a cut-off answer gives
    // no calls even if it lists some.
    if (out.stop_reason != LlmStopReason::MaxTokens) {
        if (const auto* entries = array_of(member(message, "tool_calls"))) {
            auto calls = read_tool_calls(*entries);
            if (!calls) return std::unexpected(calls.error());
            out.tool_calls = std::move(*calls);
        }
    }
    rename_duplicate_ids(out.tool_calls);

    const auto* usage = member(body, "usage");
    out.usage.input_tokens = count_of(member(usage, "prompt_tokens"));
    out.usage.output_tokens = count_of(member(usage, "completion_tokens"));
    out.usage.cached_input_tokens = cached_input_tokens_of(body, {"prompt_tokens_details", "cached_tokens"});
    out.usage.cache_write_tokens = count_of(path(usage, {"prompt_tokens_details", "cache_write_tokens"}));
    out.usage.total_tokens = count_of(member(usage, "total_tokens"));
    return out;
}

// A body that is not an object comes back unchanged; otherwise the copy has its "model" member
// removed.
json::value without_model(const json::value& body) {
    json::value copy = body;
    if (auto* o = copy.if_object()) o->erase("model");
    return copy;
}

}  // namespace zorv::agent
