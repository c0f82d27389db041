// The main loop's pool and dispatch bookkeeping: the row of agent slots, the turn-result queue, the
// running turns, and which slot holds which conversation's session under which generation.
// Owned by the main loop's task alone; no lock.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/queue_records.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorv::acp {

// Empty while its agent is out on a turn, being respawned, or never started.
using AgentSlot = std::optional<PooledAgent>;

// The slot that last took a scope, and the generation of that dispatch.
struct ScopeAssignment {
    std::uint64_t slot = 0;
    std::uint64_t generation = 0;
    friend bool operator==(const ScopeAssignment&, const ScopeAssignment&) = default;
};

// One turn under way, keyed by its task's id in the turn-task set.
struct InFlightTurn {
    // Taken out by the first signal sent, whose kind is kept.
    std::optional<platform::OneShot<ControlSignal>::Sender> control;
    std::optional<ControlSignalKind> signal_sent;
    std::string turn_id;
    std::optional<QueueBatch> requeue_batch;
    std::optional<SessionScope> scope;
    // Event id of each message a confirmed steer delivered -> the session it went to.
    std::map<std::string, std::string> delivery_ledger;
    // Those messages themselves. They count as delivered only when the turn ends with end_turn;
    // a turn that ends any other way gives them back to the queue.
    std::vector<QueuedEvent> steered_events;
    // Event ids of the steers handed to this turn whose answer has not been settled yet.
    std::vector<std::string> unanswered_steers;
    std::size_t slot = 0;
    std::optional<platform::Channel<SteerRequest>::Sender> steer;
    std::optional<platform::Uuid> channel_id;
};

using ScopeSet = std::unordered_set<SessionScope, SessionScopeHash>;

// A turn that ended while steers handed to it were still unanswered: whether it answered what it
// took (it ended with end_turn) or the owner stopped it (what was steered into it went with its
// batch), and the event ids whose answer is still to come.
struct EndedSteerTurn {
    bool answered = false;
    bool stopped_by_owner = false;
    std::vector<std::string> unanswered;
};

struct DispatchState {
    std::vector<AgentSlot> slots;  // fixed length once built
    // Both ends: the queue cannot close while the state holds its sender.
    TurnCompletionChannel::Sender result_sender;
    TurnCompletionChannel::Receiver result_receiver;
    std::unique_ptr<platform::TaskSet> turn_tasks;
    std::unordered_map<std::uint64_t, InFlightTurn> in_flight_turns;
    ScopeMap<ScopeAssignment> assignments;
    ScopeSet resume_on_dispatch;
    ScopeMap<platform::Clock::time_point> owner_holds;
    // By turn id, until each of their steers' answers has been settled.
    std::map<std::string, EndedSteerTurn> ended_steer_turns;
    std::uint64_t next_generation = 1;  // never 0
};

// Takes the slots; empty maps, a new turn-result queue and turn-task set, generation 1.
DispatchState new_dispatch_state(Executor ex, std::vector<AgentSlot> slots);

}  // namespace zorv::acp
