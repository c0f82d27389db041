// The initial message of a newly opened channel session (its text for an agent with and without a
// session system prompt, its metrics under "<turn id>:initial", each way it can fail), and rotation
// by turn count.
#include "turn/turn_fixture.hpp"

namespace zorv::acp::turn_test {
namespace {

using Level = pf::log::Level;

constexpr std::string_view kTurnSessionsUsage =
    R"({"wenloUpdate":{"sessionUpdate":"usage_update","used":10,"size":100,"accumulatedInputTokens":40,)"
    R"("accumulatedOutputTokens":9}})";

class InitialMessage : public TurnTest {
public:
    void SetUp() override {
        TurnTest::SetUp();
        greeting_runtime();
    }
    // A fresh relay for the next row, and a runtime whose every client reaches it: a client left on
    // the last relay could meet a new one that took over its port.
    void fresh_relay() {
        relay = zorv::testing::FakeRelay::start({});
        runtime = make_runtime();
        greeting_runtime();
    }
    void greeting_runtime() {
        runtime->initial_message = "Hello, team.";
        runtime->system_prompt = "Be kind.";
        runtime->max_turn_duration = 100s;
    }
    const SessionScope scope = MainScope{kChannel};
};

TEST_F(InitialMessage, TakesTheStandingSectionsOnlyWhereNoSystemPromptCarriesThem) {
    struct Case {
        std::string_view name;
        AgentKind kind;
        bool sections_first;
    };
    const Case cases[] = {{"takes a system prompt", generic_agent(), false}, {"takes none", old_agent(), true}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_relay();
        log_path = (dir.path() / ("agent-" + std::to_string(row++) + ".log")).string();
        // The single prompt script carries the usage update as a step, so the agent reports usage
        // while answering.
        auto agent = start_agent(R"("prompts":[{"steps":[)" + std::string(kTurnSessionsUsage) + "]}]", c.kind);
        auto first = run_turn(std::move(agent), batch_of(scope, {message(100, {}, "one")}));
        ASSERT_EQ(outcome_of(first), "ok");
        auto second = run_turn(std::move(first.agent), batch_of(scope, {message(101, {}, "two")}));
        ASSERT_EQ(outcome_of(second), "ok");
        const auto sent = prompts();
        ASSERT_EQ(sent.size(), 3u);  // the greeting once, then each turn
        ASSERT_EQ(sent[0].size(), 1u);
        // With old_agent there is no system prompt to carry the agent instructions and core
        // memory, so they precede the greeting in its one text. With generic_agent the greeting
        // goes out alone.
        if (c.sections_first) {
            EXPECT_TRUE(sent[0][0].starts_with("<agent-instructions>")) << sent[0][0];
            EXPECT_NE(sent[0][0].find("</agent-instructions>\n\n<core-memory>\nNo core memory found."), std::string::npos)
                << sent[0][0];
            EXPECT_TRUE(sent[0][0].ends_with("</core-memory>\n\nHello, team.")) << sent[0][0];
            // Marked delivered: the turn itself carries no standing sections.
            EXPECT_TRUE(second.agent.session_tables.delivered_context.at(scope).standing_delivered);
        } else {
            EXPECT_EQ(sent[0][0], "Hello, team.");
        }
        // The turn's own prompt: the batch as the queue renders it, the event last.
        ASSERT_FALSE(sent[1].empty());
        EXPECT_NE(sent[1].back().find("\nContent: one\n"), std::string::npos) << sent[1].back();
        // Frame 0 belongs to the greeting, under the turn id plus ":initial". Frame 1 belongs to
        // the turn itself, under the bare id. Both rows share one turn id.
        const auto frames = metrics_frames(3);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].at("turnId"), "0f0e0d0c-0000-4000-8000-00000000000a:initial");
        EXPECT_EQ(frames[1].at("turnId"), "0f0e0d0c-0000-4000-8000-00000000000a");
        EXPECT_TRUE(log_has(Level::Info, "pool::session",
                            "initial_message complete for channel " + kChannel.to_string() + ": EndTurn"));
        // Cleared per row, so the next row's log_has cannot match a line this row wrote.
        logs.clear();
    }
}

