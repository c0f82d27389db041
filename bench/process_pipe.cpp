// Line throughput of the platform's pipe reader: lines written into a real pipe by a thread and
// read back with PipeReader::read_line.
#include <benchmark/benchmark.h>

#include <zorv/platform/async.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/testing/pipe_feeder.hpp>

#include <string>

namespace {

namespace zp = zorv::platform;

void BM_PipeReadLine(benchmark::State& state) {
    const auto line_size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kBytes = 64u << 20;
    const std::size_t lines = kBytes / line_size;
    std::string input;
    for (std::size_t i = 0; i < lines; ++i) input += std::string(line_size - 1, 'x') + "\n";
    zp::Runtime rt(1);
    for (auto _ : state) {
        auto [fd, writer] = zorv::testing::feed_pipe(input);
        if (fd < 0) {
            state.SkipWithError("pipe");
            return;
        }
        const std::size_t got = rt.block_on([&, fd = fd]() -> boost::asio::awaitable<std::size_t> {
            zp::PipeReader reader(co_await boost::asio::this_coro::executor, fd);
            std::size_t n = 0;
            for (;;) {
                auto line = co_await reader.read_line();
                if (!line || !*line) co_return n;
                ++n;
            }
        });
        writer.join();
        if (got != lines) state.SkipWithError("line count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines * line_size));
}
BENCHMARK(BM_PipeReadLine)->Arg(1 << 20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
