/*
 * Serializes a JSON tree to text in one of three styles: compact, compact with map members sorted
 * by key at every depth, or pretty with newlines and two-space indentation. write_value dispatches
 * on the value's kind and recurses through write_array, write_object and write_member with the
 * same style and a depth counter. Strings and keys go through write_string_in_pieces, which
 * escapes them block by block. When a Pieces is given, that function is the only place that hands
 * the output to the flush callback and empties it.
 */
#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zorv::platform::json {
namespace {

enum class Style { Compact, Sorted, Pretty };

constexpr char kHex[] = "0123456789abcdef";

// Hands `out` over whenever it holds this much, when the caller writes in pieces.
struct Pieces {
    // Output reaching this size is flushed only at a string block boundary, so numbers and
    // brackets wait for the next string, and whatever follows the last string stays in out.
    std::size_t size;
    const Flush* flush;
};

void write_value(const value& v, std::string& out, Style style, std::size_t indent, const Pieces* pieces);
void write_string_in_pieces(std::string_view s, std::string& out, const Pieces* pieces);

// indent counts levels, not spaces; each level is two spaces.
void newline_indent(std::string& out, std::size_t indent) {
    out.push_back('\n');
    out.append(indent * 2, ' ');
}

void write_integer(auto i, std::string& out) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void write_array(const array& a, std::string& out, Style style, std::size_t indent, const Pieces* pieces) {
    out.push_back('[');
    bool first = true;
    for (const value& element : a) {
        if (!first) out.push_back(',');
        first = false;
        // Each element goes on its own line one level deeper, and the closing bracket returns to
        // the parent's level. At depth 0, [1,2] becomes four lines: `[`, `  1,`, `  2`, `]`. An
        // empty array stays `[]`.
        if (style == Style::Pretty) newline_indent(out, indent + 1);
        write_value(element, out, style, indent + 1, pieces);
    }
    if (style == Style::Pretty && !a.empty()) newline_indent(out, indent);
    out.push_back(']');
}

void write_member(const object::value_type& m, bool first, std::string& out, Style style, std::size_t indent,
                  const Pieces* pieces) {
    if (!first) out.push_back(',');
    if (style == Style::Pretty) newline_indent(out, indent + 1);
    // Keys are escaped like any string and can also trigger a flush.
    write_string_in_pieces(std::string_view(m.key().data(), m.key().size()), out, pieces);
    out.push_back(':');
    if (style == Style::Pretty) out.push_back(' ');
    write_value(m.value(), out, style, indent + 1, pieces);
}

void write_object(const object& o, std::string& out, Style style, std::size_t indent, const Pieces* pieces) {
    out.push_back('{');
    // Sorting happens per object as it is written, so nested maps are sorted too. Keys `b`, `a`,
    // `B` come out as `B`, `a`, `b`, because uppercase letters have lower byte values.
    if (style == Style::Sorted && o.size() > 1) {
        std::vector<const object::value_type*> members;
        members.reserve(o.size());
        for (const auto& m : o) members.push_back(&m);
        // string_view compares as unsigned bytes, which is the order asked for.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return std::string_view(a->key().data(), a->key().size()) <
                   std::string_view(b->key().data(), b->key().size());
        });
        bool first = true;
        for (const auto* m : members) {
            write_member(*m, first, out, style, indent, pieces);
            first = false;
        }
    } else {
        // Compact and Pretty keep the map's own member order.
        bool first = true;
        for (const auto& m : o) {
            write_member(m, first, out, style, indent, pieces);
            first = false;
        }
    }
    if (style == Style::Pretty && !o.empty()) newline_indent(out, indent);
    out.push_back('}');
}

void write_value(const value& v, std::string& out, Style style, std::size_t indent, const Pieces* pieces) {
    switch (v.kind()) {
        case kind::null: out.append("null"); break;
        case kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
        case kind::int64: write_integer(v.get_int64(), out); break;
        case kind::uint64: write_integer(v.get_uint64(), out); break;
        case kind::double_: write_double(v.get_double(), out); break;
        case kind::string:
            write_string_in_pieces(std::string_view(v.get_string().data(), v.get_string().size()), out, pieces);
            break;
        case kind::array: write_array(v.get_array(), out, style, indent, pieces); break;
        case kind::object: write_object(v.get_object(), out, style, indent, pieces); break;
    }
}

}  // namespace

// Shortest round-trip digits from std::to_chars, laid out as the common writers do: plain decimal
// with at least one fraction digit for magnitudes in [1e-5, 1e16), else `d.ddde±x` without a '+'.
void write_double(double d, std::string& out) {
    // Infinity and NaN have no JSON form and become null.
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    char buf[32];
    // Scientific form gives one leading digit, the fraction digits and a signed exponent, so
    // 123.45 becomes `1.2345e+02`; the digits and the power can then be split apart.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    char digits[20];
    int length = 0;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits[length++] = c;
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    // For 123.45 the digits are 12345 (length 5) and exp10 is 2, so k is -2 and kk is 3.
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
    const std::string_view all(digits, static_cast<std::size_t>(length));
    // For 100 the digits are `1`, k is 2 and kk is 3, so the output is `100.0`.
    if (k >= 0 && kk <= 16) {
        out.append(all);
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {
        out.append(all.substr(0, static_cast<std::size_t>(kk)));
        out.push_back('.');
        out.append(all.substr(static_cast<std::size_t>(kk)));
    } else if (kk > -5 && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(all);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(all.substr(1));
        }
        out.push_back('e');
        write_integer(kk - 1, out);
    }
}

