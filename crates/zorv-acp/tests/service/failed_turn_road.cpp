// What a turn that does not end well does to its messages, through the running service (the fake
// relay on loopback, a fake agent as a real child process, the manual clock): a prompt the agent
// refuses as invalid settles the event that caused it at once, with its notice, and its neighbours
// go on; a message steered into a turn that then fails comes back with the turn's batch, and one
// steered into a turn that is then stopped to merge a later message comes back with the merge.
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

bool fail_holds(const std::string& prompt, const nostr::Event& e) {
    return prompt.find("Event ID: " + e.id.to_hex()) != std::string::npos;
}

struct FailRoad {
    FailRoad(std::string scenario, std::vector<std::string> extra = {})
        : clock(clock_at_now()),
          rig(std::move(scenario), bot_relay_options(clock)) {
        rig.add_channels({kChannel1});
        std::vector<std::string> args{"--agents", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        run.emplace(start_loop(rt, rig.config(args), test_deps(std::make_shared<ScriptedStartup>(),
                                                              std::make_shared<ScriptedHooks>(), {}, &clock)));
        started = run->wait_started() && eventually([&] { return rig.agents_started() >= 1; }, 60s) &&
                  eventually([&] { return !rig.relay->live_subscriptions().empty(); }, 60s);
    }
    ~FailRoad() {
        if (run) (void)run->stop_and_wait(clock);
    }
    nostr::Event post(std::string content, std::int64_t offset = 0) {
        auto e = test::make_event(9, pf::unix_seconds(clock) + offset, {{"h", kChannel1.to_string()}, {"p", kPub1}},
                                  std::move(content));
        rig.relay->add_event(e);
        return e;
    }
    bool reacted_to(const nostr::Event& e) const {
        for (const auto& stored : rig.relay->stored_events())
            if (stored.kind == 7 && !stored.tags.empty() && stored.tags[0].size() >= 2 && stored.tags[0][1] == e.id.to_hex())
                return true;
        return false;
    }
    // The bot's channel messages whose text holds `part` (a top-level message's notice stands
    // on the main timeline, as the message did).
    std::vector<nostr::Event> notices_with(std::string_view part) const {
        std::vector<nostr::Event> out;
        for (const auto& stored : rig.relay->stored_events())
            if (stored.kind == 9 && stored.pubkey.to_hex() == kPub1 && stored.content.find(part) != std::string::npos)
                out.push_back(stored);
        return out;
    }
    // The first prompt is running with its run id announced, so a steer can reach it.
    bool first_run_announced() const {
        if (agent_prompts(rig).size() != 1) return false;
        for (const auto& r : logs.records())
            if (r.message.starts_with("session_info_update: activeRunId=run_1")) return true;
        return false;
    }
    // The answer to the first steer, once it has come ("" until then).
    std::string first_steer_ack() const {
        const auto acks = logs.find("zorv_acp", "non-cancelling steer ack received");
        return acks.empty() ? std::string() : acks[0].field("ack").value_or("?");
    }
    // The loop's records, for a failure's message.
    std::string trail() const {
        std::string out;
        for (const auto& r : logs.records())
            if (r.target.starts_with("zorv_acp")) out += std::string(to_string(r.level)) + " " + r.message + "\n";
        return out;
    }

    pf::ManualClock clock;
    ServiceRig rig;
    pf::Runtime rt{3};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    std::optional<LoopRun> run;
    bool started = false;
};

// The agent refuses, as invalid, every prompt that holds the oversized message; the first prompt
// holds its turn until released, so that the next two messages wait for one batch together.
TEST(FailedTurn, ARefusedPromptSettlesItsCauseAtOnceAndTheRestGoesOn) {
    TempDir gate;
    const std::string release = (gate.path() / "release").string();
    FailRoad road(fmt::format(R"({{"promptsByText": [
        {{"contains": "OVERSIZED", "error": {{"code": -32602, "message": "invalid params: prompt: exceeds 1048576 bytes"}}}},
        {{"contains": "first question", "steps": [{{"waitFile": "{}"}}], "stopReason": "end_turn"}}],
        "prompts": [{{"stopReason": "end_turn"}}]}})",
                          release),
              {"--multiple-event-handling", "queue"});
    ASSERT_TRUE(road.started);
    const auto first = road.post("first question");
    ASSERT_TRUE(eventually([&] { return agent_prompts(road.rig).size() == 1; }, 60s)) << pending_waits(road.clock);
    const auto huge = road.post("OVERSIZED " + std::string(1000, 'x'), 1);
    const auto next = road.post("second question", 2);
    // Both are queued (each has its reaction) before the first turn ends, so one batch takes both.
    ASSERT_TRUE(eventually([&] { return road.reacted_to(huge) && road.reacted_to(next); }, 60s));
    std::ofstream(release) << "go";

    // Without moving the clock (no backoff): the batch of both is refused, the oversized message
    // alone is refused and noticed in its thread, and the other one is answered.
    ASSERT_TRUE(eventually([&] {
        const auto p = agent_prompts(road.rig);
        return !p.empty() && fail_holds(p.back(), next) && !fail_holds(p.back(), huge);
    }, 60s)) << pending_waits(road.clock);
    const auto prompts = agent_prompts(road.rig);
    ASSERT_EQ(prompts.size(), 4u);
    EXPECT_TRUE(fail_holds(prompts[0], first));
    EXPECT_TRUE(fail_holds(prompts[1], huge) && fail_holds(prompts[1], next));
    EXPECT_TRUE(fail_holds(prompts[2], huge) && !fail_holds(prompts[2], next));
    constexpr std::string_view kRefused =
        "the agent refused it (Agent reported error (code -32602): invalid params: prompt: exceeds 1048576 bytes)";
    ASSERT_TRUE(eventually([&] { return road.notices_with(kRefused).size() == 1; })) << road.trail();
    EXPECT_TRUE(road.notices_with("couldn't").size() == 1) << "one notice, for the refused message alone";
    const auto dead = road.logs.find("zorv_acp", "dead-lettering event immediately — the agent refused its prompt");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].field("event_id"), huge.id.to_hex());
    EXPECT_EQ(road.logs.find("zorv_acp::queue", "requeueing failed batch with backoff").size(), 0u);
}

