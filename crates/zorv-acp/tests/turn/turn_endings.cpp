// How a turn ends, one row per ending of its prompt, the fake agent scripted per row: the outcome
// code, the metrics' stop reason, the batch handed back (`--dedup queue`) and the sessions left.
// Then the goal refresh of a Claude-adapter session: replaced, sent in the message instead, or the
// session given up.
#include "turn/turn_fixture.hpp"

namespace zorv::acp::turn_test {
namespace {

using Level = pf::log::Level;

// How a row's session tables are checked at the end: Kept means the scope still maps to a session;
// Dropped means the scope is unmapped and no session was retired; AllForgotten means the scope is
// unmapped and at least one session was retired.
enum class Sessions { Kept, Dropped, AllForgotten };

// A single scripted usage update. Every row's script starts with it, so the harness has read at
// least one update before a row's drive step waits on `updates_reach(1)`.
constexpr std::string_view kUsage =
    R"({"wenloUpdate":{"sessionUpdate":"usage_update","used":10,"size":100,"accumulatedInputTokens":40,)"
    R"("accumulatedOutputTokens":9}})";

// Adds update counting to the turn fixture, measured from a per-row baseline. This lets several
// turns run in one test without one row's updates satisfying the next row's waits.
class TurnEndings : public TurnTest {
public:
    // The agent's updates the harness has read so far.
    std::size_t updates_read() const {
        // Counts the observed `acp_read` payloads that are objects with a string `method` ending
        // in "update". Responses, which carry no `method`, are never counted.
        std::size_t n = 0;
        for (const auto& e : observed("acp_read"))
            if (const auto* o = e.payload.if_object())
                if (const auto* m = o->if_contains("method"); m && m->is_string() && m->get_string().ends_with("update"))
                    ++n;
        return n;
    }
    // `n` more than when the row started.
    bool updates_reach(std::size_t n) const {
        // The wait is measured against `update_base`, so updates left over from earlier rows do
        // not count. The condition is polled for up to 30 s.
        return eventually([&] { return updates_read() >= update_base + n; }, 30s);
    }
    // A fresh relay, runtime and agent log for the next row.
    void next_row(int row) {
        // Each row gets a new relay and runtime so that events, metrics and settings from the
        // previous row cannot leak in. The agent log is named by row, e.g. `agent-0.log`,
        // `agent-1.log`.
        relay = zorv::testing::FakeRelay::start({});
        runtime = make_runtime();
        log_path = (dir.path() / ("agent-" + std::to_string(row) + ".log")).string();
        // The observed reads survive the relay swap, so the baseline is taken here, after the swap
        // and before the agent starts.
        update_base = updates_read();
    }
    // Set by `next_row`, or directly by tests that keep their relay and runtime.
    std::size_t update_base = 0;
    // Moves the manual clock only once a message on `target` starting with `prefix` has been
    // logged. This makes sure the advance lands after the step that logs it, not before it.
    void advance_when(std::string_view target, std::string_view prefix, pf::Clock::duration d) {
        ASSERT_TRUE(eventually([&] { return any_message_starting(target, prefix); }, 30s)) << prefix;
        clock.advance(d);
    }
};

// One row of the endings table. The script, the drive step and the expected results together
// describe one way a prompt can end.
struct Ending {
    std::string_view name;
    std::string prompt;  // the prompt's answer script
    // Runs once the turn has started and must bring the turn to its end, either by waiting on the
    // agent or by moving the manual clock.
    std::function<void(TurnEndings&)> drive;
    std::string_view outcome;
    std::string_view stop_reason;  // the metrics frame's, empty: none is published
    // Whether the completion hands the queued batch back.
    bool handed_back;
    Sessions sessions;
    // Extra assertions on the completion; the default checks nothing.
    std::function<void(const TurnCompletion&)> check = [](const TurnCompletion&) {};
};

// Wraps `kUsage` in a steps array and appends `rest`, which must begin with a comma. For example,
// `,"stopReason":"end_turn"` gives `{"steps":[<usage>],"stopReason":"end_turn"}`.
std::string with_usage(std::string_view rest) { return R"({"steps":[)" + std::string(kUsage) + "]" + std::string(rest) + "}"; }

// Used for rows where the agent ends the prompt by itself; driving only has to see the prompt
// reach the agent.
void wait_for_prompt(TurnEndings& t) { ASSERT_TRUE(t.agent_received("session/prompt")); }

// Built once because the vector is static. The `exit` and error rows cannot use `with_usage`,
// because their extra step or member has to sit inside or right after the steps array. The
// `max_turn_requests` and `refusal` rows expect their stop reason to be published as "unknown".
const std::vector<Ending>& endings() {
    static const std::vector<Ending> table{
        {"end_turn", with_usage(R"(,"stopReason":"end_turn")"), wait_for_prompt, "ok", "end_turn", false, Sessions::Kept},
        {"cancelled", with_usage(R"(,"stopReason":"cancelled")"), wait_for_prompt, "ok", "cancelled", false, Sessions::Kept},
        {"max_tokens", with_usage(R"(,"stopReason":"max_tokens")"), wait_for_prompt, "ok", "max_tokens", false, Sessions::Kept},
        {"max_turn_requests", with_usage(R"(,"stopReason":"max_turn_requests")"), wait_for_prompt, "ok", "unknown", false,
         Sessions::Kept},
        {"refusal", with_usage(R"(,"stopReason":"refusal")"), wait_for_prompt, "ok", "unknown", false, Sessions::Kept},
        {"exit mid-prompt", R"({"steps":[)" + std::string(kUsage) + R"(,{"exit":3}]})", wait_for_prompt, "exited", "error",
         true, Sessions::AllForgotten},
        {"idle timeout, drained", with_usage(R"(,"hold":true)"),
         [](TurnEndings& t) {
             // Waiting for the first update means the prompt is under way; the 601 s advance then
             // passes the 600 s idle limit named in the logged "idle timeout (600s)".
             ASSERT_TRUE(t.updates_reach(1));
             t.clock.advance(601s);
         },
         "idle_timeout", "cancelled", true, Sessions::Kept},
        {"idle timeout, exit in the drain", with_usage(R"(,"hold":true,"onCancel":"exit")"),
         [](TurnEndings& t) {
             // `onCancel: exit` makes the agent exit when the idle cancel arrives, so the drain
             // ends in an exit. The outcome becomes "exited", and every session is forgotten.
             ASSERT_TRUE(t.updates_reach(1));
             t.clock.advance(601s);
         },
         "exited", "error", true, Sessions::AllForgotten},
        {"idle timeout, failed drain", with_usage(R"(,"hold":true,"onCancel":"ignore")"),
         [](TurnEndings& t) {
             // `onCancel: ignore` leaves the cancel unanswered, so after the idle timeout the
             // drain is only ended by the clock.
             ASSERT_TRUE(t.updates_reach(1));
             t.clock.advance(601s);
             // The drain runs to the prompt's hard deadline.
             t.advance_when("pool::prompt", "idle timeout (600s)", 3000s);
         },
         "idle_timeout", "error", true, Sessions::Dropped,
         [](const TurnCompletion&) {}},
        {"agent error", R"({"steps":[)" + std::string(kUsage) + R"(],"error":{"code":-32000,"message":"model overloaded"}})",
         wait_for_prompt, "error", "error", true, Sessions::Kept,
         [](const TurnCompletion& c) {
             // `std::get` throws if the outcome is not `Failed`, and that fails the row.
             const auto& failed = std::get<turn_outcome::Failed>(c.outcome);
             EXPECT_EQ(failed.error.kind, AcpErrorKind::AgentReported);
         }},
        {"unreadable output", R"({"steps":[)" + std::string(kUsage) + R"(,{"rawHex":"ff fe 7b"}],"hold":true})",
         wait_for_prompt, "error", "error", true, Sessions::Dropped,
         [](const TurnCompletion& c) {
             // The raw-hex step writes bytes that cannot be read as a message, and `hold` keeps
             // the agent from answering afterwards. The read failure therefore ends the turn with
             // an `Io` error and the session is dropped.
             EXPECT_EQ(std::get<turn_outcome::Failed>(c.outcome).error.kind, AcpErrorKind::Io);
         }},
    };
    return table;
}

TEST_F(TurnEndings, EachEndingGivesItsOutcomeMetricsBatchAndSessions) {
    // Every row uses the same channel scope, so the session check below always looks up this key.
    const SessionScope scope = MainScope{kChannel};
    int n = 0;
    for (const auto& row : endings()) {
        SCOPED_TRACE(row.name);
        // Called before `n` is incremented below, so row 0 logs to `agent-0.log` and sends message
        // 100, row 1 sends 101, and so on.
        next_row(n);
        auto agent = start_agent(R"("prompts":[)" + row.prompt + "]");
        // The post-increment both gives each row its own message id and advances the row number
        // for the next `next_row`.
        const auto e = message(100 + n++, {}, "go");
        auto turn = start_turn(std::move(agent), batch_of(scope, {e}));
        row.drive(*this);
        auto done = completion();
        ASSERT_TRUE(done);
        // Joined after the completion arrives so the task has fully finished before its tables are
        // read.
        turn.task.join_blocking();
        EXPECT_EQ(outcome_of(*done), row.outcome);
        EXPECT_EQ(done->batch.has_value(), row.handed_back);
        // Asks for as many frames as the row expects: none when `stop_reason` is empty, otherwise
        // one.
        const auto frames = metrics_frames(row.stop_reason.empty() ? 0u : 1u);
        if (row.stop_reason.empty()) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].at("stopReason"), json::value(std::string(row.stop_reason)));
        }
        const auto& tables = done->agent.session_tables;
        const bool retired = !tables.retired_sessions.empty();
        switch (row.sessions) {
            case Sessions::Kept: EXPECT_TRUE(tables.scope_sessions.contains(scope)); break;
            case Sessions::Dropped: EXPECT_TRUE(!tables.scope_sessions.contains(scope) && !retired); break;
            case Sessions::AllForgotten: EXPECT_TRUE(!tables.scope_sessions.contains(scope) && retired); break;
        }
        row.check(*done);
        // Cleared per row so the next row's log checks see only its own records.
        logs.clear();
    }
}

