// The second half of a turn: the goal refresh of a session whose system prompt holds older goals,
// the prompt raced against the turn's control signal (the prompt wins a tie), how each ending is
// classified, the bounded drains of a prompt still running, and the bookkeeping after a good
// prompt with rotation by turn count.
#pragma once

#include <zorv/acp/context/goal_render.hpp>
#include <zorv/acp/pool/goal_context.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/turn/turn_bookkeeping.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr auto kSignalDrainLimit = std::chrono::seconds(5);
inline constexpr auto kPausedDrainLimit = std::chrono::seconds(60);
inline constexpr std::string_view kReopenFailedText = "session could not be reopened after a goal update";

// Reattaches the session with `system_prompt` in place of its old one (an empty text for none),
// then applies the session configuration again.
boost::asio::awaitable<AcpResult<void>> reopen_session_with_prompt(PooledAgent& agent, const HarnessRuntime& runtime,
                                                                   const std::string& session_id,
                                                                   const GoalReopenRecord& record,
                                                                   std::optional<std::string> system_prompt);

// The goal refresh of a scoped session whose stored record carries goals other than `current`:
// true when the session's system prompt now holds the current goals; a session that cannot even
// be reopened with its old prompt ends the turn (no metrics, batch by the dedup rule).
boost::asio::awaitable<std::expected<bool, TurnEnding>> refresh_session_goals(PooledAgent& agent,
                                                                              const HarnessRuntime& runtime,
                                                                              const SessionScope& scope,
                                                                              const std::string& session_id,
                                                                              const std::optional<GoalContext>& current);

// What one prompt delivers, recorded for the session once it completed.
struct PromptDelivery {
    std::string session_id;
    std::vector<std::string> items;
    std::set<std::string> event_ids;
    std::set<std::string> context_keys;
    std::optional<std::string> layer0_text;
    LiveTexts live_texts;
    std::optional<GoalContext> turn_goals;
    std::optional<OpenGoalFlags> open_flags;  // the open goal context's flags after this turn
};

// A control signal the turn took: the prompt still in flight is drained within 5 s (a failed drain
// settled by `signalled_turn_failure`). `prompt_end` is the prompt's own end when it had one before
// the signal was taken: the agent's stop reason counts as a finished turn, whose scope `Rotate` and
// `SwitchModel` still forget; a failed sending is settled as a failed drain. None: the prompt was
// stopped before it went out, so nothing was answered and the batch goes as the signal decides.
boost::asio::awaitable<TurnEnding> settle_control_signal(PooledAgent& agent, const HarnessRuntime& runtime,
                                                         const std::optional<SessionScope>& scope,
                                                         const PromptDelivery& delivery, ControlSignal signal,
                                                         std::optional<AcpResult<StopReason>> prompt_end);

// Sends the prompt (raced against `agent.turn_signals` when there is one) and settles its ending;
// `batch` is only read, for the paused notice.
boost::asio::awaitable<TurnEnding> run_turn_prompt(PooledAgent& agent, const HarnessRuntime& runtime,
                                                   const std::optional<SessionScope>& scope, PromptDelivery delivery,
                                                   const std::optional<QueueBatch>& batch);

}  // namespace zorv::acp
