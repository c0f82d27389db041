#include "http_internal.hpp"

#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

#include <algorithm>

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
    auto parsed = Url::parse(text);
    if (!parsed) return fail("invalid URL '" + std::string(text) + "': " + parsed.error().message);
    const Url& u = *parsed;
    ParsedUrl out;
    out.scheme = u.scheme();
    if (!websocket && out.scheme == "http") out.tls = false;
    else if (!websocket && out.scheme == "https") out.tls = true;
    else if (websocket && out.scheme == "ws") out.tls = false;
    else if (websocket && out.scheme == "wss") out.tls = true;
    else return fail("unsupported URL scheme '" + out.scheme + "' in '" + std::string(text) + "'");
    if (!u.host() || u.host()->empty()) return fail("URL has no host: '" + std::string(text) + "'");

    const std::string& host_text = *u.host();  // an IPv6 address in brackets
    out.host = host_text.starts_with('[') ? host_text.substr(1, host_text.size() - 2) : host_text;
    out.port = u.port_or_default().value_or(0);
    if (out.port == 0) return fail("invalid port in URL '" + std::string(text) + "'");
    out.host_header = u.host_and_port();
    out.origin = out.scheme + "://" + host_text + ":" + std::to_string(out.port);
    out.target = u.path().empty() ? "/" : u.path();
    out.display = out.scheme + "://" + out.host_header + out.target;
    if (u.query()) out.target += "?" + *u.query();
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
