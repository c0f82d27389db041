// The strict reader: Boost.JSON's tokenizer with our own handler on top, which builds the value on a
// value_stack and adds the rules Boost.JSON lacks (duplicate names, exact doubles, finite numbers).
#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace zorv::platform::json {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

struct Handler {
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    bj::value_stack stack;
    // Member names seen so far, one set per open object, reused across objects of the same depth.
    std::vector<std::unordered_set<std::string>> names;
    std::vector<bool> last_wins;  // per open object: repeated names allowed
    std::size_t open_objects = 0;
    std::size_t open_containers = 0;
    const std::vector<std::string>* last_wins_members = nullptr;
    bool all_last_wins = false;
    bool after_top_level_key = false;  // the next value is a member of the top-level object
    std::string top_level_key;
    std::string key;         // the member name being read
    std::string number;      // the number text being read, when it arrives in parts
    std::string own_error;   // set when a rule of ours refuses the input

    bool refuse(std::string message, error_code& ec) {
        own_error = std::move(message);
        ec = bj::error::exception;
        return false;
    }

    bool on_document_begin(error_code&) {
        stack.reset();
        return true;
    }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (names.size() <= open_objects) {
            names.emplace_back();
            last_wins.push_back(false);
        }
        last_wins[open_objects] = after_top_level_key && last_wins_members &&
                                  std::find(last_wins_members->begin(), last_wins_members->end(), top_level_key) !=
                                      last_wins_members->end();
        after_top_level_key = false;
        names[open_objects++].clear();
        ++open_containers;
        return true;
    }
    bool on_object_end(std::size_t n, error_code&) {
        --open_objects;
        --open_containers;
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) {
        after_top_level_key = false;
        ++open_containers;
        return true;
    }
    bool on_array_end(std::size_t n, error_code&) {
        --open_containers;
        stack.push_array(n);
        return true;
    }

    bool on_key_part(bj::string_view s, std::size_t, error_code&) {
        key.append(s.data(), s.size());
        stack.push_chars(s);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, error_code& ec) {
        key.append(s.data(), s.size());
        if (!all_last_wins && !names[open_objects - 1].insert(key).second && !last_wins[open_objects - 1]) {
            return refuse("duplicate object member name: " + key, ec);
        }
        after_top_level_key = open_containers == 1;
        if (after_top_level_key) top_level_key = key;
        key.clear();
        stack.push_key(s);
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }

    bool on_number_part(bj::string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, error_code&) {
        number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
        number.clear();
        stack.push_uint64(u);
        return true;
    }
    // Boost.JSON 1.81 may miss the nearest double by an ulp, so the text is read again exactly.
    bool on_double(double approx, bj::string_view s, error_code& ec) {
        std::string_view text(s.data(), s.size());
        if (!number.empty()) {
            number.append(s.data(), s.size());
            text = number;
        }
        double d = 0;
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (err == std::errc::result_out_of_range) {
            // Too small for a double reads as zero; too large is not a finite number.
            if (!(std::fabs(approx) < 1.0)) return refuse("non-finite float", ec);
            d = text.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc{} || end != text.data() + text.size()) {
            d = approx;
        }
        number.clear();
        if (!std::isfinite(d)) return refuse("non-finite float", ec);
        stack.push_double(d);
        return true;
    }

    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }
};

// " at line L column C": `at` is the offending byte (the text's size at its end); the column
// counts the bytes of the line read so far, that byte included.
std::string position_suffix(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    const std::size_t consumed = at < text.size() ? at + 1 : at;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

std::string describe(const error_code& ec) {
    if (ec == bj::error::incomplete) return "EOF while parsing a value";
    if (ec == bj::error::too_deep) return "recursion limit exceeded";
    if (ec == bj::error::exponent_overflow) return "number out of range";
    if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape) return "invalid escape";
    if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
        return "lone surrogate in hex escape";
    }
    if (ec == bj::error::syntax) return "syntax error";
    return ec.message();
}

int hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

bool may_hold_surrogate_escape(std::string_view text) {
    for (auto at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
        if (at + 2 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) return true;
    }
    return false;
}

