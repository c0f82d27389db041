// `session/update` notifications applied to the connection (tool calls, reply capture, run ids,
// compactions, commands, context usage and cost), the activity test of the drains, and the Wenlo
// usage extension fed to the usage trackers.
#include "acp_internal.hpp"

#include <zorv/platform/log.hpp>
#include <zorv/platform/time.hpp>
#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zorv::acp {

namespace pf = platform;

namespace {

constexpr std::string_view kUpdate = "acp::update";
constexpr std::string_view kTool = "acp::tool";

// Gives the fallback when the key is absent or not text.
std::string text_or(const json::value& v, std::string_view key, std::string_view fallback) {
    return std::string(text_member(v, key).value_or(fallback));
}

// Skipped without a capture buffer and during a drain. The limit is checked before appending, so
// the buffer can exceed the limit by one chunk. For example, at exactly the limit L a chunk is
// still appended, but at L+1 nothing more is added.
void capture_reply(AgentProcess& conn, std::string_view chunk) {
    if (!conn.captured_reply_text || conn.draining()) return;
    if (conn.captured_reply_text->size() > kReplyCaptureLimit) return;
    conn.captured_reply_text->append(chunk);
}

// A tool call's input (its command, for a shell) and how it ended, at debug: enough to tell which
// messages a call names and whether it ran, was cut off or failed, without its output.
void log_tool_call_detail(const json::value& params, const json::value& update, std::string_view kind) {
    // Returns before any strings are built when debug logging for this target is off.
    if (!pf::log::enabled(pf::log::Level::Debug, kTool)) return;
    const std::string session = text_or(params, "sessionId", "?");
    const std::string id = text_or(update, "toolCallId", "?");
    const std::string status = text_or(update, "status", "?");
    if (kind == "tool_call") {
        const json::value* input = member(update, "rawInput");
        const auto command = input ? text_member(*input, "command") : std::nullopt;
        // Shows rawInput's "command" when it is text, otherwise rawInput as compact JSON,
        // otherwise nothing. Text longer than 600 bytes is cut to 600 and given an ellipsis.
        std::string text = command ? std::string(*command) : input ? json::write_compact(*input) : std::string();
        if (text.size() > 600) text = std::string(pf::unicode::truncate_bytes(text, 600)) + "…";
        ZORV_DEBUG(kTool, "tool call started", {"session_id", session}, {"tool_call_id", id},
                   {"tool", text_or(update, "title", "?")}, {"status", status}, {"input", text});
        return;
    }
    if (status == "in_progress") {
        ZORV_DEBUG(kTool, "tool call running", {"session_id", session}, {"tool_call_id", id});
        return;
    }
    // in_progress is handled above. Only completed and failed go on to report the outcome; every
    // other status logs nothing.
    if (status != "completed" && status != "failed") return;
    const json::value* raw = member(update, "rawOutput");
    const json::value* error = raw ? member(*raw, "error") : nullptr;
    const json::value* is_error = raw ? member(*raw, "isError") : nullptr;
    // is_error is true only for a boolean true, and the error text is kept only when it is a
    // string.
    ZORV_DEBUG(kTool, "tool call ended", {"session_id", session}, {"tool_call_id", id}, {"status", status},
               {"is_error", is_error && is_error->is_bool() && is_error->get_bool()},
               {"error", error && error->is_string() ? std::string(error->get_string()) : std::string()});
}

// The size comes from "size", falling back to "contextLimit". Usage is recorded only when size is
// nonzero and "used" is present. The per-session entry is stored only with a session id. The
// observer is told even without a session id, sending a null sessionId, but not during a drain.
void on_usage_update(AgentProcess& conn, const json::value& params, const json::value& update) {
    const auto session_id = text_member(params, "sessionId");
    const json::value* size_member = member(update, "size");
    if (!size_member) size_member = member(update, "contextLimit");
    const auto size = unsigned_of(size_member);
    const auto used = unsigned_of(member(update, "used"));
    if (size && *size != 0 && used) {
        std::optional<std::string> sid;
        if (session_id) {
            sid = std::string(*session_id);
            conn.context_usage_by_session[*sid] =
                ContextUsageEntry{pf::format_rfc3339(conn.clock->wall_now()), *used, *size};
        }
        if (conn.observer && !conn.draining()) {
            observer_emit(*conn.observer, "context_usage", conn.agent_index, conn.observer_context,
                          context_usage_record(sid, *used, *size, conn.thread_root_event_id, conn.compact_supported));
        }
    }
    // Compares an optional with false, which holds only when the mode is set and false. A cost is
    // then recorded only with a session id and a numeric amount.
    if (conn.standard_usage_mode == false && session_id) {
        const json::value* cost = member(update, "cost");
        const json::value* amount = cost ? member(*cost, "amount") : nullptr;
        if (amount && amount->is_number()) {
            conn.cumulative_usage.record_standard_cost(std::string(*session_id), amount->to_number<double>());
        }
    }
}

}  // namespace

