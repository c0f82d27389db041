// The idle-pool check and the heartbeat on a record the test fills, with fake agents answering the
// check and the heartbeat as real children: what each turn result does to the cycle, a whole cycle
// ending in the tear-down or in a pool kept awake, the heartbeat's default prompt, its choice of
// agent and its skips.
#include "service/idle_fixture.hpp"

#include <fstream>
#include <regex>

namespace zorv::acp {
namespace {

using namespace idle_test;
using Status = IdleCheckCycle::Status;

// Builds the fake agent's scenario: any prompt containing "Quick check" is answered with one
// message chunk whose text is `reply`. The "grandchild" key makes each agent start a long-lived
// grandchild, and the fixture then expects that grandchild gone at tear-down. Doubled braces are
// fmt escapes, so `{}` is the only substitution. `reply` goes into a JSON string as it is, so it
// must hold no quote or backslash.
std::string idle_check_scenario(std::string_view reply) {
    return fmt::format(R"({{"grandchild": {{"seconds": 300}}, "promptsByText": [{{"contains": "Quick check", "steps": [
        {{"update": {{"sessionUpdate": "agent_message_chunk", "content": {{"type": "text", "text": "{}"}}}}}}]}}]}})",
                       reply);
}

// True only when the whole id is "idle-check-" followed by a lowercase version-4 UUID (a 4 opening
// the third group, 8, 9, a or b opening the fourth). regex_match rejects partial matches, so
// "idle-check-1" would not pass.
bool is_idle_check_turn_id(const std::string& id) {
    // Static, so the pattern is compiled once and shared by every call.
    static const std::regex form("idle-check-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, form);
}

class IdleCheck : public IdleRig {
protected:
    // Fills every slot with a live fake agent and turns the lazy pool on with a 120 s sleep bound.
    // The tests below step the clock past that bound, for example 100 s and then 20 s.
    LoopState& lazy_pool(std::size_t agents) {
        std::vector<AgentSlot> slots(agents);
        for (std::size_t i = 0; i < agents; ++i) slots[i].emplace(agent(i));
        return state(std::move(slots), {"--lazy-pool", "--idle-pool-sleep", "120"});
    }
    // The idle check's turn result, once the agent answered it; the agent is home again after.
    void settle_check(LoopState& s) {
        // Throws if no result arrives within 60 s, which ends the test instead of letting it hang.
        TurnCompletion done = next_result();
        EXPECT_TRUE(is_idle_check_turn_id(done.turn_id)) << done.turn_id;
        // Handling the result must consume the agent's recorded answer; the next line checks the
        // state was reset on the agent carried by `done`.
        note_turn_result(s, done);
        EXPECT_EQ(done.agent.session_tables.idle_check_state, kNoIdleCheck) << "the answer is taken once";
        // Back in its slot and out of the in-flight marks, the agent can be picked again by a
        // later tick or reaped.
        home(std::move(done));
    }
};

// Table-driven check of the lower-level `note_turn_result` overload: each row sets the cycle
// status, the turn's scope, id and recorded answer, then checks candidacy, the new status and
// whether `last_activity` moved.
TEST_F(IdleCheck, EachTurnResultMovesTheCycleAsItShould) {
    scenario(kIdleAgent);
    struct Case {
        std::string_view name;
        Status before;
        // No scope marks the turn as a heartbeat.
        std::optional<SessionScope> scope;
        std::string turn_id;
        // The raw byte stored in the agent's `idle_check_state`; `kNoIdleCheck` marks an ordinary
        // turn.
        std::uint8_t answer;
        bool candidate;
        Status after;
        // Whether `last_activity` was moved to the turn's end time (start + 7 s).
        bool renewed;
    };
    // Turns an answer enum into the byte form the agent's session tables store.
    const auto check = [](IdleCheckAnswer a) { return static_cast<std::uint8_t>(a); };
    // Examples: "busy" keeps the scope a candidate and moves an open cycle to BusySeen without
    // renewing activity. "idle" and "no answer" drop the candidate and leave the cycle open.
    // "steered" behaves like an ordinary turn: the candidate stays, the cycle closes and activity
    // is renewed.
    const Case cases[] = {
        {"heartbeat", Status::Open, std::nullopt, "t", kNoIdleCheck, true, Status::Open, false},
        {"ordinary turn", Status::Open, kScopeA, "t", kNoIdleCheck, true, Status::None, true},
        {"ordinary turn, no cycle", Status::None, kScopeA, "t", kNoIdleCheck, true, Status::None, true},
        {"busy", Status::Open, kScopeA, "idle-check-1", check(IdleCheckAnswer::Busy), true, Status::BusySeen, false},
        {"busy, no cycle", Status::None, kScopeA, "idle-check-1", check(IdleCheckAnswer::Busy), true, Status::None, false},
        {"idle", Status::Open, kScopeA, "idle-check-1", check(IdleCheckAnswer::Idle), false, Status::Open, false},
        {"no answer", Status::Open, kScopeA, "idle-check-1", check(IdleCheckAnswer::NoAnswer), false, Status::Open, false},
        {"steered", Status::Open, kScopeA, "idle-check-1", check(IdleCheckAnswer::Steered), true, Status::None, true},
    };
    const auto start = clock.now();
    // One completion is reused across every row and only its scope, id and answer change. Its
    // agent is a real child, so it is killed at the end.
    TurnCompletion done{agent(0), "", TurnOrigin{}, std::nullopt, turn_outcome::Ok{}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ScopeSet candidates{kScopeA};
        // A cycle holds kScopeA only while it has a status, matching the rule checked below that a
        // None cycle has no scopes.
        IdleCheckCycle cycle{c.before, c.before == Status::None ? ScopeSet{} : ScopeSet{kScopeA}};
        auto last_activity = start;
        done.origin.scope = c.scope;
        done.turn_id = c.turn_id;
        done.agent.session_tables.idle_check_state = c.answer;
        // The turn ends at start + 7 s, so a renewed `last_activity` reads start + 7 s and an
        // untouched one still reads start.
        note_turn_result(done, candidates, cycle, last_activity, start + 7s);
        EXPECT_EQ(candidates.contains(kScopeA), c.candidate);
        EXPECT_EQ(cycle.status, c.after);
        if (c.after == Status::None) {
            EXPECT_TRUE(cycle.scopes.empty());
        }
        EXPECT_EQ(last_activity, c.renewed ? start + 7s : start);
    }
    // This agent never sat in a pool slot, so the fixture's reap would not reach it.
    rt.block_on(kill_agent_process(done.agent.process));
}

// Runs the whole cycle twice: once with an IDLE answer, which ends in the tear-down, and once with
// a BUSY answer, which keeps the pool awake.
TEST_F(IdleCheck, AnIdleAnswerLetsThePoolSleepAndABusyOneKeepsItAwake) {
    for (const bool idle : {true, false}) {
        SCOPED_TRACE(idle ? "IDLE" : "BUSY");
        // Each round starts from empty captured logs and an empty received-lines log, so counts
        // and searches see only this round.
        logs.clear();
        std::filesystem::remove(rig.log_path);
        scenario(idle_check_scenario(idle ? "IDLE" : "BUSY: compiling"));
        LoopState& s = lazy_pool(1);
        hold_session(kScopeA, 0, "sess-1");
        s.idle_check_candidates.insert(kScopeA);

        // 100 s is still under the 120 s bound, so this tick sends nothing; the next 20 s reach
        // the bound.
        clock.advance(100s);
        rt.block_on(idle_check_tick(s));
        EXPECT_EQ(count("idle check sent"), 0u) << "the bound has not passed";
        clock.advance(20s);
        rt.block_on(idle_check_tick(s));
        const auto sent = logs.find(std::string(kIdleTarget), "idle check sent");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].field("agent"), "0");
        EXPECT_EQ(sent[0].field("scope"), "conversation");
        // The slot stays empty while its agent is out on the check, so no other dispatch can take
        // that agent.
        EXPECT_FALSE(s.dispatch->slots[0]) << "the agent is out on the check";
        EXPECT_TRUE(s.queue->is_in_flight(kScopeA));
        ASSERT_EQ(s.dispatch->in_flight_turns.size(), 1u);
        const InFlightTurn& turn = s.dispatch->in_flight_turns.begin()->second;
        EXPECT_EQ(turn.scope, kScopeA);
        // The check goes out as a steerable turn with no batch to requeue, which lets a message of
        // the scope be steered into it (see the next test).
        EXPECT_TRUE(turn.steer && !turn.requeue_batch);
        EXPECT_EQ(s.idle_cycle.status, Status::Open);
        settle_check(s);
        // Looks through what the agent received for the check prompt, sent on the session the
        // scope holds.
        bool asked = false;
        for (const auto& line : received_lines(rig.log_path))
            asked = asked || (line.find("session/prompt") != std::string::npos && line.find("sess-1") != std::string::npos &&
                              line.find("Quick check: how is your work going?") != std::string::npos);
        EXPECT_TRUE(asked);

        // Taken before the tear-down so the test can confirm afterwards that these processes,
        // grandchildren included, are gone.
        const auto pids = rig.agent_pids();
        // Stays under the next bound; this tick acts on the answer settled above.
        clock.advance(30s);
        rt.block_on(idle_check_tick(s));
        if (idle) {
            // Idle answer: the slot list keeps its size but is emptied, the pool drops to Lazy,
            // candidates are cleared, activity is renewed and the observer has seen only
            // "listening".
            const auto torn = logs.find(std::string(kIdleTarget), "idle pool sleep bound reached — tearing pool back to lazy state");
            ASSERT_EQ(torn.size(), 1u);
            EXPECT_EQ(torn[0].field("idle_pool_sleep_seconds"), "120");
            ASSERT_EQ(s.dispatch->slots.size(), 1u);
            EXPECT_FALSE(s.dispatch->slots[0]);
            EXPECT_FALSE(s.pool_ready);
            EXPECT_TRUE(std::holds_alternative<pool_lifecycle::Lazy>(s.lifecycle));
            EXPECT_TRUE(s.idle_check_candidates.empty());
            EXPECT_EQ(s.last_activity, clock.now());
            EXPECT_EQ(lifecycle_records(), std::vector<std::string>{"listening"});
            EXPECT_TRUE(zorv::testing::ProcessDriver::all_gone_within(pids)) << "the torn-down pool left a process";
        } else {
            // Busy answer: the pool stays ready with its agent home, the cycle closes, the scope
            // stays a candidate and activity is renewed to now.
            EXPECT_EQ(count("idle check: background work still running — pool stays awake"), 1u);
            EXPECT_EQ(s.last_activity, clock.now());
            EXPECT_TRUE(s.pool_ready && s.dispatch->slots[0]);
            EXPECT_EQ(s.idle_cycle.status, Status::None);
            EXPECT_TRUE(s.idle_check_candidates.contains(kScopeA));
            // Activity was renewed at the busy answer, so another 120 s pass the bound again and a
            // second check goes out.
            clock.advance(120s);
            rt.block_on(idle_check_tick(s));
            EXPECT_EQ(count("idle check sent"), 2u) << "asked again once the bound passed anew";
            settle_check(s);
        }
        // `state` replaces the fixture's record on the next round, so this round's agents are
        // reaped first.
        rt.block_on(reap_pool_agents(*s.dispatch));
    }
}

