// `git-credential-nostr`: answers a git server's Nostr challenge with a one-time NIP-98 event
// (kind 27235) signed with the agent's key, carrying the owner attestation and, when one can be
// had, the device tag; git sends it back in an `Authorization: Nostr` header.
#pragma once

#include <zorv/git_credential/envelope.hpp>
#include <zorv/token_broker/device.hpp>

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/secret.hpp>
#include <zorv/platform/url.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::git_credential {

inline constexpr std::size_t kMaxHelperKeyFile = 256;

struct NostrCredentialRequest {
    bool authtype = false;  // "capability[]=authtype" was sent
    std::optional<std::string> protocol, host, path;
    std::optional<std::string> challenge;  // the first "wwwauth[]=Nostr ..." value
};
NostrCredentialRequest read_nostr_request(const std::vector<std::string>& lines);

// The method parameter (method="GET" and the like) of a challenge, when it is one of GET, POST,
// PUT and PATCH.
std::optional<std::string> challenge_method(std::string_view challenge);

// protocol "://" host "/" the path less "/info/refs..." or a trailing service name.
std::string repository_url(std::string_view protocol, std::string_view host, std::string_view path);

// NOSTR_PRIVATE_KEY as set, else the file nostr.keyfile names (trimmed).
Outcome<platform::SecretString> load_helper_key(const WarningSink& warn);
// ZORV_AUTH_TAG as set, else nostr.authtag: ["auth", owner, conditions, signature], not looked into.
Outcome<std::optional<std::vector<std::string>>> load_helper_auth_tag();

// Kind 27235, empty content, tags ["u", url] and ["method", method].
platform::nostr::UnsignedEvent build_http_auth_event(const platform::Url& url, std::string_view method);
// The event with the device tag as its last tag, or, after a warning, unchanged.
platform::nostr::UnsignedEvent attach_helper_device_tag(const std::optional<token_broker::DeviceTagger>& tagger,
                                                        platform::nostr::UnsignedEvent event,
                                                        const WarningSink& warn);

int git_credential_nostr_main(std::span<const std::string> args);

}  // namespace zorv::git_credential