namespace {

// The high bit of each of the eight bytes (little-endian) that needs an escape: a control
// character, a quote or a backslash. Bits above the lowest may be wrong; the lowest is exact.
std::uint64_t escape_mask(std::uint64_t x) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // Bytes of 0x80 and above have their high bit set in x, so ~x clears it and UTF-8 sequences
    // are not flagged.
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    return below_space | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'));
}

void write_string_in_pieces(std::string_view s, std::string& out, const Pieces* pieces) {
    // Invalid UTF-8 is replaced by its lossy conversion and written through the same path.
    if (!unicode::is_valid_utf8(s)) {
        write_string_in_pieces(unicode::to_utf8_lossy(s), out, pieces);
        return;
    }
    // Room for the text and a few escapes at once, so that a long string is not moved as it grows.
    constexpr std::size_t kBlock = 4096;
    if (s.size() > kBlock) {
        // With pieces, out is emptied once it reaches the piece size, so the reservation covers at
        // most one piece of text. A 10000-byte string with no pieces reserves 10000 + 1250 + 24576
        // more bytes.
        const std::size_t text = pieces ? std::min(s.size(), pieces->size) : s.size();
        out.reserve(out.size() + text + text / 8 + 6 * kBlock);
    }
    out.push_back('"');
    // Block by block into room for the worst case (six bytes for each input byte), then cut back.
    for (std::size_t pos = 0; pos < s.size(); pos += kBlock) {
        const std::string_view block = s.substr(pos, kBlock);
        const std::size_t old = out.size();
        out.resize_and_overwrite(old + block.size() * 6, [&](char* buf, std::size_t) {
            char* o = buf + old;
            const char* src = block.data();
            const std::size_t n = block.size();
            std::size_t i = 0;
            while (i < n) {
                // Eight bytes at a time up to the next byte that needs an escape.
                if (i + 8 <= n) {
                    std::uint64_t x;
                    std::memcpy(&x, src + i, sizeof x);
                    // All eight bytes are copied before it is known how many are plain. Only the
                    // plain prefix is kept and later writes overwrite the rest; the six-fold room
                    // always has space for this.
                    std::memcpy(o, &x, sizeof x);
                    const std::uint64_t special = escape_mask(x);
                    // The lowest flagged bit is exact, so ctz/8 is the index of the first byte
                    // needing an escape. The little-endian load puts the lowest-addressed byte in
                    // the low bits.
                    const std::size_t plain = special ? static_cast<std::size_t>(__builtin_ctzll(special)) / 8 : 8;
                    o += plain;
                    i += plain;
                    if (plain == 8) continue;
                }
                // Handles the byte that stopped the fast path, and the final fewer-than-eight
                // bytes of a block one at a time.
                const auto c = static_cast<unsigned char>(src[i++]);
                if (c >= 0x20 && c != '"' && c != '\\') {
                    *o++ = static_cast<char>(c);
                    continue;
                }
                *o++ = '\\';
                switch (c) {
                    case '"': *o++ = '"'; break;
                    case '\\': *o++ = '\\'; break;
                    case '\b': *o++ = 'b'; break;
                    case '\f': *o++ = 'f'; break;
                    case '\n': *o++ = 'n'; break;
                    case '\r': *o++ = 'r'; break;
                    case '\t': *o++ = 't'; break;
                    default:
                        std::memcpy(o, "u00", 3);
                        o[3] = kHex[c >> 4];
                        o[4] = kHex[c & 0xF];
                        o += 5;
                }
            }
            return static_cast<std::size_t>(o - buf);
        });
        // A flush between blocks can cut a string mid-text. The callback receives everything
        // written since the previous flush, and out is then cleared for the next piece.
        if (pieces && out.size() >= pieces->size) {
            (*pieces->flush)(out);
            out.clear();
        }
    }
    out.push_back('"');
}

}  // namespace

// Writes s quoted and escaped, with no flushing.
void write_string(std::string_view s, std::string& out) { write_string_in_pieces(s, out, nullptr); }

void write_compact(const value& v, std::string& out) { write_value(v, out, Style::Compact, 0, nullptr); }
void write_sorted(const value& v, std::string& out) { write_value(v, out, Style::Sorted, 0, nullptr); }

// Each flushed piece holds at least piece bytes; the final remainder is left in out.
void write_sorted(const value& v, std::string& out, std::size_t piece, const Flush& flush) {
    const Pieces pieces{piece, &flush};
    write_value(v, out, Style::Sorted, 0, &pieces);
}

std::string write_compact(const value& v) {
    std::string out;
    write_compact(v, out);
    return out;
}

std::string write_sorted(const value& v) {
    std::string out;
    write_sorted(v, out);
    return out;
}

// Pretty output is only available as a returned string, without pieces.
std::string write_pretty(const value& v) {
    std::string out;
    write_value(v, out, Style::Pretty, 0, nullptr);
    return out;
}

}  // namespace zorv::platform::json
