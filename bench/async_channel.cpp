// Channel hand-off between tasks on the multi-threaded runtime, and the cost of a select wake-up.
#include <zorv/platform/async.hpp>

#include <benchmark/benchmark.h>

using namespace zorv::platform;

// Each iteration makes a new bounded channel whose capacity comes from the argument. A producer
// task on the two-thread runtime sends 10000 ints, and block_on sums them on the calling thread
// until recv yields an empty result.
static void BM_ChannelPingPong(benchmark::State& state) {
    Runtime rt(2);
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto ends = Channel<int>::bounded(capacity);
        auto producer = spawn(rt.executor(), [tx = std::move(ends.first)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 10000; ++i) co_await tx.send(i);
        });
        long long sum = rt.block_on([rx = std::move(ends.second)]() mutable -> asio::awaitable<long long> {
            long long s = 0;
            while (auto v = co_await rx.recv()) s += *v;
            co_return s;
        });
        benchmark::DoNotOptimize(sum);
        // Joining the producer before the next iteration keeps each channel's tasks inside the
        // iteration that made them.
        producer.join_blocking();
    }
    // Items are the 10000 values passed through each channel.
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelPingPong)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// The signal is fired before the loop, so its branch is ready on every select. Nothing is sent on
// tx, and the manual clock is never advanced in the loop.
static void BM_SelectReady(benchmark::State& state) {
    Runtime rt(1);
    Signal fired;
    fired.fire();
    auto [tx, rx] = Channel<int>::unbounded();
    ManualClock clock;
    for (auto _ : state) {
        auto idx = rt.block_on([&]() -> asio::awaitable<std::size_t> {
            std::size_t n = 0;
            for (int i = 0; i < 1000; ++i) {
                auto r = co_await select(rx.recv_branch(), fired.fired_branch(), deadline_after(clock, std::chrono::seconds(1)));
                // Summing the winning branch indices keeps the result in use. With the signal as
                // the only ready branch, n would be 1000.
                n += r.index();
            }
            co_return n;
        });
        benchmark::DoNotOptimize(idx);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SelectReady)->UseRealTime();
