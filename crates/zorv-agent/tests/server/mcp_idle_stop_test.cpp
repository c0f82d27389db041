// The stops of sessions' MCP servers through the session handlers, with the fake MCP server as a
// real child process and the manual clock: the server of a session without prompts, or of one no
// longer among the most recently used, ends, its tools stay offered and its next prompt starts it
// again before the turn; a session whose run is in flight keeps its server.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/agent/mcp/permission.hpp>
#include <zorv/agent/server/agent.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/testing/async_test.hpp>

#include <boost/json.hpp>

#include <map>

#include "support/mcp_fixtures.hpp"

namespace zorv::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ScratchDir;

struct TurnSeen {
    std::size_t running = 0;
    std::size_t offered = 0;
};

class IdleStop : public ::testing::Test {
protected:
    void SetUp() override {
        auto [t, r] = OutboundChannel::unbounded();
        tx = std::move(t);
        rx = std::move(r);
        state->clock = &clock;
        state->executor = rt.executor();
        state->config.model = "m";
        state->config.hints_enabled = false;
        state->permissions = create_permission_broker(1, 1s);
        // A prompt "hold" keeps its run open until released; every run notes what it found.
        state->hooks.run_turn = [this](std::vector<ContentBlock> prompt, TurnContext& ctx) -> asio::awaitable<RunOutcome> {
            TurnSeen seen{running_servers(*ctx.mcp), collect_available_tools(*ctx.mcp, ctx.tools).size()};
            {
                std::lock_guard lock(mutex);
                turns.push_back(seen);
            }
            if (!prompt.empty() && prompt[0].text == "hold") co_await release.wait();
            co_return StopReason::EndTurn;
        };
    }
    void TearDown() override {
        release.fire();
        if (idle) idle->cancel();
        std::lock_guard lock(state->store.mutex);
        state->store.sessions.clear();
    }

    std::string new_session(const ScratchDir& dir, const std::string& name) {
        json::array servers{json::object{{"name", name},
                                         {"command", testing::fake_mcp_server()},
                                         {"args", json::array{"--record", dir.record_dir(name)}}}};
        json::value params = json::object{{"cwd", "/tmp"}, {"mcpServers", std::move(servers)}};
        rt.block_on(handle_session_new(state, tx, json::value(1), std::move(params)));
        auto reply = rx.recv_blocking();
        return std::string(reply->at("result").at("sessionId").as_string());
    }
    platform::JoinHandle<void> prompt(const std::string& session, std::string text) {
        json::value params = json::object{{"sessionId", session},
                                          {"prompt", json::array{json::object{{"type", "text"}, {"text", text}}}}};
        return platform::spawn(rt.executor(), handle_session_prompt(state, tx, json::value(2), std::move(params), false));
    }
    std::size_t turns_seen() {
        std::lock_guard lock(mutex);
        return turns.size();
    }
    // Moves the clock a minute at a time, each tick of the idle stop given its effect.
    void pass_minutes(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(clock.wait_for_timers(1));
            clock.advance(1min);
            ASSERT_TRUE(zorv::testing::eventually([&] { return clock.pending_timers() >= 1; }));
        }
    }
    static long pid_of(const ScratchDir& dir, const std::string& name) { return std::stol(dir.read(name + "/pid")); }

    platform::Runtime rt{2};
    platform::ManualClock clock;
    std::shared_ptr<AgentState> state = std::make_shared<AgentState>();
    OutboundSender tx;
    OutboundReceiver rx;
    platform::Signal release;
    std::mutex mutex;
    std::vector<TurnSeen> turns;
    std::optional<platform::JoinHandle<void>> idle;
};

