/*
 * Runs the process_tree_child helper in various modes under a Runtime and checks Child's
 * process-tree handling through kill(pid, 0) and /proc. Each test reads the pids or lines the
 * helper prints with read_line, inside a coroutine passed to block_on. It then checks that
 * kill_tree, waiting, or dropping the Child leaves no descendant or zombie behind. Other tests
 * cover the environment, working directory, pipes, spawn errors, cut-off writes and overlong
 * lines. Some tests change process-wide state: SIGPIPE handling, environment variables and the
 * subreaper flag.
 */
#include <zorv/platform/process.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace zorv::platform;
using namespace std::chrono_literals;

namespace {

const std::string kHelper = std::string(ZORV_BINARY_DIR) + "/testing/process_tree_child";

// Arguments decay to pointers here: string-literal arrays inside coroutine frames trip GCC 12.
template <class... A>
SpawnOptions helper(A... args) {
    SpawnOptions o;
    o.program = kHelper;
    // Each argument becomes a std::string, so literals and std::string arguments both work.
    o.args = {std::string(args)...};
    return o;
}

// Gone, or a zombie that nobody but init will reap: either way no longer running.
bool process_gone(pid_t pid) {
    // Signal 0 only probes; ESRCH means no process with that pid exists, while success or EPERM
    // falls through to /proc.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The state letter follows the last ')' and one space, and rfind copes with a ')' inside the
    // command name. An unreadable stat file gives empty content, and the process then counts as
    // running.
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

// Polls every 10ms until the limit, then tries once more, so a predicate that turns true right at
// the deadline still passes.
bool eventually(auto pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

}  // namespace

// "tree": a grandchild in the child's group; "grouptree": a grandchild leading a group of its own
// with a great-grandchild in it, as an agent's MCP server and what that server starts.
TEST(Child, KillTreeTakesTheDescendantsAlongAndLeavesNoZombie) {
    ignore_sigpipe();
    for (const char* mode : {"tree", "grouptree"}) {
        SCOPED_TRACE(mode);
        Runtime rt(2);
        pid_t child_pid = 0;
        std::vector<pid_t> descendants;
        std::optional<Result<ExitStatus>> killed;
        rt.block_on([&]() -> asio::awaitable<void> {
            auto child = Child::spawn(co_await asio::this_coro::executor, helper(mode));
            if (!child) {
                ADD_FAILURE() << child.error().message;
                co_return;
            }
            auto line = co_await child->stdout_pipe->read_line();
            child_pid = child->pid();
            // The first line lists the descendant pids separated by whitespace, and each must be
            // alive before the kill.
            std::istringstream pids(line.value().value());
            for (long pid = 0; pids >> pid;) descendants.push_back(static_cast<pid_t>(pid));
            for (pid_t pid : descendants) EXPECT_EQ(::kill(pid, 0), 0);
            // The status is kept outside the coroutine, so the assertions run after block_on
            // returns.
            killed.emplace(co_await child->kill_tree(5s));
        });
        ASSERT_TRUE(killed);
        auto& status = *killed;
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(status->signal, SIGKILL);
        // Our own child is reaped: not even a zombie is left.
        EXPECT_EQ(::kill(child_pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        ASSERT_FALSE(descendants.empty());
        // Descendants are not our children, so they may linger as zombies until init reaps them;
        // process_gone counts that as ended.
        for (pid_t pid : descendants) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
    }
}

TEST(Child, DroppedChildIsKilledAndReaped) {
    Runtime rt(2);
    const pid_t pid = rt.block_on([&]() -> asio::awaitable<pid_t> {
        auto child = Child::spawn(co_await asio::this_coro::executor, helper("tree"));
        (void)co_await child->stdout_pipe->read_line();
        // The Child is destroyed at the coroutine's end without wait or kill, and its pid must
        // then vanish, so destruction both kills and reaps it.
        co_return child->pid();
    });
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
}

TEST(Child, DroppedAfterWaitTakesTheRestOfItsGroupAlong) {
    Runtime rt(2);
    pid_t leader = 0, grandchild = 0;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto child = Child::spawn(co_await asio::this_coro::executor, helper("orphan"));
        auto line = co_await child->stdout_pipe->read_line();
        leader = child->pid();
        grandchild = static_cast<pid_t>(std::stol(line.value().value()));
        // In orphan mode the helper prints a grandchild's pid and exits 0 by itself; try_wait
        // after wait returns the same stored status.
        EXPECT_EQ(co_await child->wait(), (ExitStatus{0, 0}));
        EXPECT_EQ(child->try_wait(), (ExitStatus{0, 0}));
        EXPECT_EQ(::kill(grandchild, 0), 0);  // outlives its parent while the Child is held
    });
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_TRUE(eventually([&] { return ::kill(leader, 0) == -1 && errno == ESRCH; }));
    // Clean-up in case the check failed, so a stray grandchild does not outlive the test.
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

// Our children (by their parent links in /proc), zombies included.
std::vector<std::pair<pid_t, char>> own_children() {
    std::vector<std::pair<pid_t, char>> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // After ')' the text reads like " S 1234 ...", so >> takes the state letter and then the
        // parent pid.
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent && parent == ::getpid()) out.emplace_back(static_cast<pid_t>(std::stol(name)), state);
    }
    return out;
}

// As a subreaper this process inherits the orphans of its children's trees: a tree kill takes them
// along, the ones that end are reaped, and none of that takes an exit status that belongs to a
// Child, even with many children ending at the same time.
TEST(Child, AsASubreaperOrphansAreKilledAndReapedAndOwnStatusesKept) {
    // The subreaper flag is process-wide, and this test does not turn it off.
    ASSERT_TRUE(become_child_subreaper());
    Runtime rt(3);
    pid_t orphan = 0;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto parent = Child::spawn(ex, helper("escape"));
        auto line = co_await parent->stdout_pipe->read_line();
        // The escape-mode helper prints the pid of a process that outlives it, and that process is
        // reparented here once the helper exits.
        orphan = static_cast<pid_t>(std::stol(line.value().value()));
        EXPECT_EQ(co_await parent->wait(), (ExitStatus{0, 0}));
        // Handed to us when its parent ended.
        EXPECT_TRUE(eventually([&] {
            for (auto [pid, state] : own_children())
                if (pid == orphan) return true;
            return false;
        }));

        // Orphans that end on their own while our children end too.
        std::vector<Child> short_lived;
        // The two modes are interleaved: short_lived[2*i] is an orphan-mode child, and
        // short_lived[2*i+1] exits with code i.
        for (int i = 0; i < 20; ++i) {
            short_lived.push_back(std::move(*Child::spawn(ex, helper("orphan"))));
            short_lived.push_back(std::move(*Child::spawn(ex, helper("exit", std::to_string(i)))));
        }
        for (int i = 0; i < 20; ++i) {
            auto& o = short_lived[static_cast<std::size_t>(2 * i)];
            const pid_t gone = static_cast<pid_t>(std::stol((co_await o.stdout_pipe->read_line()).value().value()));
            ::kill(gone, SIGKILL);
        }
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(co_await short_lived[static_cast<std::size_t>(2 * i)].wait(), (ExitStatus{0, 0}));
            // Each Child must still get its own status. For example, index 2*5+1 = 11 reports code
            // 5, which shows reaping the orphans took no Child's status.
            EXPECT_EQ(co_await short_lived[static_cast<std::size_t>(2 * i + 1)].wait(), (ExitStatus{i, 0}));
        }
        short_lived.clear();

