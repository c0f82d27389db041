// Recovery after a turn task that ended without posting its result (an exception escaped it, or it
// was aborted): its batch requeued or dropped, its scope released, its agent's sessions reported
// and its slot respawned behind the circuit; and the test whether any agent is left.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/respawn_queue.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/acp/queue/event_queue.hpp>
#include <zorv/acp/service/loop_state.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorv::acp {

// How a task of the turn-task set failed: it panicked (an exception escaped it; its text, when it
// has one, is the message) or it was cancelled (aborted).
struct TaskFailure {
    enum class Kind { Panicked, Cancelled };
    std::uint64_t id = 0;
    Kind kind = Kind::Panicked;
    std::optional<std::string> message;
};

// "task {id} was cancelled", "task {id} panicked", or "task {id} panicked with message \"{message}\""
// with the message escaped.
std::string to_string(const TaskFailure& failure);

// The failure of an ended task; none when it ended normally.
std::optional<TaskFailure> task_failure_of(const platform::TaskExit& exit);

void recover_agent_panic(DispatchState& dispatch, EventQueue& queue, const Config& config, TaskFailure failure,
                         bool& heartbeat_in_flight, const std::set<platform::Uuid>& removed_channels,
                         ScopeMap<TypingPosition>& typing, std::vector<AgentCircuit>& circuits,
                         const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                         std::optional<ObserverFeed> observer, const std::shared_ptr<SessionLedger>& ledger,
                         platform::Clock& clock, const std::optional<RelayHttpClient>& relay_http,
                         platform::Executor ex);

// Recovers every failure already waiting in the turn-task set, without waiting; true when after a
// recovery no agent is left (further ended tasks then stay in the set).
bool reap_failed_turn_tasks(DispatchState& dispatch, EventQueue& queue, const Config& config,
                            bool& heartbeat_in_flight, const std::set<platform::Uuid>& removed_channels,
                            ScopeMap<TypingPosition>& typing, std::vector<AgentCircuit>& circuits,
                            const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                            const std::optional<ObserverFeed>& observer, const std::shared_ptr<SessionLedger>& ledger,
                            platform::Clock& clock, const std::optional<RelayHttpClient>& relay_http,
                            platform::Executor ex);

// No slot holds an agent, no turn is in flight and no respawn is pending.
bool all_agents_dead(const DispatchState& dispatch, const std::vector<AgentCircuit>& circuits);

}  // namespace zorv::acp
