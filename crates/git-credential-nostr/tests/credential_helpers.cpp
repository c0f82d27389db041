// The credential helpers' parts: the operation argument, request reading from a real pipe, git
// configuration lookups in a sandbox, the token helper's host rules and token file, and the Nostr
// helper's challenge, repository URL, key and attestation sources.
#include <zorv/git_credential/bot_token_helper.hpp>
#include <zorv/git_credential/credential_request.hpp>
#include <zorv/git_credential/nostr_helper.hpp>

#include <zorv/testing/pipe_feeder.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include "support/sandbox.hpp"

namespace zorv::git_credential {
namespace {

namespace pf = platform;
using namespace test;

TEST(CredentialRequest, OnlyGetLeadsToWork) {
    // No arguments counts as "get"; otherwise only an exact lowercase "get" first argument does,
    // and extra arguments are ignored.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, true}, {{"get"}, true}, {{"get", "more"}, true}, {{"store"}, false},
        {{"erase"}, false}, {{"GET"}, false}, {{""}, false},
    };
    for (const auto& [args, get] : cases) EXPECT_EQ(is_get_operation(args), get) << ::testing::PrintToString(args);
}

std::vector<std::string> read_from(const std::string& bytes) {
    // The writer runs on its own thread, so it is joined before the read end is closed.
    auto [fd, writer] = testing::feed_pipe(bytes);
    auto lines = read_credential_request(fd);
    writer.join();
    ::close(fd);
    return lines;
}

TEST(CredentialRequest, LinesUpToTheFirstEmptyOne) {
    using Lines = std::vector<std::string>;
    // Reading stops at the first empty line. CRLF loses its CR, but a lone CR with no line feed
    // stays, and "\r\r\n" loses only one. A line that is not UTF-8 ends reading and is dropped
    // with everything after it.
    const std::pair<std::string, Lines> cases[] = {
        {"protocol=https\nhost=a\n\nhost=b\n", {"protocol=https", "host=a"}},
        {"host=a\r\nhost=b\r\n", {"host=a", "host=b"}},
        {"host=a\r", {"host=a\r"}},
        {"host=a\r\r\n", {"host=a\r"}},
        {"\nhost=a\n", {}},
        {"\r\nhost=a\n", {}},
        {"host=\npath=a=b=c\n", {"host=", "path=a=b=c"}},
        {"host=a\nbad=\xff\nhost=b\n", {"host=a"}},
        {"", {}},
    };
    for (const auto& [bytes, lines] : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(read_from(bytes), lines);
    }
    // Keys match exactly and case-sensitively and need an "=". The value is everything after the
    // first "=", the last match wins, and "protocol=" gives "" rather than none.
    const Lines request = {"host=a", "Host=b", "hostx=c", "host", "host=d=e", "protocol="};
    EXPECT_EQ(last_request_value(request, "host"), "d=e");
    EXPECT_EQ(last_request_value(request, "protocol"), "");
    EXPECT_EQ(last_request_value(request, "path"), std::nullopt);
}

// Reading stops at the empty line: what follows is never asked for, so a writer that keeps the
// pipe open does not hold the reader.
TEST(CredentialRequest, NothingIsReadPastTheEnd) {
    for (std::string bytes : {"host=a\n\n", "host=a\nbad\xff\n"}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The write end stays open while reading, so any read past the empty line, or past the
        // non-UTF-8 line, would block the test.
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(read_credential_request(fds[0]), std::vector<std::string>{"host=a"});
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST(GitConfigLookup, TrimsAndKeepsOrDropsAnEmptyValue) {
    InProcessSandbox box;
    box.config("zorv.host", "  relay.example \t");
    box.config("nostr.authtag", "");
    // A value that is not UTF-8 is kept, with the bad byte replaced by the UTF-8 replacement
    // character.
    box.config("zorv.lossy", "a\xff" "b");
    EXPECT_EQ(git_config_get("zorv.host"), "relay.example");
    // git_config_get drops a value that is empty after trimming; git_config_get_keep_empty returns
    // it as "".
    EXPECT_EQ(git_config_get("nostr.authtag"), std::nullopt);
    EXPECT_EQ(git_config_get_keep_empty("nostr.authtag"), "");
    EXPECT_EQ(git_config_get_keep_empty("zorv.unset"), std::nullopt);
    EXPECT_EQ(git_config_get("zorv.lossy"), "a\xef\xbf\xbd" "b");
}

TEST(TokenHelperHosts, RelayHostAndMatchingTable) {
    struct UrlCase {
        std::string_view url;
        std::optional<std::string> host;
        bool allows_http;
    };
    // The host is trimmed and lowercased with its explicit port kept; userinfo up to the last "@",
    // path, query and fragment are dropped. Only lowercase ws, wss, http and https schemes are
    // accepted, and allows_http is true just for ws and http.
    const UrlCase urls[] = {
        {" wss://user:pw@Relay.Example:443/path?q=1#f ", "relay.example:443", false},
        {"https://h.example", "h.example", false},
        {"ws://h.example:80", "h.example:80", true},
        {"http://a@b@h.example/x", "h.example", true},
        {"WSS://h.example", std::nullopt, false},
        {"wss://", std::nullopt, false},
        {"wss://user@", std::nullopt, false},
        {"ftp://h.example", std::nullopt, false},
    };
    for (const auto& c : urls) {
        SCOPED_TRACE(c.url);
        auto h = relay_url_host(c.url);
        EXPECT_EQ(h ? std::optional(h->host) : std::nullopt, c.host);
        if (h) {
            EXPECT_EQ(h->allows_http, c.allows_http);
        }
    }
    struct MatchCase {
        std::string_view request, relay, protocol;
        bool match;
    };
    // A missing port stands for the protocol's default, 443 for https and 80 for http. Host names
    // compare without case, and a port that is not the default must match exactly.
    const MatchCase matches[] = {
        {"relay.example", "relay.example:443", "https", true},
        {"Relay.Example:443", "relay.example", "https", true},
        {"relay.example", "relay.example:443", "http", false},
        {"h.example", "h.example:80", "http", true},
        {"h.example", "h.example:80", "https", false},
        {"h.example:8443", "h.example", "https", false},
        {"other.example", "relay.example", "https", false},
    };
    for (const auto& c : matches) EXPECT_EQ(credential_hosts_match(c.request, c.relay, c.protocol), c.match) << c.request;
    EXPECT_EQ(normalize_credential_host("H:443", "HTTPS"), "h:443");
}

TEST(TokenHelperToken, TheEnvironmentWinsOverTheTokenFile) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    // A token from the environment is used even though the token file path does not exist.
    auto direct = resolve_bot_token(token_broker::BotToken{pf::SecretString(std::string_view("env-token"))}, missing);
    ASSERT_TRUE(direct && *direct);
    EXPECT_EQ((*direct)->expose(), "env-token");
    // With no source at all the result is success holding no token.
    auto nothing = resolve_bot_token(std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    auto broker = resolve_bot_token(token_broker::BrokerSource{"https://x", pf::SecretString(std::string_view("s"))},
                                    std::nullopt);
    // The broker source is checked here and refused because its URL is https.
    EXPECT_EQ(broker.error(), "invalid token broker URL: must start with http://");
    // The password is written as given, "=" included, and the blank line ends the reply.
    EXPECT_EQ(format_token_credential(pf::SecretString(std::string_view("t=1"))).expose(),
              "username=token\npassword=t=1\n\n");
}

TEST(TokenHelperToken, TokenFileRules) {
    TempDir dir;
    fs::create_directory(dir.path() / "adir");
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: the path names the directory "adir"
        std::string token_or_error;
    };
    // The 1024-byte limit counts bytes before trimming, so 1000 spaces plus 24 "k" pass while 1025
    // bytes fail. Oversized files and directories share one message.
    const std::vector<Case> cases = {
        {"padded", " \n tok-1 \r\n", "tok-1"},
        {"1024 bytes", std::string(1000, ' ') + std::string(24, 'k'), std::string(24, 'k')},
        {"1025 bytes", std::string(1025, 'k'), "tokenfile {} is not a small regular file"},
        {"a directory", std::nullopt, "tokenfile {} is not a small regular file"},
        {"blank", " \n\t", "tokenfile {} is empty"},
        {"not UTF-8", "tok\xff", "cannot read tokenfile {}: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.content ? dir.file("token", *c.content) : (dir.path() / "adir").string();
        auto r = resolve_bot_token(std::nullopt, path);
        std::string expected = c.token_or_error;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_EQ(r ? std::string((*r)->expose()) : r.error(), expected);
    }
    // Links are followed.
    const std::string target = dir.file("target", "linked");
    fs::create_symlink(target, dir.path() / "link");
    // The symbolic link resolves to its target's content.
    EXPECT_EQ(resolve_bot_token(std::nullopt, (dir.path() / "link").string()).value()->expose(), "linked");
    const std::string missing = (dir.path() / "missing").string();
    EXPECT_TRUE(resolve_bot_token(std::nullopt, missing).error().starts_with("cannot stat tokenfile " + missing + ": "));
}

TEST(NostrHelperRequest, ChallengeMethodAndRepositoryUrl) {
    // Only the first line with the exact "wwwauth[]=Nostr " prefix becomes the challenge. "Basic",
    // a bare "Nostr" and lowercase "nostr" are skipped, and the later PUT challenge is ignored.
    const std::vector<std::string> lines = {
        "capability[]=authtype", "protocol=https", "host=git.example", "path=org/repo.git/info/refs",
        "wwwauth[]=Basic realm=\"x\"", "wwwauth[]=Nostr", "wwwauth[]=nostr method=\"POST\"",
        "wwwauth[]=Nostr realm=\"r\", method=\"GET\"", "wwwauth[]=Nostr method=\"PUT\""};
    const auto request = read_nostr_request(lines);
    EXPECT_TRUE(request.authtype);
    EXPECT_EQ(request.challenge, "Nostr realm=\"r\", method=\"GET\"");
    EXPECT_EQ(request.path, "org/repo.git/info/refs");

    // The first method piece decides. Spaces around "=", lowercase, an unterminated quote or a
    // missing method give none, and leading and trailing spaces around the piece are trimmed.
    const std::pair<std::string_view, std::optional<std::string>> methods[] = {
        {"Nostr realm=\"r\", method=\"GET\"", "GET"},
        {"Nostr method=\"PATCH\",method=\"GET\"", "PATCH"},
        {"Nostr  method=\"POST\" ", "POST"},
        {"Nostr method=\"DELETE\", method=\"GET\"", std::nullopt},
        {"Nostr method=GET", std::nullopt},
        {"Nostr method=\"get\"", std::nullopt},
        {"Nostr method = \"GET\"", std::nullopt},
        {"Nostr method=\"GET", std::nullopt},
        {"Nostr realm=\"r\"", std::nullopt},
    };
    for (const auto& [challenge, method] : methods) EXPECT_EQ(challenge_method(challenge), method) << challenge;

    // "/info/refs" is cut wherever it first appears; otherwise one trailing service name is
    // removed.
    const std::tuple<std::string_view, std::string_view> paths[] = {
        {"org/repo.git/info/refs", "https://git.example/org/repo.git"},
        {"org/repo.git/git-upload-pack", "https://git.example/org/repo.git"},
        {"org/repo.git/git-receive-pack", "https://git.example/org/repo.git"},
        {"org/info/refs/x/git-upload-pack", "https://git.example/org"},
        {"org/repo.git", "https://git.example/org/repo.git"},
        {"", "https://git.example/"},
    };
    for (const auto& [path, url] : paths) EXPECT_EQ(repository_url("https", "git.example", path), url) << path;
}

TEST(NostrHelperSources, KeyFromTheVariableOrTheKeyFile) {
    InProcessSandbox box;
    std::vector<std::string> warnings;
    const WarningSink warn = [&](std::string_view line) { warnings.emplace_back(line); };
    // Neither the variable nor the keyfile is set, so the request is refused.
    EXPECT_EQ(load_helper_key(warn).error(), "no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile");
    box.env().set("NOSTR_PRIVATE_KEY", " key-as-set ");
    // The variable's value keeps its surrounding spaces and gives no permissions warning.
    EXPECT_EQ(load_helper_key(warn).value().expose(), " key-as-set ");
    EXPECT_TRUE(warnings.empty());

    // An empty variable counts as unset, so the keyfile cases below are reached.
    box.env().set("NOSTR_PRIVATE_KEY", "");
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: the configured path names a directory
        std::string key_or_error;
    };
    fs::create_directory(box.home().path() / "adir");
    // The 256-byte limit counts leading newlines, which are trimmed away when the file fits. A
    // blank file gives an empty key rather than an error.
    const std::vector<Case> cases = {
        {"256 bytes", std::string(192, '\n') + std::string(kBotSecret), std::string(kBotSecret)},
        {"257 bytes", std::string(193, '\n') + std::string(kBotSecret), "keyfile {} exceeds 256-byte size limit"},
        {"blank", "   ", ""},
        {"a directory", std::nullopt, "keyfile {} is not a regular file"},
        {"not UTF-8", "\xfe", "cannot read keyfile {}: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.content ? box.home().file("k", *c.content) : (box.home().path() / "adir").string();
        box.config("nostr.keyfile", path);
        warnings.clear();
        auto key = load_helper_key(warn);
        std::string expected = c.key_or_error;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_EQ(key ? std::string(key->expose()) : key.error(), expected);
        EXPECT_EQ(warnings, std::vector<std::string>{"warning: cannot check keyfile permissions on this platform (" +
                                                     path + ")"});
    }
    // The empty configured path is kept, so stat reports an empty name.
    box.config("nostr.keyfile", "");
    EXPECT_TRUE(load_helper_key(warn).error().starts_with("cannot stat keyfile : "));
}

TEST(NostrHelperSources, AuthTagIsFourStringsStartingWithAuth) {
    InProcessSandbox box;
    // With neither variable nor config set, the result is success with no tag.
    EXPECT_EQ(load_helper_auth_tag().value(), std::nullopt);
    const std::string shape = "invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]";
    const std::pair<std::string, std::string> cases[] = {
        {R"( ["auth","not hex","any thing","sig"] )", ""},
        {R"(["auth","a","b"])", shape},
        {R"(["AUTH","a","b","c"])", shape},
        {R"(["auth","a","b","c","d"])", shape},
        {R"(["auth",1,"b","c"])", "invalid NIP-OA auth tag: "},
        {R"({"auth":1})", "invalid NIP-OA auth tag: "},
        {"nope", "invalid NIP-OA auth tag: "},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        box.env().set("ZORV_AUTH_TAG", text);
        auto tag = load_helper_auth_tag();
        if (error.empty()) {
            ASSERT_TRUE(tag && *tag);
            EXPECT_EQ(**tag, (std::vector<std::string>{"auth", "not hex", "any thing", "sig"}));
        } else {
            ASSERT_FALSE(tag);
            EXPECT_TRUE(tag.error().starts_with(error)) << tag.error();
        }
    }
    // An empty variable gives way to git's value; a value configured empty is no JSON.
    box.env().set("ZORV_AUTH_TAG", "");
    box.config("nostr.authtag", "");
    auto empty = load_helper_auth_tag();
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("invalid NIP-OA auth tag: ")) << empty.error();
    EXPECT_NE(empty.error(), shape);
}

}  // namespace
}  // namespace zorv::git_credential
