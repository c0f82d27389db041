/*
 * Decides when a conversation is close to its limits and replaces its history with a summary
 * written by the model. needs_handoff compares reported or estimated token counts with thresholds
 * set at nine tenths of the configured limits. build_handoff_prompt packs the original task, the
 * tool names and as many of the newest history snippets as fit its budget. run_handoff runs the
 * summarize hook against cancellation, then rebuilds history from the summary, any _PostCompact
 * hook output and the running turn's user messages. truncate_history separately drops whole oldest
 * exchanges until history fits a byte limit.
 */
#include "handoff.hpp"

#include "config/agent_log.hpp"
#include "llm/chat.hpp"
#include "turn_internal.hpp"

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <chrono>

namespace zorv::agent {

namespace asio = boost::asio;
using detail::Level;
using detail::log_record;

namespace {

constexpr std::string_view kHandoffTarget = "zorv_agent::handoff";
constexpr std::string_view kHistoryHeader = "\n# Session History (oldest first)\n";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kMaxListedTools = 20;

// Provides names for log fields. A value not listed gives the empty string.
std::string_view provider_name(Provider p) {
    switch (p) {
    case Provider::Anthropic: return "Anthropic";
    case Provider::OpenAi: return "OpenAi";
    case Provider::OpenAiSubscription: return "OpenAiSubscription";
    case Provider::Databricks: return "Databricks";
    case Provider::DatabricksV2: return "DatabricksV2";
    case Provider::OpenRouter: return "OpenRouter";
    }
    return "";
}

// Clamps instead of wrapping. For example, UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Renders one line per message with a role tag. An assistant message lists the names of its tool
// calls after its text.
std::string render_snippet(const ChatMessage& message) {
    std::string out;
    if (const auto* u = std::get_if<UserMessage>(&message)) {
        out = "[user] " + u->text;
    } else if (const auto* a = std::get_if<AssistantMessage>(&message)) {
        out = "[assistant] " + a->content;
        for (const auto& call : a->tool_calls) out += " tool:" + call.name;
    } else {
        const auto& t = std::get<ToolMessage>(message);
        out = (t.is_error ? "[tool_err] " : "[tool] ") + join_part_texts(t.content);
    }
    out += '\n';
    return out;
}

// The newest snippet when even it alone does not fit the room left.
std::string cut_snippet(std::string_view snippet, std::uint64_t room) {
    // The result never exceeds room. With room 10, at most 7 bytes of text are kept, followed by
    // the 3-byte ellipsis. Below 4 there is no space for the ellipsis, so the text is only cut.
    if (room >= 4) return std::string(platform::unicode::truncate_bytes(snippet, room - 3)) + std::string(kEllipsis);
    return std::string(platform::unicode::truncate_bytes(snippet, room));
}

std::string tools_line(const std::vector<std::string>& names) {
    if (names.empty()) return "(none)\n";
    std::string out;
    const std::size_t shown = std::min(names.size(), kMaxListedTools);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    // For example, 25 names show the first 20 followed by ", … (+5 more)".
    if (names.size() > kMaxListedTools) out += ", \u2026 (+" + std::to_string(names.size() - kMaxListedTools) + " more)";
    out += '\n';
    return out;
}

std::string render_hook_outputs(const std::vector<HookOutput>& outputs) {
    std::string out;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (i) out += "\n\n";
        // Each output is headed by its server's name, with a blank line between outputs.
        out += "[" + outputs[i].server_name + "]\n" + outputs[i].text;
    }
    return out;
}

std::vector<std::string> available_tool_names(const TurnContext& ctx) {
    std::vector<std::string> names;
    // Without an MCP manager the list is empty, and the prompt shows "(none)".
    if (!ctx.mcp) return names;
    for (auto& t : collect_available_tools(*ctx.mcp, ctx.tools)) names.push_back(std::move(t.name));
    return names;
}

struct SummaryCancelled {};
using SummaryResult = std::variant<std::expected<std::string, AgentError>, SummaryCancelled>;

asio::awaitable<SummaryResult> summarize_for_handoff(TurnContext& ctx, const std::string& prompt) {
    const Summarize& summarize = ctx.state->hooks.summarize;
    if (!summarize) co_return std::unexpected(AgentError::llm("no model provider is available"));
    // Summarizing runs as its own task so that cancellation can win the select below.
    auto task = platform::spawn(ctx.state->executor, [&]() { return summarize(ctx, handoff_summary_instructions(), prompt); });
    auto ev = co_await platform::select(detail::CancelRaisedBranch(ctx.cancel), task.join_branch());
    if (ev.index() == 0) {
        // When cancelled, the task is abandoned through detail::abandon before this returns.
        co_await detail::abandon(task);
        co_return SummaryCancelled{};
    }
    auto& outcome = std::get<1>(ev);
    // An exception thrown by the hook becomes an llm error carrying its message.
    if (!outcome) co_return std::unexpected(AgentError::llm(platform::exception_message(outcome.error())));
    co_return std::move(*outcome);
}

std::vector<std::size_t> kept_user_messages(const std::vector<ChatMessage>& history, std::size_t turn_start) {
    // The running turn's user texts all stay, not only the latest: its prompt and the messages
    // steered into it may still wait for an answer, which the summary need not carry.
    std::vector<std::size_t> kept;
    for (std::size_t i = turn_start; i < history.size(); ++i)
        if (std::holds_alternative<UserMessage>(history[i])) kept.push_back(i);
    // If the running turn holds no user message, the newest user message anywhere is kept. An
    // empty result means history has no user message at all.
    if (kept.empty())
        for (std::size_t i = history.size(); i-- > 0;)
            if (std::holds_alternative<UserMessage>(history[i])) {
                kept.push_back(i);
                break;
            }
    return kept;
}

}  // namespace

