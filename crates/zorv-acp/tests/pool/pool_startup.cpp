// Pool start-up and the background slot tasks against fake agents as real child processes (each with
// a grandchild in its group): agents one after another, a refused spawn, the init limit, a shutdown
// during the wake, a wake nobody takes, and the order of the slot tasks' steps. After each path no
// process of an agent that was given up is left.
#include "support/acp_fixture.hpp"
#include "support/process_group.hpp"

#include <zorv/acp/config/broker_slots.hpp>
#include <zorv/acp/pool/pool_startup.hpp>

#include <zorv/platform/log.hpp>

#include <atomic>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// The process-wide device broker of this test program: it refuses the chosen lease, so that one
// agent of a pool cannot be spawned.
class RefusingBroker final : public LeaseBroker {
public:
    // Counts every lease request, refused ones included, so with agents spawned one after another
    // the Nth spawn attempt is call N.
    std::atomic<int> calls{0};
    std::atomic<int> refuse{-1};  // the call (from 1) refused; 0 refuses every call
    // Increments the counter before reading `refuse`, so the comparison sees this call's own
    // number: with `refuse` at 2 and three agents, agent 0 gets a lease, agent 1 gets none, and
    // agent 2 gets one again.
    std::optional<BrokerLease> issue_lease() override {
        const int n = ++calls;
        const int r = refuse.load();
        if (r == 0 || r == n) return std::nullopt;
        // A granted lease carries two environment entries and an empty callable.
        return BrokerLease({{"ZORV_DEVICE_BROKER_URL", "http://127.0.0.1:9"}, {"ZORV_DEVICE_BROKER_SECRET", "s"}}, [] {});
    }
};

// The function-local static installs the broker once for the whole test program, and every later
// call returns that same object. Its counters therefore outlive a single test, which is why the
// fixture resets them and a test that refuses leases must restore `refuse` itself.
RefusingBroker& device_broker() {
    static const std::shared_ptr<RefusingBroker> broker = [] {
        auto b = std::make_shared<RefusingBroker>();
        set_process_device_broker(b);
        return b;
    }();
    return *broker;
}

// A task whose result can only be moved, started so that the test can move the clock meanwhile.
template <class T>
class MovingTask {
public:
    // The coroutine lambda takes the result cell and the operation as parameters, not captures,
    // because parameters are moved into the coroutine frame and outlive the lambda temporary. The
    // shared cell lets the task write the value that this object later hands out.
    MovingTask(pf::Runtime& rt, asio::awaitable<T> op) : out_(std::make_shared<std::optional<T>>()) {
        task_ = pf::spawn(rt.executor(), [](std::shared_ptr<std::optional<T>> out, asio::awaitable<T> op) -> asio::awaitable<void> {
            out->emplace(co_await std::move(op));
        }(out_, std::move(op)));
    }
    bool finished() const { return task_.finished(); }
    // Blocks until the task ends, then moves the value out. Call it only once, and only when the
    // operation produced a value.
    T finish() {
        testing::finish(task_);
        return std::move(**out_);
    }

private:
    std::shared_ptr<std::optional<T>> out_;
    pf::JoinHandle<void> task_;
};

// Both scenarios give the agent a grandchild in its process group, so the group checks also cover
// a second process. `kSilent` additionally keeps the agent from answering initialize, which leaves
// the start waiting on the init limit.
constexpr std::string_view kAnswers = R"({"grandchild": {"seconds": 60}})";
constexpr std::string_view kSilent = R"({"grandchild": {"seconds": 60}, "initialize": {"silent": true}})";

