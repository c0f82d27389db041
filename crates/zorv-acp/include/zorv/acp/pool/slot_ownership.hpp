// Which agent slot holds a scope: the ownership test of a scope's session.
#pragma once

#include <zorv/acp/pool/dispatch_state.hpp>

namespace zorv::acp {

// True when the scope's current assignment names the agent's slot (a slot of the row), the agent's
// generation for the scope is the assignment's, and the agent holds an open session for it. An
// agent that served the scope before a later dispatch elsewhere loses its claim this way.
bool slot_holds_scope(const DispatchState& state, const PooledAgent& agent, const SessionScope& scope);

}  // namespace zorv::acp
