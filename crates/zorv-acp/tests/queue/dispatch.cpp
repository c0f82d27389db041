// Batch dispatch on the replaceable clock: affinity against load, the busy-owner hold and its
// expiry, an empty pool, the state a started turn leaves behind, and control signals to turns.
// Turns are started through the dispatch seam and recorded; the test plays the main loop.
#include "support/queue_support.hpp"

#include <zorv/acp/queue/dispatch.hpp>
#include <zorv/acp/queue/turn_control.hpp>

#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <unistd.h>
#include <mutex>
#include <thread>

namespace zorv::acp {
namespace {

using namespace std::chrono_literals;
namespace pf = platform;
namespace log = platform::log;
namespace nostr = platform::nostr;
namespace json = platform::json;

// Tests dispatch_batches and the helpers around DispatchState on a ManualClock. It covers which
// agent takes a scope, the busy-owner hold for thread sessions, an empty pool, retry counting,
// generation wraparound, control signals, idle model switches, scope invalidation and
// steer-delivery records. The Dispatch fixture puts the queue, agents and log capture on the same
// clock and replaces the turn starter with record_launch. Each started turn therefore hands its
// TurnLaunch to a shared Recorder instead of running. Tests fill the state by hand, call the
// function under test, and read back state and captured log records.
const pf::Uuid kChannel = test::kQueueChannel;
const SessionScope kConversation = ConversationScope{kChannel};
// The thread id is 64 characters; log fields and observer payloads show only its first eight, as
// "thread:aaaaaaaa".
const SessionScope kThread = ThreadScope{kChannel, std::string(64, 'a')};

// Launches are pushed from the runtime's executor while the test thread polls size(), so both
// sides take the mutex.
struct Recorder {
    std::mutex mutex;
    std::vector<TurnLaunch> launches;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return launches.size();
    }
};

// Takes the recorder by shared pointer so the coroutine frame keeps it alive however long the
// spawned task outlives the call.
boost::asio::awaitable<void> record_launch(std::shared_ptr<Recorder> recorder, TurnLaunch launch) {
    std::lock_guard lock(recorder->mutex);
    recorder->launches.push_back(std::move(launch));
    co_return;
}

class Dispatch : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{1};
    EventQueue queue{DedupMode::Queue, clock};
    HarnessRuntime runtime;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // The lambda copies the shared pointer, so the starter and each launch it records share one
    // Recorder.
    TurnStarter starter = [r = recorder](TurnLaunch l) { return record_launch(r, std::move(l)); };
    // dispatch_batches writes the clock's current time here when it starts a turn; the affinity
    // test checks it equals clock.now().
    pf::Clock::time_point last_dispatch{};
    log::CaptureSink logs;
    // Gives each added event a distinct number.
    std::uint64_t next_id = 1;

