// The example task through `zorv_acp run` and `zorv_agent` against the fake model provider and the
// fake relay (programs on loopback), split into phases by the times the harness logs each ACP
// message: harness start-up (exec to `initialize` sent), agent spawn and `initialize`, `session/new`,
// first model byte (prompt sent to the first update carrying the model's output), turn end, and
// teardown to the process's exit. `model_ms` is the time the agent reports waiting on the provider.
#include "bench_paths.hpp"
#include <zorv/testing/temp_dir.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/testing/process_driver.hpp>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#ifndef ZORV_SOURCE_DIR
// When the build defines no source directory, kExamples becomes the relative path "examples",
// which is resolved against the working directory at run time.
#define ZORV_SOURCE_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
namespace json = zorv::platform::json;
using zorv::testing::Env;
using zorv::testing::ProcessDriver;
using zorv::testing::ServingFake;
using WallTime = std::chrono::system_clock::time_point;

using zorv::bench::build_dir;
const fs::path kExamples = fs::path(ZORV_SOURCE_DIR) / "examples";

using Scratch = zorv::testing::TempDir;

// "2026-12-13T18:34:19.829639Z" at the start of a log line.
std::optional<WallTime> log_time(std::string_view line) {
    // Only the fixed positions of 'T' and 'Z' in a 27-character stamp are checked, so continuation
    // lines and other unstamped text yield nothing and the caller skips them.
    if (line.size() < 27 || line[10] != 'T' || line[26] != 'Z') return std::nullopt;
    // Each field is read as a decimal substring at a fixed offset and length.
    auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(line.substr(at, n))); };
    using namespace std::chrono;
    // The calendar day comes from offsets 0–3 (year), 5–6 (month) and 8–9 (day).
    const sys_days day = year(num(0, 4)) / month(static_cast<unsigned>(num(5, 2))) / static_cast<unsigned>(num(8, 2));
    // The time of day is added down to the microsecond (six digits from offset 20), and the result
    // is a UTC point because the stamp ends in Z and system_clock counts from the UTC epoch.
    return WallTime(day) + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2)) + microseconds(num(20, 6));
}

// Holds the timestamp of each tracked ACP message, each empty until its log line is seen;
// BM_RunPhases turns pairs of them into phase durations.
struct Phases {
    std::optional<WallTime> init_sent, init_done, new_sent, new_done, prompt_sent, first_output, prompt_done;
    // The sum of every provider call's duration_ms, so a turn with several model calls reports
    // their total.
    double model_ms = 0;
};

// Reads the harness's wire log (requests "→", everything received "←") and the agent's provider
// call records.
Phases read_phases(const std::string& log) {
    Phases p;
    // Maps each request id to its method, so that a response, which carries only the id, can be
    // tied back to initialize, session/new or session/prompt.
    std::map<std::int64_t, std::string> method_of;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto at = log_time(line);
        if (!at) continue;
        if (auto d = line.find("llm: call completed"); d != std::string::npos) {
            // std::stod reads the number right after " duration_ms=" (13 characters) and stops at
            // the first character that cannot belong to it.
            if (auto m = line.find(" duration_ms=", d); m != std::string::npos) p.model_ms += std::stod(line.substr(m + 13));
            continue;
        }
        // The arrow gives the direction: "→" for messages the harness wrote, "←" for those it
        // read.
        const bool sent = line.find(" acp::wire: \u2192 {") != std::string::npos;
        const bool received = line.find(" acp::wire: \u2190 {") != std::string::npos;
        if (!sent && !received) continue;
        // The JSON runs from the first brace on the line to its end, and lines that do not parse
        // to an object are ignored.
        auto msg = json::parse(line.substr(line.find('{')));
        if (!msg || !msg->is_object()) continue;
        const auto& o = msg->as_object();
        const auto* id = o.if_contains("id");
        const auto* method = o.if_contains("method");
        // A request has both an integer id and a method; its id is remembered, and for the three
        // tracked methods its send time is kept, with a later request of the same method
        // overwriting the earlier time.
        if (sent && id && id->is_int64() && method && method->is_string()) {
            const std::string name(method->as_string());
            method_of[id->as_int64()] = name;
            if (name == "initialize") p.init_sent = at;
            else if (name == "session/new") p.new_sent = at;
            else if (name == "session/prompt") p.prompt_sent = at;
        } else if (received && id && id->is_int64() && !method) {
            // A response has an id and no method; operator[] on an unknown id inserts an empty
            // name, which matches none of the three methods and so records nothing.
            const std::string& name = method_of[id->as_int64()];
            if (name == "initialize") p.init_done = at;
            else if (name == "session/new") p.new_done = at;
            else if (name == "session/prompt") p.prompt_done = at;
        } else if (received && method && p.prompt_sent && !p.first_output) {
            // The turn's first update is its run id, sent before the model is asked.
            const auto* kind = o.contains("params") ? msg->at("params").as_object().if_contains("update") : nullptr;
            // params.update.sessionUpdate is read only when each level is present and update is an
            // object.
            const auto* tag = kind && kind->is_object() ? kind->as_object().if_contains("sessionUpdate") : nullptr;
            // The first notification after the prompt whose tag is anything but
            // session_info_update counts as the first model output, and only that first one is
            // kept.
            if (tag && tag->is_string() && tag->as_string() != "session_info_update") p.first_output = at;
        }
    }
    return p;
}

