// Settling a finished turn: its batch, its scope, its agent.
#include <zorv/acp/service/turn_outcome.hpp>

namespace zorv::acp {

bool handle_turn_outcome(DispatchState&, EventQueue&, const Config&, TurnCompletion, bool&,
                         const std::set<platform::Uuid>&, std::vector<AgentCircuit>&, const RespawnChannel::Sender&,
                         platform::TaskSet&, const std::optional<ObserverFeed>&, const std::optional<RelayHttpClient>&,
                         const std::shared_ptr<SessionLedger>&, platform::Executor, platform::Clock&) {
    return false;
}

std::optional<std::string> failure_notice_reason(const TurnOutcome&) { return std::nullopt; }

void post_failure_notice(platform::Executor, const std::optional<RelayHttpClient>&, const QueueBatch&, std::string) {}

void emit_turn_error(const std::optional<ObserverFeed>&, std::string_view, std::size_t,
                     const std::optional<SessionScope>&, std::string_view, std::string, std::optional<std::int64_t>) {}

std::vector<LostSession> collect_lost_sessions(PooledAgent&, const std::optional<SessionScope>&, bool,
                                               const std::shared_ptr<SessionLedger>&) {
    return {};
}

std::size_t forget_agent_channel_sessions(PooledAgent&, const platform::Uuid&) { return 0; }

void record_delivered_steers(PooledAgent&, const SessionScope&, bool, const std::map<std::string, std::string>&,
                             std::string_view) {}

}  // namespace zorv::acp
