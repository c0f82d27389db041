// Losing and rebuilding the connection against the fake relay: the stream-ended marker, a stored
// event past the frame limit warned about once however often it is replayed, both ladders with
// their jittered waits, name lookup failures, resubscription in order and paced,
// the short-lived connection backoff, observer frames refused for authentication, send failures
// that end the connection, the targeted replay of events a full queue dropped, watermarks that an
// event dated ahead of the local clock cannot carry past it, and a flood verified
// many events at a time.
#include "support/relay_support.hpp"

#include <set>

namespace zorv::acp::test {
namespace {

constexpr std::int64_t kRelayReconnectNow = 1'704'067'200;

using RelayReconnect = RelayFixture;

std::vector<std::string> req_ids_from(const FakeRelay& relay, std::size_t from) {
    std::vector<std::string> ids;
    auto reqs = relay.texts("REQ");
    for (std::size_t i = from; i < reqs.size(); ++i) ids.push_back(req_id(reqs[i]));
    return ids;
}

// The seconds in log lines "<prefix><secs>s...", in order.
std::vector<double> logged_seconds(const platform::log::CaptureSink& logs, std::string_view prefix) {
    std::vector<double> out;
    for (const auto& r : logs_starting(logs, kRelayTarget, prefix)) out.push_back(std::stod(r.message.substr(prefix.size())));
    return out;
}

void expect_jittered(const std::vector<double>& got, const std::vector<double>& bases) {
    ASSERT_EQ(got.size(), bases.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_GE(got[i], 0.8 * bases[i] - 0.05) << i;
        EXPECT_LE(got[i], 0.894 * bases[i] + 0.05) << i;
    }
}

TEST_F(RelayReconnect, LossOffersTheMarkerThenResubscribesInOrderAndPaced) {
    connect();
    subscribe(kChannelA, {}, kRelayReconnectNow - 100);
    subscribe(kChannelB);
    send(relay_cmd::SetStartupWatermark{1000});
    send(relay_cmd::SubscribeMembership{});
    send(relay_cmd::SubscribeObserverControl{});
    ASSERT_TRUE(wait_reqs(4));
    relay->add_event(make_event(9, kRelayReconnectNow - 7, {{"h", kChannelA.to_string()}}));
    auto first = next_item(*handle);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first).connection_generation, 0u);

    relay->drop_all();
    auto marker = next_item(*handle);
    ASSERT_TRUE(marker);
    EXPECT_FALSE(*marker);
    // The connection lived under 60 s: the first attempt waits 1 s × jitter.
    ASSERT_TRUE(wait_logged(logs, "connection lived under 60s — waiting 0.8s before reconnecting"));
    EXPECT_EQ(relay->connections(), 1u);
    clock.advance(1s);
    const auto reconnected_at = clock.now();
    // Each REQ after the first follows at least one 125 ms pause of the manual clock, so the i-th
    // can be seen no sooner than i pauses after the reconnection (seen: it may be seen late).
    std::vector<platform::Clock::time_point> seen_at;
    ASSERT_TRUE(drive(
        clock,
        [&] {
            const auto n = relay->texts("REQ").size();
            while (n > 4 + seen_at.size()) seen_at.push_back(clock.now());
            return n >= 8;
        },
        25ms));
    for (std::size_t i = 1; i < seen_at.size(); ++i) EXPECT_GE(seen_at[i] - reconnected_at, i * 125ms) << i;
    const auto reqs = relay->texts("REQ");
    EXPECT_EQ(req_ids_from(*relay, 4), (std::vector<std::string>{"ch-" + kChannelA.to_string(), "ch-" + kChannelB.to_string(),
                                                                 "membership-notif", "agent-observer-control"}));
    EXPECT_EQ(req_filter(reqs[4]).at("since").as_int64(), kRelayReconnectNow - 7 - 5);  // from the channel's watermark
    EXPECT_EQ(req_filter(reqs[6]).at("since").as_int64(), 995);
    EXPECT_TRUE(relay->violations().empty());
    EXPECT_EQ(relay->connections(), 2u);

