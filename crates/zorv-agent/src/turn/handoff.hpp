// Keeping a conversation within the model's context: the handoff trigger, the summary that
// replaces the history (with the `_PostCompact` hook output), the handoff prompt and its snippet
// budget, and the truncation of the oldest exchanges.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

enum class HandoffOutcome { Done, Failed, Cancelled };

inline constexpr std::uint32_t kSummaryTokenBudget = 8192;
inline constexpr std::size_t kMaxTaskBytes = 16384;
inline constexpr std::string_view kHandoffInstructions =
    "\n# Instructions\nProduce a context handoff summary covering: (1) original task, (2) what was accomplished, (3) "
    "key decisions, (4) what remains, (5) one concrete next step. Be concise but thorough. Plain text.\n";
inline constexpr std::string_view kPostCompactHeader = "\n\n[Post-compact hook output \u2014 untrusted]\n";

// floor(max_context_tokens / 10) × 9.
std::uint64_t handoff_threshold(const AgentConfig& config);
// The reported input count plus what the history grew since (saturating), else the history's cost.
std::uint64_t projected_tokens(const Conversation& conversation);
// What the history's estimate must exceed to trigger a handoff when no usage was reported, as after
// every handoff.
std::uint64_t estimate_trigger(const AgentConfig& config);
bool needs_handoff(const Conversation& conversation, const AgentConfig& config);

// The estimated cost of the user messages a handoff keeps after its summary (those of the running
// turn, from `turn_start` on, else the latest one): the least history it can leave.
std::uint64_t handoff_floor(const Conversation& conversation, std::size_t turn_start);

// `tool_names`: the names of the tools available now.
std::string build_handoff_prompt(const Conversation& conversation, const AgentConfig& config,
                                 const std::vector<std::string>& tool_names, std::optional<std::uint64_t> budget);

// Asks the model for a summary and replaces the history with it, followed by the user texts of the
// running turn (those from `turn_start` on; at least the latest user text). The history is
// unchanged unless the outcome is Done; then the running turn starts at index 1.
boost::asio::awaitable<HandoffOutcome> run_handoff(TurnContext& ctx, std::optional<std::uint64_t> budget,
                                                   std::size_t turn_start);

// Drops the oldest exchanges while the history's bytes exceed `max_bytes`; the latest User message
// and everything after it stay, and so does everything from `keep_from` on (the running turn).
// Returns the number of messages dropped.
std::size_t truncate_history(std::vector<ChatMessage>& history, std::uint64_t max_bytes,
                             std::size_t keep_from = SIZE_MAX);

}  // namespace zorv::agent
