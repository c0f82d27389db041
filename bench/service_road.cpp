// The main job's latency with real processes on loopback (zorv_acp in service mode, zorv_agent,
// the shell tool server, the zorv stand-in; the fake relay in this process, the fake provider
// answering at once): from a person's event reaching the relay to the bot's reply reaching it, one
// message after another, split into
//   to_model   the event at the relay -> the turn's first model request, and within it, from the
//              service's own log records: delivery (the relay to the service's admission record),
//              queue (admission to the agent claimed), dispatch (claimed to the turn starting, the
//              prompt built) and prompt (the turn starting to the first model request)
//   to_shell   the first model answer -> the shell call it asks for
//   to_send    the second model answer (after the file was read) -> the publishing shell call
//   publish    the publishing shell call -> the reply at the relay
// and the whole, in milliseconds (p50 and p99), with the resident memory of both programs after
// the first tenth of the messages and at the end. ZORV_BENCH_MESSAGES sets the count (200).
#include "service_road.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace {

using namespace std::chrono_literals;
using namespace zorv::testing;
using namespace zorv::testing::e2e;

double road_percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// The wall times (microseconds) of the service's log records whose text holds `needle`, in order.
std::vector<std::int64_t> road_log_times(const std::string& log, std::string_view needle) {
    std::vector<std::int64_t> out;
    std::size_t at = 0;
    while ((at = log.find(needle, at)) != std::string::npos) {
        const auto line_start = log.rfind('\n', at);
        const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
        at += needle.size();
        std::tm tm{};
        int micros = 0;
        if (std::sscanf(log.c_str() + from, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &micros) != 7)
            continue;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        out.push_back(static_cast<std::int64_t>(::timegm(&tm)) * 1000000 + micros);
    }
    return out;
}

// Wall time in microseconds of a relay record taken on the steady clock.
std::int64_t road_wall_us(std::chrono::steady_clock::time_point at) {
    static const auto offset = std::chrono::system_clock::now().time_since_epoch() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::steady_clock::now().time_since_epoch());
    const auto wall = std::chrono::duration_cast<std::chrono::system_clock::duration>(at.time_since_epoch()) + offset;
    return std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
}

// When the relay received the POST /events of a channel message whose body names `needle` (and,
// when given, is by `author`); the harness's reactions name the message too.
std::optional<std::int64_t> road_posted_at(const FakeRelay& relay, const std::string& needle, const std::string& author = {}) {
    for (const auto& r : relay.http_requests()) {
        if (r.method != "POST" || !r.target.starts_with("/events") || r.body.find(needle) == std::string::npos) continue;
        if (r.body.find("\"kind\":9,") == std::string::npos) continue;
        if (!author.empty() && r.body.find("\"pubkey\":\"" + author + "\"") == std::string::npos) continue;
        return road_wall_us(r.at);
    }
    return std::nullopt;
}

void BM_ServiceRoadReply(benchmark::State& state) {
    const char* count_text = std::getenv("ZORV_BENCH_MESSAGES");
    const std::size_t messages = count_text ? std::strtoul(count_text, nullptr, 10) : 200;
    for (auto _ : state) {
        RoadOptions options;
        options.stamp_shell = true;
        options.env = {{"ZORV_LOG", "warn,zorv_acp=debug"}};
        ServiceRoad road(options);
        std::map<std::string, std::vector<double>> ms;
        long acp_early = 0, agent_early = 0;
        std::vector<std::int64_t> posted_at, first_model_at;
        const std::string bot = road.bot().public_key().to_hex();
        for (std::size_t i = 0; i < messages; ++i) {
            const std::size_t requests_before = road.chat_request_times().size();
            const std::size_t shells_before = road.shell_times().size();
            const auto id = road.post(road.owner(), std::string(kRoadQuestion) + " (" + std::to_string(i) + ")");
            if (!road.wait_reply(id, 60s) ||
                !FakeRelay::wait_until([&] { return road.usage_frames().size() >= i + 1; }, 60s)) {
                state.SkipWithError(("no reply to message " + std::to_string(i)).c_str());
                return;
            }
            const auto posted = road_posted_at(road.relay(), id);
            const auto replied = road_posted_at(road.relay(), "\"e\",\"" + id, bot);
            const auto models = road.chat_request_times();
            const auto shells = road.shell_times();
            if (!posted || !replied || models.size() < requests_before + 3 || shells.size() < shells_before + 2) {
                state.SkipWithError(("incomplete records for message " + std::to_string(i)).c_str());
                return;
            }
            const double model1 = static_cast<double>(models[requests_before]);
            const double model2 = static_cast<double>(models[requests_before + 1]);
            const double read_shell = static_cast<double>(shells[shells_before].second) / 1000.0;
            const double send_shell = static_cast<double>(shells[shells_before + 1].second) / 1000.0;
            ms["to_model"].push_back((model1 - static_cast<double>(*posted)) / 1000.0);
            ms["to_shell"].push_back((read_shell - model1) / 1000.0);
            ms["to_send"].push_back((send_shell - model2) / 1000.0);
            ms["publish"].push_back((static_cast<double>(*replied) - send_shell) / 1000.0);
            ms["total"].push_back(static_cast<double>(*replied - *posted) / 1000.0);
            posted_at.push_back(*posted);
            first_model_at.push_back(models[requests_before]);
            if (i + 1 == std::max<std::size_t>(1, messages / 10)) {
                acp_early = road_rss_kib(road.service().pid());
                for (pid_t p : road.agents()) agent_early = road_rss_kib(p);
            }
        }
        // The finer split of to_model, where the service's records line up one to one with the messages.
        const auto log = road.service().stderr_text();
        const auto admitted = road_log_times(log, "admitted event");
        const auto claimed = road_log_times(log, "agent_claimed");
        const auto starting = road_log_times(log, "turn starting for");
        if (admitted.size() == messages && claimed.size() == messages && starting.size() == messages) {
            for (std::size_t i = 0; i < messages; ++i) {
                ms["delivery"].push_back(static_cast<double>(admitted[i] - posted_at[i]) / 1000.0);
                ms["queue"].push_back(static_cast<double>(claimed[i] - admitted[i]) / 1000.0);
                ms["dispatch"].push_back(static_cast<double>(starting[i] - claimed[i]) / 1000.0);
                ms["prompt"].push_back(static_cast<double>(first_model_at[i] - starting[i]) / 1000.0);
            }
        } else {
            state.counters["log_records_unmatched"] = 1;
        }
        for (const auto& [name, values] : ms) {
            state.counters[name + "_p50_ms"] = road_percentile(values, 0.50);
            state.counters[name + "_p99_ms"] = road_percentile(values, 0.99);
        }
        state.counters["acp_rss_early_kib"] = static_cast<double>(acp_early);
        state.counters["acp_rss_end_kib"] = static_cast<double>(road_rss_kib(road.service().pid()));
        long agent_end = 0;
        for (pid_t p : road.agents()) agent_end = road_rss_kib(p);
        state.counters["agent_rss_early_kib"] = static_cast<double>(agent_early);
        state.counters["agent_rss_end_kib"] = static_cast<double>(agent_end);
        state.counters["messages"] = static_cast<double>(messages);
    }
}

BENCHMARK(BM_ServiceRoadReply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
