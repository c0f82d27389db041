// The service under rising load, with real processes: the zorv_acp program with eight fake agents
// that answer at once, subscribed to 50 channels of the fake relay (in this process). Mentions are
// replies in one steady thread per channel, offered round the channels at rising rates; after each
// rate the backlog is drained before the next. Prints per rate: offered and answered messages per
// second (answered = the message reached an agent's prompt, whose turn ends at once), the turns per
// second, p50/p99 from the relay to the prompt, relay HTTP requests and published events per
// answered message (with the requests' kinds), and the CPU per answered message of zorv_acp, of its
// agents and of this process (the relay and the driver), and zorv_acp's context switches per answered
// message (its threads' wake-ups). Every message must end answered or with
// the bot's notice in its channel.
//
// ZORV_OVERLOAD_RATES (messages per second, comma separated; default 10,20,40,70,140,350) and
// ZORV_OVERLOAD_SECONDS (the offered window per rate, default 5) set the load; ZORV_OVERLOAD_DRAIN
// (seconds, default 120) bounds the wait for a rate's backlog, after which a message still unanswered
// counts as lost unless it has its notice.
#include "bench_paths.hpp"
#include <zorv/testing/temp_dir.hpp>
#include "prompt_watch.hpp"

#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/process_driver.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {
using zorv::bench::percentile;
using zorv::bench::PromptWatch;


namespace fs = std::filesystem;
namespace nostr = zorv::platform::nostr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBotKey = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kUserKey = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc01";
constexpr int kChannels = 50;
constexpr int kAgents = 8;

using zorv::bench::build_dir;

using Scratch = zorv::testing::TempDir;

std::vector<int> env_list(const char* name, std::vector<int> fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    std::vector<int> out;
    std::stringstream in(v);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(std::stoi(item));
    return out.empty() ? fallback : out;
}

// User plus system time of a process, in clock ticks converted to milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The context switches of every thread of a process so far: each is a wake-up of a thread.
double context_switches(pid_t pid) {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stod(line.substr(line.find(':') + 1));
    }
    return total;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The CPU of every child of `parent` (the agents).
double children_cpu_ms(pid_t parent) {
    double total = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (auto* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid > 0 && parent_of(pid) == parent) total += cpu_ms(pid);
    }
    ::closedir(d);
    return total;
}


// What a relay request asked for: the path, and for a query the kinds of its filters.
std::string request_label(const zorv::testing::RelayHttpRequest& r) {
    const auto path = r.target.substr(0, r.target.find('?'));
    if (path != "/query" && path != "/count") return r.method + " " + path;
    std::set<std::int64_t> kinds;
    boost::system::error_code ec;
    const auto body = boost::json::parse(r.body, ec);
    if (!ec && body.is_array())
        for (const auto& f : body.as_array())
            if (const auto* o = f.if_object())
                if (const auto* k = o->if_contains("kinds"); k && k->is_array())
                    for (const auto& n : k->as_array())
                        if (n.is_int64()) kinds.insert(n.as_int64());
    std::string label = path + " kinds";
    for (auto k : kinds) label += " " + std::to_string(k);
    if (kinds.empty()) label += " -";
    return label;
}

struct RateResult {
    int offered_rate = 0;
    double answered_per_s = 0;
    double turns_per_s = 0;
    double p50 = 0, p99 = 0;
    double requests_per_msg = 0, events_per_msg = 0;
    double acp_cpu_per_msg = 0, agents_cpu_per_msg = 0, self_cpu_per_msg = 0;
    double acp_util = 0, agents_util = 0, self_util = 0;
    double acp_switches_per_msg = 0;
    std::size_t sent = 0, answered = 0, noticed = 0;
    std::map<std::string, std::size_t> labels;
};

