/*
 * Parses absolute URL strings into Url values without a base URL, following the URL Standard's
 * state machine. Url::parse strips surrounding controls and drops tabs and newlines. parse_parts
 * then walks the bytes one state at a time, gathering scheme, userinfo, host, port, path segments,
 * query and fragment into Parts, and Url::parse copies these into the Url and builds href.
 * parse_host treats a host as bracketed IPv6, as an opaque host for non-special schemes, or, for
 * special schemes, by percent-decoding, IDNA conversion through libidn2 and IPv4 parsing.
 * Percent-encoding works per byte against one of several character sets.
 */
#include <zorv/platform/url.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/unicode.hpp>

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zorv::platform {

namespace {

using unicode::ascii_lower;

// The value the parser's byte readers return past either end of the input. It is negative, so it
// equals no byte.
constexpr int kEof = -1;

// These schemes need an authority, accept a backslash as a slash, and parse their hosts as
// domains.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// ---- Percent-encoding ---------------------------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII are encoded in every set. Each set adds its own printable
// characters, and Userinfo adds the most.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return any_of(" \"<>`");
        case EncodeSet::Query: return any_of(" \"#<>");
        case EncodeSet::SpecialQuery: return any_of(" \"#<>'");
        case EncodeSet::Path: return any_of(" \"#<>?`{}");
        case EncodeSet::Userinfo: return any_of(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

// Encodes one byte with uppercase hex: 0x20 gives "%20" and 0xE9 gives "%E9". A multi-byte UTF-8
// character therefore becomes one escape per byte.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

std::string encoded(std::string_view s, EncodeSet set) {
    std::string out;
    for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// A '%' not followed by two hex digits is kept as is: "a%2Fb" gives "a/b", while "50%" stays
// "50%". Decoded bytes may take any value, NUL included.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) << 4 | hex_digit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- Hosts --------------------------------------------------------------------------------------

bool is_forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_char(unsigned char c) {
    // The domain set adds C0 controls, '%' and DEL to the host set.
    return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One IPv4 part: decimal, 0x hex or 0-led octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // "0x" alone parses as 0, and "0" alone is decimal 0. "010" is octal and gives 8, while "08"
    // gives none.
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d = hex_digit_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        // Anything past 2^40 is out of range for every position; stop growing there.
        v = std::min<std::uint64_t>(v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d),
                                    std::uint64_t{1} << 40);
    }
    // The cap also keeps v * base from overflowing 64 bits, however many digits follow.
    return v;
}

// The labels between dots, empty ones included ("a..b." gives a, "", b, "").
std::vector<std::string_view> dot_parts(std::string_view host) {
    // An empty host gives one empty part, so callers can always use back().
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// One trailing dot is ignored. "example.1" counts as ending in a number, so parse_host sends it to
// parse_ipv4, which fails it, instead of accepting it as a domain.
bool ends_in_number(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    // With n parts the last part may use 5 - n bytes: below 2^32 for one part, below 2^8 for four.
    if (nums.back() >= std::uint64_t{1} << (8 * (5 - nums.size()))) return std::nullopt;
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string(v >> 24 & 255) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) +
           "." + std::to_string(v & 255);
}

// compress records the piece index where "::" appeared. For "::1", the leading "::" sets piece and
// compress to 1, the "1" lands in piece 1, and the final shuffle moves it to piece 7.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        // A colon at the start of a piece means "::". A second occurrence fails.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // A piece takes at most four hex digits. A fifth leaves at(p) on something other than a
        // colon, dot or end, which fails below.
        while (length < 4 && hex_digit_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            p -= length;
            // The four numbers need two free pieces.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const unsigned n = static_cast<unsigned>(at(p) - '0');
                    if (!v4) v4 = n;
                    else if (*v4 == 0) return std::nullopt;
                    else v4 = *v4 * 10 + n;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing colon fails.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Pieces written after the compression point move to the end of the address, leaving zeros
    // between.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::", all eight pieces must be given.
        return std::nullopt;
    }
    return address;
}

// The strict comparison keeps the first of equally long runs. Starting best_len at 1 leaves single
// zero pieces uncompressed. The pieces 1:0:0:2:0:0:0:3 compress the run at index 4 and serialize
// as "[1:0:0:2::3]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // At the start both colons must be written. Elsewhere, the piece before already wrote
            // one.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = pieces[i] >> shift & 15;
            if (d != 0 || started || shift == 0) {
                out.push_back(kHex[d]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// UTS #46 ToASCII of one label through libidn2 (non-transitional); none when refused.
std::optional<std::string> idna_label(const std::string& label) {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
    // owned frees libidn2's output buffer on every path, failure included.
    std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
    if (rc != IDN2_OK || !out) return std::nullopt;
    return std::string(out);
}

// The labels of a domain, split at the four full stops that UTS #46 takes as label separators.
std::vector<std::string_view> idna_labels(std::string_view domain) {
    static constexpr std::string_view kDots[] = {".", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (std::size_t i = 0; i < domain.size();) {
        // Separators are matched at every byte offset. A separator at the very end yields a final
        // empty label.
        const auto dot = std::ranges::find_if(kDots, [&](std::string_view d) { return domain.substr(i).starts_with(d); });
        if (dot == std::end(kDots)) {
            ++i;
            continue;
        }
        labels.push_back(domain.substr(start, i - start));
        i += dot->size();
        start = i;
    }
    labels.push_back(domain.substr(start));
    return labels;
}

// The standard's "domain to ASCII", not strict. Labels are taken one by one so that ASCII labels
// are only lower-cased, as the standard's own ASCII path does: libidn2 alone would hold them to
// IDNA2008's hyphen rules, which the standard leaves off.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // ASCII maps to itself (or its lower case), so a forbidden ASCII character refuses the domain
    // whatever surrounds it; refusing it first also keeps a NUL away from libidn2.
    for (char c : domain)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    // An empty label adds nothing but its dot, so "a..b" stays "a..b".
    std::string result;
    const auto labels = idna_labels(domain);
    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (k > 0) result.push_back('.');
        const std::string label(labels[k]);
        const bool ascii = std::ranges::all_of(label, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // An ASCII label is only lower-cased, unless it is an xn-- A-label, which libidn2 must
        // accept.
        if (ascii && !ascii_lower(label).starts_with("xn--")) {
            result += ascii_lower(label);
        } else if (!label.empty()) {
            // An A-label is checked to decode to a valid label.
            auto converted = idna_label(ascii ? ascii_lower(label) : label);
            if (!converted) return std::nullopt;
            result += *converted;
        }
    }
    // A domain whose labels are all empty, such as "", fails here.
    if (result.empty()) return std::nullopt;
    // International characters can map to forbidden ASCII ones (a full-width colon).
    for (char c : result)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    return result;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return fail("invalid URL: unclosed IPv6 address");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return fail("invalid URL: invalid IPv6 address");
        return serialize_ipv6(*v6);
    }
    // '%' is not a forbidden host character, so escapes already in an opaque host are kept.
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid URL: forbidden character in host");
        return encoded(input, EncodeSet::C0Control);
    }
    // Decoding first makes "%41" count as 'A', which is then lower-cased and checked like any
    // other character.
    auto ascii = domain_to_ascii(percent_decoded(input));
    if (!ascii) return fail("invalid URL: invalid domain name");
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail("invalid URL: invalid IPv4 address");
        return *v4;
    }
    return *ascii;
}

