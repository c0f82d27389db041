// Line throughput of the platform's pipe reader: lines written into a real pipe by a thread and
// read back with PipeReader::read_line; and of the line framer under it, fed one chunk of many
// short lines (each byte looked at once: milliseconds, where moving the rest of the chunk for every
// line would take seconds).
#include <benchmark/benchmark.h>

#include <zorv/platform/async.hpp>
#include <zorv/platform/line_framer.hpp>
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

void BM_LineFramerOneChunk(benchmark::State& state) {
    std::string many;
    for (int i = 0; i < 262144; ++i) many += "a line\r\n";
    for (auto _ : state) {
        zp::LineFramer framer(1000);
        framer.feed(many);
        std::size_t lines = 0;
        while (auto line = framer.next()) lines += line->has_value();
        if (lines != 262144) state.SkipWithError("line count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * many.size()));
}
BENCHMARK(BM_LineFramerOneChunk)->Unit(benchmark::kMillisecond);

}  // namespace