TEST_F(IdleStop, AnIdleSessionsServerEndsAndItsNextPromptStartsItAgain) {
    ScratchDir dir;
    const auto quiet = new_session(dir, "quiet");
    const auto busy = new_session(dir, "busy");
    const long quiet_pid = pid_of(dir, "quiet");
    const long busy_pid = pid_of(dir, "busy");
    idle.emplace(platform::spawn(rt.executor(), run_mcp_idle_stop(state)));

    auto held = prompt(busy, "hold");
    ASSERT_TRUE(zorv::testing::eventually([&] { return turns_seen() == 1; }));
    pass_minutes(9);
    EXPECT_TRUE(testing::process_alive(quiet_pid)) << "stopped before its time";
    pass_minutes(2);
    EXPECT_TRUE(testing::gone_within(quiet_pid, 20s));
    EXPECT_TRUE(testing::process_alive(busy_pid)) << "a session with a run in flight keeps its server";

    rt.block_on(prompt(quiet, "again").join());
    ASSERT_EQ(turns_seen(), 2u);
    EXPECT_EQ(turns[1].running, 1u) << "the server runs again before the turn";
    EXPECT_EQ(turns[1].offered, turns[0].offered);
    const long restarted = pid_of(dir, "quiet");
    EXPECT_NE(restarted, quiet_pid);
    EXPECT_TRUE(testing::process_alive(restarted));

    release.fire();
    rt.block_on(held.join());
}

// The same sessions seen through the recency bound, which needs no clock.
class RecentSessions : public IdleStop {
protected:
    // Sessions "s<first>" .. "s<last>", each with one server.
    void new_sessions(const ScratchDir& dir, int first, int last) {
        for (int i = first; i <= last; ++i) ids[i] = new_session(dir, "s" + std::to_string(i));
    }
    long pid(const ScratchDir& dir, int i) { return pid_of(dir, "s" + std::to_string(i)); }
    std::size_t servers_alive(const ScratchDir& dir) {
        std::size_t n = 0;
        for (const auto& [i, id] : ids) n += testing::process_alive(pid(dir, i));
        return n;
    }

    std::map<int, std::string> ids;
};

constexpr int kRecent = static_cast<int>(kRecentMcpSessions);

TEST_F(RecentSessions, TheLeastRecentlyUsedSessionLosesItsServerUntilItsNextPrompt) {
    ScratchDir dir;
    new_sessions(dir, 0, kRecent - 1);
    const long first_pid = pid(dir, 0);
    EXPECT_EQ(servers_alive(dir), kRecentMcpSessions);

    new_sessions(dir, kRecent, kRecent);
    EXPECT_TRUE(testing::gone_within(first_pid, 20s)) << "the oldest session's server outlived the bound";
    EXPECT_EQ(servers_alive(dir), kRecentMcpSessions);

    // The prompt makes s0 the most recent again: s1 is now the one beyond the bound.
    const long second_pid = pid(dir, 1);
    rt.block_on(prompt(ids[0], "again").join());
    ASSERT_EQ(turns_seen(), 1u);
    EXPECT_EQ(turns[0].running, 1u) << "the server runs again before the turn";
    {
        std::lock_guard lock(state->store.mutex);
        EXPECT_EQ(turns[0].offered, state->store.sessions.at(ids[0]).tools.size()) << "its tools stay offered";
    }
    EXPECT_NE(pid(dir, 0), first_pid);
    EXPECT_TRUE(testing::gone_within(second_pid, 20s));
    EXPECT_EQ(servers_alive(dir), kRecentMcpSessions);
}

TEST_F(RecentSessions, ASessionWithARunInFlightIsPassedOver) {
    ScratchDir dir;
    new_sessions(dir, 0, 0);
    auto held = prompt(ids[0], "hold");
    ASSERT_TRUE(zorv::testing::eventually([&] { return turns_seen() == 1; }));
    while (rx.try_recv()) {}  // the run's announcement, ahead of the sessions' replies

    // s0, now the least recently used, is beyond the bound but busy.
    new_sessions(dir, 1, kRecent);
    EXPECT_EQ(servers_alive(dir), kRecentMcpSessions + 1);
    const long next_pid = pid(dir, 1);
    new_sessions(dir, kRecent + 1, kRecent + 1);
    EXPECT_TRUE(testing::gone_within(next_pid, 20s)) << "the next least recently used session keeps its server";
    EXPECT_TRUE(testing::process_alive(pid(dir, 0)));
    EXPECT_EQ(servers_alive(dir), kRecentMcpSessions + 1);

    release.fire();
    rt.block_on(held.join());
}

}  // namespace
}  // namespace zorv::agent
