// `zorv_acp run` end to end against a fake agent that answers at once, from process start to exit,
// beside the share of it taken by the git setup (two copies of the harness executable).
#include "bench_paths.hpp"
#include <zorv/testing/temp_dir.hpp>
#include <zorv/acp/acp_client/git_env.hpp>
#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/config.hpp>

#include <zorv/testing/process_driver.hpp>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
constexpr const char* kKey = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kPub = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

using zorv::bench::build_dir;

using Scratch = zorv::testing::TempDir;

// Each repetition launches the harness once with the `run` subcommand, the task file and the fake
// agent as its agent command, so a sample spans the whole child process from spawn to exit.
void BM_RunEndToEnd(benchmark::State& state) {
    Scratch s;
    const std::string harness = (build_dir() / "crates/zorv-acp/zorv_acp").string();
    const std::string agent = (build_dir() / "testing/fake-acp-agent/fake_acp_agent").string();
    const std::string task = (s.path() / "task.json").string();
    // The task file is written once, before the loop, and every repetition reads the same one;
    // `maxDurationMs` is 60 seconds, while the driver below gives each run only 30.
    std::ofstream(task) << R"({"version":1,"taskId":"bench","agentPubkey":")" << kPub
                        << R"(","prompt":"go","maxDurationMs":60000})";
    // The child's environment holds only these four variables; HOME and TMPDIR point into the
    // scratch directory, so whatever the harness writes there stays beside the task file.
    const zorv::testing::Env env{{"PATH", "/usr/bin:/bin"}, {"HOME", s.path().string()}, {"TMPDIR", s.path().string()},
                                 {"ZORV_PRIVATE_KEY", kKey}};
    for (auto _ : state) {
        zorv::testing::ProcessDriver run(harness, env, {"run", "--task", task, "--agent-command", agent});
        // `finish` waits up to 30 seconds; a non-zero exit marks the benchmark as errored with the
        // child's stderr attached.
        auto out = run.finish(std::chrono::seconds(30));
        if (out.exit_code != 0) state.SkipWithError(("run failed: " + out.err).c_str());
    }
}
// One iteration per repetition makes each sample one full process lifetime, and real time is used
// because the work happens in child processes, not in this one.
BENCHMARK(BM_RunEndToEnd)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

// Builds a config from an argv holding only the program name, with an environment lookup that
// answers only for ZORV_PRIVATE_KEY; the parse result is dereferenced unchecked.
void BM_PrepareGitEnv(benchmark::State& state) {
    Scratch s;
    std::vector<std::string> argv{"zorv_acp"};
    auto args = zorv::acp::try_parse_cli_args(argv, [](const std::string& n) -> std::optional<std::string> {
        if (n == "ZORV_PRIVATE_KEY") return kKey;
        return std::nullopt;
    });
    auto config = zorv::acp::Config::from_cli(std::move(*args), std::nullopt);
    zorv::acp::GitSetupSources sources;
    sources.program = build_dir() / "crates/zorv-acp/zorv_acp";
    sources.temp_dir = s.path();
    // Reports the size, in millions of bytes, of the file given to `prepare_git_env` as its
    // program, beside the time.
    state.counters["executable_MB"] = static_cast<double>(fs::file_size(sources.program)) / 1e6;
    for (auto _ : state) {
        // A fresh copy per iteration, so anything `prepare_git_env` does to its config cannot
        // carry into the next sample.
        zorv::acp::Config c = *config;
        auto setup = zorv::acp::prepare_git_env(c, zorv::platform::process_env(), sources);
        if (!setup) state.SkipWithError(setup.error().message.c_str());
        benchmark::DoNotOptimize(setup);
    }
}
BENCHMARK(BM_PrepareGitEnv)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
