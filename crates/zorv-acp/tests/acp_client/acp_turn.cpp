// Prompt turns: the request and its answer, the agent's messages during a turn, the idle and
// hard deadlines, the drain between turns, cancellation and steering.
#include "support/acp_fixture.hpp"

#include <zorv/platform/log.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// This builds a session/update notification, with no id, for session s unless another session is
// given.
std::string update(std::string_view u, std::string_view session = "s") {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + std::string(session) +
           R"(","update":)" + std::string(u) + "}}";
}
// The id is raw JSON text, so callers can pass numbers, quoted strings or null.
std::string permission(std::string_view id, std::string_view options) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"session/request_permission","params":{"sessionId":"s","options":)" + std::string(options) + "}}";
}
std::string answer(std::uint64_t id, std::string_view result) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) + "}";
}

class Turn : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    PipeAgent agent;
    AgentProcess conn = agent.connect(rt.executor(), clock);

    // The handle is returned at once, so the test plays the agent while send_prompt waits under
    // the idle and hard limits.
    pf::JoinHandle<AcpResult<StopReason>> prompt(Duration idle, Duration hard, std::string text = "hi") {
        return start(rt, send_prompt(conn, idle, hard, "s", std::move(text)));
    }
};

// Streamed chunks are joined into captured_reply_text, replacing the earlier text. The permission
// picks allow_once over reject_once. The final answer clears every in-flight field and stores
// usage with a total of 15. The upper-case END_TURN is accepted.
TEST_F(Turn, APromptWithStreamedUpdatesAPermissionAndUsage) {
    auto feed = create_observer_feed(clock);
    conn.observer = feed;
    // With standard_usage_mode set, the usage member of the prompt answer is read.
    conn.standard_usage_mode = true;
    conn.captured_reply_text = "old text";
    auto turn = prompt(60s, 600s);
    EXPECT_EQ(agent.heard(),
              R"({"id":0,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"hi","type":"text"}],"sessionId":"s"}})");
    agent.say(update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})"));
    agent.say(update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"pending"})"));
    agent.say(permission("7", R"([{"kind":"reject_once","optionId":"r"},{"kind":"allow_once","optionId":"a"}])"));
    // The permission is answered at once, in the middle of the turn, before any later update is
    // read.
    EXPECT_EQ(agent.heard(), R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"a","outcome":"selected"}}})");
    agent.say(update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})"));
    agent.say(update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}})"));
    agent.say(update(R"({"sessionUpdate":"usage_update","size":200000,"used":1200})"));
    agent.say(answer(0, R"({"stopReason":"END_TURN","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15}})"));
    auto r = finish(turn);
    ASSERT_TRUE(r.has_value()) << acp_error_display(r.error());
    EXPECT_EQ(*r, StopReason::EndTurn);
    EXPECT_EQ(conn.captured_reply_text, "Hello");
    EXPECT_TRUE(conn.tool_calls_in_flight.empty());
    EXPECT_EQ(conn.in_flight_prompt_id, std::nullopt);
    EXPECT_EQ(conn.current_hard_deadline, std::nullopt);
    EXPECT_EQ(conn.pending_permission_id, std::nullopt);
    EXPECT_TRUE(conn.permission_answered);
    ASSERT_TRUE(conn.cumulative_usage.prompt_usage.has_value());
    EXPECT_EQ(conn.cumulative_usage.prompt_usage->usage.total_tokens, 15u);
    EXPECT_TRUE(conn.cumulative_usage.prompt_usage->total_trusted);
    EXPECT_EQ(conn.context_usage_by_session.at("s").used, 1200u);

    std::vector<std::string> kinds;
    for (const auto& rec : take_replay_snapshot(feed)) kinds.push_back(rec.kind);
    // The usage_update adds a context_usage record right after its acp_read. The permission answer
    // shows up as a second acp_write.
    EXPECT_EQ(kinds, (std::vector<std::string>{"acp_write", "acp_read", "acp_read", "acp_read", "acp_write", "acp_read",
                                               "acp_read", "acp_read", "context_usage", "acp_read"}));
}

