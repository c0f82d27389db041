// Agent supervision: the circuit breaker's decisions and jittered delays on a manual clock, a lost
// agent replaced (or retired) with its tree killed, respawn results received into their slots, the
// refill of empty slots, and the guard that answers for a respawn task that never sent its result.
#include "service/outcome_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace testing;
namespace rd = respawn_decision;

class SupervisionTest : public OutcomeRig {
protected:
    std::optional<pf::Clock::duration> backoff(const RespawnDecision& d) {
        if (const auto* b = std::get_if<rd::Backoff>(&d)) return b->delay;
        return std::nullopt;
    }
    void set_fraction(std::chrono::nanoseconds fraction) {
        const auto whole = std::chrono::floor<std::chrono::seconds>(clock.wall_now());
        clock.set_wall_now(whole + std::chrono::duration_cast<pf::Clock::wall_time_point::duration>(fraction));
    }
};

TEST_F(SupervisionTest, TheCircuitBacksOffOpensProbesAndReopens) {
    // The delays after the first and second failure in 60 s, by the wall clock's sub-second fraction.
    struct Jitter {
        std::chrono::nanoseconds fraction;
        std::chrono::nanoseconds first, second;
    };
    const Jitter jitters[] = {
        {0ns, 800ms, 1600ms},
        {500ms, 1000ms, 2000ms},
        {999'999'999ns, 1200ms, 2'399'999'999ns},  // rounded to the nearest nanosecond
    };
    for (const auto& j : jitters) {
        SCOPED_TRACE(j.fraction.count());
        AgentCircuit c;
        set_fraction(j.fraction);
        EXPECT_EQ(backoff(record_agent_failure(c, clock)), j.first);
        clock.advance(10s);
        set_fraction(j.fraction);
        EXPECT_EQ(backoff(record_agent_failure(c, clock)), j.second);
    }

    AgentCircuit c;
    ASSERT_TRUE(backoff(record_agent_failure(c, clock)));
    ASSERT_TRUE(backoff(record_agent_failure(c, clock)));
    clock.advance(59s);
    // The third within 60 s opens it for 300 s.
    EXPECT_TRUE(std::holds_alternative<rd::Open>(record_agent_failure(c, clock)));
    EXPECT_EQ(c.open_until, clock.now() + 300s);
    // A failure while open is not recorded.
    const auto failures = c.failures;
    clock.advance(299s);
    EXPECT_TRUE(std::holds_alternative<rd::Open>(record_agent_failure(c, clock)));
    EXPECT_EQ(c.failures, failures);
    // After the 300 s: a probe, and one more failure within 60 s opens it again at once.
    clock.advance(1s);
    EXPECT_TRUE(std::holds_alternative<rd::HalfOpen>(record_agent_failure(c, clock)));
    EXPECT_EQ(c.failures, (std::vector<pf::Clock::time_point>{clock.now(), clock.now()}));
    EXPECT_FALSE(c.open_until);
    clock.advance(30s);
    EXPECT_TRUE(std::holds_alternative<rd::Open>(record_agent_failure(c, clock)));
    EXPECT_EQ(c.open_until, clock.now() + 300s);

    // Failures 60 s apart never open it; each gets the first backoff.
    AgentCircuit spaced;
    set_fraction(0ns);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(backoff(record_agent_failure(spaced, clock)), 800ms);
        clock.advance(60s);
    }

    // A wall clock before 1970 gives no jitter.
    AgentCircuit early;
    clock.set_wall_now(pf::Clock::wall_time_point(-1500ms));
    EXPECT_EQ(backoff(record_agent_failure(early, clock)), 800ms);
    EXPECT_EQ(backoff(record_agent_failure(early, clock)), 1600ms);
}

TEST_F(SupervisionTest, ALostAgentIsReplacedAfterItsBackoffOrRetiredWhileOpen) {
    PooledAgent old = agent(0);
    const pid_t old_group = old.process.child->pid();
    EXPECT_TRUE(replace_agent(std::move(old), config, circuits[0], respawn.first, background, observer, {}, clock));
    EXPECT_TRUE(circuits[0].respawn_pending);
    ASSERT_EQ(records("respawn backoff").size(), 1u);
    EXPECT_EQ(records("respawn backoff")[0].field("delay_ms"), "800");
    EXPECT_TRUE(group_gone_within(old_group, 30s)) << "the old agent outlived its replacement's start";

    auto result = next_respawn();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->result.has_value()) << result->result.error().message;
    result->result->desired_model.reset();
    receive_respawn_result(dispatch, circuits, config, std::move(*result), clock);
    EXPECT_FALSE(circuits[0].respawn_pending);
    ASSERT_TRUE(dispatch.slots[0]);
    EXPECT_EQ(dispatch.slots[0]->desired_model, config.model);
    EXPECT_EQ(records("respawn complete").size(), 1u);

    // Open: no respawn, the agent is still killed.
    circuits[1].open_until = clock.now() + 300s;
    PooledAgent doomed = agent(1);
    const pid_t doomed_group = doomed.process.child->pid();
    EXPECT_FALSE(replace_agent(std::move(doomed), config, circuits[1], respawn.first, background, observer, {}, clock));
    EXPECT_EQ(records("circuit open — not respawning").size(), 1u);
    EXPECT_FALSE(circuits[1].respawn_pending);
    EXPECT_TRUE(group_gone_within(doomed_group, 30s));
}

