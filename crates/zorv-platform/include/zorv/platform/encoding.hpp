// Text encodings of bytes: hex, base64 (RFC 4648, both alphabets) and percent-encoding.
#pragma once

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/error.hpp>

#include <string>
#include <string_view>

namespace zorv::platform {

// Lower-case out; either case in. Odd length or a non-hex character fails.
std::string hex_encode(ByteView data);
inline std::string hex_encode(std::string_view text) { return hex_encode(as_bytes(text)); }
Result<Bytes> hex_decode(std::string_view hex);
// Decodes exactly out.size() bytes; fails on any other length.
Result<void> hex_decode_into(std::string_view hex, std::span<std::uint8_t> out);
// The value of one hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(int c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Padded, Unpadded };

std::string base64_encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);
inline std::string base64_encode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                 Base64Padding padding = Base64Padding::Padded) {
    return base64_encode(as_bytes(text), alphabet, padding);
}
// Strict: characters of the given alphabet only (no white space), padding exactly as asked, and
// the unused low bits of the last character zero.
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                            Base64Padding padding = Base64Padding::Padded);
// The same into `out`, replacing its contents and reusing its capacity.
Result<void> base64_decode_into(std::string_view text, Bytes& out, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                Base64Padding padding = Base64Padding::Padded);

// A-Z a-z 0-9 - . _ ~ stay; every other byte becomes %XX with upper-case hex.
std::string percent_encode(std::string_view text);
// "%XX" (either case) becomes the byte; a malformed escape fails. With `plus_as_space` a "+"
// becomes a space, as in form-encoded query strings.
Result<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace zorv::platform
