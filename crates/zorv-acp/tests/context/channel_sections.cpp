// The standing sections read from single relay events: core memory (sealed engrams), the channel
// canvas and the owner's huddle instructions, with the checks each applies to what the relay
// returns.
#include "support/context_support.hpp"

#include <zorv/acp/context/canvas.hpp>
#include <zorv/acp/context/core_memory.hpp>
#include <zorv/acp/context/huddle.hpp>

namespace zorv::acp::test {
namespace {

// Channel ids as strings for h tags. kOther is a second channel, used to check that events tagged
// only for another channel are rejected.
const std::string kCh = kChannelA.to_string();
const std::string kOther = kChannelB.to_string();
// The section expected when the relay has no core record: the fixed nudge text wrapped in
// core-memory tags.
const std::string kNudgeSection = "<core-memory>\n" + std::string(kCoreMemoryNudge) + "\n</core-memory>";

// Every fetch goes through fetch_core_memory_section as the client's identity for the owner's
// public key. The fixture's note persists between calls within one test.
class CoreMemory : public ContextTest {
public:
    // Takes the client and note explicitly so the token-mode test can fetch twice with a token
    // client while sharing one note.
    std::optional<std::string> fetch(RelayHttpClient c, CoreMemoryNote& note) {
        return run(fetch_core_memory_section(c, c.identity, owner_key().public_key(), note));
    }
    std::optional<std::string> fetch() { return fetch(client(), note); }
    // A core record of the bot for the owner whose body was sealed for someone else.
    nostr::Event undecryptable(std::int64_t at) {
        // The d tag comes from the bot/owner conversation key, so the event matches the core
        // query. The body is encrypted to the user's key instead, so it can't be decrypted for the
        // owner.
        auto conversation = *core::engram_conversation_key(bot_key(), owner_key().public_key());
        auto sealed = *core::nip44_encrypt(bot_key(), user_key().public_key(), R"({"slug":"core","profile":"x"})");
        return make_event(core::kKindEngram, at, {{"d", core::engram_d_tag(conversation, "core")}, {"p", owner_hex()}},
                          std::move(sealed), bot_key());
    }
    std::vector<platform::log::Record> warnings() { return records(kEngramCoreTarget); }
    // Carries state between fetches; the token-mode test relies on it to log its note only once.
    CoreMemoryNote note;
};

TEST_F(CoreMemory, NudgeWhenTheRelayHasNone) {
    // Pins the nudge at 159 characters so any change to its text shows up here.
    EXPECT_EQ(kCoreMemoryNudge.size(), 159u);
    // An empty relay gives the nudge section, not nullopt, and the nudge counts as a success with
    // no warning.
    EXPECT_EQ(fetch(), kNudgeSection);
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 1u);
    auto conversation = *core::engram_conversation_key(bot_key(), owner_key().public_key());
    // The one query asks for kind 30174 by the bot, matching the core d tag and the owner's p tag,
    // with a limit of 16 candidates.
    EXPECT_EQ(body_json(sent[0]), *json::parse(R"([{"kinds":[30174],"authors":[")" + bot_hex() + R"("],"#d":[")" +
                                               core::engram_d_tag(conversation, "core") + R"("],"#p":[")" + owner_hex() +
                                               R"("],"limit":16}])"));
    EXPECT_TRUE(warnings().empty());
}

// The newer created_at wins, and its content goes in verbatim: <, > and & are not escaped inside
// the section.
TEST_F(CoreMemory, NewestCandidateWinsAndIsNotEscaped) {
    relay->add_event(core_engram("old", 100));
    relay->add_event(core_engram("Me <agent> & rules", 200));
    EXPECT_EQ(fetch(), "<core-memory>\nMe <agent> & rules\n</core-memory>");

    // Equal times: the smaller id.
    auto a = core_engram("A", 300);
    auto b = core_engram("B", 300);
    // With equal times the event with the smaller hex id is chosen. Ids differ from run to run, so
    // the test works out which of a and b that is.
    const auto& smaller = a.id.to_hex() < b.id.to_hex() ? a : b;
    auto picked = pick_core_engram(events_json({a, b}), bot_key(), owner_key().public_key());
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, smaller.id == a.id ? "A" : "B");
    // Feeding the same two events in reverse order gives the same pick, so the choice does not
    // depend on the order the relay returns them in.
    auto reversed = pick_core_engram(events_json({b, a}), bot_key(), owner_key().public_key());
    EXPECT_EQ(*reversed, *picked);
}

