// Messages per second through an agent connection's stdout reader, line parser, message handler
// and response matching (small notifications, and 1 MiB lines), and the bytes held per agent
// while a flood of output waits unread.
#include <benchmark/benchmark.h>

#include <zorv/acp/acp_client/acp.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/process.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "../testing/include/zorv/testing/pipe_feeder.hpp"

namespace {

namespace zp = zorv::platform;
namespace acp = zorv::acp;
using namespace std::chrono_literals;

std::string notification(std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":")";
    const std::string tail = R"("}}}})";
    return head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, 'x') + tail + "\n";
}

// A connection whose output is `input`; its input goes to a pipe nobody reads.
acp::AgentProcess connection(zp::Executor ex, int out_fd, int& in_read_fd) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    in_read_fd = in[0];
    return acp::make_agent_connection(ex, zp::PipeWriter(ex, in[1]), zp::PipeReader(ex, out_fd));
}

void BM_AcpReadThroughNotifications(benchmark::State& state) {
    const auto line_size = static_cast<std::size_t>(state.range(0));
    const std::size_t lines = std::max<std::size_t>(16, (64u << 20) / line_size);
    std::string input;
    const std::string line = notification(line_size);
    input.reserve(lines * line.size() + 64);
    for (std::size_t i = 0; i < lines; ++i) input += line;
    input += R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}})" "\n";
    zp::Runtime rt(2);
    for (auto _ : state) {
        auto [fd, writer] = zorv::testing::feed_pipe(input);
        int in_fd = -1;
        auto conn = connection(rt.executor(), fd, in_fd);
        auto r = rt.block_on(acp::acp_read(conn, 0, 600s));
        writer.join();
        ::close(in_fd);
        if (!r) state.SkipWithError(acp::acp_error_display(r.error()).c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (lines + 1)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_AcpReadThroughNotifications)->Arg(300)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

long max_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// An agent floods 256 MiB of 1 MiB lines while nobody reads: the reader stops once the budget
// (16 MiB) is taken, and the rest waits in the pipe, holding the agent up.
void BM_AcpFloodHeldToTheBudget(benchmark::State& state) {
    zp::ignore_sigpipe();
    const std::string line = notification(1 << 20);
    zp::Runtime rt(2);
    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        const long rss_before = max_rss_kib();
        int in_fd = -1;
        auto conn = connection(rt.executor(), out[0], in_fd);
        std::thread flood([fd = out[1], &line] {
            for (int i = 0; i < 256; ++i) {
                std::string_view rest = line;
                while (!rest.empty()) {
                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n <= 0) return;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
        });
        std::this_thread::sleep_for(500ms);
        const auto held = acp::kStdoutBudgetPermits - conn.stdout_budget->available();
        state.counters["held_MiB"] = static_cast<double>(held) / (1 << 20);
        state.counters["queued_lines"] = static_cast<double>(conn.stdout_lines.size());
        state.counters["rss_growth_MiB"] = static_cast<double>(max_rss_kib() - rss_before) / 1024;
        // Dropping the connection stops its reader; the flood's next write then fails.
        conn = acp::AgentProcess(rt.executor(), zp::system_clock());
        flood.join();
        ::close(out[1]);
        ::close(in_fd);
    }
}
BENCHMARK(BM_AcpFloodHeldToTheBudget)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