class PoolInit : public ::testing::Test {
protected:
    // Timers on this clock fire only when the test advances it, so the init limit and the respawn
    // delays run under the test's control.
    pf::ManualClock clock;
    pf::Runtime rt{2};
    TempDir dir;
    // The fake agent writes one JSON record per event into this file, and `records` and
    // `started_groups` read them back.
    std::string log_path = (dir.path() / "agent.log").string();
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Info)};

    // Each test starts with a fresh broker count and no refused call, because the broker is shared
    // by the whole program.
    PoolInit() {
        device_broker().calls = 0;
        device_broker().refuse = -1;
    }

    // Agents of the launch follow `scenarios` in the order they start.
    AgentLaunch launch(std::uint32_t agents, std::vector<std::string_view> scenarios,
                       std::string program = kFakeAgent) {
        // Joins the scenarios with commas into the body of a JSON array; `{kAnswers, kSilent}`
        // becomes their two objects separated by one comma.
        std::string list;
        for (auto s : scenarios) list += (list.empty() ? "" : ",") + std::string(s);
        // The counter file counts actual starts, and each start takes the scenario at that
        // position. An agent whose spawn is refused never starts, so it takes no scenario from the
        // list.
        const std::string scenario = R"({"perStart": {"counter": ")" + (dir.path() / "starts").string() +
                                     R"(", "scenarios": [)" + list + "]}}";
        AgentLaunch l;
        l.agent_command = std::move(program);
        // The counter path lives in the temp dir, which is why the looping tests delete it to
        // count again from the first scenario.
        l.agent_env = {{"FAKE_ACP_SCENARIO", dir.file("scenario.json", scenario)}, {"FAKE_ACP_LOG", log_path}};
        l.agents = agents;
        l.model = "m-1";
        l.effort_level = "high";
        return l;
    }
    std::vector<json::value> records(std::string_view event) const {
        std::vector<json::value> out;
        for (auto& r : read_log(log_path))
            if (r.at("event").as_string() == event) out.push_back(r);
        return out;
    }
    std::vector<pid_t> started_groups() const {
        std::vector<pid_t> out;
        // Each "start" record carries the agent's process group id, and these are the groups later
        // checked to be gone.
        for (const auto& r : records("start")) out.push_back(static_cast<pid_t>(r.at("pgid").to_number<std::int64_t>()));
        return out;
    }
    // Waits (in real time) until `n` agents have started and each has its grandchild.
    void wait_started(std::size_t n) const {
        // Polls every 2 ms for up to 30 s of real time, also waiting for the grandchild records so
        // that a group check cannot run before the grandchild exists. The assertion then catches
        // both a timeout and more starts than expected.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while ((records("start").size() < n || records("grandchild").size() < n) &&
               std::chrono::steady_clock::now() < until)
            ::usleep(2000);
        ASSERT_EQ(records("start").size(), n);
    }
    void expect_groups_gone(const std::vector<pid_t>& groups) const {
        // Each group gets its own 30-second wait.
        for (pid_t g : groups) EXPECT_TRUE(group_gone_within(g, 30s)) << "process group " << g << " still runs";
    }
    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.level == level && r.target == "zorv_acp") out.push_back(r.message);
        return out;
    }
};

