/*
 * Answers a git credential "get" request with a signed Nostr HTTP-auth (NIP-98) event.
 * git_credential_nostr_main reads the request lines, takes the first Nostr challenge and its
 * method, and rebuilds the repository URL from protocol, host and path. It then loads the key
 * (environment, then the nostr.keyfile path) and an optional four-string auth tag. Next it builds
 * the event, sets its pubkey and time, lets the device tagger add its tag, signs it, and writes
 * the base64 JSON as the credential. A request that is not "get", or that has no usable Nostr
 * challenge, exits 0 without writing a credential.
 */
#include <zorv/git_credential/nostr_helper.hpp>

#include <zorv/git_credential/credential_request.hpp>

#include "text.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/json_reader.hpp>
#include <zorv/platform/unicode.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zorv::git_credential {

using detail::refuse;
namespace pf = platform;
namespace uni = platform::unicode;
namespace json = platform::json;
namespace nostr = platform::nostr;

NostrCredentialRequest read_nostr_request(const std::vector<std::string>& lines) {
    NostrCredentialRequest out;
    for (const auto& line : lines) {
        // Any line equal to the capability marks the request; its position among the lines does
        // not matter.
        if (line == "capability[]=authtype") out.authtype = true;
        // Only the first matching challenge is kept. substr(10) drops "wwwauth[]=", so
        // "wwwauth[]=Nostr method=\"GET\"" becomes "Nostr method=\"GET\"". The prefix is
        // case-sensitive and needs the trailing space, so "nostr ..." and a bare "Nostr" are
        // skipped.
        if (!out.challenge && line.starts_with("wwwauth[]=Nostr ")) out.challenge = line.substr(10);
    }
    // When a key appears more than once the last line wins, and a line such as "protocol=" gives
    // an empty value rather than none.
    out.protocol = last_request_value(lines, "protocol");
    out.host = last_request_value(lines, "host");
    out.path = last_request_value(lines, "path");
    return out;
}

// The parameters after "Nostr " are split on commas and trimmed, and the first piece starting with
// method=" decides. For "Nostr method=\"DELETE\", method=\"GET\"" the DELETE piece decides, so the
// result is nullopt and later pieces are not looked at.
std::optional<std::string> challenge_method(std::string_view challenge) {
    if (!challenge.starts_with("Nostr ")) return std::nullopt;
    std::string_view params = challenge.substr(6);
    for (;;) {
        const auto comma = params.find(',');
        // When there is no comma left, substr(0, npos) takes the whole rest as the last piece.
        const std::string_view piece = uni::trim(params.substr(0, comma));
        if (piece.starts_with("method=\"")) {
            const std::string_view rest = piece.substr(8);
            const auto close = rest.find('"');
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view method = rest.substr(0, close);
            // The match is exact and uppercase, so "get" and any method other than these four give
            // nullopt.
            if (method == "GET" || method == "POST" || method == "PUT" || method == "PATCH") return std::string(method);
            return std::nullopt;
        }
        if (comma == std::string_view::npos) return std::nullopt;
        params.remove_prefix(comma + 1);
    }
}

std::string repository_url(std::string_view protocol, std::string_view host, std::string_view path) {
    std::string_view repo = path;
    if (const auto at = path.find("/info/refs"); at != std::string_view::npos) {
        repo = path.substr(0, at);
    } else {
        for (std::string_view service : {std::string_view("/git-upload-pack"), std::string_view("/git-receive-pack")})
            if (repo.ends_with(service)) {
                repo.remove_suffix(service.size());
                break;
            }
    }
    return std::string(protocol) + "://" + std::string(host) + "/" + std::string(repo);
}

