// The OpenAI Chat Completions wire format (OpenAI-compatible services, Databricks chat), its
// OpenRouter form, and the body of the handoff summary request.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/protocol/wire.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

// Never fails: every field is copied as it stands.
boost::json::object build_chat_request(const AgentConfig& config, std::string_view system_prompt,
                                       const std::vector<ChatMessage>& messages,
                                       const std::vector<ToolDefinition>& tools, std::string_view model,
                                       std::optional<Effort> effort);

// An image part as a Chat Completions content part.
boost::json::object chat_image_part(const ImagePart& image);

// Reads a parsed answer; every failure is AgentError::Llm.
std::expected<LlmResponse, AgentError> parse_chat_response(const boost::json::value& body);

// Rewrites a body of build_chat_request (built with no effort) for OpenRouter: max_tokens,
// reasoning effort, and cache markers for "anthropic/" models when caching is on.
void adapt_chat_request_for_openrouter(boost::json::object& body, std::optional<Effort> effort,
                                       std::string_view model, bool prompt_caching);

// parse_chat_response, keeping the answer's reasoning_details as provider content.
std::expected<LlmResponse, AgentError> parse_openrouter_response(const boost::json::value& body);

boost::json::object build_summary_request(std::string_view model, std::string_view instructions,
                                          std::string_view transcript, std::uint32_t reasoning_budget);

// The summary request's instructions, with its visible-summary budget of 8192 tokens.
const std::string& handoff_summary_instructions();

// A deep copy; an object loses its "model" key.
boost::json::value without_model(const boost::json::value& body);

}  // namespace zorv::agent
