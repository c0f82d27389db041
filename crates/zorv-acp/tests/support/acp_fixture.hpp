// Test pieces for the ACP client: an in-process "pipe agent" (two real pipes whose far ends the
// test drives line by line), the fake agent program's paths, and running client operations as
// tasks while the test thread moves a ManualClock.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>

#include <gtest/gtest.h>
#include <zorv/testing/async_test.hpp>  // CO_ASSERT

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>


namespace zorv::acp::testing {

namespace pf = zorv::platform;
namespace json = zorv::platform::json;
using namespace std::chrono_literals;

inline const std::string kFakeAgent = std::string(ZORV_BINARY_DIR) + "/testing/fake-acp-agent/fake_acp_agent";
// How to start `program` as the fake agent playing the scenario file and logging to `log_path`.
inline AgentLaunchSpec fake_agent_launch(std::string program, std::string scenario_path, std::string log_path) {
    AgentLaunchSpec launch;
    launch.command = std::move(program);
    launch.env = {{"FAKE_ACP_SCENARIO", std::move(scenario_path)}, {"FAKE_ACP_LOG", std::move(log_path)}};
    return launch;
}
inline std::string fake_adapter(std::string_view name) {
    return std::string(ZORV_BINARY_DIR) + "/testing/fake-acp-agent/adapters/" + std::string(name);
}

// The far ends of an agent connection's two pipes.
class PipeAgent {
public:
    PipeAgent() = default;
    PipeAgent(const PipeAgent&) = delete;
    PipeAgent& operator=(const PipeAgent&) = delete;
    ~PipeAgent() {
        close_output();
        close_input();
    }

    // A connection whose agent is this object.
    AgentProcess connect(pf::Executor ex, pf::Clock& clock) {
        pf::ignore_sigpipe();
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        input_ = in[0];
        output_ = out[1];
        return make_agent_connection(ex, pf::PipeWriter(ex, in[1]), pf::PipeReader(ex, out[0]), clock);
    }

