// One task prompt in a fresh agent of its own: spawn, initialize, open a session, send the prompt,
// each raced against the run's cancel signal and deadline, and the agent always killed at the end.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/platform/channel.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

namespace zorv::acp {

inline constexpr auto kCoreFetchLimit = std::chrono::seconds(3);
inline constexpr auto kIsolatedCancelWindow = std::chrono::seconds(5);

using CancelReceiver = platform::OneShot<std::monostate>::Receiver;

struct IsolatedTurnOutcome {
    enum class Kind { Cancelled, DeadlinePassed, Finished };
    Kind kind = Kind::Cancelled;
    std::optional<AcpResult<StopReason>> finished;
};

// 1 when the session did not take the standing context as its system prompt, else 2.
std::uint8_t isolated_delivery_mode(const PooledAgent& agent);

// The one-shot turn: standing context, session open, prompt; raced (cancel, then deadline, then the
// work). The opened session's id goes to `session_slot`.
boost::asio::awaitable<IsolatedTurnOutcome> prepare_isolated_session(PooledAgent& agent, const HarnessRuntime& runtime,
                                                                     std::string prompt, Duration time_limit,
                                                                     CancelReceiver& cancel,
                                                                     platform::Clock::time_point deadline,
                                                                     std::optional<std::string>& session_slot);

struct IsolatedOutcome {
    enum class Kind { Completed, Cancelled, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Completed: the stop reason; Failed: the error code
    friend bool operator==(const IsolatedOutcome&, const IsolatedOutcome&) = default;
};

// `hurry`, once raised, cuts the wait for a cancelled prompt's answer short: the agent is killed at once.
boost::asio::awaitable<IsolatedOutcome> run_isolated_execution(platform::Executor ex, Duration time_limit,
                                                               const AgentLaunch& launch, const HarnessRuntime& runtime,
                                                               std::string prompt, CancelReceiver cancel,
                                                               platform::Clock& clock = platform::system_clock(),
                                                               std::optional<CancelReceiver> hurry = std::nullopt);

}  // namespace zorv::acp
