// The once-a-second drain of agents at home.
#include <zorv/acp/service/idle_drain.hpp>

namespace zorv::acp {

boost::asio::awaitable<bool> drain_idle_agents(DispatchState& pool) {
    bool activity = false;
    for (auto& slot : pool.slots) {
        // A parked failure waits for the agent's next prompt; draining past it would bury it.
        if (!slot || slot->process.deferred_error) continue;
        const bool active = co_await drain_between_turns(slot->process);
        activity = activity || active;
    }
    co_return activity;
}

boost::asio::awaitable<void> drain_idle_slots(LoopState& state) {
    if (!state.dispatch) co_return;
    const bool active = co_await drain_idle_agents(*state.dispatch);
    if (active) state.last_activity = state.clock->now();
}

}  // namespace zorv::acp
