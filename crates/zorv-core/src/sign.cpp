/*
 * Turns an event template into a Nostr event for a SigningIdentity that holds either a secret key
 * or only a public key. Without a secret the event gets a zero signature; with one it is signed by
 * nostr::sign_event, using aux randomness when the environment supplies it.
 */
#include <zorv/core/sign.hpp>

#include <zorv/platform/unicode.hpp>

#include <algorithm>

namespace zorv::core {

namespace nostr = platform::nostr;

const nostr::PublicKey& SigningIdentity::public_key() const {
    if (const auto* secret = std::get_if<nostr::SecretKey>(&identity_)) return secret->public_key();
    return std::get<nostr::PublicKey>(identity_);
}

const nostr::SecretKey* SigningIdentity::secret_key() const { return std::get_if<nostr::SecretKey>(&identity_); }

std::expected<nostr::Event, SignError> sign_with_identity(const SigningIdentity& identity, EventTemplate event,
                                                          const SigningEnvironment& environment) {
    const auto& author = identity.public_key();
    if (!event.self_tagging) {
        const std::string self = author.to_hex();
        // Unless self_tagging is set, p tags naming the author are dropped, compared
        // case-insensitively with the author's hex.
        std::erase_if(event.tags, [&](const Tag& tag) {
            return tag.size() >= 2 && tag[0] == "p" && platform::unicode::ascii_lower(tag[1]) == self;
        });
    }
    // created_at is read through environment.clock, which is dereferenced and must be set.
    nostr::UnsignedEvent draft{author, platform::unix_seconds(*environment.clock), event.kind,
                               std::move(event.tags), std::move(event.content)};
    const auto* secret = identity.secret_key();
    if (!secret) return draft.with_zero_signature();

    std::optional<std::array<std::uint8_t, 32>> aux;
    if (environment.aux_rand) aux = environment.aux_rand();
    auto signed_event = nostr::sign_event(std::move(draft), *secret, aux);
    if (!signed_event) return std::unexpected(SignError{SignError::Kind::SigningFailed, signed_event.error().message});
    return std::move(*signed_event);
}

}  // namespace zorv::core
