// The running service under a burst it cannot get through quickly (the fake relay on loopback, a
// fake agent as a real child process, the manual clock): the presence refresh that falls due
// meanwhile goes out before the rest of the burst.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <zorv/testing/async_test.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;
using namespace std::chrono_literals;

std::size_t profile_queries(const FakeRelay& relay) {
    std::size_t n = 0;
    for (const auto& r : relay.http_requests())
        if (r.target == "/query" && r.body.find(R"("kinds":[0])") != std::string::npos) ++n;
    return n;
}

// Under owner-only every stranger's message waits for the sibling check of its author, which the
// relay holds until the check's own limit (on the manual clock) gives up: the loop is busy with
// the burst for as long as the clock stands still.
TEST(BusyLoop, APresenceRefreshThatFallsDueMidBurstGoesOutBeforeTheRest) {
    pf::ManualClock clock = clock_at_now();
    ServiceRig rig("{}", bot_relay_options(clock));
    rig.add_channels({kChannel1});
    rig.relay->script_http(zorv::testing::HttpMatch{"/query", 0u, std::nullopt}, 100, zorv::testing::HttpScript::held());
    const auto owner = test::key_of('a');
    Config config = make_config({"--relay-url", rig.relay->ws_url(), "--agent-command", kFakeAgent, "--agents", "1",
                                 "--respond-to", "owner-only", "--agent-owner", owner.public_key().to_hex()});
    config.agent_env.emplace_back("FAKE_ACP_SCENARIO", rig.scenario_path);
    config.agent_env.emplace_back("FAKE_ACP_LOG", rig.log_path);
    pf::Runtime rt{3};
    LoopRun run = start_loop(rt, config, test_deps(std::make_shared<ScriptedStartup>(), std::make_shared<ScriptedHooks>(), {},
                                                   &clock));
    ASSERT_TRUE(run.wait_started());
    ASSERT_TRUE(eventually([&] { return !rig.relay->live_subscriptions().empty(); }, 60s));
    ASSERT_TRUE(eventually([&] { return rig.published(20001).size() == 1; }, 60s));

    for (char who : {'1', '2', '3'})
        rig.relay->add_event(test::make_event(9, pf::unix_seconds(clock), {{"h", kChannel1.to_string()}, {"p", kPub1}},
                                              "from a stranger", test::key_of(who)));
    ASSERT_TRUE(eventually([&] { return profile_queries(*rig.relay) == 1; }, 60s));
    // The first check gives up, and the presence refresh is due with the next two still waiting.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(60s);
    ASSERT_TRUE(eventually([&] { return profile_queries(*rig.relay) == 2; }, 60s));
    EXPECT_TRUE(eventually([&] { return rig.published(20001).size() == 2; }, 30s)) << "presence held off by the burst";
    EXPECT_EQ(rig.published(20001).back().content, "online");
    ASSERT_TRUE(run.stop_and_wait(clock).has_value());
}

}  // namespace
}  // namespace zorv::acp