// A message of the conversation that arrives while its check-in runs is steered into the check,
// which then counts as a turn of the conversation, whatever the reply says.
TEST_F(IdleCheck, AMessageSteeredIntoTheCheckInMakesItATurnOfItsConversation) {
    // The agent holds the check open until this file exists, which leaves the test a window to
    // steer a message in.
    const std::string release = (rig.dir.path() / "release").string();
    // The held check first reports an active run and answers the steer method, so a native steer
    // can attach to that run.
    scenario(fmt::format(R"({{"promptsByText": [{{"contains": "Quick check", "steps": [
        {{"update": {{"sessionUpdate": "session_info_update", "_meta": {{"wenlo": {{"activeRunId": "run_1"}}}}}}}},
        {{"update": {{"sessionUpdate": "agent_message_chunk", "content": {{"type": "text", "text": "IDLE"}}}}}}],
        "hold": true, "releaseFile": "{}"}}],
      "methods": {{"_wenlo/unstable/session/steer": {{"result": {{"runId": "run_1", "messageId": "steer_1"}}}}}}}})",
                         release));
    LoopState& s = lazy_pool(1);
    hold_session(kScopeA, 0, "sess-1");
    s.idle_check_candidates.insert(kScopeA);
    clock.advance(120s);
    rt.block_on(idle_check_tick(s));
    ASSERT_EQ(count("idle check sent"), 1u);
    // Steering needs the active run, so the test waits until the loop has logged it.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : logs.records())
            if (r.message.starts_with("session_info_update: activeRunId=run_1")) return true;
        return false;
    }, 60s));

    // A new message for kScopeA, whose check is still in flight; the 64-character string fills the
    // pubkey-hex field.
    auto arrived = s.queue->enqueue_inbound_event(
        {queued_event(7, kScopeA, clock).event, kChannel1, std::string(64, 'c'), "mention", std::nullopt}, kScopeA);
    auto [acks_tx, acks_rx] = SteerAckChannel::unbounded();
    // The test requires the native steer path to be taken rather than queuing the event.
    ASSERT_TRUE(try_native_steer(arrived, MultipleEventHandling::Steer, std::nullopt, *s.dispatch, *s.queue, acks_tx,
                                 rt.executor()));
    std::optional<SteerAckReport> ack;
    ASSERT_TRUE(eventually([&] { return (ack = acks_rx.try_recv()).has_value(); }, 60s));
    ASSERT_TRUE(ack->ack && ack->ack->kind == SteerAckKind::Accepted);
    // Releasing the hold lets the agent finish the check, with IDLE as its text.
    std::ofstream(release) << "go";

    TurnCompletion done = next_result();
    // Despite the IDLE text, the recorded answer is Steered.
    EXPECT_EQ(logs.find("pool::session", "idle check finished for Channel(" + scope_debug_text(kScopeA) + ")")
                  .at(0)
                  .field("answer"),
              "Steered");
    // Opened by hand so the test can see the steered check close the cycle.
    s.idle_cycle.status = Status::Open;
    const auto before = clock.now();
    // A one-second step makes a renewed `last_activity` strictly later than `before`.
    clock.advance(1s);
    note_turn_result(s, done);
    EXPECT_TRUE(s.idle_check_candidates.contains(kScopeA));
    EXPECT_EQ(s.idle_cycle.status, Status::None) << "an ordinary turn closes the cycle";
    EXPECT_GT(s.last_activity, before);
    home(std::move(done));
    rt.block_on(reap_pool_agents(*s.dispatch));
}

