#include <zorv/platform/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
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

struct ProcessEntry {
    pid_t pid;
    pid_t group;
    char state;
};
// Every process by its parent, from /proc at this moment.
using ParentLinks = std::multimap<pid_t, ProcessEntry>;

// Every process of the machine is looked at, so each costs one small read and no more.
ParentLinks read_parent_links() {
    ParentLinks children;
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
        const char state = text[close + 2];
        auto r = std::from_chars(p, end, parent);
        if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') continue;
        if (std::from_chars(r.ptr + 1, end, group).ec != std::errc()) continue;
        children.emplace(static_cast<pid_t>(parent), ProcessEntry{pid, static_cast<pid_t>(group), state});
    }
    if (proc) ::closedir(proc);
    return children;
}

std::vector<TreeMember> below_in(const ParentLinks& children, pid_t root) {
    std::vector<TreeMember> below;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            below.push_back(TreeMember{it->second.pid, it->second.group});
            todo.push_back(it->second.pid);
        }
    }
    return below;
}

// The processes below `root`, by their parent links in /proc at this moment. Linked before any of
// them is killed: a killed parent hands its children on, and the links are gone.
std::vector<TreeMember> processes_below(pid_t root) { return below_in(read_parent_links(), root); }

// SIGKILL to every member, and to the groups that members of the same tree lead.
void kill_members(pid_t root, const std::vector<TreeMember>& below) {
    for (const auto& member : below) {
        const bool led_inside = std::any_of(below.begin(), below.end(),
                                            [&](const TreeMember& m) { return m.pid == member.group; });
        if (member.group != root && led_inside) ::killpg(member.group, SIGKILL);
        ::kill(member.pid, SIGKILL);
    }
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

// Knows every child of this process: the ones a Child holds, and the dropped ones it reaps in the
// background. A child of ours it does not know is an orphan handed to a subreaper; those are reaped
// too, but only by pid and under the same lock as the spawn that lists a new child, so no wait here
// ever takes the status of a child that a Child waits for.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: children may be dropped during static destruction.
        static auto* r = new Reaper();
        return *r;
    }

    // Runs `spawn` (which returns 0 and sets `pid` on success) and lists the new child before any
    // orphan sweep can see it.
    template <class F>
    int spawn_listed(F&& spawn, const pid_t& pid) {
        std::lock_guard lock(mutex_);
        const int rc = spawn();
        if (rc == 0) held_.insert(pid);
        return rc;
    }
    // Reaps a held child that has ended; false while it runs.
    bool reap_held(pid_t pid) {
        std::lock_guard lock(mutex_);
        int status;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        held_.erase(pid);
        return true;
    }
    // A held child that someone else reaped.
    void forget(pid_t pid) {
        std::lock_guard lock(mutex_);
        held_.erase(pid);
    }
    // A dropped child, reaped once it ends.
    void adopt(pid_t pid, int pidfd) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(pid);
            dropped_.emplace(pid, pidfd);
        }
        wake();
    }
    void become_subreaper() {
        subreaper_.store(true);
        wake();
    }
    // The orphans handed to us and everything below them, killed, when `pid` is the only child a
    // Child holds. Repeated while a pass finds any alive: one may fork as it dies.
    void kill_orphans(pid_t pid) {
        if (!subreaper_.load()) return;
        std::lock_guard lock(mutex_);
        if (held_.size() > 1 || (held_.size() == 1 && !held_.contains(pid))) return;
        const pid_t self = ::getpid();
        for (int pass = 0; pass < 10; ++pass) {
            const ParentLinks links = read_parent_links();
            std::vector<TreeMember> doomed;
            bool alive = false;
            auto [first, last] = links.equal_range(self);
            for (auto it = first; it != last; ++it) {
                const auto& child = it->second;
                if (held_.contains(child.pid) || dropped_.contains(child.pid)) continue;
                // An ended orphan's own children have been handed to us already.
                alive = alive || child.state != 'Z';
                const auto below = below_in(links, child.pid);
                doomed.push_back(TreeMember{child.pid, child.group});
                doomed.insert(doomed.end(), below.begin(), below.end());
            }
            if (!alive) break;
            kill_members(self, doomed);
        }
        reap_orphans_locked();
    }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { run(); }).detach();
    }
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
    bool known(pid_t pid) const { return held_.contains(pid) || dropped_.contains(pid); }
    // Ended orphans: a quick look for any ended child first, the process table only when one of
    // those is not known.
    void reap_orphans_locked() {
        if (!subreaper_.load()) return;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
            if (known(info.si_pid)) break;
            int status;
            ::waitpid(info.si_pid, &status, WNOHANG);
        }
        const ParentLinks links = read_parent_links();
        auto [first, last] = links.equal_range(::getpid());
        for (auto it = first; it != last; ++it) {
            if (it->second.state != 'Z' || known(it->second.pid)) continue;
            int status;
            ::waitpid(it->second.pid, &status, WNOHANG);
        }
    }
    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}};
            bool without_pidfd = false;
            {
                std::lock_guard lock(mutex_);
                for (auto& [pid, fd] : dropped_) {
                    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
                    else without_pidfd = true;
                }
            }
            // Orphans come without a handle to wait on: a subreaper looks for ended ones often.
            const int timeout = without_pidfd ? 100 : subreaper_.load() ? 250 : -1;
            ::poll(fds.data(), fds.size(), timeout);
            std::uint64_t drained;
            [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
            std::lock_guard lock(mutex_);
            for (auto it = dropped_.begin(); it != dropped_.end();) {
                int status;
                const pid_t r = ::waitpid(it->first, &status, WNOHANG);
                if (r == it->first || (r < 0 && errno == ECHILD)) {
                    if (it->second >= 0) ::close(it->second);
                    it = dropped_.erase(it);
                } else {
                    ++it;
                }
            }
            reap_orphans_locked();
        }
    }
    int wake_;
    std::mutex mutex_;
    std::atomic<bool> subreaper_{false};
    std::set<pid_t> held_;
    std::map<pid_t, int> dropped_;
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
            Reaper::instance().forget(pid);
            return;
        }
        ::killpg(pid, SIGKILL);
        if (status && Reaper::instance().reap_held(pid)) {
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
    const int rc = Reaper::instance().spawn_listed(
        [&] { return ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data()); }, pid);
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