    // Each (scope, generation) pair becomes a session id "s-<generation>" plus its generation. The
    // number of scope_sessions entries is the load compared when no agent has affinity.
    PooledAgent agent_at(std::size_t index, std::vector<std::pair<SessionScope, std::uint64_t>> sessions = {}) {
        PooledAgent a{AgentProcess(rt.executor(), clock)};
        a.index = index;
        for (auto& [scope, generation] : sessions) {
            a.session_tables.scope_sessions[scope] = fmt::format("s-{}", generation);
            a.session_tables.session_generations[scope] = generation;
        }
        return a;
    }
    DispatchState state_of(std::vector<AgentSlot> slots) { return new_dispatch_state(rt.executor(), std::move(slots)); }
    void add(const SessionScope& scope) {
        // Moves the clock 1ns before each enqueue, so no two events share a clock instant.
        clock.advance(1ns);
        queue.enqueue_inbound_event({test::numbered_event(next_id++, 0), kChannel, "", "mention", std::nullopt}, scope);
    }
    std::vector<DispatchedTurn> dispatch(DispatchState& state, const std::optional<ObserverFeed>& observer = {}) {
        return dispatch_batches(state, queue, runtime, last_dispatch, observer, starter);
    }
    // Waits for the spawned turn tasks to hand over their launches.
    void wait_launches(std::size_t n) {
        // Polls for up to 3000 × 10 ms = 30 s, stopping early once n launches are recorded; the
        // ASSERT then reports a shortfall.
        for (int i = 0; i < 3000 && recorder->size() < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(recorder->size(), n);
    }
    std::vector<log::Record> claims() { return logs.find("zorv_acp", "agent_claimed"); }
};

// Slot 1 already holds the conversation at generation 5 and carries two sessions, while slot 0 has
// none. The assignment still sends the turn to slot 1. The turn then takes next_generation 7,
// which advances to 8. The agent leaves its slot, empty while the turn runs, and is launched with
// generation 7 and a steer receiver installed.
TEST_F(Dispatch, AffinityWinsOverLoadThenTheLeastLoadedLowestSlot) {
    const SessionScope other = MainScope{kChannel};
    auto state = state_of({});
    state.slots.emplace_back(agent_at(0));
    state.slots.emplace_back(agent_at(1, {{kConversation, 5}, {other, 6}}));
    state.assignments[kConversation] = ScopeAssignment{1, 5};
    state.next_generation = 7;
    add(kConversation);
    auto started = dispatch(state);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].scope, kConversation);
    ASSERT_EQ(claims().size(), 1u);
    EXPECT_EQ(claims()[0].field("agent"), "1");
    EXPECT_EQ(claims()[0].field("affinity_hit"), "true");
    EXPECT_EQ(state.assignments[kConversation], (ScopeAssignment{1, 7}));
    EXPECT_EQ(state.next_generation, 8u);
    EXPECT_FALSE(state.slots[1]);
    EXPECT_EQ(last_dispatch, clock.now());
    wait_launches(1);
    {
        auto& launch = recorder->launches[0];
        EXPECT_EQ(launch.agent.index, 1u);
        EXPECT_EQ(launch.agent.session_tables.session_generations[kConversation], 7u);
        EXPECT_TRUE(launch.agent.process.steer_rx);
        EXPECT_EQ(launch.batch.events.size(), 1u);
        ASSERT_EQ(state.in_flight_turns.size(), 1u);
        const auto& turn = state.in_flight_turns.begin()->second;
        EXPECT_EQ(turn.turn_id, launch.turn_id);
        // 36 characters is the length of a UUID in its hyphenated text form.
        EXPECT_EQ(turn.turn_id.size(), 36u);
        EXPECT_EQ(turn.slot, 1u);
        EXPECT_EQ(turn.scope, kConversation);
        EXPECT_EQ(turn.channel_id, kChannel);
        EXPECT_TRUE(turn.control && turn.steer);
        // Under DedupMode::Queue the turn keeps a copy of its batch for requeueing; compare the
        // Drop mode test, where it is empty.
        ASSERT_TRUE(turn.requeue_batch);
        EXPECT_EQ(turn.requeue_batch->events.size(), 1u);
        // The mailbox holds one request: the second finds it full.
        ASSERT_TRUE(state.in_flight_turns.begin()->second.steer->try_send(SteerRequest{{"a"}, {}}));
        EXPECT_EQ(state.in_flight_turns.begin()->second.steer->try_send(SteerRequest{{"b"}, {}}).error(),
                  pf::TrySendError::Full);
    }
    // The scope is in flight; a second scope goes to the only idle agent.
    add(kConversation);
    add(other);
    EXPECT_EQ(dispatch(state).size(), 1u);
    EXPECT_EQ(claims()[1].field("agent"), "0");
    EXPECT_EQ(claims()[1].field("affinity_hit"), "false");

    // Load: fewer sessions wins; equal loads go to the lower slot.
    struct Case {
        std::size_t sessions0, sessions1;
        const char* expected;
    };
    // Calls take_agent_for_scope with no assignment, so only load decides. With loads of 2 against
    // 1, slot 1 wins. A 1-to-1 tie goes to the lower slot 0, and 0 against 3 picks slot 0.
    for (Case c : {Case{2, 1, "1"}, Case{1, 1, "0"}, Case{0, 3, "0"}}) {
        SCOPED_TRACE(fmt::format("{} against {}", c.sessions0, c.sessions1));
        EventQueue fresh(DedupMode::Queue, clock);
        auto two = state_of({});
        std::vector<std::pair<SessionScope, std::uint64_t>> s0, s1;
        for (std::size_t i = 0; i < c.sessions0; ++i) s0.push_back({ThreadScope{kChannel, std::to_string(i)}, 1});
        for (std::size_t i = 0; i < c.sessions1; ++i) s1.push_back({ThreadScope{kChannel, std::to_string(i)}, 1});
        two.slots.emplace_back(agent_at(0, s0));
        two.slots.emplace_back(agent_at(1, s1));
        auto agent = take_agent_for_scope(two, kConversation);
        ASSERT_TRUE(agent);
        EXPECT_EQ(std::to_string(agent->index), c.expected);
    }
}

