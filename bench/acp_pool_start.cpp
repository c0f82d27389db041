// Pool start-up: eight fake agents, each answering `initialize` after 200 ms, brought up one after
// another (so about 1.6 s plus the spawns), then torn down.
#include "bench_paths.hpp"
#include <zorv/acp/pool/pool_startup.hpp>

#include <zorv/platform/async.hpp>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
namespace acp = zorv::acp;
namespace pf = zorv::platform;

using zorv::bench::build_dir;

// Each iteration times only the start-up of a pool of eight agents; counting the live slots and
// the tear-down run with the timer paused.
void BM_PoolStartEightAgents(benchmark::State& state) {
    std::string t = (fs::temp_directory_path() / "zorv-bench-pool-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed; if that
    // fails the benchmark throws before any agent is started.
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    const fs::path dir = t;
    std::ofstream(dir / "scenario.json") << R"({"initialize": {"delayMs": 200}})";
    acp::AgentLaunch launch;
    launch.agent_command = (build_dir() / "testing/fake-acp-agent/fake_acp_agent").string();
    launch.agent_env = {{"FAKE_ACP_SCENARIO", (dir / "scenario.json").string()}};
    launch.agents = 8;
    pf::Runtime rt(2);
    for (auto _ : state) {
        // The coroutine fills `started` inside block_on, so the result is read only after
        // initialize_pool has finished.
        std::optional<pf::Result<acp::DispatchState>> started;
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            started.emplace(co_await acp::initialize_pool(rt.executor(), launch, std::nullopt));
        }());
        auto& pool = *started;
        state.PauseTiming();
        if (!pool) {
            state.SkipWithError(pool.error().message.c_str());
        } else {
            std::size_t live = 0;
            // A slot counts only when it holds an agent, so a figure below eight means some slots
            // were empty after start-up.
            for (const auto& slot : pool->slots) live += slot ? 1 : 0;
            state.counters["agents"] = static_cast<double>(live);
            rt.block_on(acp::tear_down_dispatch_state(*pool));
        }
        state.ResumeTiming();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// Five repetitions of one start each, reported only as aggregates, in real time, because the start
// is mostly spent waiting on the agents' delayed `initialize` replies.
BENCHMARK(BM_PoolStartEightAgents)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