// The hard cap: whatever the agent still does, the turn ends "hard_timeout" and nothing more is
// written to it; the silence before it decides `recently_active` (under 60 s).
TEST_F(TurnEndings, AHardTimeoutTellsWhetherTheAgentWasRecentlyActive) {
    // Set once, before the loop; the runtime is not replaced between cases.
    runtime->max_turn_duration = 100s;
    struct Case {
        std::chrono::seconds last_output;
        bool recently_active;
    };
    // The cap is 100 s, so the silence is 100 − `last_output`: 59 s for the 41 s case, which is
    // under 60 and counts as recently active, and exactly 60 s for the 40 s case, which does not.
    for (const Case c : {Case{41s, true}, Case{40s, false}}) {
        SCOPED_TRACE(c.last_output.count());
        log_path = (dir.path() / ("agent-" + std::to_string(c.last_output.count()) + ".log")).string();
        // Each case has its own gate so one case's release cannot free the other case's agent.
        const std::string gate_name = "busy-" + std::to_string(c.last_output.count());
        // First update, a wait on the gate file, a second update, then hold. The moment of the
        // second update is therefore set by when the gate is released.
        auto agent = start_agent(R"("prompts":[{"steps":[)" + std::string(kUsage) + R"(,{"waitFile":")" + gate(gate_name) +
                                 R"("},)" + std::string(kUsage) + R"(],"hold":true}])");
        // Set directly because this test keeps its relay and runtime instead of calling
        // `next_row`.
        update_base = updates_read();
        auto turn = start_turn(std::move(agent), batch_of(MainScope{kChannel}, {message(100, {}, "go")}));
        ASSERT_TRUE(updates_reach(1));
        // The clock moves before the release, so the second update arrives at `last_output`.
        clock.advance(c.last_output);
        release(gate_name);
        ASSERT_TRUE(updates_reach(2));
        // Brings the total to exactly the 100 s cap.
        clock.advance(100s - c.last_output);
        auto done = completion();
        ASSERT_TRUE(done);
        turn.task.join_blocking();
        ASSERT_EQ(outcome_of(*done), "hard_timeout");
        EXPECT_EQ(std::get<turn_outcome::Timeout>(done->outcome).recently_active, c.recently_active);
        // The last request is still the prompt: no cancel is sent after a hard timeout.
        EXPECT_EQ(agent_methods().back(), "session/prompt");
        EXPECT_TRUE(done->agent.session_tables.scope_sessions.empty());
        EXPECT_TRUE(done->batch.has_value());
        EXPECT_TRUE(any_message_starting("pool::prompt", "hard timeout (100s cap, silence " +
                                                              std::to_string(100 - c.last_output.count()) + "s"));
        logs.clear();
    }
}