namespace {

// Set, UTF-8 and not empty; taken exactly as set.
std::optional<std::string> exact_env(const char* name) {
    // No trimming is done, so " key " is returned with its spaces; an empty value or one that is
    // not UTF-8 counts as unset.
    const char* v = std::getenv(name);
    if (!v || !*v || !uni::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

Outcome<pf::SecretString> read_helper_key_file(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file passes. The regular-file test comes
    // before opening, so directories are refused with their own message.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return refuse("cannot stat keyfile " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("keyfile " + path + " is not a regular file");
    const std::string too_big =
        "keyfile " + path + " exceeds " + std::to_string(kMaxHelperKeyFile) + "-byte size limit";
    // The size from stat is checked first, and the read below caps again, because the file can
    // grow between stat and read. Both cases give the same message.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxHelperKeyFile) return refuse(too_big);
    auto key = detail::read_small_secret_file(path, kMaxHelperKeyFile);
    if (!key && key.error().kind == detail::SmallFileError::Kind::TooLarge) return refuse(too_big);
    if (!key) return refuse("cannot read keyfile " + path + ": " + key.error().reason);
    return std::move(*key);
}

}  // namespace

Outcome<pf::SecretString> load_helper_key(const WarningSink& warn) {
    // The environment variable wins whenever it is set; the keyfile is then never looked at.
    if (auto key = exact_env("NOSTR_PRIVATE_KEY")) return pf::SecretString(std::move(*key));
    // An empty configured value is kept as "", so stat fails and the error reads "cannot stat
    // keyfile : ...".
    auto path = git_config_get_keep_empty("nostr.keyfile");
    if (!path) return refuse("no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile");
    // The warning is given on every keyfile load, before the file is read, whether or not the read
    // then succeeds.
    warn("warning: cannot check keyfile permissions on this platform (" + *path + ")");
    // A blank file yields an empty key with no error here; the empty text only fails later, in
    // SecretKey::parse inside main.
    return read_helper_key_file(*path);
}

// Only the shape is checked: a JSON array of exactly four strings whose first is "auth". Owner and
// signature are not checked for hex. A configured empty value reaches json::parse and fails as
// invalid JSON.
Outcome<std::optional<std::vector<std::string>>> load_helper_auth_tag() {
    auto text = exact_env("ZORV_AUTH_TAG");
    if (!text) text = git_config_get_keep_empty("nostr.authtag");
    // Success with no tag; only malformed text is an error.
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed) return refuse("invalid NIP-OA auth tag: " + parsed.error().message);
    if (!parsed->is_array()) return refuse("invalid NIP-OA auth tag: " + json::invalid_type(*parsed, "a sequence"));
    std::vector<std::string> tag;
    for (const auto& item : parsed->get_array()) {
        if (!item.is_string()) return refuse("invalid NIP-OA auth tag: " + json::invalid_type(item, "a string"));
        tag.emplace_back(item.get_string());
    }
    if (tag.size() != 4 || tag[0] != "auth")
        return refuse("invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]");
    return std::optional<std::vector<std::string>>(std::move(tag));
}

// Only the kind and the u and method tags are set; main fills pubkey and created_at afterwards.
nostr::UnsignedEvent build_http_auth_event(const pf::Url& url, std::string_view method) {
    nostr::UnsignedEvent event;
    event.kind = nostr::kKindHttpAuth;
    event.tags = {{"u", url.href()}, {"method", std::string(method)}};
    return event;
}

nostr::UnsignedEvent attach_helper_device_tag(const std::optional<token_broker::DeviceTagger>& tagger,
                                              nostr::UnsignedEvent event, const WarningSink& warn) {
    // A tagging error does not stop the request. The warning is sent and the event held in the
    // result is still returned and signed.
    auto tagged = token_broker::tag_helper_event(tagger, std::move(event));
    if (tagged.error) warn("warning: " + to_string(*tagged.error) + "; sending without the device signature");
    return std::move(tagged.event);
}

int git_credential_nostr_main(std::span<const std::string> args) {
    if (!is_get_operation(args)) return 0;
    const auto request = read_nostr_request(read_credential_request());
    // Without the authtype capability the reply is just a blank line, which ends the response
    // without a credential.
    if (!request.authtype) return detail::write_fd(1, "\n") ? 0 : 1;
    if (!request.challenge) return 0;
    const auto method = challenge_method(*request.challenge);
    if (!method) return 0;
    auto fail = [](std::string_view line) {
        detail::print_line(line);
        return 1;
    };
    if (!request.protocol) return fail("error: missing protocol in credential request");
    if (!request.host) return fail("error: missing host in credential request");
    // The path is required because the signed "u" tag is built from it through repository_url.
    if (!request.path) return fail("error: credential.useHttpPath must be true for NIP-98 auth");
    const std::string url_text = repository_url(*request.protocol, *request.host, *request.path);

    const auto warn = stderr_warnings();
    std::optional<nostr::SecretKey> key;
    {
        auto text = load_helper_key(warn);
        if (!text) return fail("error: " + text.error());
        auto parsed = nostr::SecretKey::parse(text->expose());
        text->clear();
        if (!parsed) return fail("error: invalid nostr private key: " + parsed.error().message);
        key.emplace(std::move(*parsed));
    }
    auto url = pf::Url::parse(url_text);
    if (!url) return fail("error: invalid URL " + url_text + ": " + url.error().message);
    auto auth_tag = load_helper_auth_tag();
    if (!auth_tag) return fail("error: " + auth_tag.error());

    auto event = build_http_auth_event(*url, *method);
    // The auth tag, when present, follows the u and method tags.
    if (*auth_tag) event.tags.push_back(std::move(**auth_tag));
    auto choice = token_broker::device_tagger_from_env();
    if (choice.warning) warn("warning: " + *choice.warning + "; sending without the device signature");
    // Pubkey and created_at are set before device tagging, and signing comes last, so the
    // signature covers every tag, the device one included.
    event.pubkey = key->public_key();
    event.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    event = attach_helper_device_tag(choice.tagger, std::move(event), warn);
    auto signed_event = nostr::sign_event(std::move(event), *key);
    if (!signed_event) return fail("error: failed to sign NIP-98 event: " + signed_event.error().message);
    const std::string credential = pf::base64_encode(nostr::to_json(*signed_event));
    // The reply marks the credential as ephemeral, asks git to stop asking other helpers
    // (quit=true), and ends with the blank line that closes the response.
    const std::string reply = "capability[]=authtype\nauthtype=Nostr\ncredential=" + credential +
                              "\nephemeral=true\nquit=true\n\n";
    return detail::write_fd(1, reply) ? 0 : 1;
}

}  // namespace zorv::git_credential