// Each failure case must give no section and exactly one Warn record. The message is "core fetch
// failed: " plus the case's reason plus a common tail.
TEST_F(CoreMemory, FailuresGiveNoSectionAndOneWarning) {
    const std::string tail = " \u2014 emitting no section to avoid confusing a relay outage with an absent core";
    const auto undecryptables = std::vector<nostr::Event>{undecryptable(1), undecryptable(2), undecryptable(3)};
    const std::string decrypt_failed = "3 core candidate(s) returned but none decryptable" + std::string(18, ' ') +
                                       "(last error: decrypt failed)";
    // Each row scripts the relay's reply to one query and gives the failure text expected for it.
    // Parse and verification failures share a single message.
    struct Case {
        std::string_view name;
        testing::HttpScript reply;
        std::string failure;
    } cases[] = {
        {"broken signature", testing::HttpScript::with_body(json::write_compact(events_json({broken_signature(core_engram("x", 1))}))),
         "relay returned core candidate(s) that could not be parsed or verified"},
        {"zero signature", testing::HttpScript::with_body(json::write_compact(events_json(
                               {zero_signed(core::kKindEngram, 1, {}, "x", bot_key().public_key())}))),
         "relay returned core candidate(s) that could not be parsed or verified"},
        {"not events", testing::HttpScript::with_body(R"([{"id":"x"},5])"),
         "relay returned core candidate(s) that could not be parsed or verified"},
        {"none decrypts", testing::HttpScript::with_body(json::write_compact(events_json(undecryptables))), decrypt_failed},
        {"not an array", testing::HttpScript::with_body(R"({"events":[]})"), "relay query returned non-array"},
        {"error status", testing::HttpScript::with_status(500),
         "relay query failed: HTTP error: POST " + relay->http_url() + "/query returned HTTP 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the logs for each case keeps the one-warning check per case.
        logs.clear();
        // Scripts only the next engram-kind /query reply, so every case sees its own reply.
        relay->script_http(testing::HttpMatch{"/query", core::kKindEngram, std::nullopt}, 1, c.reply);
        EXPECT_EQ(fetch(), std::nullopt);
        auto warned = warnings();
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
        EXPECT_EQ(warned[0].message, "core fetch failed: " + c.failure + tail);
    }
}

// With a token client, core memory is skipped without any /query request. It is noted at Info
// level only once across two fetches because the note is shared.
TEST_F(CoreMemory, TokenModeIsNotedOncePerProcess) {
    auto token = token_client();
    EXPECT_EQ(fetch(token, note), std::nullopt);
    EXPECT_EQ(fetch(token, note), std::nullopt);
    auto noted = warnings();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].level, platform::log::Level::Info);
    EXPECT_EQ(noted[0].message, "core memory skipped: unavailable with a bot token");
    EXPECT_TRUE(requests("/query").empty());
}

// relay_core_memory wraps the client as the runtime's source, which takes the owner key as raw
// bytes and yields the same section.
TEST_F(CoreMemory, AsTheRuntimesSource) {
    relay->add_event(core_engram("who I am", 5));
    auto source = relay_core_memory(client());
    auto section = run(source->fetch_core_memory_section(owner_key().public_key().bytes));
    EXPECT_EQ(section, "<core-memory>\nwho I am\n</core-memory>");
}

// ---- canvas ----

class Canvas : public ContextTest {
public:
    // Canvas events default to the user's key and "# Plan" content. Tests pass another key to show
    // the author is not checked.
    nostr::Event canvas(std::int64_t at, nostr::Tags tags, std::string content = "# Plan",
                        const nostr::SecretKey& key = user_key()) {
        return make_event(kCanvasKind, at, std::move(tags), std::move(content), key);
    }
    std::optional<std::string> render(const std::vector<nostr::Event>& events) {
        return render_channel_canvas(events_json(events), kCh);
    }
    // Takes raw JSON so cases can hand over events that make_event cannot produce, such as
    // malformed objects or fields altered after signing.
    std::optional<std::string> render_json(std::string text) { return render_channel_canvas(json::parse(text)->as_array(), kCh); }
};

