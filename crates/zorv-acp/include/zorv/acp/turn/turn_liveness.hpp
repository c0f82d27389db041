// Whether an agent is still doing something: the task beside each turn that records "turn_liveness"
// at the configured interval (never talking to the agent), and the idle check-in, a one-line side
// prompt on an idle agent's session whose classified answer travels back in the agent record.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/turn/turn_bookkeeping.hpp>

#include <zorv/platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

// The idle check-in's answer, kept in `SessionTables::idle_check_state` (none is `kNoIdleCheck`).
enum class IdleCheckAnswer : std::uint8_t { Idle = 0, Busy = 1, NoAnswer = 2, Steered = 3 };
std::string_view to_string(IdleCheckAnswer answer);

inline constexpr std::string_view kIdleCheckPrompt =
    "Quick check: how is your work going? Reply with one line only: `BUSY: <what you are doing>` if anything is "
    "still running, or `IDLE` if nothing is. If you are in the middle of something, keep going and don't stop.";

struct TurnLivenessSettings {
    std::optional<ObserverFeed> feed;  // none: the task records nothing
    std::uint64_t agent_index = 0;
    ObserverContext context;          // the turn's; its session id is taken from the state at each tick
    std::optional<std::string> thread_root;
    std::chrono::seconds interval{10};  // 0: the task records nothing
    platform::Clock::time_point start{};  // the turn's start: records fall due at start + k * interval
};

// One "turn_liveness" record per interval from the turn's start until the state is finished; a turn
// shorter than one interval gets none. Ends by itself at the first tick after `finished`.
boost::asio::awaitable<void> turn_liveness_task(TurnLivenessSettings settings,
                                                std::shared_ptr<TurnLivenessState> state, platform::Clock& clock);

// The side prompt on the session of `origin`'s scope (the unscoped session for a heartbeat
// origin): no session gives Idle at once; otherwise the reply is classified, the metrics published,
// and the agent handed back through `completions` with the answer in its tables.
boost::asio::awaitable<void> run_idle_check_in(PooledAgent agent, std::shared_ptr<const HarnessRuntime> runtime,
                                               TurnCompletionChannel::Sender completions, TurnOrigin origin,
                                               std::string turn_id);

}  // namespace zorv::acp
