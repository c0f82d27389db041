// The owner's project announcements against the fake relay: the request checks, signing, and a
// result that says "ok" only for what the relay accepted, whatever step of the exchange fails.
#include "support/relay_support.hpp"

#include <zorv/acp/acp_client/observer_control.hpp>
#include <zorv/acp/presence/owner_control.hpp>
#include <zorv/acp/relay/relay_outgoing.hpp>
#include <zorv/core/observer_frame.hpp>

namespace zorv::acp::test {
namespace {

namespace log = platform::log;

// Request id for the commands in this file. The request check wants a UUID-shaped id (the "req-1"
// case below is refused), and every result echoes this id back unchanged.
constexpr std::string_view kAnnounceRequest = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Builds one template's JSON text with a kind (30617 by default), content "about <d>", a d tag of
// `d` and a name tag. `extra` is spliced in just before the closing brace to add fields, so
// announce_template("one") gives {"kind":30617,"content":"about
// one","tags":[["d","one"],["name","zorv"]]}.
std::string announce_template(std::string_view d, int kind = 30617, std::string_view extra = "") {
    return R"({"kind":)" + std::to_string(kind) + R"(,"content":"about )" + std::string(d) + R"(","tags":[["d",")" +
           std::string(d) + R"("],["name","zorv"]])" + std::string(extra) + "}";
}
// Wraps the templates in a publish_project_owner_announcements command under "announcements". An
// empty vector gives "announcements":[], which the request checks refuse.
std::string announce_command(const std::vector<std::string>& templates, std::string_view request = kAnnounceRequest) {
    std::string list;
    // Puts a comma before every template except the first, so the array stays valid JSON.
    for (const auto& t : templates) list += (list.empty() ? "" : ",") + t;
    return R"({"type":"publish_project_owner_announcements","requestId":")" + std::string(request) +
           R"(","announcements":[)" + list + "]}";
}

// Adds an observer feed on the fixture's clock to the relay fixture. The handler records its
// single result there, and the helpers below read it back.
struct OwnerAnnouncements : RelayFixture {
    ObserverFeed feed = create_observer_feed(clock);

    void handle_command(std::string_view command) {
        // Parses the command text and hands it over with the bot key, feed, relay command sender,
        // executor and clock. The result is recorded later, while the exchange with the relay
        // runs, so tests wait for it with result(n) and do not read the feed at once.
        handle_publish_project_owner_announcements(*json::parse(command), bot_key(), feed, commands, rt.executor(), clock);
    }
    // Takes a fresh replay snapshot on each call and keeps only the "control_result" entries, in
    // recorded order.
    std::vector<ObserverEvent> results() const {
        std::vector<ObserverEvent> out;
        for (auto& e : take_replay_snapshot(feed))
            if (e.kind == "control_result") out.push_back(e);
        return out;
    }
    // Drives the clock until the n-th result is recorded; that result.
    ObserverEvent result(std::size_t n) {
        // A result that never arrives fails the expectation. The empty ObserverEvent fallback
        // keeps the following index from reading past the end.
        EXPECT_TRUE(drive_until([&] { return results().size() >= n; }));
        auto all = results();
        return all.size() >= n ? all[n - 1] : ObserverEvent{};
    }
    // Counts log records of the zorv_acp target that start with `text`. The log keeps growing, so
    // callers compare the count before and after a command.
    std::size_t warned(std::string_view text) const { return logs_starting(logs, "zorv_acp", text).size(); }
};

// Lists the content of each event in the result's "events" array, in order. Only events the relay
// accepted appear there.
std::vector<std::string> announced_contents(const ObserverEvent& result) {
    std::vector<std::string> out;
    for (const auto& e : result.payload.at("events").as_array()) out.emplace_back(e.at("content").as_string());
    return out;
}

