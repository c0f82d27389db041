// The main job end to end, with real processes: a person's message in a channel gets its answer
// from the running service (zorv_acp, zorv_agent, the shell tool server, the zorv stand-in) through
// the fake relay and the fake provider, also while things go wrong on the way.
#include "service_road.hpp"

#include <zorv/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

namespace zorv::testing::e2e {
namespace {

using namespace std::chrono_literals;

RoadOptions road_gated() {
    RoadOptions o;
    o.gated = true;
    return o;
}

RoadOptions road_with(std::vector<std::string> provider_args, Env env) {
    RoadOptions o;
    o.provider_args = std::move(provider_args);
    o.env = std::move(env);
    return o;
}

// Bot messages in the thread of `id` that are answers with the fact / failure notices.
std::size_t road_count(const std::vector<nostr::Event>& events, bool (*which)(const nostr::Event&)) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), which));
}

TEST(ServiceRoad, MentionIsAnsweredInItsThreadExactlyOnce) {
    ServiceRoad road;
    const auto id = road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_reply(id)) << road.service().stderr_text();
    // The usage frame comes when the turn has ended; by then every reply of the turn is out.
    ASSERT_TRUE(FakeRelay::wait_until([&] { return !road.usage_frames().empty(); }, 60s));
    const auto replies = road.replies_to(id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(ServiceRoad::is_answer(replies[0])) << replies[0].content;
    EXPECT_EQ(replies[0].first_tag_value("p"), std::optional<std::string_view>(road.owner().public_key().to_hex()));
    EXPECT_EQ(road.deliveries_of(id), 1u);
    EXPECT_EQ(road.bot_messages().size(), 1u);
    const auto frame_text = road.usage_frames().front();
    EXPECT_NE(frame_text.find(std::string(kRoadChannel)), std::string::npos) << frame_text;
    EXPECT_NE(frame_text.find("\"turn\""), std::string::npos) << frame_text;
}

TEST(ServiceRoad, MessagesArrivingDuringATurnAreSteeredOrBatchedNeverLostNeverTwice) {
    ServiceRoad road(road_gated());
    const auto first = road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_gated_shells(1)) << road.service().stderr_text();
    const auto second = road.post(road.owner(), "@Keeper And who lit it?");
    const auto third = road.post(road.owner(), "@Keeper Please quote the log's line.");
    // Both are on the relay and delivered to the service before the turn may go on.
    ASSERT_TRUE(FakeRelay::wait_until([&] { return road.relay().stored_events().size() >= 5; }));
    road.open_gate();
    const std::vector<std::string> ids{first, second, third};
    ASSERT_TRUE(FakeRelay::wait_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return road.model_saw(id); });
    }, 180s)) << road.service().stderr_text();
    // Every turn ends with its usage frame; every turn answers once, and no message is delivered twice.
    ASSERT_TRUE(FakeRelay::wait_until([&] {
        std::size_t delivered = 0;
        for (const auto& id : ids) delivered += road.deliveries_of(id) > 0 ? 1 : 0;
        return delivered == ids.size() && road.usage_frames().size() >= road.turn_starts();
    }, 180s)) << road.service().stderr_text();
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_LE(road.deliveries_of(id), 1u);
        EXPECT_LE(road.replies_to(id).size(), 1u);
    }
    EXPECT_EQ(road_count(road.bot_messages(), &ServiceRoad::is_notice), 0u);
    EXPECT_EQ(road.bot_messages().size(), road.usage_frames().size());
}

TEST(ServiceRoad, AnAuthorTheGateRefusesGetsNoTurn) {
    ServiceRoad road;
    const auto refused = road.post(road.stranger(), kRoadQuestion);
    const auto asked = road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_reply(asked)) << road.service().stderr_text();
    ASSERT_TRUE(FakeRelay::wait_until([&] { return !road.usage_frames().empty(); }, 60s));
    EXPECT_FALSE(road.model_saw(refused));
    EXPECT_TRUE(road.replies_to(refused).empty());
    EXPECT_EQ(road.bot_messages().size(), 1u);
}