// Divides before multiplying. For example, 200000 gives 180000, while 15 gives 9.
std::uint64_t handoff_threshold(const AgentConfig& config) { return config.max_context_tokens / 10 * 9; }

std::uint64_t projected_tokens(const Conversation& c) {
    const std::uint64_t cost = history_cost(c.history);
    // Without a report, the estimate is the history's cost alone.
    if (!c.reported_input_tokens) return cost;
    const std::uint64_t at_report = c.history_bytes_at_report.value_or(0);
    // Growth since the report is added to the reported count, and shrinkage adds nothing. For
    // example, 1000 reported with cost 5000 at report and 5200 now gives 1200.
    return saturating_add(*c.reported_input_tokens, cost > at_report ? cost - at_report : 0);
}

std::uint64_t estimate_trigger(const AgentConfig& config) {
    // This is the lower of nine tenths of max_history_bytes and the token threshold. It is
    // compared with history_cost only when no report exists.
    return std::min(config.max_history_bytes / 10 * 9, handoff_threshold(config));
}

bool needs_handoff(const Conversation& c, const AgentConfig& config) {
    // Reported usage is trusted up to the limit itself; the estimate alone must pass it.
    if (c.reported_input_tokens) return projected_tokens(c) >= handoff_threshold(config);
    return history_cost(c.history) > estimate_trigger(config);
}

// Sums the cost of the user messages that run_handoff carries past the summary.
std::uint64_t handoff_floor(const Conversation& c, std::size_t turn_start) {
    std::uint64_t cost = 0;
    for (std::size_t i : kept_user_messages(c.history, turn_start))
        cost = saturating_add(cost, message_cost(c.history[i], content_part_cost));
    return cost;
}

