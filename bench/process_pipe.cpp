// Line throughput of the platform's pipe reader: lines written into a real pipe by a thread and
// read back with PipeReader::read_line.
#include <benchmark/benchmark.h>

#include <zorv/platform/async.hpp>
#include <zorv/platform/process.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

namespace zp = zorv::platform;

void BM_PipeReadLine(benchmark::State& state) {
    const auto line_size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kBytes = 64u << 20;
    const std::size_t lines = kBytes / line_size;
    // Whole lines per write, about 1 MiB at a time.
    const std::size_t per_write = std::max<std::size_t>(1, (1u << 20) / line_size);
    std::string block;
    for (std::size_t i = 0; i < per_write; ++i) block += std::string(line_size - 1, 'x') + "\n";
    zp::Runtime rt(1);
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::thread writer([fd = fds[1], &block, writes = lines / per_write] {
            for (std::size_t i = 0; i < writes; ++i) {
                std::string_view rest = block;
                while (!rest.empty()) {
                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n <= 0) break;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            ::close(fd);
        });
        const std::size_t got = rt.block_on([&]() -> boost::asio::awaitable<std::size_t> {
            zp::PipeReader reader(co_await boost::asio::this_coro::executor, fds[0]);
            std::size_t n = 0;
            for (;;) {
                auto line = co_await reader.read_line();
                if (!line || !*line) co_return n;
                ++n;
            }
        });
        writer.join();
        if (got != lines / per_write * per_write) state.SkipWithError("line count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (lines / per_write * per_write) * line_size));
}
BENCHMARK(BM_PipeReadLine)->Arg(1 << 20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
