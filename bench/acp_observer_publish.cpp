// The relay observer's frame path: fitting, NIP-44 sealing, framing and BIP-340 signing of one
// full frame; and the publish queue taking a streamed answer of 100,000 chunks across 4 sessions.
#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/acp_client/observer_queue.hpp>
#include <zorv/core/observer_frame.hpp>
#include <zorv/core/sign.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace zorv;
namespace json = platform::json;

// Keys are cached per fill character; the hex is 63 copies of the fill followed by "1". `std::map`
// nodes do not move, so the returned reference stays valid.
const platform::nostr::SecretKey& key(char fill) {
    static std::map<char, platform::nostr::SecretKey> keys;
    auto it = keys.find(fill);
    if (it == keys.end()) it = keys.emplace(fill, *platform::nostr::SecretKey::from_hex(std::string(63, fill) + "1")).first;
    return it->second;
}

// Trims the text by however much the serialized record exceeds the limit. Say 70,000 characters
// serialize to 70,000 + k bytes. Then `over` is 70,000 + k − limit, the text becomes limit − k
// characters, and the record serializes back to exactly the limit. This needs a `payload_text`
// large enough to exceed the limit.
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
        // Copied each iteration, so fitting always starts from the full record.
        auto e = record;
        acp::fit_observer_event(e);
        // `*sealed` and `*frame` assume sealing and framing succeeded for this fixed input.
        auto sealed = core::seal_frame_json(bot, owner, acp::observer_event_text(e));
        auto frame = core::build_observer_frame_event(owner_hex, bot_hex, "telemetry", std::move(*sealed));
        auto signed_frame = core::sign_with_identity(core::SigningIdentity::key(bot), std::move(*frame));
        benchmark::DoNotOptimize(signed_frame);
    }
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMicrosecond);

// The session number selects the session id, the message id and the agent index, so records of
// different sessions interleave.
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
            // `i % 1000 == 999` takes a batch after records 1,000, 2,000, and so on: 100 takes per
            // stream before the final drain.
            if (i % 1000 == 999) benchmark::DoNotOptimize(acp::next_publish_batch(q));
        }
        while (auto batch = acp::next_publish_batch(q)) benchmark::DoNotOptimize(batch);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kStream));
    // `ru_maxrss` is the process-wide peak (KiB on Linux), so it also covers benchmarks that ran
    // earlier in the same process.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_QueueStream)->Unit(benchmark::kMillisecond);

// 8 threads emit streamed chunks of 50 interleaved messages while one subscriber files every
// record into a publish queue and takes a batch every 1,000 records. Counters: records per second
// through the feed, and the records the subscriber missed by lagging (0 when it kept up).
void BM_EmitFanIn(benchmark::State& state) {
    constexpr int kThreads = 8;
    constexpr int kEach = 100000;
    constexpr int kMessages = 50;
    // `missed` and `filed` keep adding up over all three iterations.
    std::uint64_t missed = 0;
    std::uint64_t filed = 0;
    for (auto _ : state) {
        auto feed = acp::create_observer_feed();
        auto live = acp::subscribe_observer_feed(feed);
        std::atomic<int> emitting{kThreads};
        std::thread subscriber([&] {
            acp::ObserverPublishQueue q;
            std::uint64_t since_batch = 0;
            while (true) {
                auto got = live.try_recv();
                if (!got) {
                    // Exits only after the emitters have finished and a second read is also empty.
                    // This catches records sent between the first empty read and the counter
                    // reaching zero.
                    if (emitting.load() == 0 && !(got = live.try_recv())) break;
                    if (!got) {
                        std::this_thread::yield();
                        continue;
                    }
                }
                // An error result reports records dropped because the subscriber fell behind;
                // their count goes into `missed`.
                if (!*got) {
                    missed += got->error().missed;
                    continue;
                }
                acp::enqueue_for_publish(q, std::move(**got));
                ++filed;
                if (++since_batch == 1000) {
                    since_batch = 0;
                    benchmark::DoNotOptimize(acp::next_publish_batch(q));
                }
            }
        });
        std::vector<std::thread> emitters;
        for (int t = 0; t < kThreads; ++t)
            emitters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const int message = (t * kEach + i) % kMessages;
                    // Only the kind, agent index, channel, session and payload reach the feed; the
                    // chunk's seq of 0 is not passed on.
                    auto e = chunk(0, message);
                    acp::ObserverContext context;
                    context.channel_id = e.channel_id;
                    context.session_id = e.session_id;
                    acp::observer_emit(feed, e.kind, e.agent_index, context, std::move(e.payload));
                }
                --emitting;
            });
        // Emitters are joined first; the subscriber's loop can only end once `emitting` has
        // reached zero.
        for (auto& e : emitters) e.join();
        subscriber.join();
    }
    // 8 threads × 100,000 records = 800,000 records per iteration.
    state.SetItemsProcessed(state.iterations() * kThreads * kEach);
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kThreads * kEach, benchmark::Counter::kIsRate);
    state.counters["missed_by_lag"] = static_cast<double>(missed);
    state.counters["filed"] = static_cast<double>(filed);
}
BENCHMARK(BM_EmitFanIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Fitting a 4 MiB payload of 1,000 strings of 5 to 100 KB: the elision takes the longest first
// without rescanning the rest for each string it shortens.
void BM_FitLargePayload(benchmark::State& state) {
    // A fixed seed gives the same payload on every run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> length(5000, 100000);
    json::array texts;
    std::size_t total = 0;
    // Lengths average about 52,500 bytes, so about 80 strings reach 4 MiB long before the
    // 1,000-string cap.
    while (total < 4u * 1024 * 1024 && texts.size() < 1000) {
        const auto n = length(rng);
        texts.emplace_back(std::string(n, 'x'));
        total += n;
    }
    acp::ObserverEvent e;
    e.seq = 1;
    e.timestamp = "2024-01-01T00:00:00+00:00";
    e.kind = "acp_read";
    e.payload = json::object{{"texts", texts}};
    for (auto _ : state) {
        // Fitting trims in place, so each iteration fits a fresh copy of the full payload.
        auto copy = e;
        acp::fit_observer_event(copy);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_FitLargePayload)->Unit(benchmark::kMillisecond);

}  // namespace
