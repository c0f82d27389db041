#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/agent/llm/provider.hpp>

namespace zorv::agent {

namespace {

// Stands in for the sign-in kinds (Databricks OAuth, ChatGPT plan) until they are built: the agent
// still serves, and every use reports that the user must sign in.
class SignInRequired final : public CredentialSource {
public:
    explicit SignInRequired(std::string what) : what_(std::move(what)) {}
    boost::asio::awaitable<TokenResult> token() override { co_return std::unexpected(AgentError::llm_auth(what_)); }
    boost::asio::awaitable<TokenResult> token_after_rejection(platform::SecretString) override {
        co_return std::unexpected(AgentError::llm_auth(what_));
    }

private:
    std::string what_;
};

}  // namespace

boost::asio::awaitable<TokenResult> StaticCredential::token() { co_return token_; }

boost::asio::awaitable<TokenResult> StaticCredential::token_after_rejection(platform::SecretString) { co_return token_; }

std::expected<std::shared_ptr<CredentialSource>, AgentError> credential_source_for_provider(const AgentConfig& cfg) {
    switch (cfg.provider) {
    case Provider::Anthropic:
    case Provider::OpenAi:
    case Provider::OpenRouter: return std::make_shared<StaticCredential>(cfg.api_key);
    case Provider::Databricks:
    case Provider::DatabricksV2:
        if (!cfg.api_key.empty()) return std::make_shared<StaticCredential>(cfg.api_key);
        return std::make_shared<SignInRequired>("Databricks OAuth sign-in is not available in this build");
    case Provider::OpenAiSubscription:
        return std::make_shared<SignInRequired>("ChatGPT plan sign-in is not available in this build");
    }
    return std::unexpected(AgentError::llm("unknown provider"));
}

std::optional<std::optional<Effort>> EffortMemo::lookup(std::string_view model, Effort configured) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::pair<std::string, Effort>(std::string(model), configured));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void EffortMemo::store(std::string model, Effort configured, std::optional<Effort> effort) {
    std::lock_guard lock(mutex_);
    entries_[std::pair<std::string, Effort>(std::move(model), configured)] = effort;
}

ProviderClient::ProviderClient(Provider p, platform::HttpClient h, std::shared_ptr<CredentialSource> c)
    : provider(p), http(std::move(h)), credentials(std::move(c)),
      capabilities([](std::string_view label, std::string_view model) { return resolve(label, model); }) {}

platform::HttpClientOptions provider_http_options(Provider provider) {
    platform::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.max_redirects = provider == Provider::OpenAiSubscription ? 0 : 10;
    return o;
}

std::expected<std::shared_ptr<ProviderClient>, AgentError> new_provider_client(const AgentConfig& config,
                                                                               const CredentialFactory& credentials) {
    auto http = platform::HttpClient::create(provider_http_options(config.provider));
    if (!http) return std::unexpected(AgentError::llm("http: " + http.error().message));
    auto source = credentials(config);
    if (!source) return std::unexpected(source.error());
    return std::make_shared<ProviderClient>(config.provider, std::move(*http), std::move(*source));
}

}  // namespace zorv::agent