// Matching ignores case, but spaces or separators are never trimmed, so " end_turn", "end turn"
// and the empty text all fail.
TEST(StopReasons, ParsedCaseInsensitivelyAndExactly) {
    const std::pair<std::string_view, std::optional<StopReason>> cases[] = {
        {"end_turn", StopReason::EndTurn}, {"END_TURN", StopReason::EndTurn}, {"Cancelled", StopReason::Cancelled},
        {"max_tokens", StopReason::MaxTokens}, {"MAX_TURN_REQUESTS", StopReason::MaxTurnRequests},
        {"refusal", StopReason::Refusal}, {" end_turn", std::nullopt}, {"end turn", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(parse_stop_reason(text), reason) << text;
}

// A missing or non-string stopReason, or a non-object result, gives the same protocol error. An
// unknown text is quoted as JSON, with its escapes kept.
TEST(StopReasons, PromptResultsAndTheirUsage) {
    log::CaptureSink logs;
    pf::ManualClock clock;
    // The default Executor gives a connection that is used here only for parsing, with no reader
    // running.
    AgentProcess conn(pf::Executor{}, clock);
    conn.cumulative_usage.begin_turn("s");
    const std::pair<std::string_view, std::string_view> failures[] = {
        {R"({"stopReason":7})", "Protocol error: session/prompt response missing stopReason"},
        {R"({})", "Protocol error: session/prompt response missing stopReason"},
        {R"([])", "Protocol error: session/prompt response missing stopReason"},
        {R"({"stopReason":"Done\"\\"})", R"(Protocol error: unknown stopReason: "Done\"\\")"},
    };
    for (const auto& [result, text] : failures) {
        auto r = parse_prompt_response(conn, "s", *json::parse(result));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(acp_error_display(r.error()), text);
    }
    // While the usage mode is unset, usage is ignored, even when malformed. When it is set to
    // false, a null usage is logged as malformed and nothing is stored. An array of five is
    // stored, but with total_trusted false.
    const std::string_view malformed = "session/prompt response contained malformed standard usage";
    // Without a usage mode the member is not looked at.
    EXPECT_EQ(parse_prompt_response(conn, "s", *json::parse(R"({"stopReason":"end_turn","usage":5})")), StopReason::EndTurn);
    EXPECT_FALSE(logs.contains(log::Level::Debug, "acp::usage", malformed));
    conn.standard_usage_mode = false;
    EXPECT_EQ(parse_prompt_response(conn, "s", *json::parse(R"({"stopReason":"refusal"})")), StopReason::Refusal);
    EXPECT_FALSE(logs.contains(log::Level::Debug, "acp::usage", malformed));
    EXPECT_EQ(parse_prompt_response(conn, "s", *json::parse(R"({"stopReason":"refusal","usage":null})")), StopReason::Refusal);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::usage", malformed));
    EXPECT_FALSE(conn.cumulative_usage.prompt_usage.has_value());
    EXPECT_EQ(parse_prompt_response(conn, "s", *json::parse(R"({"stopReason":"end_turn","usage":[1,2,3,null,null]})")),
              StopReason::EndTurn);
    ASSERT_TRUE(conn.cumulative_usage.prompt_usage.has_value());
    EXPECT_FALSE(conn.cumulative_usage.prompt_usage->total_trusted);
}

// Whitespace and non-JSON lines do not count as activity, so the idle limit runs out after 10 s.
// The prompt id and hard deadline stay set, because the prompt still owes an answer.
TEST_F(Turn, IdleTimeoutLeavesThePromptOwed) {
    log::CaptureSink logs;
    auto turn = prompt(10s, 100s);
    agent.heard();
    agent.say("   ");
    agent.say("not json");  // neither line is activity
    advance_when_waiting(clock, 1, 10s);
    auto r = finish(turn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Idle timeout — no agent activity for 10s");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp::acp", "idle timeout (10s) — no agent activity"));
    EXPECT_EQ(conn.in_flight_prompt_id, 0u);
    EXPECT_TRUE(conn.current_hard_deadline.has_value());
}

