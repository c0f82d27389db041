// The owner's session compaction: the agent's own "/compact" command run on one scope's session as
// a side turn, its result reported to the owner and the agent handed back like a finished turn; and
// the tables brought in line with the compactions the agent reported itself.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zorv::acp {

inline constexpr std::chrono::seconds kCompactHardLimit{300};
inline constexpr std::string_view kCompactPrompt = "/compact";

// Sends at most one prompt; always ends with one log line, one "control_result" observer event
// (when the agent has a feed) and one completion.
boost::asio::awaitable<void> run_compact_task(PooledAgent agent, std::string turn_id,
                                              std::optional<std::string> request_id, SessionScope scope,
                                              std::shared_ptr<const HarnessRuntime> config,
                                              TurnCompletionChannel::Sender completions);

// Empties the agent's compaction reports and resets the goal delivery of every scope whose session
// was reported compacted.
void apply_reported_compactions(PooledAgent& agent);

}  // namespace zorv::acp
