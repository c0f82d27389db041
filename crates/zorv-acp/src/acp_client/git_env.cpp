/*
 * Prepares Git for an agent process. It builds a private directory that holds linked helper
 * programs and, with a key identity, a key file. It then writes the Git settings as
 * GIT_CONFIG_COUNT/KEY/VALUE environment entries and places that directory first on PATH.
 * prepare_git_env sweeps stale helper directories, creates a locked one, places helpers, reads
 * inherited config entries, and appends credential and identity entries. It then writes all of it
 * into config.agent_env, replacing the reserved names. A GitHelperDir keeps an exclusive flock on
 * its directory for its whole life. The sweep treats any directory it can lock as abandoned, so a
 * live one is never removed.
 */
#include <zorv/acp/acp_client/agent_launch.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/acp_client/git_env.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zorv::acp {

namespace pf = platform;
namespace uni = platform::unicode;
namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it must run before any other call that could change errno.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Linked rather than copied: the program can weigh hundreds of megabytes and every agent gets its own
// helper directory. Git starts the helper by its name, so the link's name is all that matters; a symbolic
// link stands in where a hard one cannot be made (another file system, a program owned by someone else).
// `program` is the resolved file: link() would take /proc/self/exe as the link itself.
pf::Result<void> place_helper(const fs::path& program, const fs::path& target) {
    // link() failing sets errno, and symlink() would overwrite it, so the first errno is saved and
    // both causes are reported.
    if (::link(program.c_str(), target.c_str()) == 0) return {};
    const int link_errno = errno;
    if (::symlink(program.c_str(), target.c_str()) == 0) return {};
    return pf::fail("placing " + program.string() + " as " + target.string() + ": " + std::strerror(link_errno) +
                    "; " + std::strerror(errno));
}

// Created exclusively, never through a link, readable by the owner alone.
pf::Result<void> write_key_file(const fs::path& path, std::string_view hex) {
    // O_EXCL fails if the file already exists, and O_NOFOLLOW refuses a symbolic link in its
    // place. Mode 0600 is requested when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return pf::fail(errno_text("creating " + path.string()));
    std::size_t done = 0;
    while (done < hex.size()) {
        const ssize_t n = ::write(fd, hex.data() + done, hex.size() - done);
        // A write interrupted by a signal is retried. A short write advances done and loops until
        // the whole text is written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto err = errno_text("writing " + path.string());
            ::close(fd);
            return pf::fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return pf::fail(errno_text("closing " + path.string()));
    return {};
}

struct KeyParts {
    std::string section, subsection, name;
};
// Section is the text before the first dot, name the text after the last, and subsection
// everything between them. Example: "includeIf.gitdir:~/w/.path" gives includeIf, "gitdir:~/w/"
// and path. "user.name" has an empty subsection, and a key without a dot gives nothing.
std::optional<KeyParts> split_key(std::string_view key) {
    const auto first = key.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = key.rfind('.');
    KeyParts p;
    p.section = std::string(key.substr(0, first));
    p.name = std::string(key.substr(last + 1));
    if (last > first) p.subsection = std::string(key.substr(first + 1, last - first - 1));
    return p;
}

// A value that is not UTF-8 is treated as absent.
std::optional<std::string> utf8_env(const pf::EnvLookup& env, const std::string& name) {
    auto v = env(name);
    if (v && !uni::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

constexpr std::string_view kHelperDirPrefix = "zorv-acp-git-";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// Retries at most 5 times. Each try makes a fresh directory with a random suffix.
pf::Result<std::unique_ptr<GitHelperDir>> GitHelperDir::create(const fs::path& parent) {
    // Made, then locked, then checked to be still in place: a sweep that ran between the first two
    // steps found it unlocked and may have removed it, so that try starts over.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string tmpl = (parent / (std::string(kHelperDirPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            return pf::fail(errno_text("creating the git helper directory in " + parent.string()));
        // If the directory cannot be opened, it is removed and the next try begins.
        const int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ::rmdir(tmpl.c_str());
            continue;
        }
        struct stat held {}, named {};
        // The lock must be taken without waiting. Comparing the device and inode behind the held
        // descriptor with those behind the name proves the path still refers to the directory that
        // was locked.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(tmpl.c_str(), &named) == 0 &&
            same_file(held, named))
            return std::unique_ptr<GitHelperDir>(new GitHelperDir(tmpl, fd));
        ::close(fd);
    }
    return pf::fail("creating the git helper directory in " + parent.string() +
                    ": it kept being removed by another start");
}

