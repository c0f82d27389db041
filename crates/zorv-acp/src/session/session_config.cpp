// Session configuration after opening: the three bounded requests and the steps around them.
#include <zorv/acp/acp_client/session_usage.hpp>
#include <zorv/acp/session/prompt_sections.hpp>
#include <zorv/acp/session/session_config.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace json = platform::json;

namespace {

// Tag types for the request-versus-deadline race in bounded.
struct RequestDone {
    pf::JoinHandle<AcpResult<json::value>>::Outcome outcome;
};
struct LimitPassed {};

// The request runs as a task so that it can be raced; on the deadline it is stopped and awaited,
// so the connection is free again when this returns. The answer is looked at before the deadline.
asio::awaitable<ConfigRequestOutcome> bounded(AgentProcess& conn, Duration limit,
                                              asio::awaitable<AcpResult<json::value>> request) {
    // The deadline is taken from the connection's clock, so it follows the same time source as the
    // rest of the process.
    const auto deadline = pf::later_by(conn.clock->now(), limit);
    auto task = pf::spawn(conn.executor, std::move(request));
    auto ev = co_await pf::select_beside(task, pf::tagged<RequestDone>(task.join_branch()),
                                               pf::tagged<LimitPassed>(pf::DeadlineBranch(*conn.clock, deadline)));
    ConfigRequestOutcome out;
    if (auto* done = std::get_if<RequestDone>(&ev)) {
        // A task that ended by an exception becomes a protocol error, so both failure paths give
        // Failed.
        AcpResult<json::value> r = done->outcome ? std::move(*done->outcome)
                                                 : std::unexpected(AcpError::protocol(
                                                       pf::exception_message(done->outcome.error())));
        if (r) {
            out.kind = ConfigRequestOutcome::Kind::Applied;
            out.result = std::move(*r);
        } else {
            out.kind = ConfigRequestOutcome::Kind::Failed;
            out.error = std::move(r.error());
        }
        co_return out;
    }
    // On timeout the request task is stopped and joined before TimedOut is reported, so the
    // connection carries no request left over from it.
    co_await pf::stop_and_join(task);
    out.kind = ConfigRequestOutcome::Kind::TimedOut;
    co_return out;
}

// These kinds make apply_session_config stop and return the error; any other kind is logged and
// the step is skipped.
bool is_fatal(const AcpError& e) {
    switch (e.kind) {
    case AcpErrorKind::Io:
    case AcpErrorKind::AgentExited:
    case AcpErrorKind::RequestTimeout:
    case AcpErrorKind::WriteTimeout:
    case AcpErrorKind::Protocol: return true;
    default: return false;
    }
}

// Returns a copy of the member, or null when `v` is not an object or has no such key.
json::value member_or_null(const json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    const json::value* m = o ? o->if_contains(key) : nullptr;
    return m ? *m : json::value();
}

// Emits a control_result event for a model switch; "requestId" is null when no switch request id
// is stored.
void record_switch_result(PooledAgent& agent, std::string_view status, const std::string& model) {
    json::object payload;
    payload["type"] = "switch_model";
    payload["status"] = status;
    payload["modelId"] = model;
    payload["requestId"] = agent.switch_request_id ? json::value(*agent.switch_request_id) : json::value();
    emit_slot_observer_event(agent.process, "control_result", std::move(payload));
}

}  // namespace

// Text used only in log lines; a ConfigOption route with config id "model" gives "configOption
// (configId=model)".
std::string model_route_text(const ModelRoute& route) {
    if (route.kind == ModelRoute::Kind::SetModel) return "set_model";
    return "configOption (configId=" + route.config_id + ")";
}

// A ConfigOption route sets a session config option; any other route sends "session/set_model"
// with the session and model ids. Both are bounded by `limit`.
asio::awaitable<ConfigRequestOutcome> apply_model_route(AgentProcess& conn, std::string session_id, ModelRoute route,
                                                        Duration limit) {
    if (route.kind == ModelRoute::Kind::ConfigOption)
        co_return co_await bounded(conn, limit, set_session_config_option(conn, session_id, route.config_id, route.value));
    json::object params;
    params["sessionId"] = session_id;
    params["modelId"] = route.value;
    co_return co_await bounded(conn, limit, acp_request(conn, "session/set_model", std::move(params)));
}

asio::awaitable<ConfigRequestOutcome> set_effort_option(AgentProcess& conn, std::string session_id,
                                                        std::string option_id, std::string effort, Duration limit) {
    co_return co_await bounded(conn, limit, set_session_config_option(conn, session_id, option_id, effort));
}

asio::awaitable<ConfigRequestOutcome> set_permission_mode_option(AgentProcess& conn, std::string session_id,
                                                                 std::string mode_id, Duration limit) {
    // Permission mode goes through the config option with the fixed id "mode".
    co_return co_await bounded(conn, limit, set_session_config_option(conn, session_id, "mode", mode_id));
}

