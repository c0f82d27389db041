// Admission of inbound events with warm caches: the author gate (relay identity current, channel
// known, owner and a verified sibling in a stream channel) and then three subscription rules with
// filters, the last of which accepts. 10,000 events per run; reports events per second and the
// p50 and p99 latency of one event (gate and rules), and of the gate alone, measured inside one task.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zorv/acp/admission/author_gate.hpp>
#include <zorv/acp/admission/sibling.hpp>
#include <zorv/acp/rules/subscription_rules.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

namespace acp = zorv::acp;
namespace platform = zorv::platform;
namespace nostr = zorv::platform::nostr;

namespace {

// Events admitted per run; the check after each run expects every one of them to pass the gate and
// match a rule.
constexpr std::size_t kEvents = 10'000;
constexpr std::string_view kChannel = "0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b";

// Builds a secret key from 64 copies of one hex digit; `value()` stops setup if the parse yields
// no key.
nostr::SecretKey key_of(char c) { return nostr::SecretKey::from_hex(std::string(64, c)).value(); }

// None of the three rules matches the sample content before the last one. It has no "deploy" and
// does not start with "!", but it is kind 9 and ends in "?". So every admitted event runs all
// three filters before the third one accepts it.
std::vector<acp::SubscriptionRule> three_rules() {
    const std::string toml =
        "[[rules]]\nname = \"deploys\"\nchannels = \"all\"\nkinds = [9, 40003]\n"
        "filter = 'str_contains(content, \"deploy\") && timestamp > 1600000000'\n"
        "[[rules]]\nname = \"commands\"\nchannels = \"all\"\n"
        "filter = 'str_starts_with(content, \"!\") && str_len(content) < 200'\n"
        "[[rules]]\nname = \"questions\"\nchannels = \"all\"\nfilter = 'kind == 9 && str_ends_with(content, \"?\")'\n";
    return acp::parse_subscription_rules(toml, "bench.toml").value();
}

void BM_AdmitWarm10k(benchmark::State& state) {
    const auto bot = key_of('b');
    const auto owner = key_of('a');
    const auto sibling = key_of('d');
    const auto channel = platform::Uuid::parse(kChannel).value();
    const auto rules = three_rules();

    platform::Runtime rt(2);
    platform::HttpClientOptions http;
    http.max_idle_per_host = 0;
    // Never asked: every answer the gate needs is cached.
    acp::RelayHttpClient client{"http://127.0.0.1:9", std::nullopt, std::nullopt,
                                zorv::core::SigningIdentity::key(bot), *platform::HttpClient::create(http)};
    acp::ChannelInfo general;
    general.name = "general";
    // The channel cache is seeded with the events' one channel, so the gate's known-channel check
    // is answered without a request.
    auto channels = acp::attach_shared_caches(client, std::map<platform::Uuid, acp::ChannelInfo>{{channel, general}});
    acp::InboundGateContext context;
    // Each event is built below with generation 0, the same value as here.
    context.fetched_generation = 0;
    context.relay_pubkey = key_of('e').public_key().to_hex();
    context.bot_pubkey = bot.public_key().to_hex();
    acp::OwnerCache owners(owner.public_key().to_hex());
    // The sibling verdict is stamped with the client's current clock time, so it is fresh when the
    // gate reads it.
    acp::store_sibling_verdict(owners, sibling.public_key().to_hex(),
                               acp::SiblingVerdict{acp::SiblingVerdict::Kind::Sibling, {""}, client.clock->now()});

    std::vector<acp::InboundRelayEvent> events;
    for (std::size_t i = 0; i < kEvents; ++i) {
        nostr::Event ev;
        // Even indexes come from the owner and odd ones from the sibling, so half the events take
        // each branch of the gate.
        ev.pubkey = (i % 2 ? sibling : owner).public_key();
        ev.created_at = 1'700'000'000 + static_cast<std::int64_t>(i);
        ev.kind = 9;
        ev.tags = {{"h", std::string(kChannel)}, {"p", context.bot_pubkey}};
        ev.content = "could someone look at the failing build on main?";
        events.push_back(acp::InboundRelayEvent{std::move(ev), 0, channel});
    }

    // The allowlist is empty and the mode is `OwnerOnly`, so the authors that pass here are the
    // owner and the stored sibling.
    const std::set<std::string> allowlist;
    std::vector<double> latencies_us, gate_us;
    double seconds = 0;
    for (auto _ : state) {
        // Both sample vectors are cleared at the start of each iteration. The percentiles reported
        // below therefore come from the last iteration's 10,000 samples only.
        latencies_us.clear();
        latencies_us.reserve(kEvents);
        gate_us.clear();
        gate_us.reserve(kEvents);
        const auto admitted = rt.block_on([&]() -> boost::asio::awaitable<std::size_t> {
            std::size_t matched = 0;
            const auto start = std::chrono::steady_clock::now();
            for (const auto& event : events) {
                const auto t0 = std::chrono::steady_clock::now();
                auto pass = co_await acp::inbound_author_gate(event, context, acp::RespondToMode::OwnerOnly, allowlist, owners,
                                                              channels, client);
                // Gate time and total time share `t0`. An event that fails the gate records only
                // gate time in `latencies_us`.
                gate_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                if (pass) {
                    auto rule = co_await acp::evaluate_filter_rules(rules, pass->event.event, context.bot_pubkey, channel);
                    matched += rule.has_value();
                }
                latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
            // Seconds add up over all iterations, to match `kEvents * iterations` in the rate. For
            // example, 2 runs of 0.5 s each give 20,000 / 1.0 = 20,000 events per second.
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            co_return matched;
        }());
        if (admitted != kEvents) state.SkipWithError("an event was not admitted and matched");
    }
    std::ranges::sort(latencies_us);
    state.counters["events_per_s"] = static_cast<double>(kEvents * state.iterations()) / seconds;
    // With 10,000 sorted samples, p50 is index 5,000 and p99 is index 9,900.
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    std::ranges::sort(gate_us);
    state.counters["gate_p50_us"] = gate_us[gate_us.size() / 2];
    state.counters["gate_p99_us"] = gate_us[gate_us.size() * 99 / 100];
}
BENCHMARK(BM_AdmitWarm10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
