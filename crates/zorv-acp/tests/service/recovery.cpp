// Recovery of failed turn tasks: the failure's display texts as the turn-task set yields them, a
// turn task that threw or was aborted with a real agent in it (batch requeued, scope released,
// sessions reported, observer record, respawn behind the circuit, no process left), the shapes of
// the in-flight record, an unknown task, and the end of the loop when the circuit leaves nobody.
#include "service/outcome_fixture.hpp"
#include "support/turn_failure.hpp"

namespace zorv::acp {
namespace {

using namespace testing;

// Builds on OutcomeRig with a session ledger and helpers. A turn can be put into the turn-task set
// failing as told, with the in-flight record dispatch would keep. Recovery can then run through
// the reap, as the loop does, or be called for one task id directly.
class RecoveryTest : public OutcomeRig {
protected:
    // The fixture leaves `ledger` null, and both recovery calls and `reported` dereference it. It
    // is therefore loaded here, from a file in the rig's temporary directory and on the rig's
    // manual clock.
    RecoveryTest() { ledger = load_session_ledger(rig.dir.path() / "ledger.json", clock); }

    // Starts a turn on the agent that fails as told, with the in-flight record dispatch would keep.
    std::uint64_t start_failing_turn(PooledAgent a, TurnTaskFailure how, std::optional<QueueBatch> b) {
        // The sender goes into the in-flight record and the receiver into the launch, which pairs
        // the record with its running task as dispatch pairs them.
        auto [control_tx, control_rx] = pf::OneShot<ControlSignal>::make();
        // Read before `a` is moved into the launch, so the record can still name the slot the
        // agent came from.
        const std::size_t slot = a.index;
        // The launch gets a copy of the batch, so the record keeps the original as
        // `requeue_batch`. Without a batch the launch carries an empty one for kOutcomeScope on
        // kChannel1, and the record has nothing to requeue.
        QueueBatch launched = b ? *b : QueueBatch{{}, {}, kOutcomeScope, kChannel1, std::nullopt};
        TurnLaunch launch{std::move(a), std::move(launched), "turn-9", dispatch.result_sender, std::move(control_rx)};
        // The id the set hands out is also the key under which the record is stored. That is how
        // recovery finds the record when the set reports this task's failure.
        const std::uint64_t id = dispatch.turn_tasks->spawn(failing_turn_starter(how, clock, "boom")(std::move(launch)));
        InFlightTurn record;
        record.control.emplace(std::move(control_tx));
        record.turn_id = "turn-9";
        record.requeue_batch = std::move(b);
        record.scope = kOutcomeScope;
        record.channel_id = kChannel1;
        record.slot = slot;
        // `emplace` does not overwrite an existing key. The id is fresh from `spawn`, so exactly
        // one record is added per started turn.
        dispatch.in_flight_turns.emplace(id, std::move(record));
        return id;
    }
    // Passes the fixture's whole loop state to the reap and returns its verdict. In these tests
    // the verdict is false while a respawn is pending, and true once the circuit leaves no agent
    // and no other slot is respawning.
    bool reap() {
        return reap_failed_turn_tasks(dispatch, queue, config, heartbeat_in_flight, removed, typing, circuits,
                                      respawn.first, background, observer, ledger, clock, http, rt.executor());
    }
    // Reaps until the task's record is gone; the verdict of the last reap.
    bool reap_until_recovered(std::uint64_t id) {
        // Stays false if the record is already gone before the first reap. In practice the reap
        // runs at least once.
        bool dead = false;
        // One reap may find the failed task not yet ended, so reaping repeats until the record
        // leaves `in_flight_turns`. Repeated reaps are harmless because each finished task is
        // taken from the set only once.
        eventually([&] {
            dead = reap();
            return !dispatch.in_flight_turns.contains(id);
        });
        // Only the last verdict is returned: the one from the reap that removed the record.
        return dead;
    }
    // Calls the recovery directly with a Panicked failure carrying "boom", bypassing the task set.
    // A record planted by hand, with no task behind it, can therefore be recovered.
    void recover(std::uint64_t id) {
        recover_agent_panic(dispatch, queue, config, TaskFailure{id, TaskFailure::Kind::Panicked, "boom"},
                            heartbeat_in_flight, removed, typing, circuits, respawn.first, background, observer, ledger,
                            clock, http, rt.executor());
    }
    // Claimable once reported (a reported session becomes a resume candidate).
    bool reported(const SessionScope& scope) { return ledger->claim_resumable_session(scope, "fake", "/w").has_value(); }
};

// Checks the display text of each way a task ends: a thrown exception with its message, a thrown
// non-exception, a cancelled task, and a normal end that yields no failure.
TEST_F(RecoveryTest, TheFailureAsTheTurnTaskSetYieldsIt) {
    // A set of its own, so these tasks never mix with dispatch's turn tasks or the background set.
    pf::TaskSet tasks(rt.executor());
    std::map<std::uint64_t, std::string> expected;
    // A generic coroutine that throws whatever it is given. The unreachable `co_return` is what
    // makes the lambda a coroutine.
    auto throwing = [](auto thrown) -> asio::awaitable<void> {
        throw thrown;
        co_return;
    };
    // The message holds a quote, a newline, a tab and a backslash. The display escapes each one,
    // so the newline shows up as backslash-n inside the quoted message.
    const auto quoted = tasks.spawn(throwing(std::runtime_error("said \"no\"\n\tthen \\ left")));
    // A raw string, so the expected text holds the escape sequences literally, exactly as the
    // display writes them.
    expected[quoted] = fmt::format(R"(task {} panicked with message "said \"no\"\n\tthen \\ left")", quoted);
    // An int is thrown, not an exception, so there is no message to show. The text ends at
    // "panicked".
    const auto textless = tasks.spawn(throwing(7));
    expected[textless] = fmt::format("task {} panicked", textless);
    // Sleeps a day on the manual clock, which no one advances, so the task only ends when it is
    // cancelled below.
    const auto aborted = tasks.spawn([](pf::Clock& c) -> asio::awaitable<void> { co_await pf::sleep_for(c, 24h); }(clock));
    expected[aborted] = fmt::format("task {} was cancelled", aborted);
    const auto normal = tasks.spawn([]() -> asio::awaitable<void> { co_return; }());
    tasks.cancel(aborted);
    std::map<std::uint64_t, std::string> got;
    // `join_next` yields nothing once the set is drained, so the loop sees each of the four tasks
    // once, in whatever order they end.
    while (auto exit = run(rt, tasks.join_next())) {
        auto failure = task_failure_of(*exit);
        if (exit->id == normal) {
            EXPECT_FALSE(failure);
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->id, exit->id);
        got[exit->id] = to_string(*failure);
    }
    // Comparing whole maps requires exactly the three failures, each with its own text, and no
    // extra entry.
    EXPECT_EQ(got, expected);
}

// Runs the same scenario twice, once thrown and once aborted. State that one round changes is
// reset at the top of the loop or at the bottom of the round.
TEST_F(RecoveryTest, AThrownOrAbortedTurnIsRecoveredAndItsAgentEnds) {
    for (const TurnTaskFailure how : {TurnTaskFailure::Throw, TurnTaskFailure::AwaitAbort}) {
        const bool thrown = how == TurnTaskFailure::Throw;
        SCOPED_TRACE(thrown ? "thrown" : "aborted");
        logs.clear();
        // Fresh circuits, so the first round's failure does not count toward the second round's
        // respawn decision.
        circuits = std::vector<AgentCircuit>(2);
        // Moves the wall clock to a whole second, so the backoff jitter is its lower end and the
        // logged delay is exactly 800 ms.
        whole_second_wall();
        // The slot's sessions: the turn's own (failed once already), another of the slot, one of slot 1.
        const SessionScope sibling = ConversationScope{kChannel2};
        const SessionScope elsewhere = MainScope{kChannel2};
        // Two sessions on slot 0 and one on slot 1. After the respawn, only slot 0's sessions that
        // did not fail are expected to be reported.
        for (auto& [scope, id, slot] : {std::tuple{kOutcomeScope, "s-1", 0}, std::tuple{sibling, "s-2", 0},
                                        std::tuple{elsewhere, "s-3", 1}}) {
            ledger->record_session(scope, id, "fake", "/w");
            dispatch.assignments[scope] = ScopeAssignment{static_cast<std::uint64_t>(slot), 1};
        }
        // Marks the turn's own session as failed. After the respawn it is expected to leave the
        // ledger rather than become claimable.
        ledger->record_session_failure(kOutcomeScope, "s-1", true);
        // A typing entry for the scope, so the test can see that recovery drops it.
        typing[kOutcomeScope] = TypingPosition{kOutcomeRoot, kOutcomeParent};

        QueueBatch b = batch(2);
        PooledAgent a = agent(0);
        // The child's pid is used as its process group id when checking that the agent and its
        // grandchild are gone.
        const pid_t group = a.process.child->pid();
        const std::uint64_t id = start_failing_turn(std::move(a), how, b);
        // In the aborted round the task is cancelled, so the set reports it as cancelled rather
        // than as thrown.
        if (!thrown) dispatch.turn_tasks->cancel(id);
        // False because the circuit still allows a respawn, which is now pending in the background
        // set.
        EXPECT_FALSE(reap_until_recovered(id)) << "a respawn is pending";

        const std::string failure = thrown ? fmt::format(R"(task {} panicked with message "boom")", id)
                                           : fmt::format("task {} was cancelled", id);
        // The log line is the prefix followed by the failure's display text, in the same forms
        // checked in the first test.
        EXPECT_EQ(records("agent task panicked: " + failure).size(), 1u);
        EXPECT_TRUE(group_gone_within(group, 30s)) << "the failed turn's agent outlived it";
        // The batch back behind its backoff, the scope released, its typing entry gone.
        EXPECT_EQ(queue.retry_attempts(kOutcomeScope), 1u);
        EXPECT_EQ(queue.queued_count(kOutcomeScope), 2u);
        EXPECT_FALSE(queue.is_in_flight(kOutcomeScope));
        EXPECT_FALSE(typing.contains(kOutcomeScope));
        EXPECT_EQ(records("requeued batch for panicked agent 0").size(), 1u);
        // The warning names the record's channel and slot 0.
        EXPECT_EQ(records("cleared wedged in-flight channel " + kChannel1.to_string() + " from panicked agent 0").size(), 1u);
        const auto panics = observed("agent_panic");
        ASSERT_FALSE(panics.empty());
        // The payload's error text capitalises the same failure text that the log line carries.
        EXPECT_EQ(panics.back().payload, json::value(json::object{{"error", "Agent task panicked: " + failure},
                                                                  {"outcome", "panic"}}));
        EXPECT_EQ(panics.back().agent_index, 0u);
        EXPECT_EQ(panics.back().channel_id, kChannel1.to_string());
        EXPECT_EQ(panics.back().turn_id, "turn-9");
        // The respawn waits out its backoff, then reports the slot's sessions and starts an agent.
        ASSERT_EQ(records("respawn backoff after panic").size(), 1u);
        // With jitter at its lower end, the first panic's backoff is logged as 800 ms.
        EXPECT_EQ(records("respawn backoff after panic")[0].field("delay_ms"), "800");
        EXPECT_TRUE(circuits[0].respawn_pending);
        // Before the respawn result arrives, no session of the slot is reported yet.
        EXPECT_FALSE(reported(sibling));
        // Steps the manual clock until the backoff timer fires and the respawn task sends its
        // result.
        auto result = next_respawn();
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->result.has_value()) << result->result.error().message;
        // Handling the result is what reports the slot's sessions, as the next three assertions
        // check.
        receive_respawn_result(dispatch, circuits, config, std::move(*result), clock);
        EXPECT_FALSE(ledger->ledger_entry_session(kOutcomeScope)) << "the turn's own session counts as failed";
        EXPECT_TRUE(reported(sibling));
        EXPECT_FALSE(reported(elsewhere));

        // Clean slate for the next round.
        run(rt, kill_agent_process(dispatch.slots[0]->process));
        dispatch.slots[0].reset();
        queue.purge_channel(kChannel1);
        dispatch.assignments.clear();
    }
}

// Record shapes: a heartbeat turn with no channel, a channel turn without a scope, and a turn
// whose channel was removed. Then an id with no record, and the reap's handling of tasks that end
// normally or still run.
TEST_F(RecoveryTest, EachShapeOfTheRecordReleasesWhatItHeld) {
    const SessionScope thread_a = ThreadScope{kChannel1, kOutcomeRoot};
    const SessionScope main_a = MainScope{kChannel1};
    const SessionScope other = ConversationScope{kChannel2};
    struct Case {
        std::string_view name;
        std::optional<SessionScope> scope;
        std::optional<pf::Uuid> channel;
        bool removed;
        std::string_view warning;
    };
    const std::string cleared = "cleared wedged in-flight channel " + kChannel1.to_string() + " from panicked agent 1";
    // Every case's record sits on slot 1. The channel cases log the same "cleared wedged" line,
    // and the heartbeat case logs its own.
    const Case cases[] = {
        {"heartbeat", std::nullopt, std::nullopt, false, "cleared wedged heartbeat_in_flight from panicked agent 1"},
        {"channel without scope", std::nullopt, kChannel1, false, cleared},
        {"removed channel", kOutcomeScope, kChannel1, true, cleared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        heartbeat_in_flight = true;
        // Only the removed case lists channel 1 as removed. The batch should then be dropped
        // rather than requeued.
        removed = c.removed ? std::set<pf::Uuid>{kChannel1} : std::set<pf::Uuid>{};
        // Typing entries for two scopes of channel 1 and one of channel 2, so the test can see
        // which of them recovery drops.
        typing = {{thread_a, {}}, {main_a, {}}, {other, {}}};
        // Taking the batch puts channel 1's conversation scope in flight. The record carries the
        // batch as the one to requeue.
        QueueBatch b = batch(1);  // the conversation scope of channel 1, now in flight
        InFlightTurn record;
        record.slot = 1;
        record.turn_id = "turn-h";
        record.scope = c.scope;
        record.channel_id = c.channel;
        record.requeue_batch = std::move(b);
        // Stored under an id the task set never gave out. `recover` looks the record up directly,
        // with no task behind it.
        dispatch.in_flight_turns.emplace(41, std::move(record));
        recover(41);

        EXPECT_EQ(records(c.warning).size(), 1u);
        // A heartbeat record clears `heartbeat_in_flight`. Channel records leave the flag true as
        // it was set above.
        EXPECT_EQ(heartbeat_in_flight, c.channel.has_value());
        // The batch returns to the queue only for a channel that was not removed. For a removed
        // channel it is dropped, with the log line checked next.
        EXPECT_EQ(queue.queued_count(kOutcomeScope), c.channel && !c.removed ? 1u : 0u);
        EXPECT_EQ(records("dropping panicked batch for removed channel").size(), c.removed ? 1u : 0u);
        // Only channel records release the in-flight scope. In the heartbeat case the scope stays
        // in flight, which is why each round ends with `mark_complete`.
        EXPECT_EQ(queue.is_in_flight(kOutcomeScope), !c.channel.has_value());
        // The thread scope's typing entry is dropped only for a channel record without a scope.
        // Channel 2's entry survives every case.
        EXPECT_EQ(typing.contains(thread_a), !(c.channel && !c.scope));
        EXPECT_TRUE(typing.contains(other));
        const auto panic = observed("agent_panic").back();
        EXPECT_EQ(panic.channel_id.has_value(), c.channel.has_value());
        EXPECT_EQ(panic.agent_index, 1u);
        // Empties the queue, releases the scope and resets the circuits, so the next case starts
        // from the same state.
        queue.purge_channel(kChannel1);
        queue.mark_complete(kOutcomeScope);
        circuits = std::vector<AgentCircuit>(2);
    }

    // A failure without a record changes nothing.
    logs.clear();
    // `operator[]` creates a default record under id 5 on slot 0. It is a record that exists but
    // does not match the failure.
    dispatch.in_flight_turns[5].slot = 0;
    // Id 999 has no record. A warning is logged, record 5 stays, and slot 0's circuit records no
    // failure and no respawn.
    recover(999);
    EXPECT_EQ(records("panic for unknown task Id(999) — bug").size(), 1u);
    EXPECT_EQ(dispatch.in_flight_turns.size(), 1u);
    EXPECT_TRUE(circuits[0].failures.empty());
    EXPECT_FALSE(circuits[0].respawn_pending);

    // The reap passes over normal ends and leaves running tasks to the loop's wait.
    EXPECT_FALSE(reap());
    // One task ends at once and one sleeps a day. The wait below lasts until the finished one has
    // left the set.
    dispatch.turn_tasks->spawn([]() -> asio::awaitable<void> { co_return; }());
    dispatch.turn_tasks->spawn([](pf::Clock& c) -> asio::awaitable<void> { co_await pf::sleep_for(c, 24h); }(clock));
    ASSERT_TRUE(eventually([&] { return dispatch.turn_tasks->size() == 1; }));
    // The reap takes no normal end for a failure and does not wait on the sleeping task, which
    // stays in the set.
    EXPECT_FALSE(reap());
    EXPECT_EQ(dispatch.turn_tasks->size(), 1u);
    // Still one warning: neither task was taken for an unknown panic.
    EXPECT_EQ(records("panic for unknown task Id(999) — bug").size(), 1u);
}

// A panicked turn whose batch has used up its retries is dead-lettered with its notice, as a failed
// turn's is, and what was steered into it (confirmed or still unanswered) goes with the batch.
TEST_F(RecoveryTest, APanickedTurnOutOfRetriesGetsItsNoticeWithWhatWasSteeredIntoIt) {
    // Ten failed attempts leave the next attempt's batch in flight, so this panic's requeue is the
    // one that dead-letters it.
    QueueBatch b = exhaust_retries();
    const auto confirmed = message("confirmed");
    const auto unanswered = message("unanswered");
    // The unanswered steer is queued and then withheld, as a steer waiting for its answer would
    // be. Dead-lettering should remove it from both places.
    queue.push_event(QueuedEvent{unanswered, "", std::nullopt, kOutcomeScope, clock.now(), kChannel1});
    ASSERT_TRUE(queue.withhold_queued_event(kOutcomeScope, unanswered.id.to_hex()));
    InFlightTurn record;
    record.slot = 1;
    record.turn_id = "turn-s";
    record.scope = kOutcomeScope;
    record.channel_id = kChannel1;
    record.requeue_batch = std::move(b);
    // The confirmed steer rides in the record's steered events. The unanswered one is named only
    // by its event id.
    record.steered_events.push_back(QueuedEvent{confirmed, "", std::nullopt, kOutcomeScope, clock.now(), kChannel1});
    record.unanswered_steers.push_back(unanswered.id.to_hex());
    dispatch.in_flight_turns.emplace(41, std::move(record));
    recover(41);

    // The notice goes out over the relay's HTTP side. `notices` waits for it to arrive.
    const auto posted = notices(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].content,
              "⚠️ I couldn't process the last request after multiple retries (the agent's turn failed). Please re-send "
              "if it's still needed.");
    // Nothing for the scope is left queued or withheld: the batch and both steers went with the
    // dead letter.
    EXPECT_FALSE(queue.has_queued_events(kOutcomeScope));
    EXPECT_FALSE(queue.withheld_of(kOutcomeScope));
    // No requeue log line: the batch was dead-lettered, not requeued.
    EXPECT_TRUE(records("requeued batch for panicked agent 1").empty());
    // The steer's late answer finds its turn settled and changes nothing.
    EXPECT_EQ(dispatch.ended_steer_turns.at("turn-s").unanswered, std::vector<std::string>{unanswered.id.to_hex()});
    EXPECT_FALSE(dispatch.ended_steer_turns.at("turn-s").answered);
}

// Slot 0's circuit already holds two failures at the current time, so this panic is the third and
// opens it. The loop then ends only if no other slot is respawning.
TEST_F(RecoveryTest, TheThirdPanicLeavesTheSlotEmptyAndMayEndTheLoop) {
    for (const bool other_pending : {false, true}) {
        SCOPED_TRACE(other_pending ? "another slot respawning" : "nothing else");
        logs.clear();
        circuits = std::vector<AgentCircuit>(2);
        circuits[0].failures = {clock.now(), clock.now()};
        circuits[1].respawn_pending = other_pending;
        // A fresh ledger file per round, so the first round's reported session does not decide the
        // second round's `reported` check.
        ledger = load_session_ledger(rig.dir.path() / (other_pending ? "second.json" : "first.json"), clock);
        ledger->record_session(kOutcomeScope, "s-1", "fake", "/w");
        dispatch.assignments[kOutcomeScope] = ScopeAssignment{0, 1};

        PooledAgent a = agent(0);
        const pid_t group = a.process.child->pid();
        const std::uint64_t id = start_failing_turn(std::move(a), TurnTaskFailure::Throw, batch(1));
        // True, ending the loop, only when slot 1 is not respawning either.
        EXPECT_EQ(reap_until_recovered(id), !other_pending);
        EXPECT_EQ(records("circuit open after panic — not respawning").size(), 1u);
        EXPECT_FALSE(circuits[0].respawn_pending);
        // With no respawn to wait for, the slot's sessions are reported during recovery itself.
        EXPECT_TRUE(reported(kOutcomeScope)) << "with the circuit open the sessions are reported at once";
        // No respawn task was started.
        EXPECT_TRUE(background.empty());
        EXPECT_TRUE(group_gone_within(group, 30s));
        queue.purge_channel(kChannel1);
    }
}

}  // namespace
}  // namespace zorv::acp
