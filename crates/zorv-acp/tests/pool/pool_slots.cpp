// The pool's slots and session tables: an agent handed back after its scopes moved elsewhere, the
// roster re-check on the replaceable clock, delivery modes, goal-delivery records, and the release
// paths that must take the agent's whole process tree with them.
#include "support/acp_fixture.hpp"

#include <zorv/acp/pool/slot_ownership.hpp>
#include <zorv/acp/pool/pool_completion.hpp>
#include <zorv/acp/pool/pool_slots.hpp>

#include <zorv/platform/log.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// One fixed channel id is shared by every scope below, so the scopes differ only in their kind
// and, for threads, their root.
const pf::Uuid kPoolSlotsChannel = *pf::Uuid::parse("3f2c1a00-0000-4000-8000-00000000c0de");
const SessionScope kConversation = ConversationScope{kPoolSlotsChannel};
const SessionScope kMain = MainScope{kPoolSlotsChannel};
// The two thread scopes differ only in their 64-character root; the return test expects kThreadA
// to be logged as "thread:aaaaaaaa", its first eight characters.
const SessionScope kThreadA = ThreadScope{kPoolSlotsChannel, std::string(64, 'a')};
const SessionScope kThreadB = ThreadScope{kPoolSlotsChannel, std::string(64, 'b')};

// Drives the slot and session-table helpers directly, with no spawned agent; the manual clock lets
// roster timings be stepped exactly instead of waited for.
class Slots : public ::testing::Test {
protected:
    // Passed both to each AgentProcess and to every roster snapshot, so advancing it is what makes
    // roster_refresh_due change its answer.
    pf::ManualClock clock;
    pf::Runtime rt{1};

    // Builds an agent around a process made from the executor and clock, with no child launched;
    // `index` is the slot it claims, which return_agent and slot_holds_scope read.
    PooledAgent agent_at(std::size_t index) {
        PooledAgent a{AgentProcess(rt.executor(), clock)};
        a.index = index;
        return a;
    }
    // A row of `slots` empty AgentSlot entries; tests check occupancy with has_value, and the
    // row's length bounds which indices are accepted.
    DispatchState state_of(std::size_t slots) {
        std::vector<AgentSlot> row(slots);
        return new_dispatch_state(rt.executor(), std::move(row));
    }
    // An open session for the scope with a record in every per-scope table, dispatched to the
    // agent at `generation`.
    static void open_session(PooledAgent& a, const SessionScope& scope, std::string session, std::uint64_t generation) {
        // Fills every per-scope table, so has_any_record turns true and the drop, forget and stale
        // tests can check that each table was cleared.
        auto& t = a.session_tables;
        t.scope_sessions[scope] = std::move(session);
        t.scope_turn_counts[scope] = 2;
        t.delivered_core_memory[scope] = "core";
        t.delivered_canvas[scope] = "canvas";
        t.roster_snapshots[scope] = RosterSnapshot{"roster", {}, true};
        t.delivered_context[scope].standing_delivered = true;
        // The generation the scope was dispatched at; it is compared with the generation in
        // state.assignments to tell a current session from a stale one.
        t.session_generations[scope] = generation;
    }
    // Checks the per-scope record tables; scope_sessions and session_generations are left out so
    // that tests can check them on their own.
    static bool has_any_record(const SessionTables& t, const SessionScope& s) {
        return t.scope_turn_counts.contains(s) || t.delivered_core_memory.contains(s) || t.delivered_canvas.contains(s) ||
               t.roster_snapshots.contains(s) || t.delivered_context.contains(s);
    }
};

