// `git-credential-zorv`: answers git's credential requests for the relay's host, and for no other,
// with the user "token" and the bot's bearer token (from the environment, the token broker, or the
// file git names in zorv.tokenfile).
#pragma once

#include <zorv/token_broker/lib.hpp>

#include <zorv/platform/secret.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::git_credential {

inline constexpr std::size_t kMaxTokenFile = 1024;

struct RelayHost {
    std::string host;  // lower case, with a port when one was written
    bool allows_http = false;
};
// The host of a ws://, wss://, http:// or https:// URL (scheme in lower case), without user part.
std::optional<RelayHost> relay_url_host(std::string_view url);

std::string normalize_credential_host(std::string_view host, std::string_view protocol);
bool credential_hosts_match(std::string_view request_host, std::string_view relay_host, std::string_view protocol);

// A token, nothing (no source and no token file), or the failure's message.
std::expected<std::optional<platform::SecretString>, std::string> resolve_bot_token(
    const std::optional<token_broker::TokenSource>& source, const std::optional<std::string>& token_file);

// "username=token\npassword=<token>\n\n"
platform::SecretString format_token_credential(const platform::SecretString& token);

int git_credential_bot_token_main(std::span<const std::string> args);

}  // namespace zorv::git_credential
