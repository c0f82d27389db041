// Fuzzes NIP-44 decryption with a fixed conversation key, and with a key taken from the input's
// first 32 bytes, so both the early checks and the paths after the MAC are reached.
#include <zorv/platform/nostr_nip44.hpp>

#include "fuzz_support.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace n44 = zorv::platform::nostr::nip44;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    static const auto fixed = n44::ConversationKey::from_bytes(std::array<std::uint8_t, 32>{
        0xc4, 0x1c, 0x77, 0x53, 0x56, 0xfd, 0x92, 0xea, 0xdc, 0x63, 0xff, 0x5a, 0x0d, 0xc1, 0xda, 0x21,
        0x1b, 0x26, 0x8c, 0xbe, 0xa2, 0x23, 0x16, 0x76, 0x70, 0x95, 0xb2, 0x87, 0x1e, 0xa1, 0x41, 0x2d});
    (void)n44::decrypt(text, fixed);
    if (size > 32) {
        std::array<std::uint8_t, 32> k{};
        std::memcpy(k.data(), data, 32);
        auto key = n44::ConversationKey::from_bytes(k);
        auto rest = text.substr(32);
        if (auto plain = n44::decrypt(rest, key)) {
            // Whatever decrypts must encrypt back to a payload that decrypts to the same text.
            std::array<std::uint8_t, 32> nonce{};
            auto again = n44::encrypt(*plain, key, nonce);
            if (!again || n44::decrypt(*again, key).value_or("") != *plain) __builtin_trap();
        }
        // Encrypting fuzz bytes of an allowed length round-trips.
        if (!rest.empty() && rest.size() <= 65535) {
            auto payload = n44::encrypt(rest, key, k);
            if (!payload || n44::decrypt(*payload, key).value_or("") != rest) __builtin_trap();
        }
    }
    return 0;
}
