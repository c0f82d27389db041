// MCP tool calls: `tools/call` round trips through the client against the fake MCP server with a
// small result, and one call whose 5 MiB text goes through the result conversion at the default
// budgets (8 MiB total, 50 KiB text).
#include <benchmark/benchmark.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>

#include <filesystem>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;
namespace mcp = zorv::platform::mcp;
using namespace zorv;

constexpr std::uint64_t kTotalBudget = 8388608;
constexpr std::uint64_t kTextBudget = 51200;
constexpr std::size_t kFiveMiB = 5 * 1024 * 1024;

// The fake server in the same build tree as this benchmark.
std::string fake_server_path() {
    // The two parent_path steps go from the benchmark binary up past its directory, so the server
    // is found from the build tree's root; read_symlink throws if /proc/self/exe cannot be read.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "testing/fake-mcp-server/fake_mcp_server").string();
}

void BM_ToolCallRoundTrip(benchmark::State& state) {
    const std::string server = fake_server_path();
    // A missing server skips the benchmark instead of failing the run.
    if (!std::filesystem::exists(server)) {
        state.SkipWithError("fake_mcp_server not built");
        return;
    }
    platform::Runtime rt(2);
    // The whole timing loop runs inside this one coroutine, so each round is a co_await of a real
    // request to the spawned process.
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        platform::SpawnOptions options;
        options.program = server;
        auto client = mcp::Client::spawn(co_await boost::asio::this_coro::executor, options);
        // call_tool is only reached after initialize has succeeded.
        if (!client || !co_await (*client)->initialize()) {
            state.SkipWithError("fake_mcp_server did not start");
            co_return;
        }
        for (auto _ : state) {
            json::object args{{"path", "/tmp/a"}};
            auto r = co_await (*client)->call_tool("echo", std::move(args));
            // A failed call marks the benchmark as errored but does not leave the loop.
            if (!r) state.SkipWithError(mcp::to_string(r.error()).c_str());
        }
    });
    state.SetItemsProcessed(state.iterations());
}
// Real time, because most of a round is spent waiting on the server process rather than on this
// thread's processor.
BENCHMARK(BM_ToolCallRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConvertFiveMiBText(benchmark::State& state) {
    // Built once, outside the loop: 5 MiB of text, far over the 50 KiB text budget.
    const json::array content{json::object{{"type", "text"}, {"text", std::string(kFiveMiB, 'b')}}};
    for (auto _ : state) {
        auto parts = agent::convert_tool_content(content, kTotalBudget, kTextBudget);
        benchmark::DoNotOptimize(parts);
    }
    // Counts the 5 MiB input of each round, not the size of what the conversion returns.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiveMiB));
}
BENCHMARK(BM_ConvertFiveMiBText)->Unit(benchmark::kMillisecond);

// The whole call: request, a 5 MiB answer line, parsing and conversion.
void BM_CallReturningFiveMiBText(benchmark::State& state) {
    const std::string server = fake_server_path();
    if (!std::filesystem::exists(server)) {
        state.SkipWithError("fake_mcp_server not built");
        return;
    }
    platform::Runtime rt(2);
    agent::AgentConfig config;
    const std::vector<agent::McpServerStdio> servers{agent::McpServerStdio{"s", server, {"--tools", "big"}, {}}};
    // The session and its server start once, so start-up stays out of the rounds.
    auto started = rt.block_on(agent::start_session_mcp_servers(config, "/tmp", servers, platform::system_clock()));
    if (!started) {
        state.SkipWithError(started.error().message.c_str());
        return;
    }
    // Its value stays false, since nothing here sends on never_tx.
    auto [never_tx, never] = platform::Watch<bool>::make(false);
    for (auto _ : state) {
        // The tool is addressed by the server's name "s" joined to "big" with two underscores.
        auto r = rt.block_on(agent::call_mcp_tool(started->manager, "s__big", json::object{{"bytes", kFiveMiB}}, "bench",
                                                  kTotalBudget, kTextBudget, never));
        if (!r) state.SkipWithError(agent::fmt_agent_error(r.error()).c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CallReturningFiveMiBText)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