// Thread policy: the owner of a thread session is busy, another agent idle.
TEST_F(Dispatch, BusyOwnerHoldsForTenSecondsThenForks) {
    // The process id in the directory name keeps concurrent test processes from sharing a ledger
    // file.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zorv-dispatch-{}", ::getpid());
    std::filesystem::create_directories(dir);
    runtime.session_ledger = load_session_ledger(dir / "ledger.json", clock);
    runtime.session_ledger->record_session(kThread, "sess-1", "agent", "/cwd");
    auto observer = create_observer_feed(clock);

    auto state = state_of({});
    // The owner's slot is empty, and the in-flight turn entry pointing at slot 0 below is what
    // marks it busy rather than respawning.
    state.slots.emplace_back(std::nullopt);  // the owner, out on another turn
    state.slots.emplace_back(agent_at(1));
    state.assignments[kThread] = ScopeAssignment{0, 3};
    state.in_flight_turns[99].slot = 0;
    add(kThread);
    const auto first = clock.now();

    // Dispatching at the start and again 4 s later leaves the batch queued and not in flight. The
    // deadline stays the first attempt + 10 s. The clock then moves 4 s, then 6 s, reaching
    // exactly that deadline.
    for (auto held : {0s, 4s}) {
        SCOPED_TRACE(held.count());
        EXPECT_TRUE(dispatch(state, observer).empty());
        EXPECT_FALSE(queue.is_in_flight(kThread));
        EXPECT_EQ(queue.queued_count(kThread), 1u);
        EXPECT_EQ(earliest_session_deadline(state, kBusyOwnerHoldTimeout), first + 10s);
        clock.advance(held == 0s ? 4s : 6s);
    }
    auto holds = logs.find("zorv_acp", "busy-owner hold — thread session owner busy; awaiting its return");
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[1].field("owner_index"), "0");
    EXPECT_EQ(holds[1].field("scope"), "thread:aaaaaaaa");
    EXPECT_EQ(holds[1].field("held_for_secs"), "4.0");

    // At 10 s the hold has expired, so the batch is handed to idle slot 1 and the hold entry is
    // cleared. The ledger still offers sess-1 for claiming afterwards.
    auto started = dispatch(state, observer);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(claims().back().field("agent"), "1");
    auto forked = logs.find("zorv_acp", "busy-owner hold expired — handing session to an idle worker");
    ASSERT_EQ(forked.size(), 1u);
    EXPECT_EQ(forked[0].field("agent"), "1");
    EXPECT_TRUE(state.owner_holds.empty());
    EXPECT_EQ(runtime.session_ledger->claim_resumable_session(kThread, "agent", "/cwd"), "sess-1");

    std::vector<std::string> events;
    // The observer saw three events with no agent index: two holds at 0.0 and 4.0 seconds, each
    // with the 10-second timeout, then the fork at 10.0.
    for (const auto& e : take_replay_snapshot(observer)) {
        EXPECT_EQ(e.channel_id, kChannel.to_string());
        EXPECT_FALSE(e.agent_index);
        events.push_back(e.kind + " " + pf::json::write_sorted(e.payload));
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(busy_owner_hold {"heldForSecs":0.0,"ownerIndex":0,"scope":"thread:aaaaaaaa","timeoutSecs":10.0})",
                          R"(busy_owner_hold {"heldForSecs":4.0,"ownerIndex":0,"scope":"thread:aaaaaaaa","timeoutSecs":10.0})",
                          R"(busy_owner_hold_forked {"heldForSecs":10.0,"ownerIndex":0,"scope":"thread:aaaaaaaa"})"}));
    wait_launches(1);
    std::filesystem::remove_all(dir);
}

