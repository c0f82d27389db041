// Inbound relay events from the socket to the owner's queue (read, parse, verify on the blocking
// pool, de-duplicate, route) with the fake relay on loopback, against bare libsecp256k1
// verification of the same events on one thread, the two in turn in every iteration.
//
// Counters, medians over the iterations:
//   events_per_s      socket to the owner's queue, wall clock
//   bare_per_s        bare verification of the same events on one thread, wall clock
//   rate_vs_bare      events_per_s / bare_per_s (aim: at least 0.8 with one runtime worker)
//   cpu_us_per_event  CPU of the runtime workers (cpu_us_runtime: the socket, the connection task
//                     and the owner, a task taking the events) and the blocking pool (cpu_us_pool)
//   bare_cpu_us       CPU of one bare verification
//   cpu_vs_bare       cpu_us_per_event / bare_cpu_us (aim: at most 1.5)
// The argument is the number of runtime workers (0: as many as processors). On a busy machine
// the wall-clock figures fall with the share of the cores the process gets; the CPU figures hold.
#include <zorv/acp/relay/relay.hpp>
#include <zorv/testing/fake_relay.hpp>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

namespace nostr = zorv::platform::nostr;
namespace platform = zorv::platform;
using namespace zorv::acp;

constexpr int kBatch = 2000;
const auto kChannel = *platform::Uuid::parse("5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11");

const nostr::SecretKey& author() {
    static const auto k = *nostr::SecretKey::from_hex("32dbccc75cc0e55e357086cba78b121454b8bf67952ba20a9dd36aba46ce1e9f");
    return k;
}

// About 1 KB of JSON each, with fresh ids.
std::vector<nostr::Event> batch(int serial) {
    std::vector<nostr::Event> out;
    out.reserve(kBatch);
    const std::string text(800, 'x');
    for (int i = 0; i < kBatch; ++i) {
        // Current times: the subscription asks for events from now on.
        nostr::UnsignedEvent draft{author().public_key(), platform::unix_seconds(platform::system_clock()), 9,
                                   {{"h", kChannel.to_string()}, {"e", std::string(64, 'a'), "", "root"}},
                                   text + std::to_string(serial) + "-" + std::to_string(i)};
        out.push_back(*nostr::sign_event(std::move(draft), author()));
    }
    return out;
}

// ---- CPU time by thread ----

std::set<int> thread_ids() {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        out.insert(std::stoi(entry.path().filename().string()));
    return out;
}

std::set<int> new_threads(const std::set<int>& before) {
    std::set<int> out;
    for (int tid : thread_ids())
        if (!before.contains(tid)) out.insert(tid);
    return out;
}

