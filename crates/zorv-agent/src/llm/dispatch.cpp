// run_llm_request: one model request of a turn turned into one provider exchange.
#include "config/agent_log.hpp"
#include "anthropic.hpp"
#include "chat.hpp"
#include "responses.hpp"
#include "routes.hpp"

#include <zorv/agent/llm/requests.hpp>
#include <zorv/agent/models/model_capabilities.hpp>

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::Level;
using detail::log_record;

namespace {

using Parser = std::expected<LlmResponse, AgentError> (*)(const json::value&);

// Keeps the body, its path and the matching parser together, so the Responses fallback in
// exchange_by_provider can replace all three at once.
struct Exchange {
    json::object body;
    std::string_view path;
    Parser parser;
};

// Holds references and views into run_llm_request's arguments, so it is valid only while that call
// runs.
struct ModelRequest {
    const AgentConfig& config;
    std::optional<std::string_view> prompt_cache_key;
    std::string_view model;
    std::string_view system;
    const std::vector<ChatMessage>& messages;
    const std::vector<ToolDefinition>& tools;
    std::optional<Effort> effort;
    // When true, the effort is sent as given instead of being fitted to the model's profile.
    bool effort_is_final;
};

// The profile's supported efforts copied into a vector, the form nearest_supported_effort takes.
std::vector<Effort> supported_efforts(const ProviderClient& client, std::string_view label, std::string_view model) {
    const CapabilityProfile profile = client.capabilities(label, model);
    return {profile.supported_efforts.begin(), profile.supported_efforts.end()};
}

// The Chat Completions or Responses request of the OpenAI, subscription and Databricks providers;
// the effort is fitted to the model unless it is final.
Exchange openai_style_exchange(const ProviderClient& client, const ModelRequest& r, bool responses) {
    // The provider label is the key under which the capability profile is looked up for this
    // model.
    const std::string_view label = provider_label(r.config.provider);
    std::optional<Effort> effort = r.effort;
    if (responses) {
        // The Responses route fits the effort with nearest_supported_effort; the chat route below
        // uses openai_effort_for_model instead.
        if (effort && !r.effort_is_final)
            effort = nearest_supported_effort(r.model, *effort, supported_efforts(client, label, r.model));
        Exchange ex{build_responses_request(r.config, r.system, r.messages, r.tools, r.model, effort), "/responses",
                    parse_responses_response};
        // add_prompt_cache_key only adds the key for the subscription provider or for OpenAI on an
        // OpenAI host, so Databricks bodies never carry it.
        add_prompt_cache_key(ex.body, r.config, r.prompt_cache_key);
        return ex;
    }
    if (effort && !r.effort_is_final) effort = openai_effort_for_model(client.capabilities, label, r.model, *effort);
    Exchange ex{build_chat_request(r.config, r.system, r.messages, r.tools, r.model, effort), "/chat/completions",
                parse_chat_response};
    add_prompt_cache_key(ex.body, r.config, r.prompt_cache_key);
    return ex;
}

// The gateway's route follows the model's capability profile; no prompt cache key is sent.
Exchange databricks_v2_exchange(const ProviderClient& client, const ModelRequest& r) {
    // The profile is looked up under the fixed label "databricks_v2"; effort_is_final is not read
    // anywhere in this function.
    const CapabilityProfile profile = client.capabilities("databricks_v2", r.model);
    switch (profile.databricks_v2_wire_route) {
    case WireRoute::AnthropicMessages: {
        // The Anthropic route only passes the effort through drop_unsupported_low_effort; the two
        // OpenAI-style routes use databricks_v2_effort_for_model.
        const auto effort = drop_unsupported_low_effort(r.effort);
        return {build_anthropic_request(r.config, r.system, r.messages, r.tools, r.model, effort, "databricks_v2"),
                "/ai-gateway/anthropic/v1/messages", parse_anthropic_response};
    }
    case WireRoute::OpenAiResponses: {
        std::optional<Effort> effort;
        if (r.effort) effort = databricks_v2_effort_for_model(client.capabilities, *r.effort, r.model);
        return {build_responses_request(r.config, r.system, r.messages, r.tools, r.model, effort),
                "/ai-gateway/openai/v1/responses", parse_responses_response};
    }
    // Any other wire route goes to the MLflow Chat Completions path.
    default: {
        std::optional<Effort> effort;
        if (r.effort) effort = databricks_v2_effort_for_model(client.capabilities, *r.effort, r.model);
        return {build_chat_request(r.config, r.system, r.messages, r.tools, r.model, effort),
                "/ai-gateway/mlflow/v1/chat/completions", parse_chat_response};
    }
    }
}

// The error kinds whose message gets the model name prefixed on the databricks_v2 route.
bool takes_model_prefix(AgentError::Kind kind) {
    using K = AgentError::Kind;
    return kind == K::Llm || kind == K::LlmModelNotFound || kind == K::LlmContextExceeded || kind == K::LlmUnsupportedEffort;
}

// A transport or HTTP failure passes through unchanged; the parser runs only on a received JSON
// answer.
LlmResult parsed_by(Parser parser, const JsonResult& answer) {
    if (!answer) return std::unexpected(answer.error());
    return parser(*answer);
}

asio::awaitable<LlmResult> exchange_by_provider(ProviderClient& client, const ModelRequest& r) {
    const AgentConfig& config = r.config;
    switch (config.provider) {
    // The effort goes to the Anthropic builder as it stands; this branch neither fits it nor reads
    // effort_is_final.
    case Provider::Anthropic: {
        const json::value body =
            build_anthropic_request(config, r.system, r.messages, r.tools, r.model, r.effort, "anthropic");
        auto answer = co_await anthropic_exchange(client, config, body);
        co_return parsed_by(parse_anthropic_response, answer);
    }
    case Provider::OpenAi:
    case Provider::OpenAiSubscription:
    case Provider::Databricks: {
        const bool responses = uses_responses_api(client, config);
        Exchange ex = openai_style_exchange(client, r, responses);
        json::value body = std::move(ex.body);
        auto answer = co_await run_bearer_request(client, config, body, ex.path, r.model);
        // A failed chat request that note_responses_api_required accepts is rebuilt as a Responses
        // request and sent once more; replacing ex also switches the parser to match the second
        // answer.
        if (!answer && !responses && note_responses_api_required(client, config, answer.error())) {
            ex = openai_style_exchange(client, r, true);
            body = std::move(ex.body);
            answer = co_await run_bearer_request(client, config, body, ex.path, r.model);
        }
        co_return parsed_by(ex.parser, answer);
    }
    case Provider::DatabricksV2: {
        Exchange ex = databricks_v2_exchange(client, r);
        const json::value body = std::move(ex.body);
        auto answer = co_await run_bearer_request(client, config, body, ex.path, r.model);
        // For model "m1" an error "not found" becomes "(m1) not found".
        if (!answer && takes_model_prefix(answer.error().kind))
            answer.error().message = "(" + std::string(r.model) + ") " + answer.error().message;
        co_return parsed_by(ex.parser, answer);
    }
    case Provider::OpenRouter: {
        // The chat body is built without an effort; adapt_chat_request_for_openrouter then
        // receives the effort and the prompt_caching setting.
        json::object chat = build_chat_request(config, r.system, r.messages, r.tools, r.model, std::nullopt);
        adapt_chat_request_for_openrouter(chat, r.effort, r.model, config.prompt_caching);
        const json::value body = std::move(chat);
        auto answer = co_await openrouter_exchange(client, config, body);
        co_return parsed_by(parse_openrouter_response, answer);
    }
    }
    // Reached only when provider holds a value outside the enumerators handled above.
    co_return std::unexpected(AgentError::llm("unknown provider"));
}

// A count the provider reported, or "none".
platform::log::FieldValue count_field(const std::optional<std::uint64_t>& n) {
    if (n) return platform::log::FieldValue(*n);
    return platform::log::FieldValue("none");
}

// Other, and any value not listed, logs as "other".
std::string_view stop_word(LlmStopReason r) {
    switch (r) {
    case LlmStopReason::EndTurn: return "end_turn";
    case LlmStopReason::ToolUse: return "tool_use";
    case LlmStopReason::MaxTokens: return "max_tokens";
    case LlmStopReason::Refusal: return "refusal";
    case LlmStopReason::Other: break;
    }
    return "other";
}

}  // namespace

