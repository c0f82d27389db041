// Prompt handling: a run opened on its session, handed to the turn loop, and its conversation and
// usage stored back; the run's context.
#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/mcp/mcp.hpp>

#include <boost/json.hpp>

#include "agent_handlers.hpp"
#include "config/agent_log.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;
using detail::read_params;
using detail::refuse;

bool TurnContext::cancelled() { return cancel && cancel->get(); }

std::vector<SteerPrompt> TurnContext::take_steering() {
    std::vector<SteerPrompt> out;
    if (!steering) return out;
    while (auto p = steering.try_recv()) out.push_back(std::move(*p));
    return out;
}

std::vector<SteerPrompt> TurnContext::close_steering() {
    {
        std::lock_guard lock(state->store.mutex);
        if (steering) steering.close();
        if (auto it = state->store.sessions.find(session_id); it != state->store.sessions.end())
            it->second.steering.reset();
    }
    return take_steering();
}

namespace {

// Refuses or opens the run in one critical section. `registered`: the dispatcher counted this
// prompt as pending on its session. The refusal text, when there is one.
std::optional<std::string> open_run(AgentState& state, const std::string& session_id, bool registered,
                                    TurnContext& ctx, std::optional<std::string>& model_override) {
    std::lock_guard lock(state.store.mutex);
    auto it = state.store.sessions.find(session_id);
    if (it == state.store.sessions.end()) return "unknown session";
    Session& s = it->second;
    bool start_cancelled = false;
    if (registered && s.prompts_pending > 0) {
        start_cancelled = s.cancel_pending;
        if (--s.prompts_pending == 0) s.cancel_pending = false;
    }
    if (s.run_in_flight) return "prompt already in flight";
    auto hex = random_hex_id();
    if (!hex) return "rng failure; retry prompt";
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
    ctx.tools = s.tools;
    ctx.conversation = std::exchange(s.conversation, Conversation{});
    ctx.system_prompt = s.system_prompt;
    ctx.usage_at_open = s.usage;
    s.last_active = state.clock->now();
    s.last_use = ++state.store.uses;
    return std::nullopt;
}

// A steer belongs to the run it joined, and only a turn that ends well answers it (the turn loop
// takes those in before it ends). One still waiting here was never answered: the client learns it
// from the run's stop reason and sends the message again with the conversation's next prompt.
void drop_unanswered_steers(TurnContext& ctx) {
    const std::size_t n = ctx.take_steering().size();
    if (n == 0) return;
    log_record(Level::Warn, "zorv_agent::agent",
               "run ended before answering " + std::to_string(n) + " steered message(s); the client sends them again",
               {{"session_id", ctx.session_id}, {"run_id", ctx.run_id}, {"count", n}});
}

// Whatever the run's outcome: the session is idle again and has its conversation back.
void close_run(AgentState& state, TurnContext& ctx) {
    {
        std::lock_guard lock(state.store.mutex);
        if (ctx.steering) ctx.steering.close();
        if (auto it = state.store.sessions.find(ctx.session_id); it != state.store.sessions.end()) {
            Session& s = it->second;
            s.run_in_flight = false;
            s.active_run_id.reset();
            s.steering.reset();
            s.conversation = std::move(ctx.conversation);
            s.last_active = state.clock->now();
        }
    }
    drop_unanswered_steers(ctx);
}

// The session's new totals once the run's usage is added; nothing when the run reported neither
// input nor output, or the session is gone.
std::optional<UsageTotals> add_run_usage(AgentState& state, const TurnContext& ctx) {
    if (ctx.run_usage.input.is_absent() && ctx.run_usage.output.is_absent()) return std::nullopt;
    std::lock_guard lock(state.store.mutex);
    auto it = state.store.sessions.find(ctx.session_id);
    if (it == state.store.sessions.end()) return std::nullopt;
    it->second.usage.add(ctx.run_usage);
    return it->second.usage;
}

}  // namespace

asio::awaitable<void> handle_session_prompt(std::shared_ptr<AgentState> state, OutboundSender tx, json::value id,
                                            json::value params, bool registered) {
    auto p = co_await read_params<SessionPromptParams>(params, "session/prompt", id, tx);
    if (!p) co_return;

    TurnContext ctx;
    ctx.state = state;
    ctx.outbound = tx;
    std::optional<std::string> model_override;
    if (auto refusal = open_run(*state, p->session_id, registered, ctx, model_override))
        co_return co_await refuse(tx, id, "session/prompt: " + *refusal);
    (void)stop_least_recent_sessions_servers(*state);

    {
        json::value announce = build_session_update_with_meta(
            ctx.session_id, json::object{{"sessionUpdate", "session_info_update"}},
            json::object{{"activeRunId", ctx.run_id}});
        co_await send_outbound_message(tx, std::move(announce));
    }

    // Servers an idle stop ended start again before the turn can call them.
    if (ctx.mcp) co_await wake_idle_servers(*ctx.mcp);
    ctx.protocol_version = state->protocol_version.load();
    ctx.model = model_override ? *model_override : state->config.model;
    RunOutcome outcome = std::unexpected(AgentError::llm("no turn loop is available in this build"));
    {
        const RunTurn& run = state->hooks.run_turn;
        try {
            if (run) outcome = co_await run(std::move(p->prompt), ctx);
        } catch (const std::exception& e) {
            outcome = std::unexpected(AgentError::llm(std::string("run failed: ") + e.what()));
        }
    }

    close_run(*state, ctx);
    if (auto totals = add_run_usage(*state, ctx))
        co_await send_outbound_message(
            tx, build_extension_session_update(ctx.session_id, build_usage_update(*totals, ctx.model, ctx.pricing.identity())));

    if (outcome) {
        json::value reply = build_result_response(id, json::object{{"stopReason", std::string(to_string(*outcome))}});
        co_await send_outbound_message(tx, std::move(reply));
    } else {
        co_await send_error_response(tx, id, agent_error_code(outcome.error()), fmt_agent_error(outcome.error()));
    }
}

}  // namespace zorv::agent
