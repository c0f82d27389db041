// Time to first prompt: from the start of a thread turn's task to the moment the fake agent has read
// its `session/prompt` line, over loopback with no added delay. Once on a reused session (channel
// information, context, goal tree and names only) and once on a new session of a new thread with
// every standing fetch on (core memory, huddle, canvas, roster, goal context). Reports p50 and p99
// and the relay requests of each turn, before its prompt and in all.
#include "bench_paths.hpp"
#include <zorv/acp/context/core_memory.hpp>
#include <zorv/acp/context/turn_metrics.hpp>
#include <zorv/acp/pool/pool_startup.hpp>
#include <zorv/acp/turn/turn_task.hpp>
#include <zorv/core/engram.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/testing/fake_relay.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace acp = zorv::acp;
namespace pf = zorv::platform;
namespace nostr = zorv::platform::nostr;
namespace json = zorv::platform::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using zorv::bench::build_dir;

// 63 copies of `fill` plus "1" make 64 hex characters; the fills used here, 'b', 'c' and 'd', are
// hex digits, so the parse succeeds and each fill gives a distinct key.
nostr::SecretKey key_of(char fill) { return *nostr::SecretKey::from_hex(std::string(63, fill) + "1"); }
const nostr::SecretKey kBot = key_of('b');
const nostr::SecretKey kUser = key_of('c');
const nostr::SecretKey kOwner = key_of('d');
const pf::Uuid kChannel = *pf::Uuid::parse("c0ffee00-1111-4222-8333-444455556666");

// Signs as the user unless another key is given; the signing result is dereferenced unchecked.
nostr::Event signed_event(std::uint16_t kind, std::int64_t at, nostr::Tags tags, std::string content,
                          const nostr::SecretKey& key = kUser) {
    return *nostr::sign_event(nostr::UnsignedEvent{key.public_key(), at, kind, std::move(tags), std::move(content)}, key);
}

// One bench run: the relay with every standing record of the channel, an agent, a runtime.
struct Bench {
    fs::path dir;
    pf::Runtime rt{2};
    // Every standing record of the channel goes into this relay, which every client built by
    // `client()` addresses.
    std::unique_ptr<zorv::testing::FakeRelay> relay = zorv::testing::FakeRelay::start({});
    std::shared_ptr<acp::HarnessRuntime> runtime = std::make_shared<acp::HarnessRuntime>();
    // `tx` is handed to each turn, and `turn` polls `rx` to learn when that turn completed and to
    // take its agent back.
    acp::TurnCompletionChannel::Sender tx;
    acp::TurnCompletionChannel::Receiver rx;
    std::optional<acp::PooledAgent> agent;
    fs::path log = {};
    // The standing records are stamped 10; each reply takes the next value above 200, so replies
    // are unique and newer than everything seeded.
    std::int64_t at = 200;

