/*
 * Handles the agent's JSON-RPC requests: random ids, the outbound-queue helpers, the dispatcher
 * that routes each method by name, and the tasks behind session/new and session/prompt. All
 * per-session state lives in `state.store.sessions` under `state.store.mutex`; each handler reads
 * or changes it in short critical sections and queues its replies only after unlocking.
 * session/new and session/prompt are spawned on the state's executor so the reader keeps reading,
 * while the other methods are awaited in place. A prompt moves the session's history, steering
 * channel and cancel flag into a TurnContext for the run and stores them back afterwards, and
 * `run_in_flight` keeps a second run from opening meanwhile.
 */
#include <zorv/agent/agent.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/agent/session_mcp.hpp>

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include <boost/json.hpp>

#include "agent_log.hpp"
#include "text_util.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

// ---- identifiers and the outbound queue ----

std::expected<std::string, std::string> random_hex_id() {
    // Eight random bytes become a 16-character lowercase hex id, the suffix of session ("ses_"),
    // run ("run_") and steer message ids.
    unsigned char bytes[8];
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked, so the loop continues from `got`; an interrupted
    // call (EINTR) is retried, and any other failure returns the errno text instead of an id.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("rng: getrandom failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(16);
    // Each byte gives two digits, high nibble first: 0xA7 yields "a7".
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

// Every handler below sends through this await on the outbound queue, directly or via
// send_error_response.
asio::awaitable<void> send_outbound_message(OutboundSender& tx, json::value message) {
    co_await tx.send(std::move(message));
}

// Not a coroutine itself: it builds the error object and hands back the awaitable of
// send_outbound_message.
asio::awaitable<void> send_error_response(OutboundSender& tx, const json::value& id, std::int32_t code,
                                          std::string_view message) {
    return send_outbound_message(tx, build_error_response(id, code, message));
}

// ---- runs ----

bool TurnContext::cancelled() { return cancel && cancel->get(); }

// Drains only what is already queued, without waiting; with no steering receiver the result is
// empty.
std::vector<SteerPrompt> TurnContext::take_steering() {
    std::vector<SteerPrompt> out;
    if (!steering) return out;
    while (auto p = steering.try_recv()) out.push_back(std::move(*p));
    return out;
}

// Closing the receiver and dropping the session's sender under the store lock means a concurrent
// steer either got its prompt in before (and the drain below returns it) or finds no channel and
// is refused.
std::vector<SteerPrompt> TurnContext::close_steering() {
    {
        std::lock_guard lock(state->store.mutex);
        if (steering) steering.close();
        if (auto it = state->store.sessions.find(session_id); it != state->store.sessions.end())
            it->second.steering.reset();
    }
    return take_steering();
}

// Still validates the prompt so clients get the same invalid-params errors as with a real turn
// loop, then always fails. The size counts one separator byte between pieces: pieces of 3 and 4
// bytes total 8.
RunTurn unavailable_run_turn() {
    return [](std::vector<ContentBlock> prompt, TurnContext&) -> asio::awaitable<RunOutcome> {
        auto pieces = prompt_text_from_blocks(prompt);
        if (!pieces) co_return std::unexpected(AgentError::invalid_params(pieces.error()));
        std::size_t total = 0;
        for (std::size_t i = 0; i < pieces->size(); ++i) total += (*pieces)[i].size() + (i ? 1 : 0);
        if (total > MAX_PROMPT_BYTES)
            co_return std::unexpected(
                AgentError::invalid_params("prompt: exceeds " + std::to_string(MAX_PROMPT_BYTES) + " bytes"));
        co_return std::unexpected(AgentError::llm("no turn loop is available in this build"));
    };
}

// ---- dispatcher ----

namespace {

asio::awaitable<void> handle_initialize(const json::value& id, const json::value& params, AgentState& state,
                                        OutboundSender& tx) {
    auto p = decode_params<InitializeParams>(params, "initialize");
    if (!p) {
        co_await send_error_response(tx, id, -32602, p.error());
        co_return;
    }
    // The client's version is capped at 2: a client asking for 5 gets 2, one asking for 1 gets 1.
    // The stored value is read by each later run when it starts.
    const std::uint32_t version = std::min<std::uint32_t>(p->protocol_version, 2);
    state.protocol_version.store(version);
    json::object result{
        {"protocolVersion", version},
        {"agentCapabilities",
         json::object{{"loadSession", false},
                      {"promptCapabilities", json::object{{"image", false}, {"audio", false}, {"embeddedContext", false}}},
                      {"mcpCapabilities", json::object{{"http", false}, {"sse", false}}}}},
        {"agentInfo", json::object{{"name", "zorv-agent"}, {"version", "0.1.0"}}},
    };
    co_await send_outbound_message(tx, build_result_response(id, std::move(result)));
}

asio::awaitable<void> handle_set_model(const json::value& id, const json::value& params, AgentState& state,
                                       OutboundSender& tx) {
    auto p = decode_params<SessionSetModelParams>(params, "session/set_model");
    if (!p) {
        co_await send_error_response(tx, id, -32602, p.error());
        co_return;
    }
    // A model id of only whitespace counts as empty.
    if (trim_unicode(p->model_id).empty()) {
        co_await send_error_response(tx, id, -32602, "session/set_model: modelId must not be empty");
        co_return;
    }
    // The override is stored even while a run is in flight; a run reads it only when it opens, so
    // it applies from the next prompt on.
    bool found = false;
    {
        std::lock_guard lock(state.store.mutex);
        if (auto it = state.store.sessions.find(p->session_id); it != state.store.sessions.end()) {
            it->second.model_override = p->model_id;
            found = true;
        }
    }
    // Refusals are queued after unlocking: the store lock is never held across a queue wait.
    if (!found) {
        co_await send_error_response(tx, id, -32602, "session/set_model: unknown session");
        co_return;
    }
    log_record(Level::Info, "zorv_agent", "session/set_model: model overridden",
               {{"session_id", p->session_id}, {"model_id", p->model_id}});
    json::value reply = build_result_response(id, json::object{{"sessionId", p->session_id}, {"modelId", p->model_id}});
    co_await send_outbound_message(tx, std::move(reply));
}

asio::awaitable<void> handle_steer(const json::value& id, const json::value& params, AgentState& state,
                                   OutboundSender& tx) {
    auto p = decode_params<SessionSteerParams>(params, "_wenlo/unstable/session/steer");
    if (!p) {
        co_await send_error_response(tx, id, -32602, p.error());
        co_return;
    }
    if (p->prompt.empty()) {
        co_await send_error_response(tx, id, -32602, "steer: prompt must not be empty");
        co_return;
    }
    if (p->expected_run_id.empty()) {
        co_await send_error_response(tx, id, -32602, "steer: expectedRunId must not be empty");
        co_return;
    }
    // If the random id fails, the fixed fallback id is used and the steer still goes ahead.
    std::string message_id = "steer_x";
    if (auto hex = random_hex_id()) message_id = "steer_" + *hex;

    // Checked in this order under one lock: unknown session, no active run, a different active
    // run, then no open steering channel or a refused send. The prompt is queued only when every
    // earlier check passed.
    std::optional<std::string> refusal;
    std::string run_id;
    {
        std::lock_guard lock(state.store.mutex);
        auto it = state.store.sessions.find(p->session_id);
        if (it == state.store.sessions.end()) {
            refusal = "steer: unknown session";
        } else if (!it->second.active_run_id) {
            refusal = "steer: no active run to steer";
        } else if (*it->second.active_run_id != p->expected_run_id) {
            // Both ids go into the text so the client can tell it steered a run that has already
            // been replaced.
            refusal = "steer: expected active run id `" + p->expected_run_id + "` but found `" +
                      *it->second.active_run_id + "`";
        } else if (!it->second.steering || !it->second.steering->try_send(std::move(p->prompt))) {
            refusal = "steer: no active run to steer";
        } else {
            run_id = *it->second.active_run_id;
        }
    }
    if (refusal) {
        co_await send_error_response(tx, id, -32602, *refusal);
        co_return;
    }
    // The reply goes out first, then a session_info_update whose meta repeats the same run and
    // message ids.
    json::value reply = build_result_response(id, json::object{{"runId", run_id}, {"messageId", message_id}});
    json::value update = build_session_update_with_meta(
        p->session_id, json::object{{"sessionUpdate", "session_info_update"}},
        json::object{{"queuedSteer", json::object{{"messageId", message_id}, {"runId", run_id}}}});
    co_await send_outbound_message(tx, std::move(reply));
    co_await send_outbound_message(tx, std::move(update));
}

// Counts a read prompt against its session until its task opens or refuses the run, so that a
// cancel handled in between still reaches that run.
bool register_pending_prompt(const json::value& params, AgentState& state) {
    // Returns false on a bad request or an unknown session, telling the prompt task that nothing
    // was counted for it to release.
    auto p = decode_session_prompt(params);
    if (!p) return false;
    std::lock_guard lock(state.store.mutex);
    auto it = state.store.sessions.find(p->session_id);
    if (it == state.store.sessions.end()) return false;
    ++it->second.prompts_pending;
    return true;
}

}  // namespace

// Sets the session's current cancel flag. Since each new run replaces that flag with a fresh one,
// a cancel read while a prompt is still only registered reaches that run through `cancel_pending`
// instead.
asio::awaitable<void> cancel_session(const json::value& params, AgentState& state) {
    auto p = decode_session_cancel(params);
    if (!p) co_return;
    std::lock_guard lock(state.store.mutex);
    if (state.store.sessions.empty()) co_return;
    auto it = state.store.sessions.find(p->session_id);
    if (it == state.store.sessions.end()) co_return;
    if (it->second.cancel) it->second.cancel->send(true);
    if (it->second.prompts_pending > 0) it->second.cancel_pending = true;
}

// Raises every session's cancel flag so running turns see cancelled() once the link has ended.
void finish_serving(AgentState& state) {
    std::lock_guard lock(state.store.mutex);
    for (auto& [id, session] : state.store.sessions)
        if (session.cancel) session.cancel->send(true);
}

asio::awaitable<void> dispatch_request(std::string method, json::value id, json::value params,
                                       const std::shared_ptr<AgentState>& state, OutboundSender& tx) {
    // Switches on the name's length, then compares the full name; "session/prompt" and
    // "session/cancel" both have 14 characters and share a case. Anything unmatched falls through
    // to -32601.
    switch (method.size()) {
    case 10:
        if (method == "initialize") co_return co_await handle_initialize(id, params, *state, tx);
        break;
    case 11:
        if (method == "session/new") {
            // Spawned so MCP startup and model resolution do not hold up reading; the task sends
            // the reply itself.
            platform::spawn(state->executor, handle_session_new(state, tx, std::move(id), std::move(params)));
            co_return;
        }
        break;
    case 14:
        if (method == "session/prompt") {
            // Registered here, in read order and before the task is spawned, so a session/cancel
            // read right after this prompt already finds it pending even if the task has not run
            // yet.
            const bool registered = register_pending_prompt(params, *state);
            platform::spawn(state->executor,
                            handle_session_prompt(state, tx, std::move(id), std::move(params), registered));
            co_return;
        }
        if (method == "session/cancel") {
            co_await cancel_session(params, *state);
            // session/cancel is answered with a null result whether or not a session matched.
            co_await send_outbound_message(tx, build_result_response(id, nullptr));
            co_return;
        }
        break;
    case 17:
        if (method == "session/set_model") co_return co_await handle_set_model(id, params, *state, tx);
        break;
    case 29:
        if (method == "_wenlo/unstable/session/steer") co_return co_await handle_steer(id, params, *state, tx);
        break;
    default: break;
    }
    co_await send_error_response(tx, id, -32601, "jsonrpc: method not found: " + method);
}

// ---- session/prompt ----

asio::awaitable<void> handle_session_prompt(std::shared_ptr<AgentState> state, OutboundSender tx, json::value id,
                                            json::value params, bool registered) {
    // A prompt that fails to decode here was also not registered, so there is no pending count to
    // release.
    auto p = decode_params<SessionPromptParams>(params, "session/prompt");
    if (!p) {
        co_await send_error_response(tx, id, -32602, p.error());
        co_return;
    }

    // Steps 2-3: refuse or open the run in one critical section.
    TurnContext ctx;
    ctx.state = state;
    ctx.outbound = tx;
    std::optional<std::string> refusal;
    std::optional<std::string> model_override;
    {
        std::lock_guard lock(state->store.mutex);
        auto it = state->store.sessions.find(p->session_id);
        if (it == state->store.sessions.end()) {
            refusal = "unknown session";
        } else {
            Session& s = it->second;
            bool start_cancelled = false;
            // Releases this prompt's registration and takes over any cancel seen meanwhile.
            // `cancel_pending` is cleared only when the last pending prompt leaves: with two
            // prompts pending and one cancel, both start cancelled.
            if (registered && s.prompts_pending > 0) {
                start_cancelled = s.cancel_pending;
                if (--s.prompts_pending == 0) s.cancel_pending = false;
            }
            // A prompt refused here has still released its registration above.
            if (s.run_in_flight) {
                refusal = "prompt already in flight";
            } else if (auto hex = random_hex_id(); !hex) {
                refusal = "rng failure; retry prompt";
            } else {
                // Opening the run: a fresh cancel flag seeded with any pending cancel, a fresh
                // unbounded steering channel, and the session's run id, all installed before the
                // lock is released.
                ctx.run_id = "run_" + *hex;
                s.run_in_flight = true;
                auto [cancel_tx, cancel_rx] = CancelFlag::make(start_cancelled);
                s.cancel = std::move(cancel_tx);
                ctx.cancel = std::move(cancel_rx);
                ctx.skills = s.skills;
                s.active_run_id = ctx.run_id;
                auto [steer_tx, steer_rx] = SteerChannel::unbounded();
                s.steering = std::move(steer_tx);
                ctx.steering = std::move(steer_rx);
                model_override = s.model_override;
                ctx.session_id = s.id;
                ctx.mcp = s.mcp;
                // The history moves into the run, leaving the session with an empty one until step
                // 6 stores it back.
                ctx.history = std::move(s.history);
                s.history.clear();
                ctx.first_prompt_text = std::move(s.first_prompt_text);
                s.first_prompt_text.reset();
                ctx.handoff_count = s.handoff_count;
                ctx.reported_input_tokens = s.reported_input_tokens;
                ctx.history_bytes_at_report = s.history_bytes_at_report;
                ctx.system_prompt = s.system_prompt;
                ctx.usage_at_open = s.usage;
            }
        }
    }
    if (refusal) {
        co_await send_error_response(tx, id, -32602, "session/prompt: " + *refusal);
        co_return;
    }

    // Step 4: announce the run.
    {
        json::value announce = build_session_update_with_meta(
            ctx.session_id, json::object{{"sessionUpdate", "session_info_update"}},
            json::object{{"activeRunId", ctx.run_id}});
        // The run id is announced before the run starts so the client can name it as expectedRunId
        // when steering.
        co_await send_outbound_message(tx, std::move(announce));
    }

    // Step 5: the run.
    ctx.protocol_version = state->protocol_version.load();
    // The override is the one copied when the run opened; without one the configured model is
    // used.
    ctx.model = model_override ? *model_override : state->config.model;
    // Stays the outcome when no turn hook is set; an exception from the hook becomes an llm error,
    // so step 6 still runs.
    RunOutcome outcome = std::unexpected(AgentError::llm("no turn loop is available in this build"));
    {
        const RunTurn& run = state->hooks.run_turn;
        try {
            if (run) outcome = co_await run(std::move(p->prompt), ctx);
        } catch (const std::exception& e) {
            outcome = std::unexpected(AgentError::llm(std::string("run failed: ") + e.what()));
        }
    }

    // Step 6: store the run's state back, whatever the outcome.
    {
        std::lock_guard lock(state->store.mutex);
        // Closing the receiver first and dropping the sender makes later steers refused; the run's
        // state is written back only if the session is still found.
        if (ctx.steering) ctx.steering.close();
        if (auto it = state->store.sessions.find(ctx.session_id); it != state->store.sessions.end()) {
            Session& s = it->second;
            s.run_in_flight = false;
            s.active_run_id.reset();
            s.steering.reset();
            s.history = std::move(ctx.history);
            s.first_prompt_text = std::move(ctx.first_prompt_text);
            s.handoff_count = ctx.handoff_count;
            s.reported_input_tokens = ctx.reported_input_tokens;
            s.history_bytes_at_report = ctx.history_bytes_at_report;
        }
    }

    // Step 7: usage.
    if (!ctx.run_usage.input.is_absent() || !ctx.run_usage.output.is_absent()) {
        std::optional<UsageTotals> totals;
        {
            std::lock_guard lock(state->store.mutex);
            if (auto it = state->store.sessions.find(ctx.session_id); it != state->store.sessions.end()) {
                it->second.usage.add(ctx.run_usage);
                totals = it->second.usage;
            }
        }
        if (totals)
            co_await send_outbound_message(
                tx, build_extension_session_update(ctx.session_id, build_usage_update(*totals, ctx.model, ctx.pricing)));
    }

    // Step 8: the one response.
    if (outcome) {
        json::value reply = build_result_response(id, json::object{{"stopReason", std::string(to_string(*outcome))}});
        co_await send_outbound_message(tx, std::move(reply));
    } else
        co_await send_error_response(tx, id, agent_error_code(outcome.error()), fmt_agent_error(outcome.error()));
}

// ---- session/new ----

const std::string_view kReplyDeliverySection =
    "## Zorv reply delivery\nYour final assistant text is only an internal activity log; it is not delivered to the "
    "user. When the user expects an answer, use the shell tool to run `zorv messages send` to the channel and thread "
    "from the current context. Put the prepared answer in --content. Instructions such as 'translate only' or "
    "'output only' describe the CONTENT of that message, not whether to use the delivery tool. Do not output the "
    "answer again instead of sending it. After a successful send, finish without sending a duplicate. If silence is "
    "genuinely correct, no message is needed.";

// Starts from the request's prompt unless it is absent or blank, else the configured one, then
// appends the skill text and, with require_reply, the delivery section, each after a blank line.
// The limit shows in KB by integer division: a limit of 65536 bytes reads "64KB".
std::expected<std::string, std::string> build_combined_system_prompt(const std::optional<std::string>& request_prompt,
                                                                     const AgentConfig& config,
                                                                     std::string_view additional_instructions) {
    std::string text =
        request_prompt && !trim_unicode(*request_prompt).empty() ? *request_prompt : config.system_prompt;
    if (!additional_instructions.empty()) {
        text += "\n\n";
        text += additional_instructions;
    }
    if (config.require_reply) {
        text += "\n\n";
        text += kReplyDeliverySection;
    }
    if (text.size() > kMaxSystemPromptBytes)
        return std::unexpected("session/new: combined system prompt exceeds " +
                               std::to_string(kMaxSystemPromptBytes / 1024) + "KB limit (" +
                               std::to_string(text.size()) + " bytes)");
    return text;
}

asio::awaitable<void> handle_session_new(std::shared_ptr<AgentState> state, OutboundSender tx, json::value id,
                                         json::value params) {
    auto p = decode_params<SessionNewParams>(params, "session/new");
    if (!p) {
        co_await send_error_response(tx, id, -32602, p.error());
        co_return;
    }
    // Only a path starting with '/' is accepted; an empty or relative cwd is refused.
    if (p->cwd.empty() || p->cwd.front() != '/') {
        co_await send_error_response(tx, id, -32602, "session/new: cwd must be an absolute path");
        co_return;
    }
    // Checked before the costly steps so a full store refuses quickly; the count is checked again
    // at insertion.
    auto at_limit = [&] {
        std::lock_guard lock(state->store.mutex);
        return state->store.sessions.size() >= state->config.max_sessions;
    };
    if (at_limit()) {
        co_await send_error_response(tx, id, -32602, "session/new: max sessions reached");
        co_return;
    }

    std::string additional;
    std::vector<Skill> skills;
    // Skills are discovered only when hints are enabled and a discovery hook is set; otherwise
    // both stay empty.
    if (state->config.hints_enabled && state->hooks.discover_skills)
        std::tie(additional, skills) = state->hooks.discover_skills(p->cwd);

    auto prompt = build_combined_system_prompt(p->system_prompt, state->config, additional);
    if (!prompt) {
        co_await send_error_response(tx, id, -32602, prompt.error());
        co_return;
    }

    // Models are resolved before any MCP server starts, so a failure here leaves no child process
    // behind.
    auto models = co_await resolve_session_models(*state);
    if (!models) {
        co_await send_error_response(tx, id, agent_error_code(models.error()), fmt_agent_error(models.error()));
        co_return;
    }

    // The MCP start failure text is wrapped as an mcp error so it gets that error's code and
    // prefix.
    auto mcp = co_await start_session_mcp_servers(state->config, p->cwd, p->mcp_servers);
    if (!mcp) {
        const AgentError err = AgentError::mcp(mcp.error());
        co_await send_error_response(tx, id, agent_error_code(err), fmt_agent_error(err));
        co_return;
    }

    auto hex = random_hex_id();
    if (!hex) {
        co_await send_error_response(tx, id, -32000, hex.error());
        co_return;
    }

    Session session;
    session.id = "ses_" + *hex;
    session.system_prompt = std::make_shared<const std::string>(std::move(*prompt));
    session.skills = std::move(skills);
    session.mcp = std::move(*mcp);
    // The session starts with a cancel flag of its own, so a cancel before any prompt has a flag
    // to raise; its receiver is dropped here.
    session.cancel.emplace(CancelFlag::make(false).first);
    const std::string session_id = session.id;
    bool stored = false;
    {
        std::lock_guard lock(state->store.mutex);
        // Checked again under the lock because other session/new tasks may have added sessions
        // since the first check.
        if (state->store.sessions.size() < state->config.max_sessions) {
            state->store.sessions.emplace(session_id, std::move(session));
            stored = true;
        }
    }
    if (!stored) {
        // Releasing the session's MCP state here stops its servers.
        session = Session{};
        co_await send_error_response(tx, id, -32602, "session/new: max sessions reached");
        co_return;
    }
    // The reply names the configured model as current, whatever override a later set_model stores.
    json::value reply = build_result_response(
        id, json::object{{"sessionId", session_id},
                         {"models", json::object{{"currentModelId", state->config.model},
                                                 {"availableModels", std::move(*models)}}}});
    co_await send_outbound_message(tx, std::move(reply));
}

}  // namespace zorv::agent
