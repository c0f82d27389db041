// One channel message's road through the running service: the fake relay on loopback, a fake agent
// as a real child process, admission's own gate, the real queue, dispatch and turn runner, and the
// manual clock moved step by step. The reaction, the prompt at the agent, typing while the turn
// runs, the agent back in its slot for the next message, and nothing left after the stop; then the
// same road with the relay or the agent failing at each of its steps.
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
    pf::ManualClock clock = clock_at_now();
    ServiceRig rig(road_scenario(release.path().string()), bot_relay_options(clock));
    rig.add_channels({kChannel1});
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
    ASSERT_TRUE(eventually([&] { return agent_prompts(rig).size() == 1; }, 60s)) << pending_waits(clock);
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
    ASSERT_TRUE(eventually([&] { return agent_prompts(rig).size() == 2; }, 60s)) << pending_waits(clock);
    EXPECT_EQ(rig.agents_started(), 1u);

    std::ofstream(release.path() / "road-release-2") << "go";
    const auto pids = rig.agent_pids();
    ASSERT_TRUE(run.stop_and_wait(clock).has_value());
    for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 30s)) << pid;
    EXPECT_TRUE(logs.contains(log::Level::Info, "zorv_acp", "shutting down"));
}


// ---- one message's road with a failure at each of its steps ----

using zorv::testing::FailAt;

// Where the failure is injected: the relay's n-th frame or request, or the first agent's n-th message.
struct RoadFailure {
    bool at_relay = true;
    FailAt::Kind relay_kind = FailAt::Kind::Drop;
    std::string agent_action;
    std::size_t step = 0;  // 0: no failure
    std::string label() const {
        if (step == 0) return "clean";
        return at_relay ? fmt::format("relay kind {} at step {}", static_cast<int>(relay_kind), step)
                        : fmt::format("agent {} at step {}", agent_action, step);
    }
};

struct RoadResult {
    std::size_t relay_ready = 0, relay_done = 0;  // relay steps once listening, and once the message settled
    std::size_t agent_ready = 0, agent_done = 0;  // agent messages (lines read, doubled for the answers)
};

// Only the first agent started carries the failure; its replacements run clean.
std::string road_fail_scenario(const std::string& dir, const RoadFailure& f) {
    if (f.at_relay || f.step == 0) return R"({"grandchild": {"seconds": 300}})";
    return fmt::format(R"({{"perStart": {{"counter": "{}/road-starts", "scenarios": [
        {{"grandchild": {{"seconds": 300}}, "failAt": {{"step": {}, "action": "{}"}}}},
        {{"grandchild": {{"seconds": 300}}}}]}}}})",
                       dir, f.step, f.agent_action);
}

std::size_t road_agent_steps(const ServiceRig& rig) { return 2 * received_lines(rig.log_path).size(); }

// The best-effort relay calls of a turn, whose failures are logged at debug level.
constexpr std::string_view kBestEffortFailures[] = {"reaction add", "reaction remove", "channel info fetch",
                                                    "project home fetch", "prompt profile lookup", "goal tree"};

