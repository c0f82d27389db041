// Membership notifications through the running service, seen at the fake relay on loopback: a
// removal closes the channel's subscription, withdraws the reactions of the work it drops, stops
// typing there and forgets the channel's queued work; an addition subscribes the channel from the
// notification's time; a notification another key signed changes nothing. The manual clock is
// moved a step at a time and every wait returns as soon as its effect holds.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <zorv/testing/async_test.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;
using namespace std::chrono_literals;

// A prompt holding "hold in one" or "hold in two" waits for its release file (member-release-1 or
// -2); every other prompt ends its turn at once.
std::string member_scenario(const std::string& dir) {
    return fmt::format(R"({{"grandchild": {{"seconds": 300}},
        "promptsByText": [
            {{"contains": "hold in one", "steps": [{{"waitFile": "{0}/member-release-1"}}], "stopReason": "end_turn"}},
            {{"contains": "hold in two", "steps": [{{"waitFile": "{0}/member-release-2"}}], "stopReason": "end_turn"}}],
        "prompts": [{{"stopReason": "end_turn"}}]}})",
                       dir);
}

// A message in `channel` naming the bot: on the main timeline, or a reply in the thread of `root`.
nostr::Event member_message(const pf::Uuid& channel, std::string content, std::int64_t at,
                            std::optional<std::string> root = std::nullopt) {
    nostr::Tags tags{{"h", channel.to_string()}, {"p", kPub1}};
    if (root) {
        tags.push_back({"e", *root, "", "root"});
        tags.push_back({"e", *root, "", "reply"});
    }
    return test::make_event(9, at, std::move(tags), std::move(content));
}

nostr::Tags member_notice_tags(const pf::Uuid& channel) { return {{"h", channel.to_string()}, {"p", kPub1}}; }

std::string member_sub_id(const pf::Uuid& channel) { return "ch-" + channel.to_string(); }

// The `since` of every REQ the relay received for the channel's subscription, in arrival order.
std::vector<std::int64_t> member_req_sinces(const ServiceRig& rig, const pf::Uuid& channel) {
    std::vector<std::int64_t> out;
    for (const auto& text : rig.relay->texts("REQ")) {
        auto frame = json::parse(text);
        if (!frame || !frame->is_array()) continue;
        const auto& parts = frame->as_array();
        if (parts.size() < 3 || !parts[1].is_string() || parts[1].as_string() != member_sub_id(channel)) continue;
        const auto* filter = parts[2].if_object();
        const auto* since = filter ? filter->if_contains("since") : nullptr;
        out.push_back(since && since->is_int64() ? since->as_int64() : -1);
    }
    return out;
}

std::size_t member_closes(const ServiceRig& rig, const pf::Uuid& channel) {
    std::size_t n = 0;
    for (const auto& text : rig.relay->texts("CLOSE"))
        if (text.find(member_sub_id(channel)) != std::string::npos) ++n;
    return n;
}

// Typing indicators published for the channel.
std::size_t member_typing(const ServiceRig& rig, const pf::Uuid& channel) {
    std::size_t n = 0;
    for (const auto& e : rig.published(20002))
        if (!e.tags.empty() && e.tags[0] == nostr::Tag{"h", channel.to_string()}) ++n;
    return n;
}

// The stored event of `kind` by the bot that points at `target` with an "e" tag.
std::optional<nostr::Event> member_bot_event_on(const ServiceRig& rig, std::uint16_t kind, const std::string& target) {
    for (const auto& e : rig.relay->stored_events()) {
        if (e.kind != kind || e.pubkey.to_hex() != kPub1) continue;
        for (const auto& tag : e.tags)
            if (tag.size() >= 2 && tag[0] == "e" && tag[1] == target) return e;
    }
    return std::nullopt;
}

