// The request dispatcher: the table of served methods, the handlers that answer at once
// (`initialize`, `session/cancel`, `session/set_model`, steering) and the end of service.
#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/mcp/permission.hpp>
#include <zorv/platform/async.hpp>

#include <boost/json.hpp>

#include "agent_handlers.hpp"
#include "config/agent_log.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;
using detail::read_params;
using detail::refuse;

namespace {

// One request as the dispatcher hands it to a handler; the handler owns its copies.
struct Call {
    // id and params are owned by the Call; state and tx refer to dispatch_request's arguments,
    // which stay valid while it awaits the handler.
    json::value id;
    json::value params;
    const std::shared_ptr<AgentState>& state;
    OutboundSender& tx;
};

asio::awaitable<void> on_initialize(Call call) {
    auto p = co_await read_params<InitializeParams>(call.params, "initialize", call.id, call.tx);
    if (!p) co_return;
    // A client asking for version 3 gets 2, and one asking for 1 keeps 1; the stored version is
    // what this connection is served with from then on.
    const std::uint32_t version = std::min<std::uint32_t>(p->protocol_version, 2);
    call.state->protocol_version.store(version);
    json::object result{
        {"protocolVersion", version},
        {"agentCapabilities",
         json::object{{"loadSession", false},
                      {"promptCapabilities", json::object{{"image", false}, {"audio", false}, {"embeddedContext", false}}},
                      {"mcpCapabilities", json::object{{"http", false}, {"sse", false}}}}},
        {"agentInfo", json::object{{"name", "zorv-agent"}, {"version", "0.1.0"}}},
    };
    co_await send_outbound_message(call.tx, build_result_response(call.id, std::move(result)));
}

asio::awaitable<void> on_session_new(Call call) {
    // Spawned rather than awaited, so the dispatcher can take the next request; handle_session_new
    // sends the reply.
    platform::spawn(call.state->executor,
                    handle_session_new(call.state, call.tx, std::move(call.id), std::move(call.params)));
    co_return;
}

// Counts a read prompt against its session until its task opens or refuses the run, so that a
// cancel handled in between still reaches that run.
bool register_pending_prompt(const json::value& params, AgentState& state) {
    // A prompt whose params don't decode, or that names an unknown session, isn't counted, and its
    // handler gets registered = false.
    auto p = decode_session_prompt(params);
    if (!p) return false;
    std::lock_guard lock(state.store.mutex);
    auto it = state.store.sessions.find(p->session_id);
    if (it == state.store.sessions.end()) return false;
    ++it->second.prompts_pending;
    return true;
}

asio::awaitable<void> on_session_prompt(Call call) {
    // Registration runs before the spawn, so a cancel dispatched after this request already finds
    // prompts_pending raised.
    const bool registered = register_pending_prompt(call.params, *call.state);
    platform::spawn(call.state->executor,
                    handle_session_prompt(call.state, call.tx, std::move(call.id), std::move(call.params), registered));
    co_return;
}

asio::awaitable<void> on_session_cancel(Call call) {
    // The cancel is always answered with a null result, even when its params don't decode or the
    // session is unknown.
    co_await cancel_session(call.params, *call.state);
    co_await send_outbound_message(call.tx, build_result_response(call.id, nullptr));
}

asio::awaitable<void> on_set_model(Call call) {
    auto p = co_await read_params<SessionSetModelParams>(call.params, "session/set_model", call.id, call.tx);
    if (!p) co_return;
    // A model id that is empty after trimming is refused before the store is locked.
    if (trim_unicode(p->model_id).empty()) co_return co_await refuse(call.tx, call.id, "session/set_model: modelId must not be empty");
    bool found = false;
    {
        std::lock_guard lock(call.state->store.mutex);
        if (auto it = call.state->store.sessions.find(p->session_id); it != call.state->store.sessions.end()) {
            it->second.model_override = p->model_id;
            found = true;
        }
    }
    // The refusal and the log record are issued after the lock is released.
    if (!found) co_return co_await refuse(call.tx, call.id, "session/set_model: unknown session");
    log_record(Level::Info, "zorv_agent", "session/set_model: model overridden",
               {{"session_id", p->session_id}, {"model_id", p->model_id}});
    json::value reply =
        build_result_response(call.id, json::object{{"sessionId", p->session_id}, {"modelId", p->model_id}});
    co_await send_outbound_message(call.tx, std::move(reply));
}

asio::awaitable<void> on_steer(Call call) {
    auto p = co_await read_params<SessionSteerParams>(call.params, "_wenlo/unstable/session/steer", call.id, call.tx);
    if (!p) co_return;
    // Both emptiness checks run before the store is locked.
    if (p->prompt.empty()) co_return co_await refuse(call.tx, call.id, "steer: prompt must not be empty");
    if (p->expected_run_id.empty()) co_return co_await refuse(call.tx, call.id, "steer: expectedRunId must not be empty");
    std::string message_id = "steer_x";
    // If the RNG fails, every such steer shares the id "steer_x".
    if (auto hex = random_hex_id()) message_id = "steer_" + *hex;

    std::optional<std::string> refusal;
    std::string run_id;
    {
        std::lock_guard lock(call.state->store.mutex);
        auto it = call.state->store.sessions.find(p->session_id);
        if (it == call.state->store.sessions.end()) {
            refusal = "steer: unknown session";
        } else if (!it->second.active_run_id) {
            refusal = "steer: no active run to steer";
        } else if (*it->second.active_run_id != p->expected_run_id) {
            refusal = "steer: expected active run id `" + p->expected_run_id + "` but found `" +
                      *it->second.active_run_id + "`";
        } else if (!it->second.steering || !it->second.steering->try_send(std::move(p->prompt))) {
            refusal = "steer: no active run to steer";
        } else {
            run_id = *it->second.active_run_id;
        }
    }
    if (refusal) co_return co_await refuse(call.tx, call.id, *refusal);
    json::value reply = build_result_response(call.id, json::object{{"runId", run_id}, {"messageId", message_id}});
    json::value update = build_session_update_with_meta(
        p->session_id, json::object{{"sessionUpdate", "session_info_update"}},
        json::object{{"queuedSteer", json::object{{"messageId", message_id}, {"runId", run_id}}}});
    // The reply is queued before the session_info_update that reports the queued steer.
    co_await send_outbound_message(call.tx, std::move(reply));
    co_await send_outbound_message(call.tx, std::move(update));
}

struct Method {
    std::string_view name;
    asio::awaitable<void> (*handle)(Call);
};

// The methods served; `session/new` and `session/prompt` answer from tasks of their own.
constexpr Method kMethods[] = {
    {"initialize", on_initialize},
    {"session/new", on_session_new},
    {"session/prompt", on_session_prompt},
    {"session/cancel", on_session_cancel},
    {"session/set_model", on_set_model},
    {"_wenlo/unstable/session/steer", on_steer},
};

}  // namespace

