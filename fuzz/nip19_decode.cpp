// Fuzzes the NIP-19 decoders and the secret-key text parser; a decoded value must encode back to the
// same text in lower case.
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/unicode.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nostr = zorv::platform::nostr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    const std::string lower = zorv::platform::unicode::ascii_lower(text);
    if (auto pk = nostr::parse_npub(text); pk && nostr::to_npub(*pk) != lower) __builtin_trap();
    if (auto id = nostr::parse_note(text); id && nostr::to_note(*id) != lower) __builtin_trap();
    if (auto sk = nostr::SecretKey::from_nsec(text); sk && sk->to_nsec().expose() != lower) __builtin_trap();
    (void)nostr::SecretKey::parse(text);
    (void)nostr::parse_public_key(text);
    return 0;
}