TEST_F(OwnerAnnouncements, OkOnlyWhenTheRelayAcceptedEveryEvent) {
    connect();
    // Signed at the clock's time then, or after a step of the clock that drives the exchange.
    const auto asked_at = platform::unix_seconds(clock);
    // The second template uses kind 30621 and carries a null createdAt and an unknown "extra"
    // field. The command still succeeds, so none of these refuses a template.
    handle_command(announce_command({announce_template("one"), announce_template("two", 30621, R"(,"createdAt":null,"extra":1)")}));
    const auto ok = result(1);
    // An announcement result is tied to no channel, agent or session.
    EXPECT_FALSE(ok.channel_id);
    EXPECT_FALSE(ok.agent_index);
    EXPECT_FALSE(ok.session_id);
    const auto& payload = ok.payload.as_object();
    EXPECT_EQ(payload.at("status"), "ok");
    EXPECT_EQ(payload.at("requestId"), json::value(kAnnounceRequest));  // echoed as sent
    EXPECT_TRUE(payload.at("error").is_null());
    EXPECT_EQ(announced_contents(ok), (std::vector<std::string>{"about one", "about two"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload) keys.emplace_back(key);
    // The payload holds exactly these five keys, listed in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "events", "requestId", "status", "type"}));
    // The text of every EVENT frame the relay received, in arrival order.
    const auto published = relay->texts("EVENT");
    ASSERT_EQ(published.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Each frame is ["EVENT", event]. Element 1 is written back to compact JSON and its
        // signature is verified.
        auto sent = nostr::parse_and_verify_event(json::write_compact(json::parse(published[i])->as_array().at(1)));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->pubkey, bot_key().public_key());
        EXPECT_GE(sent->created_at, asked_at);
        EXPECT_LE(sent->created_at, platform::unix_seconds(clock));
        // The events in the result are exactly the signed events sent to the relay, compared as
        // compact JSON.
        EXPECT_EQ(json::write_compact(payload.at("events").as_array()[i]), nostr::to_json(*sent));
    }

    // The relay accepts the first publish and refuses the second. The result is an error that
    // still lists "about a", and the relay's message appears after the "publish project
    // announcement: " prefix.
    relay->script_publish({Verdict::accept(), Verdict::refuse("blocked: not allowed")});
    handle_command(announce_command({announce_template("a"), announce_template("b")}));
    const auto refused = result(2);
    EXPECT_EQ(refused.payload.at("status"), "error");
    EXPECT_EQ(announced_contents(refused), std::vector<std::string>{"about a"});
    EXPECT_EQ(refused.payload.at("error"), "publish project announcement: blocked: not allowed");

    // With the relay no longer reading, no OK comes back. The clock is driven past the 30 s
    // acknowledgement limit and the result reports no events.
    pause_relay_reading();
    handle_command(announce_command({announce_template("s")}));
    const auto silent = result(3);
    EXPECT_EQ(silent.payload.at("status"), "error");
    EXPECT_TRUE(announced_contents(silent).empty());
    EXPECT_EQ(silent.payload.at("error"), "publish project announcement: no acknowledgement from the relay within 30s");
}

// The whole path: the owner's frame reaches the bot through the relay's control subscription, the
// intake opens it, and the announcement goes back to the relay.
TEST_F(OwnerAnnouncements, AFrameDeliveredByTheRelayIsPublishedBack) {
    connect();
    // Subscribes the bot to owner control frames, so the relay forwards the frame added below.
    ASSERT_TRUE(run(request_observer_control_subscription(*handle)));
    // Waits until the relay has seen the subscription's REQ before adding the event.
    ASSERT_TRUE(wait_reqs(1));
    const auto owner = key_of('d');
    const auto command = *json::parse(announce_command({announce_template("relayed")}));
    // The command is sealed from the owner to the bot's public key. It becomes the content of a
    // kind 24200 event p-tagged with the bot's hex key.
    auto sealed = core::seal_frame(owner, bot_key().public_key(), command);
    ASSERT_TRUE(sealed);
    relay->add_event(make_event(24200, platform::unix_seconds(clock), {{"p", bot_hex()}}, *sealed, owner));
    std::optional<nostr::Event> frame;
    // Polls the handle's observer control channel until the relayed frame comes out of it.
    ASSERT_TRUE(eventually([&] {
        if (auto got = handle->observer_control.try_recv()) frame = std::move(*got);
        return frame.has_value();
    }));
    // Builds a dispatch state with no agent slots and a fresh queue just for this intake call. The
    // owner's hex key is what lets the frame through.
    DispatchState dispatch = new_dispatch_state(rt.executor(), {});
    EventQueue queue(DedupMode::Queue, clock);
    observer_control_intake(bot_key(), std::move(*frame), dispatch, queue, std::make_shared<HarnessRuntime>(), feed,
                            owner.public_key().to_hex(), commands);
    const auto ok = result(1);
    EXPECT_EQ(ok.payload.at("status"), json::value("ok"));
    EXPECT_EQ(announced_contents(ok), std::vector<std::string>{"about relayed"});
    // Exactly one EVENT reaches the relay, the "relayed" announcement.
    ASSERT_TRUE(eventually([&] { return relay->texts("EVENT").size() == 1; }));
}

TEST_F(OwnerAnnouncements, RequestChecksRefuseWithoutAResult) {
    connect();
    // Two warnings tell the checks apart. One is for request metadata (count of templates, request
    // id form) and one is for a payload that does not parse.
    const auto metadata = "project announcement control frame has invalid request metadata";
    const auto payload = "project announcement control frame has an invalid payload";
    struct Case {
        std::string_view name;
        std::string command;
        std::string_view warning;
    };
    // Three templates, none, and a non-UUID id give the metadata warning. A kind of 70000, a
    // negative createdAt, missing tags, and a missing requestId give the payload warning. The
    // missing-requestId case gets the payload warning even though its list is also empty.
    const std::vector<Case> cases = {
        {"three valid templates",
         announce_command({announce_template("a"), announce_template("b"), announce_template("c")}), metadata},
        {"none", announce_command({}), metadata},
        {"request id not a UUID", announce_command({announce_template("a")}, "req-1"), metadata},
        {"kind out of range", announce_command({announce_template("a", 70000)}), payload},
        {"negative createdAt", announce_command({announce_template("a", 30617, R"(,"createdAt":-1)")}), payload},
        {"tags missing", announce_command({R"({"kind":30617,"content":"x"})"}), payload},
        {"request id missing", R"({"type":"publish_project_owner_announcements","announcements":[]})", payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is taken per case, since warnings of earlier cases stay in the log.
        const auto before = warned(c.warning);
        handle_command(c.command);
        EXPECT_EQ(warned(c.warning), before + 1);
    }
    // A kind 1 template fails the whole command before anything is published.
    handle_command(announce_command({announce_template("fine"), announce_template("bad", 1)}));
    // Unlike the seven refusals above, this command records an error result. It is the first
    // result on the feed.
    const auto failed = result(1);
    EXPECT_EQ(failed.payload.at("status"), "error");
    EXPECT_EQ(failed.payload.at("error"), "unsupported project announcement kind");
    EXPECT_TRUE(announced_contents(failed).empty());
    EXPECT_EQ(results().size(), 1u);
    // Nothing reached the relay, not even the valid "fine" template.
    EXPECT_TRUE(relay->texts("EVENT").empty());
}

TEST_F(OwnerAnnouncements, AFailureAtEveryStepOfAThreeEventPublicationIsReported) {
    using testing::FailAt;
    // Three templates pass through the publishing task (the command itself takes two at most).
    std::vector<ProjectOwnerAnnouncementTemplate> templates;
    // Three templates of kind 30617 with no createdAt and one d tag each. Together they make up to
    // six relay steps: an EVENT and an OK per event.
    for (const auto* d : {"x", "y", "z"}) templates.push_back({30617, std::string("about ") + d, std::nullopt, {{"d", d}}});
    // Signs every template at the time the task passes in, and dereferences the result, so it
    // relies on signing these templates succeeding.
    AnnouncementSigner sign = [&](std::int64_t now) -> std::expected<std::vector<nostr::Event>, std::string> {
        std::vector<nostr::Event> out;
        for (const auto& t : templates) out.push_back(*sign_project_announcement(t, now, bot_key()));
        return out;
    };
    struct Failure {
        std::optional<FailAt::Kind> kind;  // none: the relay refuses the event
        std::size_t step;                  // EVENT and OK of each event: 1 to 6
    };
    std::vector<Failure> failures;
    // Each of the three fault kinds at each of the six steps gives 18 cases.
    for (auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall})
        for (std::size_t step = 1; step <= 6; ++step) failures.push_back({kind, step});
    // A refusal at steps 2, 4 and 6, the OK of the first, second and third event.
    for (std::size_t step = 2; step <= 6; step += 2) failures.push_back({std::nullopt, step});
    failures.push_back({std::nullopt, 7});  // no failure
    // Each case connects afresh. At the end it clears the fault, tears down and empties the log,
    // so the next case starts from nothing.
    for (const auto& f : failures) {
        SCOPED_TRACE(::testing::Message() << "kind " << (f.kind ? int(*f.kind) : -1) << " step " << f.step);
        connect();
        // The number of events confirmed before the failing step. Step 4 (OK of the second event)
        // gives (4-1)/2 = 1, step 5 (EVENT of the third) gives 2, and the no-failure step 7 gives
        // 3.
        const std::size_t accepted_before = (f.step - 1) / 2;
        if (f.kind) {
            // fail_at counts steps from the relay's start, so it is offset by the steps the
            // connection has already taken.
            relay->fail_at({relay->steps() + f.step, *f.kind});
        } else if (f.step <= 6) {
            // Accepts the events confirmed before the failure, then refuses the next one. Step 4
            // gives one accept followed by a refusal.
            std::vector<Verdict> verdicts(accepted_before, Verdict::accept());
            verdicts.push_back(Verdict::refuse("blocked: quota"));
            relay->script_publish(verdicts);
        }
        std::vector<std::string> contents;
        std::string status;
        std::optional<std::string> error;
        // Captures what the task reports instead of writing to a feed. The request id argument is
        // ignored.
        AnnouncementResultEmitter emit = [&](const std::string&, std::string_view s, const std::vector<nostr::Event>& events,
                                             std::optional<std::string> e) {
            for (const auto& ev : events) contents.push_back(ev.content);
            status = std::string(s);
            error = std::move(e);
        };
        // The start time for the bound on how long the task may take.
        const auto started = clock.now();
        // Drives the manual clock while the task runs, so a stalled exchange ends at the
        // acknowledgement limit instead of hanging.
        run_driven(rt, clock, publish_announcements_task(std::string(kAnnounceRequest), commands, sign, emit, clock));
        // At most 30 s of waiting per event, and nothing beyond it.
        EXPECT_LE(clock.now() - started, 3 * (kAnnouncementAckLimit + 1s));
        if (f.step == 7) {
            EXPECT_EQ(status, "ok");
            EXPECT_EQ(contents.size(), 3u);
            EXPECT_FALSE(error);
        } else {
            EXPECT_EQ(status, "error");
            // A lost OK leaves its event unconfirmed: it is not counted as accepted.
            EXPECT_EQ(contents.size(), accepted_before);
            ASSERT_TRUE(error);
            // Which message appears depends on the fault kind and the step, so any of these three
            // is accepted.
            const bool known = *error == "publish project announcement: blocked: quota" ||
                               *error == "publish project announcement: event was not sent to the relay" ||
                               *error == "publish project announcement: no acknowledgement from the relay within 30s";
            EXPECT_TRUE(known) << *error;
        }
        // Clears the fault before teardown so it cannot carry into the next case.
        relay->clear_failure();
        TearDown();
        logs.clear();
    }
}

}  // namespace
}  // namespace zorv::acp::test
