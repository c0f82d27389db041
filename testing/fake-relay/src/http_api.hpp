// The fake relay's built-in HTTP side, apart from its sockets: authorization checks and the
// answers of the endpoints over the event store.
#pragma once

#include <zorv/testing/fake_relay.hpp>

#include <set>

namespace zorv::testing::detail {

// What the endpoints read and change; the caller holds the relay's lock while they run.
struct HttpApiState {
    const FakeRelayOptions& options;
    const platform::nostr::SecretKey& relay_key;
    std::vector<platform::nostr::Event>& store;
    std::set<std::string>& nonces;  // NIP-98 nonces seen, each accepted once
    const RelayHttpAnswer& agent_status;  // the answer of GET /agents/<key>/status once authorized
    std::set<std::string>& tokens;        // the accepted bot tokens (any when empty)
    const std::set<std::string>& revoked;  // refused even when any token is accepted
    std::vector<std::string>& minted;     // the tokens the exchange minted
};

struct HttpApiResult {
    RelayHttpAnswer answer;
    std::string refusal;                               // why the authorization was refused
    std::optional<platform::nostr::Event> published;  // stored by POST /events, to push live
    std::optional<std::string> device_tag;             // see RelayHttpRequest::device_tag
};

// `full_url` is the URL the client asked for (scheme, Host header, target): what a NIP-98 `u` tag
// must hold.
// Whether a predicate script answers this request (see HttpMatch).
bool http_request_matches(const HttpMatch& match, const RelayHttpRequest& request);

// Whether a bot token passes: not revoked, and among `tokens` unless that set is empty.
bool token_accepted(const std::set<std::string>& tokens, const std::set<std::string>& revoked, const std::string& token);

HttpApiResult answer_http(const RelayHttpRequest& request, const std::string& full_url, HttpApiState state);

}  // namespace zorv::testing::detail