// `text` with every lone surrogate escape inside a string written `\ufffd` and every ill-formed
// UTF-8 sequence inside a string (each maximal invalid subpart) written as U+FFFD; none when
// nothing needs replacing. Bytes outside strings are left for the reader to judge.
std::optional<std::string> replace_invalid_text(std::string_view text) {
    if (unicode::is_valid_utf8(text) && !may_hold_surrogate_escape(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    bool changed = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            in_string = !in_string;
            out.push_back('"');
            ++i;
        } else if (!in_string || c < 0x80) {
            if (in_string && c == '\\') {
                const int cp = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    const int low = cp <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u'
                                        ? hex4(text, i + 8)
                                        : -1;
                    const bool paired = low >= 0xDC00 && low <= 0xDFFF;
                    if (paired) {
                        out.append(text.substr(i, 12));
                        i += 12;
                    } else {
                        out.append("\\ufffd");
                        i += 6;
                        changed = true;
                    }
                    continue;
                }
                // Any other escape goes through as it is; its second byte is never a string's end.
                out.push_back('\\');
                ++i;
                if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) out.push_back(text[i++]);
                continue;
            }
            out.push_back(static_cast<char>(c));
            ++i;
        } else {
            const auto d = unicode::decode_utf8(text, i);
            if (d.valid) {
                out.append(text.substr(i, d.length));
            } else {
                out.append("\xEF\xBF\xBD");
                changed = true;
            }
            i += d.length;
        }
    }
    if (!changed) return std::nullopt;
    return out;
}

// Just past the string that opens at `at`, or npos when it does not end.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// Just past the value that starts at `at` (a string, an array or object with all it holds, or a
// bare word), or npos when it does not end.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] == '"') return string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        const auto end = text.find_first_of(",}] \t\r\n", at);
        return end == std::string_view::npos ? text.size() : end;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            if (i == std::string_view::npos) return i;
            --i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

bool is_name(std::string_view quoted, std::string_view name) {
    if (quoted.find('\\') == std::string_view::npos) return quoted.substr(1, quoted.size() - 2) == name;
    auto decoded = parse(quoted);
    return decoded && decoded->is_string() && decoded->as_string() == name;
}

}  // namespace

std::optional<std::string_view> top_level_member_text(std::string_view text, std::string_view name) {
    std::size_t i = skip_space(text, 0);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    std::optional<std::string_view> found;
    for (++i;;) {
        i = skip_space(text, i);
        if (i >= text.size() || text[i] != '"') return found;
        const std::size_t key_end = string_end(text, i);
        if (key_end == std::string_view::npos) return found;
        const bool wanted = is_name(text.substr(i, key_end - i), name);
        i = skip_space(text, key_end);
        if (i >= text.size() || text[i] != ':') return found;
        i = skip_space(text, i + 1);
        const std::size_t end = value_end(text, i);
        if (end == std::string_view::npos || end == i) return found;
        if (wanted) {
            if (text[i] == '{' || text[i] == '[') found.reset();
            else found = text.substr(i, end - i);
        }
        i = skip_space(text, end);
        if (i >= text.size() || text[i] != ',') return found;
        ++i;
    }
}

Result<value> parse(std::string_view text, const ReadOptions& options) {
    std::optional<std::string> replaced;
    if (options.replace_invalid_text && (replaced = replace_invalid_text(text))) text = *replaced;
    bj::parse_options opts;
    opts.max_depth = options.max_depth;
    bj::basic_parser<Handler> parser(opts);
    parser.handler().last_wins_members = &options.last_wins_members;
    parser.handler().all_last_wins = options.duplicates_last_wins;
    error_code ec;
    std::size_t used = 0;
    try {
        used = parser.write_some(false, text.data(), text.size(), ec);
    } catch (const std::exception& e) {
        return fail(std::string("JSON reader failed: ") + e.what());
    }
    Handler& h = parser.handler();
    if (ec) {
        if (!h.own_error.empty()) return fail(h.own_error + position_suffix(text, used));
        if (ec == bj::error::syntax) {
            // Boost.JSON reports bad UTF-8 and raw control characters in strings as plain syntax errors.
            const auto bad = unicode::first_invalid_utf8(text.substr(0, std::min(text.size(), used + 4)));
            if (bad && *bad <= used) return fail("invalid unicode code point" + position_suffix(text, *bad));
            const auto c = used < text.size() ? static_cast<unsigned char>(text[used]) : 0x20;
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return fail("control character (\\u0000-\\u001F) found while parsing a string" +
                            position_suffix(text, used));
            }
        }
        return fail(describe(ec) + position_suffix(text, used));
    }
    if (used < text.size()) return fail("trailing characters" + position_suffix(text, used));
    return h.stack.release();
}

}  // namespace zorv::platform::json