// An agent that can be steered and still works at the hard cap: a channel turn asks it how it goes
// three times, each check-in giving it another cap, then pauses it (the channel is told, the prompt
// drained, the session kept). A relay that refuses the notice costs one warning and nothing of
// the turn's ending. A heartbeat turn asks nothing and ends "hard_timeout".
TEST_F(TurnEndings, AChannelTurnIsCheckedOnThreeTimesThenPaused) {
    // The initialize answer advertises `_meta.steering.supported`, which makes the agent eligible
    // for check-ins.
    const AgentKind steerable{kFakeAgent, R"({"result":{"protocolVersion":2,"agentInfo":{"name":"fake-acp-agent"},)"
                                          R"("agentCapabilities":{},"_meta":{"steering":{"supported":true}}}})"};
    const SessionScope scope = MainScope{kChannel};
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the relay refuses the notice" : "the relay takes the notice");
        next_row(refused ? 1 : 0);
        logs.clear();
        // Set after `next_row`, because `next_row` made a new runtime.
        runtime->max_turn_duration = 100s;
        // Makes the relay answer the matching `/events` post with 403, so the pause notice is
        // refused.
        if (refused)
            relay->script_http(zorv::testing::HttpMatch{"/events", 9, std::nullopt}, 1,
                               zorv::testing::HttpScript::with_status(403, R"({"error":"blocked: not a member"})"));
        auto agent = start_agent(R"("prompts":[)" + with_usage(R"(,"hold":true)") + "]", steerable);
        auto turn = start_turn(std::move(agent), batch_of(scope, {message(100, {}, "go")}));
        ASSERT_TRUE(updates_reach(1));
        // Each 100 s advance reaches the current cap. A check-in then renews the deadline, which
        // is seen through its "delivered" log line.
        for (int n = 1; n <= 3; ++n) {
            clock.advance(100s);
            const std::string delivered = "turn check-in " + std::to_string(n) + " delivered: renewed hard deadline (100s from now)";
            ASSERT_TRUE(eventually([&] { return log_has(Level::Info, "zorv_acp::acp", delivered); }, 30s)) << delivered;
        }
        // The fourth cap comes after three check-ins, so the turn is paused. The outcome is "ok",
        // no batch comes back, the session is kept, a cancel is sent and the stop reason is
        // "cancelled".
        clock.advance(100s);
        auto done = completion();
        ASSERT_TRUE(done);
        turn.task.join_blocking();
        EXPECT_EQ(outcome_of(*done), "ok");
        EXPECT_FALSE(done->batch);
        EXPECT_TRUE(done->agent.session_tables.scope_sessions.contains(scope));
        EXPECT_TRUE(log_has(Level::Warn, "pool::prompt", "turn still working after 3 check-ins \u2014 pausing session sess-1"));
        const auto steers = agent_requests("_session/steering");
        ASSERT_EQ(steers.size(), 3u);
        for (std::size_t i = 0; i < steers.size(); ++i) {
            const std::string text(steers[i].at("params").at("prompt").at(0).at("text").as_string());
            // Check-ins are numbered from 1, so steer `i` carries "check-in i+1 of 3".
            EXPECT_TRUE(text.starts_with("[System: turn check-in " + std::to_string(i + 1) + " of 3]\n")) << text;
        }
        EXPECT_EQ(agent_methods().back(), "session/cancel");
        const auto frames = metrics_frames(1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].at("stopReason"), json::value("cancelled"));
        // The notice is posted asynchronously, so the test waits for it.
        ASSERT_TRUE(eventually([&] { return posted(9).size() == 1; }, 30s));
        // The four 100 s spans make 400 s, about 6.7 minutes, which the notice rounds to 7.
        EXPECT_TRUE(posted(9)[0].content.starts_with("\u23f8\ufe0f This request has been running for about 7 minutes, so I paused it."))
            << posted(9)[0].content;
        if (!refused) continue;
        ASSERT_TRUE(eventually([&] { return any_message_starting(kPoolTarget, "turn paused notice"); }, 30s));
        const auto failed = logs.find(kPoolTarget, "turn paused notice failed: HTTP error: POST " +
                                                       relay_http_base_url(relay->ws_url()) + "/events returned HTTP 403 Forbidden");
        // Exactly one failure warning is logged for the refused notice.
        ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(messages(kPoolTarget));
        EXPECT_EQ(failed[0].level, Level::Warn);
        EXPECT_EQ(failed[0].field("channel"), kChannel.to_string());
        EXPECT_EQ(posted(9).size(), 1u) << "a refused notice is not sent again";
    }

    // The heartbeat turn runs on the runtime left by the last row, so its cap is still 100 s.
    logs.clear();
    log_path = (dir.path() / "agent-heartbeat.log").string();
    auto beating = start_agent(R"("prompts":[)" + with_usage(R"(,"hold":true)") + "]", steerable);
    auto heartbeat = start_turn(std::move(beating), std::nullopt, "[System: Heartbeat] now", "hb-1", false);
    ASSERT_TRUE(agent_received("session/prompt"));
    // Only one cap passes: a heartbeat turn gets no check-ins and ends at the first cap.
    clock.advance(100s);
    auto ended = completion();
    ASSERT_TRUE(ended);
    heartbeat.task.join_blocking();
    EXPECT_EQ(outcome_of(*ended), "hard_timeout");
    EXPECT_TRUE(agent_requests("_session/steering").empty());
}

