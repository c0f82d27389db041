// The OpenAI Responses API wire format (OpenAI, the Databricks gateway's OpenAI route and the
// ChatGPT subscription) and the rule for adding a prompt cache key to an OpenAI request.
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

// Never fails.
boost::json::object build_responses_request(const AgentConfig& config, std::string_view system_prompt,
                                            const std::vector<ChatMessage>& messages,
                                            const std::vector<ToolDefinition>& tools, std::string_view model,
                                            std::optional<Effort> effort);

std::expected<LlmResponse, AgentError> parse_responses_response(const boost::json::value& body);

// Adds "prompt_cache_key" (to a Responses or Chat Completions body) when a key is given and the
// provider is the ChatGPT subscription, or OpenAI on an OpenAI host. True when added.
bool add_prompt_cache_key(boost::json::object& body, const AgentConfig& config, std::optional<std::string_view> key);

// An image part as an input item part; a text part gives nothing.
std::optional<boost::json::object> responses_image_part(const ContentPart& part);

}  // namespace zorv::agent