TEST_F(PoolInit, AnAgentThatCannotSpawnLeavesItsSlotEmpty) {
    // The second lease request is refused, so agent 1 never runs.
    device_broker().refuse = 2;
    const std::string_view serverinfo =
        R"({"grandchild": {"seconds": 60}, "initialize": {"result": {"protocolVersion": "2", "serverInfo": {"name": "Srv"}}}})";
    // Agent 0 is the first start and takes `kAnswers`. Agent 2 is the second start because agent 1
    // never started, so it takes the serverinfo scenario.
    auto pool = run_moving(rt, initialize_pool(rt.executor(), launch(3, {kAnswers, serverinfo}), std::nullopt, clock));
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    ASSERT_EQ(pool->slots.size(), 3u);
    ASSERT_TRUE(pool->slots[0] && pool->slots[2]);
    EXPECT_FALSE(pool->slots[1]);
    EXPECT_EQ(pool->slots[0]->index, 0u);
    EXPECT_EQ(pool->slots[0]->protocol_version, 2u);
    EXPECT_EQ(pool->slots[0]->desired_model, "m-1");
    EXPECT_EQ(pool->slots[0]->startup_effort, "high");
    EXPECT_EQ(pool->slots[2]->index, 2u);
    // The slot stores the name lower-cased, while the log keeps the agent's spelling.
    EXPECT_EQ(pool->slots[2]->name, "srv");
    EXPECT_EQ(pool->slots[2]->protocol_version, 1u);  // a string is no version
    EXPECT_EQ(pool->slots[2]->process.agent_index, 2u);
    EXPECT_EQ(records("start").size(), 2u);  // the refused one never ran

    const auto errors = messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("agent failed to spawn: ")) << errors[0];
    const auto refused = logs.records();
    const auto it = std::ranges::find_if(refused, [](const log::Record& r) { return r.level == log::Level::Error; });
    // The first Error record belongs to agent 1, the refused one.
    EXPECT_EQ(it->field("agent"), "1");
    EXPECT_EQ(messages(log::Level::Warn), std::vector<std::string>{"started 2/3 agents — continuing with reduced pool"});
    const auto infos = messages(log::Level::Info);
    EXPECT_EQ(infos.back(), "agent_pool_ready agents=2");
    const auto named = logs.find("zorv_acp", "agent initialized");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[1].field("agent"), "2");
    EXPECT_EQ(named[1].field("name"), "Srv");  // as the agent gave it
    EXPECT_EQ(named[1].field("steering_supported"), "false");

    // The groups are read from the agent log before teardown, so every started agent and its
    // grandchild is checked afterwards.
    const auto groups = started_groups();
    run(rt, tear_down_dispatch_state(*pool));
    expect_groups_gone(groups);
}

TEST_F(PoolInit, EveryAgentFailingFailsThePool) {
    // Every lease is refused, so none of the three agents spawns, each failure is logged, and no
    // ready message appears.
    device_broker().refuse = 0;
    auto pool = run_moving(rt, initialize_pool(rt.executor(), launch(3, {kAnswers}), std::nullopt, clock));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().message, "all 3 agents failed to start — cannot continue");
    EXPECT_EQ(messages(log::Level::Error).size(), 3u);
    EXPECT_TRUE(logs.find("zorv_acp", "agent_pool_ready agents=0").empty());
}

TEST_F(PoolInit, ASilentAgentHitsTheInitLimitAndIsKilled) {
    // The task keeps a reference to this launch, so it must stay alive until `task.finish()`
    // returns.
    const AgentLaunch two = launch(2, {kSilent, kAnswers});  // borrowed by the task
    MovingTask task(rt, initialize_pool(rt.executor(), two, std::nullopt, clock));
    // Agents start one after another, so only agent 0 runs while it is still waiting on its init.
    wait_started(1);
    const pid_t silent = started_groups()[0];
    // 59 s are not enough; the 60th second is.
    advance_when_waiting(clock, 2, 59s);
    // Real time for the runtime to react had the limit fired too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(task.finished());
    EXPECT_EQ(records("start").size(), 1u);
    // The 60th second reaches the limit: the silent agent is killed, and agent 1 then starts and
    // finishes its handshake without further clock moves.
    clock.advance(1s);
    auto pool = task.finish();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_FALSE(pool->slots[0]);
    EXPECT_TRUE(pool->slots[1]);
    EXPECT_EQ(messages(log::Level::Error), std::vector<std::string>{"agent timed out during init (60s)"});
    EXPECT_TRUE(group_gone_within(silent, 30s));

    const auto groups = started_groups();
    run(rt, tear_down_dispatch_state(*pool));
    expect_groups_gone(groups);
}