// The agent takes the steer while its first turn runs, then fails that turn (its provider cut
// the answer). The retry answers both messages.
TEST(FailedTurn, AMessageSteeredIntoATurnThatFailsComesBack) {
    TempDir gate;
    const std::string fail_now = (gate.path() / "fail-now").string();
    FailRoad road(fmt::format(R"({{"prompts": [
        {{"steps": [{{"update": {{"sessionUpdate": "session_info_update", "_meta": {{"wenlo": {{"activeRunId": "run_1"}}}}}}}},
                    {{"waitFile": "{}"}}],
          "error": {{"code": -32000, "message": "llm: the provider cut the answer short"}}}},
        {{"stopReason": "end_turn"}}]}})",
                          fail_now));
    ASSERT_TRUE(road.started);
    const auto first = road.post("first question");
    ASSERT_TRUE(eventually([&] { return road.first_run_announced(); }, 60s)) << pending_waits(road.clock);
    const auto steered = road.post("and a second one", 1);

    // The steer is acknowledged, and only then does the turn fail.
    ASSERT_TRUE(eventually([&] { return !road.first_steer_ack().empty(); }, 60s));
    ASSERT_NE(road.first_steer_ack().find("Success"), std::string::npos) << road.first_steer_ack();
    std::ofstream(fail_now) << "go";

    // The failed batch waits out its backoff on the manual clock.
    ASSERT_TRUE(test::drive(road.clock, [&] { return agent_prompts(road.rig).size() >= 2; }, 1s)) << pending_waits(road.clock);
    const auto retry = agent_prompts(road.rig).at(1);
    EXPECT_TRUE(fail_holds(retry, first));
    EXPECT_TRUE(fail_holds(retry, steered)) << "the steered message was lost with its turn";
}

