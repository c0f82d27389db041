// The Anthropic Messages wire format, for the direct provider and the Databricks gateway route.
// Each answer's content items are kept verbatim and sent back unchanged in later requests.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/protocol/wire.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

inline constexpr std::size_t kMaxAnthropicToolCalls = 64;

// `capability_provider` names the capability lookup of the thinking settings: "anthropic", or
// "databricks_v2" on the gateway route. Never fails.
boost::json::object build_anthropic_request(const AgentConfig& config, std::string_view system_prompt,
                                            const std::vector<ChatMessage>& messages,
                                            const std::vector<ToolDefinition>& tools, std::string_view model,
                                            std::optional<Effort> effort, std::string_view capability_provider);

std::expected<LlmResponse, AgentError> parse_anthropic_response(const boost::json::value& body);

}  // namespace zorv::agent
