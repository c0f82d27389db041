/*
 * Shapes what a turn adds to its conversation and what it logs as it ends. Steer messages are
 * rendered and appended as user messages. Tool calls are checked for publishing through a routed
 * MCP shell tool. Non-text parts are stripped from tool results, and hook output is appended as
 * assistant tool calls, each followed by its result. A process-wide counter keeps hook call ids
 * distinct across sessions.
 */
#include "turn_intake.hpp"

#include "config/agent_log.hpp"

#include <zorv/agent/config/config.hpp>

#include <atomic>

#include <boost/json.hpp>

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

namespace {
constexpr std::string_view kTurnIntakeTarget = "zorv_agent::agent";
// Makes hook call ids unique across every session of the process.
std::atomic<std::uint64_t> g_hook_counter{0};
}  // namespace

std::string_view to_string(LlmStopReason stop) {
    switch (stop) {
    case LlmStopReason::EndTurn: return "EndTurn";
    case LlmStopReason::ToolUse: return "ToolUse";
    case LlmStopReason::MaxTokens: return "MaxTokens";
    case LlmStopReason::Refusal: return "Refusal";
    case LlmStopReason::Other: return "Other";
    }
    // Reached only for a value outside the enum's named cases.
    return "Other";
}

bool append_steer_message(const SteerPrompt& prompt, std::vector<ChatMessage>& history) {
    auto text = render_prompt_text(prompt);
    if (!text) {
        log_record(Level::Warn, kTurnIntakeTarget, "dropping unrenderable steer message: " + fmt_agent_error(text.error()));
        return false;
    }
    // Blankness is tested on a trimmed copy, but the untrimmed text is what enters the history.
    if (trim_unicode(*text).empty()) {
        log_record(Level::Debug, kTurnIntakeTarget, "dropping empty steer message");
        return false;
    }
    history.emplace_back(UserMessage{std::move(*text)});
    return true;
}

std::size_t drain_steer_messages(SteerChannel::Receiver& queue, std::vector<ChatMessage>& history) {
    std::size_t appended = 0;
    // A receiver that tests false appends nothing.
    if (!queue) return appended;
    // Takes only what is waiting now, without awaiting. Dropped messages are consumed but not
    // counted.
    while (auto prompt = queue.try_recv())
        if (append_steer_message(*prompt, history)) ++appended;
    return appended;
}

bool is_publish_attempt(const ToolCall& call, const McpManager* manager) {
    // The call's name must map to a route whose tool name does not start with '_'.
    if (!manager || manager->routes.empty()) return false;
    auto route = manager->routes.find(call.name);
    if (route == manager->routes.end() || route->second.tool_name.starts_with('_')) return false;
    // Only a shell tool counts. For example, a call named x__shell whose command is "zorv messages
    // send …" is an attempt, while one that only lists messages is not.
    if (call.name.size() < 7 || !call.name.ends_with("__shell")) return false;
    const json::value* command = call.arguments.if_contains("command");
    if (!command || !command->is_string()) return false;
    const std::string_view text = command->get_string();
    // A plain substring match anywhere in the command text.
    return text.find("messages send") != std::string_view::npos || text.find("reactions add") != std::string_view::npos;
}

void log_turn_end_diagnostics(bool publish_attempted, bool final_text_blank, std::optional<std::uint64_t> output_tokens,
                              LlmStopReason stop) {
    // Logs only when nothing was published and the final text is blank.
    if (publish_attempted || !final_text_blank) return;
    if (!output_tokens) {
        log_record(Level::Warn, kTurnIntakeTarget,
                   "agent: turn ended with no publish attempt and no usage reported \u2014 cannot confirm output size",
                   {{"stop", to_string(stop)}});
    } else if (*output_tokens < 13) {
        log_record(Level::Warn, kTurnIntakeTarget,
                   "agent: turn ended with no publish attempt and near-zero output tokens \u2014 possible silent "
                   "model/gateway early-stop",
                   {{"stop", to_string(stop)}, {"output_tokens", *output_tokens}});
    }
}

std::size_t remove_unsupported_images(std::vector<ChatMessage>& history) {
    std::size_t removed = 0;
    for (auto& message : history) {
        auto* tool = std::get_if<ToolMessage>(&message);
        if (!tool) continue;
        const std::size_t before = tool->content.size();
        // Only tool results are touched, and every non-text part is removed, not just images.
        std::erase_if(tool->content, [](const ContentPart& p) { return !std::holds_alternative<TextPart>(p); });
        if (tool->content.size() == before) continue;
        removed += before - tool->content.size();
        // The note is text, so a second pass over the same history removes nothing and adds no
        // second note. For example, [text, image, image] becomes [text, note] and counts 2.
        tool->is_error = true;
        tool->content.emplace_back(TextPart{std::string(kImageRemovedNote)});
    }
    return removed;
}

void inject_hook_outputs(std::vector<ChatMessage>& history, std::string_view event,
                         const std::vector<HookOutput>& outputs) {
    for (const auto& out : outputs) {
        // Relaxed order is enough because only distinct numbers are needed, not ordering with
        // other memory.
        const std::uint64_t n = g_hook_counter.fetch_add(1, std::memory_order_relaxed);
        ToolCall call;
        // For example, event pre, server fs and n 4 give id zorv_hook_pre_fs_4 and name fs__pre.
        call.id = "zorv_hook_" + std::string(event) + "_" + out.server_name + "_" + std::to_string(n);
        call.name = out.server_name + "__" + std::string(event);
        AssistantMessage assistant;
        assistant.tool_calls.push_back(call);
        // The assistant message goes in first, so each result directly follows the message naming
        // its call id.
        history.emplace_back(std::move(assistant));

        // Members in this order, not sorted: the model reads it as written.
        std::string text;
        try {
            text = "{\"hook\":" + json::serialize(json::value(event)) +
                   ",\"server\":" + json::serialize(json::value(out.server_name)) +
                   ",\"text\":" + json::serialize(json::value(out.text)) + "}";
        } catch (const std::exception&) {
            // If serializing throws, the result still has the three members, each empty.
            text = R"({"hook":"","server":"","text":""})";
        }
        ToolMessage result;
        result.tool_call_id = call.id;
        result.content.emplace_back(TextPart{std::move(text)});
        history.emplace_back(std::move(result));
    }
}

}  // namespace zorv::agent
