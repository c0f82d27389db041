// zorv_agent over its standard streams: start-up to the `initialize` answer, `session/new` round
// trips, and the writer's sorted serialization of a streamed chunk.
#include <benchmark/benchmark.h>

#include <zorv/agent/stdio.hpp>
#include <zorv/agent/wire.hpp>
#include <zorv/platform/async.hpp>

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

// Cutting frames out of input chunks: `lines` frames of `bytes` bytes each, fed in 8192-byte reads.
void BM_ReadFrames(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto lines = static_cast<std::size_t>(state.range(1));
    std::string input;
    for (std::size_t i = 0; i < lines; ++i) input += std::string(bytes - 1, 'x') + "\n";
    zorv::platform::Runtime rt{1};
    for (auto _ : state) {
        auto [tx, rx] = zorv::agent::InputChannel::unbounded();
        for (std::size_t at = 0; at < input.size(); at += zorv::agent::kReadBufferBytes)
            (void)tx.try_send(zorv::agent::InputChunk{input.substr(at, zorv::agent::kReadBufferBytes), std::nullopt});
        { auto drop = std::move(tx); }
        zorv::agent::FrameReader reader(std::move(rx), 4194304);
        const std::size_t n = rt.block_on([&]() -> boost::asio::awaitable<std::size_t> {
            std::size_t count = 0;
            for (;;) {
                auto f = co_await reader.read_frame();
                if (!f || !*f) break;
                ++count;
            }
            co_return count;
        });
        if (n != lines) state.SkipWithError("frame count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ReadFrames)->Args({4194304, 1})->Args({200, 100000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