// The section holds the revision id, the UTC time in ISO form and a fetch command, not the canvas
// content. It is logged once at Info with event_id and channel fields.
TEST_F(Canvas, SectionOfTheFirstAcceptedEvent) {
    auto event = canvas(0, {{"h", kCh}});
    EXPECT_EQ(render({event}), "<channel-canvas>\nCanvas revision (event ID): " + event.id.to_hex() +
                                   "\nLast modified: 1970-01-01T00:00:00Z\nFetch current content with: zorv canvas get "
                                   "--channel " + kCh + "\n</channel-canvas>");
    auto info = records(kCanvasTarget);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "injected channel canvas metadata section into system prompt");
    EXPECT_EQ(info[0].field("event_id"), event.id.to_hex());
    EXPECT_EQ(info[0].field("channel"), kCh);

    // 1,700,000,000 seconds renders as 2023-11-14T22:13:20Z. The event is accepted because any of
    // its h tags matches the channel, not only the first.
    EXPECT_NE(render({canvas(1'700'000'000, {{"h", kOther}, {"h", kCh}})})->find("Last modified: 2023-11-14T22:13:20Z"),
              std::string::npos);
    // A lone "h" tag without a value is tolerated as long as another tag names the channel.
    EXPECT_TRUE(render({canvas(1, {{"h"}, {"h", kCh}})}));
    // A zero_signed event is still rendered, unlike the wrong_id and broken_signature events
    // refused in the next test.
    EXPECT_TRUE(render({zero_signed(kCanvasKind, 1, {{"h", kCh}}, "text", owner_key().public_key())}));
    // An owner-signed canvas is accepted just like the user's, so the author is not part of the
    // check.
    EXPECT_TRUE(render({canvas(1, {{"h", kCh}}, "by anyone", owner_key())}));
    // An empty reply gives no section.
    EXPECT_EQ(render({}), std::nullopt);
}

TEST_F(Canvas, RejectionsInOrder) {
    const auto good = canvas(5, {{"h", kCh}});
    // Rewrites created_at in the signed JSON, so the event's id and signature no longer match its
    // time.
    auto wide = [&](std::string at) {
        auto o = event_json(good).as_object();
        o["created_at"] = *json::parse(at);
        return "[" + json::write_compact(o) + "]";
    };
    const std::string range_at = "253402300800";  // the year 10000
    // This event is properly signed at that time, so it passes verification and fails only the
    // range check, logged with a ts_secs field.
    auto ranged = json::write_compact(events_json({canvas(253402300800, {{"h", kCh}})}));
    // Only the first event counts: "first only" is refused even though a valid canvas follows.
    // Blank content is the one rejection logged at Debug; every other case is logged at Warn.
    struct Case {
        std::string_view name;
        std::string reply;
        platform::log::Level level;
        std::string message;
        std::pair<std::string, std::string> field;
    } cases[] = {
        {"malformed", R"([{"id":5}])", platform::log::Level::Warn, "canvas query returned a malformed event", {"err", ""}},
        {"wrong id", json::write_compact(events_json({wrong_id(good)})), platform::log::Level::Warn,
         "canvas event failed id/signature verification", {}},
        {"broken signature", json::write_compact(events_json({broken_signature(good)})), platform::log::Level::Warn,
         "canvas event failed id/signature verification", {}},
        {"first only", json::write_compact(events_json({broken_signature(good), canvas(6, {{"h", kCh}})})),
         platform::log::Level::Warn, "canvas event failed id/signature verification", {}},
        {"kind", json::write_compact(events_json({make_event(40101, 5, {{"h", kCh}})})), platform::log::Level::Warn,
         "canvas event has unexpected kind", {"kind", "40101"}},
        {"other channel", json::write_compact(events_json({canvas(5, {{"h", kOther}})})), platform::log::Level::Warn,
         "canvas event is missing expected h-tag", {}},
        {"blank", json::write_compact(events_json({canvas(5, {{"h", kCh}}, " \n\t ")})), platform::log::Level::Debug,
         "latest canvas event has blank content", {}},
        {"time changed after signing", wide("18446744073709551615"), platform::log::Level::Warn,
         "canvas event failed id/signature verification", {}},
        {"out of range", ranged, platform::log::Level::Warn, "canvas event has out-of-range created_at",
         {"ts_secs", range_at}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        EXPECT_EQ(render_json(c.reply), std::nullopt);
        auto logged = records(kCanvasTarget);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, c.level);
        EXPECT_EQ(logged[0].message, c.message + " \u2014 emitting no section");
        EXPECT_EQ(logged[0].field("channel"), kCh);
        // For "err" only the field's presence is checked, not its text.
        if (c.field.first == "err") {
            EXPECT_TRUE(logged[0].field("err"));
        } else if (!c.field.first.empty()) {
            EXPECT_EQ(logged[0].field(c.field.first), c.field.second);
        }
    }
}

// A canvas stored with a time of 2^63 verifies against its own id and is refused for its time.
TEST_F(Canvas, ATimeBeyondSignedSecondsStillVerifies) {
    // 2^63 is one past the largest signed 64-bit value.
    const std::uint64_t at = 9223372036854775808ull;
    const nostr::PublicKey author = user_key().public_key();
    const nostr::Tags tags{{"h", kCh}};
    // The serialization is built at time 0 and the big time is spliced into the text. This gives
    // the id a signer would compute over 2^63.
    std::string canonical = nostr::canonical_serialization(author, 0, kCanvasKind, tags, "text");
    const std::string placeholder = "[0,\"" + author.to_hex() + "\",0,";
    // Guards the splice: the text must begin with 0, the author's hex and a time of 0, or the
    // replacement would change the wrong part.
    ASSERT_TRUE(canonical.starts_with(placeholder));
    canonical.replace(0, placeholder.size(), "[0,\"" + author.to_hex() + "\"," + std::to_string(at) + ",");
    const auto id = nostr::EventId::from_bytes(platform::sha256(canonical));
    const auto sig = *nostr::sign_id(user_key(), id);
    // The event JSON is built by hand so created_at keeps its unsigned value, which the helpers
    // cannot carry.
    json::array h;
    h.emplace_back("h");
    h.emplace_back(json::string(kCh));
    json::array tag_list;
    tag_list.emplace_back(std::move(h));
    json::object o;
    o["id"] = id.to_hex();
    o["pubkey"] = author.to_hex();
    o["created_at"] = at;
    o["kind"] = kCanvasKind;
    o["tags"] = std::move(tag_list);
    o["content"] = "text";
    o["sig"] = sig.to_hex();
    // The id and signature match, so the refusal must come from the time overflowing i64, not from
    // verification.
    EXPECT_EQ(render_json("[" + json::write_compact(o) + "]"), std::nullopt);
    auto logged = records(kCanvasTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "canvas event created_at overflows i64 \u2014 emitting no section");
}

TEST_F(Canvas, FetchFilterAndReplies) {
    relay->add_event(canvas(9, {{"h", kCh}}));
    EXPECT_TRUE(run(fetch_channel_canvas(client(), kChannelA)));
    // The canvas query asks for kind 40100 tagged with the channel, limit 1.
    EXPECT_EQ(body_json(requests("/query").back()), *json::parse(R"([{"kinds":[40100],"#h":[")" + kCh + R"("],"limit":1}])"));

    logs.clear();
    // Three scripted failures in turn: a non-array body, an HTTP 400 status, and a held reply that
    // runs into the fetch timeout.
    relay->script_http(testing::HttpMatch{"/query", kCanvasKind, std::nullopt}, 1, testing::HttpScript::with_body("{}"));
    EXPECT_FALSE(run(fetch_channel_canvas(client(), kChannelA)));
    relay->script_http(testing::HttpMatch{"/query", kCanvasKind, std::nullopt}, 1, testing::HttpScript::with_status(400));
    EXPECT_FALSE(run(fetch_channel_canvas(client(), kChannelA)));
    relay->script_http(testing::HttpMatch{"/query", kCanvasKind, std::nullopt}, 1, testing::HttpScript::held());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(fetch_channel_canvas(client(), kChannelA)));
    // The held reply costs at least about 3 seconds, matching the 3000 ms timeout recorded in the
    // log field.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    auto logged = records(kCanvasTarget);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].message, "canvas query response is not a JSON array \u2014 emitting no section");
    EXPECT_EQ(logged[1].message, "canvas query failed: HTTP error: POST " + relay->http_url() +
                                     "/query returned HTTP 400 Bad Request \u2014 emitting no section");
    EXPECT_EQ(logged[2].message, "canvas fetch timed out \u2014 emitting no section");
    EXPECT_EQ(logged[2].field("timeout_ms"), "3000");
    for (const auto& r : logged) EXPECT_EQ(r.level, platform::log::Level::Warn);
}

// ---- huddle instructions ----

TEST(HuddleInstructions, OnlyTheOwnersEventForTheChannel) {
    const auto owner = owner_key().public_key();
    // Defaults to an owner-signed event of the huddle kind at time 10, so each case changes only
    // one property.
    auto huddle = [&](nostr::Tags tags, std::string content = "Be brief.", const nostr::SecretKey& key = owner_key(),
                      std::uint16_t kind = kHuddleKind) { return make_event(kind, 10, std::move(tags), std::move(content), key); };
    const auto good = huddle({{"h", kCh}}, "  Be brief.\n ");
    // Only the first event is considered, and it must be the owner's, the huddle kind and tagged
    // for the channel in any h tag. Content is trimmed, and blank content gives nothing.
    struct Case {
        std::string_view name;
        std::vector<nostr::Event> events;
        std::optional<std::string> got;
    } cases[] = {
        {"trimmed", {good}, "Be brief."},
        {"empty reply", {}, std::nullopt},
        {"another author", {huddle({{"h", kCh}}, "x", user_key())}, std::nullopt},
        {"zero signature", {zero_signed(kHuddleKind, 10, {{"h", kCh}}, "z", owner)}, "z"},
        {"wrong id", {wrong_id(good)}, std::nullopt},
        {"broken signature", {broken_signature(good)}, std::nullopt},
        {"first only", {huddle({{"h", kCh}}, "first"), huddle({{"h", kCh}}, "second")}, "first"},
        {"first rejected", {huddle({{"h", kCh}}, "x", user_key()), good}, std::nullopt},
        {"other channel first", {huddle({{"h", kOther}, {"h", kCh}}, "both")}, "both"},
        {"lone h", {huddle({{"h"}, {"h", kCh}}, "lone")}, "lone"},
        {"other channel only", {huddle({{"h", kOther}})}, std::nullopt},
        {"blank", {huddle({{"h", kCh}}, " \n ")}, std::nullopt},
        {"kind", {huddle({{"h", kCh}}, "k", owner_key(), 48107)}, std::nullopt},
    };
    // No case may log anything: every rejection here is silent.
    platform::log::CaptureSink logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_huddle_instructions(events_json(c.events), kChannelA, owner), c.got);
    }
    EXPECT_TRUE(logs.records().empty());
}

class Huddle : public ContextTest {};

TEST_F(Huddle, FetchFilterAndFailures) {
    relay->add_event(make_event(kHuddleKind, 10, {{"h", kCh}}, "Stay on topic.", owner_key()));
    EXPECT_EQ(run(fetch_huddle_instructions(client(), kChannelA, owner_key().public_key())), "Stay on topic.");
    // The huddle query filters by kind 48106, the owner as author and the channel tag, limit 1.
    EXPECT_EQ(body_json(requests("/query").back()), *json::parse(R"([{"kinds":[48106],"authors":[")" + owner_hex() +
                                                                 R"("],"#h":[")" + kCh + R"("],"limit":1}])"));

    // A non-array body yields nothing and logs no pool record. An HTTP 404 yields nothing with
    // exactly one warning carrying the channel.
    relay->script_http(testing::HttpMatch{"/query", kHuddleKind, std::nullopt}, 1, testing::HttpScript::with_body("{}"));
    EXPECT_FALSE(run(fetch_huddle_instructions(client(), kChannelA, owner_key().public_key())));
    EXPECT_TRUE(records(kPoolTarget).empty());
    relay->script_http(testing::HttpMatch{"/query", kHuddleKind, std::nullopt}, 1, testing::HttpScript::with_status(404));
    EXPECT_FALSE(run(fetch_huddle_instructions(client(), kChannelA, owner_key().public_key())));
    auto warned = records(kPoolTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "huddle instructions query failed: HTTP error: POST " + relay->http_url() +
                                     "/query returned HTTP 404 Not Found");
    EXPECT_EQ(warned[0].field("channel"), kCh);
}

}  // namespace
}  // namespace zorv::acp::test
