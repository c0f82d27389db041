// One channel message's road through the running service: the fake relay on loopback, a fake agent
// as a real child process, admission's own gate, the real queue, dispatch and turn runner, and the
// manual clock moved step by step. The reaction, the prompt at the agent, typing while the turn
// runs, the agent back in its slot for the next message, and nothing left after the stop.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <zorv/testing/async_test.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;
using namespace std::chrono_literals;

// Each prompt waits for its release file (road-release-<n>, n from 1) before it ends its turn.
std::string road_scenario(const std::string& dir) {
    return fmt::format(R"({{"grandchild": {{"seconds": 300}},
        "prompts": [{{"steps": [{{"waitFile": "{0}/road-release-1"}}], "stopReason": "end_turn"}},
                    {{"steps": [{{"waitFile": "{0}/road-release-2"}}], "stopReason": "end_turn"}}]}})",
                       dir);
}

std::size_t road_prompts(const ServiceRig& rig) {
    std::size_t n = 0;
    for (const auto& line : received_lines(rig.log_path))
        if (line.find("\"method\":\"session/prompt\"") != std::string::npos) ++n;
    return n;
}

const std::string kRoadRoot(64, 'a');
const std::string kRoadParent(64, 'b');

// A reply in a thread of the channel, naming the bot.
nostr::Event road_message(std::string content, std::int64_t at) {
    return test::make_event(9, at,
                            {{"h", kChannel1.to_string()}, {"p", kPub1}, {"e", kRoadRoot, "", "root"},
                             {"e", kRoadParent, "", "reply"}},
                            std::move(content));
}

TEST(LoopRoad, AChannelMessageGetsItsReactionPromptTypingAndTheAgentBack) {
    TempDir release;
    ServiceRig rig(road_scenario(release.path().string()));
    rig.add_channels({kChannel1});
    pf::ManualClock clock{
        std::chrono::time_point_cast<pf::Clock::wall_time_point::duration>(std::chrono::system_clock::now())};
    pf::Runtime rt{3};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    auto startup = std::make_shared<ScriptedStartup>();
    auto hooks = std::make_shared<ScriptedHooks>();
    LoopRun run = start_loop(rt, rig.config({"--agents", "1"}), test_deps(startup, hooks, {}, &clock));
    ASSERT_TRUE(run.wait_started());
    ASSERT_TRUE(rig.wait_agents(1));
    ASSERT_TRUE(eventually([&] { return !rig.relay->live_subscriptions().empty(); }));
    const auto now = pf::unix_seconds(clock);

    auto first = road_message("please look", now);
    rig.relay->add_event(first);
    ASSERT_TRUE(eventually([&] { return road_prompts(rig) == 1; }, 60s)) << pending_waits(clock);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : rig.relay->stored_events())
            if (e.kind == 7 && !e.tags.empty()) return true;
        return false;
    }));

    // While the turn runs, one indicator every 3 s, pointing at the message.
    for (int tick = 1; tick <= 2; ++tick) {
        clock.advance(3s);
        ASSERT_TRUE(eventually([&] { return rig.published(20002).size() >= static_cast<std::size_t>(tick); }));
    }
    const auto typing = rig.published(20002);
    ASSERT_FALSE(typing.empty());
    for (const auto& indicator : typing) {
        ASSERT_EQ(indicator.tags.size(), 3u);
        EXPECT_EQ(indicator.tags[0], (nostr::Tag{"h", kChannel1.to_string()}));
        EXPECT_EQ(indicator.tags[1].at(1), kRoadRoot);
        EXPECT_EQ(indicator.tags[2].at(1), kRoadParent);
        EXPECT_EQ(indicator.pubkey.to_hex(), kPub1);
    }

    // The turn ends; the same agent takes the next message, and typing for the first stops.
    std::ofstream(release.path() / "road-release-1") << "go";
    rig.relay->add_event(road_message("and this", now + 1));
    ASSERT_TRUE(eventually([&] { return road_prompts(rig) == 2; }, 60s)) << pending_waits(clock);
    EXPECT_EQ(rig.agents_started(), 1u);

    std::ofstream(release.path() / "road-release-2") << "go";
    const auto pids = rig.agent_pids();
    ASSERT_TRUE(run.stop_and_wait().has_value());
    for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 30s)) << pid;
    EXPECT_TRUE(logs.contains(log::Level::Info, "zorv_acp", "shutting down"));
}

}  // namespace
}  // namespace zorv::acp
