// The strict reader: Boost.JSON's tokenizer with our own handler on top, which builds the value in
// place and adds the rules Boost.JSON lacks (duplicate names, exact doubles, finite numbers). A
// string that arrives in parts grows in its final place: nothing gathers it first.
#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace zorv::platform::json {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

struct Handler {
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    // An array or object being read, and for an object the name of the member being read.
    struct Open {
        bj::value container;
        std::string name;
        bool last_wins = false;  // repeated names allowed
    };
    std::vector<Open> open;
    std::optional<bj::value> root;
    const std::vector<std::string>* last_wins_members = nullptr;
    bool all_last_wins = false;
    bool after_top_level_key = false;  // the next value is a member of the top-level object
    std::string top_level_key;
    std::string key;         // the member name being read
    bj::string text;         // the string being read
    std::string number;      // the number text being read, when it arrives in parts
    std::string own_error;   // set when a rule of ours refuses the input
    bool open_string = false;  // the text so far ends inside a string value
    // The most bytes of text still to come, from the piece being read on (0: unknown, or room
    // already given).
    std::uint64_t input_left = 0;
    static constexpr std::size_t kLongString = 256 * 1024;

    bool refuse(std::string message, error_code& ec) {
        own_error = std::move(message);
        ec = bj::error::exception;
        return false;
    }

    // A value is complete: it goes into the innermost open container, or is the document.
    void put(bj::value v) {
        open_string = false;
        if (open.empty()) {
            root.emplace(std::move(v));
            return;
        }
        Open& o = open.back();
        if (auto* a = o.container.if_array()) {
            a->push_back(std::move(v));
        } else {
            // A repeated name that is allowed keeps its first place and its last value.
            o.container.get_object().insert_or_assign(bj::string_view(o.name.data(), o.name.size()), std::move(v));
        }
    }

    bool on_document_begin(error_code&) {
        open.clear();
        root.reset();
        return true;
    }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        open_string = false;
        const bool last_wins = after_top_level_key && last_wins_members &&
                               std::find(last_wins_members->begin(), last_wins_members->end(), top_level_key) !=
                                   last_wins_members->end();
        after_top_level_key = false;
        open.push_back(Open{bj::object(), {}, last_wins});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        bj::value done = std::move(open.back().container);
        open.pop_back();
        put(std::move(done));
        return true;
    }
    bool on_array_begin(error_code&) {
        open_string = false;
        after_top_level_key = false;
        open.push_back(Open{bj::array(), {}, false});
        return true;
    }
    bool on_array_end(std::size_t n, error_code& ec) { return on_object_end(n, ec); }

    bool on_key_part(bj::string_view s, std::size_t, error_code&) {
        open_string = false;
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, error_code& ec) {
        open_string = false;
        key.append(s.data(), s.size());
        Open& o = open.back();
        const bool repeated = o.container.get_object().contains(bj::string_view(key.data(), key.size()));
        if (repeated && !all_last_wins && !o.last_wins) return refuse("duplicate object member name: " + key, ec);
        after_top_level_key = open.size() == 1;
        if (after_top_level_key) top_level_key = key;
        o.name.swap(key);
        key.clear();
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, error_code&) {
        append_text(std::string_view(s.data(), s.size()));
        open_string = true;
        return true;
    }
    void append_text(std::string_view s) {
        make_room(s.size());
        text.append(bj::string_view(s.data(), s.size()));
    }
    // Room for `n` more bytes of the string being read. The first long string takes room for the
    // rest of the text at once rather than doubling its way there (it cannot be longer); once
    // only, so that unused room stays below the text's size.
    void make_room(std::size_t n) {
        if (n <= text.capacity() - text.size()) return;
        std::uint64_t room = std::uint64_t{text.size()} + n;
        if (text.size() >= kLongString && input_left > 0) {
            room = std::max(room, text.size() + input_left);
            input_left = 0;
        }
        text.reserve(std::min<std::uint64_t>(room, bj::string::max_size()));
    }
    bool on_string(bj::string_view s, std::size_t, error_code&) {
        if (text.empty()) {
            put(bj::value(s));
        } else {
            text.append(s);
            put(bj::value(std::move(text)));
            text = bj::string();
        }
        return true;
    }

    bool on_number_part(bj::string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, error_code&) {
        number.clear();
        put(bj::value(i));
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
        number.clear();
        put(bj::value(u));
        return true;
    }
    // Boost.JSON 1.81 may miss the nearest double by an ulp, so the text is read again exactly.
    bool on_double(double approx, bj::string_view s, error_code& ec) {
        std::string_view text_of_number(s.data(), s.size());
        if (!number.empty()) {
            number.append(s.data(), s.size());
            text_of_number = number;
        }
        double d = 0;
        const auto [end, err] =
            std::from_chars(text_of_number.data(), text_of_number.data() + text_of_number.size(), d);
        if (err == std::errc::result_out_of_range) {
            // Too small for a double reads as zero; too large is not a finite number.
            if (!(std::fabs(approx) < 1.0)) return refuse("non-finite float", ec);
            d = text_of_number.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc{} || end != text_of_number.data() + text_of_number.size()) {
            d = approx;
        }
        number.clear();
        if (!std::isfinite(d)) return refuse("non-finite float", ec);
        put(bj::value(d));
        return true;
    }

    bool on_bool(bool b, error_code&) {
        put(bj::value(b));
        return true;
    }
    bool on_null(error_code&) {
        put(bj::value(nullptr));
        return true;
    }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }
};

