/*
 * Routes a prepared request body to each provider's endpoint and handles its credentials. The
 * ChatGPT subscription goes through the subscription module's streamed request, under one deadline
 * over the whole call. The other OpenAI-style providers and Databricks build a URL from the
 * trimmed base, fetch a bearer token and, after an LlmAuth failure, retry once with the token the
 * credential source gives after the rejection. OpenRouter does the same but fails outright when
 * the source returns the rejected key unchanged. Anthropic sends its key and version headers
 * through the shared retry helper. The choice between Responses and Chat Completions reads the
 * client's responses_api_required switch, which note_responses_api_required sets.
 */
#include "routes.hpp"

#include "chat.hpp"
#include "classify.hpp"
#include "subscription.hpp"

#include <zorv/platform/async.hpp>

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Converts seconds to the clock's duration without overflowing. Any limit at or above the largest
// whole number of seconds that Clock::duration can hold becomes Clock::duration::max(), so a huge
// configured timeout sets no effective deadline.
platform::Clock::duration clock_limit(std::chrono::seconds s) {
    constexpr auto kMost = std::chrono::duration_cast<std::chrono::seconds>(platform::Clock::duration::max());
    return s >= kMost ? platform::Clock::duration::max() : std::chrono::duration_cast<platform::Clock::duration>(s);
}

// Only the subscription's fixed endpoint, under one deadline over token, sends and stream.
asio::awaitable<JsonResult> run_plan_request_under_deadline(ProviderClient& client, const AgentConfig& config,
                                                     const json::value& body) {
    // The subscription ignores the configured base URL and the caller's path, and the body is
    // first rewritten into the form the subscription backend takes.
    std::string url = client.subscription_origin + "/v1/responses";
    const json::value adapted = subscription_request_body(body);
    // with_timeout races the whole streamed request (token fetch, up to two sends and the stream
    // read) against one limit. An empty result means the deadline elapsed first.
    auto raced = co_await platform::with_timeout(*client.clock, clock_limit(config.llm_timeout),
                                                 stream_plan_request(std::move(url), client, config, adapted));
    if (!raced) co_return std::unexpected(AgentError::llm("ChatGPT plan request deadline exceeded"));
    co_return std::move(*raced);
}

}  // namespace

std::string trimmed_base(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

// Two enumerators share "openai", so this label cannot tell the subscription from plain OpenAI.
// The final return covers a value outside the enumeration.
std::string_view provider_label(Provider provider) {
    switch (provider) {
    case Provider::Anthropic: return "anthropic";
    case Provider::OpenAi:
    case Provider::OpenAiSubscription: return "openai";
    case Provider::Databricks: return "databricks";
    case Provider::DatabricksV2: return "databricks_v2";
    case Provider::OpenRouter: return "openrouter";
    }
    return "openai";
}

// Unlike provider_label, each enumerator gets its own name here. An out-of-range value falls back
// to "OpenAi".
std::string_view provider_name(Provider provider) {
    switch (provider) {
    case Provider::Anthropic: return "Anthropic";
    case Provider::OpenAi: return "OpenAi";
    case Provider::OpenAiSubscription: return "OpenAiSubscription";
    case Provider::Databricks: return "Databricks";
    case Provider::DatabricksV2: return "DatabricksV2";
    case Provider::OpenRouter: return "OpenRouter";
    }
    return "OpenAi";
}

// A switch recorded after an earlier failure overrides the configuration, so even an explicit Chat
// setting uses Responses once the switch is set. In Auto mode, only an OpenAI host selects
// Responses.
bool uses_responses_api(const ProviderClient& client, const AgentConfig& config) {
    if (client.responses_api_required.required()) return true;
    switch (config.openai_api) {
    case OpenAiApi::Responses: return true;
    case OpenAiApi::Chat: return false;
    case OpenAiApi::Auto: return is_openai_host(config.base_url);
    }
    return false;
}

// The message is inspected only in Auto mode and only for a plain Llm error. Explicit Chat,
// explicit Responses and every other error kind return false without touching the switch.
bool note_responses_api_required(ProviderClient& client, const AgentConfig& config, const AgentError& error) {
    if (config.openai_api != OpenAiApi::Auto || error.kind != AgentError::Kind::Llm) return false;
    return note_responses_api_required(client.responses_api_required, std::string_view(error.message));
}

asio::awaitable<JsonResult> run_bearer_request(ProviderClient& client, const AgentConfig& config,
                                               const json::value& body, std::string_view path, std::string_view model) {
    if (config.provider == Provider::OpenAiSubscription) co_return co_await run_plan_request_under_deadline(client, config, body);

    const std::string base = trimmed_base(config.base_url);
    std::string url;
    json::value without;
    const json::value* sent = &body;
    // Databricks serving endpoints name the model in the URL: model "m1" gives base +
    // "/serving-endpoints/m1/invocations". The model member is removed from a copy held in
    // `without`, and `sent` points at that copy for the rest of the coroutine.
    if (config.provider == Provider::Databricks) {
        url = base + "/serving-endpoints/" + std::string(model) + "/invocations";
        without = without_model(body);
        sent = &without;
    } else {
        url = base + std::string(path);
    }

    auto token = co_await client.credentials->token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto result = co_await run_bearer_attempts(client, url, *token, *sent, config.llm_timeout);
    // Only an LlmAuth failure earns a second round; success and every other error are returned as
    // they are. The attempts made with the renewed token are final, even if they fail on auth
    // again.
    if (result || result.error().kind != AgentError::Kind::LlmAuth) co_return result;
    auto renewed = co_await client.credentials->token_after_rejection(std::move(*token));
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    co_return co_await run_bearer_attempts(client, std::move(url), *renewed, *sent, config.llm_timeout);
}

asio::awaitable<JsonResult> openrouter_exchange(ProviderClient& client, const AgentConfig& config,
                                                const json::value& body) {
    const std::string url = trimmed_base(config.base_url) + "/chat/completions";
    auto key = co_await client.credentials->token();
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto result = co_await run_openrouter_request(config.llm_timeout, client, url, body, *key);
    if (result || result.error().kind != AgentError::Kind::LlmAuth) co_return result;
    auto replacement = co_await client.credentials->token_after_rejection(*key);
    if (!replacement) co_return std::unexpected(std::move(replacement.error()));
    // When the source hands back the same key that was just rejected, retrying would only repeat
    // the 401, so the call fails with a message asking for a new key.
    if (*replacement == *key)
        co_return std::unexpected(AgentError::llm_auth("401: static key rejected \u2014 update key in agent settings"));
    co_return co_await run_openrouter_request(config.llm_timeout, client, url, body, *replacement);
}

// There is no credential source or renewal here: the configured key and version travel as headers
// on every attempt that send_with_retries makes.
asio::awaitable<JsonResult> anthropic_exchange(ProviderClient& client, const AgentConfig& config,
                                               const json::value& body) {
    RouteHeaders headers;
    headers.push_back(RouteHeader{"x-api-key", config.api_key});
    headers.push_back(RouteHeader{"anthropic-version", platform::SecretString(std::string_view(config.anthropic_version))});
    co_return co_await send_with_retries(client, trimmed_base(config.base_url) + "/v1/messages", std::move(headers), body,
                                         config.llm_timeout);
}

}  // namespace zorv::agent