// A rules file may write the channel's id in capitals: the channel is subscribed and its
// messages are admitted under the rule, as with the id in small letters.
TEST(ServiceRoad, ARulesFileWithTheChannelInCapitalsGetsItsQuestionAnswered) {
    std::string upper(kRoadChannel);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const TempDir folder;
    const auto rules = folder.path() / "rules.toml";
    std::ofstream(rules) << "[[rules]]\nname = \"lighthouse\"\nchannels = [\"" << upper << "\"]\n";
    ServiceRoad road(road_with({}, {{"ZORV_ACP_SUBSCRIBE", "config"}, {"ZORV_ACP_CONFIG", rules.string()}}));
    const auto id = road.post(road.owner(), kRoadQuestion);
    EXPECT_TRUE(road.wait_reply(id)) << road.service().stderr_text();
}

TEST(ServiceRoad, OwnersCancelStopsTheRunningTurnWithoutANotice) {
    ServiceRoad road(road_gated());
    const auto cancelled = road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_gated_shells(1)) << road.service().stderr_text();
    road.post(road.owner(), "!cancel");
    // The cancelled turn ends, and says so in its usage frame.
    ASSERT_TRUE(FakeRelay::wait_until([&] { return !road.usage_frames().empty(); }, 60s)) << road.service().stderr_text();
    EXPECT_NE(road.usage_frames().front().find("\"stopReason\":\"cancelled\""), std::string::npos) << road.usage_frames().front();
    road.open_gate();
    const auto next = road.post(road.owner(), "@Keeper Once more: when was the lamp first lit?");
    ASSERT_TRUE(FakeRelay::wait_until([&] { return !road.replies_to(next).empty() || !road.replies_to(cancelled).empty(); }, 180s))
        << road.service().stderr_text();
    ASSERT_TRUE(FakeRelay::wait_until([&] { return road.usage_frames().size() >= road.turn_starts(); }, 60s));
    // A cancelled turn is parked, not dead-lettered: no notice, and the service goes on answering.
    EXPECT_EQ(road_count(road.bot_messages(), &ServiceRoad::is_notice), 0u);
    EXPECT_GE(road_count(road.bot_messages(), &ServiceRoad::is_answer), 1u);
}

TEST(ServiceRoad, AgentKilledMidTurnIsRetriedOrDeadLetteredAndTheNextMessageIsAnswered) {
    ServiceRoad road(road_gated());
    const auto first = road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_gated_shells(1)) << road.service().stderr_text();
    const auto agents = road.agents();
    ASSERT_EQ(agents.size(), 1u);
    ::kill(agents[0], SIGKILL);
    road.open_gate();
    // Retried (answered) or dead-lettered with its notice.
    ASSERT_TRUE(road.wait_reply(first)) << road.service().stderr_text();
    const auto replies = road.replies_to(first);
    EXPECT_TRUE(ServiceRoad::is_answer(replies.back()) || ServiceRoad::is_notice(replies.back())) << replies.back().content;
    // The pool has a new agent, and it answers.
    ASSERT_TRUE(FakeRelay::wait_until([&] {
        auto now = road.agents();
        return now.size() == 1 && now[0] != agents[0];
    }, 120s));
    const auto next = road.post(road.owner(), "@Keeper Once more: when was the lamp first lit?");
    ASSERT_TRUE(road.wait_reply(next)) << road.service().stderr_text();
    EXPECT_TRUE(ServiceRoad::is_answer(road.replies_to(next).front()));
}

// A message over the agent's prompt limit: refused by zorv_agent as invalid, noticed at once (no
// retries with their backoff), and the next question of the conversation is answered, its
// context not carrying the refused message again.
TEST(ServiceRoad, AMessageTheAgentRefusesIsNoticedAtOnceAndTheNextIsAnswered) {
    ServiceRoad road(road_with({}, {{"ZORV_ACP_SESSION_POLICY", "thread"}}));
    const auto huge = *nostr::sign_event(
        nostr::UnsignedEvent{road.owner().public_key(), static_cast<std::int64_t>(std::time(nullptr)), 9,
                             {{"h", std::string(kRoadChannel)}, {"p", road.bot().public_key().to_hex()}},
                             "@Keeper " + std::string(1'500'000, 'x')},
        road.owner());
    road.relay().add_event(huge);
    auto notices = [&] { return road_count(road.bot_messages(), &ServiceRoad::is_notice); };
    ASSERT_TRUE(FakeRelay::wait_until([&] { return notices() == 1; }, 120s)) << road.service().stderr_text();
    for (const auto& e : road.bot_messages()) {
        if (!ServiceRoad::is_notice(e)) continue;
        EXPECT_NE(e.content.find("the agent refused it"), std::string::npos) << e.content;
    }
    EXPECT_EQ(road.service().stderr_text().find("requeueing failed batch with backoff"), std::string::npos);

    const auto next = road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_reply(next)) << road.service().stderr_text();
    EXPECT_TRUE(ServiceRoad::is_answer(road.replies_to(next).front()));
    EXPECT_EQ(notices(), 1u);
    EXPECT_FALSE(road.model_saw(huge.id.to_hex()));
}

