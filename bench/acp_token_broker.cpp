// The local token broker on loopback, with one connection per request as the git helpers make them:
// GET /token round trips, and the same while another client opens and abandons 1,000 connections a
// second (each taken, held a moment without a byte, then closed), reporting the round trips' p99.
#include <zorv/acp/broker/token_broker.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/testing/raw_tcp.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

namespace pf = zorv::platform;
using namespace zorv::acp;
using namespace std::chrono_literals;

struct Rig {
    pf::Runtime rt{2};
    TokenCellPair cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_bench-token-0123456789")), 1'700'000'000);
    std::shared_ptr<TokenBroker> broker;
    std::optional<SpawnSecret> secret;
    std::uint16_t port = 0;
    std::string request;

    Rig() {
        auto launched = rt.block_on(launch_token_broker(cell));
        broker = *launched;
        secret.emplace(std::move(*register_spawn_secret(broker)));
        const auto& address = broker->address();
        port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
        request = "GET /token HTTP/1.1\r\nHost: " + address + "\r\nAuthorization: Bearer " + secret->env().at(1).second +
                  "\r\nConnection: close\r\n\r\n";
    }
    // One request on a connection of its own; false unless the reply is a 200.
    bool fetch() const {
        auto reply = zorv::testing::raw_exchange(port, request, 5000ms);
        return reply && reply->starts_with("HTTP/1.1 200 OK\r\n");
    }
    // The secret's window allows 60 requests a minute: a fresh secret for every 60.
    void renew_secret() { secret.emplace(std::move(*register_spawn_secret(broker))); rebuild(); }
    void rebuild() {
        request = "GET /token HTTP/1.1\r\nHost: " + broker->address() + "\r\nAuthorization: Bearer " +
                  secret->env().at(1).second + "\r\nConnection: close\r\n\r\n";
    }
};

void BM_TokenRoundTrip(benchmark::State& state) {
    Rig rig;
    int used = 0;
    for (auto _ : state) {
        if (++used > 60) {
            state.PauseTiming();
            rig.renew_secret();
            used = 1;
            state.ResumeTiming();
        }
        if (!rig.fetch()) {
            state.SkipWithError("GET /token failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRoundTrip)->UseRealTime();

// 1,000 abandoned connections a second beside the measured requests; a fixed count of requests,
// so that the run is bounded.
void BM_TokenRoundTripUnderConnectionFlood(benchmark::State& state) {
    Rig rig;
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> abandoned{0};
    std::thread flood([&] {
        auto next = std::chrono::steady_clock::now();
        while (flooding.load()) {
            try {
                zorv::testing::RawTcpConnection c(rig.port);
                ++abandoned;
            } catch (const std::exception&) {
            }
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<double> latencies_ms;
    int used = 0;
    std::uint64_t failures = 0;
    for (auto _ : state) {
        if (++used > 60) {
            rig.renew_secret();
            used = 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = rig.fetch();
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) ++failures;
    }
    flooding = false;
    flood.join();
    std::ranges::sort(latencies_ms);
    const auto at = [&](double q) {
        return latencies_ms.empty() ? 0.0 : latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["failed"] = static_cast<double>(failures);
    state.counters["abandoned"] = static_cast<double>(abandoned.load());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRoundTripUnderConnectionFlood)->Iterations(3000)->UseRealTime();

}  // namespace
