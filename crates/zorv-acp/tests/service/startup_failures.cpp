// Start-up with a failure at every step: the fake relay closes, drops, stalls or answers garbage at
// its n-th step (upgrade, AUTH, the NIP-11 and discovery requests, the REQ frames, ...), and the fake
// agent exits, closes its output, stalls or writes garbage at its n-th message (`initialize`). Each
// run, with an eager pool of one agent and its clock moved whenever it waits, either reaches
// `loop_started` (where the connection retries or goes on) and then stops in order, or ends with
// one of start-up's error texts; none hangs, and none leaves an agent process.
#include "support/service_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace testing;
using zorv::testing::FailAt;

constexpr std::string_view kStartUpErrors[] = {
    "relay connect error: ", "membership notification subscribe error: ", "observer control subscribe error: ",
    "channel discovery error: ", "all 1 agents failed to start — cannot continue"};

class StartupFailures : public ::testing::Test {
protected:
    pf::ManualClock clock{pf::system_clock().wall_now()};
    pf::Runtime rt{2};

    struct Run {
        bool started = false;
        std::optional<std::string> error;
        std::size_t relay_steps = 0;
        std::size_t agents = 0;
    };

    // Moves the clock on by half a second whenever the run has sat on a timer for a few real
    // milliseconds, until `done` holds or the real limit passes.
    bool drive(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
            if (!done() && clock.pending_timers() > 0) clock.advance(500ms);
        }
        return true;
    }

    Run run_once(std::string_view scenario, std::optional<FailAt> relay_failure) {
        auto options = bot_relay_options();
        options.clock = &clock;
        ServiceRig rig(scenario, options);
        rig.add_channels({kChannel1});
        if (relay_failure) rig.relay->fail_at(*relay_failure);
        ServiceDeps deps = test_deps(std::make_shared<ScriptedStartup>(), std::make_shared<ScriptedHooks>(), {}, &clock);
        deps.relay.clock = &clock;
        auto loop = start_loop(rt, rig.config({"--agents", "1"}), std::move(deps));

        Run out;
        auto started = loop.started.recv_branch();
        std::optional<std::optional<std::monostate>> fired;
        const bool settled = drive([&] {
            if (!fired) fired = started.try_take();
            return (fired && *fired) || loop.task.finished();
        });
        EXPECT_TRUE(settled) << "start-up hung";
        if (!settled) return out;
        out.started = fired && *fired;
        out.relay_steps = rig.relay->steps();
        if (out.started) loop.stop.send(true);
        EXPECT_TRUE(drive([&] { return loop.task.finished(); })) << "the stop hung";
        auto outcome = loop.task.join_blocking();
        EXPECT_TRUE(outcome.has_value());
        if (outcome && !*outcome) out.error = outcome->error().message;
        out.agents = rig.agents_started();
        EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids())) << "an agent outlived the run";
        return out;
    }

    static void expect_settled(const Run& run) {
        if (run.started) {
            EXPECT_FALSE(run.error) << *run.error;
            return;
        }
        ASSERT_TRUE(run.error) << "start-up neither started nor failed";
        EXPECT_TRUE(std::any_of(std::begin(kStartUpErrors), std::end(kStartUpErrors),
                                [&](std::string_view text) { return run.error->starts_with(text); }))
            << *run.error;
    }
};

TEST_F(StartupFailures, EveryRelayStepOfStartUp) {
    const Run clean = run_once(kIdleAgent, std::nullopt);
    ASSERT_TRUE(clean.started);
    ASSERT_GT(clean.relay_steps, 5u);
    std::size_t started = 0;
    for (std::size_t step = 1; step <= clean.relay_steps; ++step)
        for (const auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall, FailAt::Kind::Garbage}) {
            SCOPED_TRACE("relay step " + std::to_string(step) + " kind " + std::to_string(static_cast<int>(kind)));
            const Run run = run_once(kIdleAgent, FailAt{step, kind});
            expect_settled(run);
            EXPECT_EQ(run.agents, 1u);
            started += run.started;
        }
    // The connection's retries carry most failures through; a refused discovery ends start-up.
    EXPECT_GT(started, 0u);
}

TEST_F(StartupFailures, EveryMessageOfTheAgentsInitialize) {
    for (int step = 1; step <= 2; ++step)
        for (const char* action : {"exit", "close_stdout", "stall", "garbage"}) {
            SCOPED_TRACE("agent step " + std::to_string(step) + " " + action);
            const std::string scenario = R"({"grandchild": {"seconds": 300}, "failAt": {"step": )" + std::to_string(step) +
                                         R"(, "action": ")" + action + R"("}})";
            const Run run = run_once(scenario, std::nullopt);
            expect_settled(run);
            EXPECT_EQ(run.agents, 1u);
        }
}

}  // namespace
}  // namespace zorv::acp
