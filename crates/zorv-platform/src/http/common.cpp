/*
 * Keeps HTTP headers as an ordered list of name/value pairs, looked up by ASCII case-insensitive
 * name. Values of credential headers (authorization, proxy-authorization, x-api-key) are wiped
 * when they are removed, overwritten by set, or replaced by assignment. The file also builds
 * status-line text and classifies errors as timeout or connect failures. parse_url turns URL text
 * into the scheme, TLS flag, host, port, origin and request target that the connection code uses.
 * The detail helpers convert headers to and from Beast field sets, keeping duplicates.
 */
#include "http_internal.hpp"

#include <zorv/platform/secret.hpp>
#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

#include <algorithm>

namespace zorv::platform {

// Returns the first match in insertion order. The view points into the stored string and lasts
// only until the list changes.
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

// Removes every case-insensitive match, wiping credentials, then appends, so the field always ends
// up last.
void HttpHeaders::set(std::string name, std::string value) {
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

// Adds without checking, so repeated names are kept as separate fields.
void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) {
        if (!unicode::ascii_iequals(f.first, name)) return false;
        // The value is wiped before erase frees the string, so the secret bytes are overwritten
        // rather than left in freed memory.
        if (is_credential_header(f.first)) wipe(f.second);
        return true;
    });
}

// The old credentials are wiped before being overwritten. The self-assignment check keeps an
// object from wiping its own values.
HttpHeaders& HttpHeaders::operator=(const HttpHeaders& other) {
    if (this != &other) {
        wipe_credentials();
        fields_ = other.fields_;
    }
    return *this;
}

HttpHeaders& HttpHeaders::operator=(HttpHeaders&& other) noexcept {
    if (this != &other) {
        wipe_credentials();
        fields_ = std::move(other.fields_);
    }
    return *this;
}

void HttpHeaders::wipe_credentials() noexcept {
    for (auto& [n, v] : fields_)
        if (is_credential_header(n)) wipe(v);
}

bool is_credential_header(std::string_view name) {
    return unicode::ascii_iequals(name, "authorization") || unicode::ascii_iequals(name, "proxy-authorization") ||
           unicode::ascii_iequals(name, "x-api-key");
}

namespace {
std::string_view reason_phrase(unsigned status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}
}  // namespace

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string http_status_text(unsigned status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

bool is_timeout_or_connect_failure(const Error& error) {
    return error.kind == FailureKind::ConnectTimeout || error.kind == FailureKind::Timeout ||
           error.kind == FailureKind::Connect;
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
    // The brackets are stripped for address parsing: "[::1]" becomes "::1". The origin below keeps
    // them.
    out.host = host_text.starts_with('[') ? host_text.substr(1, host_text.size() - 2) : host_text;
    // A port that cannot be determined becomes 0 and is rejected.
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
    // Whole seconds print as seconds, otherwise milliseconds: 3000 gives "3s", 1500 gives
    // "1500ms", and 0 gives "0s".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

void copy_headers_into(const HttpHeaders& from, boost::beast::http::fields& to) {
    // insert keeps repeated names, so multi-valued headers survive the copy in order.
    for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

HttpHeaders headers_from(const boost::beast::http::fields& from) {
    HttpHeaders out;
    for (const auto& f : from) out.add(std::string(f.name_string()), std::string(f.value()));
    return out;
}

}  // namespace detail
}  // namespace zorv::platform
