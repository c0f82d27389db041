// Settling a finished turn: the batch table (parked, requeued, dead-lettered), the notices as the
// relay receives them, the agent table with its `turn_error` records, the order of work around them,
// the lost sessions of a replaced agent, and the end of the loop when no agent is left.
#include "service/outcome_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace testing;
namespace to = turn_outcome;

// Test fixture adding two helpers to the shared outcome rig.
class TurnOutcomeTest : public OutcomeRig {
protected:
    // Moves the agent out of its slot and leaves the slot empty, as it is while a turn runs; the
    // slot must hold an agent.
    PooledAgent take(std::size_t slot) {
        PooledAgent a = std::move(*dispatch.slots.at(slot));
        dispatch.slots[slot].reset();
        return a;
    }
    // Builds a `Failed` outcome from an agent-reported error code and message, as the case tables
    // need.
    static to::Failed reported(std::int64_t code, std::string message) {
        return to::Failed{AcpError::agent_reported(code, std::move(message))};
    }
};

// Gives each case its own conversation scope, so queue and retry state never mix between cases;
// e.g. i=0 gives `00000001-0000-4000-8000-000000000000` and i=12 gives
// `0000000d-0000-4000-8000-000000000002`.
SessionScope outcome_case_scope(int i) {
    return ConversationScope{*pf::Uuid::parse(fmt::format("{:08x}-0000-4000-8000-00000000000{}", i + 1, i % 10))};
}

TEST_F(TurnOutcomeTest, CancelledIsParkedAFailureRequeuedAndTheEleventhDeadLettered) {
    // Cancelled with the steer mark undecided: parked as steered; marked not steered: parked as such.
    for (std::optional<bool> mark : {std::optional<bool>(), std::optional<bool>(false)}) {
        QueueBatch b = batch(2);
        b.steered = mark;
        // The first pass needs a fresh agent; on the second the cancelled turn has already put one
        // back in slot 0.
        PooledAgent a = dispatch.slots[0] ? take(0) : agent(0);
        // `settle` returning false means the loop keeps running.
        EXPECT_FALSE(settle(completion(std::move(a), to::Cancelled{}, std::move(b))));
        EXPECT_EQ(queue.parked_of(kOutcomeScope)->size(), 2u);
        // An undecided mark is parked as steered (`value_or(true)`); an explicit false stays
        // false.
        EXPECT_EQ(queue.parked_steered(kOutcomeScope), mark.value_or(true));
        EXPECT_FALSE(queue.is_in_flight(kOutcomeScope));
        ASSERT_TRUE(dispatch.slots[0]) << "a cancelled turn's agent goes back to its slot";
        // The parked events come back with the scope's next prompt.
        QueueBatch again = batch(1);
        // Taking a new batch pulls the two parked events along with it.
        EXPECT_EQ(again.parked.size(), 2u);
        // Completing the scope lets the next pass start a fresh batch on it.
        queue.mark_complete(kOutcomeScope);
    }

    // A failure is requeued behind the backoff, ten times; the eleventh is dead-lettered with a notice.
    std::optional<QueueBatch> next = batch(1);
    // Ten retryable failures are requeued; the eleventh exceeds the budget.
    for (int attempt = 1; attempt <= 11; ++attempt) {
        SCOPED_TRACE(attempt);
        // `take(0)` works on every attempt because a retryable failure returns the agent to slot
        // 0.
        EXPECT_FALSE(settle(completion(take(0), to::ProjectContextIndeterminate{"project unknown"}, std::move(next))));
        if (attempt <= 10) {
            EXPECT_EQ(queue.retry_attempts(kOutcomeScope), static_cast<std::uint32_t>(attempt));
            ASSERT_TRUE(queue.retry_deadline(kOutcomeScope));
            // Each backoff deadline lies at most 300 s ahead, which is why 301 s always passes it.
            EXPECT_LE(*queue.retry_deadline(kOutcomeScope) - clock.now(), 300s);
            EXPECT_EQ(queue.queued_count(kOutcomeScope), 1u);
            // Until the deadline passes, the requeued batch is held back.
            EXPECT_FALSE(queue.take_next_batch()) << "taken before its backoff ended";
            clock.advance(301s);
            next = queue.take_next_batch();
            ASSERT_TRUE(next);
        }
    }
    // After the eleventh attempt nothing is queued; the one log line and the one notice carry the
    // event count and the failure reason.
    EXPECT_EQ(queue.queued_count(kOutcomeScope), 0u);
    EXPECT_EQ(records("dead-lettering batch after 10 retries — discarding 1 events").size(), 1u);
    const auto posted = notices(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].content,
              "⚠️ I couldn't process the last request after multiple retries (project unknown). Please re-send if it's "
              "still needed.");
}