    // Writes raw bytes as the agent's output (blocking).
    void say_raw(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(output_, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void say(std::string_view line) const { say_raw(std::string(line) + "\n"); }
    void say_json(const json::value& msg) const { say(json::write_compact(msg)); }
    void close_output() {
        if (output_ >= 0) ::close(output_);
        output_ = -1;
    }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    int input_fd() const { return input_; }
    // Shrinks the agent's stdin pipe, so a write blocks sooner.
    void shrink_input(int size) const { ::fcntl(input_, F_SETPIPE_SZ, size); }

    // The next line the client wrote, waiting up to `timeout`.
    std::optional<std::string> heard(std::chrono::milliseconds timeout = 30000ms) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{input_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::read(input_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    json::value heard_json(std::chrono::milliseconds timeout = 30000ms) {
        auto line = heard(timeout);
        if (!line) return json::value();
        auto v = json::parse(*line);
        return v ? std::move(*v) : json::value(*line);
    }
    // True when nothing more was written within `wait`.
    bool silent(std::chrono::milliseconds wait = 100ms) { return !heard(wait).has_value(); }

private:
    int input_ = -1;   // what the client writes
    int output_ = -1;  // what the client reads
    std::string buffer_;
};

// Runs a client operation as a task; the test thread can move the clock meanwhile.
template <class T>
pf::JoinHandle<T> start(pf::Runtime& rt, asio::awaitable<T> op) {
    return pf::spawn(rt.executor(), std::move(op));
}
template <class T>
T finish(const pf::JoinHandle<T>& task) {
    auto r = task.join_blocking();
    if (!r) std::rethrow_exception(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T run(pf::Runtime& rt, asio::awaitable<T> op) {
    return finish(start(rt, std::move(op)));
}

// `run` for results that can only be moved (a task's outcome is copied to whoever looks).
template <class T>
T run_moving(pf::Runtime& rt, asio::awaitable<T> op) {
    std::optional<T> out;
    finish(pf::spawn(rt.executor(), [&out, op = std::move(op)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(op));
    }));
    return std::move(*out);
}

// The far end may read a line before the client learns that its write is done; moving time past
// the write's limit then would fail a write that succeeded. So a test moves the clock only once
// the client sits in the waits it expects, and in no write: a write begun since the clock last
// moved has its limit due kWriteLimit (or kDrainWriteLimit) from now.

// Waits (in real time) until the client sits in exactly `n` clock waits, none of them a write's.
inline bool waiting_in(const pf::ManualClock& clock, std::size_t n) {
    return zorv::testing::eventually([&] {
        const auto now = clock.now();
        const auto deadlines = clock.pending_deadlines();
        for (const auto at : deadlines)
            if (at == now + kWriteLimit || at == now + kDrainWriteLimit) return false;
        return deadlines.size() == n;
    });
}
// Waits until the client sits in at least one clock wait and in no write's: where a test cannot
// count the other waits.
inline bool waiting_outside_writes(const pf::ManualClock& clock) {
    return zorv::testing::eventually([&] {
        const auto now = clock.now();
        const auto deadlines = clock.pending_deadlines();
        for (const auto at : deadlines)
            if (at == now + kWriteLimit || at == now + kDrainWriteLimit) return false;
        return !deadlines.empty();
    });
}
// Waits until the client sits in exactly these waits, each given as the time left from now: for
// waits as long as a write's limit.
inline bool waiting_in(const pf::ManualClock& clock, std::vector<pf::Clock::duration> waits) {
    std::sort(waits.begin(), waits.end());
    return zorv::testing::eventually([&] {
        const auto now = clock.now();
        std::vector<pf::Clock::duration> left;
        for (const auto at : clock.pending_deadlines()) left.push_back(at - now);
        return left == waits;
    });
}

// Where the waits cannot tell (a write's limit as long as the wait after it), the observer feed
// can: the client records each message it wrote once the write is done.
inline std::size_t writes_done(const ObserverFeed& feed, std::string_view method) {
    std::size_t n = 0;
    for (const auto& e : take_replay_snapshot(feed)) {
        if (e.kind != "acp_write") continue;
        const auto* message = e.payload.if_object();
        const auto* m = message ? message->if_contains("method") : nullptr;
        if (m && m->is_string() && m->get_string() == method) ++n;
    }
    return n;
}
inline bool wait_written(const ObserverFeed& feed, std::string_view method, std::size_t n = 1) {
    return zorv::testing::eventually([&] { return writes_done(feed, method) >= n; });
}

// The waits pending, as milliseconds from now: "[30000 60000]".
inline std::string pending_waits(const pf::ManualClock& clock) {
    std::string out = "[";
    for (const auto at : clock.pending_deadlines())
        out += (out.size() > 1 ? " " : "") + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - clock.now()).count());
    return out + "]";
}

inline void advance_when_waiting(pf::ManualClock& clock, std::size_t n, pf::Clock::duration d) {
    EXPECT_TRUE(waiting_in(clock, n)) << "pending " << pending_waits(clock);
    clock.advance(d);
}

// A stalled write's limit starts over until the pipe has refused bytes, which a loaded machine may
// put off past any one advance: moves the clock by the limit whenever it is the only wait, until the
// task ends.
template <typename Task>
bool advance_until_finished(pf::ManualClock& clock, pf::Clock::duration limit, const Task& task) {
    return zorv::testing::eventually([&] {
        const auto waits = clock.pending_deadlines();
        if (waits.size() == 1 && waits.front() - clock.now() == limit) clock.advance(limit);
        return task.finished();
    });
}
inline void advance_when_waiting(pf::ManualClock& clock, std::vector<pf::Clock::duration> waits, pf::Clock::duration d) {
    EXPECT_TRUE(waiting_in(clock, std::move(waits))) << "pending " << pending_waits(clock);
    clock.advance(d);
}

// A scratch directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-acp-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(std::string_view name, std::string_view text = {}) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

private:
    std::filesystem::path path_;
};

// The fake agent's log records.
inline std::vector<json::value> read_log(const std::string& path) {
    std::vector<json::value> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
}
// The lines the fake agent received.
inline std::vector<std::string> received_lines(const std::string& log_path) {
    std::vector<std::string> out;
    for (const auto& r : read_log(log_path))
        if (r.at("event") == "recv") out.emplace_back(r.at("line").as_string());
    return out;
}

// Alive and not a zombie.
inline bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}
// Waits (in real time) for the process to be gone.
inline bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        ::usleep(10'000);
    }
    return true;
}

}  // namespace zorv::acp::testing
