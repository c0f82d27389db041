/*
 * Helpers for a turn's tool step. tool_step_input copies limits and per-session handles into one
 * input. Other helpers turn either an outcome or plain error text into a ToolResult and append one
 * tool message per call to history. The send_tool_call_* functions build tool_call_update session
 * updates with status in_progress, completed or failed, and send them through the outbound
 * channel.
 */
#include "tool_step.hpp"

#include <zorv/agent/permission.hpp>
#include <zorv/agent/wire.hpp>

#include <boost/json.hpp>

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;

// Limits come from the agent config, while session handles, cancellation and the clock come from
// the context and its state. A step can then run from this input alone.
ToolStepInput tool_step_input(TurnContext& ctx) {
    ToolStepInput in;
    in.session_id = ctx.session_id;
    in.protocol_version = ctx.protocol_version;
    const AgentConfig& config = ctx.state->config;
    in.max_parallel_tools = config.max_parallel_tools;
    in.tool_timeout = config.tool_timeout;
    in.max_tool_result_text_bytes = config.max_tool_result_text_bytes;
    in.mcp = ctx.mcp;
    in.skills = ctx.skills;
    in.outbound = ctx.outbound;
    in.permissions = ctx.state->permissions;
    in.cancel = ctx.cancel;
    in.clock = ctx.state->clock;
    return in;
}

// is_error is set, which makes append_tool_results add the reflection hint to the result.
ToolResult error_tool_result(std::string text, std::string tool_call_id) {
    ToolResult r;
    r.tool_call_id = std::move(tool_call_id);
    r.content.emplace_back(TextPart{std::move(text)});
    r.is_error = true;
    return r;
}

// An outcome holds either a finished result or error text. A finished result keeps its own
// tool_call_id, while error text is tied to call.id.
ToolResult tool_outcome_result(const ToolCall& call, ToolOutcome outcome) {
    if (auto* r = std::get_if<ToolResult>(&outcome)) return std::move(*r);
    return error_tool_result(std::move(std::get<std::string>(outcome)), call.id);
}

// Appends one tool message per call, in call order, moving each slot out of slots. A missing or
// empty slot, including any beyond the end of slots, becomes an "internal error: missing result"
// error. Every error result gets kReflectionHint as an extra text part.
void append_tool_results(std::vector<ChatMessage>& history, const std::vector<ToolCall>& calls,
                         std::vector<std::optional<ToolResult>>& slots) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::optional<ToolResult> slot = i < slots.size() ? std::move(slots[i]) : std::nullopt;
        ToolResult r = slot ? std::move(*slot) : error_tool_result("internal error: missing result", calls[i].id);
        if (r.is_error) r.content.emplace_back(TextPart{std::string(kReflectionHint)});
        history.emplace_back(std::in_place_type<ToolMessage>, std::move(r));
    }
}

asio::awaitable<void> send_tool_call_in_progress(OutboundSender& tx, std::string_view session_id,
                                                 std::string_view tool_call_id) {
    json::object update;
    update["sessionUpdate"] = "tool_call_update";
    update["toolCallId"] = tool_call_id;
    update["status"] = "in_progress";
    co_await send_outbound_message(tx, build_session_update(session_id, std::move(update)));
}

// All content parts are joined into one text item. rawOutput carries only the isError flag.
asio::awaitable<void> send_tool_call_completed(OutboundSender& tx, std::string_view session_id,
                                               std::string_view tool_call_id, const ToolResult& result) {
    json::object text;
    text["type"] = "text";
    text["text"] = join_part_texts(result.content);
    json::object item;
    item["type"] = "content";
    item["content"] = std::move(text);
    json::object update;
    update["sessionUpdate"] = "tool_call_update";
    update["toolCallId"] = tool_call_id;
    update["status"] = "completed";
    update["content"] = json::array{std::move(item)};
    update["rawOutput"] = json::object{{"isError", result.is_error}};
    co_await send_outbound_message(tx, build_session_update(session_id, std::move(update)));
}

// A failed update has no content item. The error text travels only in rawOutput.
asio::awaitable<void> send_tool_call_failed(OutboundSender& tx, std::string_view session_id,
                                            std::string_view tool_call_id, std::string_view error) {
    json::object update;
    update["sessionUpdate"] = "tool_call_update";
    update["toolCallId"] = tool_call_id;
    update["status"] = "failed";
    update["rawOutput"] = json::object{{"error", error}};
    co_await send_outbound_message(tx, build_session_update(session_id, std::move(update)));
}

asio::awaitable<ToolStepOutcome> run_tool_step(ToolStepInput input, std::vector<ToolCall> calls,
                                               std::vector<ChatMessage>& history) {
    std::vector<std::optional<ToolResult>> slots(calls.size());
    append_tool_results(history, calls, slots);
    co_return input.cancel && input.cancel->get() ? ToolStepOutcome::Cancelled : ToolStepOutcome::Continue;
}

}  // namespace zorv::agent
