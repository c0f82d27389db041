// The main loop's control signals against a turn whose prompt is in flight: the five signals under
// `--dedup drop` and `queue` (drained, "cancelled", the batch by the signal, the session left for
// the ledger to offer again), a sender dropped without a signal, a drain that outlasts its 5 s, and
// a signal that finds the prompt already ended.
#include "turn/turn_fixture.hpp"

#include <zorv/acp/turn/prompt_run.hpp>

namespace zorv::acp::turn_test {
namespace {

using Level = pf::log::Level;
using K = ControlSignalKind;

constexpr std::string_view kHeldPrompt =
    R"("prompts":[{"steps":[{"wenloUpdate":{"sessionUpdate":"usage_update","used":10,"size":100,)"
    R"("accumulatedInputTokens":40,"accumulatedOutputTokens":9}}],"hold":true}])";

class Signals : public TurnTest {
public:
    const SessionScope scope = ThreadScope{kChannel, std::string(64, 'a')};

    void fresh(int row) {
        relay = zorv::testing::FakeRelay::start({});
        runtime = make_runtime();
        runtime->session_ledger = load_session_ledger(dir.path() / ("ledger-" + std::to_string(row) + ".json"), clock);
        log_path = (dir.path() / ("agent-" + std::to_string(row) + ".log")).string();
    }
    StartedTurn start_held(std::string_view members = kHeldPrompt) {
        auto agent = start_agent(members);
        auto turn = start_turn(std::move(agent), batch_of(scope, {message(100, {}, "go")}));
        EXPECT_TRUE(agent_received("session/prompt"));
        return turn;
    }
    TurnCompletion finish(StartedTurn& turn) {
        auto done = completion();
        if (!done) throw std::runtime_error("no completion");
        turn.task.join_blocking();
        return std::move(*done);
    }
    // The turn answered nothing: its one event came back with the mark `steered`, and the scope's
    // delivered events do not hold it.
    void expect_handed_back_unanswered(const TurnCompletion& done, const nostr::Event& event,
                                       std::optional<bool> steered) {
        ASSERT_TRUE(done.batch);
        EXPECT_EQ(done.batch->steered, steered);
        ASSERT_EQ(done.batch->events.size(), 1u);
        EXPECT_EQ(done.batch->events[0].event.id, event.id);
        expect_not_delivered(done, event);
    }
    void expect_not_delivered(const TurnCompletion& done, const nostr::Event& event) {
        const auto& delivered = done.agent.session_tables.delivered_context;
        EXPECT_FALSE(delivered.contains(scope) && delivered.at(scope).delivered_events.contains(event.id.to_hex()));
    }
};

TEST_F(Signals, EachSignalDrainsThePromptAndDecidesTheBatch) {
    struct Expect {
        ControlSignal signal;
        bool handed_back;             // under --dedup queue
        std::optional<bool> steered;  // the mark on a batch handed back
        bool offered_again;           // the ledger offers the session to the scope's next turn
    };
    const Expect cases[] = {
        {ControlSignal::of(K::Cancel), false, std::nullopt, true},
        {ControlSignal::of(K::Interrupt), true, false, true},
        {ControlSignal::of(K::Steer), true, true, true},
        {ControlSignal::of(K::Rotate), false, std::nullopt, false},
        {ControlSignal::switch_model("m-2", "req-1"), true, false, true},
    };
    int row = 0;
    for (const DedupMode dedup : {DedupMode::Queue, DedupMode::Drop}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(to_string(c.signal.kind)) + (dedup == DedupMode::Queue ? " queue" : " drop"));
            fresh(row++);
            runtime->dedup = dedup;
            auto turn = start_held();
            ASSERT_TRUE(turn.control->send(c.signal));
            auto done = finish(turn);
            EXPECT_EQ(outcome_of(done), "cancelled") << outcome_detail(done);
            const bool back = dedup == DedupMode::Queue && c.handed_back;
            ASSERT_EQ(done.batch.has_value(), back);
            if (back) {
                EXPECT_EQ(done.batch->steered, c.steered);
            }
            EXPECT_EQ(agent_methods().back(), "session/cancel");
            EXPECT_FALSE(done.agent.session_tables.scope_sessions.contains(scope));
            // A frame only when the agent's usage sample was read before the signal: a race the
            // test does not decide.
            const auto frames = metrics_frames();
            ASSERT_LE(frames.size(), 1u);
            if (!frames.empty()) {
                EXPECT_EQ(frames[0].at("stopReason"), "cancelled");
            }
            const auto offered = runtime->session_ledger->claim_resumable_session(scope, runtime->agent_program, runtime->cwd);
            EXPECT_EQ(offered.has_value(), c.offered_again);
            if (c.signal.kind == K::SwitchModel) {
                EXPECT_EQ(done.agent.desired_model, "m-2");
                EXPECT_EQ(done.agent.switch_request_id, "req-1");
            }
        }
    }
}

