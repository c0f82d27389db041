// The ChatGPT plan sign-in: the credential file another application leaves, its store, and the
// renewal of its access token under a cross-process lock.
#pragma once

#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/secret.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

// The two services the sign-in speaks to, fixed here and nowhere else: the https origin of the
// ChatGPT sign-in service, and the OpenAI API's version-1 root, sent as the renewal's resource.
inline constexpr std::string_view kChatGptSignInUrl = "https://auth.openai.com";
inline constexpr std::string_view kChatGptApiResourceUrl = "https://api.openai.com/v1";

inline constexpr std::string_view kChatGptRequiredScope = "chatgpt.tokens.use.direct";

// Tests give loopback URLs in-process; nothing outside the process can change them.
struct ChatGptServices {
    ChatGptServices() {}
    std::string sign_in_url{kChatGptSignInUrl};
    std::string api_resource_url{kChatGptApiResourceUrl};
};

// credentials.json, keys in the order they are written.
struct Credentials {
    std::string client_id;
    std::string subject;
    std::optional<std::string> email;
    std::optional<SecretString> id_token;
    std::optional<SecretString> access_token;
    std::optional<SecretString> refresh_token;
    std::uint64_t expires_at = 0;
    std::vector<std::string> scopes;
};

class ChatGptCredentialStore {
public:
    ChatGptCredentialStore(std::filesystem::path directory, ChatGptServices services, platform::HttpClient http,
                           platform::Clock& clock)
        : directory_(std::move(directory)), services_(std::move(services)), http_(std::move(http)), clock_(&clock) {}

    // <base>/zorv-agent/chatgpt
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path credentials_path() const { return directory_ / "credentials.json"; }
    std::filesystem::path lock_path() const { return directory_ / "credentials.lock"; }
    const std::string& sign_in_url() const { return services_.sign_in_url; }
    // The ChatGPT backend's API base, also the renewal's resource.
    const std::string& api_resource_url() const { return services_.api_resource_url; }
    platform::HttpClient& http() const { return http_; }
    platform::Clock& clock() const { return *clock_; }

private:
    std::filesystem::path directory_;
    ChatGptServices services_;
    mutable platform::HttpClient http_;
    platform::Clock* clock_;
};

// The base is `base`, else ZORV_AGENT_CONFIG_DIR when set, else <home>/.config. Errors (`LlmAuth`):
// "ChatGPT plan: cannot locate the home directory", "ChatGPT plan: HTTP setup failed".
std::expected<std::shared_ptr<ChatGptCredentialStore>, AgentError> open_chatgpt_credential_store(
    std::optional<std::filesystem::path> base, ChatGptServices services = {},
    platform::Clock& clock = platform::system_clock());

// The record, or none when the file is missing, a link, not a regular file, over 256 KiB or not
// exactly a credentials record (a repeated key included).
std::optional<Credentials> load_credentials(const ChatGptCredentialStore& store);
// Two-space indentation, every key (absent values as null), replaced atomically, 0600.
std::expected<void, AgentError> save_credentials(const ChatGptCredentialStore& store, const Credentials& credentials);
// A file already gone counts as cleared.
std::expected<void, AgentError> clear_credentials(const ChatGptCredentialStore& store);
// Takes a renewal's reply (null when it was not JSON) into the record; `sent` is the refresh token
// the renewal carried.
std::expected<void, AgentError> apply_token_reply(Credentials& credentials, const platform::json::value& reply,
                                                  const SecretString& sent, std::int64_t unix_now);

// The stored access token while it has more than 300 seconds left and is not `rejected`; otherwise
// renewed at the sign-in service under credentials.lock and saved.
boost::asio::awaitable<std::expected<SecretString, AgentError>> refresh_chatgpt(
    std::shared_ptr<const ChatGptCredentialStore> store, std::optional<SecretString> rejected);

}  // namespace zorv::agent
