// run_turn: the rounds of one prompt, from the user's text to the turn's stop reason.
#include "turn.hpp"

#include "config/agent_log.hpp"
#include "handoff.hpp"
#include "hints.hpp"
#include "tool_step.hpp"
#include "turn_intake.hpp"
#include "turn_internal.hpp"
#include "turn_span.hpp"
#include "turn_usage.hpp"

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/requests.hpp>
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/json.hpp>

#include <memory>

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

namespace {

// Log target for the loop's own records; handoff and recovery records use "zorv_agent::handoff"
// instead.
constexpr std::string_view kTurnTarget = "zorv_agent::agent";
// At most three forced handoffs per turn after a context overflow. The counter lives in TurnLoop,
// so it spans every pass of the turn.
constexpr std::uint32_t kMaxContextRecoveries = 3;
// A recovery budget below this many bytes gives up and returns the provider's error instead of
// forcing a handoff.
constexpr std::uint64_t kRecoveryFloor = 4096;
constexpr std::uint32_t kMaxReplyNudges = 2;

// Built member by member: an object nested in an initializer list would be copied, text and all.
json::value text_chunk(std::string_view kind, const std::string& message_id, std::string_view text) {
    json::object content;
    content["type"] = "text";
    content["text"] = text;
    json::object update;
    update["sessionUpdate"] = kind;
    update["messageId"] = message_id;
    update["content"] = std::move(content);
    return update;
}

// Stops at UINT32_MAX instead of wrapping to 0. A wrapped round_ would slip back under max_rounds
// and reuse chunk message ids.
std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// What a pass ends with: another pass, or the turn's outcome.
struct NextPass {};
using PassResult = std::variant<NextPass, RunOutcome>;

// One loop per run_turn call. It holds references into the TurnContext and its history, so it must
// not outlive them.
class TurnLoop {
public:
    // run_turn has just appended the prompt, so size() - 1 is the prompt's index; an empty history
    // gives 0.
    explicit TurnLoop(TurnContext& ctx)
        : ctx_(ctx), config_(ctx.state->config), history_(ctx.conversation.history),
          turn_start_(history_.empty() ? 0 : history_.size() - 1) {}