asio::awaitable<LlmResult> run_llm_request(ProviderClient& client, const AgentConfig& config,
                                           std::optional<std::string_view> prompt_cache_key, std::string_view model_id,
                                           std::string_view system, const std::vector<ChatMessage>& messages,
                                           const std::vector<ToolDefinition>& tools, std::optional<Effort> effort,
                                           bool effort_is_final) {
    // The start time is taken before the exchange, so the duration includes credential and network
    // time and any Responses retry.
    const auto started = client.clock->now();
    const ModelRequest request{config, prompt_cache_key, model_id, system, messages, tools, effort, effort_is_final};
    LlmResult result = co_await exchange_by_provider(client, request);
    // A failed request returns here, so it is never logged as completed.
    if (!result) co_return result;
    // When the provider names no served model, the requested id is recorded instead.
    if (!result->served_model) result->served_model = std::string(model_id);
    const auto duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(client.clock->now() - started).count();
    // The logged effort is the one passed in, before any fitting to the model, or "omitted" when
    // there is none.
    const std::string_view effort_text = effort ? effort_word(*effort) : std::string_view("omitted");
    log_record(Level::Info, "zorv_agent::llm", "llm: call completed",
               {{"model", model_id},
                {"provider", provider_name(config.provider)},
                {"thinking_effort", effort_text},
                {"duration_ms", duration_ms},
                {"input_tokens", count_field(result->usage.input_tokens)},
                {"cached_input_tokens", count_field(result->usage.cached_input_tokens)},
                {"output_tokens", count_field(result->usage.output_tokens)},
                {"stop", stop_word(result->stop_reason)}});
    co_return result;
}

}  // namespace zorv::agent