// Walks one cycle over three candidates with one agent: two conversations the agent holds sessions
// for, and one scope with no session.
TEST_F(IdleCheck, ACycleAsksEachConversationInTurnAndDropsThoseNoAgentHolds) {
    const std::string release = (rig.dir.path() / "release").string();
    scenario(fmt::format(R"({{"grandchild": {{"seconds": 300}}, "promptsByText": [{{"contains": "Quick check",
        "hold": true, "releaseFile": "{}", "steps": [
        {{"update": {{"sessionUpdate": "agent_message_chunk", "content": {{"type": "text", "text": "IDLE"}}}}}}]}}]}})",
                         release));
    LoopState& s = lazy_pool(1);
    hold_session(kScopeA, 0, "sess-1");
    hold_session(kScopeB, 0, "sess-2");
    // A main scope for which no agent holds a session, so the first tick drops it.
    const SessionScope orphan = MainScope{kChannel1};
    s.idle_check_candidates = {kScopeA, kScopeB, orphan};
    clock.advance(120s);

    // The two conversations share the one agent: the second waits for a later tick of the cycle.
    rt.block_on(idle_check_tick(s));
    EXPECT_EQ(count("idle check sent"), 1u);
    EXPECT_FALSE(s.idle_check_candidates.contains(orphan)) << "dropped without a check";
    EXPECT_EQ(s.idle_check_candidates.size(), 2u);
    // While the check is out, ticks leave the open cycle alone. (The clock moves only once the
    // agent holds the check, so that no write of it is still timed.)
    ASSERT_TRUE(eventually(
        [&] {
            return std::ranges::any_of(received_lines(rig.log_path),
                                       [](const std::string& line) { return line.find("Quick check") != std::string::npos; });
        },
        30s));
    // The check is still held, so this tick must neither send a second check nor close the open
    // cycle.
    clock.advance(30s);
    rt.block_on(idle_check_tick(s));
    EXPECT_EQ(count("idle check sent"), 1u);
    EXPECT_EQ(s.idle_cycle.status, Status::Open);
    // A result here would mean the held check ended before the release.
    if (auto early = s.dispatch->result_receiver.try_recv()) FAIL() << "the check ended early: " << outcome_code(early->outcome);
    // Creating the release file lets the agent answer IDLE.
    rig.dir.file("release");
    settle_check(s);
    // The idle answer drops the first conversation; one candidate is left.
    EXPECT_EQ(s.idle_check_candidates.size(), 1u);

    clock.advance(30s);
    // The freed agent is sent to the second conversation, and the cycle now holds both scopes it
    // has asked.
    rt.block_on(idle_check_tick(s));
    EXPECT_EQ(count("idle check sent"), 2u);
    EXPECT_EQ(s.idle_cycle.scopes.size(), 2u);
    settle_check(s);
    EXPECT_TRUE(s.idle_check_candidates.empty());

    clock.advance(30s);
    // Every candidate answered idle and none is left, so this tick tears the pool down instead of
    // sending a third check.
    rt.block_on(idle_check_tick(s));
    EXPECT_EQ(count("idle pool sleep bound reached — tearing pool back to lazy state"), 1u);
    EXPECT_EQ(count("idle check sent"), 2u);
}