    // Repeats passes until one yields a RunOutcome. After that, only an EndTurn with late steers
    // appended goes round again.
    asio::awaitable<RunOutcome> run() {
        for (;;) {
            PassResult result = co_await pass();
            if (std::holds_alternative<NextPass>(result)) continue;
            RunOutcome outcome = std::move(std::get<RunOutcome>(result));
            // Only a turn that ends well answers the steers still waiting: the queue closes first,
            // so a later one is refused and stays with the client. On any other ending they stay
            // in the queue for the run's close, which leaves them to the client.
            if (outcome && *outcome == StopReason::EndTurn && take_last_steering() > 0) continue;
            co_return outcome;
        }
    }

private:
    asio::awaitable<PassResult> pass() {
        // A max_rounds of 0 means no limit. round_ is only incremented further down, so with
        // max_rounds 3 the fourth pass stops after three model calls.
        if (config_.max_rounds != 0 && round_ >= config_.max_rounds) co_return RunOutcome(StopReason::MaxTurnRequests);
        if (ctx_.cancelled()) co_return RunOutcome(StopReason::Cancelled);
        // Steers queued during the previous pass enter the history before the model is called
        // again.
        drain_steer_messages(ctx_.steering, history_);

        bool handed_off = false;
        if (needs_handoff(ctx_.conversation, config_)) {
            // Once the turn has handed off, what precedes it is only a summary: another handoff that
            // keeps more than the threshold would only erase the turn's calls for the model to redo.
            const std::uint64_t kept = handed_off_in_turn_ ? handoff_floor(ctx_.conversation, turn_start_) : 0;
            // kept is 0 until a handoff has completed in this turn, so only a later handoff can be
            // skipped here.
            if (kept > estimate_trigger(config_)) {
                log_record(Level::Warn, "zorv_agent::handoff",
                           "handoff skipped: what it keeps of the running turn is over the threshold; truncating",
                           {{"session_id", ctx_.session_id},
                            {"kept_tokens", kept},
                            {"threshold_tokens", estimate_trigger(config_)}});
            } else if (handoff_attempts_ < config_.max_handoffs) {
                // Counted before the handoff runs, so a handoff that ends neither Done nor
                // Cancelled still uses up one of max_handoffs.
                ++handoff_attempts_;
                // No byte budget here, unlike the forced handoffs in recover_context_overflow.
                const HandoffOutcome h = co_await run_handoff(ctx_, std::nullopt, turn_start_);
                if (h == HandoffOutcome::Cancelled) co_return RunOutcome(StopReason::Cancelled);
                // Any outcome other than Done or Cancelled falls through to truncation below.
                if (h == HandoffOutcome::Done) {
                    handed_off_at_start();
                    handed_off = true;
                }
            } else {
                log_record(Level::Warn, "zorv_agent::handoff", "handoff cap reached; using truncation",
                           {{"session_id", ctx_.session_id},
                            {"reason", "preflight"},
                            {"handoff_attempts", handoff_attempts_},
                            {"max_handoffs", config_.max_handoffs},
                            {"projected_tokens", projected_tokens(ctx_.conversation)},
                            {"threshold_tokens", handoff_threshold(config_)}});
            }
        }
        // The returned count is taken off turn_start_ so that it keeps indexing the turn's prompt.
        // A pass that handed off skips truncation.
        if (!handed_off) turn_start_ -= truncate_history(history_, config_.max_history_bytes, turn_start_);

        // Tools are rebuilt each pass. load_skill is offered whenever skills exist, even without
        // an MCP manager.
        std::vector<ToolDefinition> tools;
        if (ctx_.mcp) tools = collect_available_tools(*ctx_.mcp, ctx_.tools);
        if (!ctx_.skills.empty()) tools.push_back(load_skill_tool_definition());

        // Incremented before the call, so rounds are numbered from 1 in the chunk ids built in
        // on_response.
        round_ = saturating_inc(round_);
        ModelOutcome outcome = co_await call_model_with_keepalive(ctx_, tools);
        if (std::holds_alternative<ModelCancelled>(outcome)) co_return RunOutcome(StopReason::Cancelled);
        auto& response = std::get<0>(outcome);
        if (response) co_return co_await on_response(std::move(*response));
        // Only context overflow and rejected image input are retried; any other error ends the
        // turn with that error.
        switch (response.error().kind) {
        case AgentError::Kind::LlmContextExceeded: co_return co_await recover_context_overflow(response.error());
        case AgentError::Kind::UnsupportedImageInput: co_return recover_image_input(response.error());
        default: co_return RunOutcome(std::unexpected(response.error()));
        }
    }

    asio::awaitable<PassResult> on_response(LlmResponse r) {
        // account_response decides whether a usage_update is sent for this response.
        if (account_response(r, ctx_.run_usage, ctx_.pricing, ctx_.conversation, config_.base_url))
            co_await send(usage_update_notification(ctx_.session_id, ctx_.usage_at_open, ctx_.run_usage, ctx_.model,
                                                    ctx_.pricing));
        // Gives each round's chunks their own ids: run id "r" in round 2 yields "r-thought-2" and
        // "r-message-2".
        const std::string n = std::to_string(round_);
        if (!r.reasoning.empty())
            co_await send_update(text_chunk("agent_thought_chunk", ctx_.run_id + "-thought-" + n, r.reasoning));
        if (!r.text.empty())
            co_await send_update(text_chunk("agent_message_chunk", ctx_.run_id + "-message-" + n, r.text));

        // Checked before tool calls, so any calls in a response cut off by the output limit are
        // dropped and never run.
        if (r.stop_reason == LlmStopReason::MaxTokens) co_return recover_output_limit(std::move(r));

        if (!r.tool_calls.empty()) {
            // The cap is applied before the assistant message is stored, so the dropped calls
            // appear neither in history nor in the tool step.
            if (r.tool_calls.size() > kMaxToolCallsPerResponse) {
                log_record(Level::Warn, kTurnTarget,
                           "capping tool_calls " + std::to_string(r.tool_calls.size()) + " -> " +
                               std::to_string(kMaxToolCallsPerResponse));
                r.tool_calls.resize(kMaxToolCallsPerResponse);
            }
            // Sticky for the whole turn. Scanning stops at the first call that counts as a publish
            // attempt.
            if (!publish_attempted_)
                for (const auto& call : r.tool_calls)
                    if (is_publish_attempt(call, ctx_.mcp.get())) {
                        publish_attempted_ = true;
                        break;
                    }
            // The assistant message with its calls must precede the Tool messages that
            // run_tool_step appends. The calls are copied here and moved into the step.
            history_.emplace_back(AssistantMessage{std::move(r.text), r.tool_calls, std::move(r.provider_content)});
            const ToolStepOutcome step = co_await run_tool_step(tool_step_input(ctx_), std::move(r.tool_calls), history_);
            // Even when cancelled, the step has already appended one result per call, so the
            // history stays paired.
            if (step == ToolStepOutcome::Cancelled) co_return RunOutcome(StopReason::Cancelled);
            co_return NextPass{};
        }
        // A stop reason of tool use with no calls is treated as a provider error, not as an
        // ordinary end of turn.
        if (r.stop_reason == LlmStopReason::ToolUse)
            co_return RunOutcome(std::unexpected(AgentError::llm("provider: stop=tool_use but zero tool_calls")));

        // Computed before r.text is moved into the history.
        const bool blank = platform::unicode::trim(r.text).empty();
        history_.emplace_back(AssistantMessage{std::move(r.text), {}, std::move(r.provider_content)});
        log_turn_end_diagnostics(publish_attempted_, blank, r.usage.output_tokens, r.stop_reason);
        // A refusal is still recorded in history before the turn ends with it.
        if (r.stop_reason == LlmStopReason::Refusal) co_return RunOutcome(StopReason::Refusal);
        co_return co_await end_of_turn();
    }

