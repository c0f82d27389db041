#include "http_internal.hpp"

#include <zorv/platform/unicode.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace zorv::platform {

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (unicode::ascii_iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_)
        if (unicode::ascii_iequals(n, name)) out.emplace_back(v);
    return out;
}

void HttpHeaders::set(std::string name, std::string value) {
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return unicode::ascii_iequals(f.first, name); });
}

namespace detail {

Result<ParsedUrl> parse_url(std::string_view text, bool websocket) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return fail("invalid URL '" + std::string(text) + "': " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    ParsedUrl out;
    out.scheme = std::string(u.scheme());
    std::ranges::transform(out.scheme, out.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::uint16_t default_port = 0;
    if (!websocket && out.scheme == "http") default_port = 80;
    else if (!websocket && out.scheme == "https") out.tls = true, default_port = 443;
    else if (websocket && out.scheme == "ws") default_port = 80;
    else if (websocket && out.scheme == "wss") out.tls = true, default_port = 443;
    else return fail("unsupported URL scheme '" + out.scheme + "' in '" + std::string(text) + "'");
    if (!u.has_authority() || u.encoded_host().empty()) return fail("URL has no host: '" + std::string(text) + "'");

    out.host = u.host_type() == boost::urls::host_type::name ? std::string(u.host()) : std::string(u.host_address());
    std::ranges::transform(out.host, out.host.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string host_text = u.host_type() == boost::urls::host_type::ipv6 ? "[" + out.host + "]" : out.host;
    out.port = u.has_port() && !u.port().empty() ? u.port_number() : default_port;
    if (u.has_port() && !u.port().empty() && out.port == 0) return fail("invalid port in URL '" + std::string(text) + "'");
    out.host_header = out.port == default_port ? host_text : host_text + ":" + std::to_string(out.port);
    out.origin = out.scheme + "://" + host_text + ":" + std::to_string(out.port);
    out.target = std::string(u.encoded_path());
    if (out.target.empty()) out.target = "/";
    out.display = out.scheme + "://" + out.host_header + out.target;
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

std::string format_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

void copy_headers_into(const HttpHeaders& from, boost::beast::http::fields& to) {
    for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

HttpHeaders headers_from(const boost::beast::http::fields& from) {
    HttpHeaders out;
    for (const auto& f : from) out.add(std::string(f.name_string()), std::string(f.value()));
    return out;
}

}  // namespace detail
}  // namespace zorv::platform
