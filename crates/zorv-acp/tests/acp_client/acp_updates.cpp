// `session/update` handling on the connection record, the drains' activity test, the context usage
// record, and the Wenlo usage extension reaching the tracker.
#include "support/acp_fixture.hpp"

#include <zorv/platform/log.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// Builds a `session/update` notification around the given update text. `session` is raw JSON
// spliced in as written, so the default gives the string "s" and passing "null" gives a null
// sessionId. The parse result is dereferenced unchecked, so both pieces must form valid JSON.
json::value note(std::string_view update, std::string_view session = R"("s")") {
    return *json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)" + std::string(session) +
                        R"(,"update":)" + std::string(update) + "}}");
}

// Each test gets a fresh manual clock and a connection record built on a default executor and that
// clock. It also gets a log capture that the assertions query for what the handlers emitted.
class Updates : public ::testing::Test {
protected:
    pf::ManualClock clock;
    AgentProcess conn{pf::Executor{}, clock};
    log::CaptureSink logs;
};

// Both `tool_call` and `tool_call_update` change `tool_calls_in_flight`. Only `tool_call` makes
// `handle_session_update` return true in these cases. A pending call enters the set, `in_progress`
// keeps it there, and `completed` removes it.
TEST_F(Updates, ToolCallsAreFollowed) {
    EXPECT_TRUE(handle_session_update(conn, note(R"({"sessionUpdate":"tool_call","toolCallId":"a","status":"pending","title":"ls"})")));
    EXPECT_FALSE(handle_session_update(conn, note(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"in_progress"})")));
    EXPECT_EQ(conn.tool_calls_in_flight, std::set<std::string>{"a"});
    EXPECT_FALSE(handle_session_update(conn, note(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed"})")));
    EXPECT_TRUE(conn.tool_calls_in_flight.empty());
    conn.tool_calls_in_flight.insert("b");
    // A `tool_call` that arrives already failed removes an id that is in the set, here one
    // inserted directly rather than by a pending call.
    EXPECT_TRUE(handle_session_update(conn, note(R"({"sessionUpdate":"tool_call","toolCallId":"b","status":"failed"})")));
    // With no id, title or status, a `tool_call` still returns true, and its info line falls back
    // to "unknown" for both parts.
    EXPECT_TRUE(handle_session_update(conn, note(R"({"sessionUpdate":"tool_call"})")));
    EXPECT_TRUE(conn.tool_calls_in_flight.empty());
    // An update with no id or status is still logged, with "?" on each side of the arrow.
    EXPECT_FALSE(handle_session_update(conn, note(R"({"sessionUpdate":"tool_call_update"})")));
    EXPECT_TRUE(logs.contains(log::Level::Info, "acp::tool", "tool_call: ls (unknown)"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "acp::tool", "tool_call: unknown (unknown)"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "acp::tool", "tool_call_update: ? → ?"));
}

// At debug, what a call was asked to do and how it ended: enough to tell which message a call
// names and whether it was not run, cut off, failed or ran.
TEST_F(Updates, AToolCallsInputAndEndingAreRecordedAtDebug) {
    // Call a carries a `rawInput.command`, so the logged input is that command string alone. Call
    // b has no command, and its whole `rawInput` is logged as compact JSON (`{"n":1}`).
    handle_session_update(conn, note(R"({"sessionUpdate":"tool_call","toolCallId":"a","status":"pending","title":"sh",)"
                                     R"("rawInput":{"command":"zorv messages send --content 're:1'"}})"));
    handle_session_update(conn, note(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"in_progress"})"));
    // The ended record takes `error` from `rawOutput.error`, and call b's ended record takes
    // `is_error` from `rawOutput.isError`. So a failed call and a completed-but-errored call can
    // be told apart.
    handle_session_update(conn, note(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"failed",)"
                                     R"("rawOutput":{"error":"cancelled"}})"));
    handle_session_update(conn, note(R"({"sessionUpdate":"tool_call","toolCallId":"b","status":"pending","rawInput":{"n":1}})"));
    handle_session_update(conn, note(R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"completed",)"
                                     R"("rawOutput":{"isError":true}})"));
    // Records come back in emission order, which is why started[0] is call a and started[1] is
    // call b.
    const auto started = logs.find("acp::tool", "tool call started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].level, log::Level::Debug);
    EXPECT_EQ(started[0].field("session_id"), "s");
    EXPECT_EQ(started[0].field("tool_call_id"), "a");
    EXPECT_EQ(started[0].field("input"), "zorv messages send --content 're:1'");
    EXPECT_EQ(started[1].field("input"), R"({"n":1})");
    const auto running = logs.find("acp::tool", "tool call running");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].field("tool_call_id"), "a");
    const auto ended = logs.find("acp::tool", "tool call ended");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].field("status"), "failed");
    EXPECT_EQ(ended[0].field("error"), "cancelled");
    EXPECT_EQ(ended[1].field("status"), "completed");
    EXPECT_EQ(ended[1].field("is_error"), "true");
    // A long input is cut short of 600 bytes where a character would split.
    const std::string command = std::string(599, 'x') + "\u00e9tape";
    handle_session_update(conn, note(R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"pending",)"
                                     R"("rawInput":{"command":")" + command + "\"}}"));
    // Worked example of the cut. The 599 'x' fill bytes 0–598, and 'é' takes two UTF-8 bytes, 599
    // and 600, so it would cross the 600-byte limit. The input is therefore cut after the 599 'x'
    // and an ellipsis is appended instead of half a character.
    EXPECT_EQ(logs.find("acp::tool", "tool call started").back().field("input"), std::string(599, 'x') + "\u2026");
}