TEST_F(PoolInit, AShutdownDuringTheWakeKillsEveryAgentStarted) {
    // The signal starts at false, and sending true requests a shutdown.
    auto [stop_tx, stop_rx] = ShutdownSignal::make(false);
    auto [wake_tx, wake_rx] = PoolWakeChannel::bounded(1);
    // Agent 0 answers and agent 1 stays silent, so the start stalls on agent 1's init. Attempt 7
    // must come back unchanged in the result.
    auto task = start(rt, pool_wake_task(rt.executor(), launch(3, {kAnswers, kSilent, kAnswers}), stop_rx,
                                         std::move(wake_tx), 7, clock));
    wait_started(2);
    // Two timers confirm that the task is waiting when the shutdown arrives.
    ASSERT_TRUE(clock.wait_for_timers(2));
    // Shutting down while agent 1 is initializing must deliver a string outcome, leave agent 2
    // unspawned, and kill both started groups.
    stop_tx.send(true);
    finish(task);
    auto woke = wake_rx.try_recv();
    ASSERT_TRUE(woke.has_value());
    EXPECT_EQ(woke->attempt, 7u);
    ASSERT_TRUE(std::holds_alternative<std::string>(woke->outcome));
    EXPECT_EQ(std::get<std::string>(woke->outcome), "pool initialization cancelled by shutdown");
    EXPECT_EQ(records("start").size(), 2u);  // agent 2 never spawned
    expect_groups_gone(started_groups());
}

TEST_F(PoolInit, AShutdownSenderThatGoesAwayCountsAsAShutdown) {
    auto [stop_tx, stop_rx] = ShutdownSignal::make(false);
    const AgentLaunch one = launch(1, {kSilent});
    MovingTask pool(rt, initialize_pool(rt.executor(), one, stop_rx, clock));
    wait_started(1);
    ASSERT_TRUE(clock.wait_for_timers(2));
    { auto gone = std::move(stop_tx); }
    auto r = pool.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "pool initialization cancelled by shutdown");
    expect_groups_gone(started_groups());
}

TEST_F(PoolInit, AWakeHandsItsPoolToTheMainLoop) {
    auto [stop_tx, stop_rx] = ShutdownSignal::make(false);
    auto [wake_tx, wake_rx] = PoolWakeChannel::bounded(1);
    // Both agents answer, so the task completes without clock moves, and its outcome carries the
    // initialized pool.
    run(rt, pool_wake_task(rt.executor(), launch(2, {kAnswers}), stop_rx, std::move(wake_tx), 4, clock));
    auto woke = wake_rx.try_recv();
    ASSERT_TRUE(woke.has_value());
    EXPECT_EQ(woke->attempt, 4u);
    auto* pool = std::get_if<DispatchState>(&woke->outcome);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->slots.size(), 2u);
    EXPECT_TRUE(pool->slots[0] && pool->slots[1]);
    const auto groups = started_groups();
    run(rt, tear_down_dispatch_state(*pool));
    expect_groups_gone(groups);
}

TEST_F(PoolInit, AWakeNobodyTakesKillsItsAgents) {
    // The main loop gone before the result is ready, and gone while the task waits for room.
    for (bool queue_full : {false, true}) {
        SCOPED_TRACE(queue_full ? "waiting for room" : "closed");
        // Resets the agent log and the start counter so each pass counts from the first scenario.
        std::filesystem::remove(log_path);
        std::filesystem::remove(dir.path() / "starts");
        auto [stop_tx, stop_rx] = ShutdownSignal::make(false);
        auto [wake_tx, wake_rx] = PoolWakeChannel::bounded(1);
        // Held in an optional so the receiver can be dropped at a chosen moment.
        std::optional<PoolWakeChannel::Receiver> receiver(std::move(wake_rx));
        // With a full queue, the single slot is taken by a stale result, so the task's send has to
        // wait for room. Otherwise the receiver goes away at once, and the channel is already
        // closed when the result is ready.
        if (queue_full) {
            PoolWakeResult stale{1, std::string("an earlier attempt")};
            ASSERT_TRUE(wake_tx.try_send(std::move(stale)).has_value());
        } else {
            receiver.reset();
        }
        auto task = start(rt, pool_wake_task(rt.executor(), launch(2, {kAnswers}), stop_rx, std::move(wake_tx), 2, clock));
        wait_started(2);
        if (queue_full) {
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(task.finished()) << "the task stopped waiting for room";
        }
        // Dropping the receiver closes the channel, and the task must then give up its pool and
        // kill both agents.
        receiver.reset();
        finish(task);
        expect_groups_gone(started_groups());
    }
}

