// What the model call and the summary request share about providers' routes: base URLs, provider
// labels, the API choice with the Responses switch, the bearer-token request of the OpenAI-style
// providers, and the OpenRouter exchange with its one credential replacement.
#pragma once

#include "attempts.hpp"

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/provider.hpp>

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

// The configured base URL without its trailing slashes.
std::string trimmed_base(std::string_view base_url);

// "anthropic", "openai" (also the subscription), "databricks", "databricks_v2", "openrouter".
std::string_view provider_label(Provider provider);
// The enumerator's name, as log records show the provider.
std::string_view provider_name(Provider provider);

// The Responses API once the process switched to it, else by OPENAI_COMPAT_API (auto: an OpenAI host).
bool uses_responses_api(const ProviderClient& client, const AgentConfig& config);

// The Responses switch after a failed Chat Completions exchange in auto mode: true when the error
// asks for the Responses API (the switch is then set, and its warning logged once per process).
bool note_responses_api_required(ProviderClient& client, const AgentConfig& config, const AgentError& error);

// The request of the OpenAI, ChatGPT-subscription and Databricks providers. The subscription
// streams under one overall deadline; the others run the attempts with the credential's token and,
// after an LlmAuth, once more with the token the source gives instead.
boost::asio::awaitable<JsonResult> run_bearer_request(ProviderClient& client, const AgentConfig& config,
                                                      const boost::json::value& body, std::string_view path,
                                                      std::string_view model);

// The OpenRouter exchange: the key from the credential source, and one replacement when the key is
// rejected ("401: static key rejected — update key in agent settings" when nothing better comes).
boost::asio::awaitable<JsonResult> openrouter_exchange(ProviderClient& client, const AgentConfig& config,
                                                       const boost::json::value& body);

// The Anthropic Messages exchange: the configured key and API version on every attempt.
boost::asio::awaitable<JsonResult> anthropic_exchange(ProviderClient& client, const AgentConfig& config,
                                                      const boost::json::value& body);

}  // namespace zorv::agent
