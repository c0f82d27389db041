// Drives a program (or a forked body of test code) as a real child process: exactly the environment
// given, raw lines to its stdin, raw lines from its stdout within a time limit, its stderr (and a
// signal sent when a chosen text appears in it) and its exit code; a program run under another name
// through a symbolic link; and whether processes it started are still alive. Header-only, so that
// tests and benchmarks use it without linking more.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zorv::testing {

using Env = std::map<std::string, std::string>;

enum class Stdin { Pipe, DevNull, File };

// What a child left behind once it ended.
struct Outcome {
    int exit_code = -1;  // 128 + the signal when killed by one
    std::string out;
    std::string err;
};

class ProcessDriver {
public:
    // Runs in the forked child with stdout and stderr captured; it must exec or exit (returning
    // exits with 127).
    using ChildBody = std::function<void()>;

    ProcessDriver(const std::string& program, const Env& env, std::vector<std::string> args = {},
                  Stdin mode = Stdin::Pipe, const std::string& stdin_file = {}) {
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::string bin = program;
        std::vector<char*> argv{bin.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        start(mode, stdin_file, [&] { ::execve(bin.c_str(), argv.data(), envp.data()); });
    }

    explicit ProcessDriver(const ChildBody& body, Stdin mode = Stdin::DevNull) { start(mode, {}, body); }

    ProcessDriver(const ProcessDriver&) = delete;
    ProcessDriver& operator=(const ProcessDriver&) = delete;

    ~ProcessDriver() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        close_stdin();
        close_stdout();
        stop_err_reader(std::chrono::seconds(2));
        if (err_ >= 0) ::close(err_);
    }

    pid_t pid() const { return pid_; }

    void write_raw(const std::string& bytes) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(in_, rest.data(), rest.size());
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send(const std::string& line) { write_raw(line + "\n"); }
    void close_stdin() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void close_stdout() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    // The next stdout line without its LF; nullopt on end of output or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
                std::string line = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Reads lines until one contains `needle`; returns it (or nullopt), the others go to `skipped`.
    std::optional<std::string> read_until(const std::string& needle, std::vector<std::string>* skipped = nullptr) {
        while (auto line = read_line()) {
            if (line->find(needle) != std::string::npos) return line;
            if (skipped) skipped->push_back(*line);
        }
        return std::nullopt;
    }

    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (exit_code_) return exit_code_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                stop_err_reader(std::chrono::seconds(2));
                return exit_code_;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string stderr_text() {
        std::lock_guard lock(err_mutex_);
        return stderr_;
    }
    // What stderr gained past its first `offset` bytes: a reader that follows a long log copies
    // only what is new.
    std::string stderr_since(std::size_t offset) {
        std::lock_guard lock(err_mutex_);
        return offset < stderr_.size() ? stderr_.substr(offset) : std::string();
    }

    // Sends `signal` to the child once its stderr holds `needle` (at once when it already does).
    void signal_on_stderr(std::string needle, int signal) {
        std::lock_guard lock(err_mutex_);
        watch_needle_ = std::move(needle);
        watch_signal_ = signal;
        watch_fired_ = false;
        fire_watch_locked();
    }
    // Waits until stderr holds `needle` or the child's stderr ends; true when it holds it.
    bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(err_mutex_);
        return err_changed_.wait_for(lock, limit, [&] {
            return stderr_.find(needle) != std::string::npos || err_closed_;
        }) && stderr_.find(needle) != std::string::npos;
    }

    // `target` under another file name: a symbolic link `dir/name`, made afresh.
    static std::string program_link(const std::string& target, const std::filesystem::path& dir, const std::string& name) {
        const auto link = dir / name;
        std::error_code ignored;
        std::filesystem::remove(link, ignored);
        std::filesystem::create_symlink(target, link);
        return link.string();
    }
    // The processes among `pids` that are still alive (neither gone nor a zombie).
    static std::vector<pid_t> still_alive(const std::vector<pid_t>& pids) {
        std::vector<pid_t> alive;
        for (pid_t pid : pids) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            if (!std::getline(stat, text)) continue;
            const auto paren = text.rfind(')');
            const char state = paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 'X';
            if (state != 'Z' && state != 'X') alive.push_back(pid);
        }
        return alive;
    }
    // Waits (in real time, returning as soon as it holds) until none of `pids` is alive.
    static bool all_gone_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!still_alive(pids).empty()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // All remaining stdout until end of output.
    std::vector<std::string> drain() {
        std::vector<std::string> lines;
        while (auto l = read_line()) lines.push_back(*l);
        return lines;
    }

    // Closes stdin, reads stdout to its end and waits for the exit; a child still running after
    // `limit` is killed, and its outcome says so by its signal.
    Outcome finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        close_stdin();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        if (!eof_) ::kill(pid_, SIGKILL);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!wait_exit(std::max(left, std::chrono::milliseconds(0)))) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
        {
            // The stderr reader runs on its own thread: let it reach the end of what the child wrote.
            std::unique_lock lock(err_mutex_);
            err_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return err_closed_; });
        }
        Outcome o;
        o.exit_code = exit_code_.value_or(-1);
        o.out = std::exchange(buffer_, {});
        o.err = stderr_text();
        return o;
    }