// No hold in two cases, and each is dispatched at once to idle slot 1. A conversation scope gets
// none even while its owner runs a turn. A thread gets none when its owner's slot is empty but no
// in-flight turn names that slot.
TEST_F(Dispatch, NoHoldForAConversationOrAnOwnerAwayWithoutATurn) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zorv-dispatch-nohold-{}", ::getpid());
    std::filesystem::create_directories(dir);
    runtime.session_ledger = load_session_ledger(dir / "ledger.json", clock);
    runtime.session_ledger->record_session(kConversation, "sess-c", "agent", "/cwd");
    struct Case {
        const char* name;
        SessionScope scope;
        bool owner_busy;
    };
    for (const auto& c : {Case{"channel policy, owner busy", kConversation, true},
                          Case{"thread, owner being respawned", kThread, false}}) {
        SCOPED_TRACE(c.name);
        auto state = state_of({});
        state.slots.emplace_back(std::nullopt);
        state.slots.emplace_back(agent_at(1));
        state.assignments[c.scope] = ScopeAssignment{0, 3};
        if (c.owner_busy) state.in_flight_turns[99].slot = 0;
        add(c.scope);
        EXPECT_EQ(dispatch(state).size(), 1u);
        EXPECT_TRUE(state.owner_holds.empty());
    }
    EXPECT_TRUE(logs.find("zorv_acp", "busy-owner hold — thread session owner busy; awaiting its return").empty());
    // After the conversation's turn was dispatched, the ledger no longer offers sess-c for
    // claiming.
    EXPECT_FALSE(runtime.session_ledger->claim_resumable_session(kConversation, "agent", "/cwd"));
    std::filesystem::remove_all(dir);
}