// Where a piece of the text begins: its offset, the line it is on, and where that line starts.
struct Place {
    std::uint64_t base = 0;
    std::uint64_t line = 1;
    std::uint64_t line_start = 0;

    // Moves past `piece`, which begins at `base`.
    void advance(std::string_view piece) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const void* nl = std::memchr(piece.data() + i, '\n', piece.size() - i);
            if (!nl) break;
            i = static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data());
            ++line;
            line_start = base + i + 1;
        }
        base += piece.size();
    }
};

// " at line L column C" for the byte at offset `at`, in `piece` or just before it: the column
// counts the bytes of the line read so far, that byte included (none when `at` is the text's end).
std::string position_suffix(Place place, std::string_view piece, std::uint64_t at, bool at_end) {
    if (at > place.base) {
        const auto within = std::min<std::uint64_t>(at - place.base, piece.size());
        place.advance(piece.substr(0, static_cast<std::size_t>(within)));
    }
    const std::uint64_t consumed = at_end ? at : at + 1;
    return " at line " + std::to_string(place.line) + " column " + std::to_string(consumed - place.line_start);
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

// Why reading stopped. `piece` is what the parser was given last (it begins at `place.base`) and
// `used` how much of it it took; `before` holds the bytes just before the piece that may begin an
// unfinished UTF-8 sequence; `last` tells that the text ends with the piece.
Error read_failure(const Handler& h, const error_code& ec, const Place& place, std::string_view before,
                   std::string_view piece, std::size_t used, bool last) {
    const auto at_text = [&](std::uint64_t at) {
        return position_suffix(place, piece, at, last && at >= place.base + piece.size());
    };
    const std::uint64_t at = place.base + std::min(used, piece.size());
    if (!h.own_error.empty()) return Error{h.own_error + at_text(at)};
    if (ec == bj::error::syntax) {
        // Boost.JSON reports bad UTF-8 and raw control characters in strings as plain syntax errors.
        std::string window(before);
        window.append(piece.substr(0, std::min(piece.size(), used + 4)));
        const auto bad = unicode::first_invalid_utf8(window);
        if (bad && *bad <= before.size() + used)
            return Error{"invalid unicode code point" + at_text(place.base - before.size() + *bad)};
        const auto c = used < piece.size() ? static_cast<unsigned char>(piece[used]) : 0x20;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return Error{"control character (\\u0000-\\u001F) found while parsing a string" + at_text(at)};
    }
    return Error{describe(ec) + at_text(at)};
}

// How much of `piece`, which goes on a string value, is plain text or short escapes, up to the next
// quote, \u escape, control character or ill-formed or cut UTF-8: those, and everything after them,
// are left to the parser. The text read is written unescaped straight into the value.
std::size_t read_string_run(std::string_view piece, Handler& h) {
    h.make_room(piece.size());  // unescaped text is never longer
    char* const start = h.text.data() + h.text.size();
    char* out = start;
    const char* const in = piece.data();
    const std::size_t n = piece.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight bytes at a time up to the next quote, backslash, control character or non-ASCII
        // byte (the lowest flagged byte is exact). Unescaped text never outgrows the input, so the
        // eight bytes always fit.
        if (i + 8 <= n) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
            constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
            const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
            std::uint64_t x;
            std::memcpy(&x, in + i, sizeof x);
            std::memcpy(out, &x, sizeof x);
            const std::uint64_t special =
                ((x - kOnes * 0x20) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) | x) & kHigh;
            const std::size_t plain = special ? static_cast<std::size_t>(__builtin_ctzll(special)) / 8 : 8;
            out += plain;
            i += plain;
            if (plain == 8) continue;
        }
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const auto decoded = unicode::decode_utf8(piece, i);
            if (!decoded.valid) break;
            for (std::size_t k = 0; k < decoded.length; ++k) *out++ = in[i + k];
            i += decoded.length;
            continue;
        }
        if (c != '\\' || i + 1 >= n) break;
        char unescaped = 0;
        switch (in[i + 1]) {
            case '"': unescaped = '"'; break;
            case '\\': unescaped = '\\'; break;
            case '/': unescaped = '/'; break;
            case 'b': unescaped = '\b'; break;
            case 'f': unescaped = '\f'; break;
            case 'n': unescaped = '\n'; break;
            case 'r': unescaped = '\r'; break;
            case 't': unescaped = '\t'; break;
            default: break;
        }
        if (!unescaped) break;
        *out++ = unescaped;
        i += 2;
    }
    h.text.grow(static_cast<std::size_t>(out - start));
    return i;
}

