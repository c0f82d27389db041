// One prompt turn: the drain of stale output, the `session/prompt` request, the turn monitor until
// the agent's answer, and the reading of the stop reason and usage.
#include "acp_internal.hpp"

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace jsonrpc = platform::jsonrpc;

namespace {

// Entry i is the wire text of the StopReason whose underlying value is i. to_string indexes this
// table by the enumerator, and parse_stop_reason casts the matching index back to an enumerator,
// so the order here must match the enum's order.
constexpr std::string_view kStopReasonTexts[] = {"end_turn", "cancelled", "max_tokens", "max_turn_requests", "refusal"};

// Holds `draining_stale_output` up for as long as a drain runs, however it ends.
class DrainFlag {
public:
    // Raises the shared flag on construction and lowers it in the destructor. A drain that leaves
    // through any of its early error returns still clears it.
    explicit DrainFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) { flag_->store(true); }
    ~DrainFlag() { flag_->store(false); }
    DrainFlag(const DrainFlag&) = delete;
    DrainFlag& operator=(const DrainFlag&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

std::string_view to_string(StopReason r) { return kStopReasonTexts[static_cast<std::size_t>(r)]; }

// Lowercases only ASCII A–Z and then compares exactly against the table. For example, "End_Turn"
// becomes "end_turn", which matches index 0. Other bytes are left as they are, and text matching
// no entry gives nullopt.
std::optional<StopReason> parse_stop_reason(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::size_t i = 0; i < std::size(kStopReasonTexts); ++i)
        if (lower == kStopReasonTexts[i]) return static_cast<StopReason>(i);
    return std::nullopt;
}

// Each text becomes {"type":"text","text":t}, keeping the input order. An empty vector gives an
// empty array. The steer request builds its prompt with this same helper.
json::array text_prompt_items(const std::vector<std::string>& texts) {
    json::array items;
    items.reserve(texts.size());
    for (const auto& t : texts) {
        json::object item;
        item["type"] = "text";
        item["text"] = t;
        items.emplace_back(std::move(item));
    }
    return items;
}

json::value build_session_prompt_params(const std::string& session_id, const std::vector<std::string>& texts) {
    json::object params;
    params["sessionId"] = session_id;
    params["prompt"] = text_prompt_items(texts);
    return params;
}

// A missing or unrecognised stopReason is a protocol error. Usage is read only when
// standard_usage_mode holds a value, whichever value that is. An absent "usage" member is passed
// on as a null value. A failed read is logged only when the member was present. The stop reason is
// returned whether or not usage was recorded.
AcpResult<StopReason> parse_prompt_response(AgentProcess& conn, const std::string& session_id, const json::value& result) {
    const auto text = text_member(result, "stopReason");
    if (!text) return std::unexpected(AcpError::protocol("session/prompt response missing stopReason"));
    const auto reason = parse_stop_reason(*text);
    if (!reason) return std::unexpected(AcpError::protocol("unknown stopReason: " + pf::unicode::debug_quoted(*text)));
    if (!conn.standard_usage_mode) return *reason;
    const json::value* usage = member(result, "usage");
    const json::value null_usage;
    auto read = read_prompt_response_usage(usage ? *usage : null_usage);
    if (read) conn.cumulative_usage.record_prompt_usage(session_id, *read, *conn.standard_usage_mode);
    else if (usage) ZORV_DEBUG("acp::usage", "session/prompt response contained malformed standard usage");
    return *reason;
}

// A deferred error is taken out and cleared before it is returned, so it is reported exactly once
// and the next drain reads normally. Otherwise, up to kDrainMaxLines queued lines are taken
// without waiting. Lines that fail to parse are skipped, and responses, which have no "method"
// member, are dropped. The result is true if any handled message counted as agent activity. A
// failure to open a line or to handle a message ends the drain with that error.
asio::awaitable<AcpResult<bool>> drain_agent_output(AgentProcess& conn) {
    if (conn.deferred_error) {
        AcpError e = std::move(*conn.deferred_error);
        conn.deferred_error.reset();
        co_return std::unexpected(std::move(e));
    }
    // The flag stays raised while every drained message below is handled.
    const DrainFlag draining(conn.draining_stale_output);
    bool activity = false;
    for (std::size_t taken = 0; taken < kDrainMaxLines; ++taken) {
        auto item = conn.stdout_lines.try_recv();
        if (!item) break;
        auto line = open_line(conn, std::move(*item));
        if (!line) co_return std::unexpected(std::move(line.error()));
        auto message = parse_agent_line(conn, *line);
        if (!message) continue;
        if (!member(*message, "method")) {
            ZORV_DEBUG(kTargetWire, "ignoring a response no request is waiting for");
            continue;
        }
        if (is_agent_activity(*message)) activity = true;
        auto handled = co_await handle_agent_message(conn, *message);
        if (!handled) co_return std::unexpected(std::move(handled.error()));
    }
    co_return activity;
}

// Never fails. A pending deferred error makes it return false without reading. A drain failure is
// stored as deferred_error, which the drain at the start of the next send_prompt_texts returns.
asio::awaitable<bool> drain_between_turns(AgentProcess& conn) {
    if (conn.deferred_error) co_return false;
    auto drained = co_await drain_agent_output(conn);
    if (drained) co_return *drained;
    ZORV_WARN(kTargetAcp, "agent output between turns: " + acp_error_display(drained.error()) +
                              "; replacing it at its next turn");
    conn.deferred_error = std::move(drained.error());
    co_return false;
}

asio::awaitable<AcpResult<StopReason>> send_prompt_texts(AgentProcess& conn, Duration idle_timeout,
                                                         Duration hard_timeout, std::string session_id,
                                                         std::vector<std::string> prompt_texts) {
    // The check-in limit is taken for this turn and zeroed on the connection, so it has to be set
    // again before each turn it should apply to.
    const std::uint32_t check_ins = std::exchange(conn.check_in_limit, 0);
    // Stale output is drained before the request goes out, so nothing left over from earlier is
    // taken as part of this turn.
    auto drained = co_await drain_agent_output(conn);
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    json::value params = build_session_prompt_params(session_id, prompt_texts);

    const Clock::time_point t0 = conn.clock->now();
    // If later_by gives no value, the deadline becomes the latest representable time point, so the
    // turn has no effective hard limit.
    const Clock::time_point hard_deadline = pf::later_by(t0, hard_timeout).value_or(Clock::time_point::max());
    conn.current_hard_deadline = hard_deadline;
    // Per-turn state is reset before the request is written, so updates for this turn start from
    // an empty tool-call set, an empty reply buffer and fresh usage trackers.
    conn.tool_calls_in_flight.clear();
    if (conn.captured_reply_text) conn.captured_reply_text->clear();
    conn.turn_started_at = conn.clock->now();
    conn.context_usage.begin_turn(session_id);
    conn.cumulative_usage.begin_turn(session_id);
    const std::uint64_t id = conn.next_request_id();
    // Recorded before the write, so output arriving for this request can already be matched to the
    // in-flight prompt.
    conn.in_flight_prompt_id = id;

    const json::value request = jsonrpc::request(json::value(id), "session/prompt", std::move(params));
    if (pf::log::enabled(pf::log::Level::Debug, kTargetWire)) log_outgoing("→ ", request);
    auto written = co_await acp_write(conn, request);
    // If the write fails, no prompt is owed, so both the id and the deadline are cleared.
    if (!written) {
        conn.in_flight_prompt_id.reset();
        conn.current_hard_deadline.reset();
        co_return std::unexpected(std::move(written.error()));
    }
    auto answer = co_await monitor_turn(idle_timeout, hard_deadline, hard_timeout, conn, session_id, id, check_ins);
    if (!answer) {
        // After a timeout the prompt is still owed: a cancel needs its id and deadline.
        const auto kind = answer.error().kind;
        // The check-in limit is treated like the two timeouts here: the id and deadline are kept.
        if (kind != AcpErrorKind::IdleTimeout && kind != AcpErrorKind::HardTimeout &&
            kind != AcpErrorKind::CheckInLimit) {
            conn.in_flight_prompt_id.reset();
            conn.current_hard_deadline.reset();
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    // Cleared before parsing, so a protocol error in the response still leaves no prompt in
    // flight.
    conn.in_flight_prompt_id.reset();
    conn.current_hard_deadline.reset();
    co_return parse_prompt_response(conn, session_id, *answer);
}

asio::awaitable<AcpResult<StopReason>> send_prompt(AgentProcess& conn, Duration idle_timeout, Duration hard_timeout,
                                                   std::string session_id, std::string prompt_text) {
    std::vector<std::string> texts;
    texts.push_back(std::move(prompt_text));
    co_return co_await send_prompt_texts(conn, idle_timeout, hard_timeout, std::move(session_id), std::move(texts));
}

}  // namespace zorv::acp