// When both limits fall at the same instant, the hard one is reported.
TEST_F(Turn, EqualDeadlinesAreTheHardOne) {
    auto turn = prompt(10s, 10s);
    agent.heard();
    advance_when_waiting(clock, 1, 10s);
    auto r = finish(turn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Hard turn timeout exceeded (silence 10s)");
    EXPECT_EQ(conn.in_flight_prompt_id, 0u);
}

// With idle 5 s and hard 8 s, the keepalive at 4 s moves the idle limit to 9 s, past the hard
// limit at 8 s. The remaining wait is therefore the 4 s left to the hard deadline.
TEST_F(Turn, AStreamingAgentStillMeetsTheHardDeadline) {
    auto turn = prompt(5s, 8s);
    agent.heard();
    advance_when_waiting(clock, 1, 4s);
    agent.say(update(R"({"sessionUpdate":"keepalive"})"));
    // Once the keepalive is taken, the idle limit moves past the hard one, 4 s away.
    advance_when_waiting(clock, {4s}, 4s);
    auto r = finish(turn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Hard turn timeout exceeded (silence 4s)");
}

TEST_F(Turn, AgentExitAndErrorAnswersEndTheTurn) {
    auto errored = prompt(10s, 100s);
    agent.heard();
    // The error wins even though a valid result is also present; the in-flight id is still
    // cleared.
    agent.say(R"({"id":0,"error":{"code":-32603,"message":"model failed"},"result":{"stopReason":"end_turn"}})");
    auto r = finish(errored);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Agent reported error (code -32603): model failed");
    EXPECT_EQ(conn.in_flight_prompt_id, std::nullopt);

    auto exited = prompt(10s, 100s);
    agent.heard();
    // A line with id 1 and a method is a notification, not the prompt's answer. The end of output
    // then gives AgentExited and clears the deadline too.
    agent.say(R"({"id":1,"jsonrpc":"2.0","method":"session/update","params":{}})");  // same id, a method: not the answer
    agent.close_output();
    r = finish(exited);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AcpErrorKind::AgentExited);
    EXPECT_EQ(conn.in_flight_prompt_id, std::nullopt);
    EXPECT_EQ(conn.current_hard_deadline, std::nullopt);
}

// The drain drops and logs the stale response. The permission without an options array becomes a
// deferred error, and its id stays pending. The next send_prompt returns that error without
// writing, and the turn after it runs normally.
TEST_F(Turn, DeferredErrorFailsTheNextTurnOnly) {
    log::CaptureSink logs;
    agent.say(update(R"({"sessionUpdate":"plan"})"));
    agent.say(answer(99, "{}"));  // a stale response
    agent.say(permission("3", "{}"));
    while (conn.stdout_lines.size() < 3) ::usleep(1000);
    EXPECT_FALSE(run(rt, drain_between_turns(conn)));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::wire", "ignoring a response no request is waiting for"));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp::acp",
                              "agent output between turns: Protocol error: permission request missing options; replacing it at its "
                              "next turn"));
    EXPECT_EQ(conn.pending_permission_id, json::value(3));
    EXPECT_FALSE(conn.draining());

    auto first = run(rt, send_prompt(conn, 10s, 10s, "s", "x"));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(acp_error_display(first.error()), "Protocol error: permission request missing options");
    // The failed turn wrote nothing, not even its prompt.
    EXPECT_TRUE(agent.silent());
    auto second = prompt(10s, 10s);
    // The failed turn used no id, so the following prompt still gets id 0.
    EXPECT_EQ(agent.heard_json().at("id"), json::value(0));
    agent.say(answer(0, R"({"stopReason":"end_turn"})"));
    EXPECT_EQ(finish(second).value_or(StopReason::Refusal), StopReason::EndTurn);
}