// `captured_reply_text` set to nullopt means nobody asked for the reply, so chunks are only
// logged. A string value, even an empty one, turns capture on.
TEST_F(Updates, ReplyCaptureIsBounded) {
    const auto chunk = [](std::size_t n) {
        return note(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + std::string(n, 'x') + "\"}}");
    };
    handle_session_update(conn, chunk(5));  // not asked for: logged only
    EXPECT_EQ(conn.captured_reply_text, std::nullopt);
    conn.captured_reply_text = std::string(16383, 'y');
    // The size check does not trim. A buffer at 16383 bytes takes a whole 100-byte chunk (to
    // 16483). At 16483 the next chunk is refused entirely, and the size stays put.
    handle_session_update(conn, chunk(100));
    EXPECT_EQ(conn.captured_reply_text->size(), 16483u);
    handle_session_update(conn, chunk(100));
    EXPECT_EQ(conn.captured_reply_text->size(), 16483u);
    conn.captured_reply_text = "";
    // While draining stale output, a chunk is not captured into the empty buffer. Its text still
    // reaches the `acp::stream` log once.
    conn.draining_stale_output->store(true);
    handle_session_update(conn, chunk(3));
    EXPECT_EQ(conn.captured_reply_text, "");
    EXPECT_EQ(logs.find("acp::stream", "xxx").size(), 1u);
    // Thought chunks are logged at debug under `acp::thought` with their text.
    handle_session_update(conn, note(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}})"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::thought", "hmm"));
}

