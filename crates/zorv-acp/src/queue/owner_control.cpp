// Control signals to running turns, addressed by their exact conversation scope.
#include <zorv/acp/queue/owner_control.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

namespace zorv::acp {

// Other signals show their kind name; SwitchModel shows its fields in a debug style with quoted
// strings, e.g. SwitchModel { model_id: "m", request_id: None }.
std::string control_signal_mode(const ControlSignal& signal) {
    if (signal.kind != ControlSignalKind::SwitchModel) return std::string(to_string(signal.kind));
    return fmt::format("SwitchModel {{ model_id: {:?}, request_id: {} }}", signal.model_id,
                       signal.request_id ? fmt::format("Some({:?})", *signal.request_id) : std::string("None"));
}

// Signals the first in-flight turn whose scope equals scope exactly; the sender is moved out and
// the slot reset, so each turn takes one signal and a later one returns false, as does a matching
// turn with no sender, without looking further.
bool signal_in_flight_task(DispatchState& state, const SessionScope& scope, ControlSignal signal) {
    for (auto& [id, turn] : state.in_flight_turns) {
        if (!turn.scope || *turn.scope != scope) continue;
        if (!turn.control) return false;
        auto sender = std::move(*turn.control);
        turn.control.reset();
        const auto channel = std::visit([](const auto& s) { return s.channel_id.to_string(); }, scope);
        ZORV_INFO("zorv_acp", "control signal sent to in-flight task (scope-exact)", {"channel", channel},
                  {"scope", session_key_text(scope)}, {"mode", control_signal_mode(signal)});
        sender.send(std::move(signal));
        return true;
    }
    return false;
}

namespace {

const platform::Uuid& owner_control_scope_channel(const SessionScope& scope) {
    return std::visit([](const auto& s) -> const platform::Uuid& { return s.channel_id; }, scope);
}

}  // namespace

// Remembers the first scope of the channel met across assignments, slot session tables and
// in-flight turns, and answers true on the first one unequal to it; first points into state, which
// stays unchanged during the call.
bool channel_has_several_scopes(const DispatchState& state, const platform::Uuid& channel_id) {
    const SessionScope* first = nullptr;
    // True once a second, different scope of the channel turns up.
    const auto differs = [&](const SessionScope& scope) {
        if (owner_control_scope_channel(scope) != channel_id) return false;
        if (!first) {
            first = &scope;
            return false;
        }
        return *first != scope;
    };
    for (const auto& [scope, assignment] : state.assignments)
        if (differs(scope)) return true;
    for (const auto& slot : state.slots) {
        if (!slot) continue;
        for (const auto& [scope, session] : slot->session_tables.scope_sessions)
            if (differs(scope)) return true;
    }
    for (const auto& [id, turn] : state.in_flight_turns)
        if (turn.scope && differs(*turn.scope)) return true;
    return false;
}

// Refuses when the channel holds more than one scope, so a channel-wide signal cannot reach the
// wrong conversation; otherwise signals the first turn on the channel, once, as the scope-exact
// version does.
bool signal_in_flight_task_for_channel(DispatchState& state, const platform::Uuid& channel_id, ControlSignal signal) {
    if (channel_has_several_scopes(state, channel_id)) return false;
    for (auto& [id, turn] : state.in_flight_turns) {
        if (!turn.channel_id || *turn.channel_id != channel_id) continue;
        if (!turn.control) return false;
        auto sender = std::move(*turn.control);
        turn.control.reset();
        ZORV_INFO("zorv_acp", "control signal sent to in-flight task", {"channel", channel_id.to_string()},
                  {"mode", control_signal_mode(signal)});
        sender.send(std::move(signal));
        return true;
    }
    return false;
}

}  // namespace zorv::acp
