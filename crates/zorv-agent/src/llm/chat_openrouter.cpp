/*
 * Adapts a Chat Completions body for OpenRouter, reads OpenRouter answers, and builds the
 * non-streaming handoff summary request with its fixed instructions.
 * adapt_chat_request_for_openrouter renames the token limit and adds the reasoning object. For
 * "anthropic/" models with caching on, it also runs add_cache_markers, which turns chosen string
 * contents into single text items that carry an ephemeral cache_control. parse_openrouter_response
 * runs parse_chat_response first and copies reasoning_details from the first choice only after
 * that succeeds.
 */
#include "chat.hpp"

#include "json_access.hpp"

#include <algorithm>

namespace zorv::agent {

namespace json = boost::json;

namespace {

// Each call builds a fresh object, so every marked item and tool owns its own copy.
json::object openrouter_cache_marker() {
    json::object marker;
    marker["type"] = "ephemeral";
    return marker;
}

// A string content becomes one text item that carries the cache marker.
void mark_string_content(json::object& message) {
    // Array or missing content is left alone, so a message that already has content parts is never
    // rewritten or marked twice.
    auto* content = message.if_contains("content");
    if (!content || !content->is_string()) return;
    json::object item;
    item["type"] = "text";
    // The string is moved out and the content value is then overwritten with the one-item array,
    // so the moved-from string is never read.
    item["text"] = std::move(content->get_string());
    item["cache_control"] = openrouter_cache_marker();
    *content = json::array{std::move(item)};
}

bool has_role(const json::value& message, std::string_view role) {
    return llm::string_of(llm::member(message, "role")) == role;
}

bool has_string_content(const json::value& message) {
    const auto* content = llm::member(message, "content");
    return content && content->is_string();
}

void add_cache_markers(json::object& body) {
    if (auto* messages = body.if_contains("messages"); messages && messages->is_array()) {
        auto& list = messages->get_array();
        // Only the first message whose role is "system" is marked.
        auto system = std::find_if(list.begin(), list.end(), [](const json::value& m) { return has_role(m, "system"); });
        if (system != list.end() && system->is_object()) mark_string_content(system->get_object());
        int marked = 0;
        // Walks from the end, so the markers land on the two most recent user messages whose
        // content is still a string. User messages with array content are skipped and do not count
        // toward the two.
        for (auto it = list.rbegin(); it != list.rend() && marked < 2; ++it) {
            if (!it->is_object() || !has_role(*it, "user") || !has_string_content(*it)) continue;
            mark_string_content(it->get_object());
            ++marked;
        }
    }
    // Only the last tool gets a marker, placed inside its "function" object; an empty or missing
    // tools array adds nothing.
    if (auto* tools = body.if_contains("tools"); tools && tools->is_array() && !tools->get_array().empty()) {
        if (auto* function = tools->get_array().back().is_object()
                                 ? tools->get_array().back().get_object().if_contains("function")
                                 : nullptr;
            function && function->is_object())
            function->get_object()["cache_control"] = openrouter_cache_marker();
    }
}

}  // namespace

void adapt_chat_request_for_openrouter(json::object& body, std::optional<Effort> effort, std::string_view model,
                                       bool prompt_caching) {
    // The value is carried over unchanged; when the key is absent, no max_tokens is added.
    if (auto it = body.find("max_completion_tokens"); it != body.end()) {
        json::value limit = std::move(it->value());
        body.erase(it);
        body["max_tokens"] = std::move(limit);
    }
    // Replaces any "reasoning" already in the body.
    if (effort) {
        json::object reasoning;
        reasoning["effort"] = effort_word(*effort);
        body["reasoning"] = std::move(reasoning);
    }
    if (prompt_caching && model.size() >= 10 && model.starts_with("anthropic/")) add_cache_markers(body);
}

std::expected<LlmResponse, AgentError> parse_openrouter_response(const json::value& body) {
    auto response = parse_chat_response(body);
    if (!response) return response;
    // Copies only when the first choice's message holds an array; any other shape leaves
    // provider_content as parse_chat_response set it.
    if (const auto* choices = llm::array_of(llm::member(body, "choices")); choices && !choices->empty()) {
        const auto* reasoning_details = llm::path((*choices)[0], {"message", "reasoning_details"});
        if (reasoning_details && reasoning_details->is_array()) response->provider_content = *reasoning_details;
    }
    return response;
}

json::object build_summary_request(std::string_view model, std::string_view instructions, std::string_view transcript,
                                   std::uint32_t reasoning_budget) {
    json::object reasoning;
    reasoning["max_tokens"] = reasoning_budget;
    // Asks the service to spend up to the budget on reasoning but leave that reasoning out of the
    // answer.
    reasoning["exclude"] = true;
    json::array messages;
    json::object system;
    system["role"] = "system";
    system["content"] = instructions;
    json::object user;
    user["role"] = "user";
    user["content"] = transcript;
    messages.emplace_back(std::move(system));
    messages.emplace_back(std::move(user));

    json::object body;
    body["model"] = model;
    body["stream"] = false;
    // Allows twice the reasoning budget so visible text still fits after the reasoning, capped at
    // the uint32 maximum. For example, 4096 gives 8192, and 3,000,000,000 gives 6,000,000,000,
    // which is capped to 4294967295.
    body["max_tokens"] = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(reasoning_budget), 4294967295u);
    body["reasoning"] = std::move(reasoning);
    body["messages"] = std::move(messages);
    return body;
}

// The static local is built once, on first call, and later calls return the same string.
const std::string& handoff_summary_instructions() {
    static const std::string text =
        "You are generating a context handoff summary for the next turn of an autonomous agent. Be concise but "
        "thorough. Cover: what the original task was, what you accomplished, key decisions made, what remains, and "
        "one concrete next step. Output plain text only \u2014 no tool calls, no JSON. Keep the visible plain-text "
        "summary under " +
        std::to_string(8192) + " tokens.";
    return text;
}

}  // namespace zorv::agent
