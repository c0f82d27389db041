// Inbound relay events from the socket to the owner's queue (read, parse, verify on the blocking
// pool, de-duplicate, route), with the runtime on one worker thread and the fake relay on
// loopback, against verifying the same events bare on one thread and against parsing their frames.
// The ratio of the first to the second is the figure to watch.
#include <zorv/acp/relay/relay.hpp>
#include <zorv/core/verify.hpp>
#include <zorv/testing/fake_relay.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>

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

void BM_RelayInboundToOwnerQueue(benchmark::State& state) {
    ::setenv("ZORV_ACP_EVENT_BUFFER", "100000", 1);
    platform::Runtime rt(1);
    zorv::testing::FakeRelayOptions options;
    options.auth = zorv::testing::RelayAuth::Token;
    auto relay = zorv::testing::FakeRelay::start(options);
    auto cell = new_bot_token_cell(platform::SecretString(std::string_view("bench-token")), 4'000'000'000);
    BotCredentials credentials{cell, zorv::core::SigningIdentity::token(author().public_key())};
    std::optional<RelayHandle> handle;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto h = co_await connect_relay_initial(relay->ws_url(), author().public_key().to_hex(), std::nullopt, credentials);
        if (h) handle.emplace(std::move(*h));
    });
    if (!handle) {
        state.SkipWithError("connect failed");
        return;
    }
    (void)handle->commands.try_send(relay_cmd::Subscribe{std::nullopt, {}, kChannel});
    zorv::testing::FakeRelay::wait_until([&] { return relay->texts("REQ").size() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto events = batch(++serial);
        state.ResumeTiming();
        relay->add_events(events);
        for (int received = 0; received < kBatch;) {
            auto item = handle->events.recv_blocking();
            if (!item) {
                state.SkipWithError("relay event queue closed");
                return;
            }
            if (*item) ++received;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    rt.block_on(shutdown_relay(std::move(*handle)));
    ::unsetenv("ZORV_ACP_EVENT_BUFFER");
}
BENCHMARK(BM_RelayInboundToOwnerQueue)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareVerifyOneThread(benchmark::State& state) {
    const auto events = batch(0);
    std::size_t i = 0;
    for (auto _ : state) {
        auto ok = zorv::core::verify_event_strict(events[i++ % events.size()]);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareVerifyOneThread);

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
