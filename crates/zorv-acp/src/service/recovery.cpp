// Recovery after a failed turn task.
#include <zorv/acp/service/recovery.hpp>

namespace zorv::acp {

std::string to_string(const TaskFailure&) { return {}; }

std::optional<TaskFailure> task_failure_of(const platform::TaskExit&) { return std::nullopt; }

void recover_agent_panic(DispatchState&, EventQueue&, const Config&, TaskFailure, bool&,
                         const std::set<platform::Uuid>&, ScopeMap<TypingPosition>&, std::vector<AgentCircuit>&,
                         const RespawnChannel::Sender&, platform::TaskSet&, std::optional<ObserverFeed>,
                         const std::shared_ptr<SessionLedger>&, platform::Clock&) {}

bool reap_failed_turn_tasks(DispatchState&, EventQueue&, const Config&, bool&, const std::set<platform::Uuid>&,
                            ScopeMap<TypingPosition>&, std::vector<AgentCircuit>&, const RespawnChannel::Sender&,
                            platform::TaskSet&, const std::optional<ObserverFeed>&,
                            const std::shared_ptr<SessionLedger>&, platform::Clock&) {
    return false;
}

bool all_agents_dead(const DispatchState&, const std::vector<AgentCircuit>&) { return false; }

}  // namespace zorv::acp
