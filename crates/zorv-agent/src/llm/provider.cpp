/*
 * Supplies the provider layer's credentials, its per-model effort memory and the construction of a
 * ProviderClient. credential_source_for_provider picks a fixed key, a Databricks OAuth session or
 * the ChatGPT credential store from the configuration. new_provider_client builds the HTTP client
 * with per-provider options, asks the credential factory for a source and joins both into a
 * ProviderClient whose capability lookup defaults to resolve. EffortMemo is a mutex-guarded map
 * from (model, configured effort) to the effort that was actually accepted.
 */
#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/agent/llm/provider.hpp>

namespace zorv::agent {

// A fixed key is returned unchanged by all three calls, including after the provider rejected it.
boost::asio::awaitable<TokenResult> StaticCredential::current_token() { co_return token_; }

boost::asio::awaitable<TokenResult> StaticCredential::token() { co_return token_; }

boost::asio::awaitable<TokenResult> StaticCredential::token_after_rejection(platform::SecretString) { co_return token_; }

namespace {

// A FailureCode becomes an AgentError through failure_error; a token is moved out as it is.
TokenResult oauth_result(std::expected<platform::SecretString, FailureCode> result) {
    if (!result) return std::unexpected(failure_error(result.error()));
    return std::move(*result);
}

}  // namespace

// current_token and token make the same call: no refused token, headless intent.
boost::asio::awaitable<TokenResult> DatabricksOAuthCredential::current_token() {
    co_return oauth_result(co_await oauth_access_token(session_, std::nullopt, AttemptIntent::Headless));
}

boost::asio::awaitable<TokenResult> DatabricksOAuthCredential::token() {
    co_return oauth_result(co_await oauth_access_token(session_, std::nullopt, AttemptIntent::Headless));
}

// The refused token is handed to oauth_access_token, unlike the other two calls, which pass
// nullopt.
boost::asio::awaitable<TokenResult> DatabricksOAuthCredential::token_after_rejection(platform::SecretString rejected) {
    std::optional<platform::SecretString> refused(std::move(rejected));
    co_return oauth_result(co_await oauth_access_token(session_, std::move(refused), AttemptIntent::Headless));
}

boost::asio::awaitable<TokenResult> ChatGptPlanCredential::current_token() {
    co_return co_await refresh_chatgpt(store_, std::nullopt);
}

// Simply delegates to current_token, so both ask refresh_chatgpt with no refused token.
boost::asio::awaitable<TokenResult> ChatGptPlanCredential::token() { co_return co_await current_token(); }

boost::asio::awaitable<TokenResult> ChatGptPlanCredential::token_after_rejection(platform::SecretString rejected) {
    std::optional<platform::SecretString> refused(std::move(rejected));
    co_return co_await refresh_chatgpt(store_, std::move(refused));
}

// Databricks providers use a configured api_key when it is non-empty; only an empty key leads to
// an OAuth session built from base_url.
std::expected<std::shared_ptr<CredentialSource>, AgentError> credential_source_for_provider(const AgentConfig& cfg) {
    switch (cfg.provider) {
    case Provider::Anthropic:
    case Provider::OpenAi:
    case Provider::OpenRouter: return std::make_shared<StaticCredential>(cfg.api_key);
    case Provider::Databricks:
    case Provider::DatabricksV2: {
        if (!cfg.api_key.empty()) return std::make_shared<StaticCredential>(cfg.api_key);
        auto session = new_oauth_session_default(databricks_oauth_config(cfg.base_url, std::nullopt));
        if (!session) return std::unexpected(session.error());
        return std::make_shared<DatabricksOAuthCredential>(std::move(*session));
    }
    case Provider::OpenAiSubscription: {
        auto store = open_chatgpt_credential_store(std::nullopt);
        if (!store) return std::unexpected(store.error());
        return std::make_shared<ChatGptPlanCredential>(std::move(*store));
    }
    }
    // Reached only when provider holds a value outside the enumerators handled above.
    return std::unexpected(AgentError::llm("unknown provider"));
}

// The outer optional is empty when nothing is stored; a stored inner nullopt means that no effort
// should be sent for this model and configured effort.
std::optional<std::optional<Effort>> EffortMemo::lookup(std::string_view model, Effort configured) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::pair<std::string, Effort>(std::string(model), configured));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// A later store for the same (model, configured) pair overwrites the earlier one.
void EffortMemo::store(std::string model, Effort configured, std::optional<Effort> effort) {
    std::lock_guard lock(mutex_);
    entries_[std::pair<std::string, Effort>(std::move(model), configured)] = effort;
}

// capabilities is a member that defaults to resolve, so callers can replace the profile lookup.
ProviderClient::ProviderClient(Provider p, platform::HttpClient h, std::shared_ptr<CredentialSource> c)
    : provider(p), http(std::move(h)), credentials(std::move(c)),
      capabilities([](std::string_view label, std::string_view model) { return resolve(label, model); }) {}

// Every provider gets a 10-second connect timeout; only OpenAiSubscription is refused redirects
// (0), the others allow 10.
platform::HttpClientOptions provider_http_options(Provider provider) {
    platform::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.max_redirects = provider == Provider::OpenAiSubscription ? 0 : 10;
    return o;
}

// The HTTP client is created first, so a failing credential factory is reached only once HTTP
// setup has succeeded.
std::expected<std::shared_ptr<ProviderClient>, AgentError> new_provider_client(const AgentConfig& config,
                                                                               const CredentialFactory& credentials) {
    auto http = platform::HttpClient::create(provider_http_options(config.provider));
    // An HTTP setup error is reported as an Llm error with its message prefixed by "http: ".
    if (!http) return std::unexpected(AgentError::llm("http: " + http.error().message));
    auto source = credentials(config);
    if (!source) return std::unexpected(source.error());
    return std::make_shared<ProviderClient>(config.provider, std::move(*http), std::move(*source));
}

}  // namespace zorv::agent
