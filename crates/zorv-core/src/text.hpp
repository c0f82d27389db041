// Small text helpers shared by the core records: JSON string escapes, hex checks, Unicode counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::core::detail {

// A JSON string literal with its quotes: `"` and `\` escaped, \b \t \n \f \r short, other controls as \u00xx
// (lower-case hex), everything else written raw.
void append_json_string(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

bool is_hex_digit(char c);
bool is_lower_hex_digit(char c);
bool is_hex_of_length(std::string_view text, std::size_t length);        // either case
bool is_lower_hex_of_length(std::string_view text, std::size_t length);  // 0-9 a-f only

}  // namespace zorv::core::detail
