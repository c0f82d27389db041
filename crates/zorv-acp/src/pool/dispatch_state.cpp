// Construction of the main loop's dispatch state.
#include <zorv/acp/pool/dispatch_state.hpp>

namespace zorv::acp {

// The completion channel is unbounded, so posting a finished turn never waits for the main loop;
// both channel ends stay in the state, and turn tasks run on the given executor.
DispatchState new_dispatch_state(Executor ex, std::vector<AgentSlot> slots) {
    auto [sender, receiver] = TurnCompletionChannel::unbounded();
    DispatchState state;
    state.slots = std::move(slots);
    state.result_sender = std::move(sender);
    state.result_receiver = std::move(receiver);
    state.turn_tasks = std::make_unique<platform::TaskSet>(std::move(ex));
    return state;
}

}  // namespace zorv::acp