// A Claude-adapter session that can be resumed carries the goals in its system prompt; when the
// channel's goals change, the next turn replaces them there, or sends them in the message, or, when
// the session cannot even be reopened, ends without a prompt.
class GoalRefresh : public TurnTest {
public:
    // Publishes the channel metadata and the first goals before any test starts.
    void SetUp() override {
        TurnTest::SetUp();
        channel_metadata("design");
        set_goals("Ship it");
    }
    // Publishes one open goal node for the channel, signed with the owner key. Each call stamps
    // the event one tick later (11, 12, …) than the previous call.
    void set_goals(std::string title) {
        relay->add_event(make_event(40110, ++goal_time_, {{"h", kChannel.to_string()}},
                                    R"({"v":1,"nodes":[{"id":"g1","parent":null,"title":")" + title +
                                        R"(","status":"open","order":0}]})",
                                    owner_key()));
    }
    // Reset per case, because every case starts on a new relay.
    std::int64_t goal_time_ = 10;
};

struct Refresh {
    std::string_view name;
    std::string resume;  // the answers to `session/resume`, in turn
    std::string_view outcome;
    // The number of prompt requests the agent receives over both turns.
    std::size_t prompts;
    // Whether the new goals go into the message because the system prompt could not be replaced.
    bool goals_in_message;
};

