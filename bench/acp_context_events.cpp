// The turn's context windows from a large relay reply: 5,000 events (one in ten a duplicate id,
// about 1 MB of content, a few by the bot) through the thread and main-timeline window and the
// direct-message window.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include <zorv/acp/pool/pool_context_events.hpp>

namespace acp = zorv::acp;
namespace platform = zorv::platform;

namespace {

const std::string kBot(64, 'b');

platform::json::value large_reply() {
    platform::json::array events;
    for (int i = 0; i < 5000; ++i) {
        const int id = i % 10 == 9 ? i - 1 : i;  // every tenth repeats the one before
        events.emplace_back(platform::json::object{
            {"id", std::to_string(1'000'000 + id)},
            {"pubkey", i % 97 == 0 ? kBot : std::string(64, 'c')},
            {"created_at", 1'700'000'000 + (i * 7919) % 5000},  // out of order
            {"content", std::string(200, static_cast<char>('a' + i % 26))},
        });
    }
    return events;
}

void BM_ParseContextEvents(benchmark::State& state) {
    const auto reply = large_reply();
    const auto own = platform::nostr::PublicKey::from_hex(kBot).value();
    acp::IdSet known;
    for (int i = 0; i < 5000; i += 3) known.insert(std::to_string(1'000'000 + i));
    const bool keep_known = state.range(0) != 0;
    for (auto _ : state) {
        auto parsed = acp::parse_context_events(reply, "1000000", 50, own, keep_known, 199, known);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseContextEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseSortedEvents(benchmark::State& state) {
    const auto reply = large_reply();
    for (auto _ : state) {
        auto parsed = acp::parse_sorted_events(reply, 100);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseSortedEvents)->Unit(benchmark::kMillisecond);

}  // namespace
