// Control signals to running turns, addressed by their exact conversation scope.
#include <zorv/acp/queue/turn_control.hpp>

#include <zorv/acp/pool/pool_slots.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

namespace zorv::acp {

// Kinds other than SwitchModel print their name. A model switch prints as a debug-style record, so
// model "m1" with no request id gives SwitchModel { model_id: "m1", request_id: None }.
std::string control_signal_mode(const ControlSignal& signal) {
    if (signal.kind != ControlSignalKind::SwitchModel) return std::string(to_string(signal.kind));
    return fmt::format("SwitchModel {{ model_id: {:?}, request_id: {} }}", signal.model_id,
                       signal.request_id ? fmt::format("Some({:?})", *signal.request_id) : std::string("None"));
}

// The turn's control sender is moved out and reset, so each turn takes one signal. A second call
// for the same turn finds no sender and returns false, as it does when no turn has this exact
// scope.
bool signal_in_flight_task(DispatchState& state, const SessionScope& scope, ControlSignal signal) {
    for (auto& [id, turn] : state.in_flight_turns) {
        if (!turn.scope || *turn.scope != scope) continue;
        if (!turn.control) return false;
        auto sender = std::move(*turn.control);
        turn.control.reset();
        turn.signal_sent = signal.kind;
        const auto channel = std::visit([](const auto& s) { return s.channel_id.to_string(); }, scope);
        ZORV_INFO("zorv_acp", "control signal sent to in-flight task (scope-exact)", {"channel", channel},
                  {"scope", session_key_text(scope)}, {"mode", control_signal_mode(signal)});
        sender.send(std::move(signal));
        return true;
    }
    return false;
}

namespace {

// Every alternative of the scope variant has a channel_id, which lets one visitor read it.
const platform::Uuid& owner_control_scope_channel(const SessionScope& scope) {
    return std::visit([](const auto& s) -> const platform::Uuid& { return s.channel_id; }, scope);
}

}  // namespace

// Scopes are gathered from assignments, from the pool slots' session tables and from in-flight
// turns. The result is true as soon as any scope of the channel differs from the first one seen,
// for example a thread scope next to a channel-wide one. The first pointer stays valid because
// nothing is modified during the scan.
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

bool signal_in_flight_task_for_channel(DispatchState& state, const platform::Uuid& channel_id, ControlSignal signal) {
    // A channel-addressed signal is refused when the channel spans several scopes, since it could
    // not tell which turn was meant. Turns are matched here by channel_id, not by scope.
    if (channel_has_several_scopes(state, channel_id)) return false;
    for (auto& [id, turn] : state.in_flight_turns) {
        if (!turn.channel_id || *turn.channel_id != channel_id) continue;
        if (!turn.control) return false;
        auto sender = std::move(*turn.control);
        turn.control.reset();
        turn.signal_sent = signal.kind;
        ZORV_INFO("zorv_acp", "control signal sent to in-flight task", {"channel", channel_id.to_string()},
                  {"mode", control_signal_mode(signal)});
        sender.send(std::move(signal));
        return true;
    }
    return false;
}

IdleModelSwitch switch_model_when_idle(DispatchState& state, const platform::Uuid& channel_id, std::string model_id,
                                       std::optional<std::string> request_id) {
    if (channel_has_several_scopes(state, channel_id)) return IdleModelSwitch::SeveralScopes;
    // The first slot holding any session of the channel is chosen. The check above ensures that
    // all such sessions share one scope.
    PooledAgent* chosen = nullptr;
    std::optional<SessionScope> scope;
    for (auto& slot : state.slots) {
        if (!slot) continue;
        for (const auto& [held, session] : slot->session_tables.scope_sessions) {
            if (owner_control_scope_channel(held) != channel_id) continue;
            scope = held;
            break;
        }
        if (scope) {
            chosen = &*slot;
            break;
        }
    }
    if (!chosen) return IdleModelSwitch::NoSession;
    // An agent that reported no model lists cannot be checked; the switch is tried as asked.
    if (chosen->captured_config &&
        !model_is_available(chosen->captured_config->config_options, chosen->captured_config->models, model_id))
        return IdleModelSwitch::ModelNotAvailable;
    // The session is dropped along with its assignment and owner hold, and the scope is marked to
    // resume on its next dispatch, when the desired model applies. Nothing is sent to a running
    // agent here.
    chosen->desired_model = std::move(model_id);
    chosen->model_overridden = true;
    chosen->switch_request_id = std::move(request_id);
    forget_scope_session(chosen->session_tables, *scope);
    state.assignments.erase(*scope);
    state.owner_holds.erase(*scope);
    state.resume_on_dispatch.insert(*scope);
    return IdleModelSwitch::Switched;
}

// The result counts the slots that held a session for the scope, so zero means none did. The
// assignment and owner hold are dropped either way.
std::size_t invalidate_scope_sessions(DispatchState& state, const SessionScope& scope) {
    std::size_t held = 0;
    for (auto& slot : state.slots)
        if (slot && forget_scope_session(slot->session_tables, scope)) ++held;
    state.assignments.erase(scope);
    state.owner_holds.erase(scope);
    return held;
}

InFlightTurn* find_in_flight_turn(DispatchState& state, std::string_view turn_id) {
    for (auto& [id, turn] : state.in_flight_turns)
        if (turn.turn_id == turn_id) return &turn;
    return nullptr;
}

// While the turn is still in flight, the turn's ledger records the delivery, replacing any earlier
// session for the event. After the turn has ended, only a slot whose current session for the scope
// is that same session records it. Slots holding a different session are skipped, and false means
// neither place matched.
bool record_steer_delivery(DispatchState& state, std::string_view turn_id, const SessionScope& scope,
                           std::string event_id, std::string session_id) {
    if (InFlightTurn* turn = find_in_flight_turn(state, turn_id)) {
        turn->delivery_ledger.insert_or_assign(std::move(event_id), std::move(session_id));
        return true;
    }
    for (auto& slot : state.slots) {
        if (!slot) continue;
        auto& tables = slot->session_tables;
        const auto held = tables.scope_sessions.find(scope);
        if (held == tables.scope_sessions.end() || held->second != session_id) continue;
        note_delivered_event(tables.delivered_context[scope], std::move(event_id));
        return true;
    }
    return false;
}

}  // namespace zorv::acp