TEST_F(Dispatch, EmptyPoolPutsTheBatchBackAndKeepsItsRetryCount) {
    clock.set_wall_now(pf::Clock::wall_time_point{1'700'000'000s});
    add(kThread);
    // Three failed attempts on the thread scope, each requeued rather than dead-lettered
    // (requeue_failed_batch returns false). Between attempts the clock jumps to the retry
    // deadline.
    for (int i = 0; i < 3; ++i) {
        if (auto d = queue.retry_deadline(kThread)) clock.advance(*d - clock.now());
        ASSERT_FALSE(queue.requeue_failed_batch(*queue.take_next_batch()));
        queue.mark_complete(kThread);
    }
    clock.advance(*queue.retry_deadline(kThread) - clock.now());
    add(kConversation);
    auto state = state_of({});
    state.slots.emplace_back(std::nullopt);
    // The only slot is empty, so no turn starts and the batch that was taken is put back.
    EXPECT_TRUE(dispatch(state).empty());
    auto exhausted = logs.find("zorv_acp", "pool_exhausted");
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_EQ(exhausted[0].field("pending_channels"), "1");  // taken: only the conversation still waits
    EXPECT_EQ(logs.find("zorv_acp", "dispatch_pending")[0].field("dispatched"), "0");
    EXPECT_FALSE(queue.is_in_flight(kThread));
    EXPECT_EQ(queue.queued_count(kThread), 1u);
    // Putting the batch back for an empty pool leaves the attempt count at 3; it is not counted as
    // a failure.
    EXPECT_EQ(queue.retry_attempts(kThread), 3u);
    // Seven more failures requeue; the eighth dead-letters.
    for (int i = 0; i < 7; ++i) {
        // The deadline may already have passed, and advancing by a negative duration is avoided.
        if (auto d = queue.retry_deadline(kThread); d && *d > clock.now()) clock.advance(*d - clock.now());
        auto b = queue.take_next_batch();
        // The conversation's single event is taken and completed once, after which only the
        // thread's batch is left to take.
        if (b->scope != kThread) {  // the conversation's event goes first when it is older
            queue.mark_complete(b->scope);
            b = queue.take_next_batch();
        }
        ASSERT_FALSE(queue.requeue_failed_batch(std::move(*b)));
        queue.mark_complete(kThread);
    }
    clock.advance(*queue.retry_deadline(kThread) - clock.now());
    // Attempts 4 to 10 were requeued, and this eleventh failure is refused (returns true), so the
    // batch is dead-lettered.
    EXPECT_TRUE(queue.requeue_failed_batch(*queue.take_next_batch()));
}

// The agent still holds a receiver from an earlier turn, which dispatch reports as an error and
// replaces. The pending resume for the scope is consumed. Under DedupMode::Drop no requeue copy of
// the batch is kept.
TEST_F(Dispatch, StaleSteerReceiverResumeAndDropMode) {
    runtime.dedup = DedupMode::Drop;
    auto state = state_of({});
    auto agent = agent_at(0);
    auto [stale_tx, stale_rx] = pf::Channel<SteerRequest>::bounded(1);
    agent.process.steer_rx.emplace(std::move(stale_rx));
    state.slots.emplace_back(std::move(agent));
    state.resume_on_dispatch.insert(kConversation);
    add(kConversation);
    EXPECT_EQ(dispatch(state).size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Error, "zorv_acp",
                              "install_steer_rx: previous turn's receiver was not consumed — stacking receivers would "
                              "misroute steer requests across turns"));
    EXPECT_TRUE(state.resume_on_dispatch.empty());
    EXPECT_FALSE(state.in_flight_turns.begin()->second.requeue_batch);
    // The new mailbox is the one installed: the stale sender finds its receiver gone.
    EXPECT_EQ(stale_tx.try_send(SteerRequest{{"x"}, {}}).error(), pf::TrySendError::Closed);
    wait_launches(1);
}

// assign_session_generation returns next_generation and then advances it. At max−1 the
// conversation gets max−1 and the thread gets max. The counter then wraps to 1 and every
// assignment except the one just made is cleared. The conversation's next assignment starts again
// at 1.
TEST(Generations, WrapClearsAssignments) {
    pf::Runtime rt{1};
    auto state = new_dispatch_state(rt.executor(), {});
    state.assignments[kConversation] = ScopeAssignment{2, 9};
    state.next_generation = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(assign_session_generation(state, kConversation, 1), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(assign_session_generation(state, kThread, 0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(state.next_generation, 1u);
    EXPECT_EQ(state.assignments.size(), 1u);
    EXPECT_EQ(state.assignments[kThread], (ScopeAssignment{0, std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_EQ(assign_session_generation(state, kConversation, 1), 1u);
}

// Only an in-flight turn whose scope is exactly equal gets the signal; a turn with no scope and a
// thread with another id are skipped. The first Interrupt consumes the one-shot sender, so the
// later Cancel to the same scope finds nothing to send and returns false.
TEST(ControlSignals, ScopeExactAndAtMostOncePerTurn) {
    log::CaptureSink logs;
    pf::Runtime rt{1};
    auto state = new_dispatch_state(rt.executor(), {});
    auto [tx, rx] = pf::OneShot<ControlSignal>::make();
    state.in_flight_turns[1].scope = kThread;
    state.in_flight_turns[1].control.emplace(std::move(tx));
    state.in_flight_turns[2].scope = std::nullopt;
    EXPECT_FALSE(signal_in_flight_task(state, kConversation, ControlSignal::of(ControlSignalKind::Cancel)));
    EXPECT_FALSE(signal_in_flight_task(state, ThreadScope{kChannel, std::string(64, 'b')},
                                       ControlSignal::of(ControlSignalKind::Cancel)));
    EXPECT_TRUE(signal_in_flight_task(state, kThread, ControlSignal::of(ControlSignalKind::Interrupt)));
    EXPECT_FALSE(signal_in_flight_task(state, kThread, ControlSignal::of(ControlSignalKind::Cancel)));
    EXPECT_EQ(rx.recv_blocking(), ControlSignal::of(ControlSignalKind::Interrupt));
    auto sent = logs.find("zorv_acp", "control signal sent to in-flight task (scope-exact)");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("mode"), "Interrupt");
    EXPECT_EQ(sent[0].field("scope"), "thread:aaaaaaaa");
    EXPECT_EQ(sent[0].field("channel"), kChannel.to_string());
}

TEST_F(Dispatch, ChannelAddressedSignalsOnlyWhenTheChannelHasOneScope) {
    const pf::Uuid other = *pf::Uuid::parse("3f2c1a00-0000-4000-8000-0000000000aa");
    auto state = state_of({});
    state.slots.emplace_back(std::nullopt);
    state.slots.emplace_back(agent_at(1, {{MainScope{other}, 2}}));
    auto [tx, rx] = pf::OneShot<ControlSignal>::make();
    // The one scope seen in the assignments and in a running turn is still one scope.
    state.assignments[kThread] = ScopeAssignment{0, 1};
    state.in_flight_turns[1].scope = kThread;
    state.in_flight_turns[1].channel_id = kChannel;
    state.in_flight_turns[1].control.emplace(std::move(tx));
    // A heartbeat turn has no channel and is never addressed.
    auto [heartbeat_tx, heartbeat_rx] = pf::OneShot<ControlSignal>::make();
    state.in_flight_turns[2].control.emplace(std::move(heartbeat_tx));
    EXPECT_FALSE(channel_has_several_scopes(state, kChannel));
    EXPECT_FALSE(channel_has_several_scopes(state, other));

    // A session of the channel's main timeline held by an agent at home makes the channel ambiguous.
    state.slots[1]->session_tables.scope_sessions[MainScope{kChannel}] = "s-main";
    EXPECT_TRUE(channel_has_several_scopes(state, kChannel));
    EXPECT_FALSE(signal_in_flight_task_for_channel(state, kChannel, ControlSignal::of(ControlSignalKind::Cancel)));
    EXPECT_TRUE(state.in_flight_turns[1].control.has_value());
    state.slots[1]->session_tables.scope_sessions.erase(MainScope{kChannel});

    // A channel with no in-flight turn gets nothing. For kChannel the first signal is delivered
    // and a second finds the sender spent. Turn 2, with no channel, keeps its sender.
    EXPECT_FALSE(signal_in_flight_task_for_channel(state, other, ControlSignal::of(ControlSignalKind::Cancel)));
    EXPECT_TRUE(signal_in_flight_task_for_channel(state, kChannel, ControlSignal::of(ControlSignalKind::Interrupt)));
    EXPECT_FALSE(signal_in_flight_task_for_channel(state, kChannel, ControlSignal::of(ControlSignalKind::Cancel)));
    EXPECT_EQ(rx.recv_blocking(), ControlSignal::of(ControlSignalKind::Interrupt));
    EXPECT_TRUE(state.in_flight_turns[2].control.has_value());
    auto sent = logs.find("zorv_acp", "control signal sent to in-flight task");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("mode"), "Interrupt");
    EXPECT_EQ(sent[0].field("channel"), kChannel.to_string());
}

// A switch is looked up by channel, so a channel held by no agent gives NoSession.
TEST_F(Dispatch, IdleModelSwitchRecordsThePendingSwitchOnTheAgentHoldingTheChannel) {
    const pf::Uuid other = *pf::Uuid::parse("3f2c1a00-0000-4000-8000-0000000000aa");
    auto state = state_of({});
    state.slots.emplace_back(agent_at(0, {{MainScope{other}, 1}}));
    state.slots.emplace_back(agent_at(1, {{kConversation, 2}}));
    state.assignments[kConversation] = ScopeAssignment{1, 2};
    state.owner_holds[kConversation] = clock.now();
    EXPECT_EQ(switch_model_when_idle(state, *pf::Uuid::parse("3f2c1a00-0000-4000-8000-0000000000bb"), "m", {}),
              IdleModelSwitch::NoSession);

    // An agent that reported its models refuses one it does not have, and nothing changes.
    auto models = json::parse(R"({"availableModels":[{"modelId":"gpt-a"}],"currentModelId":"gpt-a"})");
    // Slot 1 now reports its available models, so a model outside that list is refused and leaves
    // the agent's flags and sessions as they were.
    state.slots[1]->captured_config = CapturedSessionConfig{{}, *models, std::nullopt};
    EXPECT_EQ(switch_model_when_idle(state, kChannel, "gpt-b", "r1"), IdleModelSwitch::ModelNotAvailable);
    EXPECT_FALSE(state.slots[1]->model_overridden);
    EXPECT_EQ(state.slots[1]->session_tables.scope_sessions.count(kConversation), 1u);

    // A successful idle switch records the model, override flag and request id on the agent
    // holding the channel. It also drops that agent's session, assignment and hold for the scope
    // and marks the scope to resume on its next dispatch. The other agent's sessions are
    // untouched.
    EXPECT_EQ(switch_model_when_idle(state, kChannel, "gpt-a", "r2"), IdleModelSwitch::Switched);
    const auto& agent = *state.slots[1];
    EXPECT_EQ(agent.desired_model, "gpt-a");
    EXPECT_TRUE(agent.model_overridden);
    EXPECT_EQ(agent.switch_request_id, "r2");
    EXPECT_FALSE(agent.switch_result_pending);
    EXPECT_EQ(agent.session_tables.scope_sessions.count(kConversation), 0u);
    EXPECT_FALSE(state.assignments.contains(kConversation));
    EXPECT_FALSE(state.owner_holds.contains(kConversation));
    EXPECT_TRUE(state.resume_on_dispatch.contains(kConversation));
    EXPECT_EQ(state.slots[0]->session_tables.scope_sessions.size(), 1u);

    // Without model lists the switch is not checked; a second scope of the channel makes it ambiguous.
    state.slots[0]->session_tables.scope_sessions[kConversation] = "s-9";
    EXPECT_EQ(switch_model_when_idle(state, kChannel, "anything", std::nullopt), IdleModelSwitch::Switched);
    EXPECT_EQ(state.slots[0]->desired_model, "anything");
    EXPECT_FALSE(state.slots[0]->switch_request_id);
    // Re-adds the conversation session, since a switch drops it as shown above. Slot 1's thread
    // session gives the channel a second scope, so the switch is refused as SeveralScopes.
    state.slots[0]->session_tables.scope_sessions[kConversation] = "s-10";
    state.slots[1]->session_tables.scope_sessions[kThread] = "s-11";
    EXPECT_EQ(switch_model_when_idle(state, kChannel, "gpt-a", std::nullopt), IdleModelSwitch::SeveralScopes);
}

TEST_F(Dispatch, ScopeInvalidationAndSteerDeliveryRecords) {
    auto state = state_of({});
    state.slots.emplace_back(agent_at(0, {{kThread, 1}}));
    state.slots.emplace_back(std::nullopt);
    state.slots.emplace_back(agent_at(2, {{kThread, 2}, {kConversation, 3}}));
    state.assignments[kThread] = ScopeAssignment{2, 2};
    state.owner_holds[kThread] = clock.now();
    // The thread's session is removed from every present agent: two, since empty slot 1 is
    // skipped. Its assignment and hold are cleared too, and other scopes stay. A second call finds
    // no sessions and returns 0, yet still removes the new assignment.
    EXPECT_EQ(invalidate_scope_sessions(state, kThread), 2u);
    EXPECT_TRUE(state.slots[0]->session_tables.scope_sessions.empty());
    EXPECT_EQ(state.slots[2]->session_tables.scope_sessions.size(), 1u);
    EXPECT_FALSE(state.assignments.contains(kThread));
    EXPECT_FALSE(state.owner_holds.contains(kThread));
    state.assignments[kThread] = ScopeAssignment{0, 4};
    EXPECT_EQ(invalidate_scope_sessions(state, kThread), 0u);
    EXPECT_FALSE(state.assignments.contains(kThread));

    // The running turn the steer went to takes the delivery into its ledger, the newest session
    // winning; another turn of the same scope does not.
    state.in_flight_turns[7].scope = kThread;
    state.in_flight_turns[7].turn_id = "t-7";
    state.in_flight_turns[8].scope = kThread;
    state.in_flight_turns[8].turn_id = "t-8";
    // A delivery is first matched by turn id. Each later record for the same event replaces the
    // session id, so e1 ends at s-new, and turn 8 of the same scope gets nothing.
    EXPECT_TRUE(record_steer_delivery(state, "t-7", kThread, "e1", "s-old"));
    EXPECT_TRUE(record_steer_delivery(state, "t-7", kThread, "e1", "s-new"));
    EXPECT_EQ(state.in_flight_turns[7].delivery_ledger, (std::map<std::string, std::string>{{"e1", "s-new"}}));
    EXPECT_TRUE(state.in_flight_turns[8].delivery_ledger.empty());
    // With the turn gone, the agent still holding that very session records it; a rotated one does not.
    EXPECT_TRUE(record_steer_delivery(state, "t-gone", kConversation, "e2", "s-3"));
    EXPECT_EQ(state.slots[2]->session_tables.delivered_context[kConversation].delivered_events,
              (std::set<std::string>{"e2"}));
    EXPECT_FALSE(record_steer_delivery(state, "t-gone", kConversation, "e3", "s-rotated"));
    EXPECT_FALSE(record_steer_delivery(state, "t-gone", MainScope{kChannel}, "e4", "s-3"));
}

}  // namespace
}  // namespace zorv::acp
