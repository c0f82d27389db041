/*
 * Decides where each provider's credential comes from and builds the HTTP client and provider
 * client for a configuration. The keyed providers get a StaticCredential, which returns the
 * configured key on every request and from replace_token. Providers left without a key get a
 * SignInRequired source, whose every call fails with an auth error. new_provider_client creates
 * the HTTP client first and only then calls the injected credential factory, returning the first
 * error it meets.
 */
#include <zorv/agent/provider.hpp>

namespace zorv::agent {

namespace {

// Stands in for the sign-in kinds (Databricks OAuth, ChatGPT plan) until they are built: the agent
// still serves, and every use reports that the user must sign in.
class SignInRequired final : public CredentialSource {
public:
    explicit SignInRequired(std::string what) : what_(std::move(what)) {}
    // Both calls fail with llm_auth carrying the stored text, so callers see an auth failure
    // rather than a missing token.
    boost::asio::awaitable<std::expected<std::string, AgentError>> bearer_token() override {
        co_return std::unexpected(AgentError::llm_auth(what_));
    }
    boost::asio::awaitable<std::expected<std::string, AgentError>> replace_token(std::string) override {
        co_return std::unexpected(AgentError::llm_auth(what_));
    }

private:
    std::string what_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, AgentError>> StaticCredential::bearer_token() { co_return token_; }

// The offered replacement is ignored, and the configured key keeps being returned.
boost::asio::awaitable<std::expected<std::string, AgentError>> StaticCredential::replace_token(std::string) {
    co_return token_;
}

std::expected<std::shared_ptr<CredentialSource>, AgentError> credential_source_for_provider(const AgentConfig& cfg) {
    switch (cfg.provider) {
    // These three take the configured key without checking it, so an empty key is passed on as the
    // token.
    case Provider::Anthropic:
    case Provider::OpenAi:
    case Provider::OpenRouter: return std::make_shared<StaticCredential>(cfg.api_key);
    case Provider::Databricks:
    case Provider::DatabricksV2:
        // A non-empty key is used as is; only an empty one falls through to the sign-in source.
        if (!cfg.api_key.empty()) return std::make_shared<StaticCredential>(cfg.api_key);
        return std::make_shared<SignInRequired>("Databricks OAuth sign-in is not available in this build");
    case Provider::OpenAiSubscription:
        return std::make_shared<SignInRequired>("ChatGPT plan sign-in is not available in this build");
    }
    // Reached only for a provider value outside the listed enumerators.
    return std::unexpected(AgentError::llm("unknown provider"));
}

platform::HttpClientOptions provider_http_options(Provider provider) {
    platform::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    // Connecting times out after 10 seconds; up to 10 redirects are followed, except for
    // OpenAiSubscription, which follows none.
    o.max_redirects = provider == Provider::OpenAiSubscription ? 0 : 10;
    return o;
}

std::expected<std::shared_ptr<ProviderClient>, AgentError> new_provider_client(const AgentConfig& config,
                                                                               const CredentialFactory& credentials) {
    // The HTTP client is built before the credential factory is called, so a client failure means
    // the factory is never asked.
    auto http = platform::HttpClient::create(provider_http_options(config.provider));
    if (!http) return std::unexpected(AgentError::llm("http: " + http.error().message));
    auto source = credentials(config);
    if (!source) return std::unexpected(source.error());
    auto client = std::make_shared<ProviderClient>(ProviderClient{config.provider, std::move(*http), std::move(*source)});
    return client;
}

}  // namespace zorv::agent