std::string build_handoff_prompt(const Conversation& c, const AgentConfig& config,
                                 const std::vector<std::string>& tool_names, std::optional<std::uint64_t> budget) {
    std::string head = "[Internal handoff #" + std::to_string(c.handoff_count + 1) + " \u2014 context reset]\n\n";
    head += "# Original Task\n";
    if (!c.first_prompt_text) {
        head += "(unknown)";
    } else if (c.first_prompt_text->size() > kMaxTaskBytes) {
        // The task text is cut so that it fits kMaxTaskBytes together with the ellipsis.
        head += platform::unicode::truncate_bytes(*c.first_prompt_text, kMaxTaskBytes - kEllipsis.size());
        head += kEllipsis;
    } else {
        head += *c.first_prompt_text;
    }
    head += "\n\n# Available Tools\n";
    head += tools_line(tool_names);

    // When a budget is given, it replaces the default of max_context_tokens less this reserve. The
    // room left for snippets is what remains after the fixed text, or 0.
    const std::uint64_t reserve = config.provider == Provider::OpenRouter ? 16384 : 8192;
    const std::uint64_t total =
        budget ? *budget : (config.max_context_tokens > reserve ? config.max_context_tokens - reserve : 0);
    const std::uint64_t fixed = head.size() + kHistoryHeader.size() + kHandoffInstructions.size();
    const std::uint64_t room = total > fixed ? total - fixed : 0;

    // Newest first: the latest exchanges matter most; an older short snippet may still fit.
    std::vector<std::string> kept;
    std::uint64_t used = 0;
    std::uint64_t dropped = 0;
    // A snippet that does not fit is skipped, but the loop goes on.
    for (auto it = c.history.rbegin(); it != c.history.rend(); ++it) {
        std::string snippet = render_snippet(*it);
        if (used + snippet.size() <= room) {
            used += snippet.size();
            kept.push_back(std::move(snippet));
            continue;
        }
        ++dropped;
        // Only the newest snippet is cut to fit, and only when it is the first one that fails to
        // fit. Setting used to room then leaves no space, since every snippet ends in a line feed.
        if (kept.empty() && used == 0 && it == c.history.rbegin()) {
            kept.push_back(cut_snippet(snippet, room));
            used = room;
        }
    }
    // Snippets were gathered newest first, so reversing them restores oldest-first order under the
    // header.
    std::reverse(kept.begin(), kept.end());
    if (dropped > 0)
        log_record(Level::Info, kHandoffTarget,
                   "handoff prompt budget, dropped " + std::to_string(dropped) + " oldest snippets; kept " +
                       std::to_string(used) + " bytes");

    std::string out;
    out.reserve(head.size() + used + kHistoryHeader.size() + kHandoffInstructions.size() + (dropped ? 32 : 0));
    out += head;
    out += kHistoryHeader;
    if (dropped > 0) out += "(\u2026 " + std::to_string(dropped) + " older items omitted)\n";
    for (const auto& s : kept) out += s;
    out += kHandoffInstructions;
    return out;
}