// The directory is removed while the lock is still held, so a concurrent sweep cannot lock it
// during the removal.
GitHelperDir::~GitHelperDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Names are collected first and the directory closed before any removal. Returns how many
// directories were removed; an unreadable parent gives 0.
std::size_t remove_stale_helper_dirs(const fs::path& parent) {
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) return 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.starts_with(kHelperDirPrefix)) names.emplace_back(name);
    }
    ::closedir(dir);
    std::size_t removed = 0;
    for (const auto& name : names) {
        const fs::path path = parent / name;
        // Never through a link, and never another user's.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A directory that another process still holds locked belongs to a running harness and is
        // left alone. The lock stays held while the directory is removed.
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::error_code ec;
        fs::remove_all(path, ec);
        ::close(fd);
        if (ec) {
            ZORV_WARN("zorv_acp::git", "cannot remove the stale git helper directory " + path.string() + ": " +
                                           ec.message());
            continue;
        }
        ZORV_INFO("zorv_acp::git", "removed the git helper directory of a harness that no longer runs: " +
                                       path.string());
        ++removed;
    }
    return removed;
}

// Section and name compare ASCII case-insensitively, the subsection exactly, as Git itself does.
// "User.Name" equals "user.name", but "a.X.b" differs from "a.x.b". A key without a dot matches
// nothing.
bool git_config_keys_equal(std::string_view a, std::string_view b) {
    auto pa = split_key(a);
    auto pb = split_key(b);
    if (!pa || !pb) return false;
    return uni::ascii_iequals(pa->section, pb->section) && pa->subsection == pb->subsection &&
           uni::ascii_iequals(pa->name, pb->name);
}

// Accepts include.path without a subsection and includeIf.<cond>.path with one. The subsection
// test compares dot positions, so "includeIf..path" counts as having one.
bool is_git_include_key(std::string_view key) {
    auto p = split_key(key);
    if (!p || !uni::ascii_iequals(p->name, "path")) return false;
    const bool has_sub = key.find('.') != key.rfind('.');
    if (uni::ascii_iequals(p->section, "include")) return !has_sub;
    if (uni::ascii_iequals(p->section, "includeIf")) return has_sub;
    return false;
}

// Runs of white space become one space. Control and format characters and angle brackets are
// dropped. The result is cut to 80 code points. Example: " Ada\t<Bot> " becomes "Ada Bot".
std::optional<std::string> clean_git_display_name(std::string_view display_name) {
    std::vector<std::string> words;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < display_name.size();) {
        const auto d = uni::decode_utf8(display_name, i);
        i += d.length;
        if (uni::is_white_space(d.code_point)) {
            flush();
            continue;
        }
        if (uni::is_control(d.code_point) || uni::is_format(d.code_point) || d.code_point == U'<' ||
            d.code_point == U'>')
            continue;
        uni::append_utf8(current, d.code_point);
    }
    flush();
    std::string joined;
    for (const auto& w : words) {
        if (!joined.empty()) joined.push_back(' ');
        joined += w;
    }
    joined = std::string(uni::truncate_code_points(joined, 80));
    // Bytes at or below space and the listed punctuation do not count as content. Any other byte,
    // including those of non-ASCII characters, does.
    const bool only_punctuation = std::ranges::all_of(joined, [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || std::string_view("\"',:;<>\\").find(c) != std::string_view::npos;
    });
    if (joined.empty() || only_punctuation) return std::nullopt;
    return joined;
}

GitEntries agent_git_identity_config(const std::string& public_key_hex, const std::string& npub,
                                     std::string_view relay_url, const std::optional<std::string>& display_name,
                                     const std::optional<std::string>& key_file) {
    // Takes the relay URL's host for the email domain unless it is empty or starts with localhost
    // or 127.; in those cases, or when the URL fails to parse, it falls back to "zorv".
    std::string host = "zorv";
    if (auto url = pf::Url::parse(relay_url); url && url->host() && !url->host()->empty() &&
                                                  !url->host()->starts_with("localhost") &&
                                                  !url->host()->starts_with("127."))
        host = *url->host();
    std::optional<std::string> name;
    if (display_name) name = clean_git_display_name(*display_name);
    // The name falls back to the npub when there is no display name, or when cleaning leaves
    // nothing.
    GitEntries out{{"user.name", name.value_or(npub)}, {"user.email", public_key_hex + "@" + host}};
    // Commit and tag signing, with the helper name and key file, are configured only when a key
    // file exists.
    if (key_file) {
        out.emplace_back("gpg.format", "x509");
        out.emplace_back("gpg.x509.program", "git-sign-nostr");
        out.emplace_back("commit.gpgSign", "true");
        out.emplace_back("tag.gpgSign", "true");
        out.emplace_back("user.signingkey", public_key_hex);
        out.emplace_back("nostr.keyfile", *key_file);
    }
    return out;
}

