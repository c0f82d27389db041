// Small UTF-8 helpers the agent needs on text boundaries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::agent::detail {

bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);
// Removes Unicode White_Space at both ends; input is valid UTF-8.
std::string_view trim_white_space(std::string_view s);
std::u32string code_points(std::string_view s);

// Appends `text`, after a line feed when `out` already holds something.
inline void append_line(std::string& out, std::string_view text) {
    if (!out.empty()) out.push_back('\n');
    out.append(text);
}

}  // namespace zorv::agent::detail