// The prompt and the size are taken before history changes. On cancellation or failure, history is
// left exactly as it was.
asio::awaitable<HandoffOutcome> run_handoff(TurnContext& ctx, std::optional<std::uint64_t> budget, std::size_t turn_start) {
    const AgentConfig& config = ctx.state->config;
    Conversation& c = ctx.conversation;
    const std::string prompt = build_handoff_prompt(c, config, available_tool_names(ctx), budget);
    const std::uint64_t size_before = projected_tokens(c);

    const auto started = ctx.state->clock->now();
    SummaryResult result = co_await summarize_for_handoff(ctx, prompt);
    if (std::holds_alternative<SummaryCancelled>(result)) co_return HandoffOutcome::Cancelled;
    auto& summary = std::get<0>(result);
    if (!summary) {
        log_record(Level::Warn, kHandoffTarget, "handoff failed: " + fmt_agent_error(summary.error()) + "; truncating");
        co_return HandoffOutcome::Failed;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.state->clock->now() - started);
    log_record(Level::Info, "zorv_agent::llm", "llm: summarize completed",
               {{"model", ctx.model}, {"provider", provider_name(config.provider)},
                {"duration_ms", static_cast<std::uint64_t>(elapsed.count())}});
    // A summary that is only whitespace counts as a failure, and history is kept.
    if (platform::unicode::trim(*summary).empty()) {
        log_record(Level::Warn, kHandoffTarget, "handoff returned empty summary; truncating");
        co_return HandoffOutcome::Failed;
    }

    std::vector<std::string> turn_users;
    // Kept user texts are moved out before clear. Doing it after the clear would index into an
    // empty history.
    for (std::size_t i : kept_user_messages(c.history, turn_start))
        turn_users.push_back(std::move(std::get<UserMessage>(c.history[i]).text));
    const std::size_t items_before = c.history.size();
    c.history.clear();

    std::vector<HookOutput> hooks;
    if (ctx.mcp) {
        HookCallInput input;
        input.time_limit = config.hook_timeout;
        input.manager = ctx.mcp;
        input.event = "_PostCompact";
        input.arguments = boost::json::object{};
        input.hook_servers = config.mcp_hook_servers;
        // Hooks run after the old history is gone and before the new one is built. Their output is
        // appended to the summary message.
        hooks = co_await run_hooks(std::move(input));
    }

    std::string text = "[Context Handoff]\n" + *summary;
    if (!hooks.empty()) {
        text += kPostCompactHeader;
        text += render_hook_outputs(hooks);
    }
    // The new history is a single summary message followed by the running turn's user messages, in
    // their original order.
    c.history.emplace_back(UserMessage{std::move(text)});
    for (auto& user : turn_users) c.history.emplace_back(UserMessage{std::move(user)});
    if (turn_users.size() > 1)
        log_record(Level::Info, kHandoffTarget,
                   "handoff keeps the running turn's " + std::to_string(turn_users.size()) + " user messages after the summary",
                   {{"session_id", ctx.session_id}});

    // The count increases only when a handoff completes, which also numbers the next handoff
    // prompt.
    ++c.handoff_count;
    log_record(Level::Info, kHandoffTarget,
               "handoff #" + std::to_string(c.handoff_count) + " (history " + std::to_string(items_before) + " -> " +
                   std::to_string(c.history.size()) + " items; " + std::to_string(size_before) + " -> " +
                   std::to_string(history_cost(c.history)) + " tokens)",
               {{"session_id", ctx.session_id}});
    co_return HandoffOutcome::Done;
}

// Returns how many messages were removed, or 0 when history already fits or nothing can go. Each
// cut ends just before a user message at or before keep_from, and at least one message always
// remains. For example, U A T U A with keep_from 3 removes the first three messages.
std::size_t truncate_history(std::vector<ChatMessage>& history, std::uint64_t max_bytes, std::size_t keep_from) {
    std::uint64_t total = history_bytes(history);
    if (total <= max_bytes) return 0;
    const std::size_t before = history.size();
    // Whole exchanges go, from the oldest up to the next User message, in one erase at the end.
    std::size_t cut = 0;
    while (history.size() - cut >= 2) {
        auto next_user = std::find_if(history.begin() + static_cast<std::ptrdiff_t>(cut) + 1, history.end(),
                                      [](const ChatMessage& m) { return std::holds_alternative<UserMessage>(m); });
        if (next_user == history.end()) break;
        const std::size_t stop = static_cast<std::size_t>(next_user - history.begin());
        if (stop > keep_from) break;
        for (std::size_t i = cut; i < stop; ++i) {
            const std::uint64_t n = message_cost(history[i], content_part_bytes);
            // The running total is reduced per message and clamped at 0, so the loop can stop as
            // soon as history fits.
            total = total > n ? total - n : 0;
        }
        cut = stop;
        if (total <= max_bytes) break;
    }
    if (cut == 0) return 0;
    // All removals happen in one erase, so later elements move only once.
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut));
    log_record(Level::Info, "zorv_agent::agent",
               "history truncated " + std::to_string(before) + " -> " + std::to_string(history.size()) + " items (" +
                   std::to_string(total) + " bytes)");
    return cut;
}

}  // namespace zorv::agent