// The first resume answer decides the path. If it succeeds, the goals are replaced. If it errors
// and the second succeeds, the goals are sent in the message. If both error, the session is given
// up and the second turn sends no prompt.
TEST_F(GoalRefresh, ReplacesTheGoalsOrSendsThemOrGivesTheSessionUp) {
    const Refresh cases[] = {
        {"replaced", R"([{}])", "ok", 2, false},
        {"sent in the message", R"([{"error":{"code":-32000,"message":"busy"}},{}])", "ok", 2, true},
        {"given up", R"([{"error":{"code":-32000,"message":"busy"}},{"error":{"code":-32000,"message":"gone"}}])", "error", 1,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setup events went to the previous relay, so each case republishes them on its own
        // relay.
        relay = zorv::testing::FakeRelay::start({});
        runtime = make_runtime();
        log_path = (dir.path() / ("agent-" + std::to_string(n) + ".log")).string();
        goal_time_ = 10;
        channel_metadata("design");
        set_goals("Ship it");
        const SessionScope scope = MainScope{kChannel};
        auto agent = start_agent(R"("methods":{"session/resume":)" + c.resume + "}", claude_adapter(true));
        auto first = run_turn(std::move(agent), batch_of(scope, {message(100 + n, {}, "one")}));
        ASSERT_EQ(outcome_of(first), "ok");
        const auto news = agent_requests("session/new");
        ASSERT_EQ(news.size(), 1u);
        // The first turn opens the session with the original goals appended to its system prompt.
        const std::string opened(news.back().at("params").at("_meta").at("systemPrompt").at("append").as_string());
        EXPECT_NE(opened.find("Ship it"), std::string::npos);

        set_goals("Ship it twice");
        // A snapshot taken so that only events posted during the second turn are checked.
        const std::size_t sent_before = requests("/events").size();
        auto second = run_turn(std::move(first.agent), batch_of(scope, {message(200 + n++, {}, "two")}));
        EXPECT_EQ(outcome_of(second), c.outcome);
        const auto resumes = agent_requests("session/resume");
        ASSERT_GE(resumes.size(), 1u);
        // The first resume attempt carries the new goals in every case, including the cases where
        // it fails.
        const std::string replacing(resumes[0].at("params").at("_meta").at("systemPrompt").at("append").as_string());
        EXPECT_NE(replacing.find("Ship it twice"), std::string::npos);
        EXPECT_EQ(prompts().size(), c.prompts);
        if (c.outcome == "ok") {
            EXPECT_EQ(log_has(Level::Info, "pool::session", "replaced the goals in session sess-1's system prompt"),
                      !c.goals_in_message);
            EXPECT_FALSE(second.batch);
            EXPECT_TRUE(second.agent.session_tables.scope_sessions.contains(scope));
        } else {
            // When both resumes fail, the turn fails with this protocol error. The batch is handed
            // back, and the scope loses its session.
            EXPECT_EQ(acp_error_display(std::get<turn_outcome::Failed>(second.outcome).error),
                      "Protocol error: session could not be reopened after a goal update");
            EXPECT_TRUE(second.batch.has_value());
            EXPECT_FALSE(second.agent.session_tables.scope_sessions.contains(scope));
            EXPECT_TRUE(any_message_starting("pool::session", "could not reopen session sess-1; requeueing the turn"));
            // No prompt, no metrics.
            for (std::size_t i = sent_before; i < requests("/events").size(); ++i)
                EXPECT_NE(nostr::parse_event(requests("/events")[i].body)->kind, 44200);
        }
        // Goals are sent in the message only after a failed first resume, and that path is logged.
        if (c.goals_in_message) {
            EXPECT_TRUE(any_message_starting("pool::session",
                                             "could not replace the goals in session sess-1's system prompt; sending them"));
        }
        // Cleared so the next case's log checks see only its own records.
        logs.clear();
    }
}

}  // namespace
}  // namespace zorv::acp::turn_test