// Missing params or update are read as null, so the kind becomes "unknown" and falls through to
// the final debug log. The result is true only for a "tool_call" update; every other branch
// returns false.
bool handle_session_update(AgentProcess& conn, const json::value& message) {
    static const json::value kNull;
    const json::value* params_ptr = member(message, "params");
    const json::value& params = params_ptr ? *params_ptr : kNull;
    const json::value* update_ptr = member(params, "update");
    const json::value& update = update_ptr ? *update_ptr : kNull;
    const std::string_view kind = text_member(update, "sessionUpdate").value_or("unknown");

    // Chunks without text content are ignored. Thought chunks are only logged at debug. Message
    // chunks are logged and added to the captured reply.
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        const json::value* content = member(update, "content");
        const auto text = content ? text_member(*content, "text") : std::nullopt;
        if (!text) return false;
        if (kind == "agent_thought_chunk") {
            ZORV_DEBUG("acp::thought", *text);
            return false;
        }
        ZORV_INFO("acp::stream", *text);
        capture_reply(conn, *text);
        return false;
    }
    if (kind == "tool_call") {
        // A completed or failed status removes the id from the in-flight set, and any other or
        // missing status adds it. Without an id, the set is unchanged.
        if (const auto id = text_member(update, "toolCallId")) {
            const auto status = text_member(update, "status");
            if (status == "completed" || status == "failed") conn.tool_calls_in_flight.erase(std::string(*id));
            else conn.tool_calls_in_flight.insert(std::string(*id));
        }
        ZORV_INFO(kTool, "tool_call: " + text_or(update, "title", "unknown") + " (" + text_or(update, "kind", "unknown") + ")");
        log_tool_call_detail(params, update, kind);
        return true;
    }
    if (kind == "tool_call_update") {
        const std::string id = text_or(update, "toolCallId", "?");
        const std::string status = text_or(update, "status", "?");
        // Updates can only remove ids from the in-flight set, never add them.
        if (status == "completed" || status == "failed") conn.tool_calls_in_flight.erase(id);
        ZORV_INFO(kTool, "tool_call_update: " + id + " → " + status);
        log_tool_call_detail(params, update, kind);
        return false;
    }
    if (kind == "plan") {
        ZORV_INFO("acp::plan", "plan update received");
        return false;
    }
    if (kind == "usage_update") {
        on_usage_update(conn, params, update);
        return false;
    }
    // Reads _meta.wenlo.activeRunId. A null value clears the run id and its session. A string sets
    // the run id and sets its session from params.sessionId, clearing the session when there is
    // none. Any other value, or no value, leaves both unchanged.
    if (kind == "session_info_update") {
        const json::value* run = member(update, "_meta");
        run = run ? member(*run, "wenlo") : nullptr;
        run = run ? member(*run, "activeRunId") : nullptr;
        if (!run) return false;
        if (run->is_null()) {
            ZORV_DEBUG(kUpdate, "session_info_update: activeRunId cleared");
            conn.active_run_id.reset();
            conn.active_run_session.reset();
        } else if (run->is_string()) {
            conn.active_run_id = std::string(run->get_string());
            const auto session = text_member(params, "sessionId");
            conn.active_run_session = session ? std::optional<std::string>(std::string(*session)) : std::nullopt;
            ZORV_DEBUG(kUpdate, "session_info_update: activeRunId=" + *conn.active_run_id);
        }
        return false;
    }
    if (kind == "available_commands_update") {
        std::vector<std::string> names;
        if (const json::value* commands = member(update, "availableCommands"); commands && commands->is_array()) {
            for (const auto& c : commands->get_array())
                if (auto n = text_member(c, "name")) names.emplace_back(*n);
        }
        ZORV_INFO(kUpdate, fmt::format("available_commands_update: {} commands [{}]", names.size(), fmt::join(names, ", ")));
        // Once a "compact" command has been seen, the flag stays set; nothing here clears it.
        if (std::ranges::find(names, "compact") != names.end()) conn.compact_supported = true;
        return false;
    }
    if (kind == "compaction_update") {
        const auto status = text_member(update, "status");
        ZORV_INFO(kUpdate, "compaction_update: " + std::string(status.value_or("?")));
        // Each completed compaction adds its session id to released_sessions, at most once.
        if (status == "completed") {
            if (auto sid = text_member(params, "sessionId");
                sid && std::ranges::find(conn.released_sessions, *sid) == conn.released_sessions.end()) {
                conn.released_sessions.emplace_back(*sid);
            }
        }
        return false;
    }
    if (kind == "keepalive") return false;
    ZORV_DEBUG(kUpdate, "session/update: " + std::string(kind));
    return false;
}