    relay->add_event(make_event(9, kRelayReconnectNow + 8, {{"h", kChannelB.to_string()}}));
    auto after = next_item(*handle);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((**after).connection_generation, 1u);
}

// A stored event past the frame limit, written with its id after its content as many clients write
// it: skipped with one warning that names what its first bytes show, not warned again when each
// of two reconnects replays it, while the other channel is served on the same connection.
TEST_F(RelayReconnect, AnEventPastTheFrameLimitIsWarnedOnceAcrossReconnects) {
    auto options = nip42_relay();
    options.id_after_content = true;
    connect(options);
    subscribe(kChannelA, {}, kRelayReconnectNow - 100);
    subscribe(kChannelB, {}, kRelayReconnectNow - 100);
    ASSERT_TRUE(wait_reqs(2));
    const auto huge = make_event(9, kRelayReconnectNow, {{"h", kChannelA.to_string()}}, std::string(17 * 1024 * 1024, 'x'));
    std::vector<std::string> served;
    const auto served_reach = [&](std::size_t n) {
        return eventually([&] {
            while (auto item = handle->events.try_recv())
                if (*item) served.push_back((**item).event.content);
            return served.size() >= n;
        });
    };
    const auto skipped_again = [&] { return logs_starting(logs, kRelayTarget, "relay message past the frame limit skipped again").size(); };
    relay->add_event(huge);
    relay->add_event(make_event(9, kRelayReconnectNow, {{"h", kChannelB.to_string()}}, "served 0"));
    ASSERT_TRUE(served_reach(1));
    ASSERT_TRUE(wait_logged(logs, "relay message exceeds the frame limit"));

    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        relay->drop_all();
        // The clock moves only until both subscriptions are asked for again: the replay is then
        // read without a keep-alive deadline passing meanwhile.
        ASSERT_TRUE(drive_until([&] { return relay->texts("REQ").size() >= 2 + 2 * round; }, 25ms));
        ASSERT_TRUE(eventually([&] { return skipped_again() == round; }));
        relay->add_event(make_event(9, kRelayReconnectNow + static_cast<std::int64_t>(round), {{"h", kChannelB.to_string()}},
                                    "served " + std::to_string(round)));
        ASSERT_TRUE(served_reach(round + 1));
    }

    EXPECT_EQ(served, (std::vector<std::string>{"served 0", "served 1", "served 2"}));
    const auto warnings = logs_starting(logs, kRelayTarget, "relay message exceeds the frame limit");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "relay message exceeds the frame limit \u2014 skipped");
    EXPECT_EQ(warnings[0].field("subscription_id"), "ch-" + kChannelA.to_string());
    EXPECT_EQ(warnings[0].field("kind"), "9");
    EXPECT_EQ(warnings[0].field("author"), user_key().public_key().to_hex());
    EXPECT_EQ(warnings[0].field("event_id"), "");
    const std::string frame_start = R"(["EVENT","ch-)" + kChannelA.to_string() + R"(",)";
    EXPECT_EQ(warnings[0].field("bytes"), std::to_string(frame_start.size() + nostr::to_json(huge).size() + 1));
    EXPECT_EQ(relay->connections(), 3u) << "the oversized event cost a connection";
}

TEST_F(RelayReconnect, ReconnectCommandReconnectsAtOnceWithoutAMarker) {
    connect();
    subscribe(kChannelA);
    ASSERT_TRUE(wait_reqs(1));
    ASSERT_TRUE(run(request_reconnect(*handle)));
    EXPECT_TRUE(logged(logs, "relay connection lost — reconnecting…"));
    ASSERT_TRUE(wait_reqs(2));
    EXPECT_EQ(relay->connections(), 2u);
    EXPECT_FALSE(handle->events.try_recv());
    EXPECT_TRUE(logged(logs, "relay reconnected to " + relay->ws_url()));
}

