// ASCII text tests that capability resolution and the label grammar share. "Folded" compares a
// caller's text as if its ASCII letters were lower-cased, so no lower-cased copy is made.
#pragma once

#include <zorv/platform/unicode.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zorv::agent::detail {

using platform::unicode::ascii_iequals;
using platform::unicode::ascii_lower;

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_lower(ascii_lower(c)); }

// lower(text) starts with `lower_prefix`, compared byte for byte.
constexpr bool folded_starts_with(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i)
        if (ascii_lower(text[i]) != lower_prefix[i]) return false;
    return true;
}

// lower(text) equals `lower_text`, byte for byte.
constexpr bool folded_equals(std::string_view text, std::string_view lower_text) {
    return text.size() == lower_text.size() && folded_starts_with(text, lower_text);
}

// Where `strip_to_family_token` cuts `text` (0 when nothing is cut); with `fold`, as if `text`
// were lower-cased.
inline std::size_t family_token_offset(std::string_view text, std::span<const std::string> tokens, bool fold) {
    std::size_t best = text.size() + 1;
    for (const std::string& token : tokens) {
        for (std::size_t at = 0; at < best && at + token.size() <= text.size(); ++at) {
            const std::string_view tail = text.substr(at);
            const bool found = fold ? folded_starts_with(tail, token) : tail.starts_with(token);
            if (found && (at == 0 || !is_ascii_alnum(text[at - 1]))) {
                best = at;
                break;
            }
        }
    }
    return best > text.size() ? 0 : best;
}

}  // namespace zorv::agent::detail
