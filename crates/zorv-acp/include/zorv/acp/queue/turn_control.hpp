// Owner control of running turns: a control signal sent to the one turn of a conversation scope.
#pragma once

#include <zorv/acp/pool/dispatch_state.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// The answer of `switch_model_when_idle`, as the owner control reports it: "ambiguous_target",
// "switched", "unsupported_model", "no_active_turn".
enum class IdleModelSwitch { SeveralScopes, Switched, ModelNotAvailable, NoSession };

// Makes the next session of the channel use `model_id`: on the first agent at home holding a
// session of the channel, that session is forgotten and the model recorded as its pending switch.
IdleModelSwitch switch_model_when_idle(DispatchState& state, const platform::Uuid& channel_id, std::string model_id,
                                       std::optional<std::string> request_id);

// Every agent at home forgets its session of the scope, which leaves the assignments and busy-owner
// holds; the number of agents that held one.
std::size_t invalidate_scope_sessions(DispatchState& state, const SessionScope& scope);

// The running turn of that id; none once it has ended.
InFlightTurn* find_in_flight_turn(DispatchState& state, std::string_view turn_id);

// Notes that a steered message reached `session_id`: in the delivery ledger of the running turn
// `turn_id`, else in the delivered context of the agent at home still holding that very session of
// the scope. False when neither.
bool record_steer_delivery(DispatchState& state, std::string_view turn_id, const SessionScope& scope,
                           std::string event_id, std::string session_id);

// The signal's variant name, with the model and request id of a model switch.
std::string control_signal_mode(const ControlSignal& signal);

}  // namespace zorv::acp
