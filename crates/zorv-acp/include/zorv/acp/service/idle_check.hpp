// What the main loop does while no channel message asks for anything: the idle check that puts a
// woken lazy pool back to sleep once every conversation that ran a turn says it is idle, and the
// heartbeat turn that has an idle agent look at its feed.
#pragma once

#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/service/loop_state.hpp>

#include <zorv/platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kIdleCheckTurnPrefix = "idle-check-";

enum class IdleCheckStep { Waiting, StayAwake, TearDown };

// Every turn result, before its outcome is settled: an ordinary scoped turn renews `last_activity`,
// becomes a candidate and closes an open cycle; an idle check's answer (read from, and reset in, the
// agent's tables) moves the cycle or the candidates. A heartbeat turn changes nothing.
void note_turn_result(TurnCompletion& result, ScopeSet& idle_check_candidates, IdleCheckCycle& cycle,
                      platform::Clock::time_point& last_activity, platform::Clock::time_point now);
void note_turn_result(LoopState& state, TurnCompletion& result);

// The idle-check timer's handler.
boost::asio::awaitable<void> idle_check_tick(LoopState& state);
IdleCheckStep advance_idle_check(LoopState& state);
// Starts an idle-check turn for each candidate not yet asked that is not busy and whose session a
// slot at home holds; drops candidates no slot holds. The scopes asked now.
std::vector<SessionScope> send_idle_checks(LoopState& state, const ScopeSet& asked);
// Reaps the pool's agents and leaves the loop with an empty lazy pool, "listening" recorded.
boost::asio::awaitable<void> tear_down_idle_pool(LoopState& state);

// The heartbeat timer's handler. True when events wait in the queue instead: the loop then runs its
// dispatch pass (and fills its typing table) in place of a heartbeat.
bool heartbeat_tick(LoopState& state);
// Starts one heartbeat turn on the agent at home with the fewest sessions, unless one runs.
void fire_heartbeat(LoopState& state);

// The 17-line default heartbeat prompt for `now` (no line feed after the last line).
std::string default_heartbeat_prompt(platform::Clock::wall_time_point now);
// The configured heartbeat prompt, else the default one for the clock's wall time.
std::string heartbeat_prompt_text(const HarnessRuntime& runtime, const platform::Clock& clock);

}  // namespace zorv::acp
