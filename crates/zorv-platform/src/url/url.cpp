#include <zorv/platform/url.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace zorv::platform {

namespace {

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters the URL standard takes raw but RFC 3986 (and so Boost.URL) does not: percent-encode them
// before parsing, as the standard's serialiser would.
std::string pre_encode(std::string_view text, bool special) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    bool in_query_or_fragment = false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '?' || c == '#') in_query_or_fragment = true;
        if (special && c == '\\' && !in_query_or_fragment) {
            out.push_back('/');
        } else if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
                   c == '|' || c == '^' || c == '\\') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x hex or 0-led octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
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
        int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0xffffffffull * 256) return std::uint64_t{1} << 40;  // too large either way
    }
    return v;
}

// The labels between dots, empty ones included ("a..b." gives a, "", b, "").
std::vector<std::string_view> dot_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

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

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail("invalid IPv4 address");
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return fail("invalid IPv4 address");
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string(v >> 24 & 255) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) +
           "." + std::to_string(v & 255);
}

std::string serialize_ipv6(const std::array<unsigned char, 16>& b) {
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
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
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[5];
        int n = 0;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = pieces[i] >> shift & 15;
            if (d != 0 || started || shift == 0) {
                buf[n++] = kHex[d];
                started = true;
            }
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Resolves "." and ".." segments (also written %2e) the way the standard does.
std::string normalize_path(std::string_view path, bool special) {
    if (path.empty()) return special ? "/" : "";
    if (path[0] != '/') return std::string(path);  // opaque path
    std::vector<std::string_view> out;
    std::size_t start = 1;
    auto is_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
    auto is_dotdot = [](std::string_view s) {
        if (s.size() < 2 || s.size() > 6) return false;
        std::string l;
        for (char c : s) l.push_back(lower(c));
        return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
    };
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string_view seg = path.substr(start, i - start);
            bool last = i == path.size();
            if (is_dotdot(seg)) {
                if (!out.empty()) out.pop_back();
                if (last) out.emplace_back();
            } else if (is_dot(seg)) {
                if (last) out.emplace_back();
            } else {
                out.push_back(seg);
            }
            start = i + 1;
        }
    }
    std::string result;
    for (auto seg : out) {
        result.push_back('/');
        result.append(seg);
    }
    return result.empty() ? "/" : result;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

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

    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return fail("relative URL without a base");
    Url u;
    for (std::size_t i = 0; i < colon; ++i) u.scheme_.push_back(lower(text[i]));
    const bool special = is_special_scheme(u.scheme_);
    std::string encoded = pre_encode(text, special);
    if (special) {
        // Any number of slashes (after the backslash mapping) introduces the authority.
        std::size_t p = colon + 1;
        while (p < encoded.size() && encoded[p] == '/') ++p;
        encoded = encoded.substr(0, colon + 1) + "//" + encoded.substr(p);
    }
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed) return fail("invalid URL: " + parsed.error().message());
    const boost::urls::url_view& v = *parsed;

    u.username_ = std::string(v.encoded_user());
    u.password_ = std::string(v.encoded_password());
    std::string_view path_text(v.encoded_path());
    if (v.has_authority()) {
        // Authority and path are cut from the text here: Boost.URL 1.81 takes the head of
        // "1.2.3.4.5" for an IPv4 address and moves the rest into the path.
        std::string_view whole(encoded);
        std::size_t a = colon + 3;
        std::size_t e = std::min(whole.find_first_of("/?#", a), whole.size());
        std::string_view authority = whole.substr(a, e - a);
        path_text = whole.substr(e, std::min(whole.find_first_of("?#", e), whole.size()) - e);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host_text = authority;
        std::string_view port_text;
        bool has_port = false;
        auto close = authority.rfind(']');
        auto port_colon = authority.rfind(':');
        if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
            has_port = true;
        }
        if (v.host_type() == boost::urls::host_type::ipv6) {
            u.host_ = serialize_ipv6(v.host_ipv6_address().to_bytes());
        } else if (v.host_type() == boost::urls::host_type::ipvfuture) {
            return fail("invalid URL: unsupported IP address form");
        } else if (!special) {
            for (char c : host_text)
                if (static_cast<unsigned char>(c) <= 0x20 || std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos)
                    return fail("invalid URL: forbidden character in host");
            u.host_ = std::string(host_text);
        } else {
            std::string decoded = percent_decoded(host_text);
            std::string host;
            for (char c : decoded) {
                auto uc = static_cast<unsigned char>(c);
                if (uc >= 0x80) return fail("invalid URL: international domain names are not supported");
                if (uc <= 0x20 || uc == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
                    return fail("invalid URL: forbidden character in host");
                host.push_back(lower(c));
            }
            if (host.empty() && u.scheme_ != "file") return fail("invalid URL: empty host");
            if (!host.empty() && ends_in_number(host)) {
                auto ip = parse_ipv4(host);
                if (!ip) return fail("invalid URL: " + ip.error().message);
                host = *ip;
            }
            u.host_ = host;
        }
        if (has_port && !port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (c < '0' || c > '9') return fail("invalid URL: invalid port");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return fail("invalid URL: port out of range");
            }
            auto dflt = default_port(u.scheme_);
            if (!dflt || *dflt != port) u.port_ = static_cast<std::uint16_t>(port);
        }
    } else if (special) {
        return fail("invalid URL: missing host");
    }
    u.path_ = normalize_path(path_text, special);
    if (v.has_query()) u.query_ = std::string(v.encoded_query());
    if (v.has_fragment()) u.fragment_ = std::string(v.encoded_fragment());

    u.href_ = u.scheme_ + ":";
    if (u.host_) {
        u.href_ += "//";
        if (!u.username_.empty() || !u.password_.empty()) {
            u.href_ += u.username_;
            if (!u.password_.empty()) u.href_ += ":" + u.password_;
            u.href_ += "@";
        }
        u.href_ += u.host_and_port();
    } else if (u.path_.starts_with("//")) {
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
