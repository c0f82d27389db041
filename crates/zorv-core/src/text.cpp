#include "text.hpp"

#include <algorithm>

#include <zorv/platform/nostr.hpp>

namespace zorv::core::detail {

// Records travel inside Nostr events, so their strings are escaped as event ids escape them.
void append_json_string(std::string& out, std::string_view text) { out += platform::nostr::json_string(text); }

std::string quoted(std::string_view text) { return platform::nostr::json_string(text); }

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex_of_length(std::string_view text, std::size_t length) {
    return text.size() == length && std::ranges::all_of(text, is_hex_digit);
}

bool is_lower_hex_of_length(std::string_view text, std::size_t length) {
    return text.size() == length && std::ranges::all_of(text, is_lower_hex_digit);
}

}  // namespace zorv::core::detail