    asio::awaitable<PassResult> end_of_turn() {
        // Once stop rejections reach stop_max_rejections, the turn ends without running hooks.
        // Reply nudges count toward this limit too.
        if (stop_rejections_ >= config_.stop_max_rejections) co_return RunOutcome(StopReason::EndTurn);
        std::vector<HookOutput> outputs;
        if (ctx_.mcp) {
            HookCallInput input;
            input.time_limit = config_.hook_timeout;
            input.manager = ctx_.mcp;
            input.event = "_Stop";
            input.arguments = json::object{};
            input.hook_servers = config_.mcp_hook_servers;
            outputs = co_await run_hooks(std::move(input));
        }
        // The reminder is added only while no publish attempt was seen, at most kMaxReplyNudges
        // times per turn.
        if (config_.require_reply && !publish_attempted_ && reply_nudges_ < kMaxReplyNudges) {
            ++reply_nudges_;
            outputs.push_back(HookOutput{std::string(kReminderServerName), std::string(kReplyReminder)});
        }
        // No hook output and no reminder means the turn ends normally.
        if (outputs.empty()) co_return RunOutcome(StopReason::EndTurn);
        // Each rejection injects the outputs into the history and runs another pass so the model
        // can answer them.
        stop_rejections_ = saturating_inc(stop_rejections_);
        inject_hook_outputs(history_, "_Stop", outputs);
        co_return NextPass{};
    }

    PassResult recover_output_limit(LlmResponse r) {
        // The truncated text is kept so the model can continue from it after kContinuationText.
        history_.emplace_back(AssistantMessage{std::move(r.text), {}, std::move(r.provider_content)});
        if (output_limit_recoveries_ < config_.max_token_recoveries) {
            ++output_limit_recoveries_;
            log_record(Level::Warn, kTurnTarget, "provider hit output token limit; asking model to continue in smaller steps",
                       {{"recovery", output_limit_recoveries_}, {"max_recoveries", config_.max_token_recoveries}});
            history_.emplace_back(UserMessage{std::string(kContinuationText)});
            return NextPass{};
        }
        log_record(Level::Warn, kTurnTarget, "provider repeatedly hit output token limit; recovery budget exhausted",
                   {{"recoveries", output_limit_recoveries_}, {"max_recoveries", config_.max_token_recoveries}});
        // Once max_token_recoveries is spent, the turn ends with MaxTokens. The partial message
        // stays in the history.
        return RunOutcome(StopReason::MaxTokens);
    }

    PassResult recover_image_input(const AgentError& error) {
        const std::size_t removed = remove_unsupported_images(history_);
        // If no image was removed, the same request would fail again, so the error ends the turn.
        if (removed == 0) return RunOutcome(std::unexpected(error));
        log_record(Level::Warn, kTurnTarget, "provider rejected image input; removed images from history and continuing turn",
                   {{"model", ctx_.model}, {"removed_images", removed}});
        return NextPass{};
    }

