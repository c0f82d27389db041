// One bad event the relay stores costs only itself, through the running service (the fake relay on
// loopback, a fake agent as a real child process, the manual clock): a message past the frame
// limit is skipped with one warning and the connection serves the other channels, also after a
// reconnect replays it; a thread whose stored reply carries a lone surrogate keeps its context.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <zorv/testing/async_test.hpp>

#include <functional>
#include <thread>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;
using namespace std::chrono_literals;

struct StoredRoad {
    explicit StoredRoad(pf::ManualClock& clock, std::vector<std::string> extra = {})
        : rig("{}", bot_relay_options(clock)), clock(clock) {
        rig.add_channels({kChannel1, kChannel2});
        std::vector<std::string> args{"--agents", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        run.emplace(start_loop(rt, rig.config(args), test_deps(std::make_shared<ScriptedStartup>(),
                                                              std::make_shared<ScriptedHooks>(), {}, &clock)));
        started = run->wait_started() && eventually([&] { return rig.agents_started() >= 1; }, 60s) &&
                  eventually([&] { return rig.relay->live_subscriptions().size() >= 2; }, 60s);
    }
    ~StoredRoad() {
        if (run) (void)run->stop_and_wait(clock);
    }
    // The loop's records, for a failure's message.
    std::string trail() const {
        std::string out;
        for (const auto& r : logs.records())
            if (r.target.starts_with("zorv_acp")) out += std::string(to_string(r.level)) + " " + r.message + "\n";
        return out;
    }

    ServiceRig rig;
    pf::ManualClock& clock;
    pf::Runtime rt{3};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    std::optional<LoopRun> run;
    bool started = false;
};

// Moves the manual clock to each short wait the service sits on (a reconnect's delay, the pacing of
// its subscriptions), but never by 8 s in all: the new connection's pong waits behind the replayed
// 17 MiB, which a sanitizer build reads slowly, and a clock moved 10 s on would call it dead.
bool drive_short_waits(pf::ManualClock& clock, const std::function<bool()>& done) {
    auto moved = pf::Clock::duration::zero();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
        const auto next = clock.next_deadline();
        if (!next || done()) continue;
        const auto wait = *next - clock.now();
        if (wait <= pf::Clock::duration::zero() || wait > 2s || moved + wait > 8s) continue;
        clock.advance(wait);
        moved += wait;
    }
    return true;
}

nostr::Event stored_message(const pf::Uuid& channel, std::string content, std::int64_t at, nostr::Tags more = {}) {
    nostr::Tags tags{{"h", channel.to_string()}, {"p", kPub1}};
    tags.insert(tags.end(), more.begin(), more.end());
    return test::make_event(9, at, std::move(tags), std::move(content));
}

TEST(BadStoredEvent, AMessagePastTheFrameLimitCostsOnlyItself) {
    auto clock = clock_at_now();
    StoredRoad road(clock);
    ASSERT_TRUE(road.started);
    auto& relay = *road.rig.relay;
    const auto now = pf::unix_seconds(clock);

    const auto huge = stored_message(kChannel1, std::string(17 * 1024 * 1024, 'x'), now);
    relay.add_event(huge);
    relay.add_event(stored_message(kChannel2, "is the lamp lit?", now));
    ASSERT_TRUE(eventually([&] { return agent_prompted_with(road.rig, "is the lamp lit?"); }, 60s)) << pending_waits(clock);
    ASSERT_TRUE(eventually([&] { return !road.logs.find(kRelayTarget, "relay message exceeds the frame limit — skipped").empty(); }));
    // The clock has not moved yet, so no keep-alive check can have cost the connection.
    EXPECT_EQ(relay.connections(), 1u) << "the oversized message ended the connection";

    // A reconnect replays the stored event: skipped again, without a second warning. The reconnect's
    // delay and the pacing of its subscriptions wait on the manual clock.
    relay.drop_all();
    relay.add_event(stored_message(kChannel2, "and the fog horn?", now + 1));
    ASSERT_TRUE(drive_short_waits(clock, [&] { return agent_prompted_with(road.rig, "and the fog horn?"); }))
        << pending_waits(clock) << road.trail();
    ASSERT_TRUE(eventually([&] { return !road.logs.find(kRelayTarget, "relay message past the frame limit skipped again").empty(); }));

    const auto warnings = road.logs.find(kRelayTarget, "relay message exceeds the frame limit — skipped");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("event_id"), huge.id.to_hex());
    EXPECT_EQ(warnings[0].field("subscription_id"), "ch-" + kChannel1.to_string());
    EXPECT_FALSE(agent_prompted_with(road.rig, huge.id.to_hex()));
}

TEST(BadStoredEvent, ALoneSurrogateInAThreadCostsOnlyThatReply) {
    auto clock = clock_at_now();
    StoredRoad road(clock, {"--session-policy", "thread"});
    ASSERT_TRUE(road.started);
    auto& relay = *road.rig.relay;
    const auto now = pf::unix_seconds(clock);

    const auto root = stored_message(kChannel1, "where does the keeper sleep?", now - 60);
    const auto thread = [&](const std::string& id) { return nostr::Tags{{"e", id, "", "root"}, {"e", id, "", "reply"}}; };
    const auto readable = stored_message(kChannel1, "in the lantern room", now - 50, thread(root.id.to_hex()));
    const auto broken = stored_message(kChannel1, "BROKEN", now - 40, thread(root.id.to_hex()));
    // The relay holds the reply with a lone surrogate escape, as writers that let one through store it.
    std::string broken_json = nostr::to_json(broken);
    broken_json.replace(broken_json.find("BROKEN"), 6, "\\ud800 broken");
    const std::string body = "[" + nostr::to_json(readable) + "," + broken_json + "," + nostr::to_json(root) + "]";
    relay.add_events({root, readable});
    relay.script_http(zorv::testing::HttpMatch{"/query", std::nullopt, std::pair<std::string, std::string>{"e", root.id.to_hex()}},
                      4, zorv::testing::HttpScript::with_body(body));

    relay.add_event(stored_message(kChannel1, "and when does he wake?", now, thread(root.id.to_hex())));
    ASSERT_TRUE(eventually([&] { return agent_prompted_with(road.rig, "and when does he wake?"); }, 60s))
        << pending_waits(clock) << road.trail();
    EXPECT_TRUE(agent_prompted_with(road.rig, "in the lantern room")) << road.trail() << [&] {
        std::string out;
        for (const auto& r : relay.http_requests()) out += r.method + " " + r.target + " " + r.body.substr(0, 400) + "\n";
        for (const auto& p : agent_prompts(road.rig)) out += p.substr(0, 3000) + "\n";
        return out;
    }();
    EXPECT_TRUE(agent_prompted_with(road.rig, "where does the keeper sleep?"));
    EXPECT_TRUE(test::logs_starting(road.logs, "zorv_acp::pool", "thread context fetch failed").empty());
    EXPECT_FALSE(road.logs.find(kRelayTarget, "relay reply read with U+FFFD in place of text that is not valid Unicode").empty());
}

}  // namespace
}  // namespace zorv::acp
