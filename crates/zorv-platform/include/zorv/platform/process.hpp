// Child processes: spawned in their own process group with piped standard streams, read line by
// line with a length bound, written asynchronously, and killed as a whole tree. A dropped child
// takes its group along and is reaped, in the background if need be, so no zombie stays.
#pragma once

#include <zorv/platform/async.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/line_framer.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::platform {

// Call first thing in `main` (spawning a child also does it): a write to a closed pipe then fails
// with EPIPE instead of killing the process.
void ignore_sigpipe();

// Makes this process the parent of last resort for its descendants (PR_SET_CHILD_SUBREAPER): one
// whose parent ends is handed to us rather than to init, so a tree kill still finds it, and once it
// ends it is reaped in the background. From then on every child of this process must come from
// Child::spawn: any other child is taken for such an orphan.
Result<void> become_child_subreaper();

// The read end of a pipe (a child's stdout or stderr). One reader at a time.
class PipeReader {
public:
    PipeReader(Executor ex, int fd);
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    // The next line under the reader's rules (by default: at most kDefaultMaxLine bytes, reading
    // goes on after an over-long line).
    asio::awaitable<LineResult> read_line();
    // The same with `max_line` as the reader's limit from now on.
    asio::awaitable<LineResult> read_line(std::size_t max_line);
    void set_line_rules(const LineRules& rules);
    // Up to `max` bytes as they come (bytes read ahead for a line first); empty at end of stream.
    asio::awaitable<Result<std::string>> read_some(std::size_t max = 65536);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How far a write has come, for a caller on another task that must not mistake a write still
// waiting for its turn, or one whose completion is not yet delivered, for a reader that stopped.
// Between `started` and the first of `waiting` and `ended` the writer never suspends: it is
// running, a moment from one of them.
struct WriteProgress {
    std::atomic<bool> started{false};  // the first byte is about to go out
    std::atomic<bool> waiting{false};  // the pipe refused bytes: the reader is not keeping up
    std::atomic<bool> done{false};     // every byte is in the pipe
    std::atomic<bool> ended{false};    // the write returned, whichever way
};

// The write end of a pipe (a child's stdin). One writer at a time.
class PipeWriter {
public:
    PipeWriter(Executor ex, int fd);
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    // Writes all of `data`; a closed reader gives an error value ("Broken pipe"). A write that
    // stops part-way (cancelled or failed) closes the pipe, so the reader never gets a torn
    // message followed by more data; every later write then fails ("pipe closed: an earlier write
    // stopped after <n> of <m> bytes"). A cancel before any byte went out leaves the pipe usable.
    // What the pipe takes at once is written before the first wait, so a write that never waits
    // completes without a hand-off.
    asio::awaitable<Result<void>> write_all(std::string_view data, WriteProgress* progress = nullptr);
    // Closing signals end of input to the child.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class StdioMode { Pipe, Inherit, Null };

// Has a constructor on purpose: GCC 12 corrupts aggregate temporaries (`T{...}`) in a
// full-expression that contains co_await.
struct SpawnOptions {
    SpawnOptions() {}
    std::string program;  // searched in the child's PATH when it holds no "/"
    std::vector<std::string> args;
    // Start from an empty environment instead of ours.
    bool clear_env = false;
    // Applied in order after the above: a value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> cwd;
    StdioMode stdin_mode = StdioMode::Pipe;
    StdioMode stdout_mode = StdioMode::Pipe;
    StdioMode stderr_mode = StdioMode::Inherit;
};

struct ExitStatus {
    int code = -1;    // exit code, or -1 when killed by a signal
    int signal = 0;   // the terminating signal, or 0
    bool success() const { return code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::string to_string(const ExitStatus& s);  // "exit code 3" / "signal 9"

// Tells that a child has ended, without reaping it; lives apart from its Child, so another task can
// hold it.
class ExitWatch {
public:
    ExitWatch(ExitWatch&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ExitWatch& operator=(ExitWatch&& o) noexcept;
    ~ExitWatch();
    // Completes once the process has ended (cancellable); never, where the system gives no
    // process handle to wait on.
    asio::awaitable<void> ended() const;

private:
    friend class Child;
    explicit ExitWatch(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A running child, leader of its own process group. Owned by one task.
// The leader is reaped only when the Child is dropped, so its group's id cannot pass to another
// process while the Child exists. Dropping the Child kills what is left of the group (SIGKILL),
// even after wait(): grandchildren do not outlive it. A descendant that calls `setsid` (or moves
// to another group) escapes any group kill.
class Child {
public:
    // Errors read "failed to spawn <program>: <strerror>".
    static Result<Child> spawn(Executor ex, const SpawnOptions& options);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // Kills the process group and reaps the leader, in the background when it has not ended yet.
    ~Child();

    pid_t pid() const;
    std::optional<PipeWriter> stdin_pipe;
    std::optional<PipeReader> stdout_pipe;
    std::optional<PipeReader> stderr_pipe;

    // Waits for the child to end (cancellable).
    asio::awaitable<ExitStatus> wait();
    // The exit status if the child has ended.
    std::optional<ExitStatus> try_wait();
    ExitWatch exit_watch() const;
    // SIGKILL to the whole process group and to every descendant (with the groups that
    // descendants lead), then waits for the child up to `bound`; past the bound the reaper takes
    // over and an error is returned. In a subreaper, the orphans handed to us go too, with all
    // below them, as long as no other Child is alive (an orphan cannot tell whose tree it left).
    // The search and the kills run on the blocking pool; a cancel waits for them before it is thrown.
    asio::awaitable<Result<ExitStatus>> kill_tree(std::chrono::milliseconds bound = std::chrono::seconds(5));

private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Our own standard streams, which may be regular files or /dev/null (epoll refuses those):
// each runs on a dedicated blocking thread bridged to the async world.
class StdinLines {
public:
    // Starts the reading thread on `fd` (0 by default). At most `queue` lines wait unread.
    explicit StdinLines(std::size_t max_line = kDefaultMaxLine, int fd = 0, std::size_t queue = 64);
    StdinLines(StdinLines&&) noexcept;
    StdinLines& operator=(StdinLines&&) noexcept;
    ~StdinLines();
    asio::awaitable<LineResult> read_line();
    // For select: ready with the next LineResult, or with nullopt once the input has ended.
    Channel<LineResult>::RecvBranch line_branch() const { return lines_->recv_branch(); }

private:
    std::optional<Channel<LineResult>::Receiver> lines_;
};

// The process groups of children that must never outlive this process (agents), for the direct
// ends of the process (an exit that does not unwind): one call kills them all. A group stays
// registered while its guard lives; the guard goes before its Child, so the group's id cannot have
// passed to a stranger. Safe from any thread.
class LiveGroup {
public:
    LiveGroup() = default;
    explicit LiveGroup(pid_t pgid);
    LiveGroup(LiveGroup&& o) noexcept : pgid_(std::exchange(o.pgid_, -1)) {}
    LiveGroup& operator=(LiveGroup&& o) noexcept;
    LiveGroup(const LiveGroup&) = delete;
    LiveGroup& operator=(const LiveGroup&) = delete;
    ~LiveGroup() { release(); }

private:
    void release() noexcept;
    pid_t pgid_ = -1;
};

// SIGKILL to every registered group; the registrations stay (their guards drop them).
void kill_live_groups() noexcept;
std::size_t live_group_count() noexcept;

// A folder that no end of the process may leave behind (it holds a key): registered while its
// guard lives, so that a direct end of the process removes it too. Safe from any thread.
class LiveFolder {
public:
    LiveFolder() = default;
    explicit LiveFolder(std::string path);
    LiveFolder(LiveFolder&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    LiveFolder& operator=(LiveFolder&& o) noexcept;
    LiveFolder(const LiveFolder&) = delete;
    LiveFolder& operator=(const LiveFolder&) = delete;
    ~LiveFolder() { release(); }

private:
    void release() noexcept;
    std::uint64_t id_ = 0;
};

// Removes every registered folder with its contents; the registrations stay.
void remove_live_folders() noexcept;

class StdoutWriter {
public:
    // Starts the writing thread on `fd` (1 by default).
    explicit StdoutWriter(int fd = 1);
    StdoutWriter(StdoutWriter&&) noexcept;
    StdoutWriter& operator=(StdoutWriter&&) noexcept;
    ~StdoutWriter();
    // Writes `data` whole, in call order; once the reader is gone every write fails.
    asio::awaitable<Result<void>> write(std::string data);
    Result<void> write_blocking(std::string data);

private:
    struct Job {
        std::string data;
        Reply<Result<void>> reply;
    };
    std::optional<Channel<Job>::Sender> jobs_;
};

}  // namespace zorv::platform
