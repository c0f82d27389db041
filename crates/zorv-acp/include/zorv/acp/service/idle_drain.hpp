// The main loop's once-a-second drain of agents at home: whatever an agent writes between its turns
// is taken (at most a queue's worth per slot and tick), requests are answered, and work the agent
// does on its own keeps the pool awake through `last_activity`.
#pragma once

#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/service/loop_state.hpp>

#include <boost/asio/awaitable.hpp>

namespace zorv::acp {

// Drains every occupied slot without a parked failure, in slot order; a slot whose drain fails keeps
// the failure for its next prompt and adds no activity. True when any slot showed activity.
boost::asio::awaitable<bool> drain_idle_agents(DispatchState& pool);

// The drain timer's handler: `drain_idle_agents` on the loop's pool, then `last_activity` := now
// when the tick showed activity.
boost::asio::awaitable<void> drain_idle_slots(LoopState& state);

}  // namespace zorv::acp