// ---- Paths --------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

// Matches "..", with either dot or both written as %2e in either case.
bool is_double_dot(std::string_view s) {
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Two characters: an ASCII letter, then ':' or, unless normalized is set, '|'.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// ---- The parser ---------------------------------------------------------------------------------

enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// The fields gathered by parse_parts. An unset host means there is no authority. opaque_path is
// set only for non-special schemes with no slash after the colon, and path then stays empty. An
// optional query or fragment tells an empty "?" or "#" apart from none.
struct Parts {
    std::string scheme, username, password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    std::optional<std::string> opaque_path;
    std::optional<std::string> query, fragment;

    bool special() const { return is_special_scheme(scheme); }
    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) return;
        if (!path.empty()) path.pop_back();
    }
};

// The basic URL parser without a base URL.
Result<Parts> parse_parts(std::string_view in) {
    // Each iteration handles the byte at p, and a state rereads a byte by decrementing p. The loop
    // also runs once with p == n and c == kEof, so every state sees the end. It stops only when p
    // >= n after the switch, so a reread at the end runs the new state at kEof as well.
    Parts url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof; };
    auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };
    // Starts the query or fragment when `c` is its mark; false otherwise.
    auto opens_query_or_fragment = [&](int c) {
        if (c == '?') {
            url.query.emplace();
            state = State::Query;
        } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
        }
        return c == '?' || c == '#';
    };
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        // Hands the current code point to `next`, which reads it again.
        auto reread_in = [&](State next) {
            state = next;
            --p;
        };
        switch (state) {
            case State::SchemeStart:
                // There is no base URL to resolve against, so input that does not start with a
                // letter fails.
                if (!is_alpha(c)) return fail("relative URL without a base");
                buffer.push_back(ascii_lower(static_cast<char>(c)));
                state = State::Scheme;
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    // Clearing the moved-from buffer lets later states start from an empty string.
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path.emplace();
                        state = State::OpaquePath;
                    }
                } else {
                    return fail("relative URL without a base");
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // "//" is consumed here if present; otherwise the byte is reread. The next state
                // then skips any mix of slashes and backslashes, so "http:h" and "http:\\h" both
                // reach the authority.
                if (c == '/' && remaining_starts_with(p, '/')) ++p;
                else --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') reread_in(State::Authority);
                break;
            case State::PathOrAuthority:
                if (c == '/') state = State::Authority;
                else reread_in(State::Path);
                break;
            case State::Authority:
                // Each '@' flushes the buffer into userinfo, and a repeated '@' is kept as "%40"
                // ahead of the later text. The first ':' across all flushes splits username from
                // password, so "u:p@h" yields username "u" and password "p".
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("invalid URL: missing host");
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Host:
                // Colons inside brackets belong to an IPv6 address, not to a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("invalid URL: missing host");
                    auto host = parse_host(buffer, url.special());
                    if (!host) return std::unexpected(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty()) return fail("invalid URL: missing host");
                    auto host = parse_host(buffer, url.special());
                    if (!host) return std::unexpected(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return fail("invalid URL: port out of range");
                        }
                        const auto dflt = default_port(url.scheme);
                        if (dflt && *dflt == port) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    reread_in(State::PathStart);
                } else {
                    // Any other character after the colon, a letter included, fails.
                    return fail("invalid URL: invalid port");
                }
                break;
            case State::File:
                // The host is set to empty first, so every file URL serializes with "//".
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') state = State::FileSlash;
                else reread_in(State::Path);
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') state = State::FileHost;
                else reread_in(State::Path);
                break;
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer, false)) {
                        // A drive letter is the path's first segment, not a host; the buffer
                        // carries it over.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::unexpected(host.error());
                        // "localhost" is stored as an empty host.
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::PathStart:
                // For special schemes, one leading slash or backslash is consumed. For others, '?'
                // or '#' opens the query or fragment, and the end leaves the path empty.
                if (url.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!opens_query_or_fragment(c) && c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path: {
                const bool slash = c == '/' || (url.special() && c == '\\');
                // Dot segments are resolved as they close: ".." drops the previous segment and "."
                // adds nothing. At '?', '#' or the end, both leave an empty segment so that the
                // path keeps its trailing slash. "/a/b/../c" gives [a, c], and "/a/.." gives [""],
                // serialized as "/".
                if (c == kEof || slash || c == '?' || c == '#') {
                    if (is_double_dot(buffer)) {
                        url.shorten_path();
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // Only the first segment of a file URL is normalized, turning "C|" into
                        // "C:".
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer, false))
                            buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    opens_query_or_fragment(c);
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }
            case State::OpaquePath:
                if (!opens_query_or_fragment(c) && c != kEof) {
                    // An opaque path encodes only bytes outside printable ASCII.
                    append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;
            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special schemes also encode the apostrophe in the query.
                    append_encoded(*url.query, static_cast<unsigned char>(c),
                                   url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;
            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // After a reread at the end, p is n - 1 here, so the loop goes on and runs the next state
        // at kEof.
        if (p >= n) break;
    }
    return url;
}

}  // namespace

// file and non-special schemes have no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

// The parser drops a port equal to the default, so port_ holds only non-default ports, and this
// returns the effective port either way.
std::optional<std::uint16_t> Url::port_or_default() const noexcept { return port_ ? port_ : default_port(scheme_); }

std::string Url::host_and_port() const {
    std::string out = host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

std::string Url::origin() const {
    if (!is_special() || scheme_ == "file" || !host_) return "null";
    return scheme_ + "://" + host_and_port();
}

Result<Url> Url::parse(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    auto parts = parse_parts(text);
    if (!parts) return std::unexpected(std::move(parts.error()));
    Url u;
    u.scheme_ = std::move(parts->scheme);
    u.username_ = std::move(parts->username);
    u.password_ = std::move(parts->password);
    u.host_ = std::move(parts->host);
    u.port_ = parts->port;
    if (parts->opaque_path) {
        u.path_ = std::move(*parts->opaque_path);
    } else {
        // Each segment gets a leading slash: [a, ""] becomes "/a/", and no segments leave the path
        // empty.
        for (const auto& segment : parts->path) u.path_ += "/" + segment;
    }
    u.query_ = std::move(parts->query);
    u.fragment_ = std::move(parts->fragment);

    u.href_ = u.scheme_ + ":";
    if (u.host_) {
        u.href_ += "//";
        if (!u.username_.empty() || !u.password_.empty()) {
            u.href_ += u.username_;
            if (!u.password_.empty()) u.href_ += ":" + u.password_;
            u.href_ += "@";
        }
        u.href_ += u.host_and_port();
    } else if (!parts->opaque_path && parts->path.size() > 1 && parts->path[0].empty()) {
        u.href_ += "/.";
    }
    u.href_ += u.path_;
    if (u.query_) u.href_ += "?" + *u.query_;
    if (u.fragment_) u.href_ += "#" + *u.fragment_;
    return u;
}

std::string relay_http_base_url(std::string_view relay_url) {
    auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
        std::size_t pos = 0;
        while ((pos = s.find(from, pos)) != std::string::npos) {
            s.replace(pos, from.size(), to);
            pos += to.size();
        }
        return s;
    };
    std::string out = replace_all(std::string(relay_url), "wss://", "https://");
    out = replace_all(std::move(out), "ws://", "http://");
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace zorv::platform
