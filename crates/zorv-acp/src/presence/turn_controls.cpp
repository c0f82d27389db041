// The owner's turn controls: cancelling a channel's running turn and switching its model.
#include <zorv/acp/presence/owner_control.hpp>

#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace json = platform::json;

namespace {

constexpr std::string_view kTurnControlTarget = "zorv_acp";

// Returns null both when the command is not a JSON object and when the key is absent, so callers
// handle malformed and missing fields the same way.
const json::value* turn_control_member(const json::value& command, std::string_view name) {
    const auto* object = command.if_object();
    return object ? object->if_contains(name) : nullptr;
}

// A missing, non-string or unparsable channelId gives nullopt, so a bad frame is rejected before
// any state is read.
std::optional<platform::Uuid> turn_control_channel(const json::value& command) {
    const auto* text = turn_control_member(command, "channelId");
    if (!text || !text->is_string()) return std::nullopt;
    return parse_control_uuid(text->get_string());
}

// Linear scan of every in-flight turn. A turn whose channel_id is unset never matches, so such
// turns count as not running.
bool turn_control_running(const DispatchState& dispatch, const platform::Uuid& channel) {
    for (const auto& [id, turn] : dispatch.in_flight_turns)
        if (turn.channel_id && *turn.channel_id == channel) return true;
    return false;
}

// SeveralScopes is mapped here as well, but handle_switch_model answers "ambiguous_target" before
// this call. NoSession, and any value not listed, falls through to "no_active_turn".
std::string_view idle_switch_status(IdleModelSwitch answer) {
    switch (answer) {
    case IdleModelSwitch::SeveralScopes:
        return "ambiguous_target";
    case IdleModelSwitch::Switched:
        return "switched";
    case IdleModelSwitch::ModelNotAvailable:
        return "unsupported_model";
    case IdleModelSwitch::NoSession:
        break;
    }
    return "no_active_turn";
}

// Without an observer feed the result is dropped silently. The channel goes in the emit context,
// not in the payload.
void turn_control_result(const std::optional<ObserverFeed>& observer, const platform::Uuid& channel, json::object payload) {
    if (!observer) return;
    ObserverContext context;
    context.channel_id = channel.to_string();
    observer_emit(*observer, "control_result", std::nullopt, context, std::move(payload));
}

}  // namespace

// Replies with "ambiguous_target" when the channel has several session scopes, because one cancel
// cannot pick between them. Otherwise it tries to send a Cancel signal to the channel's in-flight
// task: "sent" if that succeeds, "no_active_turn" if not. A command without a usable channelId
// gets only a warning and no control_result.
void handle_cancel_turn(const json::value& command, DispatchState& dispatch, const std::optional<ObserverFeed>& observer) {
    auto channel = turn_control_channel(command);
    if (!channel) {
        ZORV_WARN(kTurnControlTarget, "observer cancel_turn control frame missing valid channelId");
        return;
    }
    std::string_view status = "ambiguous_target";
    if (!channel_has_several_scopes(dispatch, *channel))
        status = signal_in_flight_task_for_channel(dispatch, *channel, ControlSignal::of(ControlSignalKind::Cancel))
                     ? "sent"
                     : "no_active_turn";
    const auto* request_id = turn_control_member(command, "requestId");
    json::object payload;
    // Echoes requestId whatever its JSON type, or null when absent. handle_switch_model, by
    // contrast, keeps only string request ids.
    payload["requestId"] = request_id ? *request_id : json::value(nullptr);
    payload["status"] = json::string(status);
    payload["type"] = "cancel_turn";
    turn_control_result(observer, *channel, std::move(payload));
}

// The outcome depends on the channel's state. Several scopes gives "ambiguous_target". A running
// turn gets a switch_model signal: "sent", or "turn_ending" when the signal cannot be delivered.
// An idle channel is switched directly, and the reply status comes from idle_switch_status.
void handle_switch_model(const json::value& command, DispatchState& dispatch, const std::optional<ObserverFeed>& observer) {
    auto channel = turn_control_channel(command);
    if (!channel) {
        ZORV_WARN(kTurnControlTarget, "observer switch_model control frame missing valid channelId");
        return;
    }
    const auto* model = turn_control_member(command, "modelId");
    if (!model || !model->is_string()) {
        ZORV_WARN(kTurnControlTarget, "observer switch_model control frame missing modelId");
        return;
    }
    const std::string model_id(model->get_string());
    const auto* request_value = turn_control_member(command, "requestId");
    std::optional<std::string> request_id;
    // A non-string requestId is treated as absent: it is neither passed on with the signal nor
    // echoed back, and the reply carries null.
    if (request_value && request_value->is_string()) request_id = std::string(request_value->get_string());

    std::string_view status;
    if (channel_has_several_scopes(dispatch, *channel)) {
        status = "ambiguous_target";
    } else if (turn_control_running(dispatch, *channel)) {
        // A compaction's entry never has a control channel: it ends on its own.
        status = signal_in_flight_task_for_channel(dispatch, *channel, ControlSignal::switch_model(model_id, request_id))
                     ? "sent"
                     : "turn_ending";
    } else {
        // Reached only when no in-flight turn carries this channel id, so the model is switched on
        // the idle session rather than through a signal.
        status = idle_switch_status(switch_model_when_idle(dispatch, *channel, model_id, request_id));
    }
    json::object payload;
    payload["modelId"] = model_id;
    payload["requestId"] = request_id ? json::value(*request_id) : json::value(nullptr);
    payload["status"] = json::string(status);
    payload["type"] = "switch_model";
    turn_control_result(observer, *channel, std::move(payload));
}

}  // namespace zorv::acp
