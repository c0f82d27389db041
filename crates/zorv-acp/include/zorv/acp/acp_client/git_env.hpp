// The agents' private git setup: a helper directory with links to this program under the names
// git looks for (and the key file), and the GIT_CONFIG_* entries for the credential helper, the
// commit identity and signing, appended to the configuration's agent environment.
#pragma once

#include <zorv/acp/config/broker_slots.hpp>

#include <zorv/platform/env.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/process.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::acp {

struct Config;

using GitEntries = std::vector<std::pair<std::string, std::string>>;

// Created 0700 under a unique name; removed with everything in it when released, or by a direct
// end of the process that skips the release. While it lives this process holds a lock on it, which
// tells a later start that its owner still runs.
class GitHelperDir {
public:
    static platform::Result<std::unique_ptr<GitHelperDir>> create(const std::filesystem::path& parent);
    ~GitHelperDir();
    GitHelperDir(const GitHelperDir&) = delete;
    GitHelperDir& operator=(const GitHelperDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    GitHelperDir(std::filesystem::path p, int lock_fd) : path_(std::move(p)), lock_fd_(lock_fd), live_(path_.string()) {}
    std::filesystem::path path_;
    int lock_fd_ = -1;
    platform::LiveFolder live_;
};

// Removes the helper directories in `parent` that a harness left when it ended without its clean-up
// (a crash, kill -9): ours, and no longer locked by a live owner. Returns how many went.
std::size_t remove_stale_helper_dirs(const std::filesystem::path& parent);

struct GitSetup {
    EnvList env;  // the entries appended to the agent environment
    std::shared_ptr<GitHelperDir> helper_dir;
};

// Where the helpers come from and where the directory goes; tests shrink both.
struct GitSetupSources {
    std::filesystem::path program = "/proc/self/exe";
    std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
};

bool git_config_keys_equal(std::string_view a, std::string_view b);
bool is_git_include_key(std::string_view key);

// `display_name` as it goes into user.name: words cleaned of control and format characters and
// angle brackets, at most 80 characters; none when nothing usable is left.
std::optional<std::string> clean_git_display_name(std::string_view display_name);

GitEntries agent_git_identity_config(const std::string& public_key_hex, const std::string& npub,
                                     std::string_view relay_url, const std::optional<std::string>& display_name,
                                     const std::optional<std::string>& key_file);
GitEntries user_git_identity_config(const std::optional<std::string>& key_file);
void strip_inherited_identity_config(GitEntries& inherited, const GitEntries& identity);

// "http://127.0.0.1:3000" for "ws://127.0.0.1:3000/"; the scheme errors otherwise.
platform::Result<std::string> git_credential_base(std::string_view relay_url);

// Builds the setup and replaces the reserved entries of `config.agent_env` with it. Errors carry
// their display texts; a directory already made is removed again.
platform::Result<GitSetup> prepare_git_env(Config& config, const platform::EnvLookup& env = platform::process_env(),
                                           const GitSetupSources& sources = {});

}  // namespace zorv::acp
