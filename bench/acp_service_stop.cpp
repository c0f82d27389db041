// The service's orderly stop: from SIGTERM to the exit of the harness, with an eager pool of eight
// idle fake agents, each with a sleeping grandchild (agents are killed one after another). Counts
// the agent processes left afterwards, which must be none.
#include "bench_paths.hpp"
#include <zorv/testing/temp_dir.hpp>
#include <zorv/testing/process_driver.hpp>

#include <zorv/platform/json.hpp>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
// Passed to the harness through `--agents`; the pid check below expects twice this many pids, one
// per agent and one per grandchild.
constexpr const char* kKey = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr int kAgents = 8;

using zorv::bench::build_dir;

using Scratch = zorv::testing::TempDir;

// Reads the fake agents' log one JSON record per line, skipping lines that fail to parse or are
// not objects, and keeps the `pid` of each `start` and `grandchild` record; a missing log yields
// an empty list.
std::vector<pid_t> agent_pids(const std::string& log_path) {
    std::vector<pid_t> pids;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
        auto record = zorv::platform::json::parse(line);
        if (!record || !record->is_object()) continue;
        const auto& event = record->at("event");
        if (event == "start" || event == "grandchild") pids.push_back(static_cast<pid_t>(record->at("pid").to_number<std::int64_t>()));
    }
    return pids;
}

void BM_StopWithEightAgents(benchmark::State& state) {
    Scratch s;
    const std::string harness = (build_dir() / "crates/zorv-acp/zorv_acp").string();
    const std::string agent = (build_dir() / "testing/fake-acp-agent/fake_acp_agent").string();
    // One relay, started with `--auth nip42`, serves every repetition.
    zorv::testing::ServingFake relay((build_dir() / "testing/fake-relay/fake_relay").string(), {"--auth", "nip42"});
    const std::string scenario = (s.path() / "scenario.json").string();
    // Each agent's grandchild sleeps for 300 seconds, longer than the 120-second exit wait plus
    // the 10-second check, so any grandchild the stop misses is still alive when counted.
    std::ofstream(scenario) << R"({"grandchild": {"seconds": 300}})";
    std::size_t left = 0;
    for (auto _ : state) {
        const std::string log_path = (s.path() / ("agents-" + std::to_string(state.iterations()) + ".log")).string();
        const zorv::testing::Env env{{"PATH", "/usr/bin:/bin"},     {"HOME", s.path().string()},
                                     {"TMPDIR", s.path().string()},    {"ZORV_PRIVATE_KEY", kKey},
                                     {"ZORV_LOG", "zorv_acp=debug"}, {"FAKE_ACP_SCENARIO", scenario},
                                     {"FAKE_ACP_LOG", log_path}};
        zorv::testing::ProcessDriver run(harness, env,
                                         {"--relay-url", relay.url, "--agent-command", agent, "--agents",
                                          std::to_string(kAgents), "--respond-to", "anyone"});
        // Waits up to 60 seconds for the harness to print `main loop running`; if it never does,
        // the stderr seen so far goes into the error and the loop ends.
        if (!run.wait_stderr("main loop running", std::chrono::seconds(60))) {
            state.SkipWithError(("the service did not start: " + run.stderr_text()).c_str());
            break;
        }
        // The clock starts only once startup is seen, so the recorded time covers SIGTERM to exit
        // and nothing before it.
        const auto start = std::chrono::steady_clock::now();
        ::kill(run.pid(), SIGTERM);
        const auto code = run.wait_exit(std::chrono::seconds(120));
        const auto stopped = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stopped - start).count());
        if (code != 0) state.SkipWithError("the stop did not end with 0");
        const auto pids = agent_pids(log_path);
        // With eight agents, 16 pids are expected; fewer means the pool never fully came up, so
        // the count below would miss processes.
        if (pids.size() != 2 * kAgents) state.SkipWithError("not every agent and grandchild started");
        // Gives the processes 10 seconds to disappear; any still alive after that are added to
        // `left`, which accumulates over the loop and becomes `processes_left`.
        if (!zorv::testing::ProcessDriver::all_gone_within(pids, std::chrono::seconds(10)))
            left += zorv::testing::ProcessDriver::still_alive(pids).size();
    }
    state.counters["processes_left"] = static_cast<double>(left);
}
// Manual time makes the reported figure the value passed to `SetIterationTime`, not the whole
// iteration with its startup.
BENCHMARK(BM_StopWithEightAgents)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