void BM_Overload(benchmark::State& state) {
    Scratch s;
    const auto bot = *nostr::SecretKey::from_hex(kBotKey);
    const auto user = *nostr::SecretKey::from_hex(kUserKey);
    const std::string bot_hex = bot.public_key().to_hex();
    zorv::testing::FakeRelayOptions options;
    options.auth = zorv::testing::RelayAuth::Nip42;
    options.expected_pubkey = bot.public_key();
    auto relay = zorv::testing::FakeRelay::start(options);
    std::vector<std::string> channels;
    std::vector<std::string> roots;
    const auto base = static_cast<std::int64_t>(std::time(nullptr)) - 60;
    for (int i = 0; i < kChannels; ++i) {
        channels.push_back(fmt::format("{:08x}-0000-4000-8000-000000000042", i + 1));
        relay->add_event(relay->sign_as_relay(39002, 1'700'000'000, {{"d", channels.back()}, {"p", bot_hex}}));
        relay->add_event(relay->sign_as_relay(39000, 1'700'000'000, {{"d", channels.back()}, {"name", "ops"}}));
        relay->add_event(*nostr::sign_event(nostr::UnsignedEvent{user.public_key(), base, 0, {}, R"({"name":"Ada"})"}, user));
        auto root = *nostr::sign_event(
            nostr::UnsignedEvent{user.public_key(), base, 9, {{"h", channels.back()}}, "the steady thread"}, user);
        roots.push_back(root.id.to_hex());
        relay->add_event(root);
    }
    const std::string scenario = (s.path() / "scenario.json").string();
    std::ofstream(scenario) << R"({"prompts": [{"stopReason": "end_turn"}]})";
    const std::string log_path = (s.path() / "agents.log").string();
    const zorv::testing::Env env{{"PATH", "/usr/bin:/bin"},  {"HOME", s.path().string()}, {"TMPDIR", s.path().string()},
                                 {"ZORV_PRIVATE_KEY", kBotKey}, {"ZORV_LOG", "zorv_acp=info"}, {"FAKE_ACP_SCENARIO", scenario},
                                 {"FAKE_ACP_LOG", log_path}};
    zorv::testing::ProcessDriver run((build_dir() / "crates/zorv-acp/zorv_acp").string(), env,
                                     {"--relay-url", relay->ws_url(), "--agent-command",
                                      (build_dir() / "testing/fake-acp-agent/fake_acp_agent").string(), "--agents",
                                      std::to_string(kAgents), "--respond-to", "anyone", "--no-presence", "--no-typing"});
    // Logging stays at info, as a service runs: the subscriptions tell that it is up.
    if (!relay->wait_until([&] { return relay->live_subscriptions().size() >= kChannels + 1; }, 120000ms)) {
        state.SkipWithError(("the service did not start: " + run.stderr_text()).c_str());
        return;
    }
    std::this_thread::sleep_for(500ms);

    const auto rates = env_list("ZORV_OVERLOAD_RATES", {10, 20, 40, 70, 140, 350});
    const auto seconds = env_list("ZORV_OVERLOAD_SECONDS", {5}).front();
    const auto drain_limit = std::chrono::seconds(env_list("ZORV_OVERLOAD_DRAIN", {120}).front());
    std::vector<RateResult> results;
    PromptWatch watch(log_path, "overload-token-");
    std::map<std::string, Clock::time_point> seen;
    int serial = 0;
    for (auto _ : state) {
        for (const int rate : rates) {
            RateResult r;
            r.offered_rate = rate;
            std::map<std::string, Clock::time_point> sent;
            std::map<std::string, std::string> event_of;  // token -> event id
            const std::size_t requests_before = relay->http_requests().size();
            const std::size_t prompts_before = watch.prompts;
            const double acp_before = cpu_ms(run.pid()), agents_before = children_cpu_ms(run.pid()),
                         self_before = cpu_ms(::getpid()), switches_before = context_switches(run.pid());
            const auto start = Clock::now();
            const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
            auto next = start;
            const auto window_end = start + std::chrono::seconds(seconds);
            std::size_t answered_in_window = 0;
            while (next < window_end) {
                const int i = serial++;
                const std::string token = fmt::format("overload-token-{}", i);
                const int c = i % kChannels;
                auto event = *nostr::sign_event(
                    nostr::UnsignedEvent{user.public_key(), static_cast<std::int64_t>(std::time(nullptr)), 9,
                                         {{"h", channels[c]}, {"e", roots[c], "", "reply"}, {"p", bot_hex}}, token},
                    user);
                for (auto now = Clock::now(); now < next; now = Clock::now()) {
                    watch.poll(seen);
                    std::this_thread::sleep_for(std::min<Clock::duration>(100us, next - now));
                }
                sent.emplace(token, Clock::now());
                event_of.emplace(token, event.id.to_hex());
                relay->add_event(event);
                next += period;
            }
            while (Clock::now() < window_end) {
                watch.poll(seen);
                std::this_thread::sleep_for(200us);
            }
            watch.poll(seen);
            for (const auto& [token, at] : sent)
                if (seen.contains(token)) ++answered_in_window;
            const std::size_t turns_in_window = watch.prompts - prompts_before;
            const auto drain_until = Clock::now() + drain_limit;
            auto answered_all = [&] {
                return std::all_of(sent.begin(), sent.end(), [&](const auto& kv) { return seen.contains(kv.first); });
            };
            while (!answered_all() && Clock::now() < drain_until) {
                watch.poll(seen);
                std::this_thread::sleep_for(1ms);
            }
            // Let the turns' reaction withdrawals of the last messages land before counting.
            std::this_thread::sleep_for(1500ms);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            std::vector<double> latencies;
            for (const auto& [token, at] : sent)
                if (auto it = seen.find(token); it != seen.end()) {
                    latencies.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
                    ++r.answered;
                }
            r.sent = sent.size();
            // A message never answered must have its notice: a bot message in its channel that names it.
            if (r.answered < r.sent) {
                std::set<std::string> noticed_ids;
                for (const auto& e : relay->stored_events()) {
                    if (e.pubkey != bot.public_key() || e.kind != 9) continue;
                    for (const auto& tag : e.tags)
                        if (tag.size() >= 2 && tag[0] == "e") noticed_ids.insert(tag[1]);
                }
                for (const auto& [token, id] : event_of)
                    if (!seen.contains(token) && noticed_ids.contains(id)) ++r.noticed;
            }
            const auto requests = relay->http_requests();
            std::size_t events = 0, queries = 0;
            for (std::size_t i = requests_before; i < requests.size(); ++i) {
                const auto label = request_label(requests[i]);
                ++r.labels[label];
                if (label == "POST /events") ++events;
                else ++queries;
            }
            const double n = std::max<double>(1.0, static_cast<double>(r.answered));
            r.answered_per_s = static_cast<double>(answered_in_window) / seconds;
            r.turns_per_s = static_cast<double>(turns_in_window) / seconds;
            r.p50 = percentile(latencies, 0.5);
            r.p99 = percentile(latencies, 0.99);
            r.requests_per_msg = static_cast<double>(queries) / n;
            r.events_per_msg = static_cast<double>(events) / n;
            const double acp = cpu_ms(run.pid()) - acp_before, agents = children_cpu_ms(run.pid()) - agents_before,
                         self = cpu_ms(::getpid()) - self_before;
            r.acp_cpu_per_msg = acp / n;
            r.acp_switches_per_msg = (context_switches(run.pid()) - switches_before) / n;
            r.agents_cpu_per_msg = agents / n;
            r.self_cpu_per_msg = self / n;
            r.acp_util = acp / 1000.0 / elapsed;
            r.agents_util = agents / 1000.0 / elapsed;
            r.self_util = self / 1000.0 / elapsed;
            results.push_back(r);
        }
    }
    ::kill(run.pid(), SIGTERM);
    run.wait_exit(120s);

    std::fprintf(stderr, "%6s %7s %9s %7s %8s %8s %7s %7s %9s %9s %9s %8s %6s %6s %6s %s\n", "rate/s", "sent", "answer/s",
                 "turns/s", "p50_ms", "p99_ms", "req/msg", "ev/msg", "acp_ms/m", "agt_ms/m", "rly_ms/m", "acp_cs/m", "acp%",
                 "agt%", "rly%", "unanswered(noticed)");
    double peak = 0;
    for (const auto& r : results) peak = std::max(peak, r.answered_per_s);
    bool lost = false;
    for (const auto& r : results) {
        std::fprintf(stderr, "%6d %7zu %9.1f %7.1f %8.1f %8.1f %7.2f %7.2f %9.2f %9.2f %9.2f %8.0f %6.0f %6.0f %6.0f %zu(%zu)\n",
                     r.offered_rate, r.sent, r.answered_per_s, r.turns_per_s, r.p50, r.p99, r.requests_per_msg,
                     r.events_per_msg, r.acp_cpu_per_msg, r.agents_cpu_per_msg, r.self_cpu_per_msg, r.acp_switches_per_msg, 100 * r.acp_util,
                     100 * r.agents_util, 100 * r.self_util, r.sent - r.answered, r.noticed);
        if (r.sent - r.answered > r.noticed) lost = true;
    }
    // Saturated: the first rate whose answers fell below 90 % of the offer.
    for (const auto& r : results)
        if (r.answered_per_s < 0.9 * r.offered_rate) {
            std::fprintf(stderr, "saturated at %d/s offered (%.1f answered/s); peak %.1f answered/s\n", r.offered_rate,
                         r.answered_per_s, peak);
            for (const auto& later : results)
                if (later.offered_rate > r.offered_rate)
                    std::fprintf(stderr, "  at %d/s (%.1fx): %.0f %% of the peak\n", later.offered_rate,
                                 static_cast<double>(later.offered_rate) / r.offered_rate,
                                 100 * later.answered_per_s / peak);
            break;
        }
    if (!results.empty()) {
        // The first rate opens each channel's session; the second runs in steady channels.
        for (std::size_t i = 0; i < std::min<std::size_t>(2, results.size()); ++i) {
            std::fprintf(stderr, "relay requests at %d/s, per answered message:\n", results[i].offered_rate);
            const double n = std::max<double>(1.0, static_cast<double>(results[i].answered));
            for (const auto& [label, count] : results[i].labels)
                std::fprintf(stderr, "  %-28s %6.2f\n", label.c_str(), static_cast<double>(count) / n);
        }
        const auto& first = results.size() > 1 ? results[1] : results.front();
        state.counters["req_per_msg"] = first.requests_per_msg;
        state.counters["events_per_msg"] = first.events_per_msg;
        state.counters["acp_cpu_ms_per_msg"] = first.acp_cpu_per_msg;
        state.counters["peak_answered_per_s"] = peak;
        state.counters["last_rate_share_of_peak"] = peak > 0 ? results.back().answered_per_s / peak : 0;
    }
    if (lost) state.SkipWithError("some messages ended neither answered nor with a notice");
}
BENCHMARK(BM_Overload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
