// Runs an agent behind a pipe of its own and passes its ACP lines through both ways, failing once
// at a chosen point of the exchange: as a harness's launch prefix, it lets a test break the road of
// a message at the agent's end (session/new, session/prompt, an update, the prompt's result).
//
//   acp_fail_proxy --fail-on TEXT [--once FILE] [--mode exit|close] -- PROGRAM [ARGS...]
//
// At the first line, in either direction, that holds TEXT: `exit` kills the agent and exits with
// code 3 without passing the line on; `close` stops passing anything and closes the proxy's
// output (the agent is killed). With --once, only the first proxy that gets to make FILE fails;
// the others pass everything, so a respawned agent works.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string proxy_fail_on;
std::string proxy_once;
std::string proxy_mode = "exit";
pid_t proxy_child = -1;
std::mutex proxy_fail_mutex;
bool proxy_armed = true;

bool proxy_write_all(int fd, const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether this line is where the failure happens (decided once, for one proxy of all).
bool proxy_fails_here(const std::string& line) {
    std::lock_guard lock(proxy_fail_mutex);
    if (!proxy_armed || line.find(proxy_fail_on) == std::string::npos) return false;
    proxy_armed = false;
    if (!proxy_once.empty()) {
        const int fd = ::open(proxy_once.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

[[noreturn]] void proxy_fail() {
    ::kill(proxy_child, SIGKILL);
    if (proxy_mode == "close") {
        ::close(1);
        for (;;) ::pause();
    }
    std::_Exit(3);
}

// Copies lines from `in` to `out`, checking each; ends at end of input.
void proxy_pump(int in, int out) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl + 1);
            buffer.erase(0, nl + 1);
            if (proxy_fails_here(line)) proxy_fail();
            if (!proxy_write_all(out, line)) return;
        }
    }
    if (!buffer.empty()) proxy_write_all(out, buffer);
    ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) break;
        if (a == "--fail-on") proxy_fail_on = argv[++i];
        else if (a == "--once") proxy_once = argv[++i];
        else if (a == "--mode") proxy_mode = argv[++i];
    }
    if (i >= argc || proxy_fail_on.empty()) {
        std::fprintf(stderr, "usage: acp_fail_proxy --fail-on TEXT [--once FILE] [--mode exit|close] -- PROGRAM [ARGS...]\n");
        return 2;
    }
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 2;
    proxy_child = ::fork();
    if (proxy_child == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[0]);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::close(from_child[1]);
        ::execvp(argv[i], argv + i);
        std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::thread down([&] { proxy_pump(0, to_child[1]); });
    down.detach();
    proxy_pump(from_child[0], 1);
    int status = 0;
    ::waitpid(proxy_child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