// Permission requests and the plan, tool-call and chunk updates count as activity. Usage, info,
// command, compaction and keepalive updates do not.
bool is_agent_activity(const json::value& message) {
    const auto method = text_member(message, "method");
    if (method == "session/request_permission") return true;
    if (method != "session/update") return false;
    const json::value* params = member(message, "params");
    const json::value* update = params ? member(*params, "update") : nullptr;
    const auto kind = update ? text_member(*update, "sessionUpdate") : std::nullopt;
    return kind == "plan" || kind == "tool_call" || kind == "tool_call_update" || kind == "agent_message_chunk" ||
           kind == "agent_thought_chunk";
}

// A missing session id or thread root is written as JSON null, not left out.
json::value context_usage_record(const std::optional<std::string>& session_id, std::uint64_t used, std::uint64_t size,
                                 const std::optional<std::string>& thread_root_event_id, bool compact_supported) {
    json::object r;
    r["compactSupported"] = compact_supported;
    r["sessionId"] = session_id ? json::value(*session_id) : json::value(nullptr);
    r["size"] = size;
    r["threadRootEventId"] = thread_root_event_id ? json::value(*thread_root_event_id) : json::value(nullptr);
    r["used"] = used;
    return r;
}

// Missing params or a notification that fails to read are logged at debug and dropped. Only a
// usage payload is recorded; other update variants are ignored. Absent token counts are logged as
// "None".
void handle_wenlo_session_update(AgentProcess& conn, const json::value& message) {
    constexpr std::string_view kUsage = "acp::usage";
    const json::value* params = member(message, "params");
    if (!params) {
        ZORV_DEBUG(kUsage, "_wenlo/unstable/session/update: missing params");
        return;
    }
    auto notification = read_wenlo_session_update_notification(*params);
    if (!notification) {
        ZORV_DEBUG(kUsage, "_wenlo/unstable/session/update: deserialization error: " + notification.error());
        return;
    }
    const auto* payload = std::get_if<UsageUpdatePayload>(&notification->update);
    if (!payload) return;
    auto shown = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
    ZORV_DEBUG(kUsage, "wenlo usage update", {"session_id", notification->session_id},
               {"input", shown(payload->accumulated_input_tokens)}, {"output", shown(payload->accumulated_output_tokens)},
               {"cached", shown(payload->accumulated_cached_input_tokens)});
    conn.context_usage.record_extension_usage(notification->session_id, *payload);
}

}  // namespace zorv::acp