TEST_F(RelayReconnect, QuickAttemptsThenTheLadderWithJitteredWaits) {
    connect();
    subscribe(kChannelA);
    ASSERT_TRUE(wait_reqs(1));
    relay->script_upgrades(std::vector<testing::UpgradeAnswer>(7, testing::UpgradeAnswer::with_status(503)));
    relay->drop_all();
    ASSERT_TRUE(drive_until([&] { return logged(logs, "autonomous reconnect attempt 1 failed: "); }));
    subscribe(kChannelB);  // during a wait: recorded, and sent once connected
    ASSERT_TRUE(drive_until([&] { return relay->connections() == 2 && relay->texts("REQ").size() >= 3; }));
    expect_jittered(logged_seconds(logs, "retrying autonomous reconnect in "), {1, 2, 4, 8});
    expect_jittered(logged_seconds(logs, "retrying reconnect in "), {1, 2});
    EXPECT_EQ(logs_starting(logs, kRelayTarget, "autonomous reconnect attempt 5 failed: ").size(), 1u);
    EXPECT_EQ(logs_starting(logs, kRelayTarget, "relay reconnect failed: ").size(), 2u);
    auto ids = req_ids_from(*relay, 1);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{"ch-" + kChannelA.to_string(), "ch-" + kChannelB.to_string()}));
    EXPECT_TRUE(relay->violations().empty());
}

TEST_F(RelayReconnect, NameLookupFailuresWaitWithoutUsingAnAttempt) {
    auto failing = std::make_shared<std::atomic<int>>(0);
    connect(nip42_relay(), key_credentials(), 256,
            [failing](std::string) -> boost::asio::awaitable<platform::Result<std::vector<std::string>>> {
                if (failing->load() > 0) {
                    failing->fetch_sub(1);
                    co_return platform::fail("Name or service not known");
                }
                co_return std::vector<std::string>{"127.0.0.1"};
            });
    failing->store(11);
    relay->drop_all();
    ASSERT_TRUE(drive_until([&] { return logged(logs, "autonomous reconnect succeeded (attempt 2)"); }));
    auto dns = logs_starting(logs, kRelayTarget, "autonomous reconnect DNS failure (");
    ASSERT_EQ(dns.size(), 10u);
    EXPECT_TRUE(dns[0].message.starts_with("autonomous reconnect DNS failure (1/10), flat retry in 2.0s: WebSocket error: "));
    EXPECT_TRUE(dns[9].message.starts_with("autonomous reconnect DNS failure (10/10)"));
    EXPECT_EQ(logs_starting(logs, kRelayTarget, "autonomous reconnect attempt 1 failed: ").size(), 1u);
}

TEST_F(RelayReconnect, ConnectionsClosedOneAfterAnotherAreReopenedFurtherApart) {
    connect();
    relay->script_req(std::vector<Verdict>(4, Verdict::refuse("auth-required: again")));
    subscribe(kChannelA);
    ASSERT_TRUE(drive_until([&] { return relay->connections() == 5 && relay->texts("REQ").size() == 5; }));
    std::vector<double> waits;
    for (const auto& r : logs_starting(logs, kRelayTarget, "connection lived under 60s — waiting ")) {
        const auto at = r.message.find("waiting ") + 8;
        waits.push_back(std::stod(r.message.substr(at)));
    }
    expect_jittered(waits, {1, 2, 4, 8});
}

TEST_F(RelayReconnect, ObserverFrameRefusedForAuthenticationIsSentAgainOnceThenDropped) {
    connect();
    relay->script_publish({Verdict::refuse("auth-required: who are you"), Verdict::refuse("auth-required: who are you")});
    auto frame = make_event(24200, kRelayReconnectNow, {{"p", bot_hex()}}, "observer", bot_key());
    ASSERT_TRUE(run(publish_event(commands, frame)));
    ASSERT_TRUE(drive_until([&] { return logged(logs, "observer frame refused again after re-authentication — dropping"); }));
    // The relay counts a connection before it can send on it; the harness's second successful
    // reconnect means the third connection is authenticated, so the relay has it.
    ASSERT_TRUE(drive_until([&] {
        return logs_starting(logs, kRelayTarget, "autonomous reconnect succeeded").size() == 2;
    }));
    EXPECT_EQ(relay->connections(), 3u);
    relay->send_text(R"(["EOSE","settled"])");
    ASSERT_TRUE(drive_until([&] { return logged(logs, "EOSE for subscription settled"); }));
    EXPECT_EQ(relay->texts("EVENT").size(), 2u);
    auto dropped = logs_starting(logs, kRelayTarget, "observer frame refused again after re-authentication — dropping");
    EXPECT_EQ(dropped[0].field("event_id"), frame.id.to_hex());
}

