// Owner control of running turns: a control signal sent to the one turn of a conversation scope.
#pragma once

#include <zorv/acp/pool/lib_dispatch_state.hpp>

namespace zorv::acp {

// Sends `signal` to the in-flight turn of exactly this scope, taking its control sender out so a
// turn gets at most one signal. False when no turn of the scope runs or its sender is gone.
bool signal_in_flight_task(DispatchState& state, const SessionScope& scope, ControlSignal signal);

// Whether the channel maps to more than one conversation scope among the scope assignments, the
// sessions held by agents at home and the running turns.
bool channel_has_several_scopes(const DispatchState& state, const platform::Uuid& channel_id);

// Sends `signal` to the running turn of the channel, taking its control sender out so a turn gets at
// most one signal. False (signal dropped) when the channel has several scopes, no turn of it runs,
// or its turn was already signalled.
bool signal_in_flight_task_for_channel(DispatchState& state, const platform::Uuid& channel_id, ControlSignal signal);

// The signal's variant name, with the model and request id of a model switch.
std::string control_signal_mode(const ControlSignal& signal);

}  // namespace zorv::acp
