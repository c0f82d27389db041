// The once-a-second drain of agents at home.
#include <zorv/acp/service/idle_drain.hpp>

namespace zorv::acp {

boost::asio::awaitable<bool> drain_idle_agents(DispatchState&) { co_return false; }

boost::asio::awaitable<void> drain_idle_slots(LoopState&) { co_return; }

}  // namespace zorv::acp