TEST_F(RelayReconnect, AFrameNotSentInTimeEndsTheConnection) {
    auto options = nip42_relay();
    options.receive_buffer_bytes = 64 * 1024;
    connect(options);
    pause_relay_reading();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(run(publish_event(commands, make_event(30617, kRelayReconnectNow, {{"d", std::to_string(i)}}, std::string(2 << 20, 'x'), bot_key()))));
    ASSERT_TRUE(drive_until([&] { return logged(logs, "failed to publish event: Timeout"); }));
    // Logged by the task after it has let go of the unsent frame, which may take a moment.
    EXPECT_TRUE(wait_logged(logs, "command send failed — triggering reconnect"));
    relay->stop_reading(false);
    ASSERT_TRUE(drive_until([&] { return relay->connections() == 2; }));
}

TEST_F(RelayReconnect, StabilityResetsTheLadderOncePerConnection) {
    connect();
    // Each ping's pong must be back before the next ping falls due, or the connection counts as
    // dead. The relay answers a ping before it reads its next frame, so once an event sent after
    // the relay has the ping is acknowledged, the pong has come in before the acknowledgement.
    std::size_t pings = 1;
    const auto pong_back = [&] {
        ASSERT_TRUE(eventually([&] { return logs_starting(logs, kRelayTarget, "sent ping to relay").size() == pings; }));
        ASSERT_TRUE(eventually([&] {
            return std::ranges::count(relay->frames(), zorv::testing::RelayFrame::Kind::Ping, &zorv::testing::RelayFrame::kind) ==
                   static_cast<std::ptrdiff_t>(pings);
        }));
        std::optional<PublishAck> ack;
        auto event = make_event(30617, kRelayReconnectNow, {{"d", "after ping " + std::to_string(pings)}}, "", bot_key());
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            auto rx = co_await publish_event_with_ack(commands, std::move(event));
            CO_ASSERT(rx);
            if (auto got = co_await rx->recv()) ack = *got;
        });
        ASSERT_TRUE(ack && ack->accepted);
    };
    pong_back();
    // A ping goes out every 30 s.
    for (int second = 1; second <= 61; ++second) {
        clock.advance(1s);
        if (second % 30 != 0) continue;
        ++pings;
        pong_back();
    }
    send(relay_cmd::SetStartupWatermark{1});
    ASSERT_TRUE(wait_logged(logs, "connection stable for >60s — backoff ladder reset"));
    clock.advance(30s);
    send(relay_cmd::SetStartupWatermark{2});
    ASSERT_TRUE(wait_logged(logs, "startup watermark set to 2"));
    EXPECT_EQ(logs_starting(logs, kRelayTarget, "connection stable for").size(), 1u);
}

TEST_F(RelayReconnect, EventsDroppedByAFullQueueAreReplayedExactlyOnce) {
    connect(nip42_relay(), key_credentials(), 4);
    subscribe(kChannelA, {}, kRelayReconnectNow - 100);
    ASSERT_TRUE(wait_reqs(1));
    std::vector<nostr::Event> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(make_event(9, kRelayReconnectNow - 100 + i, {{"h", kChannelA.to_string()}}, "e" + std::to_string(i)));
    relay->add_events(flood);
    ASSERT_TRUE(wait_logged(logs, "event channel full — dropping event for channel"));
    EXPECT_TRUE(logged(logs, "event channel at ≥80% capacity — backpressure imminent"));

    // A slow owner: one event at a time, while the clock moves the replays' 5 s pauses along.
    std::multiset<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (seen.size() < 20 && std::chrono::steady_clock::now() < until) {
        if (auto item = handle->events.try_recv()) {
            if (*item) seen.insert((**item).event.content);
            std::this_thread::sleep_for(2ms);
            continue;
        }
        std::this_thread::sleep_for(10ms);
        if (handle->events.size() == 0 && clock.pending_timers() > 0) clock.advance(1s);
    }
    std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), 20u);
    EXPECT_EQ(seen.size(), unique.size());  // none twice

    auto replays = logs_starting(logs, kRelayRecoveryTarget, "attempting targeted overflow replay");
    ASSERT_FALSE(replays.empty());
    EXPECT_EQ(replays[0].field("subscription"), "ch-" + kChannelA.to_string());
    const auto reqs = relay->texts("REQ");
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_LE(req_filter(reqs[1]).at("since").as_int64(), kRelayReconnectNow - 100 + 4 - 5);  // at or before the first lost event
}

