// Hook events on real fake-server processes; the hook time limit runs on a clock the test moves.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include "support/mcp_fixtures.hpp"

namespace zorv::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::fake_server;
using testing::ScratchDir;

// Selects only the named servers for a hook run, in the order given.
HookServers list_of(std::vector<std::string> names) { return HookServers{HookServers::Kind::List, std::move(names)}; }
// Selects every server; the name list is ignored for `Kind::All`.
const HookServers kAll{HookServers::Kind::All, {}};

// Starts real fake-server processes on a `ManualClock`, so hook time limits only expire when a
// test calls `clock_.advance`.
class McpHooksTest : public ::testing::Test {
protected:
    // One server per entry of `behaviors`: its `_Stop` tool (and an `echo`) behaves as given.
    void start(const std::vector<std::pair<std::string, json::object>>& behaviors) {
        std::vector<McpServerStdio> servers;
        for (const auto& [name, b] : behaviors) {
            // Each server offers `_Stop` and `echo`, runs the scripted behavior for `_Stop`, and
            // records what it receives under its own record directory, which `run_timing_out`
            // later reads.
            json::object scenario{{"tools", json::array{"_Stop", "echo"}},
                                  {"behaviors", json::object{{"_Stop", b}}},
                                  {"record", dir_.record_dir(name)}};
            servers.push_back(fake_server(name, testing::scenario_args(dir_, name, scenario)));
        }
        // Passing `clock_` is what lets the tests control the hook timeout; `manager_` is shared
        // with every later hook run.
        auto started = rt_.block_on(start_session_mcp_servers(config_, "/tmp", servers, clock_));
        ASSERT_TRUE(started) << started.error().message;
        manager_ = started->manager;
    }
    // Every hook call in these tests uses the `_Stop` event with empty arguments; only the server
    // selection varies.
    HookCallInput input(HookServers hooks) {
        HookCallInput in;
        in.manager = manager_;
        in.event = "_Stop";
        in.arguments = json::object{};
        in.hook_servers = std::move(hooks);
        return in;
    }
    std::vector<HookOutput> run(HookServers hooks) { return rt_.block_on(run_hooks(input(std::move(hooks)))); }
    // A run whose call to `server` times out: the limit passes on the test's clock once the server
    // has the call.
    std::vector<HookOutput> run_timing_out(HookServers hooks, const std::string& server) {
        // Counts the calls already recorded, so the wait below only succeeds on the call made by
        // this run.
        const std::size_t calls = testing::count_lines(dir_, server + "/received", "tools/call _Stop");
        // The run is spawned rather than blocked on, so the test thread stays free to move the
        // clock while the hook is pending.
        auto pending = platform::spawn(rt_.executor(), run_hooks(input(std::move(hooks))));
        EXPECT_TRUE(testing::wait_for_lines(dir_, server + "/received", "tools/call _Stop", calls + 1));
        // Advancing before the timeout timer exists would do nothing; waiting for one registered
        // timer makes the advance hit it.
        EXPECT_TRUE(clock_.wait_for_timers(1));
        // 2500 ms moves the clock past the hook limit; the timeout fires and the pending run
        // finishes.
        clock_.advance(2500ms);
        return rt_.block_on(pending.join());
    }
    std::size_t records(const std::string& message) { return logs_.find("zorv_agent::mcp", message).size(); }
    // Reads the manager's per-server count of consecutive hook timeouts under its mutex; a server
    // with no entry counts as 0.
    std::uint32_t streak(const std::string& server) {
        std::lock_guard lock(manager_->hook_timeouts_mutex);
        auto it = manager_->hook_timeouts.find(server);
        return it == manager_->hook_timeouts.end() ? 0 : it->second;
    }

    ScratchDir dir_;
    platform::Runtime rt_{4};
    // Shared with the manager through `start`, so advancing it affects the timers of every run.
    platform::ManualClock clock_;
    AgentConfig config_;
    std::shared_ptr<McpManager> manager_;
    // Captures log records for the test's lifetime; `records` counts matches on the
    // `zorv_agent::mcp` target.
    platform::log::CaptureSink logs_;
};

