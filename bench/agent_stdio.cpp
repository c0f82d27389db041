// zorv_agent over its standard streams: start-up to the `initialize` answer, `session/new` round
// trips, and the writer's sorted serialization of a streamed chunk.
#include <benchmark/benchmark.h>

#include <zorv/agent/wire.hpp>

#include <filesystem>

#include <boost/json.hpp>

#ifndef ZORV_BINARY_DIR
#define ZORV_BINARY_DIR ""
#endif
#include "../crates/zorv-agent/tests/support/agent_process.hpp"

namespace {

using zorv::agent::testing::AgentProcess;
using zorv::agent::testing::base_env;

// The agent next to this benchmark in the same build tree.
std::string agent_path() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "crates/zorv-agent/zorv_agent").string();
}

void BM_StartupToInitializeAnswer(benchmark::State& state) {
    const std::string bin = agent_path();
    if (!std::filesystem::exists(bin)) {
        state.SkipWithError("zorv_agent not built");
        return;
    }
    for (auto _ : state) {
        AgentProcess p(bin, base_env());
        p.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
        auto line = p.read_line();
        if (!line) state.SkipWithError("no initialize answer");
        state.PauseTiming();
        p.close_stdin();
        p.wait_exit();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartupToInitializeAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionNewRoundTrip(benchmark::State& state) {
    const std::string bin = agent_path();
    if (!std::filesystem::exists(bin)) {
        state.SkipWithError("zorv_agent not built");
        return;
    }
    AgentProcess p(bin, base_env());
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp"}})";
    for (auto _ : state) {
        p.send(request);
        if (!p.read_line()) state.SkipWithError("no session/new answer");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionNewRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SerializeMessageChunk(benchmark::State& state) {
    namespace json = boost::json;
    const json::value update = zorv::agent::build_session_update(
        "ses_0123456789abcdef",
        json::object{{"sessionUpdate", "agent_message_chunk"},
                     {"messageId", "run_0123456789abcdef-message-1"},
                     {"content", json::object{{"type", "text"}, {"text", std::string(200, 'x')}}}});
    for (auto _ : state) benchmark::DoNotOptimize(zorv::agent::serialize_sorted(update));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeMessageChunk);

}  // namespace
