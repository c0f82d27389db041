// The turn loop's model request: the round's call raced against cancellation, with a keepalive
// notification every 30 seconds while it runs.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/records.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

inline constexpr std::chrono::seconds kKeepaliveInterval{30};
inline constexpr std::size_t kMaxToolCallsPerResponse = 64;
// 391 bytes.
inline constexpr std::string_view kContinuationText =
    "Your previous response reached the model's output token limit and was truncated. Any incomplete tool calls "
    "were discarded and were not run. Stop prolonged internal reasoning now. Use the available tools immediately: "
    "write a script or artifact to a file and run it in small, verifiable steps instead of emitting the entire "
    "solution inline. Continue the task concisely from the preserved text.";

struct ModelCancelled {
    friend bool operator==(ModelCancelled, ModelCancelled) = default;
};
using ModelOutcome = std::variant<std::expected<LlmResponse, AgentError>, ModelCancelled>;

// The model calls of the process's provider client: a round through the reasoning-effort fallback,
// with the session id as the prompt cache key; the summary with its own output limit.
CallModel provider_model_call();
Summarize provider_summary_call();

// The round's request through the context's model call, in the "llm" span. A raised cancellation
// flag wins over a finished request, which wins over a keepalive tick.
boost::asio::awaitable<ModelOutcome> call_model_with_keepalive(TurnContext& ctx,
                                                               const std::vector<ToolDefinition>& tools);

}  // namespace zorv::agent
