/*
 * Turns the result of a side prompt on a pooled agent into a settlement made of an outcome, a
 * status string and a stop reason; it also stores an observer context on the agent's process. An
 * agent exit or a hard timeout forgets every session the agent holds. An idle timeout first runs a
 * bounded cancel of the session, and the settlement depends on how that cancel ends.
 */
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/pool_slots.hpp>

#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace to = turn_outcome;
using core::TurnStopReason;

void set_turn_context(PooledAgent& agent, ObserverContext context) {
    agent.process.observer_context = std::move(context);
}

namespace {

SidePromptSettlement settled(TurnOutcome outcome, std::string_view status, TurnStopReason stop) {
    return SidePromptSettlement{std::move(outcome), status, stop};
}

}  // namespace

boost::asio::awaitable<SidePromptSettlement> await_cancel_with_timeout(AcpResult<StopReason> result,
                                                                       PooledAgent& agent, std::string session_id) {
    // A successful prompt always settles as completed with end_turn, whatever StopReason the agent
    // reported.
    if (result) co_return settled(to::Ok{*result}, "completed", TurnStopReason::end_turn);
    AcpError error = std::move(result.error());
    switch (error.kind) {
    case AcpErrorKind::AgentExited:
        forget_all_sessions(agent.session_tables);
        co_return settled(to::Exited{}, "failed", TurnStopReason::error);
    case AcpErrorKind::HardTimeout:
        forget_all_sessions(agent.session_tables);
        co_return settled(to::Timeout{to::TimeoutKind::Hard, false}, "timeout", TurnStopReason::error);
    case AcpErrorKind::IdleTimeout: {
        ZORV_WARN(kTargetPoolPrompt, "compact idle timeout — cancelling session " + session_id);
        // The agent is still running after an idle timeout, so its session is cancelled and
        // drained. A clean drain settles as Cancelled. An exit during the drain forgets all
        // sessions. Any other cancel failure is still reported as an idle Timeout.
        auto drained = co_await cancel_with_cleanup_bounded(agent.process, session_id);
        if (drained) co_return settled(to::Cancelled{}, "timeout", TurnStopReason::cancelled);
        if (drained.error().kind == AcpErrorKind::AgentExited) {
            forget_all_sessions(agent.session_tables);
            co_return settled(to::Exited{}, "timeout", TurnStopReason::cancelled);
        }
        co_return settled(to::Timeout{to::TimeoutKind::Idle, false}, "timeout", TurnStopReason::cancelled);
    }
    default:
        co_return settled(to::Failed{std::move(error)}, "failed", TurnStopReason::error);
    }
}

}  // namespace zorv::acp