TEST_F(TurnOutcomeTest, NoticesAreExactAndRepliesInTheThreadOfTheLastEvent) {
    // Prefix and tail of the dead-letter notice; the outcome's reason goes between them.
    const std::string retry = "⚠️ I couldn't process the last request after multiple retries (";
    const std::string tail = "). Please re-send if it's still needed.";
    struct Case {
        std::string_view name;
        TurnOutcome outcome;
        bool exhausted;  // the scope's retry budget is already spent
        std::optional<std::string> notice;
    };
    // `exhausted` cases start with the retry budget spent, so a retryable outcome dead-letters at
    // once. N1 gets the single-attempt wording. An error text matching both the usage-limit case
    // and the 401 case gets the usage-limit notice. A -32002 error without `model not found` falls
    // back to the generic retry text. The roster case posts no notice.
    const std::vector<Case> cases = {
        {"N1", to::Timeout{to::TimeoutKind::Hard, false}, false,
         "⚠️ I couldn't process the last request (the turn exceeded the maximum duration (7200s)). Please re-send if "
         "it's still needed."},
        {"N2", to::Timeout{to::TimeoutKind::Hard, true}, true,
         retry + "the turn exceeded the maximum duration (7200s)" + tail},
        {"N3", reported(-32002, "model not found: gpt-9"), false,
         "⚠️ I couldn't process the last request: the configured model wasn't found at the provider's endpoint. Open "
         "agent settings, select a different model from the dropdown, and save your changes. Restart the agent to "
         "apply the new configuration, then re-send your request."},
        {"N4 before N5", reported(1, "ChatGPT plan usage limit reached (API Error: 401)"), false,
         "⚠️ I couldn't reply: your ChatGPT plan's usage limit for apps like Zorv is used up. Re-send after it "
         "resets; you can check it at " + std::string(kChatGptUsageSettingsUrl)},
        {"N5 re-authenticate", reported(7, "Please Re-authenticate"), false,
         "⚠️ I couldn't process the last request: authentication failed. Please re-authenticate the CLI (e.g. run "
         "`claude /login` or `codex login`) and then re-send."},
        {"N5 401", reported(-32002, "API Error: 401 unauthorized"), false,
         "⚠️ I couldn't process the last request: authentication failed. Please re-authenticate the CLI (e.g. run "
         "`claude /login` or `codex login`) and then re-send."},
        {"-32002 without model not found", reported(-32002, "quota"), true,
         retry + "Agent reported error (code -32002): quota" + tail},
        {"idle timeout", to::Timeout{to::TimeoutKind::Idle, false}, true, retry + "the turn timed out" + tail},
        {"exited", to::Exited{}, true, retry + "the agent process exited" + tail},
        {"roster unavailable", to::RosterUnavailable{"roster gone"}, true, std::nullopt},
    };
    // Replaced agents are retired, not respawned: the case is the notice.
    circuits[0].open_until = clock.now() + 24h;

    // Accumulates every notice posted so far; `notices(n)` fetches the relay's notices once it
    // holds `n` of them.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const SessionScope scope = outcome_case_scope(static_cast<int>(i));
        // Exhausted cases get a batch whose retries are already used up; the others get a plain
        // two-event batch.
        QueueBatch b = c.exhausted ? exhaust_retries(scope) : batch(2, scope);
        PooledAgent a = dispatch.slots[0] ? take(0) : agent(0);
        settle(completion(std::move(a), c.outcome, std::move(b), scope));
        // Every outcome in the table discards its batch, with or without a notice.
        EXPECT_EQ(queue.queued_count(scope), 0u) << "the batch was discarded";
        // Outcomes without a notice are checked afterwards through the silent dead-letter log and
        // the final notice count.
        if (!c.notice) continue;
        // Each notice is in before the next case moves the clock past its post's limit.
        expected.push_back(*c.notice);
        const auto posted = notices(expected.size());
        ASSERT_EQ(posted.size(), expected.size());
        const auto& n = posted.back();
        EXPECT_EQ(n.content, *c.notice);
        // Notices are posted as kind 9 events.
        EXPECT_EQ(n.kind, 9);
        // The `e` tags are collected in tag order; the reply must name the batch's root and then
        // its parent, so it lands in the thread of the last event.
        std::vector<std::string> thread;
        for (const auto& t : n.tags)
            if (t.size() >= 2 && t[0] == "e") thread.push_back(t[1]);
        EXPECT_EQ(thread, (std::vector<std::string>{kOutcomeRoot, kOutcomeParent}));
    }
    // Exactly one silent dead-letter, from the roster case.
    EXPECT_EQ(records("dead-lettered batch silently — no channel notice for this outcome").size(), 1u);
    // Fetching again after all cases finds no extra notice.
    EXPECT_EQ(notices(expected.size()).size(), expected.size()) << "an outcome without a notice posted one";
}

