// The announcement publisher reports what the relay accepted, and the typing indicator's tags.
#include "support/relay_support.hpp"

#include <zorv/acp/relay/relay_outgoing.hpp>
#include <zorv/core/verify.hpp>

namespace zorv::acp::test {
namespace {

// The typing-indicator test expects created_at to equal this value, so it has to match the wall
// time a default ManualClock starts at.
constexpr std::int64_t kNow = 1'704'067'200;

// One emitted result in the form the tests compare it. Only each event's content is kept, so
// accepted events are checked against the strings the signer was given.
struct Reported {
    std::string request_id;
    std::string status;
    std::vector<std::string> contents;
    std::optional<std::string> error;
};

// Collects every emitter call in reports. Both the emitter and publish touch reports only while
// holding mutex.
struct Announcements : RelayFixture {
    std::vector<Reported> reports;
    std::mutex mutex;

    AnnouncementResultEmitter emitter() {
        // The report is built before the lock is taken, so the lock covers only the push.
        return [this](const std::string& id, std::string_view status, const std::vector<nostr::Event>& events,
                      std::optional<std::string> error) {
            Reported r{id, std::string(status), {}, std::move(error)};
            for (const auto& e : events) r.contents.push_back(e.content);
            std::lock_guard lock(mutex);
            reports.push_back(std::move(r));
        };
    }
    // Each content string becomes one event signed by the bot key, stamped with the now the task
    // passes and tagged d=content. An empty list yields an empty vector, not an error.
    static AnnouncementSigner signer(std::vector<std::string> contents) {
        return [contents](std::int64_t now) -> std::expected<std::vector<nostr::Event>, std::string> {
            std::vector<nostr::Event> out;
            for (const auto& c : contents) out.push_back(make_event(30617, now, {{"d", c}}, c, bot_key()));
            return out;
        };
    }
    // Runs the publish task to completion and expects exactly one report. It then clears reports
    // so the next call sees only its own. With no report it returns a default Reported, so the
    // test fails on its EXPECTs instead of calling back() on an empty vector.
    Reported publish(AnnouncementSigner sign, RelayCommandSender sender) {
        run_driven(rt, clock, publish_announcements_task("req-1", std::move(sender), std::move(sign), emitter(), clock));
        std::lock_guard lock(mutex);
        EXPECT_EQ(reports.size(), 1u);
        auto r = reports.empty() ? Reported{} : reports.back();
        reports.clear();
        return r;
    }
};

TEST_F(Announcements, ReportOkOnlyForWhatTheRelayAccepted) {
    connect();
    auto all = publish(signer({"one", "two"}), commands);
    EXPECT_EQ(all.request_id, "req-1");
    EXPECT_EQ(all.status, "ok");
    EXPECT_EQ(all.contents, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(all.error);

    auto none = publish(signer({}), commands);
    EXPECT_EQ(none.status, "ok");
    EXPECT_TRUE(none.contents.empty());

    // The first publish is accepted and the second refused, so only "a" is reported and the
    // refusal reason gets the prefix. Sending stops at the refusal: two earlier EVENTs plus "a"
    // and "b" make four.
    relay->script_publish({Verdict::accept(), Verdict::refuse("blocked: not the owner")});
    auto refused = publish(signer({"a", "b", "c"}), commands);
    EXPECT_EQ(refused.status, "error");
    EXPECT_EQ(refused.contents, std::vector<std::string>{"a"});
    EXPECT_EQ(refused.error, "publish project announcement: blocked: not the owner");
    EXPECT_EQ(relay->texts("EVENT").size(), 4u);  // "c" was never sent

    // A signer failure is reported without the prefix, and nothing reaches the relay.
    auto unsigned_ = publish([](std::int64_t) -> std::expected<std::vector<nostr::Event>, std::string> {
        return std::unexpected(std::string("unsupported project announcement kind"));
    }, commands);
    EXPECT_EQ(unsigned_.status, "error");
    EXPECT_EQ(unsigned_.error, "unsupported project announcement kind");
    EXPECT_EQ(relay->texts("EVENT").size(), 4u);

    // A rate-limited NOTICE arms a gate, and the next event is then not sent at all.
    relay->send_text(R"(["NOTICE","rate-limited: wait"])");
    ASSERT_TRUE(wait_logged(logs, "rate-limit gate armed via NOTICE"));
    auto gated = publish(signer({"g"}), commands);
    EXPECT_EQ(gated.error, "publish project announcement: event was not sent to the relay");
}

TEST_F(Announcements, SilenceAndAGoneConnectionAreReported) {
    connect();
    // With the relay not reading, no OK arrives, and the report names the 30s acknowledgement
    // limit.
    pause_relay_reading();
    auto silent = publish(signer({"s"}), commands);
    EXPECT_EQ(silent.status, "error");
    EXPECT_EQ(silent.error, "publish project announcement: no acknowledgement from the relay within 30s");
    relay->stop_reading(false);

    // A sender whose receiving end is closed fails before any event is accepted, so no contents
    // are reported.
    auto [tx, rx] = platform::Channel<RelayCommand>::bounded(1);
    rx.close();
    auto gone = publish(signer({"x", "y"}), RelayCommandSender(tx));
    EXPECT_EQ(gone.status, "error");
    EXPECT_TRUE(gone.contents.empty());
    EXPECT_EQ(gone.error, "publish project announcement: Connection closed");
}

// When root and parent differ there is a root tag, then a reply tag. When root equals parent there
// is only a reply tag. With no parent there are no e tags, even if a root is given. Each e tag's
// third element is empty.
TEST(TypingIndicator, TagsFollowTheThreadPosition) {
    const std::string root(64, 'a'), parent(64, 'b');
    struct Case {
        std::optional<std::string> root, parent;
        std::vector<std::vector<std::string>> e_tags;
    } cases[] = {
        {root, parent, {{"e", root, "", "root"}, {"e", parent, "", "reply"}}},
        {parent, parent, {{"e", parent, "", "reply"}}},
        {root, std::nullopt, {}},
        {std::nullopt, parent, {{"e", parent, "", "reply"}}},
        {std::nullopt, std::nullopt, {}},
    };
    platform::ManualClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e_tags.size());
        auto e = build_typing_indicator(core::SigningIdentity::key(bot_key()), kChannelA, c.root, c.parent, clock);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, 20002);
        EXPECT_EQ(e->content, "");
        EXPECT_EQ(e->created_at, kNow);
        // The h tag always comes first, followed by the e tags in case order.
        nostr::Tags expected{{"h", kChannelA.to_string()}};
        for (const auto& t : c.e_tags) expected.push_back(t);
        EXPECT_EQ(e->tags, expected);
        EXPECT_TRUE(e->verify());
    }
    // A token identity holds only the public key. The signature comes out as 64 zero bytes, yet
    // the id still matches the event's fields.
    auto token = build_typing_indicator(core::SigningIdentity::token(bot_key().public_key()), kChannelA, root, parent, clock);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->sig.to_hex(), std::string(128, '0'));
    EXPECT_TRUE(token->id_matches());
}

}  // namespace
}  // namespace zorv::acp::test
