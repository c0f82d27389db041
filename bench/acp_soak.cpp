// The soak of "no message lost under load", with real processes (testing/e2e/soak.hpp): bursts of
// mentions from many authors over many channels, posted through the fake relay within seconds,
// against zorv_acp with a pool of zorv_agent processes and a slow model, while the owner cancels
// running turns and agents are killed at seeded random moments. After each burst has drained it
// counts, by event id, the messages answered once, answered twice (and whether a cancel+merge came
// after the first answer), noticed, dropped by the owner's cancel, lost and never admitted, naming
// each loss with the log records that mention it; beside it the peak number of MCP server
// processes, their memory together and the sessions in use. Knobs: ZORV_SOAK_* (testing/README.md);
// 20 bursts of 200 by default. Exits non-zero when a message was lost or never admitted.
//
// The starved settings run the same soak on a machine short of processor time:
//   ZORV_SOAK_SETTING=starved bench_acp_soak   # every process on the last core, a busy loop beside them
//   ZORV_SOAK_SETTING=loaded bench_acp_soak    # every process on the last two cores, a busy loop on each
// Each runs four bursts of 200 (steers pile into the running turns of the slow model) and then a
// flood of 1,000 posted without gaps, with the owner's cancels and agent kills at moments drawn
// from ZORV_SOAK_SEED (printed first), and the service logging where each message goes. As each
// burst settles, every admitted message with neither its answer nor its notice is named with where
// it is: waiting in the queue, in a running turn or steered into one, queued for a retry (attempt,
// next try), parked, dropped (by which record), or handed to the agent in a turn that ended, with
// each tool call that names it and what became of the call (not run, cut off, failed, ran).
// ZORV_SOAK_CPUS and ZORV_SOAK_BUSY choose other cores and loads, e.g. several runs side by side;
// ZORV_SOAK_TRUSTING_MODEL=1 makes the model take a call that names a message as its answer
// whatever the call returned, which turns every cut-off or failed publish into a loss.
#include "soak.hpp"

#include <benchmark/benchmark.h>

#include <iostream>

namespace {

using namespace zorv::testing::e2e;

bool soak_failed = false;

void BM_Soak(benchmark::State& state) {
    for (auto _ : state) {
        SoakRun soak(SoakOptions::from_env({}), std::cout);
        const SoakResult r = soak.run();
        const auto& c = r.counts;
        state.counters["posted"] = static_cast<double>(c.posted);
        state.counters["answered_once"] = static_cast<double>(c.answered_once);
        state.counters["answered_twice"] = static_cast<double>(c.answered_twice);
        state.counters["twice_after_merge"] = static_cast<double>(c.twice_after_merge);
        state.counters["twice_after_retry"] = static_cast<double>(c.twice_after_retry);
        state.counters["answered_late"] = static_cast<double>(c.answered_late);
        state.counters["noticed"] = static_cast<double>(c.noticed);
        state.counters["cancelled"] = static_cast<double>(c.cancelled);
        state.counters["unclassified_after_cancel"] = static_cast<double>(c.unclassified_after_cancel);
        state.counters["lost"] = static_cast<double>(c.lost);
        state.counters["not_admitted"] = static_cast<double>(c.not_admitted);
        state.counters["mcp_peak"] = static_cast<double>(r.mcp.peak_servers);
        state.counters["mcp_peak_rss_mib"] = static_cast<double>(r.mcp.peak_rss_kib) / 1024.0;
        state.counters["sessions_at_mcp_peak"] = static_cast<double>(r.mcp.sessions_at_peak);
        soak_failed = soak_failed || r.failed();
    }
}

BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return soak_failed ? 1 : 0;
}
