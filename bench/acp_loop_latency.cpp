// The main loop's latency: from a channel message handed to the relay to its `session/prompt` line
// at a fake agent, with the service (the zorv_acp program) subscribed to 200 channels, eight agents
// whose turns take 20 ms, and a steady stream of messages (one every 10 ms, round the channels)
// while turns run. Reports p50 and p99 in milliseconds. `/0`: each channel's first message opens its
// session on the way; `/1`: a steady channel, every channel's session opened by a message beforehand.
#include "bench_paths.hpp"
#include <zorv/testing/temp_dir.hpp>
#include "prompt_watch.hpp"

#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/process_driver.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {
using zorv::bench::percentile;
using zorv::bench::PromptWatch;


namespace fs = std::filesystem;
namespace nostr = zorv::platform::nostr;
using Clock = std::chrono::steady_clock;

constexpr const char* kBotKey = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kUserKey = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc01";
constexpr int kChannels = 200;
constexpr int kMessages = 400;

using zorv::bench::build_dir;

using Scratch = zorv::testing::TempDir;

// Between two looks at the agents' log. The watch shares the machine with the service and the
// relay: a watch that never paused took a core from them and measured its own weight.
constexpr auto kPollPause = std::chrono::microseconds(100);


void BM_RelayEventToPrompt(benchmark::State& state) {
    Scratch s;
    const auto bot = *nostr::SecretKey::from_hex(kBotKey);
    const auto user = *nostr::SecretKey::from_hex(kUserKey);
    zorv::testing::FakeRelayOptions options;
    options.auth = zorv::testing::RelayAuth::Nip42;
    options.expected_pubkey = bot.public_key();
    auto relay = zorv::testing::FakeRelay::start(options);
    std::vector<zorv::platform::Uuid> channels;
    for (int i = 0; i < kChannels; ++i) {
        channels.push_back(*zorv::platform::Uuid::parse(fmt::format("{:08x}-0000-4000-8000-000000000001", i + 1)));
        const auto id = channels.back().to_string();
        relay->add_event(relay->sign_as_relay(39002, 1'700'000'000, {{"d", id}, {"p", bot.public_key().to_hex()}}));
        relay->add_event(relay->sign_as_relay(39000, 1'700'000'000, {{"d", id}, {"name", "ops"}}));
    }
    const std::string scenario = (s.path() / "scenario.json").string();
    std::ofstream(scenario) << R"({"prompts": [{"delayMs": 20, "stopReason": "end_turn"}]})";
    const std::string log_path = (s.path() / "agents.log").string();
    const zorv::testing::Env env{{"PATH", "/usr/bin:/bin"},  {"HOME", s.path().string()}, {"TMPDIR", s.path().string()},
                                 {"ZORV_PRIVATE_KEY", kBotKey}, {"ZORV_LOG", "zorv_acp=debug"}, {"FAKE_ACP_SCENARIO", scenario},
                                 {"FAKE_ACP_LOG", log_path}};
    zorv::testing::ProcessDriver run((build_dir() / "crates/zorv-acp/zorv_acp").string(), env,
                                     {"--relay-url", relay->ws_url(), "--agent-command",
                                      (build_dir() / "testing/fake-acp-agent/fake_acp_agent").string(), "--agents", "8",
                                      "--respond-to", "anyone", "--no-presence", "--no-typing"});
    if (!run.wait_stderr("main loop running", std::chrono::seconds(120))) {
        state.SkipWithError(("the service did not start: " + run.stderr_text()).c_str());
        return;
    }
    relay->wait_until([&] { return relay->live_subscriptions().size() >= kChannels + 1; },
                      std::chrono::milliseconds(60000));

    std::vector<double> latencies;
    PromptWatch watch(log_path, "latency-token-");
    if (state.range(0) == 1) {
        PromptWatch warm(log_path, "warm-token-");
        std::map<std::string, Clock::time_point> warmed;
        // Written after the service started, as the measured ones: older messages are history to it.
        const auto base = static_cast<std::int64_t>(std::time(nullptr));
        for (int i = 0; i < kChannels; ++i) {
            nostr::UnsignedEvent draft{user.public_key(), base + i, 9,
                                       {{"h", channels[i].to_string()}, {"p", bot.public_key().to_hex()}},
                                       fmt::format("warm-token-{}", i)};
            relay->add_event(*nostr::sign_event(std::move(draft), user));
        }
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (warmed.size() < static_cast<std::size_t>(kChannels) && Clock::now() < until) {
            warm.poll(warmed);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (warmed.size() < static_cast<std::size_t>(kChannels)) {
            state.SkipWithError("the warm-up messages never all reached an agent");
            return;
        }
        // The warm-up's last turns end before the measured stream starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::map<std::string, Clock::time_point> none;
        watch.poll(none);
    }
    for (auto _ : state) {
        std::map<std::string, Clock::time_point> sent;
        std::map<std::string, Clock::time_point> seen;
        const auto base = static_cast<std::int64_t>(std::time(nullptr));
        auto next = Clock::now();
        for (int i = 0; i < kMessages; ++i) {
            const std::string token = fmt::format("latency-token-{}", state.iterations() * kMessages + i);
            nostr::UnsignedEvent draft{user.public_key(), base + i, 9,
                                       {{"h", channels[i % kChannels].to_string()}, {"p", bot.public_key().to_hex()}},
                                       token};
            auto event = *nostr::sign_event(std::move(draft), user);
            for (auto now = Clock::now(); now < next; now = Clock::now()) {
                watch.poll(seen);
                std::this_thread::sleep_for(std::min<Clock::duration>(kPollPause, next - now));
            }
            sent.emplace(token, Clock::now());
            relay->add_event(event);
            next += std::chrono::milliseconds(10);
        }
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (seen.size() < sent.size() && Clock::now() < until) {
            watch.poll(seen);
            std::this_thread::sleep_for(kPollPause);
        }
        for (const auto& [token, at] : sent)
            if (auto it = seen.find(token); it != seen.end())
                latencies.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
        if (seen.size() < sent.size()) {
            std::fprintf(stderr, "reached %zu of %zu\n", seen.size(), sent.size());
            state.SkipWithError("some messages never reached an agent");
        }
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["messages"] = static_cast<double>(latencies.size());
    ::kill(run.pid(), SIGTERM);
    run.wait_exit(std::chrono::seconds(120));
}
BENCHMARK(BM_RelayEventToPrompt)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
