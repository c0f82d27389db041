// The main loop's queue work per admitted event with 10,000 scopes waiting over 200 channels:
// `enqueue_inbound_event` (with the channel cap), then `take_next_batch` and `mark_complete`.
// Reports events per second and the median and 99th percentile of one `take_next_batch` call,
// which holds up relay intake while it runs.
#include <zorv/acp/queue/event_queue.hpp>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace zorv::acp;
namespace nostr = zorv::platform::nostr;
using Steady = std::chrono::steady_clock;

// 200 channels × 50 scopes give 10,000 scopes waiting before timing starts.
constexpr int kChannels = 200;
constexpr int kScopesPerChannel = 50;

// Bytes 0 and 1 hold the low 16 bits of `i`, so all 200 ids differ. Byte 6 set to 0x40 gives the
// version-4 nibble.
zorv::platform::Uuid channel(int i) {
    zorv::platform::Uuid u;
    u.bytes[0] = static_cast<std::uint8_t>(i);
    u.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    u.bytes[6] = 0x40;
    return u;
}

// The event id is `n` written as 64 hex digits. `n` only ever increases, so no two messages share
// an id in queue dedup.
AdmittedMessage message(std::uint64_t n, const zorv::platform::Uuid& ch) {
    nostr::Event e;
    e.id = *nostr::EventId::from_hex(fmt::format("{:064x}", n));
    e.created_at = 1'700'000'000 + static_cast<std::int64_t>(n);
    e.kind = 9;
    e.tags = {{"h", ch.to_string()}};
    e.content = "hello there";
    return AdmittedMessage{std::move(e), ch, std::string(64, 'f'), "mention", std::nullopt};
}

// Takes the samples by value, so sorting leaves the caller's vector alone. The index is `p × (size
// − 1)` truncated: for 100 samples at 0.99, 98.01 becomes 98.
double percentile_us(std::vector<Steady::duration> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return std::chrono::duration<double, std::micro>(v[idx]).count();
}

void BM_QueueWorkPerAdmittedEvent(benchmark::State& state) {
    EventQueue queue(DedupMode::Queue, zorv::platform::system_clock());
    std::vector<SessionScope> scopes;
    std::uint64_t n = 0;
    for (int c = 0; c < kChannels; ++c)
        for (int s = 0; s < kScopesPerChannel; ++s) {
            scopes.push_back(ThreadScope{channel(c), fmt::format("{:064x}", c * kScopesPerChannel + s)});
            queue.enqueue_inbound_event(message(++n, channel(c)), scopes.back());
        }
    std::vector<Steady::duration> takes;
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& scope = scopes[next];
        // 7919 shares no factor with 10,000, so the stride visits every scope once before any
        // repeats.
        next = (next + 7919) % scopes.size();
        const auto& ch = std::get<ThreadScope>(scope).channel_id;
        auto outcome = queue.enqueue_inbound_event(message(++n, ch), scope);
        benchmark::DoNotOptimize(outcome.queued);
        const auto t0 = Steady::now();
        auto batch = queue.take_next_batch();
        takes.push_back(Steady::now() - t0);
        // Completes the scope just taken before the next take; skipped when the queue returned no
        // batch.
        if (batch) queue.mark_complete(batch->scope);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["take_p50_us"] = percentile_us(takes, 0.50);
    state.counters["take_p99_us"] = percentile_us(takes, 0.99);
}
BENCHMARK(BM_QueueWorkPerAdmittedEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
