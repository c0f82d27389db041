// UTF-8 handling on byte strings: validation, decoding, counting and truncating by code point,
// the White_Space, Cc and Cf character sets, trimming by White_Space, lossy repair, and ASCII case
// folding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform::unicode {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Byte offset of the first ill-formed sequence, or none when `text` is valid.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;

// One decoding step at `pos`: the code point and the bytes it took. An ill-formed sequence yields
// U+FFFD over its maximal invalid subpart (at least one byte), so decoding always moves forward.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
[[nodiscard]] Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of `cp` (a surrogate or a value above U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Number of code points; each maximal invalid subpart counts as one.
[[nodiscard]] std::size_t count_code_points(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that does not split a code point.
[[nodiscard]] std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) noexcept;

// The prefix holding at most `max_code_points` code points.
[[nodiscard]] std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) noexcept;

// Unicode character properties.
[[nodiscard]] bool is_white_space(char32_t cp) noexcept;  // White_Space
[[nodiscard]] bool is_control(char32_t cp) noexcept;      // general category Cc
[[nodiscard]] bool is_format(char32_t cp) noexcept;       // general category Cf

// Removes leading and/or trailing White_Space code points.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;

// Valid UTF-8 with each maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// `text` between double quotes, as messages and log lines show a value: `"` and `\` after a
// backslash; NUL, tab, line feed and carriage return as \0 \t \n \r; every other control (Cc) or
// format (Cf) character and every White_Space character but the space as \u{<lower-case hex>};
// each maximal invalid subpart as U+FFFD; everything else as it is. The result is valid UTF-8.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// ASCII letters lower-cased; every other byte kept as it is.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Equal when ASCII letters are compared without regard to case (other bytes exactly).
[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace zorv::platform::unicode
