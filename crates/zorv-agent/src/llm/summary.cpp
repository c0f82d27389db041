// run_provider_request: the summary request of the context handoff, on the routes of the model
// call but with its own bodies: one instruction text, one input text, an output limit, no tools
// and no effort.
#include "anthropic.hpp"
#include "chat.hpp"
#include "responses.hpp"
#include "routes.hpp"

#include <zorv/agent/llm/requests.hpp>
#include <zorv/agent/models/model_capabilities.hpp>

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Parser = std::expected<LlmResponse, AgentError> (*)(const json::value&);

// Selects the OpenAI-style body shape: Chat Completions messages, or a Responses instructions and
// input pair.
enum class SummaryForm { Chat, Responses };

// Keeps a body together with the parser that matches its shape, so a body rebuilt after switching
// APIs switches its parser too.
struct SummaryBody {
    json::value body;
    Parser parser;
};

// Messages API shape: the instructions go in the top-level system member and the input goes as one
// text block in a single user message, with max_tokens carrying the limit.
json::object anthropic_summary_body(std::uint32_t limit, std::string_view instructions, std::string_view input,
                                    std::string_view model) {
    json::object text;
    text["type"] = "text";
    text["text"] = input;
    json::object user;
    user["role"] = "user";
    user["content"] = json::array{std::move(text)};
    json::object body;
    body["model"] = model;
    body["max_tokens"] = limit;
    body["system"] = instructions;
    body["messages"] = json::array{std::move(user)};
    return body;
}

// The Responses form uses max_output_tokens, with the instructions and a plain string input. The
// Chat form sends a system message and a user message, disables streaming and uses
// max_completion_tokens. Each form is paired with its own response parser.
SummaryBody build_summary_request_body(SummaryForm form, std::uint32_t limit, std::string_view instructions,
                                       std::string_view input, std::string_view model) {
    json::object body;
    body["model"] = model;
    if (form == SummaryForm::Responses) {
        body["max_output_tokens"] = limit;
        body["instructions"] = instructions;
        body["input"] = input;
        return {std::move(body), parse_responses_response};
    }
    json::object system;
    system["role"] = "system";
    system["content"] = instructions;
    json::object user;
    user["role"] = "user";
    user["content"] = input;
    body["stream"] = false;
    body["max_completion_tokens"] = limit;
    body["messages"] = json::array{std::move(system), std::move(user)};
    return {std::move(body), parse_chat_response};
}

// A transport error passes through unchanged; otherwise the result is the parser's error or the
// response text alone.
std::expected<std::string, AgentError> text_of(Parser parser, const JsonResult& answer) {
    if (!answer) return std::unexpected(answer.error());
    auto response = parser(*answer);
    if (!response) return std::unexpected(std::move(response.error()));
    return std::move(response->text);
}

}  // namespace

// Each provider case builds its body, sends it over that provider's route and extracts the text
// with the matching parser. The trailing error covers a provider value outside the enumeration.
asio::awaitable<std::expected<std::string, AgentError>> run_provider_request(const AgentConfig& config,
                                                                             ProviderClient& client,
                                                                             std::string_view model_id,
                                                                             std::uint32_t max_output_tokens,
                                                                             std::string_view instructions,
                                                                             std::string_view input) {
    switch (config.provider) {
    case Provider::Anthropic: {
        const json::value body = anthropic_summary_body(max_output_tokens, instructions, input, model_id);
        auto answer = co_await anthropic_exchange(client, config, body);
        co_return text_of(parse_anthropic_response, answer);
    }
    case Provider::OpenAi:
    case Provider::OpenAiSubscription:
    case Provider::Databricks: {
        // The API follows uses_responses_api. When a Chat attempt fails with an error that sets
        // the Responses switch, the body and path are rebuilt in Responses form and sent once
        // more, and the parser changes along with the body. For the subscription,
        // run_bearer_request ignores the path.
        const bool responses = uses_responses_api(client, config);
        SummaryBody summary = build_summary_request_body(responses ? SummaryForm::Responses : SummaryForm::Chat,
                                                         max_output_tokens, instructions, input, model_id);
        std::string_view path = responses ? "/responses" : "/chat/completions";
        auto answer = co_await run_bearer_request(client, config, summary.body, path, model_id);
        if (!answer && !responses && note_responses_api_required(client, config, answer.error())) {
            summary = build_summary_request_body(SummaryForm::Responses, max_output_tokens, instructions, input, model_id);
            path = "/responses";
            answer = co_await run_bearer_request(client, config, summary.body, path, model_id);
        }
        co_return text_of(summary.parser, answer);
    }
    case Provider::DatabricksV2: {
        // DatabricksV2 picks the wire route from the model's capability profile: Anthropic
        // Messages, OpenAI Responses, or otherwise the MLflow chat completions route, each under
        // the gateway prefix on the base URL. Anthropic-shaped bodies still go through the bearer
        // request here, not through anthropic_exchange.
        const CapabilityProfile profile = client.capabilities("databricks_v2", model_id);
        SummaryBody summary;
        std::string_view path;
        switch (profile.databricks_v2_wire_route) {
        case WireRoute::AnthropicMessages:
            summary = {anthropic_summary_body(max_output_tokens, instructions, input, model_id), parse_anthropic_response};
            path = "/ai-gateway/anthropic/v1/messages";
            break;
        case WireRoute::OpenAiResponses:
            summary = build_summary_request_body(SummaryForm::Responses, max_output_tokens, instructions, input, model_id);
            path = "/ai-gateway/openai/v1/responses";
            break;
        default:
            summary = build_summary_request_body(SummaryForm::Chat, max_output_tokens, instructions, input, model_id);
            path = "/ai-gateway/mlflow/v1/chat/completions";
            break;
        }
        auto answer = co_await run_bearer_request(client, config, summary.body, path, model_id);
        co_return text_of(summary.parser, answer);
    }
    case Provider::OpenRouter: {
        // OpenRouter uses the shared build_summary_request body and parses the answer as a Chat
        // Completions response.
        const json::value body = build_summary_request(model_id, instructions, input, max_output_tokens);
        auto answer = co_await openrouter_exchange(client, config, body);
        co_return text_of(parse_chat_response, answer);
    }
    }
    co_return std::unexpected(AgentError::llm("unknown provider"));
}

}  // namespace zorv::agent
