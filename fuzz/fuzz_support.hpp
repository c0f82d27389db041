// What the fuzz targets share: the input as text, a check that stops the run on a broken property,
// and the secret keys the unit tests sign with, so that what those tests write makes valid seeds.
#pragma once

#include <zorv/platform/nostr.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorv::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Exactly `size` characters of 0-9 and a-f: a key, an id or a signature as Nostr writes them.
inline bool is_lower_hex(std::string_view text, std::size_t size) {
    if (text.size() != size) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The unit tests' first key (an agent's or bot's) and second key (an owner's, or the agent's in
// the attestation tests).
inline const platform::nostr::SecretKey& first_test_key() {
    static const auto key =
        *platform::nostr::SecretKey::from_hex("32dbccc75cc0e55e357086cba78b121454b8bf67952ba20a9dd36aba46ce1e9f");
    return key;
}
inline const platform::nostr::SecretKey& second_test_key() {
    static const auto key =
        *platform::nostr::SecretKey::from_hex("4f9ac67f67961b71ab48157c094848febf1c8045b7e04a70cb5d337522977b13");
    return key;
}

}  // namespace zorv::fuzz