TEST_F(PoolInit, AFailureAtEachStepOfTheHandshakeCostsOnlyThatAgent) {
    // The handshake is two steps for the agent: the request read and the answer written.
    for (const char* action : {"exit", "close_stdout", "stall", "garbage"}) {
        for (int step = 1; step <= 2; ++step) {
            SCOPED_TRACE(std::string(action) + " at " + std::to_string(step));
            std::filesystem::remove(log_path);
            std::filesystem::remove(dir.path() / "starts");
            logs.clear();
            // Only the first start fails, and the second start answers normally and fills slot 1.
            const std::string failing = R"({"grandchild": {"seconds": 60}, "failAt": {"step": )" + std::to_string(step) +
                                        R"(, "action": ")" + action + "\"}}";
            const AgentLaunch two = launch(2, {failing, kAnswers});
            MovingTask task(rt, initialize_pool(rt.executor(), two, std::nullopt, clock));
            // Only a stall needs the clock; the other actions end the handshake on their own.
            if (std::string_view(action) == "stall") {
                // A stalled agent is given up at the init limit, which only it is waiting on.
                wait_started(1);
                advance_when_waiting(clock, 2, 60s);
            }
            // A 20-second real-time cap turns a hang into a failed assertion instead of a stuck
            // test.
            const auto cap = std::chrono::steady_clock::now() + 20s;
            while (!task.finished() && std::chrono::steady_clock::now() < cap) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(task.finished()) << "the pool start hangs";
            auto pool = task.finish();
            ASSERT_TRUE(pool.has_value()) << pool.error().message;
            EXPECT_FALSE(pool->slots[0]);
            EXPECT_TRUE(pool->slots[1]);
            const auto errors = messages(log::Level::Error);
            ASSERT_EQ(errors.size(), 1u);
            // A stall ends at the init limit, while the other actions end as initialize errors.
            EXPECT_TRUE(errors[0].starts_with("agent initialize failed: ") || errors[0] == "agent timed out during init (60s)")
                << errors[0];
            const auto groups = started_groups();
            run(rt, tear_down_dispatch_state(*pool));
            expect_groups_gone(groups);
        }
    }
}

class SlotTasks : public PoolInit {
protected:
    // The ledger file lives in the base fixture's temp dir and uses the same manual clock.
    std::shared_ptr<SessionLedger> ledger = load_session_ledger(dir.path() / "ledger.json", clock);
    SessionScope scope = ConversationScope{*pf::Uuid::parse("11111111-2222-4333-8444-555555555555")};
    AgentLaunch one = launch(1, {kAnswers});

    // Records "s-1" for the scope, so `reported` turns true once the lost-session report has
    // removed it.
    SlotTasks() { ledger->record_session(scope, "s-1", "fake_acp_agent", "/w"); }
    // Reported twice as failed, the session leaves the ledger: the report is visible.
    std::vector<LostSession> lost() const { return {{"s-1", scope, true}, {"s-1", scope, true}}; }
    // True once the ledger no longer holds a session for the scope.
    bool reported() const { return !ledger->ledger_entry_session(scope).has_value(); }
    PooledAgent running_agent(std::size_t slot) {
        // Spawns and initializes one agent directly for the slot. Any failure is thrown, so the
        // test stops before it runs.
        auto agent = run_moving(rt, start_slot_agent(rt.executor(), one, slot, clock));
        if (!agent) throw std::runtime_error(agent.error().message);
        wait_started(1);
        return std::move(*agent);
    }
    // The replacement that came back, killed at the end of the test.
    void expect_replacement(RespawnChannel::Receiver& rx, std::size_t slot) {
        // Non-blocking, so call it only after the task has finished.
        auto r = rx.try_recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->slot, slot);
        ASSERT_TRUE(r->result.has_value()) << r->result.error().message;
        EXPECT_EQ(r->result->index, slot);
        EXPECT_EQ(r->result->process.agent_index, slot);
        EXPECT_EQ(r->result->desired_model, "m-1");
        // The replacement is killed so that the final group check can pass.
        run(rt, kill_agent_process(r->result->process));
    }
};