// A drain takes at most 1024 lines and records nothing in the observer, not even the permission
// answer it writes. Of 1030 keepalives, 6 wait for the next drain.
TEST_F(Turn, StaleOutputIsDrainedQuietlyUnderTheShortWriteLimit) {
    auto feed = create_observer_feed(clock);
    conn.observer = feed;
    for (int i = 0; i < 1030; ++i) agent.say(update(R"({"sessionUpdate":"keepalive"})"));
    while (conn.stdout_lines.size() < 1024) ::usleep(1000);
    EXPECT_FALSE(run(rt, drain_between_turns(conn)));
    // At most 1024 lines a drain; what is left waits for the next reader.
    while (conn.stdout_lines.size() < 6) ::usleep(1000);
    EXPECT_EQ(conn.stdout_lines.size(), 6u);
    EXPECT_TRUE(run(rt, drain_between_turns(conn)) == false);

    agent.say(permission(R"("p-1")", R"([{"kind":"allow_once","optionId":"ok"}])"));
    while (conn.stdout_lines.size() < 1) ::usleep(1000);
    // The drain answers the string-id permission with its allow_once option; here
    // drain_between_turns returns true, unlike the drains above that wrote nothing.
    EXPECT_TRUE(run(rt, drain_between_turns(conn)));
    EXPECT_EQ(agent.heard(), R"({"id":"p-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
    EXPECT_TRUE(take_replay_snapshot(feed).empty());
}

TEST_F(Turn, AnAbandonedDrainLowersItsFlag) {
    // An answer too big for the pipe, which the agent does not read.
    const std::string id = "\"" + std::string(100'000, 'i') + "\"";
    // The permission's id is 100,000 characters, and the answer echoes it. The write blocks
    // because the agent never reads.
    agent.say(permission(id, R"([{"kind":"allow_once","optionId":"ok"}])"));
    while (conn.stdout_lines.size() < 1) ::usleep(1000);
    auto drain = start(rt, drain_between_turns(conn));
    // A registered timer shows the drain's write is blocked under its limit with the draining flag
    // up.
    EXPECT_TRUE(clock.wait_for_timers(1));
    EXPECT_TRUE(conn.draining());
    // Cancelling the drain mid-write must still lower the flag.
    drain.cancel();
    EXPECT_FALSE(drain.join_blocking().has_value());
    EXPECT_FALSE(conn.draining());
    // The interrupted frame leaves stdin closed, so the next request fails without writing.
    EXPECT_EQ(run(rt, acp_request(conn, "m", json::object())).error().io.text, kStdinClosedText);
}

// allow_once's optionId is chosen first, then reject_once's. Kinds must match exactly in case and
// spacing, and non-object entries are skipped. A reject_once without optionId answers "reject".
// Any failure writes nothing and leaves the id pending.
TEST_F(Turn, PermissionAnswers) {
    struct Case {
        std::string_view id;
        std::string_view options;
        std::string_view written;  // empty: nothing
        std::string_view error;    // empty: success
    };
    // In the second case allow_always is not allow_once, so reject_once B is chosen. In the
    // fourth, the first allow_once lacks optionId, and that is an error even though a later one
    // has it.
    const Case cases[] = {
        {"1", R"([{"kind":"allow_once","optionId":"A"},{"kind":"reject_once","optionId":"B"}])",
         R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"optionId":"A","outcome":"selected"}}})", ""},
        {"2", R"([{"kind":"allow_always","optionId":"A"},{"kind":"reject_once","optionId":"B"}])",
         R"({"id":2,"jsonrpc":"2.0","result":{"outcome":{"optionId":"B","outcome":"selected"}}})", ""},
        {"null", R"([{"kind":"reject_once"}])",
         R"({"id":null,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})", ""},
        {R"("t")", R"([5,{"kind":"Allow_Once","optionId":"x"},{"kind":"allow_once ","optionId":"y"},{"kind":"reject_once","optionId":"r"}])",
         R"({"id":"t","jsonrpc":"2.0","result":{"outcome":{"optionId":"r","outcome":"selected"}}})", ""},
        {"4", R"([{"kind":"allow_once"},{"kind":"allow_once","optionId":"late"}])", "", "allow_once option missing optionId"},
        {"5", R"([])", "", "no suitable permission option found (neither allow_once nor reject_once)"},
        {"6", R"({"kind":"allow_once"})", "", "permission request missing options"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const json::value message = *json::parse(permission(c.id, c.options));
        auto r = run(rt, handle_agent_message(conn, message));
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(agent.heard(), c.written);
            EXPECT_EQ(conn.pending_permission_id, std::nullopt);
            EXPECT_TRUE(conn.permission_answered);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
            EXPECT_TRUE(agent.silent(20ms));
            EXPECT_EQ(conn.pending_permission_id, *json::parse(c.id));
            EXPECT_FALSE(conn.permission_answered);
        }
    }
    // With no id there is nothing to answer, so the request fails.
    const json::value no_id = *json::parse(R"({"method":"session/request_permission","params":{"options":[]}})");
    EXPECT_EQ(run(rt, handle_agent_message(conn, no_id)).error().text, "permission request missing id");

    // Unknown methods: refused when they carry an id, ignored otherwise; a numeric method is no method.
    const json::value unknown = *json::parse(R"({"id":3,"method":"fs/read_text_file","params":{}})");
    // handle_agent_message returns false here and writes a -32601 refusal, because the unknown
    // method carries an id.
    EXPECT_EQ(run(rt, handle_agent_message(conn, unknown)), false);
    EXPECT_EQ(agent.heard(), R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":3,"jsonrpc":"2.0"})");
    // A notification, a numeric method and a bare response are all passed over without any write.
    for (auto text : {R"({"method":"fs/read_text_file"})", R"({"id":4,"method":5})", R"({"id":4,"result":1})"}) {
        EXPECT_EQ(run(rt, handle_agent_message(conn, *json::parse(text))), false) << text;
    }
    EXPECT_TRUE(agent.silent(20ms));
}

