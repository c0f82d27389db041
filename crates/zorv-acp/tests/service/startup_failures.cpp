// Start-up with a failure at every step: the fake relay closes, drops, stalls or answers garbage at
// its n-th step (upgrade, AUTH, the NIP-11 and discovery requests, the REQ frames, ...), and the fake
// agent exits, closes its output, stalls or writes garbage at its n-th message (`initialize`). Each
// run, with an eager pool of one agent and its clock moved whenever it waits, either reaches
// `loop_started` (where the connection retries or goes on) and then stops in order, or ends with
// one of start-up's error texts; none hangs, and none leaves an agent process. Then the two
// subscriptions start-up asks for: refused by the relay they are asked for again and start-up goes
// on; only a connection task that is gone ends start-up with the subscription's error.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    bool drive(const std::function<bool()>& done) { return test::drive(clock, done, 500ms, 120s); }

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
            // A start-up that fails may kill its agent before the agent has recorded its start (the
            // clock runs ahead of a loaded machine), so only a loop that started must show it.
            if (run.started) EXPECT_EQ(run.agents, 1u);
            else EXPECT_LE(run.agents, 1u) << (run.error ? *run.error : "");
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

std::size_t reqs_of(const FakeRelay& relay, std::string_view subscription) {
    std::size_t n = 0;
    for (const auto& t : relay.texts("REQ"))
        if (t.starts_with(R"(["REQ",")" + std::string(subscription) + "\"")) ++n;
    return n;
}

// The relay refuses the membership subscription with a plain error and the owner-control one as an
// authentication fault: the first is asked again on the same connection, the second after a new
// connection, and the start-up reaches the loop without either subscription's error.
TEST(StartupSubscriptions, RefusedSubscriptionsAreAskedAgainAndStartUpGoesOn) {
    pf::ManualClock clock = clock_at_now();
    ServiceRig rig(kIdleAgent, bot_relay_options(clock));
    rig.add_channels({kChannel1});
    rig.relay->refuse_req_for_kind(44100, "error: not now", 1);
    rig.relay->refuse_req_for_kind(24200, "auth-required: again", 1);
    pf::log::CaptureSink logs;
    pf::Runtime rt{2};
    auto deps = test_deps(std::make_shared<ScriptedStartup>(), std::make_shared<ScriptedHooks>(), {}, &clock);
    auto loop = start_loop(rt, rig.config({"--lazy-pool", "--relay-observer", "--agent-owner", test::key_of('b').public_key().to_hex()}),
                           std::move(deps));
    auto started = loop.started.recv_branch();
    std::optional<std::optional<std::monostate>> fired;
    ASSERT_TRUE(test::drive(clock, [&] {
        if (!fired) fired = started.try_take();
        return (fired && *fired) || loop.task.finished();
    }));
    ASSERT_TRUE(fired && *fired) << "start-up ended without starting the loop";
    ASSERT_TRUE(test::drive(clock, [&] {
        return rig.relay->connections() >= 2 && reqs_of(*rig.relay, "membership-notif") >= 3 &&
               reqs_of(*rig.relay, "agent-observer-control") >= 2;
    }));
    EXPECT_TRUE(test::logged(logs, "subscription membership-notif closed by relay: error: not now"));
    EXPECT_TRUE(test::logged(logs, "subscription agent-observer-control closed by relay: auth-required: again "
                                   "[auth error — reconnect required]"));
    EXPECT_TRUE(loop.stop_and_wait(clock).has_value());
}

// Nothing a relay answers ends the connection task; when it is gone all the same (here the token
// refresh hook shuts it down while the relay holds back its answer to the NIP-11 request of the
// step before), start-up ends with the membership subscription's error.
TEST(StartupSubscriptions, AConnectionTaskGoneBeforeTheMembershipStepEndsStartUp) {
    pf::ManualClock clock = clock_at_now();
    ServiceRig rig(kIdleAgent, token_relay_options({"tok-1"}));
    rig.add_channels({kChannel1});
    std::atomic<bool> gone{false};
    // The task ends without the relay's help (its close frame is only queued), so holding the
    // relay's one thread here holds nothing the task waits for.
    rig.relay->set_http_handler([&gone](const zorv::testing::RelayHttpRequest& request) {
        if (request.target == "/") zorv::testing::eventually([&] { return gone.load(); }, 60s);
        return zorv::testing::RelayHttpAnswer{};
    });
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->token_refresh = [&gone](RelayCommandSender commands) -> boost::asio::awaitable<void> {
        (void)co_await commands.send(RelayCommand(relay_cmd::Shutdown{}));
        // Commands queued behind the shutdown are never run, so probing with them changes nothing;
        // the queue refuses them once the task has dropped it.
        auto pause = std::chrono::milliseconds(1);
        while (commands.try_send(RelayCommand(relay_cmd::SetStartupWatermark{0}))) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
            co_await timer.async_wait(boost::asio::use_awaitable);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
        gone = true;
    };
    Config config = rig.config({"--lazy-pool"});
    use_bot_token(config, "tok-1");
    pf::Runtime rt{2};
    auto loop = start_loop(rt, std::move(config), test_deps(std::make_shared<ScriptedStartup>(), hooks, {}, &clock));
    ASSERT_TRUE(zorv::testing::eventually([&] { return gone.load(); }, 60s));
    ASSERT_TRUE(test::drive(clock, [&] { return loop.task.finished(); }));
    const auto result = loop.result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "membership notification subscribe error: Connection closed");
    EXPECT_FALSE(loop.wait_started(1ms));
}

}  // namespace
}  // namespace zorv::acp
