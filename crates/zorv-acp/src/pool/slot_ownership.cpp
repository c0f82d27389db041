// Which agent slot holds a scope's session.
#include <zorv/acp/pool/slot_ownership.hpp>

namespace zorv::acp {

// True only when all four agree: the agent's index is a real slot, the scope's assignment points
// at that index, the agent's generation for the scope equals the assignment's generation, and the
// agent holds a session for the scope.
bool slot_holds_scope(const DispatchState& state, const PooledAgent& agent, const SessionScope& scope) {
    if (agent.index >= state.slots.size()) return false;
    const auto assignment = state.assignments.find(scope);
    if (assignment == state.assignments.end() || assignment->second.slot != agent.index) return false;
    const auto& tables = agent.session_tables;
    const auto generation = tables.session_generations.find(scope);
    if (generation == tables.session_generations.end() || generation->second != assignment->second.generation)
        return false;
    return tables.scope_sessions.contains(scope);
}

}  // namespace zorv::acp