GitEntries user_git_identity_config(const std::optional<std::string>& key_file) {
    if (!key_file) return {};
    return {{"nostr.keyfile", *key_file}};
}

// Removes inherited includes, which could pull in other settings, along with author and committer
// keys and any key equal to one of the identity's keys.
void strip_inherited_identity_config(GitEntries& inherited, const GitEntries& identity) {
    std::erase_if(inherited, [&](const auto& e) {
        if (is_git_include_key(e.first)) return true;
        for (auto k : {"author.name", "author.email", "committer.name", "committer.email"})
            if (git_config_keys_equal(e.first, k)) return true;
        return std::ranges::any_of(identity, [&](const auto& id) { return git_config_keys_equal(e.first, id.first); });
    });
}

pf::Result<std::string> git_credential_base(std::string_view relay_url) {
    auto url = pf::Url::parse(relay_url);
    if (!url) return pf::fail(url.error().message);
    std::string scheme;
    if (url->scheme() == "ws" || url->scheme() == "http") scheme = "http";
    else if (url->scheme() == "wss" || url->scheme() == "https") scheme = "https";
    else return pf::fail("unsupported Git relay URL scheme");
    if (!url->host()) return pf::fail("invalid Git relay URL");
    std::string text = scheme + "://";
    if (!url->username().empty() || !url->password().empty()) {
        text += url->username();
        if (!url->password().empty()) text += ":" + url->password();
        text += "@";
    }
    text += *url->host();
    // ws/http and wss/https share their default ports, so an elided port stays elided.
    if (url->port()) text += ":" + std::to_string(*url->port());
    text += url->path();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

pf::Result<GitSetup> prepare_git_env(Config& config, const pf::EnvLookup& env, const GitSetupSources& sources) {
    enum class Mode { Agent, User };
    Mode mode = Mode::Agent;
    // Agent mode is the default when ZORV_GIT_IDENTITY is unset; any other value is an error.
    if (auto v = env("ZORV_GIT_IDENTITY")) {
        if (*v == "agent") mode = Mode::Agent;
        else if (*v == "user") mode = Mode::User;
        else
            return pf::fail("ZORV_GIT_IDENTITY must be `agent` or `user`, got " +
                            (uni::is_valid_utf8(*v) ? uni::debug_quoted(*v) : std::string("<non-UTF-8>")));
    }

    std::error_code ec;
    const fs::path program = fs::canonical(sources.program, ec);
    if (ec) return pf::fail("locating " + sources.program.string() + ": " + ec.message());

    // The sweep runs first, so it never sees the directory this call is about to create.
    remove_stale_helper_dirs(sources.temp_dir);
    auto dir = GitHelperDir::create(sources.temp_dir);
    if (!dir) return std::unexpected(dir.error());
    std::shared_ptr<GitHelperDir> helper_dir = std::move(*dir);
    const fs::path& d = helper_dir->path();

    // Token mode places only the credential helper. Key mode also writes the key file, and in
    // agent mode places the signing helper as well.
    const bool token_mode = is_token_mode(config.identity);
    std::optional<std::string> key_file;
    std::string helper_name;
    if (token_mode) {
        if (auto r = place_helper(program, d / "git-credential-zorv"); !r) return std::unexpected(r.error());
        helper_name = "zorv";
    } else {
        if (auto r = place_helper(program, d / "git-credential-nostr"); !r) return std::unexpected(r.error());
        if (mode == Mode::Agent)
            if (auto r = place_helper(program, d / "git-sign-nostr"); !r) return std::unexpected(r.error());
        const auto& keys = std::get<KeyIdentity>(config.identity).keys;
        const fs::path key_path = d / ".nostr-key";
        const auto hex = keys.expose_hex();
        if (auto r = write_key_file(key_path, hex.expose()); !r) return std::unexpected(r.error());
        if (!uni::is_valid_utf8(key_path.string())) return pf::fail("Git keyfile path is not UTF-8");
        key_file = key_path.string();
        helper_name = "nostr";
    }
    const std::string public_hex = bot_public_key_hex(config.identity);
    auto public_key = pf::nostr::PublicKey::from_hex(public_hex);
    // If the key hex does not parse as a public key, the hex itself is used in place of the npub.
    const std::string npub = public_key ? pf::nostr::to_npub(*public_key) : public_hex;

    auto base = git_credential_base(config.relay_url);
    if (!base) return std::unexpected(base.error());

    GitEntries identity;
    if (mode == Mode::Agent) {
        identity = agent_git_identity_config(public_hex, npub, config.relay_url, utf8_env(env, "ZORV_ACP_DISPLAY_NAME"),
                                             key_file);
    } else {
        identity = user_git_identity_config(key_file);
    }

    // Accepts an optional '+' followed by digits only, at most 1024: "+3" reads 3 pairs, while "3
    // " and "" fail. The parent must define every GIT_CONFIG_KEY_i and GIT_CONFIG_VALUE_i below
    // the count.
    std::uint64_t count = 0;
    if (auto v = env("GIT_CONFIG_COUNT")) {
        if (!uni::is_valid_utf8(*v)) return pf::fail("environment variable was not valid unicode: \"GIT_CONFIG_COUNT\"");
        std::string_view digits = *v;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
            return pf::fail(digits.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
        if (count > 1024) return pf::fail("too many inherited Git config entries");
    }
    GitEntries git;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string key_name = "GIT_CONFIG_KEY_" + std::to_string(i);
        const std::string value_name = "GIT_CONFIG_VALUE_" + std::to_string(i);
        auto key = env(key_name);
        auto value = env(value_name);
        for (const auto* missing : {&key, &value}) {
            const std::string& name = missing == &key ? key_name : value_name;
            if (!*missing) return pf::fail("environment variable not found: " + name);
            if (!uni::is_valid_utf8(**missing)) return pf::fail("environment variable was not valid unicode: " + name);
        }
        git.emplace_back(std::move(*key), std::move(*value));
    }
    // The agent identity without a display name lists the keys to strip, so user mode drops
    // inherited user.name, user.email and the signing keys.
    if (mode == Mode::User)
        strip_inherited_identity_config(git, agent_git_identity_config(public_hex, npub, config.relay_url, std::nullopt,
                                                                       key_file));
    const std::string context = "credential." + *base + "/git";
    // For Git, an empty helper value clears any helpers configured earlier, so only this harness's
    // helper answers for the relay URL.
    git.emplace_back(context + ".helper", "");
    git.emplace_back(context + ".helper", helper_name);
    git.emplace_back(context + ".useHttpPath", "true");
    // Identity entries come last, so where inherited entries use the same keys, these later values
    // are the ones Git applies.
    git.insert(git.end(), identity.begin(), identity.end());

    GitSetup setup;
    // The combined list is numbered from 0 again, so the inherited entries and the new ones form
    // one GIT_CONFIG_COUNT block.
    setup.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(git.size()));
    for (std::size_t i = 0; i < git.size(); ++i) {
        setup.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), git[i].first);
        setup.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), git[i].second);
    }
    // The helper directory comes before the inherited PATH, so Git finds the git-credential-<name>
    // helper there first.
    std::string path = d.string();
    if (auto inherited = env("PATH")) path += ":" + *inherited;
    if (!uni::is_valid_utf8(path)) return pf::fail("Git PATH is not UTF-8");
    setup.env.emplace_back("PATH", std::move(path));
    // Stops Git from asking for credentials on a terminal.
    setup.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    if (!token_mode) {
        const auto hex = std::get<KeyIdentity>(config.identity).keys.expose_hex();
        setup.env.emplace_back("ZORV_PRIVATE_KEY", std::string(hex.expose()));
    }
    setup.env.emplace_back("ZORV_RELAY_URL", config.relay_url);
    setup.env.emplace_back("ZORV_GIT_IDENTITY", mode == Mode::Agent ? "agent" : "user");

    // Reserved names already in the agent environment are removed before the new values are
    // appended, so each of them appears only once, taken from this setup.
    remove_reserved_agent_env(config.agent_env);
    config.agent_env.insert(config.agent_env.end(), setup.env.begin(), setup.env.end());
    setup.helper_dir = std::move(helper_dir);
    return setup;
}

}  // namespace zorv::acp
