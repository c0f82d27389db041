// The connection task against the fake relay over real sockets: subscription frames, inbound
// verification, de-duplication and routing, CLOSED and OK handling, the rate-limit gate, publish
// acknowledgements, re-authentication, keep-alive and shutdown.
#include "support/relay_support.hpp"

namespace zorv::acp::test {
namespace {

constexpr std::int64_t kRelayTaskNow = 1'704'067'200;  // the manual clock's wall time at start

// Builds the subscription id the task gives a channel's REQ, "ch-" followed by the channel UUID;
// the expected REQ and CLOSE frames below use the same form.
std::string sub_of(const platform::Uuid& channel) { return "ch-" + channel.to_string(); }
// Hand-builds a relay EVENT frame for any subscription id, so a test can push events the fake
// relay's store would not produce: ones with a tampered id or signature, or ones under a
// subscription id the task never opened.
std::string event_frame(const std::string& sub, const nostr::Event& e) {
    return R"(["EVENT",")" + sub + "\"," + nostr::to_json(e) + "]";
}

using RelayTaskTest = RelayFixture;

// Each REQ's filter follows from its Subscribe: a kinds list gives "kinds", nullopt leaves the key
// out and an empty list gives "kinds":[]; a true second field adds a "#p" tag with the bot's key.
TEST_F(RelayTaskTest, SubscriptionFramesAreExact) {
    connect();
    const auto a = kChannelA.to_string();
    const auto b = kChannelB.to_string();
    // The third argument is the requested since. The expected since is that value less 5, floored
    // at zero: 10 gives 5 here, and 3 gives 0 for channel B.
    subscribe(kChannelA, ChannelFilter{std::vector<std::uint32_t>{9, 40003}, true}, 10);
    subscribe(kChannelB, ChannelFilter{std::nullopt, false}, 3);
    subscribe(uuid_of("cccccccc-0000-4000-8000-000000000003"), ChannelFilter{std::vector<std::uint32_t>{}, false});
    send(relay_cmd::SetStartupWatermark{1000});
    send(relay_cmd::SubscribeMembership{});
    send(relay_cmd::SubscribeObserverControl{});
    // The five REQs are expected in the order the commands were sent, so the indexes below match
    // the calls above.
    ASSERT_TRUE(wait_reqs(5));
    const auto reqs = relay->texts("REQ");
    EXPECT_EQ(reqs[0], R"(["REQ","ch-)" + a + R"(",{"#h":[")" + a + R"("],"#p":[")" + bot_hex() + R"("],"kinds":[9,40003],"since":5}])");
    EXPECT_EQ(reqs[1], R"(["REQ","ch-)" + b + R"(",{"#h":[")" + b + R"("],"since":0}])");
    // Without a since or a start-up watermark the channel's since is now, sent 5 s earlier.
    EXPECT_EQ(reqs[2], R"(["REQ","ch-cccccccc-0000-4000-8000-000000000003",{"#h":["cccccccc-0000-4000-8000-000000000003"],"kinds":[],"since":)" +
                           std::to_string(kRelayTaskNow - 5) + "}]");
    // Membership takes its since from the start-up watermark, less the same 5: 1000 gives 995.
    // Observer control, just below, starts at now with nothing taken off.
    EXPECT_EQ(reqs[3], R"(["REQ","membership-notif",{"#p":[")" + bot_hex() + R"("],"kinds":[44100,44101],"since":995}])");
    EXPECT_EQ(reqs[4], R"(["REQ","agent-observer-control",{"#p":[")" + bot_hex() + R"("],"kinds":[24200],"since":)" +
                           std::to_string(kRelayTaskNow) + "}]");
    EXPECT_TRUE(relay->violations().empty());

    // A second Subscribe keeps the channel's first since (no events yet) and takes the new filter.
    subscribe(kChannelB, ChannelFilter{std::vector<std::uint32_t>{7}, false}, 500);
    // This is the sixth REQ: it re-sends channel B under the same id with kinds [7]. Its since
    // stays 0, not 500 less 5.
    ASSERT_TRUE(wait_reqs(6));
    EXPECT_EQ(relay->texts("REQ")[5], R"(["REQ","ch-)" + b + R"(",{"#h":[")" + b + R"("],"kinds":[7],"since":0}])");

    send(relay_cmd::Unsubscribe{kChannelB});
    send(relay_cmd::Unsubscribe{uuid_of("dddddddd-0000-4000-8000-000000000004")});  // never subscribed: nothing
    // Exactly one CLOSE is expected, for B. The Unsubscribe for the channel that was never
    // subscribed sends no frame.
    ASSERT_TRUE(eventually([&] { return relay->texts("CLOSE").size() == 1; }));
    EXPECT_EQ(relay->texts("CLOSE")[0], R"(["CLOSE","ch-)" + b + R"("])");
}

TEST_F(RelayTaskTest, EventsAreVerifiedDeduplicatedAndRoutedBySubscription) {
    connect();
    subscribe(kChannelA);
    subscribe(kChannelB);
    send(relay_cmd::SubscribeMembership{});
    send(relay_cmd::SubscribeObserverControl{});
    ASSERT_TRUE(wait_reqs(4));

    // One event carries both channel tags, so it matches both subscriptions. The owner gets it
    // only once, as got[0], and the second copy shows up as the duplicate log checked below.
    auto both = make_event(9, kRelayTaskNow, {{"h", kChannelA.to_string()}, {"h", kChannelB.to_string()}}, "on both");
    relay->add_event(both);  // matches both channel subscriptions
    // Changing the content after signing breaks the id. Flipping one signature byte, two lines
    // down, breaks only the signature. Both are dropped before routing and logged as verification
    // failures.
    auto forged = make_event(9, kRelayTaskNow, {{"h", kChannelA.to_string()}}, "forged");
    forged.content = "changed";  // the id no longer matches
    relay->send_text(event_frame(sub_of(kChannelA), forged));
    auto bad_sig = make_event(9, kRelayTaskNow, {{"h", kChannelA.to_string()}}, "bad sig");
    bad_sig.sig.bytes[5] ^= 1;
    relay->send_text(event_frame(sub_of(kChannelA), bad_sig));
    // "observer-control" is not the id the task opened; that id is "agent-observer-control". The
    // event is only logged as belonging to an unknown subscription and goes nowhere.
    relay->send_text(event_frame("observer-control", make_event(24200, kRelayTaskNow, {{"p", bot_hex()}})));
    // A membership event with one unreadable h tag and one valid h tag reaches the owner once,
    // routed to channel B with empty content, as got[1].
    auto member = make_event(44100, kRelayTaskNow, {{"p", bot_hex()}, {"h", "not-a-uuid"}, {"h", kChannelB.to_string()}}, "");
    relay->send_text(event_frame("membership-notif", member));
    // A kind 24200 event on the observer-control subscription goes to handle->observer_control,
    // not to the events queue the loop below drains.
    auto control = make_event(24200, kRelayTaskNow, {{"p", bot_hex()}}, "frame");
    relay->send_text(event_frame("agent-observer-control", control));
    relay->add_event(make_event(9, kRelayTaskNow, {{"h", kChannelA.to_string()}}, "last"));

    // Every item must be a real event. A null item would be the stream-ended marker and would mean
    // the connection dropped.
    std::vector<std::pair<std::string, platform::Uuid>> got;
    ASSERT_TRUE(eventually([&] {
        while (auto item = handle->events.try_recv()) {
            EXPECT_TRUE(*item);
            if (*item) got.emplace_back((**item).event.content, (**item).channel_id);
        }
        return got.size() >= 3;
    }));
    // Exactly three items: "on both" once, the membership event, and "last". The forged, badly
    // signed and misrouted events never reach the owner.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, "on both");
    EXPECT_EQ(got[1], std::make_pair(std::string(), kChannelB));
    EXPECT_EQ(got[2].first, "last");
    ASSERT_TRUE(eventually([&] { return handle->observer_control.size() == 1; }));
    EXPECT_EQ(handle->observer_control.try_recv()->content, "frame");
    EXPECT_TRUE(logged(logs, "dropping duplicate event for channel"));
    auto dropped = logs_starting(logs, kRelayTarget, "relay event failed NIP-01 verification — dropping");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].field("subscription_id"), sub_of(kChannelA));
    EXPECT_EQ(dropped[0].field("event_id"), forged.id.to_hex());
    EXPECT_EQ(dropped[0].field("error")->rfind("invalid event id: computed ", 0), 0u);
    EXPECT_EQ(dropped[1].field("error"), "invalid schnorr signature");
    EXPECT_TRUE(logged(logs, "received EVENT for unknown subscription observer-control"));
    // None of these frames cost the connection: it is still the first one.
    EXPECT_EQ(relay->connections(), 1u);
}

TEST_F(RelayTaskTest, UnreadableFramesAreLoggedAndTheConnectionStays) {
    connect();
    // Valid JSON followed by extra text is a parse failure, logged with the whole raw frame.
    relay->send_text("[\"EOSE\",\"s\"] trailing");
    // Message types are matched by case, so a lower-case "ok" is an unknown type.
    relay->send_text(R"(["ok","x",true,""])");
    // This binary frame is not one of the four parse warnings counted below.
    relay->send_binary("\x01\x02");
    // A long frame of garbage, and one the error quotes whole, are shown by their first 256 bytes.
    relay->send_text(std::string(1 << 20, 'x'));
    relay->send_text(R"([")" + std::string(1 << 20, 'y') + R"("])");
    // Frames are handled in order, so once this EOSE is logged, every earlier frame has already
    // been handled.
    relay->send_text(R"(["EOSE","s"])");
    ASSERT_TRUE(wait_logged(logs, "EOSE for subscription s"));
    auto warnings = logs_starting(logs, kRelayTarget, "failed to parse relay message: ");
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_TRUE(warnings[0].message.ends_with(" — raw: [\"EOSE\",\"s\"] trailing"));
    EXPECT_EQ(warnings[1].message, R"(failed to parse relay message: Unexpected message: unknown message type: ok — raw: ["ok","x",true,""])");
    // The raw frame of 1 << 20 = 1048576 bytes is cut to its first 256 bytes, followed by an
    // ellipsis and the full length.
    EXPECT_TRUE(warnings[2].message.ends_with(" — raw: " + std::string(256, 'x') + "… (1048576 bytes)")) << warnings[2].message.size();
    EXPECT_LT(warnings[3].message.size(), 1024u);
    // The quoted frame adds the four bytes of [" and "] to 1048576, making 1048580. The message
    // stays under 1024 bytes even though the parser's own error also quotes the frame.
    EXPECT_TRUE(warnings[3].message.ends_with("… (1048580 bytes)")) << warnings[3].message.substr(0, 1024);
    EXPECT_EQ(relay->connections(), 1u);
}

// One CLOSED frame and the outcome it must lead to. "A" and "B" stand for those channels'
// subscription ids, and any other value is sent as it is. Channel B is never subscribed in these
// runs.
struct ClosedCase {
    std::string sub;  // "A" for channel A's subscription
    std::string reason;
    enum { Dropped, Reconnected, Requested, Parked, Ignored } outcome;
};

// Reasons are matched exactly. A trailing "." turns a dropped channel into a reconnect, and a
// capitalised "Rate-limited" re-requests the subscription instead of parking it.
TEST(RelayClosed, EachReasonHasItsOutcome) {
    const ClosedCase cases[] = {
        {"A", "restricted: not a channel member", ClosedCase::Dropped},
        {"A", "restricted: channel access revoked", ClosedCase::Dropped},
        {"A", "restricted: not a channel member.", ClosedCase::Reconnected},
        {"membership-notif", "restricted: not a channel member", ClosedCase::Reconnected},
        {"A", "auth-required: x", ClosedCase::Reconnected},
        {"A", "blocked: author auth missing", ClosedCase::Reconnected},
        {"A", "error: shutting down", ClosedCase::Requested},
        {"A", "Rate-limited: x", ClosedCase::Requested},
        {"membership-notif", "error: shutting down", ClosedCase::Requested},
        {"A", "rate-limited: retry in 30", ClosedCase::Parked},
        {"B", "error: shutting down", ClosedCase::Ignored},
        {"whatever", "error: shutting down", ClosedCase::Ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub + " / " + c.reason);
        // A local fixture subclass gives each case a fresh connection inside one test. TestBody is
        // overridden only so the fixture can be instantiated, and TearDown is called by hand at
        // the end of the loop body.
        struct Run : RelayFixture {
            void TestBody() override {}
        } f;
        f.connect();
        f.subscribe(kChannelA);
        f.send(relay_cmd::SubscribeMembership{});
        ASSERT_TRUE(f.wait_reqs(2));
        const std::string sub = c.sub == "A" ? sub_of(kChannelA) : c.sub == "B" ? sub_of(kChannelB) : c.sub;
        f.relay->send_text(R"(["CLOSED",")" + sub + R"(",")" + c.reason + R"("])");
        switch (c.outcome) {
            // After the denial, channel A is gone. Subscribing B makes B's REQ the third frame, so
            // no re-REQ for A was sent in between.
            case ClosedCase::Dropped:
                ASSERT_TRUE(wait_logged(f.logs, "channel " + kChannelA.to_string() + " access denied by relay: " + c.reason));
                f.subscribe(kChannelB);  // the channel stays gone: B's REQ is the next frame
                ASSERT_TRUE(f.wait_reqs(3));
                EXPECT_EQ(req_id(f.relay->texts("REQ")[2]), sub_of(kChannelB));
                break;
            // At least four REQs in total means both subscriptions were sent again on the second
            // connection. The fake relay's violation list must still be empty.
            case ClosedCase::Reconnected:
                ASSERT_TRUE(wait_logged(f.logs, "subscription " + sub + " closed by relay: " + c.reason + " [auth error — reconnect required]"));
                ASSERT_TRUE(f.drive_until([&] { return f.relay->connections() == 2 && f.relay->texts("REQ").size() >= 4; }));
                EXPECT_TRUE(f.relay->violations().empty());
                break;
            case ClosedCase::Requested:
                ASSERT_TRUE(f.wait_reqs(3));
                EXPECT_EQ(req_id(f.relay->texts("REQ")[2]), sub);
                EXPECT_EQ(f.relay->connections(), 1u);
                break;
            // The parked subscription must still be waiting after 23 s: the EOSE marker proves the
            // task ran after that advance. Its REQ then appears once the clock is driven on in 250
            // ms steps past the logged ~24.0 s.
            case ClosedCase::Parked:
                ASSERT_TRUE(wait_logged(f.logs, "subscription " + sub + " rate-limited — parking until ~24.0s, gate armed"));
                f.clock.advance(23s);
                f.relay->send_text(R"(["EOSE","marker"])");
                ASSERT_TRUE(wait_logged(f.logs, "EOSE for subscription marker"));
                EXPECT_EQ(f.relay->texts("REQ").size(), 2u);
                ASSERT_TRUE(f.drive_until([&] { return f.relay->texts("REQ").size() == 3; }, 250ms));
                EXPECT_EQ(req_id(f.relay->texts("REQ")[2]), sub);
                break;
            // A CLOSED for an id the task does not hold causes no REQ and no reconnect.
            case ClosedCase::Ignored:
                f.relay->send_text(R"(["EOSE","marker"])");
                ASSERT_TRUE(wait_logged(f.logs, "EOSE for subscription marker"));
                EXPECT_EQ(f.relay->texts("REQ").size(), 2u);
                EXPECT_EQ(f.relay->connections(), 1u);
                break;
        }
        f.TearDown();
    }
}

TEST_F(RelayTaskTest, RateLimitGateDefersParksDropsThenDrainsOnePerPass) {
    connect();
    send(relay_cmd::SubscribeObserverControl{});
    ASSERT_TRUE(wait_reqs(1));
    // The relay answers the next publish with this refusal, which arms the gate. The log reports
    // it as ~24.0 s.
    relay->script_publish({Verdict::refuse("rate-limited: slow down, retry in 30")});
    auto frame1 = make_event(24200, kRelayTaskNow, {{"p", bot_hex()}}, "f1", bot_key());
    ASSERT_TRUE(run(publish_event(commands, frame1)));
    ASSERT_TRUE(wait_logged(logs, "rate-limit gate armed via OK for event " + frame1.id.to_hex() + " until ~24.0s from now"));

    // While the gate is closed: a typing indicator is dropped, a channel and a frame wait.
    ASSERT_TRUE(run(publish_event(commands, make_event(20002, kRelayTaskNow, {{"h", kChannelA.to_string()}}, "", bot_key()))));
    auto frame2 = make_event(24200, kRelayTaskNow, {{"p", bot_hex()}}, "f2", bot_key());
    ASSERT_TRUE(run(publish_event(commands, frame2)));
    subscribe(kChannelA);
    ASSERT_TRUE(wait_logged(logs, "rate-gated: deferring REQ for channel " + kChannelA.to_string() + " to rate_limited_pending"));
    EXPECT_TRUE(logged(logs, "rate-gated: dropping ephemeral PublishEvent (typing indicator)"));
    // Only frame1 has reached the relay. The single REQ is the observer-control one sent before
    // the gate closed.
    EXPECT_EQ(relay->texts("EVENT").size(), 1u);
    EXPECT_EQ(relay->texts("REQ").size(), 1u);

    // 23.9 s is still short of the ~24.0 s gate. The EOSE marker proves the task has run after
    // this advance and still sent nothing.
    clock.advance(23'900ms);
    relay->send_text(R"(["EOSE","tick"])");
    ASSERT_TRUE(wait_logged(logs, "EOSE for subscription tick"));
    EXPECT_EQ(relay->texts("REQ").size(), 1u);

    // After the gate: one item per 125 ms pass, the channel first, then the frames in order.
    clock.advance(200ms);
    ASSERT_TRUE(eventually([&] { return relay->texts("REQ").size() == 2; }));
    for (std::size_t sent = 2; sent <= 3; ++sent) {
        // The loop waits for the task to arm its next pass timer, so the 125 ms advance has a
        // timer to fire. Each pass adds exactly one EVENT.
        EXPECT_TRUE(eventually([&] { return clock.pending_timers() >= 2; }));
        EXPECT_EQ(relay->texts("EVENT").size(), sent - 1);
        clock.advance(125ms);
        ASSERT_TRUE(eventually([&] { return relay->texts("EVENT").size() == sent; }));
    }
    const auto events = relay->texts("EVENT");
    // The refused frame1 is sent again, as the second EVENT, and frame2 follows it: queued frames
    // keep their order.
    EXPECT_NE(events[1].find(frame1.id.to_hex()), std::string::npos);
    EXPECT_NE(events[2].find(frame2.id.to_hex()), std::string::npos);
}

TEST_F(RelayTaskTest, PublishWithAcknowledgement) {
    connect();
    relay->script_publish({Verdict::accept(), Verdict::refuse("blocked: not here")});
    // Blocks the runtime until the acknowledgement arrives. It returns nullopt if the receiver
    // yields nothing.
    auto ack_of = [&](nostr::Event e) -> std::optional<PublishAck> {
        std::optional<PublishAck> out;
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            auto rx = co_await publish_event_with_ack(commands, std::move(e));
            CO_ASSERT(rx);
            auto got = co_await rx->recv();
            if (got) out = *got;
        });
        return out;
    };
    auto first = ack_of(make_event(30617, kRelayTaskNow, {{"d", "p1"}}, "", bot_key()));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->accepted);
    auto second = ack_of(make_event(30617, kRelayTaskNow, {{"d", "p2"}}, "", bot_key()));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->accepted);
    EXPECT_EQ(second->message, "blocked: not here");

