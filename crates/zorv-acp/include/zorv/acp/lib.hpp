// The process entry of zorv_acp: the mode that the program name picks (the git helpers), and the
// service path with its runtime, its exit code and the error report.
#pragma once

#include <zorv/platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

// The file stem of the program path: its last component without its last extension.
std::optional<std::string> program_name(const char* argv0);

enum class GitHelper { Sign, CredentialBotToken, CredentialNostr };
// Exactly "git-sign-nostr", "git-credential-zorv" or "git-credential-nostr"; none for any other name.
std::optional<GitHelper> git_helper_for(const std::optional<std::string>& name);

// Runs the helper (crates/git-credential-nostr) with the arguments after the program name; it reads
// its standard input and environment itself and gives the exit code.
int run_git_helper(GitHelper helper, std::span<const std::string> args);

// The exit code once the service has returned: 78 when the token exit was requested, else 77 when
// the device binding was refused, else 0, or 1 with "Error: <text>" written to `stderr_fd`.
int service_exit_code(const platform::Result<void>& result, bool token_exit, bool device_exit, int stderr_fd = 2);

using BridgeEntry = std::function<boost::asio::awaitable<platform::Result<void>>(std::vector<std::string>)>;
// Builds the runtime ("Failed building the Runtime" and the cause when it cannot), runs the bridge
// (run_bridge when empty) on it, shuts it down and ends the process with service_exit_code.
[[noreturn]] void run_service_entry(std::vector<std::string> args, BridgeEntry bridge = {});

}  // namespace zorv::acp