// The observer feed, agent index and thread root are what the `context_usage` records below are
// stamped with. The begin_turn on `cumulative_usage` opens a turn, and the cost at 103 lands in
// `standard_cost` within that turn.
TEST_F(Updates, ContextUsageAndCost) {
    auto feed = create_observer_feed(clock);
    conn.observer = feed;
    conn.agent_index = 1;
    conn.thread_root_event_id = "root";
    conn.standard_usage_mode = false;
    conn.cumulative_usage.begin_turn("s");
    handle_session_update(conn, note(R"({"sessionUpdate":"usage_update","size":200000,"used":1200,"cost":{"amount":0.25}})"));
    ASSERT_TRUE(conn.context_usage_by_session.contains("s"));
    EXPECT_EQ(conn.context_usage_by_session["s"].used, 1200u);
    EXPECT_EQ(conn.context_usage_by_session["s"].size, 200000u);
    // `updated_at` is taken from the manual clock, which has not been advanced.
    EXPECT_EQ(conn.context_usage_by_session["s"].updated_at, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(conn.cumulative_usage.standard_cost, (std::pair<std::string, double>{"s", 0.25}));

    // contextLimit stands in for a missing size only; a size that does not qualify records nothing.
    handle_session_update(conn, note(R"({"sessionUpdate":"usage_update","contextLimit":128000,"used":0})", "null"));
    // A size of 0 is present, so `contextLimit` is not used in its place and nothing is recorded.
    // The same holds for the non-integer 1.5 on the next line and for a negative `used` after it.
    // That leaves two records.
    handle_session_update(conn, note(R"({"sessionUpdate":"usage_update","size":0,"contextLimit":5,"used":1})"));
    handle_session_update(conn, note(R"({"sessionUpdate":"usage_update","size":1.5,"contextLimit":5,"used":1})"));
    handle_session_update(conn, note(R"({"sessionUpdate":"usage_update","size":10,"used":-1})"));
    // Taking a snapshot leaves the records in place, which is why the count at 134 is still 2.
    const auto records = take_replay_snapshot(feed);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "context_usage");
    EXPECT_EQ(records[0].agent_index, 1u);
    EXPECT_EQ(json::write_sorted(records[0].payload),
              R"({"compactSupported":false,"sessionId":"s","size":200000,"threadRootEventId":"root","used":1200})");
    EXPECT_EQ(json::write_sorted(records[1].payload),
              R"({"compactSupported":false,"sessionId":null,"size":128000,"threadRootEventId":"root","used":0})");

    // The cost is recorded only in the standard (Claude) mode.
    for (std::optional<bool> mode : {std::optional<bool>(true), std::optional<bool>()}) {
        // With the mode set to true and then left unset, the cost is not recorded. The `false`
        // setting above did record it.
        conn.standard_usage_mode = mode;
        conn.cumulative_usage.begin_turn("s");
        handle_session_update(conn, note(R"({"sessionUpdate":"usage_update","cost":{"amount":0.5}})"));
        EXPECT_EQ(conn.cumulative_usage.standard_cost, std::nullopt);
    }
    // No records while draining.
    conn.draining_stale_output->store(true);
    handle_session_update(conn, note(R"({"sessionUpdate":"usage_update","size":10,"used":1})"));
    EXPECT_EQ(take_replay_snapshot(feed).size(), 2u);
}

