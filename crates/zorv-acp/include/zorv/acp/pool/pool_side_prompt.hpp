// Turn bookkeeping shared by the turn and the side prompts that borrow an agent between turns (the
// owner's compaction, the idle check-in): the observer context of the agent's events, and how a
// side prompt's result becomes a turn outcome, a status and a metrics stop reason.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/core/usage_frame.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr std::string_view kTargetPoolPrompt = "pool::prompt";

// Observer events the agent records from now on carry `context`.
void set_turn_context(PooledAgent& agent, ObserverContext context);

struct SidePromptSettlement {
    TurnOutcome outcome;
    std::string_view status;  // "completed", "failed" or "timeout"
    core::TurnStopReason metrics_stop_reason = core::TurnStopReason::end_turn;
};

// A result is "completed" (metrics end_turn whatever its stop reason). An idle timeout cancels the
// prompt and drains it; an exit, in the prompt or in that drain, and a hard timeout forget all of
// the agent's sessions.
boost::asio::awaitable<SidePromptSettlement> await_cancel_with_timeout(AcpResult<StopReason> result,
                                                                       PooledAgent& agent, std::string session_id);

}  // namespace zorv::acp
