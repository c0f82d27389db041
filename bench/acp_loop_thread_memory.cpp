// The harness's memory over one long thread: the built `zorv_acp` with the fake agent (every
// prompt ends its turn at once) against the fake relay on loopback. Messages are posted one after
// another as replies in one thread, each with the bot's answer in the thread once its prompt has
// reached the agent, and the harness's resident set is read every 100 messages. Counters: the
// resident set at the first and the last reading and its growth per message in between; the
// readings go to standard error. ZORV_BENCH_THREAD_MESSAGES sets the number of messages (2000).
#include "bench_paths.hpp"
#include <zorv/testing/temp_dir.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/process_driver.hpp>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace nostr = zorv::platform::nostr;
constexpr const char* kKey = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kChannel = "7e000000-0000-4000-8000-000000000001";

using zorv::bench::build_dir;

using Scratch = zorv::testing::TempDir;

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Counts the prompts the agents' log holds, reading only what was added since the last look.
class PromptCounter {
public:
    explicit PromptCounter(std::string path) : path_(std::move(path)) {}
    std::size_t count() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), {});
        const auto end = chunk.rfind('\n');
        if (end == std::string::npos) return n_;
        for (std::size_t at = 0; (at = chunk.find("\\\"method\\\":\\\"session/prompt\\\"", at)) != std::string::npos && at < end; ++at) ++n_;
        offset_ += end + 1;
        return n_;
    }

private:
    std::string path_;
    std::size_t offset_ = 0;
    std::size_t n_ = 0;
};

nostr::Event signed_event(const nostr::SecretKey& key, std::int64_t at, nostr::Tags tags, std::string content) {
    nostr::UnsignedEvent draft{key.public_key(), at, 9, std::move(tags), std::move(content)};
    return *nostr::sign_event(std::move(draft), key);
}

void BM_OneLongThread(benchmark::State& state) {
    const long messages = std::getenv("ZORV_BENCH_THREAD_MESSAGES") ? std::atol(std::getenv("ZORV_BENCH_THREAD_MESSAGES")) : 2000;
    Scratch s;
    const auto bot = *nostr::SecretKey::from_hex(kKey);
    const auto person = *nostr::SecretKey::generate();
    zorv::testing::FakeRelayOptions options;
    options.auth = zorv::testing::RelayAuth::Nip42;
    auto relay = zorv::testing::FakeRelay::start(options);
    relay->add_event(relay->sign_as_relay(39000, 1'700'000'000, {{"d", kChannel}, {"name", "long"}}));
    relay->add_event(relay->sign_as_relay(39002, 1'700'000'000, {{"d", kChannel}, {"p", bot.public_key().to_hex()}}));
    const std::string scenario = (s.path() / "scenario.json").string();
    const std::string log_path = (s.path() / "agent.log").string();
    std::ofstream(scenario) << R"({"prompts": [{"stopReason": "end_turn"}]})";
    const zorv::testing::Env env{{"PATH", "/usr/bin:/bin"}, {"HOME", s.path().string()}, {"TMPDIR", s.path().string()},
                                 {"ZORV_PRIVATE_KEY", kKey}, {"ZORV_LOG", "zorv_acp=debug"},
                                 {"FAKE_ACP_SCENARIO", scenario}, {"FAKE_ACP_LOG", log_path}};
    for (auto _ : state) {
        zorv::testing::ProcessDriver run((build_dir() / "crates/zorv-acp/zorv_acp").string(), env,
                                         {"--relay-url", relay->ws_url(), "--agent-command",
                                          (build_dir() / "testing/fake-acp-agent/fake_acp_agent").string(), "--agents",
                                          "1", "--respond-to", "anyone"});
        if (!run.wait_stderr("main loop running", std::chrono::seconds(60))) {
            state.SkipWithError("the service did not start");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        const auto root = signed_event(person, now, {{"h", kChannel}, {"p", bot.public_key().to_hex()}}, "the first question");
        relay->add_event(root);
        PromptCounter prompts(log_path);
        long first_rss = 0, last_rss = 0;
        for (long i = 0; i <= messages; ++i) {
            if (i > 0) {
                nostr::Tags tags{{"h", kChannel}, {"p", bot.public_key().to_hex()}, {"e", root.id.to_hex(), "", "root"}};
                relay->add_event(signed_event(person, now + i, std::move(tags), "question " + std::to_string(i) + " of the long thread"));
            }
            if (!zorv::testing::FakeRelay::wait_until([&] { return prompts.count() >= static_cast<std::size_t>(i + 1); },
                                                      std::chrono::seconds(60))) {
                state.SkipWithError(("no prompt for message " + std::to_string(i)).c_str());
                break;
            }
            // The agent's answer in the thread, as it publishes it.
            relay->add_event(signed_event(bot, now + i, {{"h", kChannel}, {"e", root.id.to_hex(), "", "root"}},
                                          "answer " + std::to_string(i) + ": the lamp was first lit on the 9th of November 1871"));
            if (i % 100 == 0) {
                last_rss = rss_kb(run.pid());
                if (i == 0) first_rss = last_rss;
                std::fprintf(stderr, "messages %5ld  rss %6ld kB\n", i, last_rss);
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["rss_first_kb"] = static_cast<double>(first_rss);
        state.counters["rss_last_kb"] = static_cast<double>(last_rss);
        state.counters["growth_bytes_per_message"] =
            messages > 0 ? 1024.0 * static_cast<double>(last_rss - first_rss) / static_cast<double>(messages) : 0;
        ::kill(run.pid(), SIGTERM);
        run.wait_exit(std::chrono::seconds(60));
    }
}
BENCHMARK(BM_OneLongThread)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