        // The parent has already exited, yet its tree kill must still reach the orphan that
        // escaped.
        auto killed = co_await parent->kill_tree(5s);
        EXPECT_TRUE(killed);
        EXPECT_TRUE(eventually([&] { return process_gone(orphan); }));
    });
    // Nothing of ours is left, not even a zombie.
    EXPECT_TRUE(eventually([&] { return own_children().empty(); }, 30s)) << own_children().size();
    if (orphan > 0 && !process_gone(orphan)) ::kill(orphan, SIGKILL);
}

// These variables stay set in this process afterwards; env mode prints NAME=value or "NAME unset"
// for each name, in order.
TEST(Child, PipesEnvironmentAndWorkingDirectory) {
    ::setenv("ZORV_TEST_INHERITED", "yes", 1);
    ::setenv("ZORV_TEST_REMOVED", "no", 1);
    Runtime rt(2);
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto o = helper("env", "ZORV_TEST_INHERITED", "ZORV_TEST_REMOVED", "ZORV_TEST_SET");
            // std::nullopt removes an inherited variable, a value sets one, and every other
            // variable is inherited.
            o.env = {{"ZORV_TEST_REMOVED", std::nullopt}, {"ZORV_TEST_SET", "1"}};
            auto c = Child::spawn(ex, o);
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "ZORV_TEST_INHERITED=yes");
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "ZORV_TEST_REMOVED unset");
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "ZORV_TEST_SET=1");
            // Once the helper's output ends, read_line gives nullopt rather than an error.
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), std::nullopt);
            EXPECT_TRUE((co_await c->wait()).success());
        }
        {
            auto o = helper("env", "ZORV_TEST_INHERITED", "ZORV_TEST_SET");
            // clear_env starts from an empty environment, so only the listed entries reach the
            // child.
            o.clear_env = true;
            o.env = {{"ZORV_TEST_SET", "2"}};
            auto c = Child::spawn(ex, o);
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "ZORV_TEST_INHERITED unset");
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "ZORV_TEST_SET=2");
        }
        {
            auto o = helper("cwd");
            o.cwd = "/tmp";
            auto c = Child::spawn(ex, o);
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "/tmp");
        }
        {
            auto c = Child::spawn(ex, helper("echo"));
            // The "\r\n" line comes back as "one", without the carriage return.
            EXPECT_TRUE(co_await c->stdin_pipe->write_all("one\r\ntwo\n"));
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "one");
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "two");
            // Closing stdin ends the helper's input, so it exits and its stdout ends.
            c->stdin_pipe->close();
            EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), std::nullopt);
            EXPECT_EQ(co_await c->wait(), (ExitStatus{0, 0}));
        }
        {
            auto c = Child::spawn(ex, helper("exit", "3"));
            EXPECT_EQ(co_await c->wait(), (ExitStatus{3, 0}));
            // to_string formats a plain exit as "exit code N".
            EXPECT_EQ(to_string(*c->try_wait()), "exit code 3");
        }
    });
}