// Applies the model, then the startup effort, emits the captured config, then applies the
// permission mode. For each request, Applied or a non-fatal failure moves on, while a fatal
// failure or a timeout ends the whole call with an error.
asio::awaitable<AcpResult<void>> apply_session_config(PooledAgent& agent, const HarnessRuntime& runtime,
                                                      std::string session_id, json::value session_result,
                                                      Duration limit) {
    using Kind = ConfigRequestOutcome::Kind;
    // The session's config is captured only when none is held yet.
    if (!agent.captured_config) agent.captured_config = capture_session_config(session_result);

    std::optional<json::value> model_response;
    if (agent.desired_model) {
        const std::string model = *agent.desired_model;
        // The pending flag is cleared on every attempt, but a "switched" result is recorded only
        // when it was set; unsupported and failure results are recorded either way.
        const bool switch_pending = std::exchange(agent.switch_result_pending, false);
        auto route = select_model_option(session_result, model);
        if (!route) {
            ZORV_WARN("pool::model", "desired model " + model +
                                         " not found in agent's available models \u2014 proceeding with agent default");
            record_switch_result(agent, "unsupported_model", model);
        } else {
            const std::string route_text = model_route_text(*route);
            auto outcome = co_await apply_model_route(agent.process, session_id, *route, limit);
            if (outcome.kind == Kind::Applied) {
                ZORV_INFO("pool::model", "applied model " + model + " via " + route_text + " on session " + session_id);
                const json::value options = member_or_null(outcome.result, "configOptions");
                // When the model response carries configOptions, the captured config is rebuilt
                // from it; otherwise the captured config is cleared.
                if (!options.is_null()) agent.captured_config = capture_session_config(outcome.result);
                else agent.captured_config.reset();
                if (switch_pending) record_switch_result(agent, "switched", model);
                model_response = std::move(outcome.result);
            } else if (outcome.kind == Kind::Failed && !is_fatal(outcome.error)) {
                ZORV_WARN("pool::model", "failed to set model " + model + " via " + route_text + ": " +
                                             acp_error_display(outcome.error) + " \u2014 proceeding with agent default");
                record_switch_result(agent, "failure", model);
            } else if (outcome.kind == Kind::Failed) {
                ZORV_ERROR("pool::model", "fatal error setting model " + model + " via " + route_text + ": " +
                                              acp_error_display(outcome.error));
                co_return std::unexpected(std::move(outcome.error));
            } else {
                ZORV_ERROR("pool::model", "model set via " + route_text + " timed out (5s) \u2014 treating as fatal");
                co_return std::unexpected(AcpError::request_timeout(kSessionConfigLimit));
            }
        }
    }

    // After a model change, the effort option is looked up in what the new model's response
    // advertises rather than the original session result.
    const json::value& reference = model_response ? *model_response : session_result;
    std::optional<std::pair<std::string, std::string>> applied_effort;
    if (agent.startup_effort) {
        const std::string effort = *agent.startup_effort;
        auto option = find_thought_level_option(reference);
        if (!option) {
            ZORV_INFO("pool::effort", "startup effort " + effort +
                                          " configured but model advertises no thought_level option \u2014 leaving "
                                          "agent default");
        } else {
            const std::string via = "configId=" + *option;
            auto outcome = co_await set_effort_option(agent.process, session_id, *option, effort, limit);
            if (outcome.kind == Kind::Applied) {
                ZORV_INFO("pool::effort", "applied startup effort " + effort + " via " + via + " on session " + session_id);
                applied_effort.emplace(*option, effort);
            } else if (outcome.kind == Kind::Failed && !is_fatal(outcome.error)) {
                ZORV_WARN("pool::effort", "adapter rejected startup effort " + effort + " via " + via + ": " +
                                              acp_error_display(outcome.error) + " \u2014 proceeding with agent default");
            } else if (outcome.kind == Kind::Failed) {
                ZORV_ERROR("pool::effort", "fatal error applying startup effort " + effort + " via " + via + ": " +
                                               acp_error_display(outcome.error));
                co_return std::unexpected(std::move(outcome.error));
            } else {
                ZORV_ERROR("pool::effort",
                           "startup effort " + effort + " via " + via + " timed out (5s) \u2014 treating as fatal");
                co_return std::unexpected(AcpError::request_timeout(kSessionConfigLimit));
            }
        }
    }

    json::object captured;
    json::value options = member_or_null(reference, "configOptions");
    // The applied effort is written into this copy of the options, so the emitted event shows the
    // value actually set.
    if (applied_effort) set_config_option_value(options, applied_effort->first, applied_effort->second);
    captured["configOptions"] = std::move(options);
    captured["models"] = member_or_null(reference, "models");
    // Modes always come from the original session result, even when a model response exists.
    captured["modes"] = member_or_null(session_result, "modes");
    // True only when the agent's override flag is set and a model was actually applied.
    captured["modelOverridden"] = agent.model_overridden && model_response.has_value();
    captured["relayUrl"] = runtime.relay_url;
    emit_slot_observer_event(agent.process, "session_config_captured", std::move(captured));

    if (runtime.permission_mode != PermissionMode::Default) {
        // A Default permission mode, or a session that offers no matching mode id, skips this step
        // without a request.
        if (auto mode_id = permission_mode_id(session_result, runtime.permission_mode)) {
            auto outcome = co_await set_permission_mode_option(agent.process, session_id, *mode_id, limit);
            if (outcome.kind == Kind::Applied) {
                ZORV_INFO("pool::permission", "applied permission mode " + *mode_id + " on session " + session_id);
            } else if (outcome.kind == Kind::Failed && !is_fatal(outcome.error)) {
                ZORV_WARN("pool::permission", "failed to set permission mode " + *mode_id + ": " +
                                                  acp_error_display(outcome.error) +
                                                  " \u2014 falling back to per-tool auto-approval");
            } else if (outcome.kind == Kind::Failed) {
                ZORV_ERROR("pool::permission",
                           "fatal error setting permission mode " + *mode_id + ": " + acp_error_display(outcome.error));
                co_return std::unexpected(std::move(outcome.error));
            } else {
                ZORV_ERROR("pool::permission", "permission mode set timed out (5s) \u2014 treating as fatal");
                co_return std::unexpected(AcpError::request_timeout(kSessionConfigLimit));
            }
        }
    }
    // Reached only when no step hit a fatal error or a timeout.
    co_return AcpResult<void>{};
}

}  // namespace zorv::acp
