// Test pieces of the git helpers: scratch directories, the process environment changed for one
// test and put back, a git sandbox (its own HOME and global configuration, no system one), the
// bot's and the owner's keys with a real owner attestation, and fake `git` programs.
#pragma once

#include <zorv/core/auth_tag.hpp>
#include <zorv/platform/nostr.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::git_credential::test {

namespace fs = std::filesystem;
namespace nostr = platform::nostr;

// Secret key 1 and 2: the bot (agent) and its owner.
inline constexpr std::string_view kBotSecret = "0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr std::string_view kBotPk = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
inline constexpr std::string_view kOwnerSecret = "0000000000000000000000000000000000000000000000000000000000000002";
inline constexpr std::string_view kOwnerPk = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

inline nostr::SecretKey secret(std::string_view hex) { return nostr::SecretKey::from_hex(hex).value(); }

// The owner's attestation of `agent_pk` under `conditions`, signed for real.
inline core::OwnerAttestation attestation_for(std::string_view agent_pk, std::string conditions,
                                              std::string_view owner_secret = kOwnerSecret) {
    const auto owner = secret(owner_secret);
    const auto agent = nostr::PublicKey::from_hex(agent_pk).value();
    const auto digest = core::attestation_digest(agent, conditions);
    const auto sig = nostr::sign_id(owner, nostr::EventId::from_bytes(digest)).value();
    return {owner.public_key().to_hex(), std::move(conditions), sig.to_hex()};
}
inline std::string auth_tag_json(const core::OwnerAttestation& oa) {
    return R"(["auth",")" + oa.owner + R"(",")" + oa.conditions + R"(",")" + oa.signature + R"("])";
}

class TempDir {
public:
    explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
        std::string tmpl = (parent / "zorv-git-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(std::string_view name, std::string_view text = {}, fs::perms mode = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) const {
        const auto p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        fs::permissions(p, mode);
        return p.string();
    }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets (or, with nullopt, removes) process environment variables for one scope, and puts every one
// it touched back as it was.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [k, v] : vars) set(k, v);
    }
    ~EnvGuard() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::optional<std::string> env_now(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Runs a program to its end with this process's environment; its exit code, or -1.
inline int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The variables that confine git to the sandbox: no system configuration, and the sandbox's HOME
// and global configuration file.
inline std::map<std::string, std::string> sandbox_git_env(const fs::path& home) {
    return {{"HOME", home.string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()}};
}

// The test process itself inside a git sandbox: the variables above, a working directory outside any
// repository, and no key or token variables inherited from the machine.
class InProcessSandbox {
public:
    InProcessSandbox() : old_cwd_(fs::current_path()) {
        for (const auto& [k, v] : sandbox_git_env(home_.path())) env_.set(k, v);
        for (const char* name : {"NOSTR_PRIVATE_KEY", "ZORV_PRIVATE_KEY", "ZORV_AUTH_TAG", "ZORV_RELAY_URL",
                                 "ZORV_BOT_TOKEN", "ZORV_ACCESS_TOKEN", "ZORV_TOKEN_BROKER_URL",
                                 "ZORV_TOKEN_BROKER_SECRET", "ZORV_DISABLE_STORED_SESSION", "GIT_DIR"})
            env_.set(name, std::nullopt);
        fs::current_path(home_.path());
    }
    ~InProcessSandbox() { fs::current_path(old_cwd_); }
    // `git config --global <key> <value>`.
    void config(const std::string& key, const std::string& value) {
        ASSERT_EQ(run_program({"git", "config", "--global", key, value}), 0) << key;
    }
    const TempDir& home() const { return home_; }
    EnvGuard& env() { return env_; }

private:
    fs::path old_cwd_;
    TempDir home_;
    EnvGuard env_;
};

// A stand-in `git` on PATH: a shell script.
inline fs::path fake_git(const TempDir& dir, std::string_view script) {
    const auto bin = dir.path() / "fakebin";
    fs::create_directories(bin);
    const auto p = bin / "git";
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return bin;
}

}  // namespace zorv::git_credential::test
