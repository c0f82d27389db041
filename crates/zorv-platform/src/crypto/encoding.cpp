/*
 * Converts between raw bytes and three text forms: lowercase hex, base64 in the standard or
 * URL-safe alphabet with or without '=' padding, and percent-encoding in which only unreserved
 * ASCII passes through unchanged. Encoders size the output string up front and fill it by index.
 * Decoders report the first bad length or character through Result, and bytes written before the
 * failure stay in the output. hex_decode and base64_decode allocate the storage and delegate to
 * the _into variants, which write into storage the caller owns. Base64 decoding uses two lazily
 * built 256-entry tables derived from base64_value, so the character rules live in one place.
 */
#include <zorv/platform/encoding.hpp>

#include <array>

namespace zorv::platform {

namespace {

// Both tables are indexed by a 4-bit nibble, so every index is 0..15; the lowercase table serves
// hex_encode and the uppercase table serves percent escapes.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Each character's position is its 6-bit value, and the two alphabets differ only at positions 62
// and 63.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the 6-bit value of c in the chosen alphabet, or -1 for any other character, '='
// included; for example 'a' gives 26 and '0' gives 52.
int base64_value(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (alphabet == Base64Alphabet::Standard) {
        if (c == '+') return 62;
        if (c == '/') return 63;
    } else {
        if (c == '-') return 62;
        if (c == '_') return 63;
    }
    return -1;
}

// Letters, digits and the four marks -._~ are copied as-is by percent_encode, and every other byte
// is escaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// Each byte becomes two lowercase digits, high nibble first, so 0xAB gives "ab"; empty input gives
// an empty string.
std::string hex_encode(ByteView data) {
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kHexLower[data[i] >> 4];
        out[2 * i + 1] = kHexLower[data[i] & 0x0f];
    }
    return out;
}

// out must already have its final size, and hex must be exactly twice as long, so a 2-byte span
// needs 4 characters; on a bad character the bytes before it are already written and the message
// gives that character's offset.
Result<void> hex_decode_into(std::string_view hex, std::span<std::uint8_t> out) {
    if (hex.size() != out.size() * 2)
        return fail("invalid hex length: expected " + std::to_string(out.size() * 2) + " characters, got " +
                    std::to_string(hex.size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit_value(hex[2 * i]);
        int lo = hex_digit_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid hex character at position " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {};
}

Result<Bytes> hex_decode(std::string_view hex) {
    // Odd lengths are caught here with their own message before hex.size() / 2 rounds down.
    if (hex.size() % 2 != 0) return fail("invalid hex: odd number of characters");
    Bytes out(hex.size() / 2);
    if (auto r = hex_decode_into(hex, out); !r) return std::unexpected(r.error());
    return out;
}

// rest is the 1 or 2 bytes left after whole 3-byte groups; for example 5 bytes give full=1 and
// rest=2, so 4 characters plus 4 more when padded, or plus rest+1=3 when not.
std::string base64_encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
    const char* table = alphabet == Base64Alphabet::Standard ? kStd : kUrl;
    std::size_t full = data.size() / 3;
    std::size_t rest = data.size() - full * 3;
    std::size_t out_len = full * 4 + (rest == 0 ? 0 : padding == Base64Padding::Padded ? 4 : rest + 1);
    std::string out(out_len, '\0');
    char* o = out.data();
    const std::uint8_t* p = data.data();
    for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
        // Packs three bytes into 24 bits, then slices four 6-bit indices off from the top down.
        std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        o[0] = table[v >> 18 & 63];
        o[1] = table[v >> 12 & 63];
        o[2] = table[v >> 6 & 63];
        o[3] = table[v & 63];
    }
    if (rest == 1) {
        // One leftover byte yields two symbols, the second with its low 4 bits zero, followed by
        // "==" when padded.
        std::uint32_t v = std::uint32_t{p[0]} << 16;
        o[0] = table[v >> 18 & 63];
        o[1] = table[v >> 12 & 63];
        if (padding == Base64Padding::Padded) o[2] = o[3] = '=';
    } else if (rest == 2) {
        // Two leftover bytes yield three symbols, the last with its low 2 bits zero, followed by
        // one '=' when padded.
        std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8;
        o[0] = table[v >> 18 & 63];
        o[1] = table[v >> 12 & 63];
        o[2] = table[v >> 6 & 63];
        if (padding == Base64Padding::Padded) o[3] = '=';
    }
    return out;
}

namespace {

// Maps every byte value to its 6-bit value or -1, so decoding costs one array lookup per
// character.
struct DecodeTable {
    std::array<std::int8_t, 256> v{};
    explicit DecodeTable(Base64Alphabet alphabet) {
        v.fill(-1);
        for (int c = 0; c < 256; ++c) v[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(base64_value(static_cast<char>(c), alphabet));
    }
};

}  // namespace

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    Bytes out;
    if (auto r = base64_decode_into(text, out, alphabet, padding); !r) return std::unexpected(r.error());
    return out;
}

Result<void> base64_decode_into(std::string_view text, Bytes& out, Base64Alphabet alphabet, Base64Padding padding) {
    // Function-local statics are built once, on the first call, and every later call reuses them.
    static const DecodeTable kStdTable(Base64Alphabet::Standard), kUrlTable(Base64Alphabet::UrlSafe);
    const auto& table = alphabet == Base64Alphabet::Standard ? kStdTable.v : kUrlTable.v;
    std::size_t pad = 0;
    if (padding == Base64Padding::Padded) {
        // Padded input must be a multiple of 4 long, and at most two trailing '=' are stripped; in
        // unpadded mode '=' stays in the body and is rejected as an invalid character.
        if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of 4");
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    }
    std::string_view body = text.substr(0, text.size() - pad);
    // A single leftover character carries only 6 bits, which is less than one byte, so no valid
    // input can end that way.
    if (body.size() % 4 == 1) return fail("invalid base64: impossible length");
    std::size_t full = body.size() / 4;
    std::size_t tail = body.size() % 4;  // 0, 2 or 3 characters
    // For example, a 6-character body gives full=1 and tail=2, so 3+1=4 output bytes; a tail of 3
    // adds 2 bytes.
    out.resize(full * 3 + (tail == 0 ? 0 : tail - 1));
    auto at = [&](std::size_t i) { return table[static_cast<unsigned char>(body[i])]; };
    std::uint8_t* o = out.data();
    for (std::size_t q = 0; q < full; ++q, o += 3) {
        std::size_t i = q * 4;
        int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
        // The OR of the four values is negative only when one of them is -1; the scan from i then
        // finds that character inside the same group and reports its offset.
        if ((a | b | c | d) < 0) {
            for (std::size_t k = i;; ++k)
                if (at(k) < 0) return fail("invalid base64 character at position " + std::to_string(k));
        }
        std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (tail > 0) {
        std::size_t i = full * 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < tail; ++k) {
            int x = at(i + k);
            if (x < 0) return fail("invalid base64 character at position " + std::to_string(i + k));
            // Places character k at bit 18, 12 or 6, the same layout that full groups use.
            v |= std::uint32_t(x) << (18 - 6 * k);
        }
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (tail == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
        // The bits below the last whole byte must be zero.
        if ((tail == 2 && (v & 0xffff) != 0) || (tail == 3 && (v & 0xff) != 0))
            return fail("invalid base64: non-zero trailing bits");
    }
    return {};
}

// The reserve is only a lower bound, because each escaped byte takes three characters: a space
// becomes "%20" and 0xFF becomes "%FF".
std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0x0f]);
        }
    }
    return out;
}

// Decodes %XX pairs in either hex case and, when plus_as_space is set, turns '+' into a space;
// other characters pass through, so the result can hold any byte value, NUL included.
Result<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Two characters must follow the '%'; for "%4", i+2 equals the size, so the input is
            // rejected with the position of the '%'.
            if (i + 2 >= text.size())
                return fail("invalid percent-encoding at position " + std::to_string(i));
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi < 0 || lo < 0) return fail("invalid percent-encoding at position " + std::to_string(i));
            out.push_back(static_cast<char>(hi << 4 | lo));
            // Skips the two hex digits; the loop's ++i then moves past the second one.
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace zorv::platform
