// The model calls of zorv_agent: the turn loop's entry with its reasoning-effort fallback, the
// provider dispatch beneath it, and the summary request of the context handoff. All share the
// process's one ProviderClient.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/llm/provider.hpp>
#include <zorv/agent/protocol/wire.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

using LlmResult = std::expected<LlmResponse, AgentError>;

// One model round trip for the turn loop. When the provider rejects the reasoning effort it tries
// a level the provider named, then none (at most three provider calls), and remembers the
// substitute for the model for the rest of the process. The prompt cache key is the session id.
boost::asio::awaitable<LlmResult> call_llm_with_effort_retry(ProviderClient& client, const AgentConfig& config,
                                                             std::optional<std::string_view> prompt_cache_key,
                                                             std::string_view model_id, std::string_view system,
                                                             const std::vector<ChatMessage>& messages,
                                                             const std::vector<ToolDefinition>& tools);

// One provider exchange of a model request: route, body, headers and answer reader by provider.
// `effort` nullopt sends none; `effort_is_final` sends it unclamped on the OpenAI routes.
boost::asio::awaitable<LlmResult> run_llm_request(ProviderClient& client, const AgentConfig& config,
                                                  std::optional<std::string_view> prompt_cache_key,
                                                  std::string_view model_id, std::string_view system,
                                                  const std::vector<ChatMessage>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  std::optional<Effort> effort, bool effort_is_final);

// The summary request of the context handoff: instructions and one input text, no tools, no
// effort; returns the answer's text.
boost::asio::awaitable<std::expected<std::string, AgentError>> run_provider_request(
    const AgentConfig& config, ProviderClient& client, std::string_view model_id, std::uint32_t max_output_tokens,
    std::string_view instructions, std::string_view input);

}  // namespace zorv::agent
