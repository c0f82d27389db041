// Cancelling an owed turn: the pending permission request answered "cancelled", `session/cancel`
// sent, and the turn drained to its answer within a cleanup deadline.
#include "acp_internal.hpp"

#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace jsonrpc = platform::jsonrpc;

// The in-flight prompt id is taken and cleared first, so a second call for the same prompt gets a
// protocol error. The steps run in order: the pending permission request is answered "cancelled",
// then session/cancel is sent, then the turn is monitored until the prompt's own response arrives,
// which is parsed into the stop reason.
asio::awaitable<AcpResult<StopReason>> cancel_with_cleanup(AgentProcess& conn, std::string session_id,
                                                           Clock::time_point cleanup_deadline) {
    const auto prompt_id = conn.in_flight_prompt_id;
    conn.in_flight_prompt_id.reset();
    if (!prompt_id) co_return std::unexpected(AcpError::protocol("cancel_with_cleanup called with no in-flight prompt"));

    // The permission state is cleared only after the "cancelled" answer was written; a failed
    // write returns with the id still pending.
    if (conn.pending_permission_id) {
        const json::value answer = permission_cancelled_response(*conn.pending_permission_id);
        auto written = co_await acp_write(conn, answer);
        if (!written) co_return std::unexpected(std::move(written.error()));
        ZORV_DEBUG("acp::cancel",
                   "responded cancelled to pending permission id=" + json::write_sorted(*conn.pending_permission_id));
        conn.pending_permission_id.reset();
        conn.permission_answered = false;
    }

    json::object params;
    params["sessionId"] = session_id;
    const json::value note = jsonrpc::notification("session/cancel", std::move(params));
    if (pf::log::enabled(pf::log::Level::Debug, kTargetWire)) log_outgoing("→ (notification) ", note);
    auto written = co_await acp_write(conn, note);
    if (!written) co_return std::unexpected(std::move(written.error()));
    ZORV_INFO("acp::cancel", "sent session/cancel for " + session_id);

    // Remaining is the time left until the deadline, or zero once it has passed. The monitor gets
    // this, the deadline and kCancelIdleTimeout.
    const auto now = conn.clock->now();
    const Duration remaining =
        cleanup_deadline > now ? std::chrono::duration_cast<Duration>(cleanup_deadline - now) : Duration{};
    auto answer = co_await monitor_turn(kCancelIdleTimeout, cleanup_deadline, remaining, conn, session_id, *prompt_id);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_prompt_response(conn, session_id, *answer);
}

// The turn's recorded hard deadline is kept only when it lies beyond now plus
// kCancelFallbackGrace; otherwise the deadline is that grace from now. The record is cleared
// either way. Example: a deadline 2 min away is kept; one 10 s away is replaced by now plus the 30
// s grace.
asio::awaitable<AcpResult<StopReason>> cancel_with_cleanup_bounded(AgentProcess& conn, std::string session_id) {
    const auto recorded = conn.current_hard_deadline;
    conn.current_hard_deadline.reset();
    const auto now = conn.clock->now();
    const Clock::time_point fallback = now + kCancelFallbackGrace;
    Clock::time_point deadline = fallback;
    if (!recorded) {
        ZORV_WARN(kTargetAcp, "cancel_with_cleanup called without current_hard_deadline — using 30s fallback");
    } else if (*recorded > fallback) {
        deadline = *recorded;
    } else {
        ZORV_DEBUG(kTargetAcp, "original hard deadline expired or near-expired — using 30s cleanup grace");
    }
    co_return co_await cancel_with_cleanup(conn, std::move(session_id), deadline);
}

// The deadline is now plus window, or the clock's maximum when later_by yields none. A HardTimeout
// from the cleanup is reported as a CancelTimeout carrying the window; other results pass through
// unchanged.
asio::awaitable<AcpResult<StopReason>> cancel_with_cleanup_within(AgentProcess& conn, std::string session_id,
                                                                  Duration window) {
    conn.current_hard_deadline.reset();
    const Clock::time_point deadline = pf::later_by(conn.clock->now(), window).value_or(Clock::time_point::max());
    auto r = co_await cancel_with_cleanup(conn, std::move(session_id), deadline);
    if (!r && r.error().kind == AcpErrorKind::HardTimeout) co_return std::unexpected(AcpError::cancel_timeout(window));
    co_return r;
}

}  // namespace zorv::acp
