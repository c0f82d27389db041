// The records the main loop, the queue and the turns share: thread positions of inbound events,
// turn outcomes and origins, the dispatch state, the respawn result queue and the compaction
// control result.
#include "support/acp_fixture.hpp"

#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/respawn_queue.hpp>
#include <zorv/acp/acp_client/observer_control.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/config/layer0_goals.hpp>

#include <zorv/platform/log.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;
namespace nostr = platform::nostr;

// Three distinct 64-character strings, so the cases can use each as an id; the 63-character string
// and "x" in the cases are treated as not being ids.
const std::string kRoot(64, 'a');
const std::string kReply(64, 'b');
const std::string kOriginal(64, 'c');

// Builds an event that holds only a kind and tags, with every other field left at its default,
// which is all these cases need.
nostr::Event event_of(std::uint16_t kind, nostr::Tags tags) {
    nostr::Event e;
    e.kind = kind;
    e.tags = std::move(tags);
    return e;
}

// Each case checks two functions on one event: edit_target_id, which finds the event that a kind
// 40003 event edits, and resolve_thread_ref, which gives the event's thread position and uses the
// original's position when an edit comes with its original.
TEST(ThreadRefs, FromTagsAndEditOriginals) {
    // A position that no case's tags could produce, so a result equal to it shows that the
    // original was used rather than the event's own tags.
    const ThreadRef original_ref{{"owner"}, "1111", "2222"};
    const EditOriginal original{kOriginal, original_ref};
    struct Case {
        const char* name;
        nostr::Event event;
        std::optional<EditOriginal> original;
        std::optional<std::string> edit_target;
        ThreadRef expected;
    };
    // Worked examples: an edit whose first e tag "x" is not an id takes kReply as its target. The
    // upper-case 'C' tag comes out as kOriginal. An edit without its original keeps its p tags but
    // drops its reply marker.
    const Case cases[] = {
        {"mentions in tag order, duplicates kept, unvalidated",
         event_of(9, {{"p", "k2"}, {"p"}, {"e", kRoot}, {"p", "k1", "relay"}, {"p", "k2"}}), std::nullopt, std::nullopt,
         {{"k2", "k1", "k2"}, std::nullopt, std::nullopt}},
        {"reply and root markers", event_of(9, {{"e", kRoot, "", "root"}, {"e", kReply, "", "reply"}}), std::nullopt,
         std::nullopt, {{}, kRoot, kReply}},
        {"a reply marker alone is also the root", event_of(9, {{"e", kReply, "", "reply"}}), std::nullopt, std::nullopt,
         {{}, kReply, kReply}},
        {"a root marker alone gives no position", event_of(9, {{"e", kRoot, "", "root"}}), std::nullopt, std::nullopt,
         {}},
        {"upper-case marker ids come out lower-case",
         event_of(9, {{"e", std::string(64, 'A'), "", "reply"}}), std::nullopt, std::nullopt,
         {{}, std::string(64, 'a'), std::string(64, 'a')}},
        {"an edit takes its original's position",
         event_of(40003, {{"p", "mine"}, {"e", std::string(64, 'C')}, {"e", kReply, "", "reply"}}), original, kOriginal,
         original_ref},
        {"an edit without its original keeps only its mentions",
         event_of(40003, {{"p", "mine"}, {"e", kOriginal}, {"e", kReply, "", "reply"}}), std::nullopt, kOriginal,
         {{"mine"}, std::nullopt, std::nullopt}},
        {"an edit whose only e tag is not an id has no target and reads its own tags",
         event_of(40003, {{"p", "mine"}, {"e", std::string(63, 'c'), "", "reply"}}), original, std::nullopt,
         {{"mine"}, std::nullopt, std::nullopt}},
        {"an edit's target is the first e tag holding an id",
         event_of(40003, {{"e", "x"}, {"e", kReply, "", "reply"}, {"e", kOriginal}}), std::nullopt, kReply, {}},
        {"only kind 40003 is an edit", event_of(9, {{"e", kOriginal}}), original, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, since all ten cases report from the same
        // assertion lines.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit_target_id(c.event), c.edit_target);
        EXPECT_EQ(resolve_thread_ref(c.event, c.original), c.expected);
    }
}

TEST(TurnRecords, OutcomeCodesAndOriginTexts) {
    namespace to = turn_outcome;
    // One value for each outcome alternative, paired with its short code. A Timeout's code depends
    // only on its kind, and the boolean beside it does not change the code.
    const std::pair<TurnOutcome, std::string_view> outcomes[] = {
        {to::Ok{StopReason::Refusal}, "ok"},
        {to::Failed{AcpError::agent_exited()}, "error"},
        {to::ProjectContextIndeterminate{"x"}, "project_context_indeterminate"},
        {to::RosterUnavailable{"channel roster for c is unavailable"}, "roster_unavailable"},
        {to::Exited{}, "exited"},
        {to::Timeout{to::TimeoutKind::Idle, false}, "idle_timeout"},
        {to::Timeout{to::TimeoutKind::Hard, true}, "hard_timeout"},
        {to::Cancelled{}, "cancelled"},
        {to::CancelDrainTimeout{std::chrono::seconds(60)}, "cancel_drain_timeout"},
    };
    for (const auto& [outcome, code] : outcomes) EXPECT_EQ(outcome_code(outcome), code);

    // A fixed UUID, so the debug text can be compared literally. In the thread form the root id
    // appears quoted and the channel id does not.
    const auto channel = *pf::Uuid::parse("00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(origin_debug_text(TurnOrigin::heartbeat()), "Heartbeat");
    EXPECT_EQ(origin_debug_text(TurnOrigin::channel(MainScope{channel})),
              "Channel(Main { channel_id: 00000000-0000-4000-8000-000000000001 })");
    EXPECT_EQ(origin_debug_text(TurnOrigin::channel(ThreadScope{channel, "r"})),
              "Channel(Thread { channel_id: 00000000-0000-4000-8000-000000000001, root_event_id: \"r\" })");

    EXPECT_EQ(to_string(ControlSignalKind::SwitchModel), "SwitchModel");
    // switch_model sets the kind and the model id. The second argument is left empty here.
    const auto sw = ControlSignal::switch_model("m", std::nullopt);
    EXPECT_EQ(sw.kind, ControlSignalKind::SwitchModel);
    EXPECT_EQ(sw.model_id, "m");
}

// Tags of relay events read as JSON of any shape, and the escape of tagged prompt texts.
TEST(EventJsonTags, ValuesAndTheUnlistedMark) {
    // Wraps the case text as the value of a "tags" key, so cases can supply non-array tags or
    // malformed entries. The dereference assumes every case text parses.
    auto event = [](std::string_view tags) { return *platform::json::parse(R"({"tags":)" + std::string(tags) + "}"); };
    // Worked cases: the first d tag with a string value wins, so "first" is chosen after ["d",5]
    // and the bare 7 are skipped. An empty d value comes back as "" rather than absent. The
    // visibility mark counts only when it is exactly "unlisted". Tags given as an object yield
    // neither a value nor the mark.
    struct Case {
        std::string_view tags;
        std::optional<std::string_view> d;
        bool unlisted;
    } cases[] = {
        {R"([["d",5],["x"],7,["d","first"],["d","second"]])", "first", false},
        {R"([["d"],[5,"d"]])", std::nullopt, false},
        {R"([["zorv-visibility","unlisted"],["d",""]])", "", true},
        {R"([["zorv-visibility","Unlisted"]])", std::nullopt, false},
        {R"({"d":"x"})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        const auto e = event(c.tags);
        EXPECT_EQ(json_tag_value(e, "d"), c.d);
        EXPECT_EQ(is_unlisted_channel(e), c.unlisted);
    }
    // Inputs that are not objects: a bare number has no d value, and an empty array is not
    // unlisted.
    EXPECT_EQ(json_tag_value(platform::json::value(5), "d"), std::nullopt);
    EXPECT_FALSE(is_unlisted_channel(platform::json::array{}));

    // Only &, < and > are escaped, and quotes stay as they are. An existing entity is escaped
    // again, so "&lt;" becomes "&amp;lt;".
    EXPECT_EQ(escape_xml_text("a&lt;b <c> \"q\" 'a'"), "a&amp;lt;b &lt;c&gt; \"q\" 'a'");
}

TEST(DispatchStateRecord, StartsEmptyAndKeepsItsQueueOpen) {
    pf::ManualClock clock;
    pf::Runtime rt{1};
    std::vector<AgentSlot> slots(3);
    // Only the middle slot holds a process. The state keeps all three slots in place, empty ones
    // included.
    slots[1].emplace(AgentProcess(rt.executor(), clock));
    auto state = new_dispatch_state(rt.executor(), std::move(slots));
    EXPECT_EQ(state.slots.size(), 3u);
    EXPECT_TRUE(state.slots[1].has_value());
    // Generation numbering starts at 1, not 0.
    EXPECT_EQ(state.next_generation, 1u);
    EXPECT_TRUE(state.assignments.empty() && state.in_flight_turns.empty() && state.owner_holds.empty() &&
                state.resume_on_dispatch.empty());
    EXPECT_TRUE(state.turn_tasks->empty());
    {
        // The copy is destroyed at the end of the block. The receiver still sees a live sender
        // afterwards, which shows that the state holds its own sender.
        auto clone = state.result_sender;
    }
    EXPECT_FALSE(state.result_receiver.senders_gone());
}

TEST(RespawnResults, QueuedOrDroppedWithTheReason) {
    log::CaptureSink logs;
    pf::ManualClock clock;
    pf::Runtime rt{1};
    // Capacity 1 here, so the first result fills the queue.
    auto [tx, rx] = new_respawn_channel(1);
    EXPECT_TRUE(send_respawn_result(tx, 0, pf::fail("spawn failed")));
    PooledAgent agent{AgentProcess(rt.executor(), clock)};
    // The second send finds the queue full, returns false and logs one error whose agent field is
    // the slot, 4.
    EXPECT_FALSE(send_respawn_result(tx, 4, std::move(agent)));
    const auto full = logs.find("zorv_acp", "respawn result channel full or closed: no available capacity");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].level, log::Level::Error);
    EXPECT_EQ(full[0].field("agent"), "4");

    // The only queued result is slot 0's failure, which carries its message.
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->slot, 0u);
    EXPECT_EQ(queued->result.error().message, "spawn failed");

    // After the receiver closes, a send fails with the closed reason instead of the capacity
    // reason.
    rx.close();
    EXPECT_FALSE(send_respawn_result(tx, 2, pf::fail("x")));
    EXPECT_EQ(logs.find("zorv_acp", "respawn result channel full or closed: channel closed").size(), 1u);

    // A queue sized for no agents still holds one result.
    auto [one_tx, one_rx] = new_respawn_channel(0);
    EXPECT_TRUE(send_respawn_result(one_tx, 0, pf::fail("x")));
}

