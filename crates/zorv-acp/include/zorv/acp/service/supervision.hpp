// Agent supervision: each slot's circuit breaker decides whether and when a lost agent is replaced;
// respawn tasks beside the loop start replacements and hand them back over the respawn result queue,
// which the loop receives into the slots; a periodic refill starts agents for slots nothing else fills.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/respawn_queue.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/acp/service/loop_state.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace zorv::acp {

inline constexpr std::chrono::seconds kCircuitFailureWindow{60};
inline constexpr std::chrono::seconds kCircuitOpenFor{300};

namespace respawn_decision {
// Start a respawn that first waits the delay.
struct Backoff {
    platform::Clock::duration delay{};
};
// Start none.
struct Open {};
// Start one at once, as a probe.
struct HalfOpen {};
}  // namespace respawn_decision
using RespawnDecision = std::variant<respawn_decision::Backoff, respawn_decision::Open, respawn_decision::HalfOpen>;

// The sessions a lost agent held, handed whole to `report_lost_sessions`.
struct LostSessionReport {
    std::vector<LostSession> sessions;
    std::shared_ptr<SessionLedger> ledger;
};

// Records one failure of the slot's agent now. Three within 60 s open the circuit for 300 s; the
// first failure after that is a half-open probe. Backoff delays are 1 s and 2 s, each ±20 % from the
// wall clock's sub-second fraction.
RespawnDecision record_agent_failure(AgentCircuit& circuit, platform::Clock& clock);

// Starts the respawn of the agent's slot behind its circuit (the old agent is killed and its
// sessions reported by the task). False when the circuit is open: the agent is retired and the slot
// stays empty.
bool replace_agent(PooledAgent agent, const Config& config, AgentCircuit& circuit,
                   const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                   std::optional<ObserverFeed> observer, LostSessionReport report, platform::Clock& clock);

// Starts the respawn of a slot whose turn task failed: after the delay its sessions are reported and
// a new agent started.
void start_respawn_after_panic(std::size_t slot, const Config& config, AgentCircuit& circuit,
                               const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                               std::optional<ObserverFeed> observer, LostSessionReport report,
                               platform::Clock::duration delay, platform::Clock& clock);

// The loop's receipt of a respawn result: clears the slot's pending mark; a new agent gets fresh
// tracking maps and the configured model and effort and goes into its slot; a failure re-opens the
// circuit for 300 s. The caller dispatches afterwards.
void receive_respawn_result(DispatchState& dispatch, std::vector<AgentCircuit>& circuits, const Config& config,
                            RespawnResult result, platform::Clock& clock);

// The housekeeping pass's refill: a refill task for every empty slot whose agent is not out on a
// turn, has no respawn pending and whose circuit is not open (an expired one turns half-open).
void refill_empty_slots(const DispatchState& dispatch, std::vector<AgentCircuit>& circuits, const Config& config,
                        const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                        const std::optional<ObserverFeed>& observer, platform::Clock& clock);

}  // namespace zorv::acp