private:
    void start(Stdin mode, const std::string& stdin_file, const ChildBody& body) {
        int in[2] = {-1, -1}, out[2], err[2];
        if ((mode == Stdin::Pipe && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            // The signals a program meets from a terminal, whatever this test process was started
            // with (a background job ignores SIGINT) and whichever thread forked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
            int in_fd = -1;
            if (mode == Stdin::Pipe) in_fd = in[0];
            else if (mode == Stdin::DevNull) in_fd = ::open("/dev/null", O_RDONLY);
            else in_fd = ::open(stdin_file.c_str(), O_RDONLY);
            ::dup2(in_fd, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            body();
            ::_exit(127);
        }
        if (mode == Stdin::Pipe) {
            ::close(in[0]);
            in_ = in[1];
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        err_thread_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                // Processes the child left behind may hold its stderr open: the reader gives up once
                // told to, rather than wait for them.
                pollfd p{err_, POLLIN, 0};
                const int ready = ::poll(&p, 1, 50);
                if (ready == 0 || (ready < 0 && errno == EINTR)) {
                    if (stop_err_) break;
                    continue;
                }
                const ssize_t n = ::read(err_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(err_mutex_);
                stderr_.append(buf, static_cast<std::size_t>(n));
                fire_watch_locked();
                err_changed_.notify_all();
            }
            std::lock_guard lock(err_mutex_);
            err_closed_ = true;
            err_changed_.notify_all();
        });
    }

    // Waits up to `grace` for the end of stderr, then stops reading it.
    void stop_err_reader(std::chrono::milliseconds grace) {
        if (!err_thread_.joinable()) return;
        {
            std::unique_lock lock(err_mutex_);
            err_changed_.wait_for(lock, grace, [&] { return err_closed_; });
        }
        stop_err_ = true;
        err_thread_.join();
    }

    // Caller holds err_mutex_.
    void fire_watch_locked() {
        if (watch_fired_ || watch_needle_.empty() || stderr_.find(watch_needle_) == std::string::npos) return;
        watch_fired_ = true;
        ::kill(pid_, watch_signal_);
    }

    // Appends what stdout has by `deadline`; false at end of output or when the time is up.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (out_ < 0 || eof_) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::optional<int> exit_code_;
    std::thread err_thread_;
    std::mutex err_mutex_;
    std::condition_variable err_changed_;
    std::string stderr_;
    bool err_closed_ = false;
    std::atomic<bool> stop_err_{false};
    std::string watch_needle_;
    int watch_signal_ = 0;
    bool watch_fired_ = false;
};

// A fake program (`fake_relay`, `fake_provider`) that prints its URL on its first line and serves
// until its standard input closes, which the driver does when it is dropped.
struct ServingFake {
    ProcessDriver process;
    std::string url;
    ServingFake(const std::string& program, std::vector<std::string> args)
        : process(program, Env{{"PATH", "/usr/bin:/bin"}}, std::move(args)) {
        auto line = process.read_line(std::chrono::seconds(20));
        if (!line) throw std::runtime_error(program + " printed no URL: " + process.stderr_text());
        url = *line;
    }
};

}  // namespace zorv::testing