// The keys come out sorted by byte order. A missing request id or root is written as null rather
// than left out.
TEST(ControlResults, CompactSessionKeysInByteOrderWithNulls) {
    const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string_view> cases[] = {
        {std::nullopt, std::nullopt,
         R"({"requestId":null,"status":"no_session","threadRootEventId":null,"type":"compact_session"})"},
        {"req-1", "root",
         R"({"requestId":"req-1","status":"no_session","threadRootEventId":"root","type":"compact_session"})"},
    };
    for (const auto& [request, root, text] : cases)
        EXPECT_EQ(json::write_compact(compact_session_result("no_session", request, root)), text);
}

TEST(ControlResults, ContextUsageKeysInByteOrderWithTheReadingAsGiven) {
    // The reading's own keys keep the order the caller gave them.
    const auto reading = json::parse(R"({"sessionId":"s","used":5,"size":10,"threadRootEventId":null,"compactSupported":true})");
    ASSERT_TRUE(reading);
    // The outer keys are sorted, while the nested reading is written exactly as it was parsed.
    EXPECT_EQ(json::write_compact(query_context_usage_result("ok", "req-1", "root", *reading)),
              R"({"reading":{"sessionId":"s","used":5,"size":10,"threadRootEventId":null,"compactSupported":true},)"
              R"("requestId":"req-1","status":"ok","threadRootEventId":"root","type":"query_context_usage"})");
    // With no reading, the "reading" key is still present and set to null.
    EXPECT_EQ(json::write_compact(query_context_usage_result("no_reading", std::nullopt, std::nullopt, std::nullopt)),
              R"({"reading":null,"requestId":null,"status":"no_reading","threadRootEventId":null,"type":"query_context_usage"})");
}

}  // namespace
}  // namespace zorv::acp