TEST_F(InitialMessage, AFailedGreetingEndsTheTurnBeforeItsPrompt) {
    struct Case {
        std::string_view name;
        std::string greeting;  // the answer script of the greeting's prompt
        std::function<void(InitialMessage&)> drive;
        std::string_view outcome;
        bool initial_metrics;
        bool sessions_forgotten;  // every session, else only the scope's
    };
    // Shared driver. It waits until the greeting's prompt reached the agent and the clock has a
    // pending wait, then moves 601 s, past the idle wait. Every row but the hard timeout sets
    // max_turn_duration to 3600 s, so that limit is not reached first.
    auto idle = [](InitialMessage& t) {
        ASSERT_TRUE(t.agent_received("session/prompt"));
        EXPECT_TRUE(testing::waiting_outside_writes(t.clock)) << testing::pending_waits(t.clock);
        t.clock.advance(601s);
    };
    // An update taken after the clock moved would restart the idle wait from there.
    auto idle_after_update = [idle](InitialMessage& t) {
        ASSERT_TRUE(zorv::testing::eventually([&] { return t.log_has(Level::Debug, "acp::usage", "wenlo usage update"); }));
        idle(t);
    };
    // Each row scripts only the greeting's answer. The drive function then pushes it into one
    // failure path: the idle wait, the hard limit, an agent exit, or a JSON-RPC error.
    const Case cases[] = {
        {"idle timeout, drained", R"({"steps":[)" + std::string(kTurnSessionsUsage) + R"(],"hold":true})", idle_after_update,
         "idle_timeout", true, false},
        {"idle timeout, exit in the drain", R"({"hold":true,"onCancel":"exit"})", idle, "exited", false, true},
        {"hard timeout", R"({"steps":[)" + std::string(kTurnSessionsUsage) + R"(],"hold":true})",
         [](InitialMessage& t) {
             ASSERT_TRUE(t.agent_received("session/prompt"));
             EXPECT_TRUE(testing::waiting_outside_writes(t.clock)) << testing::pending_waits(t.clock);
             // 101 s is one second past the 100 s max_turn_duration this row keeps.
             t.clock.advance(101s);
         },
         "hard_timeout", false, true},
        {"exit", R"({"exit":5})", [](InitialMessage&) {}, "exited", false, true},
        {"agent error", R"({"error":{"code":-32000,"message":"nope"}})", [](InitialMessage&) {}, "error", false, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_relay();
        // Only the hard-timeout row keeps the 100 s limit. The others get 3600 s, so a 601 s idle
        // advance meets the idle wait and not the hard limit.
        runtime->max_turn_duration = c.name == "hard timeout" ? 100s : 3600s;
        log_path = (dir.path() / ("failing-" + std::to_string(row++) + ".log")).string();
        // Drops the script's closing brace to add a "contains" key, so this answer applies only to
        // the prompt holding the greeting. Example: {"exit":5} becomes
        // {"exit":5,"contains":"Hello, team."}.
        auto agent = start_agent(R"("promptsByText":[)" + c.greeting.substr(0, c.greeting.size() - 1) +
                                 R"(,"contains":"Hello, team."}])");
        auto turn = start_turn(std::move(agent), batch_of(scope, {message(100, {}, "one")}));
        c.drive(*this);
        auto done = completion();
        ASSERT_TRUE(done);
        turn.task.join_blocking();
        EXPECT_EQ(outcome_of(*done), c.outcome);
        EXPECT_TRUE(done->batch.has_value());  // --dedup queue
        EXPECT_EQ(prompts().size(), 1u);       // the turn's own prompt never went out
        // Only the drained idle-timeout row sends the greeting's usage frame. Every other row
        // expects none.
        const auto frames = metrics_frames(c.initial_metrics ? 1u : 0u);
        EXPECT_EQ(frames.size(), c.initial_metrics ? 1u : 0u);
        if (c.initial_metrics && !frames.empty()) {
            EXPECT_EQ(frames[0].at("turnId"), "0f0e0d0c-0000-4000-8000-00000000000a:initial");
        }
        const auto& tables = done->agent.session_tables;
        // Every failure drops the scope's own session. retired_sessions is non-empty exactly in
        // the rows marked sessions_forgotten.
        EXPECT_FALSE(tables.scope_sessions.contains(scope));
        EXPECT_EQ(!tables.retired_sessions.empty(), c.sessions_forgotten);
        logs.clear();
    }
}

TEST_F(InitialMessage, AHeartbeatSessionIsNeverGreeted) {
    auto agent = start_agent();
    // No batch and the text "beat": the only prompt recorded is "beat", though the fixture set a
    // greeting.
    auto beat = run_turn(std::move(agent), std::nullopt, "beat");
    ASSERT_EQ(outcome_of(beat), "ok");
    EXPECT_EQ(prompts(), (std::vector<std::vector<std::string>>{{"beat"}}));
}

TEST_F(InitialMessage, RotationAfterTheConfiguredNumberOfTurns) {
    // No greeting here, so the only sessions opened come from the turns and the rotation.
    runtime->initial_message.reset();
    runtime->max_turns_per_session = 3;
    auto agent = start_agent();
    std::optional<TurnCompletion> t;
    t.emplace(run_turn(std::move(agent), batch_of(scope, {message(100, {}, "1")})));
    for (int i = 2; i <= 4; ++i) {
        // Before the third turn runs, two turns have passed and no rotation is logged yet.
        if (i == 3) {
            EXPECT_FALSE(any_message_starting("pool::session", "rotating session"));
        }
        t.emplace(run_turn(std::move(t->agent), batch_of(scope, {message(100 + i, {}, std::to_string(i))})));
        ASSERT_EQ(outcome_of(*t), "ok");
        // The third turn reaches max_turns_per_session = 3, so the scope's session is dropped once
        // that turn ends.
        if (i == 3) {
            EXPECT_TRUE(log_has(Level::Info, "pool::session",
                                "rotating session for Channel(Main { channel_id: " + kChannel.to_string() +
                                    " }) after 3 turns"));
            EXPECT_FALSE(t->agent.session_tables.scope_sessions.contains(scope));
        }
    }
    // One session for turns 1 to 3 and a new one for turn 4.
    EXPECT_EQ(agent_requests("session/new").size(), 2u);
    // The count restarted with the new session, so turn 4 leaves it at 1.
    EXPECT_EQ(t->agent.session_tables.scope_turn_counts.at(scope), 1u);
}

}  // namespace
}  // namespace zorv::acp::turn_test