// The service against the fake relay with the bot a member of both test channels, on a manual clock
// that the relay also judges NIP-98 times by.
class MembershipRoad : public ::testing::Test {
protected:
    TempDir scratch;
    pf::ManualClock clock = clock_at_now();
    ServiceRig rig{member_scenario(scratch.path().string()), bot_relay_options(clock)};
    pf::Runtime rt{3};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    std::optional<LoopRun> run;

    void start(std::vector<std::string> extra) {
        rig.add_channels({kChannel1, kChannel2});
        run.emplace(start_loop(rt, rig.config(std::move(extra)),
                               test_deps(std::make_shared<ScriptedStartup>(), std::make_shared<ScriptedHooks>(), {}, &clock)));
        ASSERT_TRUE(run->wait_started());
        ASSERT_TRUE(eventually([&] {
            return member_req_sinces(rig, kChannel1).size() == 1 && member_req_sinces(rig, kChannel2).size() == 1;
        }));
    }

    // Moves the clock a second at a time, each step given a moment to show its effect, until `done`
    // holds or a minute of the service's time has passed; then waits for it in real time.
    bool step_until(const std::function<bool()>& done) {
        for (int second = 0; second < 60 && !done(); ++second) {
            eventually(done, 100ms);
            if (!done()) clock.advance(1s);
        }
        return eventually(done, 60s);
    }

    void release(int n) { std::ofstream(scratch.path() / fmt::format("member-release-{}", n)) << "go"; }

    void TearDown() override {
        release(1);
        release(2);
        if (!run) return;
        const auto pids = rig.agent_pids();
        EXPECT_TRUE(run->stop_and_wait(clock).has_value());
        for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 30s)) << pid;
    }
};

// One turn runs on the main timeline of each channel and a second message of the first waits behind
// its turn; then the bot is removed from the first channel.
TEST_F(MembershipRoad, ARemovalClosesTheChannelWithdrawsAndForgetsItsWorkAndStopsItsTyping) {
    start({"--agents", "2", "--multiple-event-handling", "queue", "--session-policy", "thread"});
    if (HasFatalFailure()) return;
    const auto now = pf::unix_seconds(clock);
    rig.relay->add_event(member_message(kChannel1, "hold in one", now));
    const auto held_two = member_message(kChannel2, "hold in two", now);
    rig.relay->add_event(held_two);
    ASSERT_TRUE(eventually([&] { return agent_prompts(rig).size() == 2; }, 60s)) << pending_waits(clock);
    const auto waiting = member_message(kChannel1, "waiting in one", now + 1);
    rig.relay->add_event(waiting);
    std::optional<nostr::Event> eyes;
    ASSERT_TRUE(eventually([&] { return (eyes = member_bot_event_on(rig, 7, waiting.id.to_hex())).has_value(); }, 60s));
    for (const auto& channel : {kChannel1, kChannel2}) {
        ASSERT_TRUE(step_until([&] { return member_typing(rig, channel) >= 1; })) << channel.to_string();
    }

    logs.clear();
    rig.relay->add_event(rig.relay->sign_as_relay(44101, now + 2, member_notice_tags(kChannel1)));
    ASSERT_TRUE(eventually([&] { return member_closes(rig, kChannel1) == 1; }, 60s));
    EXPECT_EQ(member_closes(rig, kChannel2), 0u);
    // The waiting message's reaction is deleted.
    EXPECT_TRUE(eventually([&] { return member_bot_event_on(rig, 5, eyes->id.to_hex()).has_value(); }, 60s));
    // Logged just after the reactions' removal is handed to a task of its own.
    EXPECT_TRUE(eventually([&] { return !logs.find("zorv_acp", "cleaned up after membership removal").empty(); }, 60s));
    const auto cleaned = logs.find("zorv_acp", "cleaned up after membership removal");
    EXPECT_EQ(cleaned.size(), 1u);
    if (!cleaned.empty()) {
        EXPECT_EQ(cleaned[0].field("channel_id"), kChannel1.to_string());
        EXPECT_EQ(cleaned[0].field("drained"), "1");  // the waiting message; the running turn ends on its own
    }

    // Typing goes on in the other channel only.
    const auto typing_one = member_typing(rig, kChannel1);
    for (int tick = 0; tick < 3; ++tick) {
        const auto before = member_typing(rig, kChannel2);
        ASSERT_TRUE(step_until([&] { return member_typing(rig, kChannel2) > before; }));
    }
    EXPECT_EQ(member_typing(rig, kChannel1), typing_one);

    // The first channel's turn ends and its agent is the only one free: had the waiting message
    // stayed queued, that agent would have taken it before the thread reply that follows.
    release(1);
    rig.relay->add_event(member_message(kChannel2, "after the removal", now + 3, held_two.id.to_hex()));
    ASSERT_TRUE(step_until([&] { return agent_prompted_with(rig, "after the removal"); })) << pending_waits(clock);
    EXPECT_FALSE(agent_prompted_with(rig, "waiting in one"));
}

