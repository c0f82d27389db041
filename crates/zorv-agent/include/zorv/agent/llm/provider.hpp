// The one model-provider client of the process: its HTTP client, the configured provider's
// credential source, and the state the provider layer keeps for the life of the process.
#pragma once

#include <zorv/agent/auth/auth.hpp>
#include <zorv/agent/auth/chatgpt.hpp>
#include <zorv/agent/config/config.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/secret.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

using TokenResult = std::expected<platform::SecretString, AgentError>;

// A provider credential: a bearer token, and a replacement once the provider rejected one. Shared
// by every request of the process.
class CredentialSource {
public:
    virtual ~CredentialSource() = default;
    // The token as the source holds it.
    virtual boost::asio::awaitable<TokenResult> current_token() = 0;
    // The token to send.
    virtual boost::asio::awaitable<TokenResult> token() = 0;
    // A token to try after `rejected` was refused; the same token when the source has nothing better.
    virtual boost::asio::awaitable<TokenResult> token_after_rejection(platform::SecretString rejected) = 0;
};

// A key or token fixed by the configuration.
class StaticCredential final : public CredentialSource {
public:
    explicit StaticCredential(platform::SecretString token) : token_(std::move(token)) {}
    boost::asio::awaitable<TokenResult> current_token() override;
    boost::asio::awaitable<TokenResult> token() override;
    boost::asio::awaitable<TokenResult> token_after_rejection(platform::SecretString rejected) override;

private:
    platform::SecretString token_;
};

// A Databricks workspace's OAuth sign-in: every operation asks for a token without a browser
// (intent headless); after a rejection the refused token is named, so it is never handed out again.
// A failure reads as its code's text, `Llm` for network_unavailable and lock_timeout, else `LlmAuth`.
class DatabricksOAuthCredential final : public CredentialSource {
public:
    explicit DatabricksOAuthCredential(std::shared_ptr<OAuthSession> session) : session_(std::move(session)) {}
    boost::asio::awaitable<TokenResult> current_token() override;
    boost::asio::awaitable<TokenResult> token() override;
    boost::asio::awaitable<TokenResult> token_after_rejection(platform::SecretString rejected) override;
    const std::shared_ptr<OAuthSession>& session() const { return session_; }

private:
    std::shared_ptr<OAuthSession> session_;
};

// The ChatGPT plan sign-in: the stored token while it has more than five minutes left; renewed
// when it has not, and after a rejection even before its recorded expiry.
class ChatGptPlanCredential final : public CredentialSource {
public:
    explicit ChatGptPlanCredential(std::shared_ptr<ChatGptCredentialStore> store) : store_(std::move(store)) {}
    boost::asio::awaitable<TokenResult> current_token() override;
    boost::asio::awaitable<TokenResult> token() override;
    boost::asio::awaitable<TokenResult> token_after_rejection(platform::SecretString rejected) override;
    const std::shared_ptr<ChatGptCredentialStore>& store() const { return store_; }

private:
    std::shared_ptr<ChatGptCredentialStore> store_;
};

// Makes the credential source of the configured provider: a static key (the Databricks providers
// when DATABRICKS_TOKEN is not empty), the Databricks OAuth sign-in of DATABRICKS_HOST otherwise, the
// ChatGPT plan store for the subscription. Tests replace it through this seam.
using CredentialFactory =
    std::function<std::expected<std::shared_ptr<CredentialSource>, AgentError>(const AgentConfig&)>;

std::expected<std::shared_ptr<CredentialSource>, AgentError> credential_source_for_provider(const AgentConfig& config);

// Set once a provider asks for the Responses API; never cleared.
class ResponsesApiSwitch {
public:
    bool required() const noexcept { return required_.load(std::memory_order_acquire); }
    // True when this call changed it.
    bool set() noexcept { return !required_.exchange(true, std::memory_order_acq_rel); }

private:
    std::atomic<bool> required_{false};
};

// The effort to send instead of a configured one that a provider rejected, by (model id, configured
// effort); nullopt inside means "send none". Written only by the effort fallback, never pruned.
class EffortMemo {
public:
    std::optional<std::optional<Effort>> lookup(std::string_view model, Effort configured) const;
    void store(std::string model, Effort configured, std::optional<Effort> effort);

private:
    mutable std::mutex mutex_;  // held for one lookup or one store, never across a request
    std::map<std::pair<std::string, Effort>, std::optional<Effort>> entries_;
};

// The origin of the ChatGPT-subscription backend ("/v1/responses" is appended): the sign-in's API
// resource without its "/v1", so that the service is named in one place.
inline constexpr std::string_view kChatGptPlanOrigin = kChatGptApiResourceUrl.substr(0, kChatGptApiResourceUrl.size() - 3);
static_assert(kChatGptApiResourceUrl.ends_with("/v1"));
// The subscription's usage settings page, named when its usage limit is reached.
inline constexpr std::string_view kChatGptUsageSettingsUrl = "https://chatgpt.com/codex/settings/usage";

struct ProviderClient {
    ProviderClient(Provider provider, platform::HttpClient http, std::shared_ptr<CredentialSource> credentials);

    Provider provider;
    platform::HttpClient http;
    std::shared_ptr<CredentialSource> credentials;

    // What the provider layer learns while the process runs.
    ResponsesApiSwitch responses_api_required;
    EffortMemo effort_memo;

    // Every wait of a model request (backoff, Retry-After, time limits) and every elapsed time.
    platform::Clock* clock = &platform::system_clock();
    // The capability lookup for effort clamping and the Databricks v2 routes: `resolve` by default.
    CapabilityResolver capabilities;
    // Tests point the subscription's requests at a fake; nothing outside the process can.
    std::string subscription_origin{kChatGptPlanOrigin};
};

// Connection timeout 10 s; redirects: none for the ChatGPT subscription, at most 10 otherwise.
platform::HttpClientOptions provider_http_options(Provider provider);

std::expected<std::shared_ptr<ProviderClient>, AgentError> new_provider_client(
    const AgentConfig& config, const CredentialFactory& credentials = credential_source_for_provider);

}  // namespace zorv::agent
