// zorv_agent over its standard streams: start-up to the `initialize` answer with its resident
// memory, line intake of the whole process, `session/new` round trips, and the writer's sorted
// serialization of a streamed chunk.
#include <benchmark/benchmark.h>

#include <zorv/agent/stdio/stdio.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/testing/pipe_feeder.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include <boost/json.hpp>

#ifndef ZORV_BINARY_DIR
#define ZORV_BINARY_DIR ""
#endif
#include "../crates/zorv-agent/tests/support/agent_process.hpp"

namespace {

using zorv::agent::testing::AgentProcess;
using zorv::agent::testing::base_env;

// The agent next to this benchmark in the same build tree.
std::string agent_path() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "crates/zorv-agent/zorv_agent").string();
}

// A zorv_agent child with piped standard streams and the environment of the agent tests.
zorv::platform::Result<zorv::platform::Child> start_agent(zorv::platform::Executor ex, bool cert_file) {
    zorv::platform::SpawnOptions o;
    o.program = agent_path();
    o.clear_env = true;
    for (const auto& [k, v] : base_env()) o.env.emplace_back(k, v);
    if (cert_file) o.env.emplace_back("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    o.stderr_mode = zorv::platform::StdioMode::Null;
    return zorv::platform::Child::spawn(ex, o);
}

// Resident memory of a process in MiB, from /proc ("VmRSS" now, "VmHWM" at its peak).
double resident_mib(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
    return 0;
}

// User and system time of the reaped children so far.
double children_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Spawn to the `initialize` answer, and the resident memory at that moment; argument 1 sets
// SSL_CERT_FILE to the system bundle, 0 leaves it unset.
void BM_StartupToInitializeAnswer(benchmark::State& state) {
    namespace zp = zorv::platform;
    if (!std::filesystem::exists(agent_path())) {
        state.SkipWithError("zorv_agent not built");
        return;
    }
    const bool cert_file = state.range(0) != 0;
    zp::Runtime rt(2);
    double rss = 0;
    const double cpu_before = children_cpu_ms();
    for (auto _ : state) {
        const bool ok = rt.block_on([&]() -> boost::asio::awaitable<bool> {
            auto child = start_agent(co_await boost::asio::this_coro::executor, cert_file);
            if (!child) co_return false;
            if (!co_await child->stdin_pipe->write_all(
                    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})" "\n"))
                co_return false;
            auto line = co_await child->stdout_pipe->read_line();
            if (!line || !*line) co_return false;
            rss = resident_mib(child->pid(), "VmRSS");
            child->stdin_pipe->close();
            (void)co_await child->wait();
            co_return true;
        });
        if (!ok) state.SkipWithError("no initialize answer");
    }
    state.counters["rss_MiB"] = rss;
    // Processor time of each agent, from its start to its exit: less sensitive to a busy machine.
    state.counters["agent_cpu_ms"] = (children_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartupToInitializeAnswer)->Arg(0)->Arg(1)->ArgName("SSL_CERT_FILE")->Unit(benchmark::kMillisecond)->UseRealTime();

// Line intake of the whole process: 1 MiB notifications (ignored without reply) piped into one
// agent, then a request whose answer shows that every line before it was taken in.
void BM_AgentLineIntake(benchmark::State& state) {
    namespace zp = zorv::platform;
    if (!std::filesystem::exists(agent_path())) {
        state.SkipWithError("zorv_agent not built");
        return;
    }
    constexpr std::size_t kLine = 1 << 20;
    constexpr int kLines = 64;
    const std::string head = R"({"jsonrpc":"2.0","method":"bench/ignored","params":{"text":")";
    const std::string tail = "\"}}\n";
    std::string block;
    for (int i = 0; i < kLines; ++i) block += head + std::string(kLine - head.size() - tail.size(), 'x') + tail;
    block += R"({"jsonrpc":"2.0","id":7,"method":"bench/ping"})" "\n";

    zp::Runtime rt(2);
    auto child = start_agent(rt.executor(), false);
    if (!child) {
        state.SkipWithError("agent did not start");
        return;
    }
    for (auto _ : state) {
        const bool ok = rt.block_on([&]() -> boost::asio::awaitable<bool> {
            if (!co_await child->stdin_pipe->write_all(block)) co_return false;
            auto line = co_await child->stdout_pipe->read_line();
            co_return line && *line && (*line)->find("-32601") != std::string::npos;
        });
        if (!ok) {
            state.SkipWithError("no answer after the lines");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLines * static_cast<std::int64_t>(kLine));
    state.counters["peak_rss_MiB"] = resident_mib(child->pid(), "VmHWM");
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        child->stdin_pipe->close();
        (void)co_await child->wait();
    });
}
BENCHMARK(BM_AgentLineIntake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionNewRoundTrip(benchmark::State& state) {
    const std::string bin = agent_path();
    if (!std::filesystem::exists(bin)) {
        state.SkipWithError("zorv_agent not built");
        return;
    }
    AgentProcess p(bin, base_env());
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp"}})";
    for (auto _ : state) {
        p.send(request);
        if (!p.read_line()) state.SkipWithError("no session/new answer");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionNewRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SerializeMessageChunk(benchmark::State& state) {
    namespace json = boost::json;
    const json::value update = zorv::agent::build_session_update(
        "ses_0123456789abcdef",
        json::object{{"sessionUpdate", "agent_message_chunk"},
                     {"messageId", "run_0123456789abcdef-message-1"},
                     {"content", json::object{{"type", "text"}, {"text", std::string(200, 'x')}}}});
    for (auto _ : state) benchmark::DoNotOptimize(zorv::agent::serialize_sorted(update));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeMessageChunk);

// The agent's input path in-process: lines through a real pipe into the input thread and the
// frame reader, at 1 MiB and at 200 bytes a line.
void BM_ReadFramesFromPipe(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const std::size_t lines = (64u << 20) / bytes;
    std::string input;
    for (std::size_t i = 0; i < lines; ++i) input += std::string(bytes - 1, 'x') + "\n";
    zorv::platform::Runtime rt{1};
    for (auto _ : state) {
        auto [fd, writer] = zorv::testing::feed_pipe(input);
        if (fd < 0) {
            state.SkipWithError("pipe");
            return;
        }
        zorv::agent::FrameReader reader(zorv::agent::start_input_reader(fd, 4194304));
        const std::size_t n = rt.block_on([&]() -> boost::asio::awaitable<std::size_t> {
            std::size_t count = 0;
            for (;;) {
                auto f = co_await reader.read_frame();
                if (!f || !*f) break;
                ++count;
            }
            co_return count;
        });
        writer.join();
        ::close(fd);
        if (n != lines) state.SkipWithError("frame count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ReadFramesFromPipe)->Arg(1 << 20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