// The agent dies between confirming the steer and ending its turn: the steered message comes back
// with the batch, and the respawned agent's retry answers both.
TEST(FailedTurn, AMessageSteeredIntoATurnWhoseAgentDiesComesBack) {
    TempDir gate;
    const std::string die_now = (gate.path() / "die-now").string();
    const std::string counter = (gate.path() / "starts").string();
    FailRoad road(fmt::format(R"({{"perStart": {{"counter": "{}", "scenarios": [
        {{"prompts": [{{"steps": [{{"update": {{"sessionUpdate": "session_info_update", "_meta": {{"wenlo": {{"activeRunId": "run_1"}}}}}}}},
                                  {{"waitFile": "{}"}}, {{"exit": 9}}]}}]}},
        {{"prompts": [{{"stopReason": "end_turn"}}]}}]}}}})",
                              counter, die_now));
    ASSERT_TRUE(road.started);
    const auto first = road.post("first question");
    ASSERT_TRUE(eventually([&] { return road.first_run_announced(); }, 60s)) << pending_waits(road.clock);
    const auto steered = road.post("and a second one", 1);
    ASSERT_TRUE(eventually([&] { return !road.first_steer_ack().empty(); }, 60s));
    ASSERT_NE(road.first_steer_ack().find("Success"), std::string::npos) << road.first_steer_ack();
    std::ofstream(die_now) << "go";

    // The agent is respawned and the batch retried after its backoff, both on the manual clock.
    ASSERT_TRUE(test::drive(road.clock, [&] { return agent_prompts(road.rig).size() >= 2; }, 1s))
        << pending_waits(road.clock) << road.trail();
    const auto retry = agent_prompts(road.rig).at(1);
    EXPECT_TRUE(fail_holds(retry, first));
    EXPECT_TRUE(fail_holds(retry, steered)) << "the steered message was lost with its agent";
}

// The road of the message lost under load: the agent confirms the first steer, the second stays
// unanswered, so the third waits in the turn's mailbox and the fourth finds it full and stops the
// turn to merge. The next prompt answers all four with the interrupted work.
TEST(SteeredTurn, AConfirmedSteerComesBackWhenItsTurnIsStoppedToMerge) {
    FailRoad road(R"({"prompts": [
        {"steps": [{"update": {"sessionUpdate": "session_info_update", "_meta": {"wenlo": {"activeRunId": "run_1"}}}}],
         "hold": true, "onCancel": "cancelled"},
        {"stopReason": "end_turn"}],
      "methods": {"_wenlo/unstable/session/steer": [{"result": {"runId": "run_1", "messageId": "steer_1"}},
                                                    {"silent": true}]}})");
    ASSERT_TRUE(road.started);
    const auto first = road.post("first question");
    ASSERT_TRUE(eventually([&] { return road.first_run_announced(); }, 60s)) << pending_waits(road.clock);

    const auto confirmed = road.post("second", 1);
    ASSERT_TRUE(eventually([&] { return !road.first_steer_ack().empty(); }, 60s));
    ASSERT_NE(road.first_steer_ack().find("Success"), std::string::npos) << road.first_steer_ack();
    const auto unanswered = road.post("third", 2);
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : received_lines(road.rig.log_path))
            if (line.find("session/steer") != std::string::npos && line.find(unanswered.id.to_hex()) != std::string::npos)
                return true;
        return false;
    }, 60s));
    const auto in_mailbox = road.post("fourth", 3);
    // Its reaction task starts after the steer attempt of the same step.
    ASSERT_TRUE(eventually([&] { return road.reacted_to(in_mailbox); }, 60s));
    const auto merging = road.post("fifth", 4);

    ASSERT_TRUE(test::drive(road.clock, [&] { return agent_prompts(road.rig).size() >= 2; }, 1s))
        << pending_waits(road.clock) << road.trail();
    const auto fallback = road.logs.find("zorv_acp", "non-cancelling steer not accepted — falling back to cancel+merge");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].field("reason"), "mailbox_full");
    const auto merged = agent_prompts(road.rig).at(1);
    EXPECT_TRUE(fail_holds(merged, first));
    EXPECT_TRUE(fail_holds(merged, confirmed)) << "the confirmed steer was lost with its stopped turn";
    EXPECT_TRUE(fail_holds(merged, unanswered));
    EXPECT_TRUE(fail_holds(merged, in_mailbox));
    EXPECT_TRUE(fail_holds(merged, merging));
}

}  // namespace
}  // namespace zorv::acp
