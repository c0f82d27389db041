// Shared by the goal and roster texts: a text on one line, its words joined by single spaces.
#pragma once

#include <zorv/platform/unicode.hpp>

#include <string>
#include <string_view>

namespace zorv::acp::context_detail {

// Split at every run of Unicode white space (line breaks included), empty pieces dropped, joined
// with single spaces.
inline std::string join_words(std::string_view text) {
    namespace uni = platform::unicode;
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = uni::decode_utf8(text, pos);
        if (uni::is_white_space(d.code_point)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

}  // namespace zorv::acp::context_detail