// Gives the milliseconds from a to b, or -1 when either time is missing; the caller treats a
// negative figure as a phase absent from the log.
double ms_between(const std::optional<WallTime>& a, const std::optional<WallTime>& b) {
    if (!a || !b) return -1;
    return std::chrono::duration<double, std::milli>(*b - *a).count();
}


// Runs the whole harness once per iteration with a fresh fake provider, keeping the relay and the
// scratch directory across iterations.
void BM_RunPhases(benchmark::State& state) {
    Scratch s;
    const fs::path build = build_dir();
    const fs::path work = s.path() / "lighthouse";
    // The example is copied once, so every iteration runs in the same working tree and sees
    // whatever earlier runs left there.
    fs::copy(kExamples / "lighthouse", work, fs::copy_options::recursive);
    fs::create_directories(s.path() / "tmp");
    ServingFake relay((build / "testing/fake-relay/fake_relay").string(), {});
    const std::string harness = (build / "crates/zorv-acp/zorv_acp").string();
    const std::vector<std::string> args{harness,
                                        "run",
                                        "--task",
                                        (kExamples / "lighthouse-task.json").string(),
                                        "--agent-command",
                                        (build / "crates/zorv-agent/zorv_agent").string(),
                                        "--relay-url",
                                        relay.url};
    // Per-figure totals over all iterations, divided by the iteration count at the end.
    std::map<std::string, double> sums;
    for (auto _ : state) {
        // A new provider each iteration starts its script again from the first line.
        ServingFake provider((build / "testing/fake-provider/fake_provider").string(),
                      {"--script", (kExamples / "lighthouse-provider.jsonl").string()});
        std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "HOME=" + s.path().string(),
                                     "TMPDIR=" + (s.path() / "tmp").string(),
                                     "ZORV_PRIVATE_KEY=0000000000000000000000000000000000000000000000000000000000000001",
                                     "ZORV_AGENT_PROVIDER=anthropic",
                                     "ANTHROPIC_API_KEY=bench",
                                     "ANTHROPIC_MODEL=example-model",
                                     "ANTHROPIC_BASE_URL=" + provider.url,
                                     "ZORV_LOG=zorv_acp=warn,acp::wire=debug",
                                     "NO_COLOR=1"};
        // The copy lets argv hold mutable char pointers into strings that outlive the child's
        // start.
        std::vector<std::string> a = args;
        std::vector<char*> argv, envp;
        for (auto& x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& x : env) envp.push_back(x.data());
        envp.push_back(nullptr);
        // Nothing is allocated between fork and exec: other threads may hold the allocator's lock.
        const WallTime started = std::chrono::system_clock::now();
        // The child changes into the work copy and then replaces itself; if chdir or execve fails,
        // the lambda simply returns.
        ProcessDriver run([&] {
            if (::chdir(work.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
        });
        // Waits at most 60 seconds for the run; the exit code and both output streams come back in
        // out.
        auto out = run.finish(std::chrono::seconds(60));
        const WallTime ended = std::chrono::system_clock::now();
        if (out.exit_code != 0) {
            // Standard output goes into the message whole, but only the first 2000 characters of
            // standard error.
            state.SkipWithError(("run failed: " + out.out + out.err.substr(0, 2000)).c_str());
            break;
        }
        // The wire log is read from standard error, where ZORV_LOG sends the acp::wire debug
        // records.
        const Phases p = read_phases(out.err);
        // Wrapping the start and end in optionals lets them go through the same ms_between as the
        // logged times.
        const std::optional<WallTime> start = started, end = ended;
        // not_model_ms is the wall time less the provider time, e.g. a 900 ms run with 600 ms in
        // the model gives 300.
        const std::map<std::string, double> figures{
            {"startup_ms", ms_between(start, p.init_sent)},
            {"initialize_ms", ms_between(p.init_sent, p.init_done)},
            {"session_new_ms", ms_between(p.new_sent, p.new_done)},
            {"first_model_byte_ms", ms_between(p.prompt_sent, p.first_output)},
            {"turn_end_ms", ms_between(p.first_output, p.prompt_done)},
            {"teardown_ms", ms_between(p.prompt_done, end)},
            {"model_ms", p.model_ms},
            {"not_model_ms", ms_between(start, end) - p.model_ms},
        };
        for (const auto& [name, ms] : figures) {
            // A missing phase marks the benchmark as errored, and its -1 still enters the sum.
            if (ms < 0) state.SkipWithError(("no " + name + " in the log").c_str());
            sums[name] += ms;
        }
        // With manual time, each iteration counts the whole wall time from before the fork to
        // after the exit.
        state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    }
    // Counters are means over the iterations, e.g. a sum of 250 over 5 iterations reports 50.
    for (const auto& [name, total] : sums) state.counters[name] = total / static_cast<double>(state.iterations());
}
// Five runs per repetition and four repetitions, timed from SetIterationTime and shown in
// milliseconds.
BENCHMARK(BM_RunPhases)->Iterations(5)->Repetitions(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
