// The helpers as git meets them: the built harness under the helpers' names (hard links, as the
// harness places them, or symbolic links), run as real processes in a git sandbox, and the real git
// driving them.
#pragma once

#include "support/sandbox.hpp"

#include <zorv/testing/process_driver.hpp>

#include <csignal>
#include <fcntl.h>

namespace zorv::git_credential::test {

using zorv::testing::Env;
using ProcessOutcome = zorv::testing::Outcome;
using zorv::testing::ProcessDriver;
using zorv::testing::Stdin;

inline const std::string kHarness = std::string(ZORV_BINARY_DIR) + "/crates/zorv-acp/zorv_acp";

enum class LinkKind { Hard, Symbolic };

// A folder with the three helper names for the harness. Hard links need the harness's file system,
// so that folder lies in the build tree.
class HelperLinks {
public:
    explicit HelperLinks(LinkKind kind) : dir_(fs::path(ZORV_BINARY_DIR)) {
        for (const char* name : {"git-sign-nostr", "git-credential-zorv", "git-credential-nostr"}) {
            const auto link = dir_.path() / name;
            if (kind == LinkKind::Hard) fs::create_hard_link(kHarness, link);
            else fs::create_symlink(kHarness, link);
        }
    }
    std::string operator()(std::string_view name) const { return (dir_.path() / name).string(); }
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

struct HelperRun {
    HelperRun(std::vector<std::string> a = {}, std::string in = {}) : args(std::move(a)), input(std::move(in)) {}
    std::vector<std::string> args;
    std::string input;
    std::optional<fs::path> cwd;
    // Opened for writing as the child's descriptor 3.
    std::optional<fs::path> fd3;
    // Standard input from this file instead of `input`.
    std::optional<fs::path> stdin_file;
};

// Runs `program` to its end with exactly `env`; the input is written whole, then closed.
inline ProcessOutcome run_process(const std::string& program, const Env& env, const HelperRun& run = {}) {
    // A child that stops reading its input must not end this test with SIGPIPE.
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
    // Made before the fork: a forked child of a threaded process must not allocate.
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = run.cwd ? run.cwd->string() : std::string();
    const std::string fd3 = run.fd3 ? run.fd3->string() : std::string();
    const std::string in_file = run.stdin_file ? run.stdin_file->string() : std::string();
    ProcessDriver child(
        [&] {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (!in_file.empty()) {
                const int fd = ::open(in_file.c_str(), O_RDONLY);
                if (fd < 0 || ::dup2(fd, 0) != 0) ::_exit(126);
            }
            if (!fd3.empty()) {
                const int fd = ::open(fd3.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || ::dup2(fd, 3) != 3) ::_exit(126);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
        },
        in_file.empty() ? Stdin::Pipe : Stdin::DevNull);
    if (in_file.empty()) child.write_raw(run.input);
    return child.finish(std::chrono::seconds(120));
}

inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        out.emplace_back(text.substr(0, eol));
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return out;
}
inline std::vector<std::string> status_lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : lines_of(text))
        if (l.starts_with("[GNUPG:] ")) out.push_back(l.substr(9));
    return out;
}

// A home, a global configuration and a repository of their own for git, and the helpers beside.
class GitSandbox {
public:
    explicit GitSandbox(LinkKind kind = LinkKind::Hard) : links_(kind), repo_(home_.path() / "repo") {
        env_ = {{"PATH", "/usr/bin:/bin"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LANG", "C"}};
        for (const auto& [k, v] : sandbox_git_env(home_.path())) env_[k] = v;
        fs::create_directories(repo_);
        git_ok({"init", "-q", "-b", "main"});
        git_ok({"config", "user.name", "Bot"});
        git_ok({"config", "user.email", "bot@example.com"});
    }
    // The repository set up to sign with the bot's key from a key file.
    void configure_signing() {
        key_file_ = home_.file("bot.key", std::string(kBotSecret) + "\n");
        git_ok({"config", "gpg.format", "x509"});
        git_ok({"config", "gpg.x509.program", links_("git-sign-nostr")});
        git_ok({"config", "user.signingkey", nostr::to_npub(nostr::PublicKey::from_hex(kBotPk).value())});
        git_ok({"config", "nostr.keyfile", key_file_});
    }
    ProcessOutcome git(std::vector<std::string> args, std::string input = {}, const Env& extra = {}) const {
        Env env = env_;
        for (const auto& [k, v] : extra) env[k] = v;
        args.insert(args.begin(), {"-C", repo_.string()});
        return run_process("/usr/bin/git", env, HelperRun{std::move(args), std::move(input)});
    }
    std::string git_ok(std::vector<std::string> args, std::string input = {}) const {
        auto o = git(args, std::move(input));
        EXPECT_EQ(o.exit_code, 0) << ::testing::PrintToString(args) << "\n" << o.err;
        return o.out;
    }
    // A helper run directly in the repository, with the sandbox's environment and `extra`.
    ProcessOutcome helper(std::string_view name, HelperRun run, const Env& extra = {}) const {
        Env env = env_;
        for (const auto& [k, v] : extra) env[k] = v;
        if (!run.cwd) run.cwd = repo_;
        return run_process(links_(name), env, run);
    }
    void commit_file(const std::string& name, const std::string& text, std::vector<std::string> commit_args) {
        std::ofstream(repo_ / name) << text;
        git_ok({"add", name});
        commit_args.insert(commit_args.begin(), "commit");
        git_ok(commit_args);
    }

    const HelperLinks& links() const { return links_; }
    const TempDir& home() const { return home_; }
    const fs::path& repo() const { return repo_; }
    Env& env() { return env_; }

private:
    TempDir home_;
    HelperLinks links_;
    fs::path repo_;
    Env env_;
    std::string key_file_;
};

}  // namespace zorv::git_credential::test
