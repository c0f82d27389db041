// What enters a turn's conversation and when a turn may end: steer messages drained between
// requests, the publish check and the reply reminder, the end-of-turn warnings, images removed
// after a refusal, and hook output written as tool calls the model made itself.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/mcp/mcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv::agent {

// 349 bytes.
inline constexpr std::string_view kReplyReminder =
    "You are about to end this turn without calling `zorv messages send`. Your assistant text and reasoning are "
    "never shown to anyone \u2014 if you did work, found an answer, or hit a blocker that someone is waiting on, it "
    "exists only if you publish it. If you already posted, or if silence is genuinely correct for this turn, ignore "
    "this and end your turn.";
inline constexpr std::string_view kReminderServerName = "zorv-agent";
// 206 bytes.
inline constexpr std::string_view kImageRemovedNote =
    "The current model does not support image input. The image was removed from conversation history so this turn "
    "can continue. Use a text-based inspection tool or ask the user for a textual description instead.";

// One steer message into the history as a User message, unless it cannot be rendered or is blank
// (dropped with a log record). True when appended.
bool append_steer_message(const SteerPrompt& prompt, std::vector<ChatMessage>& history);

// Moves every steer message waiting now into the history as a User message; unrenderable and
// blank ones are dropped with a log record. Returns how many were appended.
std::size_t drain_steer_messages(SteerChannel::Receiver& queue, std::vector<ChatMessage>& history);

// A routed, callable `…__shell` call whose string "command" holds "messages send" or "reactions add".
bool is_publish_attempt(const ToolCall& call, const McpManager* manager);

// Warns about a turn that ended with neither a publish attempt nor visible text.
void log_turn_end_diagnostics(bool publish_attempted, bool final_text_blank, std::optional<std::uint64_t> output_tokens,
                              LlmStopReason stop);

// Strips every non-text part from tool results; each changed result becomes an error ending with
// the note. Returns the number of parts removed.
std::size_t remove_unsupported_images(std::vector<ChatMessage>& history);

// Each output as an Assistant message with one call "<server>__<event>" and its Tool result
// {"hook","server","text"}; ids are unique within the process.
void inject_hook_outputs(std::vector<ChatMessage>& history, std::string_view event,
                         const std::vector<HookOutput>& outputs);

std::string_view to_string(LlmStopReason stop);

}  // namespace zorv::agent
