// Bringing the pool's agents up (one after another, each `initialize` under its limit, a shutdown
// ending it all), the task that wakes a lazy pool, and the background tasks that retire a slot's
// agent and/or start a replacement for it.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/respawn_queue.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorv::acp {

inline constexpr std::chrono::seconds kAgentInitLimit{60};

// The process-wide stop request: false at start, true once a stop is asked for. A receiver takes
// any change, and the end of every sender, as the request.
using ShutdownSignal = platform::Watch<bool>;

// Agent i of the launch for slot i, or one of the two texts "all {count} agents failed to start —
// cannot continue" and "pool initialization cancelled by shutdown".
boost::asio::awaitable<platform::Result<DispatchState>> initialize_pool(
    Executor ex, const AgentLaunch& launch, std::optional<ShutdownSignal::Receiver> shutdown,
    Clock& clock = platform::system_clock());

struct PoolWakeResult {
    std::uint32_t attempt = 0;
    std::variant<DispatchState, std::string> outcome;
};
using PoolWakeChannel = platform::Channel<PoolWakeResult>;

// Runs `initialize_pool` and hands the outcome to the main loop, waiting for room; a new pool the
// main loop is no longer there to take is torn down, its agents killed.
boost::asio::awaitable<void> pool_wake_task(Executor ex, AgentLaunch launch, ShutdownSignal::Receiver shutdown,
                                            PoolWakeChannel::Sender wake, std::uint32_t attempt,
                                            Clock& clock = platform::system_clock());

// Aborts the turn tasks and waits for them, kills the agents of queued turn results, then every
// agent still in a slot, one after another, leaving the slots empty. The state must outlive the call.
boost::asio::awaitable<void> tear_down_dispatch_state(DispatchState& state);

// One agent for `slot`, with the launch's model and effort.
boost::asio::awaitable<platform::Result<PooledAgent>> start_slot_agent(Executor ex, const AgentLaunch& launch,
                                                                       std::size_t slot, Clock& clock);

// Background slot tasks. Each owns its inputs; a new agent (or why none started) goes back through
// the guard, which also answers for a task that throws or is aborted first. The slot is the guard's.
boost::asio::awaitable<void> refill_slot(Executor ex, AgentLaunch launch, RespawnResultGuard respawn,
                                         Clock& clock = platform::system_clock());
boost::asio::awaitable<void> reinitialize_slot(Executor ex, PooledAgent agent, std::vector<LostSession> lost,
                                               std::shared_ptr<SessionLedger> ledger, Duration delay,
                                               AgentLaunch launch, RespawnResultGuard respawn,
                                               Clock& clock = platform::system_clock());
boost::asio::awaitable<void> retire_slot_agent(PooledAgent agent, std::vector<LostSession> lost,
                                               std::shared_ptr<SessionLedger> ledger);
boost::asio::awaitable<void> respawn_after_panic(Executor ex, std::vector<LostSession> lost,
                                                 std::shared_ptr<SessionLedger> ledger, Duration delay,
                                                 AgentLaunch launch, RespawnResultGuard respawn,
                                                 Clock& clock = platform::system_clock());

}  // namespace zorv::acp