TEST(Child, SpawnFailureNamesTheProgram) {
    Runtime rt(1);
    SpawnOptions missing_program;
    missing_program.program = "zorv-no-such-program";
    auto missing = Child::spawn(rt.executor(), missing_program);
    ASSERT_FALSE(missing);
    // The message is "failed to spawn " plus the program and the errno text; a bad cwd is also
    // reported under the program's name.
    EXPECT_EQ(missing.error().message, "failed to spawn zorv-no-such-program: No such file or directory");
    auto o = helper("cwd");
    o.cwd = "/nonexistent-dir";
    auto bad_cwd = Child::spawn(rt.executor(), o);
    ASSERT_FALSE(bad_cwd);
    EXPECT_EQ(bad_cwd.error().message, "failed to spawn " + kHelper + ": No such file or directory");
    // PATH of the child decides where a bare name is found.
    auto via_path = helper("exit", "0");
    via_path.program = "process_tree_child";
    via_path.env = {{"PATH", std::string(ZORV_BINARY_DIR) + "/testing"}};
    EXPECT_TRUE(Child::spawn(rt.executor(), via_path));
}

TEST(Child, WriteToAChildThatClosedItsInputIsAnError) {
    ignore_sigpipe();
    Runtime rt(1);
    auto r = rt.block_on([&]() -> asio::awaitable<Result<void>> {
        auto c = Child::spawn(co_await asio::this_coro::executor, helper("exit", "0"));
        (void)co_await c->wait();
        // The child has exited, so the write finds the read end closed and returns the EPIPE text
        // as an error instead of raising SIGPIPE.
        co_return co_await c->stdin_pipe->write_all(std::string(1 << 20, 'x'));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Broken pipe");
}

TEST(PipeWriter, AWriteCutOffPartWayClosesThePipeForGood) {
    Runtime rt(2);
    rt.block_on([&]() -> asio::awaitable<void> {
        auto c = Child::spawn(co_await asio::this_coro::executor, helper("slurp"));
        EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "ready");
        auto& in = *c->stdin_pipe;
        // The child reads nothing yet: the pipe takes a part of the line, then the limit strikes.
        const std::string line = std::string(1 << 20, 'x') + "\n";
        // The 1048577-byte write to a helper that reads nothing stalls and is cut by the 100ms
        // limit.
        auto cut = co_await with_timeout(system_clock(), 100ms, in.write_all(line));
        EXPECT_FALSE(cut.has_value());
        auto waited = co_await with_timeout(system_clock(), 2s, in.write_all("{\"b\":1}\n"));
        // waited is empty if the second write timed out and true if it was accepted; either way,
        // the writer failed to refuse it.
        if (!waited || *waited) {
            ADD_FAILURE() << "a write after a torn one was taken on";
            co_return;
        }
        auto& next = *waited;
        const std::string prefix = "pipe closed: an earlier write stopped after ";
        const std::string suffix = " of 1048577 bytes";
        const std::string& text = next.error().message;
        if (!text.starts_with(prefix) || !text.ends_with(suffix)) {
            ADD_FAILURE() << text;
            co_return;
        }
        // torn is the byte count between prefix and suffix, for example "65536" in "...after 65536
        // of 1048577 bytes".
        const std::string torn = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        ::kill(c->pid(), SIGUSR1);
        // The child gets the torn prefix and then the end of its input: nothing glued to it.
        EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), torn + " 0");
    });
}

