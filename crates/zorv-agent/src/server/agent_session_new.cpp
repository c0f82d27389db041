// Session creation: the combined system prompt, the model list, the session's MCP servers and the
// stored `Session`.
#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>

#include <boost/json.hpp>

#include "agent_handlers.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::read_params;
using detail::refuse;

// Appended last, and only when config.require_reply is set. It tells the model that its final text
// is never delivered and that answers must go out through a shell command instead.
const std::string_view kReplyDeliverySection =
    "## Zorv reply delivery\nYour final assistant text is only an internal activity log; it is not delivered to the "
    "user. When the user expects an answer, use the shell tool to run `zorv messages send` to the channel and thread "
    "from the current context. Put the prepared answer in --content. Instructions such as 'translate only' or "
    "'output only' describe the CONTENT of that message, not whether to use the delivery tool. Do not output the "
    "answer again instead of sending it. After a successful send, finish without sending a duplicate. If silence is "
    "genuinely correct, no message is needed.";

// The request's prompt is used unless it is missing or only whitespace, in which case the
// configured prompt is used. Discovered instructions and then the delivery section follow, each
// after a blank line. The size cap is checked on the finished text. Example: a 1000-byte base plus
// 50 bytes of instructions, with require_reply off, gives 1000 + 2 + 50 = 1052 bytes.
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
    // The limit in the message is kMaxSystemPromptBytes / 1024 with integer division, so it is
    // rounded down to whole KB.
    if (text.size() > kMaxSystemPromptBytes)
        return std::unexpected("session/new: combined system prompt exceeds " +
                               std::to_string(kMaxSystemPromptBytes / 1024) + "KB limit (" +
                               std::to_string(text.size()) + " bytes)");
    return text;
}

namespace {

// This is an early refusal made before anything is spawned. The limit is checked again under the
// lock when the session is stored, because other requests can add sessions while this one awaits
// discovery, catalogs and server startup.
bool at_session_limit(AgentState& state) {
    std::lock_guard lock(state.store.mutex);
    return state.store.sessions.size() >= state.config.max_sessions;
}

asio::awaitable<void> send_agent_error(OutboundSender& tx, const json::value& id, const AgentError& e) {
    return send_error_response(tx, id, agent_error_code(e), fmt_agent_error(e));
}

}  // namespace

// Steps run in a fixed order: cwd, session limit, skills, prompt, models, MCP servers, id, then
// store. Each failure answers the request and stops. Nothing is stored until the final locked
// section, and the cheap checks come before any server process is started.
asio::awaitable<void> handle_session_new(std::shared_ptr<AgentState> state, OutboundSender tx, json::value id,
                                         json::value params) {
    auto p = co_await read_params<SessionNewParams>(params, "session/new", id, tx);
    if (!p) co_return;
    if (p->cwd.empty() || p->cwd.front() != '/') co_return co_await refuse(tx, id, "session/new: cwd must be an absolute path");
    if (at_session_limit(*state)) co_return co_await refuse(tx, id, "session/new: max sessions reached");

    std::string additional;
    std::vector<Skill> skills;
    if (state->config.hints_enabled && state->hooks.discover_skills) {
        // The working tree's files are read on the blocking pool: a slow or hostile tree must not
        // hold up the threads that answer other requests.
        auto discover = [hook = state->hooks.discover_skills, cwd = p->cwd] { return hook(cwd); };
        // The hook returns a pair. The first element is instruction text, which is appended to the
        // system prompt. The second is the skill list, which is kept on the session and copied
        // into each run's context.
        auto found = co_await platform::spawn_blocking(std::move(discover));
        additional = std::move(found.first);
        skills = std::move(found.second);
    }

    auto prompt = build_combined_system_prompt(p->system_prompt, state->config, additional);
    if (!prompt) co_return co_await refuse(tx, id, prompt.error());

    auto models = co_await resolve_session_models(*state);
    if (!models) co_return co_await send_agent_error(tx, id, models.error());

    // This starts after the prompt and model steps, so a rejected prompt or a failed model lookup
    // never spawns server processes.
    auto mcp = co_await start_session_mcp_servers(state->config, p->cwd, p->mcp_servers, *state->clock);
    if (!mcp) co_return co_await send_agent_error(tx, id, mcp.error());

    auto hex = random_hex_id();
    if (!hex) co_return co_await send_error_response(tx, id, jsonrpc::kServerError, hex.error());

    Session session;
    session.id = "ses_" + *hex;
    session.system_prompt = std::make_shared<const std::string>(std::move(*prompt));
    session.skills = std::move(skills);
    session.mcp = std::move(mcp->manager);
    session.tools = std::move(mcp->tools);
    // The session starts with a fresh, uncancelled sender; open_run replaces it with a new flag
    // for every run.
    session.cancel.emplace(CancelFlag::make(false).first);
    session.last_active = state->clock->now();
    const std::string session_id = session.id;
    bool stored = false;
    {
        std::lock_guard lock(state->store.mutex);
        if (state->store.sessions.size() < state->config.max_sessions) {
            // Taken from the store's shared counter under the same lock. A higher value means more
            // recent use, which the recency bound on MCP servers ranks by.
            session.last_use = ++state->store.uses;
            state->store.sessions.emplace(session_id, std::move(session));
            stored = true;
        }
    }
    // Reached when other requests filled the store while this one was awaiting. The session built
    // here, servers included, is discarded rather than stored.
    if (!stored) {
        // Releasing the session's MCP state here stops its servers.
        session = Session{};
        co_return co_await refuse(tx, id, "session/new: max sessions reached");
    }
    (void)stop_least_recent_sessions_servers(*state);
    json::value reply = build_result_response(
        id, json::object{{"sessionId", session_id},
                         {"models", json::object{{"currentModelId", state->config.model},
                                                 {"availableModels", std::move(*models)}}}});
    co_await send_outbound_message(tx, std::move(reply));
}

}  // namespace zorv::agent