TEST_F(Signals, ASenderDroppedWithoutASignalCancels) {
    fresh(0);
    auto turn = start_held();
    turn.control.reset();
    auto done = finish(turn);
    EXPECT_EQ(outcome_of(done), "cancelled");
    EXPECT_FALSE(done.batch);
}

TEST_F(Signals, ADrainBeyondFiveSecondsEndsTheTurn) {
    fresh(0);
    auto turn = start_held(std::string(kHeldPrompt.substr(0, kHeldPrompt.size() - 2)) + R"(,"onCancel":"ignore"}])");
    ASSERT_TRUE(turn.control->send(ControlSignal::of(K::Interrupt)));
    ASSERT_TRUE(agent_received("session/cancel"));
    EXPECT_TRUE(testing::waiting_outside_writes(clock)) << testing::pending_waits(clock);
    clock.advance(5s);
    auto done = finish(turn);
    ASSERT_EQ(outcome_of(done), "cancel_drain_timeout");
    EXPECT_EQ(std::get<turn_outcome::CancelDrainTimeout>(done.outcome).limit, std::chrono::seconds(5));
    ASSERT_TRUE(done.batch);
    EXPECT_EQ(done.batch->steered, false);
    EXPECT_FALSE(done.agent.session_tables.scope_sessions.contains(scope));
    const auto frames = metrics_frames();
    ASSERT_LE(frames.size(), 1u);
    if (!frames.empty()) {
        EXPECT_EQ(frames[0].at("stopReason"), "error");
    }
}

// A signal that comes while the turn still prepares (its session, its context) is taken once the
// prompt has gone out: the prompt is cancelled at once and the batch goes as the signal decides
// (handed back, or dropped by the owner with its record), never counted as answered.
TEST_F(Signals, ASignalBeforeThePromptWasSentNeverCountsTheBatchAsAnswered) {
    struct Case {
        ControlSignal signal;
        bool handed_back;
        std::optional<bool> steered;
    };
    const Case cases[] = {
        {ControlSignal::of(K::Steer), true, true},
        {ControlSignal::of(K::Interrupt), true, false},
        {ControlSignal::of(K::Cancel), false, std::nullopt},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.signal.kind));
        fresh(row++);
        const std::string go = "new-go-" + std::to_string(row);
        auto agent = start_agent(R"("methods":{"session/new":{"steps":[{"waitFile":")" + gate(go) + R"("}]}})");
        const auto event = message(100, {}, "go");
        auto turn = start_turn(std::move(agent), batch_of(scope, {event}));
        ASSERT_TRUE(agent_received("session/new"));
        ASSERT_TRUE(turn.control->send(c.signal));
        release(go);
        auto done = finish(turn);
        EXPECT_EQ(outcome_of(done), "cancelled") << outcome_detail(done);
        ASSERT_EQ(done.batch.has_value(), c.handed_back);
        if (c.handed_back) {
            expect_handed_back_unanswered(done, event, c.steered);
        } else {
            EXPECT_TRUE(log_has(Level::Info, "pool::prompt", "the owner stopped the turn \u2014 its batch is dropped"));
            expect_not_delivered(done, event);
        }
        // The prompt goes out before the signal is taken, and is cancelled at once.
        const auto methods = agent_methods();
        ASSERT_GE(methods.size(), 2u);
        EXPECT_EQ(methods[methods.size() - 2], "session/prompt");
        EXPECT_EQ(methods.back(), "session/cancel");
        logs.clear();
    }
}

// A signal taken while the prompt's frame is still being written cuts the write short: the agent
// never got the prompt, so the turn is no answer, whatever state the stopped write left behind.
TEST_F(Signals, APromptCutShortInItsWriteNeverCountsTheBatchAsAnswered) {
    fresh(0);
    // After initialize and session/new the agent reads no more, through a pipe far smaller than
    // the prompt: the prompt's write waits until the signal stops it.
    auto agent = start_agent(R"("pipeSize":4096,"stopReadingAfter":2)");
    const auto event = message(100, {}, std::string(256 * 1024, 'x'));
    auto turn = start_turn(std::move(agent), batch_of(scope, {event}));
    ASSERT_TRUE(agent_received("session/new"));
    ASSERT_TRUE(turn.control->send(ControlSignal::of(K::Steer)));
    auto done = finish(turn);
    EXPECT_NE(outcome_of(done), "ok") << outcome_detail(done);
    expect_handed_back_unanswered(done, event, true);
    EXPECT_FALSE(log_has(Level::Info, "pool::prompt", "turn complete for " + turn_label(scope) + ": end_turn"));
}

