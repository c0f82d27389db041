// The per-slot circuit breaker, the start of respawn tasks and the loop's side of their results.
#include <zorv/acp/service/supervision.hpp>

namespace zorv::acp {

RespawnDecision record_agent_failure(AgentCircuit&, platform::Clock&) { return respawn_decision::Open{}; }

bool replace_agent(PooledAgent, const Config&, AgentCircuit&, const RespawnChannel::Sender&, platform::TaskSet&,
                   std::optional<ObserverFeed>, LostSessionReport, platform::Clock&) {
    return false;
}

void start_respawn_after_panic(std::size_t, const Config&, AgentCircuit&, const RespawnChannel::Sender&,
                               platform::TaskSet&, std::optional<ObserverFeed>, LostSessionReport,
                               platform::Clock::duration, platform::Clock&) {}

void receive_respawn_result(DispatchState&, std::vector<AgentCircuit>&, const Config&, RespawnResult,
                            platform::Clock&) {}

void refill_empty_slots(const DispatchState&, std::vector<AgentCircuit>&, const Config&, const RespawnChannel::Sender&,
                        platform::TaskSet&, const std::optional<ObserverFeed>&, platform::Clock&) {}

}  // namespace zorv::acp