TEST(ServiceRoad, RelayConnectionDroppedMidTurnStillGetsTheReplyOnce) {
    ServiceRoad road(road_gated());
    const auto id = road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_gated_shells(1)) << road.service().stderr_text();
    const auto connections = road.relay().connections();
    road.relay().drop_all();
    // Back on a new connection, with its subscriptions, before the turn goes on.
    ASSERT_TRUE(FakeRelay::wait_until([&] {
        return road.relay().connections() > connections && road.relay().open_connections() >= 1 &&
               !road.relay().live_subscriptions().empty();
    }, 120s));
    road.open_gate();
    ASSERT_TRUE(road.wait_reply(id)) << road.service().stderr_text();
    ASSERT_TRUE(FakeRelay::wait_until([&] { return !road.usage_frames().empty(); }, 60s));
    // A later message shows the service is past the replay of the missed time; the first was not
    // taken up again.
    const auto next = road.post(road.owner(), "@Keeper Once more: when was the lamp first lit?");
    ASSERT_TRUE(road.wait_reply(next)) << road.service().stderr_text();
    EXPECT_EQ(road.replies_to(id).size(), 1u);
    EXPECT_EQ(road.deliveries_of(id), 1u);
}

TEST(ServiceRoad, SigtermMidTurnStopsInOrderOfflineAndNothingLeft) {
    ServiceRoad road(road_gated());
    road.post(road.owner(), kRoadQuestion);
    ASSERT_TRUE(road.wait_gated_shells(1)) << road.service().stderr_text();
    const auto below = road.descendants();
    ASSERT_FALSE(below.empty());
    // The stop sequence's own limits come first (the turn's grace included); this wait only bounds
    // a hang.
    const auto code = road.stop_service(240s);
    ASSERT_TRUE(code.has_value()) << road.service().stderr_text();
    EXPECT_EQ(*code, 0) << road.service().stderr_text();
    EXPECT_TRUE(road.wait_presence("offline", 30s));
    EXPECT_TRUE(road.left_behind().empty());
    EXPECT_TRUE(ProcessDriver::all_gone_within(road.gated_shells(), 30s));
}

// One failure of one fake at each step of the road of one message; every case ends with the
// message answered (perhaps after a retry) or dead-lettered with its notice, and the service
// answers the next message.
struct RoadFailure {
    std::string name;
    RoadOptions options;
    std::optional<FailAt> relay;  // set once the service is online, counted from there
    // Made as the failure fires. A failure that kills the agent after the first message is
    // answered would end a turn holding the next message too, which then goes again by design, so
    // the next message waits for it.
    std::optional<std::filesystem::path> fired;
};