// Only Conversation's assignment {0, 5} matches the agent's slot 0 and generation 5; Main now
// points at slot 1 and ThreadA at generation 6, so both are dropped.
TEST_F(Slots, ReturnAgentDropsScopesThatMovedAndTrimsTheRest) {
    // Declared before any call, so that it captures the records return_agent writes.
    log::CaptureSink logs;
    auto state = state_of(2);
    auto a = agent_at(0);
    open_session(a, kConversation, "kept", 5);
    open_session(a, kMain, "moved-slot", 3);        // dispatched to slot 1 meanwhile
    open_session(a, kThreadA, "moved-generation", 4);  // dispatched again, to a newer generation
    // ThreadB has a generation but no open session, so it is not counted as stale, yet its
    // generation entry is still trimmed away.
    a.session_tables.session_generations[kThreadB] = 9;  // dispatched here, no session opened
    a.session_tables.unscoped_session_id = "heartbeat";
    // Assignments read as {slot, generation}, the same order as ScopeAssignment in the
    // slot_holds_scope cases.
    state.assignments[kConversation] = {0, 5};
    state.assignments[kMain] = {1, 3};
    state.assignments[kThreadA] = {0, 6};
    state.assignments[kThreadB] = {0, 9};

    // Exactly Main and ThreadA: ThreadB has no session to discard and Conversation still matches
    // its assignment.
    EXPECT_EQ(collect_stale_scopes(state, a).size(), 2u);
    // The agent is moved into its own slot, so every later check reads it through state.slots[0].
    return_agent(state, std::move(a));

    ASSERT_TRUE(state.slots[0].has_value());
    EXPECT_FALSE(state.slots[1].has_value());
    const auto& t = state.slots[0]->session_tables;
    EXPECT_EQ(t.scope_sessions.size(), 1u);
    EXPECT_EQ(t.scope_sessions.at(kConversation), "kept");
    EXPECT_TRUE(has_any_record(t, kConversation));
    for (const auto& gone : {kMain, kThreadA}) EXPECT_FALSE(has_any_record(t, gone));
    // ThreadB's generation is gone as well, leaving only the kept scope's entry with its value of
    // 5.
    ASSERT_EQ(t.session_generations.size(), 1u);
    EXPECT_EQ(t.session_generations.at(kConversation), 5u);
    // The unscoped session is tied to no scope, so ownership changes leave it in place.
    EXPECT_EQ(t.unscoped_session_id, "heartbeat");

    // One Info record per discarded scope, carrying the agent's index and the scope's short label.
    const auto lines = logs.find(kTargetPool, "discarding stale session after ownership changed");
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> scopes;
    for (const auto& r : lines) {
        EXPECT_EQ(r.level, log::Level::Info);
        EXPECT_EQ(r.field("agent"), "0");
        scopes.insert(*r.field("scope"));
    }
    EXPECT_EQ(scopes, (std::set<std::string>{"main", "thread:aaaaaaaa"}));
}

