// Batch dispatch onto agent slots: which idle agent takes a scope's batch (the one holding its
// session, else the least loaded), the short hold of a thread session for its busy owner, and the
// start of each turn with its control channel and steer mailbox.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/pool/slot_ownership.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/queue/event_queue.hpp>

#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr std::chrono::seconds kBusyOwnerHoldTimeout{10};
inline constexpr std::size_t kSteerMailboxCapacity = 1;

// What a started turn is given: its agent (carrying the steer receiver), its batch, its id, its
// clone of the turn-result sender and the receiving side of its control channel.
struct TurnLaunch {
    PooledAgent agent;
    QueueBatch batch;
    std::string turn_id;
    TurnCompletionChannel::Sender result_sender;
    platform::OneShot<ControlSignal>::Receiver control;
};
// Runs one turn to its one completion: the turn runner, behind a seam so that dispatch need not
// know it.
using TurnStarter = std::function<boost::asio::awaitable<void>(TurnLaunch)>;

struct DispatchedTurn {
    SessionScope scope;
    ThreadRef thread_ref;
};

enum class HoldKind { None, Holding, Expired };
struct HoldDecision {
    HoldKind kind = HoldKind::None;
    std::uint64_t owner = 0;
    platform::Clock::duration held_for{};
};

// Starts a turn for every ready batch while an agent is free; held batches go back at the end.
// Instants come from the queue's clock.
std::vector<DispatchedTurn> dispatch_batches(DispatchState& state, EventQueue& queue, const HarnessRuntime& runtime,
                                             platform::Clock::time_point& last_dispatch,
                                             const std::optional<ObserverFeed>& observer, const TurnStarter& start_turn);

HoldDecision check_busy_owner_hold(DispatchState& state, const SessionScope& scope, platform::Clock::time_point now,
                                   platform::Clock::duration timeout);
// The agent holding the scope's session, else the one with the fewest sessions (lowest slot on a
// tie); its slot is left empty.
std::optional<PooledAgent> take_agent_for_scope(DispatchState& state, const SessionScope& scope);
// The next generation for a new assignment of the scope; past the largest value the counter starts
// again at 1 and every assignment is forgotten.
std::uint64_t assign_session_generation(DispatchState& state, const SessionScope& scope, std::uint64_t slot);
// When the oldest busy-owner hold runs out; none with no hold or no idle agent.
std::optional<platform::Clock::time_point> earliest_session_deadline(const DispatchState& state,
                                                                     platform::Clock::duration timeout);
// Gives the agent the receiving side of its next turn's steer mailbox. A receiver still in place
// (the previous turn never took it) is reported and dropped.
void install_steer_rx(PooledAgent& agent, platform::Channel<SteerRequest>::Receiver rx);

}  // namespace zorv::acp