std::vector<RoadFailure> road_failures(const std::filesystem::path& scratch) {
    std::vector<RoadFailure> out;
    const Env quick{{"ZORV_AGENT_LLM_TIMEOUT_SECS", "20"}, {"ZORV_AGENT_TOOL_TIMEOUT_SECS", "30"},
                    {"ZORV_CLI_TIMEOUT_MS", "5000"}};
    // The relay: each frame or request of the message's road, counted from the moment it is posted.
    for (std::size_t step = 1; step <= 12; ++step)
        out.push_back({"relay step " + std::to_string(step), road_with({}, quick), FailAt{step, FailAt::Kind::Drop},
                       std::nullopt});
    // The model requests: each answer head and body piece of the turn's three requests.
    for (std::size_t step = 1; step <= 6; ++step) {
        out.push_back({"provider step " + std::to_string(step) + " drop",
                       road_with({"--fail-at", std::to_string(step) + ":drop"}, quick), std::nullopt, std::nullopt});
        out.push_back({"provider step " + std::to_string(step) + " 503",
                       road_with({"--fail-at", std::to_string(step) + ":503"}, quick), std::nullopt, std::nullopt});
    }
    // The shell server: each message it reads (initialize, initialized, list, the two calls).
    for (std::size_t step = 1; step <= 5; ++step) {
        Env env = quick;
        env["FAKE_MCP_FAIL_AT"] = std::to_string(step) + ":exit";
        out.push_back({"shell step " + std::to_string(step), road_with({}, env), std::nullopt, std::nullopt});
    }
    // The agent's end: the harness's session/new and session/prompt, the agent's first tool call
    // update and its prompt result, each met by the agent's exit (once; the respawned agent works).
    for (const std::string at : {"\"method\":\"session/new\"", "\"method\":\"session/prompt\"",
                                 "\"sessionUpdate\":\"tool_call\"", "\"stopReason\""}) {
        Env env = quick;
        const auto once = scratch / ("agent-once-" + std::to_string(out.size()));
        env["ZORV_ACP_LAUNCH_PREFIX"] =
            road_binary("testing/acp_fail_proxy") + " --fail-on " + at + " --once " + once.string() + " --";
        out.push_back({"agent at " + at, road_with({}, env), std::nullopt, once});
    }
    // The publish: each step of the stand-in, once.
    for (std::size_t step = 1; step <= 4; ++step) {
        Env env = quick;
        env["ZORV_CLI_FAIL_AT"] = std::to_string(step);
        env["ZORV_CLI_FAIL_ONCE"] = (scratch / ("publish-once-" + std::to_string(step))).string();
        out.push_back({"publish step " + std::to_string(step), road_with({}, env), std::nullopt, std::nullopt});
    }
    return out;
}

// One test per fake whose steps fail, so that the groups run side by side.
class ServiceRoadFailures : public ::testing::TestWithParam<std::string> {};

TEST_P(ServiceRoadFailures, OneFailureAtEveryStepEndsAnsweredOrNoticedAndTheServiceGoesOn) {
    const auto scratch = std::filesystem::temp_directory_path() / ("zorv-road-once-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    std::size_t cases = 0;
    for (auto& failure : road_failures(scratch)) {
        if (!failure.name.starts_with(GetParam() + " ")) continue;
        ++cases;
        SCOPED_TRACE(failure.name);
        ServiceRoad road(failure.options);
        if (failure.relay) {
            // Counted past the person's own post, which is the next step.
            FailAt at = *failure.relay;
            at.step += road.relay().steps() + 1;
            road.relay().fail_at(at);
        }
        // The service may reach the relay between the count and the post, so the failure can land on
        // the person's own post; a person then posts again.
        const auto first = [&] {
            try {
                return road.post(road.owner(), kRoadQuestion);
            } catch (const std::runtime_error&) {
                return road.post(road.owner(), kRoadQuestion);
            }
        }();
        ASSERT_TRUE(FakeRelay::wait_until([&] {
            const auto replies = road.replies_to(first);
            return std::any_of(replies.begin(), replies.end(),
                               [](const auto& e) { return ServiceRoad::is_answer(e) || ServiceRoad::is_notice(e); });
        }, 240s)) << road.service().stderr_text();
        road.relay().clear_failure();
        if (failure.fired) {
            ASSERT_TRUE(FakeRelay::wait_until([&] { return std::filesystem::exists(*failure.fired); }, 240s));
        }
        const auto next = road.post(road.owner(), "@Keeper Once more: when was the lamp first lit?");
        ASSERT_TRUE(FakeRelay::wait_until([&] {
            const auto replies = road.replies_to(next);
            return std::any_of(replies.begin(), replies.end(), &ServiceRoad::is_answer);
        }, 240s)) << road.service().stderr_text();
        EXPECT_LE(road.deliveries_of(next), 1u) << road.service().stderr_text();
    }
    EXPECT_GT(cases, 0u);
    std::filesystem::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(Fakes, ServiceRoadFailures,
                         ::testing::Values("relay", "provider", "shell", "agent", "publish"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zorv::testing::e2e