ExitWatch Child::exit_watch() const {
    const int fd = impl_->pidfd >= 0 ? ::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    return ExitWatch(fd);
}

ExitWatch& ExitWatch::operator=(ExitWatch&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

ExitWatch::~ExitWatch() {
    if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<void> ExitWatch::ended() const {
    const int fd = fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        for (;;) co_await sleep_for(system_clock(), std::chrono::hours(24));
    }
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
    auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

Result<void> become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return fail(std::string("cannot take in orphaned descendants: ") + std::strerror(errno));
    Reaper::instance().become_subreaper();
    return {};
}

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

namespace {

void kill_tree_now(pid_t pid, bool ended) {
    // Descendants that started groups of their own (an agent's MCP servers) escape the group
    // kill: each such group is killed too, as long as a member of the tree leads it.
    const std::vector<TreeMember> below = ended ? std::vector<TreeMember>{} : processes_below(pid);
    // Descendants may outlive the leader: signal the group even when the leader has ended.
    if (::killpg(pid, SIGKILL) != 0 && !ended) ::kill(pid, SIGKILL);
    kill_members(pid, below);
    Reaper::instance().kill_orphans(pid);
}

// Runs `job` on the blocking pool and waits for its end even when the caller is cancelled meanwhile
// (the cancellation is thrown afterwards): a job that signals by pid must not outlive the Child
// whose unreaped leader keeps those pids ours.
asio::awaitable<void> on_pool_to_end(std::move_only_function<void()> job) {
    auto ends = OneShot<std::monostate>::make();
    auto& done = ends.second;
    blocking_pool().post([job = std::move(job), tx = std::move(ends.first)]() mutable {
        job();
        tx.send(std::monostate{});
    });
    std::exception_ptr cut;
    try {
        co_await select(done.recv_branch());
    } catch (...) {
        cut = std::current_exception();
    }
    if (!cut) co_return;
    co_await asio::this_coro::reset_cancellation_state();
    co_await select(done.recv_branch());
    std::rethrow_exception(cut);
}

}  // namespace

asio::awaitable<Result<ExitStatus>> Child::kill_tree(std::chrono::milliseconds bound) {
    auto& s = *impl_;
    if (!s.reaped_elsewhere) {
        // The walk reads /proc for every process of the machine: off the runtime's workers, which
        // go on serving other tasks (a signal among them) meanwhile.
        const pid_t pid = s.pid;
        const bool ended = s.status.has_value();
        co_await on_pool_to_end([pid, ended] { kill_tree_now(pid, ended); });
    }
    auto r = co_await with_timeout(system_clock(), bound, wait());
    if (!r) {
        co_return fail("process " + std::to_string(s.pid) + " did not exit within " + std::to_string(bound.count()) +
                       " ms of SIGKILL");
    }
    co_return *r;
}

}  // namespace zorv::platform
