/*
 * Creates, parses and prints 16-byte UUIDs in the 8-4-4-4-12 hex text form. v4 fills the bytes
 * from random_bytes and then stamps the version and variant bits. new_uuid_v4 wraps v4, prints the
 * error and aborts the process when random bytes cannot be obtained.
 */
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstdio>
#include <cstdlib>

namespace zorv::platform {

Result<Uuid> Uuid::v4() {
    Uuid u;
    if (auto r = random_bytes(u.bytes); !r) return std::unexpected(r.error().context("uuid"));
    // Sets the high nibble of byte 6 to 4 (version 4) and the top two bits of byte 8 to 10 (the
    // variant).
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
    return u;
}

Result<Uuid> Uuid::parse(std::string_view text) {
    auto bad = [&] { return fail("invalid UUID: \"" + std::string(text) + "\""); };
    // Exactly 36 characters are required, with dashes at offsets 8, 13, 18 and 23 and hex digits
    // of either case elsewhere; each digit pair fills the next byte, so b ends at 16.
    if (text.size() != 36) return bad();
    Uuid u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return bad();
            ++i;
            continue;
        }
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) return bad();
        u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Output is lowercase, with a dash before bytes 4, 6, 8 and 10.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
}

std::string new_uuid_v4() {
    auto u = Uuid::v4();
    if (!u) {
        std::fprintf(stderr, "fatal: %s\n", u.error().message.c_str());
        std::abort();
    }
    return u->to_string();
}

}  // namespace zorv::platform