TEST_F(TurnOutcomeTest, TheAgentTableLogsRecordsAndReturnsOrReplaces) {
    struct Case {
        std::string_view name;
        TurnOutcome outcome;
        std::string_view message;
        std::optional<std::string> error;  // the turn_error text; none: no record
        std::optional<std::int64_t> code;
        bool replaced;
    };
    // Only the agent-reported case carries a code. Transport errors, exits, both timeouts and a
    // cancel-drain timeout replace the agent; the others return it to its slot.
    const std::vector<Case> cases = {
        {"ok", to::Ok{}, "agent_returned", std::nullopt, std::nullopt, false},
        {"cancelled", to::Cancelled{}, "agent_returned (cancelled)", std::nullopt, std::nullopt, false},
        {"project context", to::ProjectContextIndeterminate{"no project"},
         "agent_returned (local channel context unavailable — pipe intact)", "no project", std::nullopt, false},
        {"roster", to::RosterUnavailable{"no roster"}, "agent_returned (local channel context unavailable — pipe intact)",
         "no roster", std::nullopt, false},
        {"agent reported", to::Failed{AcpError::agent_reported(-32603, "boom")},
         "agent_returned (application error — pipe intact)", "Agent reported error (code -32603): boom", -32603, false},
        {"json", to::Failed{AcpError::json_error("bad")}, "agent_returned (application error — pipe intact)",
         acp_error_display(AcpError::json_error("bad")), std::nullopt, false},
        {"transport", to::Failed{AcpError::protocol("garbled")}, "transport/protocol error — respawning agent",
         acp_error_display(AcpError::protocol("garbled")), std::nullopt, true},
        {"exited", to::Exited{}, "agent_returned — respawning", "Agent process exited unexpectedly", std::nullopt, true},
        {"idle", to::Timeout{to::TimeoutKind::Idle, false}, "agent_returned — respawning",
         "Agent session timed out due to inactivity", std::nullopt, true},
        {"hard cap without batch", to::Timeout{to::TimeoutKind::Hard, true}, "agent_returned — respawning",
         "Agent turn exceeded the maximum duration (7200s) (no batch to retry)", std::nullopt, true},
        {"cancel drain", to::CancelDrainTimeout{60s}, "agent_returned — respawning (cancel-drain timeout)",
         "Agent did not stop within 60s after cancellation; the agent process is being replaced.", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Fresh circuits keep failures from earlier cases from opening slot 0's circuit, so each
        // replacing case respawns instead of retiring.
        circuits = std::vector<AgentCircuit>(2);
        // `turn_error` events build up across cases, because only the logs are cleared, so each
        // case compares against its own starting count.
        const std::size_t before = observed("turn_error").size();
        PooledAgent a = dispatch.slots[0] ? take(0) : agent(0);
        // The child's pid is kept to check afterwards that its process group is gone.
        const pid_t group = a.process.child->pid();
        // A completion without a batch; no outcome here ends the loop.
        EXPECT_FALSE(settle(completion(std::move(a), c.outcome)));
        ASSERT_EQ(records(c.message).size(), 1u);
        EXPECT_EQ(records(c.message)[0].field("agent"), "0");
        // Both the log field and the event payload use `outcome_code` for the outcome name.
        EXPECT_EQ(records(c.message)[0].field("outcome"), std::string(outcome_code(c.outcome)));
        const auto events = observed("turn_error");
        if (c.error) {
            ASSERT_EQ(events.size(), before + 1);
            // The expected payload is `outcome` and `error`, plus `code` only when the agent
            // reported one.
            json::object payload{{"outcome", outcome_code(c.outcome)}, {"error", *c.error}};
            if (c.code) payload["code"] = *c.code;
            EXPECT_EQ(events.back().payload, json::value(payload));
            EXPECT_EQ(events.back().agent_index, 0u);
            EXPECT_EQ(events.back().channel_id, kChannel1.to_string());
            EXPECT_EQ(events.back().turn_id, "turn-1");
        } else {
            EXPECT_EQ(events.size(), before);
        }
        // A replaced agent leaves its slot empty with a respawn pending; a returned one is back in
        // its slot with nothing pending.
        EXPECT_EQ(dispatch.slots[0].has_value(), !c.replaced);
        EXPECT_EQ(circuits[0].respawn_pending, c.replaced);
        if (c.replaced) {
            EXPECT_TRUE(group_gone_within(group, 30s)) << "the replaced agent's tree outlived it";
        }
    }
}

TEST_F(TurnOutcomeTest, TheOrderOfWorkAroundTheBatch) {
    // The heartbeat's completion: the flag goes, no scope completes, the agent is back.
    EXPECT_FALSE(settle(completion(agent(0), to::Ok{}, std::nullopt, std::nullopt)));
    EXPECT_FALSE(heartbeat_in_flight);
    ASSERT_TRUE(dispatch.slots[0]);

    // Steered events delivered to the scope's session reach its delivered record; the turn's
    // in-flight records go.
    PooledAgent a = take(0);
    // The scope runs in session `s-1`, generation 1, assigned to slot 0.
    a.session_tables.scope_sessions[kOutcomeScope] = "s-1";
    a.session_tables.session_generations[kOutcomeScope] = 1;
    dispatch.assignments[kOutcomeScope] = ScopeAssignment{0, 1};
    InFlightTurn record;
    record.slot = 0;
    // Only `e-1` went to the scope's current session; `e-2` went to another session and must not
    // count as delivered.
    record.delivery_ledger = {{"e-1", "s-1"}, {"e-2", "s-other"}};
    dispatch.in_flight_turns.emplace(7, std::move(record));
    // The flag is set to show that a scoped turn leaves it untouched.
    heartbeat_in_flight = true;
    EXPECT_FALSE(settle(completion(std::move(a), to::Ok{})));
    EXPECT_TRUE(dispatch.in_flight_turns.empty());
    EXPECT_TRUE(heartbeat_in_flight) << "a scoped turn leaves the heartbeat alone";
    ASSERT_TRUE(dispatch.slots[0]);
    EXPECT_EQ(dispatch.slots[0]->session_tables.delivered_context.at(kOutcomeScope).delivered_events,
              (std::set<std::string>{"e-1"}));

    // A channel the bot left while the turn ran: the batch goes without a notice, and the agent's
    // sessions of that channel before it is returned.
    removed = {kChannel1};
    a = take(0);
    const SessionScope other = ConversationScope{kChannel2};
    // A thread scope in the removed channel next to a scope in another channel; only the other
    // channel's session may survive.
    a.session_tables.scope_sessions[ThreadScope{kChannel1, kOutcomeRoot}] = "s-thread";
    a.session_tables.scope_sessions[other] = "s-2";
    a.session_tables.session_generations[other] = 2;
    dispatch.assignments[other] = ScopeAssignment{0, 2};
    EXPECT_FALSE(settle(completion(std::move(a), to::ProjectContextIndeterminate{"x"}, batch(2))));
    // The failed batch is dropped rather than requeued, and the scope is no longer in flight.
    EXPECT_EQ(records("dropping failed batch for removed channel").size(), 1u);
    EXPECT_EQ(queue.queued_count(kOutcomeScope), 0u);
    EXPECT_FALSE(queue.is_in_flight(kOutcomeScope));
    ASSERT_TRUE(dispatch.slots[0]);
    EXPECT_EQ(dispatch.slots[0]->session_tables.scope_sessions.size(), 1u);
    EXPECT_TRUE(dispatch.slots[0]->session_tables.scope_sessions.contains(other));

    // On a hard cap the note says so, and nothing is dead-lettered with a notice.
    EXPECT_FALSE(settle(completion(take(0), to::Timeout{to::TimeoutKind::Hard, false}, batch(1))));
    // The channel is still removed, so the hard-cap note says the batch was dropped.
    EXPECT_EQ(observed("turn_error").back().payload.as_object().at("error").as_string(),
              "Agent turn exceeded the maximum duration (7200s) — batch dropped (channel removed)");
    const auto all = logs.records();
    // No `dead-lettering` log and no request to `/events`: a removed channel gets no notice.
    EXPECT_TRUE(std::ranges::none_of(all, [](const auto& r) { return r.message.starts_with("dead-lettering"); }));
    const auto requests = rig.relay->http_requests();
    EXPECT_TRUE(std::ranges::none_of(requests, [](const auto& r) { return r.target == "/events"; }));
}

// The moment a turn's messages leave the service's hands is named at the default level: a turn the
// agent ended counts its batch and its steers as answered; a failed one does not.
TEST_F(TurnOutcomeTest, ATurnThatEndedNamesTheMessagesItAnswered) {
    // Registers in-flight turn 1 for slot 0 with the batch to requeue and one steered event.
    const auto in_flight = [&](const QueueBatch& b) {
        InFlightTurn record;
        record.slot = 0;
        record.turn_id = "turn-1";
        record.scope = kOutcomeScope;
        record.requeue_batch = b;
        record.steered_events.push_back(QueuedEvent{message("steered"), "", std::nullopt, kOutcomeScope, clock.now(), kChannel1});
        dispatch.in_flight_turns.emplace(1, std::move(record));
    };
    QueueBatch b = batch(2);
    // Expected `event_ids`: the batch's event ids in hex, comma-joined in batch order.
    const std::string ids = b.events[0].event.id.to_hex() + "," + b.events[1].event.id.to_hex();
    in_flight(b);
    // An agent-ended turn (`EndTurn`) logs the batch and the steer as answered.
    EXPECT_FALSE(settle(completion(agent(0), to::Ok{StopReason::EndTurn})));
    auto answered = records("turn ended \u2014 its messages count as answered");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].field("event_ids"), ids);
    EXPECT_EQ(answered[0].field("stop"), "EndTurn");
    EXPECT_EQ(answered[0].field("steered_ids"), message("steered").id.to_hex());
    // The record's level and target pass a `warn,zorv_acp=info` filter, so it is logged by
    // default.
    EXPECT_TRUE(log::Filter::parse("warn,zorv_acp=info")->enabled(answered[0].level, answered[0].target)) << "not on by default";

    b = batch(1);
    in_flight(b);
    // A failed turn adds no second answered record.
    EXPECT_FALSE(settle(completion(take(0), to::Failed{AcpError::json_error("bad")}, std::move(b))));
    EXPECT_EQ(records("turn ended \u2014 its messages count as answered").size(), 1u);
}