// Only a string `activeRunId` under `_meta.wenlo` sets the run id and its session. Other meta keys
// and a numeric id leave "r1" as it was, and an explicit null clears both fields.
TEST_F(Updates, RunIdsCommandsAndCompactions) {
    handle_session_update(conn, note(R"({"sessionUpdate":"session_info_update","_meta":{"wenlo":{"activeRunId":"r1"}}})"));
    EXPECT_EQ(conn.active_run_id, "r1");
    EXPECT_EQ(conn.active_run_session, "s");
    handle_session_update(conn, note(R"({"sessionUpdate":"session_info_update","_meta":{"other":{}}})"));
    handle_session_update(conn, note(R"({"sessionUpdate":"session_info_update","_meta":{"wenlo":{"activeRunId":5}}})"));
    EXPECT_EQ(conn.active_run_id, "r1");
    handle_session_update(conn, note(R"({"sessionUpdate":"session_info_update","_meta":{"wenlo":{"activeRunId":null}}})"));
    EXPECT_EQ(conn.active_run_id, std::nullopt);
    EXPECT_EQ(conn.active_run_session, std::nullopt);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::update", "session_info_update: activeRunId cleared"));

    // An entry without `name` is skipped, so three entries report 2 commands. Seeing `compact`
    // sets `compact_supported`, and a later empty list does not clear it.
    handle_session_update(conn, note(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init"},{"x":1},{"name":"compact"}]})"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "acp::update", "available_commands_update: 2 commands [init, compact]"));
    EXPECT_TRUE(conn.compact_supported);
    handle_session_update(conn, note(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})"));
    EXPECT_TRUE(conn.compact_supported);

    // Two `completed` updates for "s" leave "s" in `released_sessions` only once. A `started`
    // update for "t" adds nothing, and an update with no status logs "?" and adds nothing.
    for (int i = 0; i < 2; ++i) handle_session_update(conn, note(R"({"sessionUpdate":"compaction_update","status":"completed"})"));
    handle_session_update(conn, note(R"({"sessionUpdate":"compaction_update","status":"started"})", R"("t")"));
    handle_session_update(conn, note(R"({"sessionUpdate":"compaction_update"})"));
    EXPECT_EQ(conn.released_sessions, std::vector<std::string>{"s"});
    EXPECT_TRUE(logs.contains(log::Level::Info, "acp::update", "compaction_update: ?"));

    logs.clear();
    // `keepalive` emits no log at all. Any other unhandled kind is logged at debug by name, and
    // "unknown" is used when the kind is missing.
    handle_session_update(conn, note(R"({"sessionUpdate":"keepalive"})"));
    EXPECT_TRUE(logs.records().empty());
    handle_session_update(conn, note(R"({"sessionUpdate":"current_mode_update"})"));
    handle_session_update(conn, note(R"({})"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::update", "session/update: current_mode_update"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::update", "session/update: unknown"));
}

// Permission requests and plan, thought and tool-call updates count as agent activity. Usage,
// session-info, compaction and keepalive updates do not, and neither does an update without params
// or a response.
TEST(AgentActivity, KindsThatCount) {
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"method":"session/request_permission"})", true},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan"}}})", true},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk"}}})", true},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update"}}})", true},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"usage_update"}}})", false},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"session_info_update"}}})", false},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"compaction_update"}}})", false},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"keepalive"}}})", false},
        {R"({"method":"session/update"})", false},
        {R"({"id":1,"result":{}})", false},
    };
    for (const auto& [text, activity] : cases) EXPECT_EQ(is_agent_activity(*json::parse(text)), activity) << text;
}

// Each message goes through `handle_wenlo_session_update` in turn. The first two only log at
// debug, and the broken one's fault is prefixed with its path `update.used`. The good one is
// positional: params `[sessionId, update]`, with the update as the tag followed by its fields in
// order.
TEST_F(Updates, WenloUsageReachesTheTracker) {
    conn.context_usage.begin_turn("s");
    const json::value missing = *json::parse(R"({"jsonrpc":"2.0","method":"_wenlo/unstable/session/update"})");
    const json::value broken =
        *json::parse(R"({"method":"_wenlo/unstable/session/update","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","used":null}}})");
    const json::value good = *json::parse(
        R"({"method":"_wenlo/unstable/session/update","params":["s",["usage_update",1,2,30,4,null,null,0.5]]})");
    for (const auto* m : {&missing, &broken, &good}) handle_wenlo_session_update(conn, *m);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::usage", "_wenlo/unstable/session/update: missing params"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::usage",
                              "_wenlo/unstable/session/update: deserialization error: update.used: invalid type: null, expected u64"));
    // A sample exists because the turn was opened on `context_usage` at 187. The third positional
    // field (30) is the cumulative input, and the last (0.5) is the cost.
    ASSERT_TRUE(conn.context_usage.turn_sample.has_value());
    EXPECT_EQ(conn.context_usage.turn_sample->cumulative.input_tokens, 30u);
    EXPECT_EQ(conn.context_usage.turn_sample->cumulative.cost, 0.5);
    const auto rec = logs.find("acp::usage", "wenlo usage update");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].field("session_id"), "s");
    EXPECT_EQ(rec[0].field("input"), "30");
    // A null positional field is logged as "None".
    EXPECT_EQ(rec[0].field("cached"), "None");
}

}  // namespace
}  // namespace zorv::acp
