// The idle-pool check and the heartbeat.
#include <zorv/acp/service/idle_check.hpp>

namespace zorv::acp {

void note_turn_result(TurnCompletion&, ScopeSet&, IdleCheckCycle&, platform::Clock::time_point&,
                      platform::Clock::time_point) {}
void note_turn_result(LoopState&, TurnCompletion&) {}

boost::asio::awaitable<void> idle_check_tick(LoopState&) { co_return; }
IdleCheckStep advance_idle_check(LoopState&) { return IdleCheckStep::Waiting; }
std::vector<SessionScope> send_idle_checks(LoopState&, const ScopeSet&) { return {}; }
boost::asio::awaitable<void> tear_down_idle_pool(LoopState&) { co_return; }

bool heartbeat_tick(LoopState&) { return false; }
void fire_heartbeat(LoopState&) {}

std::string default_heartbeat_prompt(platform::Clock::wall_time_point) { return {}; }
std::string heartbeat_prompt_text(const HarnessRuntime&, const platform::Clock&) { return {}; }

}  // namespace zorv::acp