TEST_F(TurnOutcomeTest, TheLastAgentLostWithItsCircuitOpenEndsTheLoop) {
    struct Case {
        std::string_view name;
        std::function<void(TurnOutcomeTest&)> others;
        bool dead;
    };
    // Only when no other slot has a respawn pending or a turn in flight does losing slot 0 leave
    // no agent.
    const Case cases[] = {
        {"nothing else", [](TurnOutcomeTest&) {}, true},
        {"a respawn pending", [](TurnOutcomeTest& t) { t.circuits[1].respawn_pending = true; }, false},
        {"a turn in flight", [](TurnOutcomeTest& t) { t.dispatch.in_flight_turns[3].slot = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        circuits = std::vector<AgentCircuit>(2);
        dispatch.in_flight_turns.clear();
        // With slot 0's circuit open, the lost agent is retired instead of respawned.
        circuits[0].open_until = clock.now() + 300s;
        c.others(*this);
        PooledAgent a = agent(0);
        const pid_t group = a.process.child->pid();
        // `settle` returns true, ending the loop, only in the case with nothing else running.
        EXPECT_EQ(settle(completion(std::move(a), to::Exited{})), c.dead);
        EXPECT_EQ(records("circuit open — not respawning").size(), 1u);
        EXPECT_EQ(records("all agents dead — exiting").size(), c.dead ? 1u : 0u);
        // Retired or not, the agent's process tree is killed.
        EXPECT_TRUE(group_gone_within(group, 30s)) << "the retired agent's tree outlived it";
    }
}

TEST_F(TurnOutcomeTest, LostSessionsOfAReplacedAgent) {
    PooledAgent a = agent(0);
    const SessionScope retired = ConversationScope{kChannel2};
    const SessionScope sibling = MainScope{kChannel1};
    auto fill = [&] {
        a.session_tables.retired_sessions = {{retired, "s-0"}};
        a.session_tables.scope_sessions = {{kOutcomeScope, "s-1"}, {sibling, "s-2"}};
    };
    // Reduces lost sessions to sorted (id, failed) pairs, so the result can be compared regardless
    // of order.
    auto sorted = [](std::vector<LostSession> lost) {
        std::vector<std::tuple<std::string, bool>> out;
        for (auto& l : lost) out.emplace_back(l.session_id, l.failed);
        std::ranges::sort(out);
        return out;
    };

    // Without a ledger: nothing, and the tables stay.
    fill();
    // Without a ledger nothing is collected and the tables are left as they were.
    EXPECT_TRUE(collect_lost_sessions(a, kOutcomeScope, true, nullptr).empty());
    EXPECT_EQ(a.session_tables.scope_sessions.size(), 2u);

    TempDir dir;
    // A ledger file in a fresh temporary directory, so the ledger starts with no records.
    auto with = load_session_ledger(dir.path() / "ledger.json", clock);
    // Retired and scope sessions are all collected; only the turn's own scope, `s-1`, is marked
    // failed, since the flag passed is true.
    EXPECT_EQ(sorted(collect_lost_sessions(a, kOutcomeScope, true, with)),
              (std::vector<std::tuple<std::string, bool>>{{"s-0", false}, {"s-1", true}, {"s-2", false}}));
    // Collecting empties both tables, so a second call cannot report the same sessions again.
    EXPECT_TRUE(a.session_tables.scope_sessions.empty());
    EXPECT_TRUE(a.session_tables.retired_sessions.empty());

    // The turn's own scope without a table entry: from the turn marker, else from the ledger, else none.
    a.session_tables.turn_marker.emplace(kOutcomeScope, "s-marker");
    // With the tables empty, the turn marker supplies the turn's session.
    EXPECT_EQ(sorted(collect_lost_sessions(a, kOutcomeScope, true, with)),
              (std::vector<std::tuple<std::string, bool>>{{"s-marker", true}}));
    a.session_tables.turn_marker.reset();
    // With no marker, an empty ledger and the flag false, nothing is lost.
    EXPECT_TRUE(collect_lost_sessions(a, kOutcomeScope, false, with).empty());
    // A resumable session recorded and claimed in the ledger is reported for the turn's scope, not
    // marked failed since the flag is false.
    with->record_session(kOutcomeScope, "s-ledger", "fake", "/w");
    with->mark_scope_resumable(kOutcomeScope);
    ASSERT_EQ(with->claim_resumable_session(kOutcomeScope, "fake", "/w"), "s-ledger");
    EXPECT_EQ(sorted(collect_lost_sessions(a, kOutcomeScope, false, with)),
              (std::vector<std::tuple<std::string, bool>>{{"s-ledger", false}}));
    // The fixture's agent is killed here because this test never hands it back to a slot.
    run(rt, kill_agent_process(a.process));
}

}  // namespace
}  // namespace zorv::acp
