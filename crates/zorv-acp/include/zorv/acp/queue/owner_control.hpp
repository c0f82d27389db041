// Owner control of running turns: a control signal sent to the one turn of a conversation scope.
#pragma once

#include <zorv/acp/pool/lib_dispatch_state.hpp>

namespace zorv::acp {

// Sends `signal` to the in-flight turn of exactly this scope, taking its control sender out so a
// turn gets at most one signal. False when no turn of the scope runs or its sender is gone.
bool signal_in_flight_task(DispatchState& state, const SessionScope& scope, ControlSignal signal);

// The signal's variant name, with the model and request id of a model switch.
std::string control_signal_mode(const ControlSignal& signal);

}  // namespace zorv::acp