// Cancelling needs an owed prompt. It first answers the pending permission with a cancelled
// outcome, then sends session/cancel, then reads until the prompt's answer arrives within the
// window. Permissions that arrive while reading get normal answers.
TEST_F(Turn, CancelAnswersThePendingPermissionThenDrainsTheTurn) {
    log::CaptureSink logs;
    // No prompt owed: nothing is written, even with a permission pending.
    conn.pending_permission_id = json::value("perm-1");
    // The check fails before anything is written, so the pending permission goes unanswered.
    auto none = run(rt, cancel_with_cleanup_within(conn, "s", 5s));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(acp_error_display(none.error()), "Protocol error: cancel_with_cleanup called with no in-flight prompt");
    EXPECT_TRUE(agent.silent(20ms));

    conn.in_flight_prompt_id = 5;
    auto cancel = start(rt, cancel_with_cleanup_within(conn, "s", 5s));
    EXPECT_EQ(agent.heard(), R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
    EXPECT_EQ(agent.heard(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    // A permission request during the drain gets the normal answer.
    agent.say(permission("9", R"([{"kind":"allow_once","optionId":"go"}])"));
    EXPECT_EQ(agent.heard(), R"({"id":9,"jsonrpc":"2.0","result":{"outcome":{"optionId":"go","outcome":"selected"}}})");
    agent.say(answer(5, R"({"stopReason":"cancelled"})"));
    EXPECT_EQ(finish(cancel).value_or(StopReason::Refusal), StopReason::Cancelled);
    EXPECT_EQ(conn.in_flight_prompt_id, std::nullopt);
    EXPECT_EQ(conn.pending_permission_id, std::nullopt);
    EXPECT_TRUE(conn.permission_answered);  // by the request answered during the drain
    EXPECT_TRUE(logs.contains(log::Level::Info, "acp::cancel", "sent session/cancel for s"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::cancel", R"(responded cancelled to pending permission id="perm-1")"));
}

// A zero window still writes session/cancel but reads nothing. The queued answer stays in the
// queue, and the error prints the window as 0ns.
TEST_F(Turn, CancelWithAZeroWindowReadsNothing) {
    conn.in_flight_prompt_id = 0;
    agent.say(answer(0, R"({"stopReason":"end_turn"})"));
    while (conn.stdout_lines.size() < 1) ::usleep(1000);
    auto r = run(rt, cancel_with_cleanup_within(conn, "s", 0s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Agent did not stop within 0ns after cancellation");
    EXPECT_EQ(agent.heard_json().at("method"), json::value("session/cancel"));
    EXPECT_EQ(conn.stdout_lines.size(), 1u);
}

// With no deadline recorded, or one within 30 s, the cleanup uses 30 s and ends in a hard timeout.
// A farther deadline is kept, and the 30 s idle rule ends it. The deadline is cleared in every
// case.
TEST_F(Turn, CancelBoundedTakesTheTurnsDeadlineOrThirtySeconds) {
    struct Case {
        std::optional<Duration> recorded;  // from now
        AcpErrorKind after_30s;
        std::string_view log;
    };
    const Case cases[] = {
        {std::nullopt, AcpErrorKind::HardTimeout, "cancel_with_cleanup called without current_hard_deadline — using 30s fallback"},
        {10s, AcpErrorKind::HardTimeout, "original hard deadline expired or near-expired — using 30s cleanup grace"},
        {300s, AcpErrorKind::IdleTimeout, ""},  // its own deadline stays; the 30 s idle rule ends it
    };
    auto feed = create_observer_feed(clock);
    conn.observer = feed;
    // The feed is shared by all cases, so the expected number of session/cancel writes grows by
    // one per case.
    std::size_t cancels = 0;
    for (const auto& c : cases) {
        log::CaptureSink logs;
        conn.in_flight_prompt_id = 1;
        // Without a value, the deadline stays empty, because the previous case left it cleared.
        if (c.recorded) conn.current_hard_deadline = clock.now() + *c.recorded;
        auto cancel = start(rt, cancel_with_cleanup_bounded(conn, "s"));
        agent.heard();
        ASSERT_TRUE(wait_written(feed, "session/cancel", ++cancels));  // the limit of its write is 30 s too
        // Advancing only after the write is done lets only the cleanup's 30 s limit expire, not
        // the write's.
        advance_when_waiting(clock, {30s}, 30s);
        auto r = finish(cancel);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.after_30s);
        EXPECT_EQ(conn.current_hard_deadline, std::nullopt);
        if (!c.log.empty()) {
            EXPECT_EQ(logs.find("zorv_acp::acp", c.log).size(), 1u) << c.log;
        }
    }
}

// A steer channel on the connection; acks come back on the returned receivers.
struct Steers {
    pf::Channel<SteerRequest>::Sender tx;
    // The ack receiver is handed back through the reference; the sender travels inside the
    // request, so the turn can answer it.
    SteerRequest make(std::vector<std::string> texts, pf::OneShot<SteerAck>::Receiver& ack) {
        auto [s, r] = pf::OneShot<SteerAck>::make();
        ack = std::move(r);
        return SteerRequest{std::move(texts), std::move(s)};
    }
};
// The connection takes the receiving end. The test keeps the sender, which has room for 8 queued
// steers.
Steers install_steers(AgentProcess& conn) {
    auto [tx, rx] = pf::Channel<SteerRequest>::bounded(8);
    conn.steer_rx = std::move(rx);
    return Steers{std::move(tx)};
}

// A set active_run_id selects the run-id steer method, with expectedRunId, even when
// steering_supported is true. Its answer counts as accepted here whatever members the result has.
TEST_F(Turn, AnInjectedSteerRenewsTheHardDeadline) {
    log::CaptureSink logs;
    conn.active_run_id = "run-1";
    conn.steering_supported = true;  // the run id wins
    auto steers = install_steers(conn);
    auto turn = prompt(100s, 100s);
    agent.heard();
    pf::OneShot<SteerAck>::Receiver early, late;
    // Taken while the deadline is still the whole renewal away: nothing to renew.
    ASSERT_TRUE(steers.tx.try_send(steers.make({"a"}, early)));
    EXPECT_EQ(agent.heard(),
              R"({"id":1,"jsonrpc":"2.0","method":"_wenlo/unstable/session/steer","params":{"expectedRunId":"run-1","prompt":[{"text":"a","type":"text"}],"sessionId":"s"}})");
    agent.say(answer(1, R"({"runId":"r","messageId":"m"})"));
    EXPECT_EQ(early.recv_blocking(), (SteerAck{SteerAckKind::Accepted, "s", 0}));
    const std::string_view renewed = "steer success: renewed hard deadline (100s from now)";
    EXPECT_TRUE(logs.find("zorv_acp::acp", renewed).empty());

    // At 40 s the next steer renews the deadline to 140 s and takes id 2.
    advance_when_waiting(clock, 1, 40s);
    ASSERT_TRUE(steers.tx.try_send(steers.make({"b", "c"}, late)));
    EXPECT_EQ(agent.heard_json().at("params").at("prompt").as_array().size(), 2u);
    agent.say(answer(2, "{}"));
    EXPECT_EQ(late.recv_blocking(), (SteerAck{SteerAckKind::Accepted, "s", 0}));
    EXPECT_EQ(logs.find("zorv_acp::acp", renewed).size(), 1u);
    // The old deadline (100 s) has passed, the renewed one (140 s) has not.
    advance_when_waiting(clock, 1, 70s);
    ::usleep(30'000);
    // The 30 ms real sleep gives the turn time to end, if the old 100 s deadline had still held.
    EXPECT_FALSE(turn.finished());
    agent.say(answer(0, R"({"stopReason":"end_turn"})"));
    EXPECT_EQ(finish(turn).value_or(StopReason::Refusal), StopReason::EndTurn);
    EXPECT_EQ(conn.current_hard_deadline, std::nullopt);
}

// Only the exact outcomes injected and startedNewTurn are accepted. Any other outcome gives
// UnrecognizedOutcome with its text: a non-string is shown as JSON, and a missing one as <absent>.
// An error gives Rejected with the error's JSON and its code, or -1 when the code is missing or
// not an integer.
TEST_F(Turn, SessionSteeringOutcomes) {
    conn.steering_supported = true;
    auto steers = install_steers(conn);
    auto turn = prompt(100s, 100s);
    agent.heard();
    struct Case {
        std::string_view answer_members;
        SteerAck ack;
    };
    const Case cases[] = {
        {R"("result":{"outcome":"injected"})", {SteerAckKind::Accepted, "s", 0}},
        {R"("result":{"outcome":"startedNewTurn"})", {SteerAckKind::Accepted, "s", 0}},
        {R"("result":{"outcome":"Injected"})", {SteerAckKind::UnrecognizedOutcome, "Injected", 0}},
        {R"("result":{"outcome":7})", {SteerAckKind::UnrecognizedOutcome, "7", 0}},
        {R"("result":{"runId":"r","messageId":"m"})", {SteerAckKind::UnrecognizedOutcome, "<absent>", 0}},
        {R"("error":{"code":2.5,"message":"gone"})", {SteerAckKind::Rejected, R"({"code":2.5,"message":"gone"})", -1}},
        {R"("error":{"message":"x"})", {SteerAckKind::Rejected, R"({"message":"x"})", -1}},
        {R"("error":{"code":-32602,"message":"no run"})", {SteerAckKind::Rejected, R"({"code":-32602,"message":"no run"})", -32602}},
    };
    // The prompt took id 0, so the steers use 1 upward, one per case.
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer_members);
        pf::OneShot<SteerAck>::Receiver ack;
        ASSERT_TRUE(steers.tx.try_send(steers.make({"t"}, ack)));
        const auto sent = agent.heard_json();
        EXPECT_EQ(sent.at("method"), json::value("_session/steering"));
        EXPECT_FALSE(sent.at("params").as_object().contains("expectedRunId"));
        agent.say(R"({"id":)" + std::to_string(id++) + "," + std::string(c.answer_members) + "}");
        EXPECT_EQ(ack.recv_blocking(), c.ack);
    }
    agent.say(answer(0, R"({"stopReason":"end_turn"})"));
    EXPECT_EQ(finish(turn).value_or(StopReason::Refusal), StopReason::EndTurn);
}

// With no run id and no advertised steering, a steer is refused as NotSteerable without a write or
// an id. Only one steer is sent at a time. When the hard deadline ends the turn, the pending steer
// is acked TurnEnded.
TEST_F(Turn, UnsteerableAgentsAndPendingSteersAtTheEnd) {
    log::CaptureSink logs;
    auto steers = install_steers(conn);
    auto turn = prompt(100s, 10s);
    agent.heard();
    pf::OneShot<SteerAck>::Receiver refused, pending, waiting;
    ASSERT_TRUE(steers.tx.try_send(steers.make({"t"}, refused)));
    EXPECT_EQ(refused.recv_blocking(), (SteerAck{SteerAckKind::NotSteerable, "", 0}));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp::acp",
                              "steer: no active_run_id and agent did not advertise _session/steering — falling back to cancel+merge"));
    EXPECT_TRUE(agent.silent(20ms));

    conn.active_run_id = "";  // present, even empty, selects the Wenlo steer
    ASSERT_TRUE(steers.tx.try_send(steers.make({"t"}, pending)));
    ASSERT_TRUE(steers.tx.try_send(steers.make({"u"}, waiting)));
    const auto sent = agent.heard_json();
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent.at("params").at("expectedRunId"), json::value(""));
    EXPECT_EQ(sent.at("id"), json::value(1));  // the refused steer used no id
    EXPECT_TRUE(agent.silent(20ms));          // no second steer while one is pending
    // The hard deadline ends the turn with a steer pending; the one still queued is never taken.
    advance_when_waiting(clock, 1, 10s);
    auto r = finish(turn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AcpErrorKind::HardTimeout);
    EXPECT_EQ(pending.recv_blocking(), (SteerAck{SteerAckKind::TurnEnded, "", 0}));
    // The queued steer is never answered, so its receiver yields nothing once steer_rx has been
    // released.
    EXPECT_EQ(waiting.recv_blocking(), std::nullopt);
    EXPECT_FALSE(conn.steer_rx.has_value());
}

}  // namespace
}  // namespace zorv::acp
