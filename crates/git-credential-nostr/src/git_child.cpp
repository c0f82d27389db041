/*
 * Runs `git config --get <key>` as a child with stdin and stderr on /dev/null and stdout on a
 * pipe, and collects what it prints. The child gets this process's environment as it stands at the
 * call, with every NOSTR_PRIVATE_KEY and ZORV_PRIVATE_KEY entry removed. When reading stops early,
 * on a read error or on output past the bound, the child is killed and reaped first.
 * exit_status_text renders how a run ended.
 */
#include "git_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace zorv::git_credential::detail {

namespace {

bool is_key_variable(std::string_view entry) {
    // Matches on the name plus '=', so a variable whose name only begins with one of these names
    // is kept.
    return entry.starts_with("NOSTR_PRIVATE_KEY=") || entry.starts_with("ZORV_PRIVATE_KEY=");
}

struct Pipe {
    int fd[2] = {-1, -1};
    // Closes whichever ends are still open. run_git_config_get sets an end to -1 once it has
    // closed it by hand.
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

// Waits for the child, retrying interrupted waits.
bool reap(pid_t pid, int& status) {
    for (;;) {
        // Any error other than an interrupted wait gives up and leaves errno for the caller.
        if (::waitpid(pid, &status, 0) == pid) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

GitConfigRun run_git_config_get(std::string_view key, std::optional<std::size_t> max_output) {
    GitConfigRun run;
    // Records the outcome and the error's text, and returns a copy of run.
    auto failed = [&](GitConfigRun::Outcome outcome, int err) {
        run.outcome = outcome;
        run.error = std::strerror(err);
        return run;
    };
    // The child sees our environment as it is now, less the secret keys.
    std::vector<char*> envp;
    // The vector holds pointers into environ, not copies of the entries.
    for (char** e = environ; e && *e; ++e)
        if (!is_key_variable(*e)) envp.push_back(*e);
    envp.push_back(nullptr);
    std::string key_text(key);
    char git[] = "git", config[] = "config", get[] = "--get";
    char* argv[] = {git, config, get, key_text.data(), nullptr};

    Pipe out;
    // O_CLOEXEC keeps both pipe ends out of the child. The exception is the write end that dup2
    // places on the child's fd 1, since the duplicate does not carry the flag.
    if (::pipe2(out.fd, O_CLOEXEC) != 0) return failed(GitConfigRun::Outcome::SpawnFailed, errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error number instead of setting errno, so rc is what gets passed
    // on.
    if (rc != 0) return failed(GitConfigRun::Outcome::SpawnFailed, rc);
    ::close(out.fd[1]);
    out.fd[1] = -1;

    char buf[4096];
    for (;;) {
        std::size_t want = sizeof buf;
        // With a bound, at most one byte beyond it is ever requested. That is enough to tell
        // output of exactly the bound from output that is too long. Example: a bound of 8192 reads
        // at most 8193 bytes in total.
        if (max_output) want = std::min(want, *max_output + 1 - run.output.size());
        const ssize_t n = ::read(out.fd[0], buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            int status = 0;
            ::kill(pid, SIGKILL);
            reap(pid, status);
            return failed(GitConfigRun::Outcome::ReadFailed, err);
        }
        if (n == 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
        // On too much output, the child is killed and reaped and the partial output is discarded.
        if (max_output && run.output.size() > *max_output) {
            int status = 0;
            ::kill(pid, SIGKILL);
            reap(pid, status);
            run.outcome = GitConfigRun::Outcome::TooLong;
            run.output.clear();
            return run;
        }
    }
    int status = 0;
    if (!reap(pid, status)) return failed(GitConfigRun::Outcome::WaitFailed, errno);
    // exit_code stays -1 when a signal ended the child.
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

std::string exit_status_text(const GitConfigRun& run) {
    if (run.exit_code < 0) return "signal: " + std::to_string(run.signal);
    return "exit code: " + std::to_string(run.exit_code);
}

}  // namespace zorv::git_credential::detail
