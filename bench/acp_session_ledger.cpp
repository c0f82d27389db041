// `record_session` on a full (256-entry) ledger from 8 threads at once: every call rewrites and
// flushes the whole file under the ledger's lock. Calls serialize on that lock, so under this load
// the gap between one completion and the next is how long the lock was held by the later call;
// its median and 99th percentile are reported beside the calls per second and the callers' own
// latency (waiting included).
#include <zorv/acp/pool/session_ledger.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace {

using namespace zorv::acp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 125;  // 1000 calls in all

// Only byte 0 varies, and the cast to `uint8_t` wraps, so ids are distinct for i in 0..255; byte 6
// set to 0x40 puts the version-4 nibble where the UUID layout keeps it.
zorv::platform::Uuid channel(int i) {
    zorv::platform::Uuid u;
    u.bytes[0] = static_cast<std::uint8_t>(i);
    u.bytes[6] = 0x40;
    return u;
}

// Takes the samples by value and sorts that copy; the index is p·(n−1) truncated, so 999 gaps at p
// = 0.99 pick index 988 (0.99 × 998 = 988.02), and an empty input gives 0.
double percentile_us(std::vector<Clock::duration> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return std::chrono::duration<double, std::micro>(v[idx]).count();
}

// Fills one entry per slot, keyed by the scope of `channel(i)` and a root of 64 'e's, the same
// scopes the threads record below, so their calls land on keys already present and the file stays
// full-size.
LedgerFile full_ledger() {
    LedgerFile full;
    for (int i = 0; i < static_cast<int>(kMaxLedgerEntries); ++i)
        full.entries[ledger_scope_key(ThreadScope{channel(i), std::string(64, 'e')})] = LedgerEntry{
            "session-" + std::to_string(i), "codex-acp", "/home/bench/work/repository", 1'700'000'000, 1'700'000'000,
            StandingHashes{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')}};
    return full;
}

// The part of a rewrite that is not file I/O.
void BM_SerializeFullLedger(benchmark::State& state) {
    // Built once, outside the loop, so only `serialize_ledger` is timed.
    const LedgerFile full = full_ledger();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = serialize_ledger(full);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SerializeFullLedger)->Unit(benchmark::kMicrosecond);

void BM_RecordSessionFrom8Threads(benchmark::State& state) {
    // `mkdtemp` replaces the trailing XXXXXX in place, which is why the template lives in a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "zorv-ledger-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path path = fs::path(tmpl) / "key" / "sessions.json";
    // Seeds the file with a full ledger before loading it, so every recorded call rewrites a file
    // of full size.
    persist_ledger(path, full_ledger());
    auto ledger = load_session_ledger(path);

    // Gaps and latencies accumulate over all iterations, so the percentiles describe every call of
    // the run.
    std::vector<Clock::duration> gaps, latencies;
    for (auto _ : state) {
        std::mutex m;
        std::vector<Clock::time_point> ends;
        std::vector<Clock::duration> calls;
        std::vector<std::thread> threads;
        // Taken before the threads are created, so thread startup and joining fall inside the
        // measured time.
        const auto start = Clock::now();
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<Clock::time_point> my_ends;
                std::vector<Clock::duration> my_calls;
                for (int i = 0; i < kCallsPerThread; ++i) {
                    // Thread t records slots t·125 through t·125+124, wrapped by the ledger size;
                    // with 256 entries, t = 2 and i = 10 give 260 % 256 = 4.
                    const int slot = (t * kCallsPerThread + i) % static_cast<int>(kMaxLedgerEntries);
                    const auto begin = Clock::now();
                    ledger->record_session(ThreadScope{channel(slot), std::string(64, 'e')},
                                           "session-" + std::to_string(t) + "-" + std::to_string(i), "codex-acp",
                                           "/home/bench/work/repository");
                    my_ends.push_back(Clock::now());
                    my_calls.push_back(my_ends.back() - begin);
                }
                // Each thread keeps its own vectors and merges them once, after its last call, so
                // the shared vectors and `m` add no contention to the timed calls.
                std::lock_guard lock(m);
                ends.insert(ends.end(), my_ends.begin(), my_ends.end());
                calls.insert(calls.end(), my_calls.begin(), my_calls.end());
            });
        }
        for (auto& th : threads) th.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Sorting every completion time across threads makes consecutive differences the gaps
        // between one completion and the next: 1000 ends give 999 gaps per iteration.
        std::sort(ends.begin(), ends.end());
        for (std::size_t i = 1; i < ends.size(); ++i) gaps.push_back(ends[i] - ends[i - 1]);
        latencies.insert(latencies.end(), calls.begin(), calls.end());
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kCallsPerThread);
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kThreads * kCallsPerThread), benchmark::Counter::kIsRate);
    state.counters["lock_held_p50_us"] = percentile_us(gaps, 0.50);
    state.counters["lock_held_p99_us"] = percentile_us(gaps, 0.99);
    state.counters["call_p99_us"] = percentile_us(latencies, 0.99);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing at the end of the benchmark.
    fs::remove_all(tmpl, ec);
}
// Three iterations of 1000 calls each, timed by the values passed to `SetIterationTime`.
BENCHMARK(BM_RecordSessionFrom8Threads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
