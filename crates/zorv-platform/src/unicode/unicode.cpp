/*
 * Decodes, validates, re-encodes, measures, cuts, trims and escapes UTF-8 text held in string
 * views. decode_utf8 is the one primitive, and every walker advances by the length it returns. An
 * invalid sequence still reports at least one byte, so each loop makes progress on any input.
 * Malformed input is not rejected here: it stops a trim, counts as one code point, or becomes
 * U+FFFD when copied or escaped. debug_quoted combines the code point classifiers to choose what
 * to escape.
 */
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace zorv::platform::unicode {
namespace {

// An inclusive code point range. Tables of these must be sorted ascending and must not overlap,
// because in_ranges searches them by binary search.
struct Range {
    char32_t first;
    char32_t last;
};

// General category Cf.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// upper_bound finds the first range that starts after cp, so only the range before it can hold cp.
// For 0x200D it lands on {0x202A, 0x202E}, and the previous range {0x200B, 0x200F} covers it. For
// 0x0100 the previous range is {0x00AD, 0x00AD}, which ends too early.
constexpr bool in_ranges(char32_t cp, const Range* begin, const Range* end) noexcept {
    auto it = std::upper_bound(begin, end, cp, [](char32_t c, const Range& r) { return c < r.first; });
    return it != begin && cp <= std::prev(it)->last;
}

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

// Requires pos < text.size(), since the lead byte is read unchecked. A valid result spans 1 to 4
// bytes. An invalid one spans only the bytes before the offending byte, so that byte is decoded
// afresh on the next call: "\xE2\x82A" gives length 2, and the next call starts at 'A'.
Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t avail = text.size() - pos;
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    // Leads 0xC0 and 0xC1 could only encode ASCII in overlong form. Bytes 0x80 to 0xBF and 0xF5
    // and up are never leads. All of these fall to the final branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // Raising the lower bound of the second byte, here for E0 and below for F0, refuses
        // overlong forms.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacementChar, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The text ends inside the sequence, so the length covers just the bytes present.
        if (i >= avail) return {kReplacementChar, i, false};
        const unsigned char b = s[i];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) return {kReplacementChar, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// Returns the offset of the lead byte of the first invalid sequence, or none for valid text, empty
// text included.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t chunk;
            // memcpy reads the chunk with no alignment requirement. The mask then tests the high
            // bit of all eight bytes at once.
            std::memcpy(&chunk, text.data() + i, 8);
            if (chunk & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_utf8(text, i);
        if (!d.valid) return i;
        i += d.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) noexcept { return !first_invalid_utf8(text).has_value(); }

// Surrogates and values above U+10FFFF are written as U+FFFD. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// An invalid sequence counts as one code point, as it would after lossy conversion.
std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8(text, i).length;
    return count;
}

// Never cuts inside a sequence, so the result may be shorter than max_bytes: "é" (two bytes) with
// a limit of 1 yields an empty view.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t len = decode_utf8(text, end).length;
        if (end + len > max_bytes) break;
        end += len;
    }
    return text.substr(0, end);
}

// Keeps at most max_code_points sequences, and an invalid sequence counts as one.
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) noexcept {
    std::size_t end = 0;
    for (std::size_t n = 0; n < max_code_points && end < text.size(); ++n) end += decode_utf8(text, end).length;
    return text.substr(0, end);
}

bool is_white_space(char32_t cp) noexcept {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_control(char32_t cp) noexcept { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Nothing below U+00AD is in the table, so ASCII and most C1 values skip the search.
bool is_format(char32_t cp) noexcept {
    return cp >= 0xAD && in_ranges(cp, std::begin(kFormat), std::end(kFormat));
}

// Stops at the first invalid sequence as well as at the first character that is not white space.
std::string_view trim_start(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_utf8(text, i);
        if (!d.valid || !is_white_space(d.code_point)) break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the lead byte of the last code point (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        // Decoding over the text cut at end keeps a sequence from running past it. The decode must
        // also end exactly at end, so a stray continuation byte or an invalid sequence stops the
        // trim.
        const Decoded d = decode_utf8(text.substr(0, end), start);
        if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

// The valid prefix is copied in one piece. After it, valid sequences are copied byte for byte and
// each invalid sequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes) {
    const auto bad = first_invalid_utf8(bytes);
    if (!bad) return std::string(bytes);
    std::string out(bytes.substr(0, *bad));
    out.reserve(bytes.size() + 8);
    for (std::size_t i = *bad; i < bytes.size();) {
        const Decoded d = decode_utf8(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            append_utf8(out, kReplacementChar);
        }
        i += d.length;
    }
    return out;
}

// Wraps the text in double quotes, giving quote, backslash, NUL, tab, LF and CR short escapes.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_utf8(text, pos);
        const char32_t cp = d.code_point;
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            default:
                if (is_control(cp) || is_format(cp) || (is_white_space(cp) && cp != U' ')) {
                    char hex[8];
                    const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16).ptr;
                    out += "\\u{";
                    out.append(hex, end);
                    out += '}';
                } else if (d.valid) {
                    out.append(text.substr(pos, d.length));
                } else {
                    // An invalid sequence decodes to U+FFFD, which none of the tests above match,
                    // so it arrives here.
                    append_utf8(out, kReplacementChar);
                }
        }
        pos += d.length;
    }
    out += '"';
    return out;
}

// Applies the single-character overload to each byte in turn.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace zorv::platform::unicode
