// The fast path of the Databricks OAuth token: `oauth_access_token` with a usable token held, from
// 8 concurrent tasks on an 8-thread runtime (no lock file contention from other processes, no
// network). Reports calls per second and the latency of one call as a task sees it.
#include <benchmark/benchmark.h>

#include <zorv/agent/auth/auth.hpp>
#include <zorv/platform/async.hpp>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using namespace zorv;

constexpr int kTasks = 8;
constexpr int kCallsPerTask = 2000;

class NoBrowser final : public agent::InteractionHandler {
public:
    std::expected<void, std::string> open_browser(const std::string&) override { return std::unexpected(std::string("none")); }
};

void BM_OAuthFastPath(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-bench-auth-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path dir(pattern);
    auto session = agent::new_oauth_session_without_origin(agent::databricks_oauth_config("https://ws.invalid", dir),
                                                           std::make_shared<NoBrowser>(), std::chrono::seconds(30));
    if (!session) {
        state.SkipWithError(session.error().message.c_str());
        return;
    }
    agent::TokenReply held;
    held.access_token = platform::SecretString(std::string_view("bench-access-token"));
    held.refresh_token = platform::SecretString(std::string_view("bench-refresh-token"));
    (*session)->token = held;

    platform::Runtime rt(kTasks);
    std::int64_t failures = 0;
    for (auto _ : state) {
        std::vector<platform::JoinHandle<int>> tasks;
        for (int t = 0; t < kTasks; ++t) {
            tasks.push_back(platform::spawn(rt.executor(), [s = *session]() -> boost::asio::awaitable<int> {
                int failed = 0;
                for (int i = 0; i < kCallsPerTask; ++i) {
                    auto token = co_await agent::oauth_access_token(s, std::nullopt, agent::AttemptIntent::Headless);
                    if (!token) ++failed;
                }
                co_return failed;
            }));
        }
        for (auto& t : tasks) failures += *t.join_blocking();
    }
    if (failures > 0) state.SkipWithError("an acquisition failed");
    const auto calls = state.iterations() * kTasks * kCallsPerTask;
    state.SetItemsProcessed(calls);
    state.counters["calls_per_task"] = kCallsPerTask;
    // Each task makes its calls one after another: its latency per call is the round's time over them.
    state.counters["latency_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCallsPerTask,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_OAuthFastPath)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
