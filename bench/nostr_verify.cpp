// Event intake from the JSON text (parse, recompute the id, check the signature: what
// parse_and_verify_event does) against bare libsecp256k1 verification of the same events, the two
// in turn on one thread, timed in CPU time.
//
//   BM_IntakeAgainstBare/0/n  one author, whose lifted key both sides keep
//   BM_IntakeAgainstBare/1/n  a new author for every event (the bare side lifts each key too)
// n is the number of events each side verifies before the other takes its turn. Counters,
// medians over the rounds: intake_per_s and bare_per_s (per CPU second of one core), and
// ratio = intake_per_s / bare_per_s (aim: at least 0.95). The parse and the id alone follow.
#include <zorv/platform/nostr.hpp>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace nostr = zorv::platform::nostr;

namespace {

// More authors than the verifier's per-thread key cache holds, so that distinct authors miss it.
constexpr int kEvents = 1024;

std::uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

nostr::SecretKey key_number(int n) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = 0x11;
    bytes[30] = static_cast<std::uint8_t>(n >> 8);
    bytes[31] = static_cast<std::uint8_t>(n + 1);
    return nostr::SecretKey::from_bytes(bytes).value();
}

// Typical chat events of about 550 bytes of JSON.
struct Corpus {
    std::vector<nostr::Event> events;
    std::vector<std::string> json;
    explicit Corpus(bool distinct_authors) {
        const auto one = key_number(0);
        for (int i = 0; i < kEvents; ++i) {
            const auto key = distinct_authors ? key_number(i) : one;
            nostr::UnsignedEvent draft{key.public_key(),
                                       1700000000 + i,
                                       9,
                                       {{"h", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11"}, {"e", std::string(64, 'a'), "", "root"}},
                                       "Could you look at the failing release build? The linker misses a symbol since the merge " +
                                           std::to_string(i) + "."};
            events.push_back(nostr::sign_event(draft, key).value());
            json.push_back(nostr::to_json(events.back()));
        }
    }
};

const Corpus& corpus(bool distinct_authors) {
    static const Corpus one(false), many(true);
    return distinct_authors ? many : one;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_IntakeAgainstBare(benchmark::State& state) {
    const bool distinct = state.range(0) != 0;
    const auto& c = corpus(distinct);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_xonly_pubkey kept;
    if (!secp256k1_xonly_pubkey_parse(ctx, &kept, c.events[0].pubkey.bytes.data())) state.SkipWithError("bad key");
    std::vector<double> bare_rates, intake_rates, ratios;
    for (auto _ : state) {
        // A and B in turn over runs of the second argument's length, so that a busy machine weighs
        // on both alike.
        std::uint64_t bare_ns = 0, intake_ns = 0;
        int valid = 0;
        const int run = static_cast<int>(state.range(1));
        for (int first = 0; first < kEvents; first += run) {
            auto start = thread_cpu_ns();
            for (int i = first; i < first + run; ++i) {
                const auto& e = c.events[static_cast<std::size_t>(i)];
                secp256k1_xonly_pubkey pk = kept;
                if (distinct && !secp256k1_xonly_pubkey_parse(ctx, &pk, e.pubkey.bytes.data())) continue;
                valid += secp256k1_schnorrsig_verify(ctx, e.sig.bytes.data(), e.id.bytes.data(), 32, &pk);
            }
            bare_ns += thread_cpu_ns() - start;
            start = thread_cpu_ns();
            for (int i = first; i < first + run; ++i) {
                auto event = nostr::parse_and_verify_event(c.json[static_cast<std::size_t>(i)]);
                valid += event ? 1 : 0;
                benchmark::DoNotOptimize(event);
            }
            intake_ns += thread_cpu_ns() - start;
        }
        if (valid != 2 * kEvents) state.SkipWithError("an event did not verify");
        const double bare_s = static_cast<double>(bare_ns) / 1e9;
        const double intake_s = static_cast<double>(intake_ns) / 1e9;
        state.SetIterationTime(intake_s);
        bare_rates.push_back(kEvents / bare_s);
        intake_rates.push_back(kEvents / intake_s);
        ratios.push_back(bare_s / intake_s);
    }
    secp256k1_context_destroy(ctx);
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["bare_per_s"] = median(bare_rates);
    state.counters["intake_per_s"] = median(intake_rates);
    state.counters["ratio"] = median(ratios);
    state.counters["json_bytes"] = static_cast<double>(c.json[0].size());
}
BENCHMARK(BM_IntakeAgainstBare)->ArgsProduct({{0, 1}, {128, 1024}})->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ParseEventOnly(benchmark::State& state) {
    const auto& json = corpus(false).json[0];
    for (auto _ : state) benchmark::DoNotOptimize(nostr::parse_event(json));
}
BENCHMARK(BM_ParseEventOnly);

void BM_EventIdOnly(benchmark::State& state) {
    const auto& e = corpus(false).events[0];
    for (auto _ : state)
        benchmark::DoNotOptimize(nostr::compute_event_id(e.pubkey, e.created_at, e.kind, e.tags, e.content));
}
BENCHMARK(BM_EventIdOnly);

// What every outgoing event and every signed HTTP request costs: id and signature of one event.
void BM_SignEvent(benchmark::State& state) {
    const auto key = key_number(0);
    const auto& e = corpus(false).events[0];
    for (auto _ : state)
        benchmark::DoNotOptimize(nostr::sign_event(nostr::UnsignedEvent{e.pubkey, e.created_at, e.kind, e.tags, e.content}, key));
}
BENCHMARK(BM_SignEvent);

}  // namespace