// Outputs follow the order of the list even though "late" answers 300 ms after "early". A
// whitespace-only answer and an `isError` answer are dropped, several text parts join with a
// newline (the trailing space is kept), and a listed name with no server ("nobody") is skipped.
TEST_F(McpHooksTest, OutputsInServerOrderWithoutBlankOrErrorAnswers) {
    start({{"late", json::object{{"text", "from late"}, {"delayMs", 300}}},
           {"early", json::object{{"text", "from early"}}},
           {"blank", json::object{{"text", " \n\t "}}},
           {"flagged", json::object{{"text", "not shown"}, {"isError", true}}},
           {"parts", json::object{{"texts", json::array{"one", "two "}}}},
           {"unlisted", json::object{{"text", "never asked"}}}});
    const std::vector<HookOutput> expected = {{"late", "from late"}, {"early", "from early"}, {"parts", "one\ntwo "}};
    EXPECT_EQ(run(list_of({"late", "early", "blank", "flagged", "parts", "nobody"})), expected);
    EXPECT_EQ(run(HookServers{}), std::vector<HookOutput>{});
    // With all servers selected, four answer: late, early, parts and unlisted; blank and flagged
    // still give nothing.
    EXPECT_EQ(run(kAll).size(), 4u);
    auto post_compact = input(kAll);
    // An event no server offers as a tool yields no outputs rather than an error.
    post_compact.event = "_PostCompact";  // offered by nobody
    EXPECT_EQ(rt_.block_on(run_hooks(post_compact)), std::vector<HookOutput>{});
}

TEST_F(McpHooksTest, SecondConsecutiveTimeoutKillsTheServer) {
    start({{"s", json::object{{"hang", true}}}});
    EXPECT_EQ(run_timing_out(kAll, "s"), std::vector<HookOutput>{});
    // The first timeout is only logged, with the count out of 2, and the server keeps running.
    EXPECT_EQ(records("hook: server 's' timed out (1/2)"), 1u);
    EXPECT_TRUE(manager_->servers[0]->load()->running());
    EXPECT_EQ(run_timing_out(kAll, "s"), std::vector<HookOutput>{});
    // The second consecutive timeout kills the server, marks it dead with the reason checked
    // below, and clears its streak to 0.
    EXPECT_EQ(records("hook: killing server 's' after 2 consecutive timeouts"), 1u);
    const auto* dead = manager_->servers[0]->load()->dead();
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->last_error, "hook timeout (consecutive)");
    EXPECT_EQ(streak("s"), 0u);
    // Recovering: the call fails at once, which neither counts nor ends a streak.
    {
        std::lock_guard lock(manager_->hook_timeouts_mutex);
        // The streak is set by hand so that the test can see whether the run against the dead
        // server changes it.
        manager_->hook_timeouts["s"] = 1;
    }
    EXPECT_EQ(run(kAll), std::vector<HookOutput>{});
    EXPECT_EQ(streak("s"), 1u);
}

// The server hangs, then answers "ok", then hangs again. The answer in between resets the streak,
// so the second timeout is again logged as 1/2 and nothing is killed.
TEST_F(McpHooksTest, AnAnswerEndsTheStreak) {
    json::object sequence{{"sequence", json::array{json::object{{"hang", true}}, json::object{{"text", "ok"}},
                                                   json::object{{"hang", true}}}}};
    start({{"s", sequence}});
    EXPECT_EQ(run_timing_out(kAll, "s"), std::vector<HookOutput>{});
    EXPECT_EQ(run(kAll), (std::vector<HookOutput>{{"s", "ok"}}));
    EXPECT_EQ(run_timing_out(kAll, "s"), std::vector<HookOutput>{});
    EXPECT_EQ(records("hook: server 's' timed out (1/2)"), 2u);
    EXPECT_EQ(records("hook: killing server 's' after 2 consecutive timeouts"), 0u);
    EXPECT_TRUE(manager_->servers[0]->load()->running());
}

}  // namespace
}  // namespace zorv::agent