// The signal is taken while the prompt task still answers what the agent asked between turns
// (here a request whose refusal outgrows the pipe of an agent that reads no more): the stop cuts
// that answer short, the prompt never goes out, and the batch goes as the signal decides.
TEST_F(Signals, ASignalTakenBeforeThePromptWentOutNeverCountsTheBatchAsAnswered) {
    fresh(0);
    const std::string method = "x/" + std::string(16 * 1024, 'm');
    auto first = run_turn(start_agent(R"("pipeSize":4096,"stopReadingAfter":3,"prompts":[{"stopReason":"end_turn",)"
                                      R"("afterTurn":[{"request":")" + method + R"(","params":{},"id":77}]}])"),
                          batch_of(scope, {message(100, {}, "one")}));
    ASSERT_EQ(outcome_of(first), "ok");
    logs.clear();
    // The next turn waits at its first relay request until the signal is in.
    zorv::testing::HttpScript held;
    held.gate = "prepared";
    relay->script_http("/query", {held});
    const std::size_t before = relay->http_requests().size();
    const auto event = message(101, {}, "two");
    auto turn = start_turn(std::move(first.agent), batch_of(scope, {event}));
    ASSERT_TRUE(eventually([&] { return relay->http_requests().size() > before; }, 30s));
    ASSERT_TRUE(turn.control->send(ControlSignal::of(K::Steer)));
    relay->open_gate("prepared");
    auto done = finish(turn);
    EXPECT_EQ(outcome_of(done), "cancelled") << outcome_detail(done);
    expect_handed_back_unanswered(done, event, true);
    EXPECT_FALSE(log_has(Level::Info, "pool::prompt", "turn complete for " + turn_label(scope) + ": end_turn"));
    EXPECT_EQ(std::ranges::count(agent_methods(), "session/prompt"), 1);
}

// A signal handled after the prompt ended: a finished turn; Rotate and SwitchModel still forget
// the scope's session, SwitchModel lets the ledger offer it again.
TEST_F(Signals, ASignalAfterThePromptEndedCountsAsAFinishedTurn) {
    struct Case {
        ControlSignal signal;
        bool session_kept;
        bool offered_again;
        std::string_view log;
    };
    const Case cases[] = {
        {ControlSignal::of(K::Interrupt), true, false, "control signal arrived but turn already completed \u2014 treating as success"},
        {ControlSignal::of(K::Rotate), false, false, "rotate/switch signal arrived but turn already completed \u2014 invalidating session"},
        {ControlSignal::switch_model("m-3", std::nullopt), false, true,
         "rotate/switch signal arrived but turn already completed \u2014 invalidating session"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.signal.kind));
        fresh(row++);
        auto agent = start_agent();
        auto first = run_turn(std::move(agent), batch_of(scope, {message(100, {}, "one")}));
        ASSERT_EQ(outcome_of(first), "ok");
        PromptDelivery delivery;
        delivery.session_id = first.agent.session_tables.scope_sessions.at(scope);
        delivery.event_ids = {std::string(64, 'e')};
        const std::optional<SessionScope> scoped = scope;
        auto ending = acp::testing::run_moving(
            rt, settle_control_signal(first.agent, *runtime, scoped, delivery, c.signal, AcpResult<StopReason>(StopReason::EndTurn)));
        EXPECT_EQ(outcome_code(ending.outcome), "ok");
        EXPECT_EQ(ending.metrics, core::TurnStopReason::end_turn);
        EXPECT_EQ(ending.hand_back, TurnEnding::HandBack::None);
        EXPECT_EQ(first.agent.session_tables.scope_sessions.contains(scope), c.session_kept);
        if (c.session_kept) {
            EXPECT_TRUE(first.agent.session_tables.delivered_context.at(scope).delivered_events.contains(std::string(64, 'e')));
        }
        EXPECT_EQ(runtime->session_ledger->claim_resumable_session(scope, runtime->agent_program, runtime->cwd).has_value(),
                  c.offered_again);
        EXPECT_TRUE(log_has(Level::Debug, "pool::prompt", c.log));
        EXPECT_TRUE(log_has(Level::Info, "pool::prompt", "turn complete for " + turn_label(scope) + ": end_turn"));
        // Nothing was written to the agent for it.
        EXPECT_EQ(agent_methods().back(), "session/prompt");
        logs.clear();
    }
}

}  // namespace
}  // namespace zorv::acp::turn_test