// Time on a CPU in nanoseconds; 0 for a thread that has gone.
std::uint64_t thread_cpu_ns(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

std::uint64_t cpu_ns(const std::set<int>& threads) {
    std::uint64_t sum = 0;
    for (int tid : threads) sum += thread_cpu_ns(tid);
    return sum;
}

std::uint64_t this_thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The blocking pool's threads, all started here so that they can be told from the runtime's: the
// pool starts a thread only when a job finds none free, so jobs that wait for each other start them.
const std::set<int>& pool_threads() {
    static const std::set<int> threads = [] {
        const auto before = thread_ids();
        const unsigned n = std::max(4u, std::thread::hardware_concurrency());
        std::latch all_running(n);
        for (unsigned i = 0; i < n; ++i) platform::blocking_pool().post([&] { all_running.arrive_and_wait(); });
        all_running.wait();
        // The jobs return once all have arrived; their threads stay.
        return new_threads(before);
    }();
    return threads;
}

// The runtime's threads: it starts them as work comes, so they are the threads that are none of
// the others.
std::set<int> runtime_threads(const std::set<int>& others) {
    std::set<int> out;
    for (int tid : thread_ids())
        if (!others.contains(tid)) out.insert(tid);
    return out;
}

struct BareRun {
    double wall_s = 0;
    double cpu_s = 0;
};

// Bare verification of the events on this thread, as a verifier that has the author's key lifted.
BareRun bare_verify(const secp256k1_context* ctx, const std::vector<nostr::Event>& events) {
    secp256k1_xonly_pubkey pk;
    if (!secp256k1_xonly_pubkey_parse(ctx, &pk, author().public_key().bytes.data())) std::abort();
    const auto wall = std::chrono::steady_clock::now();
    const auto cpu = this_thread_cpu_ns();
    int valid = 0;
    for (const auto& e : events) valid += secp256k1_schnorrsig_verify(ctx, e.sig.bytes.data(), e.id.bytes.data(), 32, &pk);
    BareRun run{std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
                static_cast<double>(this_thread_cpu_ns() - cpu) / 1e9};
    if (valid != static_cast<int>(events.size())) std::abort();
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_RelayInboundAgainstBareVerify(benchmark::State& state) {
    const auto& pool = pool_threads();
    ::setenv("ZORV_ACP_EVENT_BUFFER", "100000", 1);
    auto not_runtime = thread_ids();
    platform::Runtime rt(static_cast<std::size_t>(state.range(0)));
    zorv::testing::FakeRelayOptions options;
    options.auth = zorv::testing::RelayAuth::Token;
    const auto before_relay = thread_ids();
    auto relay = zorv::testing::FakeRelay::start(options);
    for (int tid : new_threads(before_relay)) not_runtime.insert(tid);
    auto cell = new_bot_token_cell(platform::SecretString(std::string_view("bench-token")), 4'000'000'000);
    BotCredentials credentials{cell, zorv::core::SigningIdentity::token(author().public_key())};
    std::optional<RelayHandle> handle;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto h = co_await connect_relay_initial(relay->ws_url(), author().public_key().to_hex(), std::nullopt, credentials);
        if (h) handle.emplace(std::move(*h));
    });
    ::unsetenv("ZORV_ACP_EVENT_BUFFER");
    if (!handle) {
        state.SkipWithError("connect failed");
        return;
    }
    (void)handle->commands.try_send(relay_cmd::Subscribe{std::nullopt, {}, kChannel});
    zorv::testing::FakeRelay::wait_until([&] { return relay->texts("REQ").size() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::map<std::string, std::vector<double>> figures;
    int serial = 0;
    for (auto _ : state) {
        const auto events = batch(++serial);
        const auto bare = bare_verify(ctx, events);

        const auto wall_start = std::chrono::steady_clock::now();
        const auto runtime_start = cpu_ns(runtime_threads(not_runtime));
        const auto pool_start = cpu_ns(pool);
        // The owner is a task on the runtime, as the harness's main loop is.
        auto owner = platform::spawn(rt.executor(), [&]() -> boost::asio::awaitable<int> {
            int received = 0;
            while (received < kBatch) {
                auto item = co_await handle->events.recv();
                if (!item) break;
                if (*item) ++received;
            }
            co_return received;
        });
        relay->add_events(events);
        const auto taken = owner.join_blocking();
        if (!taken || *taken != kBatch) {
            state.SkipWithError("relay event queue closed");
            return;
        }
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const double runtime_us = static_cast<double>(cpu_ns(runtime_threads(not_runtime)) - runtime_start) / 1e3 / kBatch;
        const double pool_us = static_cast<double>(cpu_ns(pool) - pool_start) / 1e3 / kBatch;
        state.SetIterationTime(wall_s);

        const double cpu_us = runtime_us + pool_us;
        const double bare_cpu_us = bare.cpu_s * 1e6 / kBatch;
        const double rate = kBatch / wall_s;
        const double bare_rate = kBatch / bare.wall_s;
        figures["events_per_s"].push_back(rate);
        figures["bare_per_s"].push_back(bare_rate);
        figures["rate_vs_bare"].push_back(rate / bare_rate);
        figures["cpu_us_per_event"].push_back(cpu_us);
        figures["cpu_us_runtime"].push_back(runtime_us);
        figures["cpu_us_pool"].push_back(pool_us);
        figures["bare_cpu_us"].push_back(bare_cpu_us);
        figures["cpu_vs_bare"].push_back(cpu_us / bare_cpu_us);
    }
    secp256k1_context_destroy(ctx);
    state.SetItemsProcessed(state.iterations() * kBatch);
    for (const auto& [name, values] : figures) state.counters[name] = median(values);
    state.counters["workers"] = static_cast<double>(rt.thread_count());
    rt.block_on(shutdown_relay(std::move(*handle)));
}
BENCHMARK(BM_RelayInboundAgainstBareVerify)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_ParseRelayEventFrame(benchmark::State& state) {
    const auto event = batch(0).front();
    const std::string frame = "[\"EVENT\",\"ch-" + kChannel.to_string() + "\"," + nostr::to_json(event) + "]";
    for (auto _ : state) {
        auto parsed = parse_relay_message(frame);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRelayEventFrame);

}  // namespace
