/*
 * Answers git's credential `get` requests with a bot token, but only for the relay host this
 * program is set up for. The relay's host comes from ZORV_RELAY_URL through relay_url_host, or
 * else from git's zorv.host. The request's host is compared with it after default ports are
 * dropped. The token comes from the token broker's source in the environment, or else from the
 * file named by git's zorv.tokenfile. A request that is not a matching `get` ends with exit 0 and
 * no output; a token that cannot be obtained ends with a message and exit 1.
 */
#include <zorv/git_credential/bot_token_helper.hpp>

#include <zorv/git_credential/credential_request.hpp>

#include "text.hpp"

#include <zorv/platform/unicode.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorv::git_credential {

using detail::refuse;
namespace pf = platform;
namespace uni = platform::unicode;

std::optional<RelayHost> relay_url_host(std::string_view url) {
    struct Scheme {
        std::string_view prefix;
        bool allows_http;
    };
    constexpr Scheme kSchemes[] = {{"wss://", false}, {"https://", false}, {"ws://", true}, {"http://", true}};
    const std::string_view trimmed = uni::trim(url);
    for (const auto& scheme : kSchemes) {
        if (!trimmed.starts_with(scheme.prefix)) continue;
        std::string_view authority = trimmed.substr(scheme.prefix.size());
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
        return RelayHost{uni::ascii_lower(authority), scheme.allows_http};
    }
    return std::nullopt;
}

std::string normalize_credential_host(std::string_view host, std::string_view protocol) {
    std::string out = uni::ascii_lower(host);
    // Only the protocol's default port is dropped: "Host:443" under https becomes "host", but
    // ":443" under http and any other port are kept.
    if (protocol == "https" && out.ends_with(":443")) out.resize(out.size() - 4);
    else if (protocol == "http" && out.ends_with(":80")) out.resize(out.size() - 3);
    return out;
}

bool credential_hosts_match(std::string_view request_host, std::string_view relay_host, std::string_view protocol) {
    // Both sides are normalized under the request's protocol, so a relay written with ":443"
    // matches an https request for the bare host.
    return normalize_credential_host(request_host, protocol) == normalize_credential_host(relay_host, protocol);
}

namespace {

std::expected<pf::SecretString, std::string> read_token_file(const std::string& path) {
    const std::string not_small = "tokenfile " + path + " is not a small regular file";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return refuse("cannot stat tokenfile " + path + ": " + std::strerror(errno));
    // A path that is not a regular file, or whose size is above kMaxTokenFile, is refused before
    // any read. The message is the same one used for an over-cap read below.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxTokenFile) return refuse(not_small);
    // Read with a cap as well: the file may grow after it was examined.
    auto token = detail::read_small_secret_file(path, kMaxTokenFile);
    if (!token && token.error().kind == detail::SmallFileError::Kind::TooLarge) return refuse(not_small);
    if (!token) return refuse("cannot read tokenfile " + path + ": " + token.error().reason);
    // A configured but empty file is an error, not a missing token.
    if (token->empty()) return refuse("tokenfile " + path + " is empty");
    return std::move(*token);
}

}  // namespace

// The broker source, when present, wins outright and the token file is never consulted. With
// neither, the result is an empty optional, which the caller treats as nothing to answer rather
// than as an error.
std::expected<std::optional<pf::SecretString>, std::string> resolve_bot_token(
    const std::optional<token_broker::TokenSource>& source, const std::optional<std::string>& token_file) {
    if (source) {
        auto token = token_broker::resolve_helper_token(*source);
        if (!token) return std::unexpected(to_string(token.error()));
        return std::optional<pf::SecretString>(std::move(*token));
    }
    if (!token_file) return std::nullopt;
    auto token = read_token_file(*token_file);
    if (!token) return std::unexpected(token.error());
    return std::optional<pf::SecretString>(std::move(*token));
}

pf::SecretString format_token_credential(const pf::SecretString& token) {
    std::string text = "username=token\npassword=";
    // The reserve counts the token and the two trailing newlines, so the appends below fit in this
    // one buffer without reallocating it while it holds the secret.
    text.reserve(text.size() + token.size() + 2);
    text.append(token.expose());
    // The empty line ends the credential reply.
    text += "\n\n";
    return pf::SecretString(std::move(text));
}

int git_credential_bot_token_main(std::span<const std::string> args) {
    // Only `get`, or no operation at all, is answered. Any other operation exits 0 before stdin is
    // read.
    if (!is_get_operation(args)) return 0;
    const auto request = read_credential_request();
    const auto protocol = last_request_value(request, "protocol");
    const auto host = last_request_value(request, "host");
    if (!host) return 0;

    std::optional<RelayHost> relay;
    // The environment URL wins. A zorv.host value is taken as a bare host that never allows http.
    if (const char* url = std::getenv("ZORV_RELAY_URL"); url && uni::is_valid_utf8(url)) relay = relay_url_host(url);
    if (!relay)
        if (auto configured = git_config_get("zorv.host")) relay = RelayHost{uni::ascii_lower(*configured), false};
    if (!relay) return 0;
    if (!protocol || !(*protocol == "https" || (*protocol == "http" && relay->allows_http))) return 0;
    if (!credential_hosts_match(*host, relay->host, *protocol)) return 0;

    const auto source = token_broker::token_source_from_env();
    const auto token_file = git_config_get("zorv.tokenfile");
    auto token = resolve_bot_token(source, token_file);
    if (!token) {
        detail::print_line("git-credential-zorv: " + token.error());
        return 1;
    }
    // No token source is configured: exit 0 with nothing written.
    if (!*token) return 0;
    const auto reply = format_token_credential(**token);
    return detail::write_fd(1, reply.expose()) ? 0 : 1;
}

}  // namespace zorv::git_credential