// The active run survives a return only when the session it was announced for is still live; a run
// with no session survives only if some session is live.
TEST_F(Slots, ReturnAgentKeepsTheActiveRunOnlyWithALiveSession) {
    struct Case {
        const char* name;
        bool scoped;                            // the conversation's session "s1" stays open
        std::optional<std::string> unscoped;    // the unscoped session
        std::optional<std::string> run_session; // the session the run was announced for
        bool run_kept;
    };
    // In the stale case the run names Main's session, which is discarded because Main was
    // reassigned; with no live session at all, a run without a session is cleared too.
    const Case cases[] = {
        {"run of the open scoped session", true, std::nullopt, "s1", true},
        {"run of the unscoped session", false, "u", "u", true},
        {"run of a session that went stale", true, std::nullopt, "stale", false},
        {"no sessions at all", false, std::nullopt, "s1", false},
        {"run without a session, none live", false, std::nullopt, std::nullopt, false},
        {"run without a session, one live", true, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = state_of(1);
        auto a = agent_at(0);
        if (c.scoped) {
            open_session(a, kConversation, "s1", 1);
            state.assignments[kConversation] = {0, 1};
        }
        // A scope dispatched elsewhere whose session is the stale one.
        open_session(a, kMain, "stale", 1);
        // Generation 2 against the agent's generation 1 makes Main stale in every case, so its
        // "stale" session is always discarded.
        state.assignments[kMain] = {0, 2};
        a.session_tables.unscoped_session_id = c.unscoped;
        // Every case sets the same run id; only the announced session varies.
        a.process.active_run_id = "run-1";
        a.process.active_run_session = c.run_session;
        return_agent(state, std::move(a));
        const auto& conn = state.slots[0]->process;
        EXPECT_EQ(conn.active_run_id.has_value(), c.run_kept);
        // A cleared run takes its announced session with it.
        if (!c.run_kept) {
            EXPECT_EQ(conn.active_run_session, std::nullopt);
        }
    }
}

// A return into an occupied slot overwrites the occupant and logs an Error naming the index; an
// index beyond the row is refused.
TEST_F(Slots, ReturnAgentIntoAnOccupiedOrMissingSlot) {
    log::CaptureSink logs;
    auto state = state_of(2);
    auto first = agent_at(1);
    first.name = "first";
    return_agent(state, std::move(first));
    auto second = agent_at(1);
    second.name = "second";
    return_agent(state, std::move(second));
    ASSERT_TRUE(state.slots[1].has_value());
    EXPECT_EQ(state.slots[1]->name, "second");
    // The message is matched in full, dash included, so any rewording of the record breaks this
    // check.
    const auto bug = logs.find(kTargetPool, "BUG: return_agent called for slot 1 which is already occupied — overwriting");
    ASSERT_EQ(bug.size(), 1u);
    EXPECT_EQ(bug[0].level, log::Level::Error);
    EXPECT_EQ(bug[0].field("idx"), "1");

    // An index outside the row is refused: the row keeps its length and contents.
    return_agent(state, agent_at(7));
    // Index 7 is beyond the two-slot row: it is neither filled nor used to grow the row.
    EXPECT_EQ(state.slots.size(), 2u);
    EXPECT_FALSE(state.slots[0].has_value());
    EXPECT_EQ(state.slots[1]->name, "second");
    EXPECT_EQ(logs.records().back().level, log::Level::Error);
}

// A slot holds a scope only when the assignment names the agent's own slot, carries the session's
// generation of 4, falls inside the row, and an open session remains.
TEST_F(Slots, SlotHoldsScopeNeedsAssignmentGenerationAndSession) {
    auto state = state_of(2);
    auto a = agent_at(1);
    open_session(a, kMain, "s", 4);
    struct Case {
        const char* name;
        std::optional<ScopeAssignment> assignment;
        std::size_t index;
        bool holds;
    };
    // In the last case the agent claims slot 7 and the generation matches, but the row has only
    // two slots, so it is refused.
    const Case cases[] = {
        {"current assignment", ScopeAssignment{1, 4}, 1, true},
        {"no assignment", std::nullopt, 1, false},
        {"assigned to another slot", ScopeAssignment{0, 4}, 1, false},
        {"newer generation", ScopeAssignment{1, 5}, 1, false},
        {"slot outside the row", ScopeAssignment{7, 4}, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state and the agent are reused across cases, so each case resets the assignments and
        // sets the index.
        state.assignments.clear();
        if (c.assignment) state.assignments[kMain] = *c.assignment;
        a.index = c.index;
        EXPECT_EQ(slot_holds_scope(state, a, kMain), c.holds);
    }
    a.index = 1;
    state.assignments[kMain] = {1, 4};
    // Even with a current assignment, removing the open session makes the slot no longer hold the
    // scope.
    a.session_tables.scope_sessions.erase(kMain);
    EXPECT_FALSE(slot_holds_scope(state, a, kMain));
}

TEST_F(Slots, ForgettingSessions) {
    auto a = agent_at(0);
    auto& t = a.session_tables;
    open_session(a, kMain, "m", 1);
    open_session(a, kThreadA, "shared", 2);
    open_session(a, kThreadB, "shared", 3);
    t.unscoped_session_id = "u";
    t.unscoped_turn_count = 4;
    t.unscoped_context_delivered = true;
    t.idle_check_state = 1;
    t.turn_marker = std::make_pair(kMain, std::string("m"));

    // Every scope whose session is "shared" is returned; "share" finds nothing, so the match is
    // exact, not by prefix.
    auto shared = scopes_for_session(t, "shared");
    EXPECT_EQ(ScopeSet(shared.begin(), shared.end()), (ScopeSet{kThreadA, kThreadB}));
    EXPECT_TRUE(scopes_for_session(t, "share").empty());

    // Without a scope only the unscoped session goes.
    EXPECT_EQ(drop_scope_session(t, std::nullopt), std::nullopt);
    // Dropping with no scope resets the unscoped id, its turn count and its context flag, and
    // leaves all three scoped sessions in place.
    EXPECT_EQ(t.unscoped_session_id, std::nullopt);
    EXPECT_EQ(t.unscoped_turn_count, 0u);
    EXPECT_FALSE(t.unscoped_context_delivered);
    EXPECT_EQ(t.scope_sessions.size(), 3u);

    // Dropping Main clears its records and generation too, so forgetting it afterwards returns
    // false because nothing is left.
    EXPECT_EQ(drop_scope_session(t, kMain), true);
    EXPECT_FALSE(has_any_record(t, kMain));
    EXPECT_FALSE(t.session_generations.contains(kMain));
    EXPECT_FALSE(forget_scope_session(t, kMain));

    t.unscoped_session_id = "u2";
    // Forgetting every session empties the scoped tables and the unscoped id; only the two thread
    // sessions, not "u2", land in retired_sessions.
    forget_all_sessions(t);
    EXPECT_TRUE(t.scope_sessions.empty());
    EXPECT_TRUE(t.session_generations.empty());
    for (const auto& s : {kThreadA, kThreadB}) EXPECT_FALSE(has_any_record(t, s));
    EXPECT_EQ(t.unscoped_session_id, std::nullopt);
    ASSERT_EQ(t.retired_sessions.size(), 2u);
    for (const auto& [scope, session] : t.retired_sessions) EXPECT_EQ(session, "shared");
    // The idle-check state and turn marker lie outside the session records and survive the full
    // forget.
    EXPECT_EQ(t.idle_check_state, 1u);
    EXPECT_TRUE(t.turn_marker.has_value());
}

// An incomplete roster is due again after 60 s and a complete one after 300 s, both bounds
// inclusive: 59 999 ms is not due, 60 s is.
TEST_F(Slots, RosterRecheckOnTheReplaceableClock) {
    struct Case {
        bool complete;
        std::chrono::milliseconds elapsed;
        bool due;
    };
    const Case cases[] = {
        {false, 59'999ms, false}, {false, 60s, true}, {true, 299'999ms, false}, {true, 299s, false}, {true, 300s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.complete ? "complete " : "incomplete ") << c.elapsed.count() << " ms");
        // The clock keeps running across cases, but each snapshot is stamped when it is created,
        // so only that case's elapsed time counts.
        auto a = agent_at(0);
        auto& t = a.session_tables;
        t.scope_sessions[kMain] = "s";
        t.roster_snapshots[kMain] = new_roster_snapshot("r", c.complete, clock);
        clock.advance(c.elapsed);
        EXPECT_EQ(roster_refresh_due(t, kMain, clock), c.due);
        // Without an open session a snapshot is never due.
        t.scope_sessions.clear();
        // The same snapshot that was just due stops being due once the scope has no open session.
        EXPECT_FALSE(roster_refresh_due(t, kMain, clock));
    }
}

// The session is abandoned, and the new roster returned, only when a complete fetch differs from
// the stored text; every other result restamps the snapshot and keeps the session.
TEST_F(Slots, RosterRefreshAbandonsTheSessionOnlyForACompleteChange) {
    struct Case {
        const char* name;
        std::optional<std::string> fetched;
        bool complete;
        bool rotated;
        bool complete_after;  // the snapshot was incomplete before
    };
    const Case cases[] = {
        {"failed fetch", std::nullopt, false, false, false},
        {"incomplete and different", "new", false, false, false},
        {"complete and the same", "roster", true, false, true},
        {"complete and different", "new", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = agent_at(0);
        auto& t = a.session_tables;
        open_session(a, kMain, "s", 7);
        // The snapshot starts incomplete and 61 s pass, which is beyond the 60 s limit for an
        // incomplete roster, so a refresh is due in every case.
        t.roster_snapshots[kMain] = new_roster_snapshot("roster", false, clock);
        clock.advance(61s);
        const auto result = apply_roster_refresh(t, kMain, c.fetched, c.complete, clock);
        if (c.rotated) {
            EXPECT_EQ(result, "new");
            EXPECT_FALSE(t.scope_sessions.contains(kMain));
            EXPECT_FALSE(has_any_record(t, kMain));
            // The scope's generation survives the rotation, unlike drop_scope_session, which
            // removes it.
            EXPECT_EQ(t.session_generations.at(kMain), 7u);
        } else {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_TRUE(t.scope_sessions.contains(kMain));
            // An incomplete or failed fetch never replaces the stored text, even when the fetched
            // text differs.
            EXPECT_EQ(t.roster_snapshots.at(kMain).roster_text, "roster");
            EXPECT_EQ(t.roster_snapshots.at(kMain).fetched_at, clock.now());
            EXPECT_EQ(t.roster_snapshots.at(kMain).roster_complete, c.complete_after);
            // Even a failed fetch restamps fetched_at, so the next check is not due straight away.
            EXPECT_FALSE(roster_refresh_due(t, kMain, clock));
        }
    }
    // With no open session even a complete, different roster returns nothing and opens nothing.
    auto a = agent_at(0);
    EXPECT_EQ(apply_roster_refresh(a.session_tables, kMain, "x", true, clock), std::nullopt);
    EXPECT_TRUE(a.session_tables.scope_sessions.empty());
}

// The requested mode stands unless the scope's record says the session was resumed, or the anchor
// was already delivered; either one turns it into Recent.
TEST_F(Slots, DeliveryModes) {
    using M = ContextHistoryMode;
    struct Case {
        const char* name;
        std::optional<bool> resumed;  // none: no record for the scope
        bool already_delivered;
        M requested;
        M expected;
    };
    const Case cases[] = {
        {"no record", std::nullopt, false, M::Medium, M::Medium},
        {"no record, small", std::nullopt, false, M::Small, M::Small},
        {"created session", false, false, M::Large, M::Large},
        {"resumed session", true, false, M::Medium, M::Recent},
        {"anchor already delivered", false, true, M::Small, M::Recent},
        {"recent asked for", std::nullopt, false, M::Recent, M::Recent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = agent_at(0);
        // A record is made only when `resumed` is given; "created session" makes one with resumed
        // false, which keeps the requested Large.
        if (c.resumed) a.session_tables.delivered_context[kMain].resumed = *c.resumed;
        EXPECT_EQ(scope_delivery_mode(a.session_tables, kMain, c.already_delivered, c.requested), c.expected);
    }
}

// The first write of any of these makes the scope's record; a standing delivery marked true is not
// undone by a later false.
TEST_F(Slots, DeliveredRecordsAreCreatedOnFirstWrite) {
    auto a = agent_at(0);
    auto& t = a.session_tables;
    mark_context_delivered(t, kMain, false);
    ASSERT_TRUE(t.delivered_context.contains(kMain));
    EXPECT_FALSE(t.delivered_context.at(kMain).standing_delivered);
    mark_context_delivered(t, kMain, true);
    mark_context_delivered(t, kMain, false);
    EXPECT_TRUE(t.delivered_context.at(kMain).standing_delivered);

    // An absent goal text is still recorded, as an optional holding nullopt, which keeps "told
    // there are none" apart from "never told".
    record_delivered_layer0_goals(t, kThreadA, std::nullopt);
    // Recorded, as "told there are none".
    EXPECT_EQ(t.delivered_context.at(kThreadA).layer0_goals,
              std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
    record_delivered_layer0_goals(t, kThreadA, "goals");
    EXPECT_EQ(t.delivered_context.at(kThreadA).layer0_goals, std::optional<std::optional<std::string>>("goals"));

    const LiveTexts texts{"prompt", std::nullopt, "rules"};
    record_delivered_live_texts(t, kThreadB, texts);
    // The record stores the hashes of the texts, as hash_live_texts computes them.
    EXPECT_EQ(t.delivered_context.at(kThreadB).live_hashes, hash_live_texts(texts));

    // Unlike the other writers, recording no goal pair leaves the scope without a record.
    record_delivered_goals(t, kConversation, std::nullopt);
    EXPECT_FALSE(t.delivered_context.contains(kConversation));
}

// A new fingerprint starts the root set again from the given root; the same fingerprint adds its
// root to the set; the delivered flag stays set once a fingerprint has been seen.
TEST_F(Slots, GoalDeliveryMergesAndResets) {
    using Roots = std::set<std::optional<std::string>>;
    struct Step {
        std::optional<std::string> fingerprint;
        std::optional<std::string> root;
        DeliveredGoals expected;
    };
    const Step steps[] = {
        // A context without a tree is recorded, absent root included, but nothing was delivered.
        {std::nullopt, std::nullopt, {std::nullopt, Roots{std::nullopt}, false}},
        {std::nullopt, "r1", {std::nullopt, Roots{std::nullopt, "r1"}, false}},
        // Another tree starts the thread set afresh; a fingerprint marks the goals delivered.
        {"A", "r1", {"A", Roots{"r1"}, true}},
        {"A", std::nullopt, {"A", Roots{"r1", std::nullopt}, true}},
        {"A", "r1", {"A", Roots{"r1", std::nullopt}, true}},
        // The flag stays once set, also for a context that has no tree.
        {"B", "r2", {"B", Roots{"r2"}, true}},
        {std::nullopt, "r2", {std::nullopt, Roots{"r2"}, true}},
    };
    auto a = agent_at(0);
    auto& t = a.session_tables;
    // Every step writes to the same scope, so each expected value carries the effect of the steps
    // before it.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        record_delivered_goals(t, kMain, GoalDeliveryPair{steps[i].fingerprint, steps[i].root});
        EXPECT_EQ(t.delivered_context.at(kMain).goals, steps[i].expected);
    }

    struct Reset {
        const char* name;
        std::optional<DeliveredGoals> goals;
        bool resumed;
        bool replace_before;
        bool replace_after;
    };
    // Goals are always cleared; replacement is then set by delivered goals or by a resumed session
    // with no goals, kept if already set, and cleared when goals were recorded but never
    // delivered.
    const Reset resets[] = {
        {"delivered goals", DeliveredGoals{"A", {}, true}, false, false, true},
        {"goals never delivered", DeliveredGoals{std::nullopt, {}, false}, true, true, false},
        {"no goals, resumed", std::nullopt, true, false, true},
        {"no goals, created", std::nullopt, false, false, false},
        {"no goals, already replacing", std::nullopt, false, true, true},
    };
    for (const auto& r : resets) {
        SCOPED_TRACE(r.name);
        // The same ThreadA record is reused across cases, so each case first sets all three fields
        // it reads.
        auto& record = t.delivered_context[kThreadA];
        record.goals = r.goals;
        record.resumed = r.resumed;
        record.goals_replace = r.replace_before;
        reset_goal_delivery(t, kThreadA);
        EXPECT_EQ(t.delivered_context.at(kThreadA).goals, std::nullopt);
        EXPECT_EQ(t.delivered_context.at(kThreadA).goals_replace, r.replace_after);
    }
    // On a scope with no record, resetting creates none.
    reset_goal_delivery(t, kThreadB);
    EXPECT_FALSE(t.delivered_context.contains(kThreadB));
}

// Posting consumes the agent, closes its turn signals, and queues one completion holding the id,
// origin, batch and outcome.
TEST_F(Slots, PostTurnCompletionClosesTheSignalsAndHandsTheAgentBack) {
    auto [tx, rx] = TurnCompletionChannel::unbounded();
    auto a = agent_at(2);
    auto [signal_tx, signal_rx] = pf::OneShot<ControlSignal>::make();
    a.turn_signals.emplace(std::move(signal_rx));
    QueueBatch batch{{}, {}, kMain, kPoolSlotsChannel, true};
    std::string turn_id = "idle-check-1";
    post_turn_completion(tx, turn_id, std::move(a), TurnOrigin::channel(kMain), std::move(batch),
                         turn_outcome::Timeout{turn_outcome::TimeoutKind::Hard, true});
    // Changing the caller's string after the post shows that the completion holds its own copy of
    // the id.
    turn_id.assign("changed");
    // The send fails because the receiver held in turn_signals was closed by the post.
    EXPECT_FALSE(signal_tx.send(ControlSignal::of(ControlSignalKind::Cancel)));

    auto completion = rx.try_recv();
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->turn_id, "idle-check-1");
    EXPECT_EQ(completion->agent.index, 2u);
    EXPECT_FALSE(completion->agent.turn_signals.has_value());
    EXPECT_EQ(completion->origin, TurnOrigin::channel(kMain));
    ASSERT_TRUE(completion->batch.has_value());
    EXPECT_EQ(completion->batch->steered, true);
    // A hard Timeout is reported with the code "hard_timeout".
    EXPECT_EQ(outcome_code(completion->outcome), "hard_timeout");
}

// An agent the pool lets go must not outlive it: not its child, not the child's descendants.
class ReleasedAgent : public ::testing::Test {
protected:
    // Each test spawns the fake agent, which starts a grandchild set to live 60 s, and expects
    // both to be gone within 30 s, before the grandchild's own time is up.
    pf::ManualClock clock;
    pf::Runtime rt{2};
    TempDir dir;
    std::string log_path = (dir.path() / "agent.log").string();

    struct Spawned {
        PooledAgent agent;
        pid_t child = -1;
        pid_t grandchild = -1;
    };
    Spawned spawn(std::size_t index) {
        // Removes the previous log, so that pids written by an earlier spawn are not read.
        std::filesystem::remove(log_path);
        auto process = spawn_agent_process(
            rt.executor(), fake_agent_launch(kFakeAgent, dir.file("scenario.json", R"({"grandchild": {"seconds": 60}})"), log_path),
            clock);
        // A value-returning helper cannot use ASSERT, so a failed spawn is thrown instead.
        if (!process) throw std::runtime_error(acp_error_display(process.error()));
        PooledAgent agent(std::move(*process));
        agent.index = index;
        pid_t child = -1, grandchild = -1;
        // Polls the agent's log every 5 ms for up to 30 s until the grandchild's record appears;
        // the last start and grandchild records read give the pids.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (grandchild < 0 && std::chrono::steady_clock::now() < until) {
            for (const auto& r : read_log(log_path)) {
                const auto pid = static_cast<pid_t>(r.at("pid").to_number<std::int64_t>());
                if (r.at("event") == "start") child = pid;
                if (r.at("event") == "grandchild") grandchild = pid;
            }
            if (grandchild < 0) ::usleep(5000);
        }
        EXPECT_GT(child, 0);
        EXPECT_GT(grandchild, 0);
        // The grandchild is confirmed alive before any release, so its later absence comes from
        // the release.
        EXPECT_TRUE(process_alive(grandchild));
        return Spawned{std::move(agent), child, grandchild};
    }
    static void expect_gone(pid_t child, pid_t grandchild) {
        EXPECT_TRUE(gone_within(child, 30s));
        EXPECT_TRUE(gone_within(grandchild, 30s));
    }
};

// An occupant that is overwritten must take its whole process tree down with it.
TEST_F(ReleasedAgent, OccupantOverwrittenByReturnAgent) {
    auto state = new_dispatch_state(rt.executor(), std::vector<AgentSlot>(1));
    auto occupant = spawn(0);
    return_agent(state, std::move(occupant.agent));
    PooledAgent newcomer{AgentProcess(rt.executor(), clock)};
    return_agent(state, std::move(newcomer));
    expect_gone(occupant.child, occupant.grandchild);
}

// The receiver is closed first, so the completion cannot be queued; the agent dropped with it must
// still end its process tree.
TEST_F(ReleasedAgent, CompletionDroppedOnAClosedChannel) {
    auto spawned = spawn(0);
    auto [tx, rx] = TurnCompletionChannel::unbounded();
    rx.close();
    post_turn_completion(tx, "t", std::move(spawned.agent), TurnOrigin::heartbeat(), std::nullopt,
                         turn_outcome::Ok{StopReason::EndTurn});
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    expect_gone(spawned.child, spawned.grandchild);
}

// Slot 3 lies outside the one-slot row: the agent is refused, slot 0 stays empty, and its
// processes are still ended.
TEST_F(ReleasedAgent, IndexOutsideTheRow) {
    auto state = new_dispatch_state(rt.executor(), std::vector<AgentSlot>(1));
    auto spawned = spawn(3);
    return_agent(state, std::move(spawned.agent));
    EXPECT_FALSE(state.slots[0].has_value());
    expect_gone(spawned.child, spawned.grandchild);
}

}  // namespace
}  // namespace zorv::acp