// Runs one channel message through the service with `failure` armed, moving the manual clock a
// second at a time until the message settled, and checks that it ended in exactly one turn that
// ended "ok" or in its dead-letter notice, that the failure, when it struck, was reported, and that no
// agent is left.
RoadResult road_run_with(const RoadFailure& failure) {
    SCOPED_TRACE(failure.label());
    RoadResult out;
    TempDir scratch;
    pf::ManualClock clock = clock_at_now();
    ServiceRig rig(road_fail_scenario(scratch.path().string(), failure), bot_relay_options(clock));
    rig.add_channels({kChannel1});
    pf::Runtime rt{3};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    auto startup = std::make_shared<ScriptedStartup>();
    auto hooks = std::make_shared<ScriptedHooks>();
    LoopRun run = start_loop(rt, rig.config({"--agents", "1", "--dedup", "queue", "--max-turn-duration", "60",
                                                  "--idle-timeout", "30"}), test_deps(startup, hooks, {}, &clock));
    EXPECT_TRUE(run.wait_started());
    EXPECT_TRUE(eventually([&] { return rig.agents_started() >= 1 && !rig.relay->live_subscriptions().empty(); }, 60s));
    out.relay_ready = rig.relay->steps();
    out.agent_ready = road_agent_steps(rig);
    // Only what the failure and the road bring is looked at.
    logs.clear();
    if (failure.step != 0 && failure.at_relay) rig.relay->fail_at(FailAt{failure.step, failure.relay_kind});

    auto ok_turns = [&] {
        std::size_t n = 0;
        for (const auto& r : logs.records())
            if (r.message.find("turn complete for") != std::string::npos && r.message.ends_with(": end_turn")) ++n;
        return n;
    };
    auto notices = [&] {
        std::size_t n = 0;
        for (const auto& e : rig.relay->stored_events())
            if (e.kind == 9 && e.pubkey.to_hex() == kPub1 && e.content.find("⚠️") != std::string::npos) ++n;
        return n;
    };
    auto settled = [&] { return ok_turns() + notices() >= 1; };

    rig.relay->add_event(road_message("please look", pf::unix_seconds(clock)));
    // Backoffs, reconnects and respawns wait on the manual clock: a second at a time, each given
    // its effect before the next, for at most ten minutes of the service's time.
    for (int second = 0; second < 600 && !settled(); ++second) {
        eventually(settled, 50ms);
        if (!settled()) clock.advance(1s);
    }
    EXPECT_TRUE(eventually(settled, 30s)) << pending_waits(clock);
    // A replay after a reconnect or a respawn must not bring a second turn.
    for (int second = 0; second < 30; ++second) {
        clock.advance(1s);
        eventually([] { return false; }, 20ms);
    }
    EXPECT_EQ(ok_turns() + notices(), 1u) << "ok turns " << ok_turns() << ", notices " << notices();
    out.relay_done = rig.relay->steps();
    out.agent_done = road_agent_steps(rig);

    // An agent's failure is reported as a warning or error.
    if (!failure.at_relay && failure.step != 0 && !rig.agent_records("fail").empty()) {
        bool reported = false;
        for (const auto& r : logs.records()) reported |= r.level <= log::Level::Warn;
        EXPECT_TRUE(reported) << "no warning or error for the agent's failure";
    }

    if (failure.step == 0) {
        std::size_t warnings = 0;
        for (const auto& r : logs.records()) warnings += r.level <= log::Level::Warn;
        EXPECT_EQ(warnings, 0u) << "a clean road must not warn, or a warning proves nothing below";
    }
    // A relay failure that struck is reported: a warning or error, a notice, or the debug record
    // of a best-effort call (reactions, channel information, projects, profiles, a repeated goal
    // fetch), each naming what failed. A relay that stalls after the road settled is found by the
    // keep-alive, which may need a few more minutes of the service's time on a loaded machine (each
    // ping is armed from the moment the late task got to it).
    if (failure.at_relay && failure.step != 0 && !rig.relay->failure_pending()) {
        auto reported = [&] {
            if (notices() > 0) return true;
            for (const auto& r : logs.records()) {
                if (r.level <= log::Level::Warn) return true;
                for (std::string_view named : kBestEffortFailures)
                    if (r.message.starts_with(named) && (r.message.find("failed") != std::string::npos ||
                                                         r.message.find("timed out") != std::string::npos))
                        return true;
            }
            return false;
        };
        for (int second = 0; second < 300 && !reported(); ++second) {
            clock.advance(1s);
            eventually(reported, 20ms);
        }
        EXPECT_TRUE(eventually(reported, 30s)) << "no record of the relay's failure";
    }

    const auto pids = rig.agent_pids();
    EXPECT_TRUE(run.stop_and_wait(clock).has_value());
    for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 30s)) << pid;
    return out;
}

// The relay closes, drops, stalls or sends garbage at each step of the road: one test per kind, so
// that each stays well inside ctest's limit on a small machine.
class LoopRoadRelayFailure : public ::testing::TestWithParam<FailAt::Kind> {};

TEST_P(LoopRoadRelayFailure, AtAnyStepOfTheRoadEndsInOneTurnOrItsNotice) {
    const RoadResult clean = road_run_with({});
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_GT(clean.relay_done, clean.relay_ready);
    for (std::size_t step = clean.relay_ready + 1; step <= clean.relay_done; ++step)
        road_run_with({true, GetParam(), "", step});
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoopRoadRelayFailure,
                         ::testing::Values(FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall,
                                           FailAt::Kind::Garbage));

// The first agent exits, closes its output, stalls or writes garbage at each message of the road.
TEST(LoopRoad, AnAgentFailureAtAnyStepOfTheRoadEndsInOneTurnOrItsNotice) {
    const RoadResult clean = road_run_with({});
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_GT(clean.agent_done, clean.agent_ready);
    for (std::size_t step = clean.agent_ready + 1; step <= clean.agent_done; ++step)
        for (const char* action : {"exit", "close_stdout", "stall", "garbage"})
            road_run_with({false, FailAt::Kind::Drop, action, step});
}

}  // namespace
}  // namespace zorv::acp
