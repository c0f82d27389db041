// The relay observer's frame path: fitting, NIP-44 sealing, framing and BIP-340 signing of one
// full frame; and the publish queue taking a streamed answer of 100,000 chunks across 4 sessions.
#include <zorv/acp/acp_client/observer_queue.hpp>
#include <zorv/core/observer_frame.hpp>
#include <zorv/core/sign.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <map>

namespace {

using namespace zorv;
namespace json = platform::json;

const platform::nostr::SecretKey& key(char fill) {
    static std::map<char, platform::nostr::SecretKey> keys;
    auto it = keys.find(fill);
    if (it == keys.end()) it = keys.emplace(fill, *platform::nostr::SecretKey::from_hex(std::string(63, fill) + "1")).first;
    return it->second;
}

acp::ObserverEvent record_of(std::size_t payload_text) {
    acp::ObserverEvent e;
    e.seq = 1;
    e.timestamp = "2024-01-01T00:00:00+00:00";
    e.kind = "acp_read";
    e.channel_id = "A";
    e.payload = json::object{{"text", std::string(payload_text, 'x')}};
    // Sized so that the plaintext is exactly 65,535 bytes.
    const auto over = acp::serialized_event_len(e) - acp::kObserverFrameLimit;
    e.payload = json::object{{"text", std::string(payload_text - over, 'x')}};
    return e;
}

void BM_FramePath(benchmark::State& state) {
    const auto& bot = key('b');
    const auto owner = key('d').public_key();
    const auto owner_hex = owner.to_hex();
    const auto bot_hex = bot.public_key().to_hex();
    const auto record = record_of(70000);
    for (auto _ : state) {
        auto e = record;
        acp::fit_observer_event(e);
        auto sealed = core::seal_frame_json(bot, owner, acp::observer_event_text(e));
        auto frame = core::build_observer_frame_event(owner_hex, bot_hex, "telemetry", std::move(*sealed));
        auto signed_frame = core::sign_with_identity(core::SigningIdentity::key(bot), std::move(*frame));
        benchmark::DoNotOptimize(signed_frame);
    }
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMicrosecond);

acp::ObserverEvent chunk(std::uint64_t seq, int session) {
    json::object content{{"text", "token "}, {"type", "text"}};
    json::object upd{{"content", content}, {"messageId", "m" + std::to_string(session)}, {"sessionUpdate", "agent_message_chunk"}};
    json::object params{{"sessionId", "s" + std::to_string(session)}, {"update", upd}};
    acp::ObserverEvent e;
    e.seq = seq;
    e.timestamp = "2024-01-01T00:00:00+00:00";
    e.kind = "acp_read";
    e.agent_index = static_cast<std::uint64_t>(session);
    e.channel_id = "A";
    e.session_id = "s" + std::to_string(session);
    e.payload = json::object{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", params}};
    return e;
}

// One batch taken every 1,000 records, as a publisher a second behind a fast stream would.
void BM_QueueStream(benchmark::State& state) {
    constexpr std::uint64_t kStream = 100000;
    for (auto _ : state) {
        acp::ObserverPublishQueue q;
        for (std::uint64_t i = 0; i < kStream; ++i) {
            acp::enqueue_for_publish(q, chunk(i + 1, static_cast<int>(i % 4)));
            if (i % 1000 == 999) benchmark::DoNotOptimize(acp::next_publish_batch(q));
        }
        while (auto batch = acp::next_publish_batch(q)) benchmark::DoNotOptimize(batch);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kStream));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_QueueStream)->Unit(benchmark::kMillisecond);

}  // namespace
