// The relay HTTP API against the fake relay on loopback: /query round trips (NIP-98 signed, and
// under a bearer token, which shows what signing costs), and an exhaustive paged query of 10,000
// events (20 full pages and the closing request).
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/testing/fake_relay.hpp>

#include <benchmark/benchmark.h>

namespace {

namespace nostr = zorv::platform::nostr;
namespace platform = zorv::platform;
using namespace zorv::acp;

// The key is parsed once, on the first call, and kept for the process; the dereference assumes the
// hex parses.
const nostr::SecretKey& bot() {
    static const auto k = *nostr::SecretKey::from_hex("32dc9122289de8d8b04003bcaab45d4189b2cc95186729e0cf2fcd197734ce92");
    return k;
}

// The HTTP base URL is derived from the relay's WebSocket URL, and the credentials' token and
// identity decide how each request is authorised.
RelayHttpClient client_for(const zorv::testing::FakeRelay& relay, BotCredentials credentials) {
    platform::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.request_timeout = std::chrono::seconds(10);
    return RelayHttpClient{relay_http_base_url(relay.ws_url()), std::nullopt, credentials.token, credentials.identity,
                           *platform::HttpClient::create(o)};
}

// Stored events need no valid signature for /query: the relay serves what it holds.
std::vector<nostr::Event> stored_events(int n) {
    std::vector<nostr::Event> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The time moves one second every seven events, so events 0 to 6 share 1'700'000'000 and 7
        // to 13 the next second; many events therefore have equal times.
        nostr::UnsignedEvent draft{bot().public_key(), 1'700'000'000 + i / 7, 1, {{"t", "bench"}}, "event " + std::to_string(i)};
        auto e = draft.with_zero_signature();
        out.push_back(std::move(e));
    }
    return out;
}

void query_round_trips(benchmark::State& state, BotCredentials credentials) {
    platform::Runtime rt(1);
    zorv::testing::FakeRelayOptions options;
    auto relay = zorv::testing::FakeRelay::start(options);
    // Twenty stored events against a limit of 20, so every reply must hold exactly 20 events, and
    // any other count stops the run.
    relay->add_events(stored_events(20));
    auto client = client_for(*relay, std::move(credentials));
    RelayFilter filter;
    filter.kinds = std::vector<std::uint32_t>{1};
    filter.limit = 20;
    for (auto _ : state) {
        auto reply = rt.block_on(relay_query(client, {filter}));
        if (!reply || reply->as_array().size() != 20) {
            state.SkipWithError("query failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_QueryRoundTripNip98(benchmark::State& state) {
    query_round_trips(state, BotCredentials{std::nullopt, zorv::core::SigningIdentity::key(bot())});
}
BENCHMARK(BM_QueryRoundTripNip98)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueryRoundTripBearer(benchmark::State& state) {
    // Here the requests carry a token and the identity is built from the public key alone, so the
    // client signs nothing; set against the NIP-98 run, this shows what signing costs.
    auto cell = new_bot_token_cell(platform::SecretString(std::string_view("bench-token")), 4'000'000'000);
    query_round_trips(state, BotCredentials{cell, zorv::core::SigningIdentity::token(bot().public_key())});
}
BENCHMARK(BM_QueryRoundTripBearer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueryPage10000(benchmark::State& state) {
    platform::Runtime rt(1);
    auto relay = zorv::testing::FakeRelay::start({});
    relay->add_events(stored_events(10'000));
    auto client = client_for(*relay, BotCredentials{std::nullopt, zorv::core::SigningIdentity::key(bot())});
    for (auto _ : state) {
        // The `#t bench` filter matches all 10,000 stored events, so each iteration fetches every
        // page, and the item count of 10,000 per iteration turns the rate into events per second.
        auto events = rt.block_on(query_page(client, platform::json::object{{"#t", platform::json::array{"bench"}}}));
        if (!events || events->size() != 10'000) {
            state.SkipWithError("paging failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_QueryPage10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