// Sixteen newlines make seventeen lines. The time field shows a fraction only when one is present:
// 250 ms as three digits, 1 µs as six.
TEST(HeartbeatPrompt, IsSeventeenLinesWithTheTime) {
    const std::string body =
        "\n\nYou have been awakened for a routine heartbeat. You have NO incoming messages or\n"
        "active channel context for this turn.\n\nYour tasks:\n"
        "1. Run `zorv feed get --types needs_action` to check for pending workflow approvals or\n"
        "high-priority requests addressed to you.\n"
        "2. Run `zorv feed get --types mentions` to check for unanswered @mentions.\n"
        "3. If you find actionable items, address them using the appropriate CLI commands\n"
        "(e.g., `zorv workflows approve --token <UUID>`, `zorv messages send`,\n"
        "`zorv messages send --reply-to <event-id>`).\n"
        "4. If there are no pending actions or mentions, end your turn immediately.\n\n"
        "Do not run `zorv channels list` or `zorv messages search` unless you have a specific reason.\n"
        "Do not invent work — only act on items surfaced by the feed commands.";
    const auto start = platform::ManualClock::kDefaultWallStart;
    const std::pair<platform::Clock::wall_time_point, std::string> cases[] = {
        {start, "2024-01-01T00:00:00+00:00"},
        {start + 250ms, "2024-01-01T00:00:00.250+00:00"},
        {start + 1h + std::chrono::microseconds(1), "2024-01-01T01:00:00.000001+00:00"},
    };
    for (const auto& [when, text] : cases) {
        const std::string prompt = default_heartbeat_prompt(when);
        EXPECT_EQ(prompt, "[System: Heartbeat]\nTime: " + text + body);
        EXPECT_EQ(std::ranges::count(prompt, '\n'), 16);
    }
    // With no `heartbeat_prompt` set, the default is built from the clock's wall time; once it is
    // set, that text is used as it is.
    HarnessRuntime configured;
    platform::ManualClock clock;
    EXPECT_EQ(heartbeat_prompt_text(configured, clock), default_heartbeat_prompt(clock.wall_now()));
    configured.heartbeat_prompt = "look around";
    EXPECT_EQ(heartbeat_prompt_text(configured, clock), "look around");
}