TEST_F(SlotTasks, ReinitializeKillsReportsWaitsThenSpawns) {
    PooledAgent old = running_agent(1);
    auto [tx, rx] = new_respawn_channel(2);
    // `RespawnResultGuard(tx, 1)` ties the result to slot 1, and the 10-second delay separates the
    // kill and the report from the new spawn.
    auto task = start(rt, reinitialize_slot(rt.executor(), std::move(old), lost(), ledger, 10s, one, RespawnResultGuard(tx, 1), clock));
    // Waiting out the delay: the old agent is gone and reported, no new one started yet.
    ASSERT_TRUE(clock.wait_for_timers(1));
    EXPECT_TRUE(group_gone_within(started_groups()[0], 30s));
    EXPECT_TRUE(reported());
    EXPECT_EQ(records("start").size(), 1u);
    EXPECT_FALSE(rx.try_recv().has_value());
    // Passing the delay lets the second start happen and its result reach the channel.
    clock.advance(10s);
    finish(task);
    EXPECT_EQ(records("start").size(), 2u);
    expect_replacement(rx, 1);
    expect_groups_gone(started_groups());
}

TEST_F(SlotTasks, WithoutADelayTheReplacementStartsAtOnce) {
    PooledAgent old = running_agent(0);
    auto [tx, rx] = new_respawn_channel(1);
    // With a zero delay the whole sequence completes under `run` without touching the clock.
    run(rt, reinitialize_slot(rt.executor(), std::move(old), lost(), ledger, Duration::zero(), one, RespawnResultGuard(tx, 0), clock));
    EXPECT_TRUE(reported());
    expect_replacement(rx, 0);
    expect_groups_gone(started_groups());
}

TEST_F(SlotTasks, RespawnAfterPanicReportsOnlyAfterItsDelay) {
    auto [tx, rx] = new_respawn_channel(1);
    // There is no old agent to kill, and unlike a reinitialize the lost sessions are reported only
    // after the delay.
    auto task = start(rt, respawn_after_panic(rt.executor(), lost(), ledger, 10s, one, RespawnResultGuard(tx, 0), clock));
    ASSERT_TRUE(clock.wait_for_timers(1));
    // Real time in which an early report or spawn would have shown up.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(reported());
    EXPECT_TRUE(records("start").empty());
    clock.advance(10s);
    finish(task);
    EXPECT_TRUE(reported());
    expect_replacement(rx, 0);
    expect_groups_gone(started_groups());
}

TEST_F(SlotTasks, RetireKillsAndReportsAndARefillReportsItsFailure) {
    PooledAgent old = running_agent(0);
    // Retiring kills the agent and reports its sessions, but requests no replacement.
    run(rt, retire_slot_agent(std::move(old), lost(), ledger));
    EXPECT_TRUE(reported());
    expect_groups_gone(started_groups());

    // Every lease is refused, so the refill cannot spawn and must send back an error for slot 2.
    device_broker().refuse = 0;
    auto [tx, rx] = new_respawn_channel(1);
    run(rt, refill_slot(rt.executor(), one, RespawnResultGuard(tx, 2), clock));
    // The broker is the whole test program's: later tests of other fixtures spawn agents too.
    device_broker().refuse = -1;
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->slot, 2u);
    ASSERT_FALSE(r->result.has_value());
    EXPECT_TRUE(r->result.error().message.starts_with("failed to spawn agent: ")) << r->result.error().message;
}

}  // namespace
}  // namespace zorv::acp
