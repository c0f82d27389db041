// `git config --get <key>` as a child whose environment holds neither secret key variable, with its
// standard output captured (optionally up to a bound, past which it is killed and reaped).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::git_credential::detail {

struct GitConfigRun {
    enum class Outcome { Exited, SpawnFailed, ReadFailed, TooLong, WaitFailed };
    Outcome outcome = Outcome::Exited;
    std::string error;  // the system's error text of a failure
    int exit_code = -1;  // Exited: the code, or -1 when a signal ended it
    int signal = 0;
    std::string output;
};

GitConfigRun run_git_config_get(std::string_view key, std::optional<std::size_t> max_output);

// "exit code: N", or "signal: N" for a child a signal ended.
std::string exit_status_text(const GitConfigRun& run);

}  // namespace zorv::git_credential::detail
