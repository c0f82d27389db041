#include <zorv/platform/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace zorv::platform {

std::string to_string(const ExitStatus& s) {
    if (s.signal != 0) return "signal " + std::to_string(s.signal);
    return "exit code " + std::to_string(s.code);
}

namespace {

ExitStatus decode(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return ExitStatus{-1, info.si_status};
    return ExitStatus{};
}

struct TreeMember {
    pid_t pid;
    pid_t group;
};

// The processes below `root`, by their parent links in /proc at this moment. Linked before any of
// them is killed: a killed parent hands its children to init, and the links are gone.
// Every process of the machine is looked at, so each costs one small read and no more.
std::vector<TreeMember> processes_below(pid_t root) {
    std::multimap<pid_t, TreeMember> children;
    DIR* proc = ::opendir("/proc");
    while (proc) {
        const dirent* entry = ::readdir(proc);
        if (!entry) break;
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const char* name_end = name.data() + name.size();
        if (name.empty() || std::from_chars(name.data(), name_end, pid).ptr != name_end) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n <= 0) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
        const std::string_view text(buf, static_cast<std::size_t>(n));
        const auto close = text.rfind(')');
        if (close == std::string_view::npos || close + 4 >= text.size()) continue;
        const char* p = text.data() + close + 4;  // past ") S "
        const char* end = text.data() + text.size();
        long parent = 0, group = 0;
        auto r = std::from_chars(p, end, parent);
        if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') continue;
        if (std::from_chars(r.ptr + 1, end, group).ec != std::errc()) continue;
        children.emplace(static_cast<pid_t>(parent), TreeMember{pid, static_cast<pid_t>(group)});
    }
    if (proc) ::closedir(proc);
    std::vector<TreeMember> below;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            below.push_back(it->second);
            todo.push_back(it->second.pid);
        }
    }
    return below;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// Reaps children that were dropped before they were waited for.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: children may be dropped during static destruction.
        static auto* r = new Reaper();
        return *r;
    }
    void adopt(pid_t pid, int pidfd) {
        {
            std::lock_guard lock(mutex_);
            children_.emplace(pid, pidfd);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { run(); }).detach();
    }
    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}};
            bool without_pidfd = false;
            {
                std::lock_guard lock(mutex_);
                for (auto& [pid, fd] : children_) {
                    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
                    else without_pidfd = true;
                }
            }
            ::poll(fds.data(), fds.size(), without_pidfd ? 100 : -1);
            std::uint64_t drained;
            [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
            std::lock_guard lock(mutex_);
            for (auto it = children_.begin(); it != children_.end();) {
                int status;
                const pid_t r = ::waitpid(it->first, &status, WNOHANG);
                if (r == it->first || (r < 0 && errno == ECHILD)) {
                    if (it->second >= 0) ::close(it->second);
                    it = children_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    int wake_;
    std::mutex mutex_;
    std::map<pid_t, int> children_;
};

std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            return e.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// Where exec would find `program`, searching the PATH the child will have.
std::expected<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& env) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    auto path = find_env(env, "PATH");
    if (!path) {
        const char* own = std::getenv("PATH");
        path = own ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    int err = ENOENT;
    std::string_view rest = *path;
    for (;;) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            err = EACCES;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::unexpected(err);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

struct Child::Impl {
    Executor ex;
    pid_t pid = -1;
    int pidfd = -1;
    std::optional<ExitStatus> status;
    // Reaped by someone else: the pid, and so the group's id, may belong to a stranger now.
    bool reaped_elsewhere = false;

    // The leader is reaped only here, so until then its pid cannot be reused and the group's id
    // names our descendants alone. Whatever of the group is still alive goes with the Child.
    ~Impl() {
        if (pid <= 0) return;
        if (reaped_elsewhere) {
            if (pidfd >= 0) ::close(pidfd);
            return;
        }
        ::killpg(pid, SIGKILL);
        int st;
        if (status && ::waitpid(pid, &st, WNOHANG) == pid) {
            if (pidfd >= 0) ::close(pidfd);
            return;
        }
        if (!status) ::kill(pid, SIGKILL);  // a leader that left its group
        Reaper::instance().adopt(pid, pidfd);
    }

    // Sees whether the leader has ended without reaping it.
    std::optional<ExitStatus> poll() {
        if (status) return status;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid) status = decode(info);
        } else if (errno == ECHILD) {
            status = ExitStatus{};  // nothing more to learn
            reaped_elsewhere = true;
        }
        return status;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() {
    // Close our pipe ends before the process goes, so nothing waits on them.
    stdin_pipe.reset();
    stdout_pipe.reset();
    stderr_pipe.reset();
}

pid_t Child::pid() const { return impl_->pid; }

Result<Child> Child::spawn(Executor ex, const SpawnOptions& o) {
    // A child that dies must show as a failed write on its pipe, not end this process.
    static std::once_flag sigpipe_ignored;
    std::call_once(sigpipe_ignored, ignore_sigpipe);
    auto spawn_error = [&](int err) { return fail("failed to spawn " + o.program + ": " + std::strerror(err)); };

    std::vector<std::string> env;
    if (!o.clear_env) {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    for (const auto& [name, value] : o.env) {
        std::erase_if(env, [&](const std::string& e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
        });
        if (value) env.push_back(name + "=" + *value);
    }
    auto path = resolve_program(o.program, env);
    if (!path) return spawn_error(path.error());

    // Our ends of the pipes, and the child's ends that are closed here after the spawn.
    Fd ours[3], theirs[3];
    const StdioMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != StdioMode::Pipe) continue;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return spawn_error(errno);
        if (i == 0) {
            theirs[i] = Fd(p[0]);
            ours[i] = Fd(p[1]);
        } else {
            ours[i] = Fd(p[0]);
            theirs[i] = Fd(p[1]);
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    for (int i = 0; i < 3; ++i) {
        if (modes[i] == StdioMode::Pipe) {
            posix_spawn_file_actions_adddup2(&fa, theirs[i].fd, i);
        } else if (modes[i] == StdioMode::Null) {
            posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // No descriptor of ours but the three streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string cwd;
    if (o.cwd) {
        cwd = o.cwd->string();
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    }
    // Own process group, so the whole tree can be killed; default signal handling (we ignore
    // SIGPIPE ourselves, and an ignored signal would survive exec).
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(o.program.c_str()));
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return spawn_error(rc);
    for (auto& t : theirs) t.reset();

    auto impl = std::make_unique<Impl>();
    impl->ex = ex;
    impl->pid = pid;
    impl->pidfd = open_pidfd(pid);
    Child child(std::move(impl));
    if (ours[0].fd >= 0) child.stdin_pipe.emplace(ex, ours[0].release());
    if (ours[1].fd >= 0) child.stdout_pipe.emplace(ex, ours[1].release());
    if (ours[2].fd >= 0) child.stderr_pipe.emplace(ex, ours[2].release());
    return child;
}

std::optional<ExitStatus> Child::try_wait() { return impl_->poll(); }

asio::awaitable<ExitStatus> Child::wait() {
    auto& s = *impl_;
    for (;;) {
        if (auto st = s.poll()) co_return *st;
        if (s.pidfd >= 0) {
            const int dupfd = ::fcntl(s.pidfd, F_DUPFD_CLOEXEC, 0);
            if (dupfd >= 0) {
                asio::posix::stream_descriptor d(co_await asio::this_coro::executor, dupfd);
                auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
                if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
                continue;
            }
        }
        // No pidfd: look again shortly.
        co_await sleep_for(system_clock(), std::chrono::milliseconds(20));
    }
}

asio::awaitable<Result<ExitStatus>> Child::kill_tree(std::chrono::milliseconds bound) {
    auto& s = *impl_;
    if (!s.reaped_elsewhere) {
        // Descendants that started groups of their own (an agent's MCP servers) escape the group
        // kill: each such group is killed too, as long as a member of the tree leads it.
        const std::vector<TreeMember> below = s.status ? std::vector<TreeMember>{} : processes_below(s.pid);
        // Descendants may outlive the leader: signal the group even when the leader has ended.
        if (::killpg(s.pid, SIGKILL) != 0 && !s.status) ::kill(s.pid, SIGKILL);
        for (const auto& member : below) {
            const bool led_inside = std::any_of(below.begin(), below.end(),
                                                [&](const TreeMember& m) { return m.pid == member.group; });
            if (member.group != s.pid && led_inside) ::killpg(member.group, SIGKILL);
            ::kill(member.pid, SIGKILL);
        }
    }
    auto r = co_await with_timeout(system_clock(), bound, wait());
    if (!r) {
        co_return fail("process " + std::to_string(s.pid) + " did not exit within " + std::to_string(bound.count()) +
                       " ms of SIGKILL");
    }
    co_return *r;
}

}  // namespace zorv::platform