TEST_F(RelayReconnect, AReplayCutOffByALostConnectionIsAskedForAgain) {
    connect(nip42_relay(), key_credentials(), 4);
    subscribe(kChannelA, {}, kRelayReconnectNow - 1000);
    ASSERT_TRUE(wait_reqs(1));
    std::vector<nostr::Event> flood;
    for (int i = 0; i < 10; ++i) flood.push_back(make_event(9, kRelayReconnectNow - 1000 + 10 * i, {{"h", kChannelA.to_string()}}, "e" + std::to_string(i)));
    // Steps so far: upgrade, challenge, AUTH, OK, REQ, EOSE; then the flood, the NOTICE, the
    // newer event, and the replay's REQ, which the relay drops with the connection.
    relay->fail_at(testing::FailAt{6 + 10 + 1 + 1 + 1, testing::FailAt::Kind::Drop});
    relay->add_events(flood);
    relay->send_text(R"(["NOTICE","rate-limited: hold"])");  // holds the replay back
    ASSERT_TRUE(wait_logged(logs, "rate-limit gate armed via NOTICE"));
    std::multiset<std::string> seen;
    auto take = [&] {
        while (auto item = handle->events.try_recv())
            if (*item) seen.insert((**item).event.content);
    };
    ASSERT_TRUE(eventually([&] { take(); return seen.size() == 4; }));
    relay->add_event(make_event(9, kRelayReconnectNow - 500, {{"h", kChannelA.to_string()}}, "newer"));  // moves the watermark past the lost
    ASSERT_TRUE(eventually([&] { take(); return seen.size() == 5; }));
    ASSERT_TRUE(drive_until([&] { take(); return seen.size() == 11; }));
    EXPECT_EQ(relay->connections(), 2u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(RelayReconnect, AnEventDatedAheadHoldsNoLaterEventBackAfterAReconnect) {
    connect();
    subscribe(kChannelA);
    send(relay_cmd::SubscribeMembership{});
    ASSERT_TRUE(wait_reqs(2));
    const auto channel_message = [](std::int64_t at, std::string content) {
        return make_event(9, at, {{"h", kChannelA.to_string()}}, std::move(content));
    };
    // Of a channel the bot has no subscription for, so that only the membership REQ matches it.
    const auto membership = [](std::int64_t at, std::string content) {
        return make_event(44100, at, {{"h", kChannelB.to_string()}, {"p", bot_hex()}}, std::move(content));
    };
    std::vector<std::string> seen;
    const auto take = [&] {
        while (auto item = handle->events.try_recv())
            if (*item) seen.push_back((**item).event.content);
        return seen.size();
    };

    // A REQ still being answered from the store would send an event added meanwhile ahead of its
    // broadcast on the other subscription: the order below holds once both are answered.
    const auto answered = [&](std::size_t n) {
        return eventually([&] { return logs_starting(logs, kRelayTarget, "EOSE for subscription ").size() >= n; });
    };
    ASSERT_TRUE(answered(2));

    // Correctly signed and dated ten minutes ahead: delivered as they are.
    const auto received_at = platform::unix_seconds(clock);
    relay->add_events({channel_message(received_at + 600, "ahead"), membership(received_at + 600, "joined ahead")});
    ASSERT_TRUE(eventually([&] { return take() == 2; }));

    ASSERT_TRUE(run(request_reconnect(*handle)));
    ASSERT_TRUE(drive_until([&] { return relay->texts("REQ").size() >= 4; }, 25ms));
    const auto reqs = relay->texts("REQ");
    EXPECT_EQ(req_ids_from(*relay, 2), (std::vector<std::string>{"ch-" + kChannelA.to_string(), "membership-notif"}));
    for (std::size_t i = 2; i < 4; ++i) {
        SCOPED_TRACE(reqs[i]);
        // No later than the moment the dated-ahead events came: what follows them is asked for.
        EXPECT_EQ(req_filter(reqs[i]).at("since").as_int64(), received_at);
    }

    ASSERT_TRUE(answered(4));
    const auto later = platform::unix_seconds(clock);
    relay->add_events({channel_message(later, "later"), membership(later, "joined later")});
    ASSERT_TRUE(eventually([&] { return take() >= 4; })) << seen.size();
    // The relay sends the dated-ahead events again on the new subscriptions; they are known.
    EXPECT_EQ(seen, (std::vector<std::string>{"ahead", "joined ahead", "later", "joined later"}));
}

// A flood is verified many events at a time: an event that fails verification is dropped in its
// place, and every valid event reaches the owner once: in the relay's order while nothing is lost
// on the way, and once all the same when a full queue or a connection lost in the middle of the
// flood cuts it.
TEST(RelayVerificationWindow, EveryValidEventOnceAndInOrderWhateverCutsTheFlood) {
    struct Case {
        const char* name;
        std::size_t event_buffer;
        bool connection_lost;
    };
    const Case cases[] = {{"nothing lost", 1024, false}, {"full queue", 8, false}, {"connection lost", 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Run : RelayFixture {
            void TestBody() override {}
        } f;
        f.connect(nip42_relay(), key_credentials(), c.event_buffer);
        f.subscribe(kChannelA);
        ASSERT_TRUE(f.wait_reqs(1));

        constexpr int kFlood = 96;
        std::vector<nostr::Event> flood;
        std::vector<std::string> valid;
        for (int i = 0; i < kFlood; ++i) {
            auto e = make_event(9, kRelayReconnectNow + i, {{"h", kChannelA.to_string()}}, "e" + std::to_string(i));
            if (i % 9 == 4) e.sig.bytes[7] ^= 1;
            else if (i % 9 == 7) e.content += " changed";  // the id no longer matches
            else valid.push_back(e.content);
            flood.push_back(std::move(e));
        }
        if (c.connection_lost) {
            f.relay->add_events({flood.begin(), flood.begin() + kFlood / 2});
            f.relay->send_text(R"(["CLOSED","ch-)" + kChannelA.to_string() + R"(","auth-required: again"])");
            f.relay->add_events({flood.begin() + kFlood / 2, flood.end()});
        } else {
            f.relay->add_events(flood);
        }

        std::vector<std::string> got;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        auto all_arrived = [&] { return std::set<std::string>(got.begin(), got.end()).size() >= valid.size(); };
        while (!all_arrived() && std::chrono::steady_clock::now() < deadline) {
            bool took = false;
            while (auto item = f.handle->events.try_recv()) {
                took = true;
                if (*item) got.push_back((**item).event.content);
            }
            if (took) continue;
            std::this_thread::sleep_for(10ms);
            // Idle: the replay's pause and the reconnect's waits run out.
            if (f.handle->events.size() == 0 && f.clock.pending_timers() > 0) f.clock.advance(1s);
        }
        std::multiset<std::string> times(got.begin(), got.end());
        for (const auto& content : valid) {
            EXPECT_EQ(times.count(content), 1u) << content;
        }
        EXPECT_EQ(got.size(), valid.size());
        if (!c.connection_lost && c.event_buffer >= kFlood) {
            EXPECT_EQ(got, valid);
            EXPECT_EQ(logs_starting(f.logs, kRelayTarget, "relay event failed NIP-01 verification — dropping").size(),
                      static_cast<std::size_t>(kFlood) - valid.size());
        }
        if (c.connection_lost) {
            EXPECT_EQ(f.relay->connections(), 2u);
        }
        f.TearDown();
    }
}

}  // namespace
}  // namespace zorv::acp::test