// The same shape for a channel the bot never had (its metadata looked up, tried again after a pause
// on the service's clock) and for one it was removed from (known): a notification signed by another
// key first, which changes nothing, then the relay's own, whose time becomes the subscription's
// since (sent 5 s earlier, as every since is). The REQ goes out as soon as the join is through.
struct MemberAddition {
    std::string_view label;
    pf::Uuid channel;
    bool removed_first = false;  // else unknown to the relay, so the lookup pauses before its second try
};

TEST_F(MembershipRoad, AnAdditionSubscribesFromItsTimeAndAForgedOneChangesNothing) {
    const MemberAddition cases[] = {
        {"a channel the bot never had", *pf::Uuid::parse("33333333-0000-4000-8000-000000000003"), false},
        {"a channel the bot was removed from", kChannel1, true},
    };
    start({"--agents", "1"});
    if (HasFatalFailure()) return;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto now = pf::unix_seconds(clock);
        if (c.removed_first) {
            rig.relay->add_event(rig.relay->sign_as_relay(44101, now - 5, member_notice_tags(c.channel)));
            ASSERT_TRUE(eventually([&] { return member_closes(rig, c.channel) == 1; }, 60s));
        }
        const auto reqs_before = member_req_sinces(rig, c.channel).size();

        // Taken, the forged one would set the since (now - 3) and leave the relay's own nothing to do.
        logs.clear();
        rig.relay->add_event(test::make_event(44100, now - 3, member_notice_tags(c.channel), "", test::key_of('e')));
        ASSERT_TRUE(eventually([&] {
            return !logs.find("zorv_acp", "dropping membership notification not signed by the relay").empty();
        }, 60s));

        rig.relay->add_event(rig.relay->sign_as_relay(44100, now - 1, member_notice_tags(c.channel)));
        if (!c.removed_first) {
            // The lookup's pause runs on the service's clock: nothing goes out until it is moved.
            ASSERT_TRUE(eventually([&] {
                for (const auto at : clock.pending_deadlines())
                    if (at - clock.now() == kChannelInfoRetryPause) return true;
                return false;
            }, 60s)) << "pending " << pending_waits(clock);
            EXPECT_EQ(member_req_sinces(rig, c.channel).size(), reqs_before);
            clock.advance(kChannelInfoRetryPause);
        }
        // The REQ is waited for, then read: a wrong since shows at once, not as a wait that runs out.
        ASSERT_TRUE(eventually([&] { return member_req_sinces(rig, c.channel).size() > reqs_before; }, 60s))
            << "pending " << pending_waits(clock);
        const auto sinces = member_req_sinces(rig, c.channel);
        EXPECT_EQ(sinces.size(), reqs_before + 1) << fmt::format("{}", fmt::join(rig.relay->texts("REQ"), "\n"));
        EXPECT_EQ(sinces.back(), now - 1 - 5);
        EXPECT_TRUE(eventually([&] {
            const auto live = rig.relay->live_subscriptions();
            return std::ranges::find(live, member_sub_id(c.channel)) != live.end();
        }));
    }
}

}  // namespace
}  // namespace zorv::acp