TEST(PipeWriter, ACancelBeforeAnyByteWentOutLeavesThePipeUsable) {
    Runtime rt(2);
    rt.block_on([&]() -> asio::awaitable<void> {
        auto c = Child::spawn(co_await asio::this_coro::executor, helper("slurp"));
        EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), "ready");
        auto& in = *c->stdin_pipe;
        // A pipe takes a 4096-byte write whole or not at all: fill it until one cannot start.
        const std::string block(4096, 'y');
        std::size_t sent = 0;
        // What a write went through: one the pipe takes at once is done without ever waiting; the
        // refused one waits.
        for (;;) {
            WriteProgress progress;
            // progress tells a write taken at once (done, never waiting) from one that had to
            // wait; the first block must be of the first kind.
            auto r = co_await with_timeout(system_clock(), 50ms, in.write_all(block, &progress));
            // A timeout means the pipe refused the block outright, with waiting set and done
            // clear; no byte went out, so the pipe stays usable.
            if (!r) {
                EXPECT_TRUE(progress.waiting.load());
                EXPECT_FALSE(progress.done.load());
                break;
            }
            // A write error, or more than 64 MiB taken without a timeout, means the pipe never
            // filled.
            if (!*r || sent > (64u << 20)) {
                ADD_FAILURE() << "the pipe never filled";
                co_return;
            }
            if (sent == 0) {
                EXPECT_TRUE(progress.done.load());
                EXPECT_FALSE(progress.waiting.load());
            }
            sent += block.size();
        }
        ::kill(c->pid(), SIGUSR1);
        EXPECT_TRUE(co_await in.write_all("\n"));
        in.close();
        // The helper sees every full block plus the newline; for example, 16 blocks give 65537,
        // with a count of 1.
        EXPECT_EQ((co_await c->stdout_pipe->read_line()).value(), std::to_string(sent + 1) + " 1");
    });
}

TEST(PipeReader, OverlongLineIsSkippedOrEndsTheStreamAsTheRulesSay) {
    Runtime rt(1);
    rt.block_on([&]() -> asio::awaitable<void> {
        const LineError too_long{LineErrorKind::TooLong, "line exceeds 1000 bytes"};
        {
            auto c = Child::spawn(co_await asio::this_coro::executor, helper("long", "200000"));
            // By default a 200000-byte line over the 1000-byte limit is reported as TooLong and
            // skipped, so the next read gets "after".
            EXPECT_EQ(co_await c->stdout_pipe->read_line(1000), std::unexpected(too_long));
            EXPECT_EQ((co_await c->stdout_pipe->read_line(1000)).value(), "after");
            EXPECT_EQ((co_await c->stdout_pipe->read_line(1000)).value(), std::nullopt);
        }
        {
            auto c = Child::spawn(co_await asio::this_coro::executor, helper("long", "200000"));
            LineRules rules;
            rules.max_line = 1000;
            rules.errors_end_stream = true;
            c->stdout_pipe->set_line_rules(rules);
            // With errors_end_stream set, the error repeats on every later read and the stream
            // stays ended.
            EXPECT_EQ(co_await c->stdout_pipe->read_line(), std::unexpected(too_long));
            EXPECT_EQ(co_await c->stdout_pipe->read_line(), std::unexpected(too_long));
        }
    });
}

TEST(PipeReader, ReadsALineOf15MiBWhole) {
    Runtime rt(2);
    const std::size_t size = 15u << 20;
    auto got = rt.block_on([&]() -> asio::awaitable<std::vector<std::size_t>> {
        auto c = Child::spawn(co_await asio::this_coro::executor, helper("long", std::to_string(size)));
        std::vector<std::size_t> sizes;
        for (;;) {
            auto line = co_await c->stdout_pipe->read_line();
            // An error also returns, so it shows up as a shorter sizes vector; the expected result
            // is the 15 MiB line whole plus one 5-byte line.
            if (!line || !*line) co_return sizes;
            sizes.push_back((*line)->size());
        }
    });
    EXPECT_EQ(got, (std::vector<std::size_t>{size, 5}));
}
