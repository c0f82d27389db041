/*
 * Builds the unsigned events a client signs to prove its key: a relay-auth event with relay and
 * challenge tags, and an HTTP-auth event with URL, method, an optional nonce and a hash of the
 * request body. Neither function signs anything. Once signed elsewhere, an event is turned into an
 * Authorization header value by JSON-encoding it, base64-encoding that and prefixing the "Nostr"
 * scheme.
 */
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr.hpp>

namespace zorv::platform::nostr {

UnsignedEvent nip42_auth_event(const PublicKey& pubkey, std::string_view relay_url, std::string_view challenge,
                               std::int64_t created_at, AuthTagOrder order, Tags extra_tags) {
    UnsignedEvent e{pubkey, created_at, kKindClientAuth, {}, {}};
    e.tags.reserve(2 + extra_tags.size());
    Tag relay{"relay", std::string(relay_url)};
    Tag chall{"challenge", std::string(challenge)};
    // Tag order is part of the hashed tags array, so the two orders give different event ids.
    // Extra tags always follow both.
    if (order == AuthTagOrder::ChallengeFirst) {
        e.tags.push_back(std::move(chall));
        e.tags.push_back(std::move(relay));
    } else {
        e.tags.push_back(std::move(relay));
        e.tags.push_back(std::move(chall));
    }
    for (auto& t : extra_tags) e.tags.push_back(std::move(t));
    return e;
}

UnsignedEvent nip98_auth_event(const PublicKey& pubkey, const HttpAuthRequest& request, std::int64_t created_at) {
    UnsignedEvent e{pubkey, created_at, kKindHttpAuth, {}, {}};
    e.tags.push_back({"u", request.url});
    e.tags.push_back({"method", request.method});
    if (request.nonce) e.tags.push_back({"nonce", *request.nonce});
    if (request.body) e.tags.push_back({"payload", hex_encode(sha256(*request.body))});
    for (const auto& t : request.extra_tags) e.tags.push_back(t);
    return e;
}

std::string nip98_authorization_header(const Event& event) { return "Nostr " + base64_encode(to_json(event)); }

}  // namespace zorv::platform::nostr