TEST_F(SupervisionTest, AFailedRespawnReopensAndTheRefillProbesAfterIt) {
    circuits[1].respawn_pending = true;
    receive_respawn_result(dispatch, circuits, config, RespawnResult{pf::fail("spawn refused"), 1}, clock);
    EXPECT_FALSE(circuits[1].respawn_pending);
    EXPECT_EQ(circuits[1].open_until, clock.now() + 300s);
    EXPECT_EQ(records("respawn failed: spawn refused — circuit re-opened").size(), 1u);

    // Slot 0 is out on a turn, then waits for a respawn; slot 1 is open: nothing starts.
    dispatch.in_flight_turns[5].slot = 0;
    refill_empty_slots(dispatch, circuits, config, respawn.first, background, observer, clock);
    dispatch.in_flight_turns.clear();
    circuits[0].respawn_pending = true;
    clock.advance(299s);
    refill_empty_slots(dispatch, circuits, config, respawn.first, background, observer, clock);
    EXPECT_TRUE(background.empty());
    EXPECT_TRUE(records("slot refill: spawning background respawn").empty());

    // Once the circuit's time is up, the slot is probed.
    clock.advance(1s);
    refill_empty_slots(dispatch, circuits, config, respawn.first, background, observer, clock);
    EXPECT_TRUE(circuits[1].respawn_pending);
    EXPECT_FALSE(circuits[1].open_until);
    EXPECT_EQ(circuits[1].failures, (std::vector<pf::Clock::time_point>{clock.now(), clock.now()}));
    ASSERT_EQ(records("slot refill: spawning background respawn").size(), 1u);
    EXPECT_EQ(records("slot refill: spawning background respawn")[0].field("agent"), "1");
    auto result = next_respawn();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->slot, 1u);
    receive_respawn_result(dispatch, circuits, config, std::move(*result), clock);
    EXPECT_TRUE(dispatch.slots[1]);
    EXPECT_FALSE(circuits[1].respawn_pending);
}

TEST_F(SupervisionTest, ARespawnThatFailsAtAnyStepOfTheHandshakeReopensTheCircuit) {
    for (const char* action : {"exit", "close_stdout", "stall", "garbage"}) {
        for (int step = 1; step <= 2; ++step) {
            SCOPED_TRACE(std::string(action) + " at " + std::to_string(step));
            logs.clear();
            const std::string scenario = R"({"grandchild": {"seconds": 300}, "failAt": {"step": )" +
                                         std::to_string(step) + R"(, "action": ")" + action + "\"}}";
            for (auto& [name, value] : config.agent_env)
                if (name == "FAKE_ACP_SCENARIO") value = rig.dir.file("failing.json", scenario);
            circuits = std::vector<AgentCircuit>(2);
            dispatch.slots[0].emplace(agent(0));  // only slot 1 is refilled
            refill_empty_slots(dispatch, circuits, config, respawn.first, background, observer, clock);
            auto result = next_respawn(1s);
            ASSERT_TRUE(result) << "the respawn hangs";
            EXPECT_EQ(result->slot, 1u);
            ASSERT_FALSE(result->result.has_value());
            receive_respawn_result(dispatch, circuits, config, std::move(*result), clock);
            EXPECT_EQ(circuits[1].open_until, clock.now() + 300s);
            EXPECT_FALSE(circuits[1].respawn_pending);
            const auto all = logs.records();
            EXPECT_EQ(std::ranges::count_if(all, [](const auto& r) { return r.message.starts_with("respawn failed: "); }), 1);
            run(rt, kill_agent_process(dispatch.slots[0]->process));
            dispatch.slots[0].reset();
            run(rt, background.join_all());
            EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids())) << "a failed respawn left a process";
        }
    }
}

TEST_F(SupervisionTest, TheGuardAnswersForATaskThatNeverSent) {
    const std::string released = "respawn task exited without sending result — sending failure";
    // A task that throws, and one that is aborted, before sending.
    background.spawn([](RespawnResultGuard) -> asio::awaitable<void> {
        throw std::runtime_error("spawn code broke");
        co_return;
    }(RespawnResultGuard(respawn.first, 0)));
    const std::uint64_t waiting = background.spawn(
        [](RespawnResultGuard, pf::Clock& c) -> asio::awaitable<void> { co_await pf::sleep_for(c, 24h); }(
            RespawnResultGuard(respawn.first, 1), clock));
    background.cancel(waiting);
    run(rt, background.join_all());
    std::vector<std::size_t> slots;
    while (auto r = respawn.second.try_recv()) {
        ASSERT_FALSE(r->result.has_value());
        EXPECT_EQ(r->result.error().message, "respawn task panicked or was cancelled");
        slots.push_back(r->slot);
    }
    std::ranges::sort(slots);
    EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(records(released).size(), 2u);

    // A sent result releases nothing; a refused one is logged, then the failure is tried once more.
    auto [one_tx, one_rx] = new_respawn_channel(1);
    logs.clear();
    send_respawn_result(RespawnResultGuard(one_tx, 0), pf::fail("first"));
    EXPECT_TRUE(records(released).empty());
    send_respawn_result(RespawnResultGuard(one_tx, 1), pf::fail("second"));
    EXPECT_EQ(records("respawn result channel full or closed: no available capacity").size(), 1u);
    EXPECT_EQ(records(released).size(), 1u);
    auto kept = one_rx.try_recv();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->result.error().message, "first");
    EXPECT_FALSE(one_rx.try_recv());
}

}  // namespace
}  // namespace zorv::acp