    // A NOTICE with the rate-limited prefix and no retry hint arms the gate, logged as ~4.0 s.
    relay->send_text(R"(["NOTICE","rate-limited: hold on"])");
    ASSERT_TRUE(wait_logged(logs, "rate-limit gate armed via NOTICE until ~4.0s from now"));
    // While the gate is closed, a publish with acknowledgement is not sent. It is answered at once
    // as refused, with kEventNotSentText.
    auto gated = ack_of(make_event(30617, kRelayTaskNow, {{"d", "p3"}}, "", bot_key()));
    ASSERT_TRUE(gated);
    EXPECT_FALSE(gated->accepted);
    EXPECT_EQ(gated->message, kEventNotSentText);
}

TEST_F(RelayTaskTest, KeepAlivePingsAndDeclaresASilentRelayDead) {
    connect();
    // The relay answers a ping before it reads on, so the answer to a REQ sent after a ping comes
    // after the pong: once the task has read it, that pong has been taken too, and the clock can
    // move to the next tick.
    const auto pong_taken_before_eose_of = [&](const platform::Uuid& channel) {
        return wait_logged(logs, "EOSE for subscription ch-" + channel.to_string());
    };
    subscribe(kChannelA);
    ASSERT_TRUE(pong_taken_before_eose_of(kChannelA));
    // The task answers the relay's ping with a pong that carries the same payload.
    relay->ping("payload-1");
    ASSERT_TRUE(eventually([&] { return !relay->pongs().empty(); }));
    EXPECT_EQ(relay->pongs(), std::vector<std::string>{"payload-1"});
    // Counts the pings the task itself sent, as the relay saw them. One is expected so far, and a
    // second after 30 s.
    auto first_pings = [&] {
        std::size_t n = 0;
        for (const auto& f : relay->frames())
            if (f.kind == ::zorv::testing::RelayFrame::Kind::Ping) ++n;
        return n;
    };
    EXPECT_EQ(first_pings(), 1u);
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return first_pings() == 2; }));

    // While the relay is paused, the task's pings go unanswered.
    pause_relay_reading();
    ASSERT_TRUE(pong_taken_before_eose_of(kChannelB));
    clock.advance(30s);  // the ping goes out, unanswered
    ASSERT_TRUE(eventually([&] { return logs_starting(logs, kRelayTarget, "sent ping to relay").size() == 3; }));
    // With the ping still unanswered a tick later, the task declares the relay dead and
    // reconnects.
    clock.advance(30s);
    ASSERT_TRUE(wait_logged(logs, "no pong received within 10s — connection dead, reconnecting"));
    // Reading resumes so the relay can take the second connection. The owner first receives the
    // null stream-ended marker.
    relay->stop_reading(false);
    auto marker = next_item(*handle);
    ASSERT_TRUE(marker);
    EXPECT_FALSE(*marker);  // the stream-ended marker
    ASSERT_TRUE(drive_until([&] { return relay->connections() == 2; }));
}