class Heartbeat : public IdleRig {};

// Cases (3, 1) and (2, 2): the agent holding fewer sessions wins, and a tie goes to the lower slot
// index.
TEST_F(Heartbeat, GoesToTheAgentWithTheFewestSessions) {
    struct Case {
        std::size_t first, second, chosen;
    };
    for (const Case c : {Case{3, 1, 1}, Case{2, 2, 0}}) {
        SCOPED_TRACE(c.chosen);
        logs.clear();
        std::filesystem::remove(rig.log_path);
        scenario(kIdleAgent);
        std::vector<AgentSlot> slots(2);
        slots[0].emplace(agent(0));
        slots[1].emplace(agent(1));
        LoopState& s = state(std::move(slots));
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t n = 0; n < (i == 0 ? c.first : c.second); ++n)
                s.dispatch->slots[i]->session_tables.scope_sessions[MainScope{*platform::Uuid::v4()}] = "old";
        const auto activity = s.last_activity;
        // Moves the clock so the test could tell if the heartbeat renewed `last_activity`.
        clock.advance(3s);

        // False here. The skip test shows true when events are waiting for the loop to dispatch.
        EXPECT_FALSE(heartbeat_tick(s));
        const auto fired = logs.find(std::string(kIdleTarget), "heartbeat_fired");
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].field("agent"), std::to_string(c.chosen));
        EXPECT_FALSE(s.dispatch->slots[c.chosen]);
        EXPECT_TRUE(s.heartbeat_in_flight);
        ASSERT_EQ(s.dispatch->in_flight_turns.size(), 1u);
        const InFlightTurn& turn = s.dispatch->in_flight_turns.begin()->second;
        // A heartbeat turn has no scope, is not steerable and carries no batch to requeue.
        EXPECT_FALSE(turn.scope || turn.steer || turn.requeue_batch);
        EXPECT_EQ(turn.slot, c.chosen);

        // A tick while it runs starts nothing and says nothing. The running turn logs as it goes,
        // so only the heartbeat's own records are counted.
        const auto heartbeat_records = [&] {
            return std::ranges::count_if(logs.records(), [](const log::Record& r) { return r.message.starts_with("heartbeat"); });
        };
        const auto records = heartbeat_records();
        EXPECT_FALSE(heartbeat_tick(s));
        EXPECT_EQ(heartbeat_records(), records);
        EXPECT_EQ(s.dispatch->in_flight_turns.size(), 1u);

        TurnCompletion done = next_result();
        EXPECT_TRUE(done.origin.is_heartbeat());
        EXPECT_EQ(done.turn_id, turn.turn_id);
        // The clock has not moved since the heartbeat was sent, so this rebuilds the exact prompt
        // text.
        const std::string wanted = default_heartbeat_prompt(clock.wall_now());
        bool prompted = false;
        // Parses each line the agent received and compares every prompt item's text with the
        // expected prompt.
        for (const auto& line : received_lines(rig.log_path)) {
            auto message = json::parse(line);
            if (!message || !message->is_object() || !message->as_object().contains("params")) continue;
            const auto& params = message->as_object().at("params");
            if (!params.is_object() || !params.as_object().contains("prompt")) continue;
            for (const auto& item : params.at("prompt").as_array())
                prompted = prompted || item.at("text").as_string() == wanted;
        }
        EXPECT_TRUE(prompted) << "the default prompt, byte for byte";
        note_turn_result(s, done);
        // The clock moved 3 s, yet `last_activity` keeps its old value.
        EXPECT_EQ(s.last_activity, activity) << "a heartbeat is no activity";
        home(std::move(done));
        rt.block_on(reap_pool_agents(*s.dispatch));
    }
}

// Two empty slots stand for agents that are all out. The checks run in order (pool not ready,
// every slot empty, then events waiting), each logging its own skip.
TEST_F(Heartbeat, IsSkippedWhenThePoolSleepsEventsWaitOrEveryAgentIsOut) {
    LoopState& s = state(std::vector<AgentSlot>(2));
    s.pool_ready = false;
    EXPECT_FALSE(heartbeat_tick(s));
    s.pool_ready = true;
    EXPECT_FALSE(heartbeat_tick(s));
    s.queue->push_event(queued_event(1, kScopeA, clock));
    // With an event queued, the tick skips the heartbeat and returns true.
    EXPECT_TRUE(heartbeat_tick(s)) << "the loop dispatches instead";
    std::vector<std::string> seen;
    for (const auto& r : logs.records())
        if (r.target == kIdleTarget) seen.push_back(r.message);
    EXPECT_EQ(seen, (std::vector<std::string>{"heartbeat_skipped_pool_not_ready", "heartbeat_skipped_busy",
                                              "heartbeat_skipped_events"}));
    EXPECT_FALSE(s.heartbeat_in_flight);
}

}  // namespace
}  // namespace zorv::acp
