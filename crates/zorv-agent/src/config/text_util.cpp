/*
 * Thin wrappers over the platform Unicode helpers, plus code_points, which decodes UTF-8 one
 * sequence at a time, advancing by each decoded length; the byte count bounds the output size.
 */
#include "text_util.hpp"

#include <zorv/platform/unicode.hpp>

namespace zorv::agent::detail {

namespace unicode = zorv::platform::unicode;

bool valid_utf8(std::string_view s) { return unicode::is_valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return unicode::to_utf8_lossy(s); }

std::string_view trim_white_space(std::string_view s) { return unicode::trim(s); }

std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = unicode::decode_utf8(s, i);
        out.push_back(d.code_point);
        i += d.length;
    }
    return out;
}

}  // namespace zorv::agent::detail