    // Creates the scratch directory, seeds the relay with the channel's standing records,
    // configures the shared runtime, and starts one fake agent whose log `prompts_read` scans.
    Bench() {
        std::string t = (fs::temp_directory_path() / "zorv-bench-turn-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        dir = t;
        log = dir / "agent.log";
        std::tie(tx, rx) = acp::TurnCompletionChannel::unbounded();
        const std::string ch = kChannel.to_string();
        relay->add_event(relay->sign_as_relay(39000, 10, {{"d", ch}, {"name", "design"}}));
        // The core-memory record is encrypted from the bot to the owner and filed under a `d` tag
        // derived from their conversation key and the slug "core".
        auto conversation = *zorv::core::engram_conversation_key(kBot, kOwner.public_key());
        json::object body{{"slug", "core"}, {"profile", "I keep the release notes"}};
        relay->add_event(signed_event(zorv::core::kKindEngram, 10,
                                      {{"d", zorv::core::engram_d_tag(conversation, "core")}, {"p", kOwner.public_key().to_hex()}},
                                      *zorv::core::nip44_encrypt(kBot, kOwner.public_key(), json::write_compact(body)), kBot));
        relay->add_event(signed_event(48106, 10, {{"h", ch}}, "Be brief.", kOwner));
        relay->add_event(signed_event(40100, 10, {{"h", ch}}, "# Plan"));
        relay->add_event(relay->sign_as_relay(39002, 10, {{"d", ch}, {"p", kBot.public_key().to_hex(), "bot"}}));
        relay->add_event(relay->sign_as_relay(39001, 10, {{"d", ch}, {"p", kOwner.public_key().to_hex(), "owner"}}));
        relay->add_event(signed_event(0, 10, {}, R"({"name":"Olga"})", kOwner));
        relay->add_event(signed_event(0, 10, {}, R"({"name":"Uma"})", kUser));
        relay->add_event(signed_event(
            40110, 10, {{"h", ch}}, R"({"v":1,"nodes":[{"id":"g1","parent":null,"title":"Ship it","status":"open","order":0}]})",
            kOwner));

        runtime->cwd = dir.string();
        runtime->agent_program = "fake_acp_agent";
        runtime->relay_api = client();
        runtime->channel_state = std::make_shared<const acp::ChannelLookupContext>(
            acp::attach_shared_caches(client(), std::map<pf::Uuid, acp::ChannelInfo>{}));
        runtime->owner_pubkey = kOwner.public_key().bytes;
        runtime->core_memory = acp::relay_core_memory(client());
        runtime->turn_metrics = acp::relay_turn_metrics(acp::TurnMetricsSettings{"fake_acp_agent", client(), kOwner.public_key()});
        runtime->channel_roster = true;
        runtime->layer0_goals = acp::empty_layer0_goals();
        runtime->turn_liveness = 0s;
        // The idle and turn limits are far above the 30- and 60-second waits in `turn`, so a slow
        // turn fails there rather than being cut short by the runtime.
        runtime->idle_timeout = 600s;
        runtime->max_turn_duration = 3600s;

        // The fake agent's single scripted reply sends one usage update and then ends the turn.
        std::ofstream(dir / "scenario.json")
            << R"({"prompts":[{"steps":[{"wenloUpdate":{"sessionUpdate":"usage_update","used":10,"size":100,)"
               R"("accumulatedInputTokens":40,"accumulatedOutputTokens":9}}],"stopReason":"end_turn"}]})";
        acp::AgentLaunch launch;
        launch.agent_command = (build_dir() / "testing/fake-acp-agent/fake_acp_agent").string();
        launch.agent_env = {{"FAKE_ACP_SCENARIO", (dir / "scenario.json").string()}, {"FAKE_ACP_LOG", log.string()}};
        std::optional<pf::Result<acp::PooledAgent>> started;
        // The agent is started on the runtime and awaited to completion; the result is kept in an
        // optional because the coroutine itself returns nothing.
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            started.emplace(co_await acp::start_slot_agent(rt.executor(), launch, 0, pf::system_clock()));
        }());
        // A failed start throws out of the constructor, so no benchmark runs without an agent.
        if (!*started) throw std::runtime_error(started->error().message);
        agent.emplace(std::move(**started));
    }
    // The agent is dropped before the directory that holds its scenario and log is removed.
    ~Bench() {
        agent.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Each call builds a new client that signs as the bot, with 5-second connect and 30-second
    // request timeouts, addressed by the HTTP base URL derived from the relay's WebSocket URL.
    acp::RelayHttpClient client() const {
        pf::HttpClientOptions o;
        o.connect_timeout = 5s;
        o.request_timeout = 30s;
        return acp::RelayHttpClient{acp::relay_http_base_url(relay->ws_url() + "/"),
                                    std::nullopt,
                                    std::nullopt,
                                    zorv::core::SigningIdentity::key(kBot),
                                    *pf::HttpClient::create(o),
                                    std::make_shared<acp::RelayKeyCell>(),
                                    nullptr,
                                    &pf::system_clock()};
    }

    // Rescans the whole agent log on each call and counts the lines that mention `session/prompt`;
    // a missing log gives 0.
    std::size_t prompts_read() const {
        std::ifstream in(log);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) n += line.find("session/prompt") != std::string::npos;
        return n;
    }

    struct Sample {
        double micros = 0;
        std::size_t before_prompt = 0;
        std::size_t in_all = 0;
    };
    // One turn in the thread of `root` over a fresh reply; the agent comes back for the next.
    Sample turn(const std::string& root) {
        // A reply in the thread of `root`, tagged with the channel, whose timestamp is unique
        // because `at` is incremented first.
        const auto reply = signed_event(9, ++at, {{"h", kChannel.to_string()}, {"e", root, "", "root"}}, "go on");
        relay->add_event(reply);
        acp::QueueBatch batch{{}, {}, acp::ThreadScope{kChannel, root}, kChannel, std::nullopt};
        batch.events.push_back(acp::BatchEntry{reply, "mention", std::nullopt, {}});
        // Both baselines are read before the task starts, so the sample counts only this turn's
        // prompt and requests.
        const std::size_t prompts = prompts_read();
        const std::size_t requests = relay->http_requests().size();
        acp::TurnArgs args{std::move(*agent), std::move(batch), std::nullopt, runtime, tx, std::nullopt,
                           "0f0e0d0c-0000-4000-8000-00000000000a"};
        // The agent now belongs to the turn; the optional is emptied until the completion hands
        // the agent back below.
        agent.reset();
        const auto start = Steady::now();
        auto task = pf::spawn(rt.executor(), acp::run_prompt_task(std::move(args)));
        Sample s;
        const auto limit = start + 30s;
        // Polls every 20 µs, re-reading the log each time, until one more prompt line appears;
        // after 30 seconds it throws instead.
        while (prompts_read() == prompts) {
            if (Steady::now() > limit) throw std::runtime_error("the prompt never reached the agent");
            std::this_thread::sleep_for(20us);
        }
        s.micros = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
        // The requests made between the start of the task and the agent reading its prompt.
        s.before_prompt = relay->http_requests().size() - requests;
        std::optional<acp::TurnCompletion> done;
        // Waits for the turn's completion until 60 seconds after the start, polling every 100 µs.
        while (!(done = rx.try_recv())) {
            if (Steady::now() > limit + 30s) throw std::runtime_error("the turn never completed");
            std::this_thread::sleep_for(100us);
        }
        (void)task.join_blocking();
        // The reactions come off after the completion: let them, so that each turn counts its own.
        for (auto quiet = Steady::now(); Steady::now() - quiet < 50ms;) {
            const std::size_t n = relay->http_requests().size();
            std::this_thread::sleep_for(5ms);
            if (relay->http_requests().size() != n) quiet = Steady::now();
        }
        s.in_all = relay->http_requests().size() - requests;
        // The completion carries the agent back, ready for the next turn.
        agent.emplace(std::move(done->agent));
        return s;
    }
};

