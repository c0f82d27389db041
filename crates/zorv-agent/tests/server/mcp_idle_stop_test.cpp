// The idle stop of sessions' MCP servers through the session handlers, with the fake MCP server
// as a real child process and the manual clock: the server of a session without prompts ends, its
// tools stay offered and its next prompt starts it again before the turn; a session whose run is
// in flight keeps its server.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/agent/mcp/permission.hpp>
#include <zorv/agent/server/agent.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/testing/async_test.hpp>

#include <boost/json.hpp>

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

}  // namespace
}  // namespace zorv::agent
