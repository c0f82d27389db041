// call_llm_with_effort_retry: the turn loop's entry, retrying a rejected reasoning effort with a
// level the provider names and finally with none, and remembering the substitute per model.
#include "config/agent_log.hpp"
#include "classify.hpp"

#include <zorv/agent/llm/requests.hpp>

#include <algorithm>

namespace zorv::agent {

namespace asio = boost::asio;
using detail::Level;
using detail::log_record;

namespace {

std::string_view effort_text(std::optional<Effort> e) { return e ? effort_word(*e) : std::string_view("omitted"); }

// The effort after `rejected` was refused: a level the provider named and not yet tried, or none
// after the second refusal (or when it named nothing new).
std::optional<Effort> next_effort(std::string_view model, Effort rejected, std::string_view error_text,
                                  const std::vector<Effort>& tried) {
    std::vector<Effort> remaining = supported_efforts_from_error(error_text, rejected);
    std::erase_if(remaining, [&](Effort e) { return std::find(tried.begin(), tried.end(), e) != tried.end(); });
    if (remaining.empty() || tried.size() > 1) return std::nullopt;
    return nearest_supported_effort(model, rejected, remaining);
}

}  // namespace

asio::awaitable<LlmResult> call_llm_with_effort_retry(ProviderClient& client, const AgentConfig& config,
                                                      std::optional<std::string_view> prompt_cache_key,
                                                      std::string_view model_id, std::string_view system,
                                                      const std::vector<ChatMessage>& messages,
                                                      const std::vector<ToolDefinition>& tools) {
    // The subscription takes the effort as it stands; the other routes fit it to the model.
    bool effort_is_final = config.provider == Provider::OpenAiSubscription;
    if (!config.thinking_effort)
        co_return co_await run_llm_request(client, config, prompt_cache_key, model_id, system, messages, tools,
                                           std::nullopt, effort_is_final);

    const Effort configured = *config.thinking_effort;
    std::optional<Effort> effort = configured;
    if (auto remembered = client.effort_memo.lookup(model_id, configured)) {
        effort = *remembered;
        effort_is_final = true;
    }
    std::vector<Effort> tried;
    for (;;) {
        LlmResult result = co_await run_llm_request(client, config, prompt_cache_key, model_id, system, messages, tools,
                                                    effort, effort_is_final);
        if (result || result.error().kind != AgentError::Kind::LlmUnsupportedEffort || !effort) co_return result;

        const Effort rejected = *effort;
        tried.push_back(rejected);
        const std::optional<Effort> next = next_effort(model_id, rejected, result.error().message, tried);
        log_record(Level::Warn, "zorv_agent::llm", "llm: provider rejected the reasoning effort; retrying with a supported level",
                   {{"model", model_id}, {"rejected", effort_word(rejected)}, {"retry_with", effort_text(next)}});
        client.effort_memo.store(std::string(model_id), configured, next);
        effort = next;
        effort_is_final = true;
    }
}

}  // namespace zorv::agent