    // Forced handoffs with a shrinking budget; the request that overflowed is given back once one
    // is done.
    asio::awaitable<PassResult> recover_context_overflow(AgentError error) {
        // Measured once, before any forced handoff, so budgets halve from this size. A base of
        // 100000 gives 50000, 25000 and 12500. A base of 6000 stops at once, since 3000 is below
        // the floor.
        const std::uint64_t base = history_cost(history_);
        for (;;) {
            if (context_recovery_attempts_ >= kMaxContextRecoveries) {
                log_record(Level::Error, "zorv_agent::handoff",
                           "context recovery budget spent (" + std::to_string(kMaxContextRecoveries) +
                               " attempts this turn); surfacing provider error");
                co_return RunOutcome(std::unexpected(std::move(error)));
            }
            // The shift uses the turn-wide attempt count, so a second overflow later in the turn
            // starts with a smaller budget.
            const std::uint64_t budget = base >> (context_recovery_attempts_ + 1);
            // Incremented before the floor check, so a budget under the floor still spends an
            // attempt.
            ++context_recovery_attempts_;
            if (budget < kRecoveryFloor) {
                log_record(Level::Error, "zorv_agent::handoff",
                           "context recovery would shrink the handoff prompt to " + std::to_string(budget) +
                               " bytes, below the " + std::to_string(kRecoveryFloor) + "-byte floor (history " +
                               std::to_string(base) + " bytes); surfacing provider error");
                co_return RunOutcome(std::unexpected(std::move(error)));
            }
            log_record(Level::Warn, "zorv_agent::handoff",
                       "provider reported context overflow; forcing handoff (history budget " + std::to_string(budget) +
                           " bytes)");
            const HandoffOutcome h = co_await run_handoff(ctx_, budget, turn_start_);
            if (h == HandoffOutcome::Cancelled) co_return RunOutcome(StopReason::Cancelled);
            if (h == HandoffOutcome::Done) {
                // The overflowing request is taken back off the round count; the next pass
                // increments it again.
                if (round_ > 0) --round_;
                handed_off_at_start();
                co_return NextPass{};
            }
            // A handoff that neither completed nor was cancelled is retried with half the budget.
            log_record(Level::Warn, "zorv_agent::handoff",
                       "forced handoff at " + std::to_string(budget) + " bytes did not run; shrinking further");
        }
    }

    // After a handoff the history is the summary, then the running turn's user texts.
    void handed_off_at_start() {
        // These counts describe the history from before the handoff and would misjudge the next
        // handoff check.
        ctx_.conversation.reported_input_tokens.reset();
        ctx_.conversation.history_bytes_at_report.reset();
        turn_start_ = 1;
        handed_off_in_turn_ = true;
    }

    // Closing the queue and taking what waits is one step, so no steer can arrive after this call.
    // Only steers that append_steer_message accepts are counted.
    std::size_t take_last_steering() {
        std::size_t appended = 0;
        for (auto& prompt : ctx_.close_steering())
            if (append_steer_message(prompt, history_)) ++appended;
        return appended;
    }

    asio::awaitable<void> send(json::value message) { co_await send_outbound_message(ctx_.outbound, std::move(message)); }
    asio::awaitable<void> send_update(json::value update) {
        co_await send(build_session_update(ctx_.session_id, std::move(update)));
    }

    TurnContext& ctx_;
    const AgentConfig& config_;
    std::vector<ChatMessage>& history_;
    // Where the running turn begins in the history: its prompt, whose messages no truncation or
    // handoff may drop before the turn has answered them.
    std::size_t turn_start_;
    std::uint32_t round_ = 0;
    // Counts preflight handoffs only. Forced handoffs use context_recovery_attempts_.
    std::uint64_t handoff_attempts_ = 0;
    bool handed_off_in_turn_ = false;
    std::uint32_t context_recovery_attempts_ = 0;
    std::uint32_t output_limit_recoveries_ = 0;
    std::uint32_t stop_rejections_ = 0;
    std::uint32_t reply_nudges_ = 0;
    bool publish_attempted_ = false;
};

}  // namespace

