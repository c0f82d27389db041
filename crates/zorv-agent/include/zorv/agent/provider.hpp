// The one model-provider client of the process: its HTTP client and the configured provider's
// credential source.
#pragma once

#include <zorv/agent/config.hpp>
#include <zorv/agent/wire.hpp>
#include <zorv/platform/http.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

// A provider credential: a bearer token, and a replacement once the provider rejected one.
class CredentialSource {
public:
    virtual ~CredentialSource() = default;
    virtual boost::asio::awaitable<std::expected<std::string, AgentError>> bearer_token() = 0;
    virtual boost::asio::awaitable<std::expected<std::string, AgentError>> replace_token(std::string rejected) = 0;
};

// A key or token fixed by the configuration.
class StaticCredential final : public CredentialSource {
public:
    explicit StaticCredential(std::string token) : token_(std::move(token)) {}
    boost::asio::awaitable<std::expected<std::string, AgentError>> bearer_token() override;
    boost::asio::awaitable<std::expected<std::string, AgentError>> replace_token(std::string rejected) override;

private:
    std::string token_;
};

// Makes the credential source of the configured provider; the sign-in subsystem supplies the OAuth
// and ChatGPT-plan kinds through this seam.
using CredentialFactory =
    std::function<std::expected<std::shared_ptr<CredentialSource>, AgentError>(const AgentConfig&)>;

std::expected<std::shared_ptr<CredentialSource>, AgentError> credential_source_for_provider(const AgentConfig& config);

struct ProviderClient {
    Provider provider = Provider::Anthropic;
    platform::HttpClient http;
    std::shared_ptr<CredentialSource> credentials;
};

// Connection timeout 10 s; redirects: none for the ChatGPT subscription, at most 10 otherwise.
platform::HttpClientOptions provider_http_options(Provider provider);

std::expected<std::shared_ptr<ProviderClient>, AgentError> new_provider_client(
    const AgentConfig& config, const CredentialFactory& credentials = credential_source_for_provider);

}  // namespace zorv::agent