// Bad params and unknown sessions are ignored. A running run is signalled through its cancel
// channel. cancel_pending is set only while prompts are counted as pending, so a prompt that was
// read but has not yet started its run still sees the cancel.
asio::awaitable<void> cancel_session(const json::value& params, AgentState& state) {
    auto p = decode_session_cancel(params);
    if (!p) co_return;
    std::lock_guard lock(state.store.mutex);
    auto it = state.store.sessions.find(p->session_id);
    if (it == state.store.sessions.end()) co_return;
    if (it->second.cancel) it->second.cancel->send(true);
    if (it->second.prompts_pending > 0) it->second.cancel_pending = true;
}

void finish_serving(AgentState& state) {
    {
        std::lock_guard lock(state.store.mutex);
        for (auto& [id, session] : state.store.sessions)
            if (session.cancel) session.cancel->send(true);
    }
    if (state.permissions) state.permissions->table.close("the client connection ended");
}

asio::awaitable<void> dispatch_request(std::string method, json::value id, json::value params,
                                       const std::shared_ptr<AgentState>& state, OutboundSender& tx) {
    // id and params are moved only when a method matches, so the not-found reply below still has
    // the original id.
    for (const Method& m : kMethods) {
        if (m.name != method) continue;
        Call call{std::move(id), std::move(params), state, tx};  // named: see the g++ 12 note in async.hpp
        co_return co_await m.handle(std::move(call));
    }
    // An unknown method is answered with the method-not-found code, and its name is included in
    // the message.
    co_await send_error_response(tx, id, jsonrpc::kMethodNotFound, "jsonrpc: method not found: " + method);
}

}  // namespace zorv::agent