// The provider is looked up on each call, so a missing provider shows up as an error result, not
// when the callable is built.
CallModel provider_model_call() {
    return [](TurnContext& ctx, const std::vector<ChatMessage>& history,
              const std::vector<ToolDefinition>& tools) -> asio::awaitable<std::expected<LlmResponse, AgentError>> {
        AgentState& state = *ctx.state;
        if (!state.provider) co_return std::unexpected(AgentError::llm("no model provider is available"));
        // The session id is stable for the whole conversation, which a provider's prompt cache needs.
        const std::string_view system = ctx.system_prompt ? std::string_view(*ctx.system_prompt) : std::string_view();
        co_return co_await call_llm_with_effort_retry(*state.provider, state.config, std::string_view(ctx.session_id),
                                                      ctx.model, system, history, tools);
    };
}

// Summaries share the conversation's model but use the fixed kSummaryTokenBudget.
Summarize provider_summary_call() {
    return [](TurnContext& ctx, std::string_view instructions,
              std::string_view input) -> asio::awaitable<std::expected<std::string, AgentError>> {
        AgentState& state = *ctx.state;
        if (!state.provider) co_return std::unexpected(AgentError::llm("no model provider is available"));
        co_return co_await run_provider_request(state.config, *state.provider, ctx.model, kSummaryTokenBudget,
                                                instructions, input);
    };
}

// Races the model call against cancellation and a keepalive timer. A keepalive update goes out on
// each tick until one of the other two finishes.
asio::awaitable<ModelOutcome> call_model_with_keepalive(TurnContext& ctx, const std::vector<ToolDefinition>& tools) {
    const CallModel& call = ctx.state->hooks.call_model;
    if (!call) co_return std::unexpected(AgentError::llm("no model provider is available"));
    // The answer travels behind a pointer: a task's outcome is copied to whoever looks at it, and
    // an answer can be megabytes.
    using Answer = std::expected<LlmResponse, AgentError>;
    // The task captures ctx, call and tools by reference. This function always joins or abandons
    // the task before returning, which keeps them valid.
    auto task = platform::spawn(llm_span_executor(ctx.state->executor, ctx.session_id),
                                [&]() -> asio::awaitable<std::shared_ptr<Answer>> {
                                    Answer answer = co_await call(ctx, ctx.conversation.history, tools);
                                    co_return std::make_shared<Answer>(std::move(answer));
                                });
    platform::Interval keepalive(*ctx.state->clock, kKeepaliveInterval);
    for (;;) {
        // The index of the variant tells which branch fired first: 0 cancel, 1 task end, 2 tick.
        auto ev = co_await platform::select(detail::CancelRaisedBranch(ctx.cancel), task.join_branch(),
                                            keepalive.tick_branch());
        if (ev.index() == 0) {
            // The model call is abandoned and awaited before reporting cancellation.
            co_await detail::abandon(task);
            co_return ModelCancelled{};
        }
        if (ev.index() == 1) {
            auto& outcome = std::get<1>(ev);
            // An exception thrown by the task becomes an llm error carrying its message.
            if (!outcome) co_return std::unexpected(AgentError::llm(platform::exception_message(outcome.error())));
            // Moves the answer out of the shared pointer instead of copying it.
            co_return std::move(**outcome);
        }
        log_record(Level::Debug, kTurnTarget, "llm keepalive tick");
        json::value keep = build_session_update(ctx.session_id, json::object{{"sessionUpdate", "keepalive"}});
        // The model call keeps running; the loop waits on the same three branches again.
        co_await send_outbound_message(ctx.outbound, std::move(keep));
    }
}

asio::awaitable<RunOutcome> run_turn(std::vector<ContentBlock> prompt, TurnContext& ctx) {
    auto text = render_prompt_text(prompt);
    // A prompt longer than MAX_PROMPT_BYTES is rejected before anything is added to the history.
    if (text && text->size() > MAX_PROMPT_BYTES)
        text = std::unexpected(AgentError::invalid_params("prompt: exceeds " + std::to_string(MAX_PROMPT_BYTES) + " bytes"));
    if (!text) co_return std::unexpected(text.error());
    Conversation& c = ctx.conversation;
    // Set only by the conversation's first prompt; later prompts leave it unchanged.
    if (!c.first_prompt_text) c.first_prompt_text = *text;
    c.history.emplace_back(UserMessage{std::move(*text)});
    // Usage and pricing start fresh for each turn, while usage_at_open is left as it is.
    ctx.run_usage = UsageTotals{};
    ctx.pricing.reset();
    TurnLoop loop(ctx);
    co_return co_await loop.run();
}

}  // namespace zorv::agent