// Sorts the times and picks index q·n truncated, clamped to the last sample: 200 samples at q =
// 0.99 give index 198; the request counters are plain means, and no counters are set when there
// are no samples.
void report(benchmark::State& state, std::vector<Bench::Sample> samples) {
    if (samples.empty()) return;
    std::vector<double> t;
    double before = 0, all = 0;
    for (const auto& s : samples) {
        t.push_back(s.micros);
        before += static_cast<double>(s.before_prompt);
        all += static_cast<double>(s.in_all);
    }
    std::sort(t.begin(), t.end());
    auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<std::size_t>(q * static_cast<double>(t.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["requests_to_prompt"] = before / static_cast<double>(samples.size());
    state.counters["requests_per_turn"] = all / static_cast<double>(samples.size());
}

void BM_TurnToPromptReusedSession(benchmark::State& state) {
    Bench bench;
    const std::string root(64, 'a');
    // This first turn is outside the loop, so every measured turn finds the session already open
    // for the same root.
    bench.turn(root);  // opens the session
    std::vector<Bench::Sample> samples;
    for (auto _ : state) {
        auto s = bench.turn(root);
        // The reported time is the start-to-prompt figure alone, without the wait for completion
        // and the quiet period.
        state.SetIterationTime(s.micros / 1e6);
        samples.push_back(s);
    }
    report(state, std::move(samples));
}
BENCHMARK(BM_TurnToPromptReusedSession)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TurnToPromptNewSession(benchmark::State& state) {
    Bench bench;
    std::vector<Bench::Sample> samples;
    int n = 0;
    for (auto _ : state) {
        // A new thread each time: a new session with every standing fetch.
        auto s = bench.turn(fmt::format("{:064x}", ++n));
        state.SetIterationTime(s.micros / 1e6);
        samples.push_back(s);
    }
    report(state, std::move(samples));
}
BENCHMARK(BM_TurnToPromptNewSession)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