bj::parse_options parser_options(const ReadOptions& options) {
    bj::parse_options opts;
    opts.max_depth = options.max_depth;
    return opts;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How many bytes at the end of `text` could be the start of a `true`, `false` or `null` that the
// next piece finishes. Boost.JSON points at a misspelt literal's first byte when it sees the literal
// whole, and at the wrong letter when it arrives in parts: such bytes wait for the next piece, so
// that errors do not depend on where the text was cut.
std::size_t unfinished_literal(std::string_view text) {
    for (std::size_t n = std::min<std::size_t>(4, text.size()); n > 0; --n) {
        const std::string_view tail = text.substr(text.size() - n);
        for (std::string_view literal : {"true", "false", "null"})
            if (tail.size() < literal.size() && literal.starts_with(tail)) return n;
    }
    return 0;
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
    bj::basic_parser<Handler> parser(parser_options(options));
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
    if (ec) return std::unexpected(read_failure(h, ec, Place{}, {}, text, used, true));
    if (used < text.size()) return fail("trailing characters" + position_suffix(Place{}, text, used, false));
    return std::move(*h.root);
}

struct StreamReader::Impl {
    explicit Impl(ReadOptions o) : options(std::move(o)), parser(parser_options(options)) {
        parser.handler().last_wins_members = &options.last_wins_members;
        parser.handler().all_last_wins = options.duplicates_last_wins;
    }
    ReadOptions options;
    bj::basic_parser<Handler> parser;
    Place place;         // where the next bytes given to the parser begin
    std::string before;  // the last bytes given, from the first that may begin a UTF-8 sequence
    std::string held;    // an unfinished literal, given with the next piece
    bool done = false;   // the value is complete: only whitespace may follow
    std::optional<std::uint64_t> expected;  // the text's length, when known
    // Bytes given since the last backslash: a piece that begins within a few of it may begin
    // inside an escape, which only the parser can finish.
    std::uint64_t since_backslash = 0;
    static constexpr std::size_t kEscapeBytes = 12;  // the longest: a surrogate pair, \ud83d\ude00
    bool room_given = false;                 // a long string has had room for the rest of it
    std::optional<Error> failure;
    // Replacing broken text needs the text whole: it is gathered and read at the end.
    std::string gathered;

    Result<void> failed(Error e) {
        failure = std::move(e);
        return std::unexpected(*failure);
    }

    // Keeps the last bytes that may begin an unfinished UTF-8 sequence (at most three).
    void keep_tail(std::string_view piece) {
        before.append(piece.substr(piece.size() - std::min<std::size_t>(piece.size(), 3)));
        if (before.size() > 3) before.erase(0, before.size() - 3);
        std::size_t lead = 0;
        while (lead < before.size() && (static_cast<unsigned char>(before[lead]) & 0xC0) == 0x80) ++lead;
        before.erase(0, lead);
    }

    // Moves past bytes the parser (or string_run) has taken.
    void take(std::string_view piece) {
        place.advance(piece);
        keep_tail(piece);
        const auto backslash = piece.rfind('\\');
        since_backslash =
            backslash == std::string_view::npos ? since_backslash + piece.size() : piece.size() - 1 - backslash;
    }

    // Boost.JSON takes an escaped string a byte at a time. When a piece goes on a string value, and
    // the text before it ends neither in an escape nor inside a UTF-8 sequence, its start is read
    // here (read_string_run); the parser then finds itself further on in the same string.
    std::size_t string_run(std::string_view piece) {
        Handler& h = parser.handler();
        if (!h.open_string || since_backslash < kEscapeBytes || unicode::first_invalid_utf8(before)) return 0;
        const std::size_t n = read_string_run(piece, h);
        take(piece.substr(0, n));
        return n;
    }

    Result<void> after_the_value(std::string_view piece) {
        const auto extra = std::find_if_not(piece.begin(), piece.end(), is_space);
        if (extra != piece.end())
            return failed(Error{"trailing characters" +
                                position_suffix(place, piece, place.base + (extra - piece.begin()), false)});
        place.advance(piece);
        return {};
    }

    // Gives `piece` to the parser; `last` when the text ends with it.
    Result<void> give(std::string_view piece, bool last) {
        for (;;) {
            if (done) return after_the_value(piece);
            if (expected && !room_given)
                parser.handler().input_left = *expected > place.base ? *expected - place.base : 0;
            piece.remove_prefix(string_run(piece));
            // Inside a string just after an escape, the parser takes a few bytes to finish it, and
            // the rest of the piece comes back here.
            const bool in_escape = parser.handler().open_string && since_backslash < kEscapeBytes;
            const std::size_t part = in_escape && piece.size() > kEscapeBytes ? kEscapeBytes : piece.size();
            if (auto given = parse(piece.substr(0, part), last && part == piece.size()); !given) return given;
            if (part == piece.size()) return {};
            piece.remove_prefix(part);
        }
    }

    Result<void> parse(std::string_view piece, bool last) {
        error_code ec;
        std::size_t used = 0;
        try {
            used = parser.write_some(!last, piece.data(), piece.size(), ec);
        } catch (const std::exception& e) {
            return failed(Error{std::string("JSON reader failed: ") + e.what()});
        }
        if (expected) room_given = room_given || parser.handler().input_left == 0;
        if (ec) return failed(read_failure(parser.handler(), ec, place, before, piece, used, last));
        if (parser.done()) {
            done = true;
            if (used < piece.size())
                return failed(Error{"trailing characters" + position_suffix(place, piece, place.base + used, false)});
        }
        take(piece);
        return {};
    }
};

StreamReader::StreamReader(const ReadOptions& options) : impl_(std::make_unique<Impl>(options)) {}
StreamReader::StreamReader(StreamReader&&) noexcept = default;
StreamReader& StreamReader::operator=(StreamReader&&) noexcept = default;
StreamReader::~StreamReader() = default;

void StreamReader::expect_bytes(std::uint64_t total) { impl_->expected = total; }

Result<void> StreamReader::write(std::string_view piece) {
    Impl& s = *impl_;
    if (s.failure) return std::unexpected(*s.failure);
    if (s.options.replace_invalid_text) {
        s.gathered.append(piece);
        return {};
    }
    if (s.done) return s.give(piece, false);
    std::string joined;
    std::string_view text = piece;
    if (!s.held.empty()) {
        joined = std::move(s.held);
        s.held.clear();
        joined.append(piece);
        text = joined;
    }
    if (const std::size_t wait = unfinished_literal(text)) {
        s.held.assign(text.substr(text.size() - wait));
        text.remove_suffix(wait);
    }
    return s.give(text, false);
}

Result<value> StreamReader::finish() {
    Impl& s = *impl_;
    if (s.failure) return std::unexpected(*s.failure);
    if (s.options.replace_invalid_text) {
        auto out = parse(s.gathered, s.options);
        s.gathered = std::string();
        s.failure = out ? Error{"JSON reader: the value was already taken"} : out.error();
        return out;
    }
    if (!s.done) {
        const std::string held = std::move(s.held);
        if (auto given = s.give(held, true); !given) return std::unexpected(given.error());
    }
    auto& root = s.parser.handler().root;
    if (!s.done || !root) return std::unexpected(s.failed(Error{"JSON reader failed: no value"}).error());
    value out = std::move(*root);
    root.reset();
    s.failure = Error{"JSON reader: the value was already taken"};
    return out;
}

}  // namespace zorv::platform::json