TEST_F(RelayTaskTest, TokenReauthenticationOutcomes) {
    FakeRelayOptions options;
    options.auth = RelayAuth::Token;
    connect(options, token_credentials("zt-1"));
    auto reauth = [&]() {
        auto [tx, rx] = platform::OneShot<ReAuthOutcome>::make();
        send(relay_cmd::ReAuthenticate{std::move(tx)});
        return std::move(rx);
    };
    auto accepted = reauth().recv_blocking();
    ASSERT_TRUE(accepted && *accepted);
    // The two AUTH frames are the one from connect and this re-AUTH.
    EXPECT_EQ(relay->texts("AUTH").size(), 2u);

    // A newer request supersedes one still waiting for its OK.
    pause_relay_reading();
    // With the relay not reading, the older request's OK cannot arrive before the newer request is
    // sent. The older request is therefore answered as superseded.
    auto older = reauth();
    auto newer = reauth();
    auto superseded = older.recv_blocking();
    ASSERT_TRUE(superseded && !*superseded);
    EXPECT_EQ(superseded->error(), "superseded by a newer re-AUTH");
    relay->stop_reading(false);
    auto second = newer.recv_blocking();
    EXPECT_TRUE(second && *second);
    // The relay answers both frames; the second OK finds no request waiting.
    ASSERT_TRUE(eventually([&] { return logs_starting(logs, kRelayTarget, "token re-AUTH accepted").size() == 3; }));

    // The next AUTH is refused. The connection and the earlier binding both stay.
    relay->script_auth({Verdict::refuse("blocked: not now")});
    auto refused = reauth().recv_blocking();
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error(), "blocked: not now");
    EXPECT_TRUE(wait_logged(logs, "token re-AUTH rejected (blocked: not now); previous binding stays in force"));
    EXPECT_EQ(relay->connections(), 1u);
}

