// Control signals to running turns, addressed by their exact conversation scope.
#include <zorv/acp/queue/owner_control.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

namespace zorv::acp {

std::string control_signal_mode(const ControlSignal& signal) {
    if (signal.kind != ControlSignalKind::SwitchModel) return std::string(to_string(signal.kind));
    return fmt::format("SwitchModel {{ model_id: {:?}, request_id: {} }}", signal.model_id,
                       signal.request_id ? fmt::format("Some({:?})", *signal.request_id) : std::string("None"));
}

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

}  // namespace zorv::acp