TEST_F(RelayTaskTest, KeyModeAnswersAMidSessionChallengeAndRefusesReauthentication) {
    connect();
    // In key mode, a new challenge mid-session is answered with a second AUTH that carries that
    // challenge.
    relay->rechallenge();
    ASSERT_TRUE(eventually([&] { return relay->texts("AUTH").size() == 2; }));
    EXPECT_NE(relay->texts("AUTH")[1].find("challenge-1-again"), std::string::npos);
    // Re-authentication is refused in key mode without touching the connection. The EOSE after it
    // shows the task is still running.
    auto [tx, rx] = platform::OneShot<ReAuthOutcome>::make();
    send(relay_cmd::ReAuthenticate{std::move(tx)});
    auto answer = rx.recv_blocking();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), "re-AUTH requires token mode");
    relay->send_text(R"(["EOSE","after"])");
    ASSERT_TRUE(wait_logged(logs, "EOSE for subscription after"));
    EXPECT_EQ(relay->connections(), 1u);
}

TEST_F(RelayTaskTest, ShutdownSendsOneCloseThenEveryOperationFindsTheTaskGone) {
    connect();
    // A copy of the task handle, taken so the test can watch it finish while the original handle
    // still sits in handle.
    auto task = *handle->task;
    send(relay_cmd::Shutdown{});
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    std::size_t closes = 0;
    for (const auto& f : relay->frames())
        if (f.kind == ::zorv::testing::RelayFrame::Kind::Close) {
            ++closes;
            // The close frame carries no payload, so it sends no status code.
            EXPECT_TRUE(f.data.empty());  // no status code
        }
    EXPECT_EQ(closes, 1u);
    EXPECT_TRUE(logged(logs, "background task shutting down — sending close frame"));
    // The logs are cleared so that each check below sees only what the calls made after shutdown
    // log.
    logs.clear();
    // Subscribing to a finished task fails with ConnectionClosed and logs nothing. A reconnect
    // request fails the same way but logs the connection loss.
    EXPECT_EQ(run(subscribe_channel(*handle, kChannelA, {})).error().kind, RelayError::Kind::ConnectionClosed);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(run(request_reconnect(*handle)).error().kind, RelayError::Kind::ConnectionClosed);
    EXPECT_TRUE(logged(logs, "relay connection lost — reconnecting…"));
    EXPECT_EQ(submit_publish(*handle, make_event(20002, kRelayTaskNow, {})).error().kind, RelayError::Kind::ConnectionClosed);
    // Shutting down a task that has already finished must not go through the 5 s abort.
    run_driven(rt, clock, shutdown_relay(std::move(*handle)));
    handle.reset();
    EXPECT_FALSE(logged(logs, "relay background task did not finish in 5s — aborting"));
}

TEST_F(RelayTaskTest, ShutdownAbortsATaskStuckInASend) {
    auto options = nip42_relay();
    // A 64 KiB receive buffer, a relay that is not reading and four events of 2 << 20 bytes each
    // fill the socket buffers. The task is left sitting in a send.
    options.receive_buffer_bytes = 64 * 1024;
    connect(options);
    pause_relay_reading();
    // Big events fill the socket buffers: the task sits in a send until its 10 s limit.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(run(publish_event(commands, make_event(30617, kRelayTaskNow, {{"d", std::to_string(i)}}, std::string(2 << 20, 'x'), bot_key()))));
    // Driving the clock in 100 ms steps lets the 5 s shutdown limit pass while the send is still
    // stuck, so the task is aborted.
    run_driven(rt, clock, shutdown_relay(std::move(*handle)), 100ms);
    handle.reset();
    EXPECT_TRUE(logged(logs, "relay background task did not finish in 5s — aborting"));
}

}  // namespace
}  // namespace zorv::acp::test
