// The lazy pool's wake lifecycle: the retry delays, the rejection of stale results, a real wake
// task bringing a pool of fake agents up (and a stale pool's agents killed), failed wakes retried
// on their schedule, and a wake task that died.
#include "service/idle_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace idle_test;
namespace lc = pool_lifecycle;

// Attempts 0 and 1 both wait 5 s, and from then on the delay doubles per attempt: attempt 6 waits
// 160 s. Attempt 7 would be 320 s, so it is capped at 300 s. Attempts 64, 65 and the largest
// uint32 check that the cap holds however far the doubling would shift.
TEST(WakeRetryDelay, DoublesFromFiveSecondsUpToFiveMinutes) {
    const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 5},   {1, 5},   {2, 10},  {3, 20},  {4, 40},
                                                            {5, 80},  {6, 160}, {7, 300}, {8, 300}, {64, 300},
                                                            {65, 300}, {std::numeric_limits<std::uint32_t>::max(), 300}};
    for (const auto& [attempt, seconds] : cases) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(wake_retry_delay(attempt).count(), seconds);
    }
}

// An empty optional means the result was applied. Otherwise the returned error says why it was
// refused, and the lifecycle is left as it was.
TEST(ApplyWakeResult, TakesOnlyTheResultOfTheAttemptUnderWay) {
    platform::ManualClock clock;
    const auto now = clock.now();
    PoolLifecycle lifecycle = lc::Lazy{};
    // A Lazy pool is not waking, so any result is refused and the state stays Lazy.
    EXPECT_EQ(apply_wake_result(lifecycle, 1, std::string("x"), now), kWakeNotWaking);
    EXPECT_TRUE(std::holds_alternative<lc::Lazy>(lifecycle));

    lifecycle = lc::Waking{3};
    // Attempt 2 does not match the attempt 3 under way, so the result is refused and the state
    // stays Waking.
    EXPECT_EQ(apply_wake_result(lifecycle, 2, std::string("x"), now), kWakeAttemptMismatch);
    ASSERT_TRUE(std::holds_alternative<lc::Waking>(lifecycle));

    // The matching attempt's error is applied, and the state turns to Failed with that error and
    // attempt number.
    EXPECT_EQ(apply_wake_result(lifecycle, 3, std::string("boom"), now), std::nullopt);
    const auto* failed = std::get_if<lc::Failed>(&lifecycle);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, "boom");
    EXPECT_EQ(failed->attempt, 3u);
    // The retry time is now plus the delay for attempt 3, which is 20 s.
    EXPECT_EQ(failed->retry_at, now + 20s);
    // A Failed state is not waking, so a repeated result for the same attempt is refused.
    EXPECT_EQ(apply_wake_result(lifecycle, 3, std::string("again"), now), kWakeNotWaking);

    // No attempt while the retry time is still ahead, even by one second. At the retry time, the
    // next attempt is number 4.
    EXPECT_EQ(next_wake_attempt(lifecycle, now + 19s), std::nullopt);
    EXPECT_EQ(next_wake_attempt(lifecycle, now + 20s), 4u);
    // A Lazy pool starts at attempt 1. A wake already under way yields none.
    EXPECT_EQ(next_wake_attempt(lc::Lazy{}, now), 1u);
    EXPECT_EQ(next_wake_attempt(lc::Waking{1}, now), std::nullopt);
    // At the largest uint32 attempt the next attempt stays at that value instead of wrapping
    // around.
    EXPECT_EQ(next_wake_attempt(lc::Failed{"x", now, std::numeric_limits<std::uint32_t>::max()}, now),
              std::numeric_limits<std::uint32_t>::max());
}

class WakeLifecycle : public IdleRig {};

// A real wake task brings up a one-agent pool from nothing. Afterwards, a pool arriving for an
// attempt nobody waits for is refused and its agents are killed, while the installed pool's agents
// keep running.
TEST_F(WakeLifecycle, AWakeInstallsThePoolAndAStalePoolIsKilled) {
    scenario(kIdleAgent);
    LoopState& s = state({}, {"--lazy-pool", "--agents", "1"});
    // An empty dispatch state with one slot and `pool_ready` false stands for a lazy pool not yet
    // woken.
    s.dispatch.emplace(new_dispatch_state(rt.executor(), std::vector<AgentSlot>(1)));
    s.pool_ready = false;

    // Nothing is queued, so there is no reason to wake.
    EXPECT_FALSE(start_pool_wake(s)) << "no work waits yet";
    s.queue->push_event(queued_event(1, kScopeA, clock));
    ASSERT_TRUE(start_pool_wake(s));
    ASSERT_TRUE(std::holds_alternative<lc::Waking>(s.lifecycle));
    EXPECT_EQ(std::get<lc::Waking>(s.lifecycle).attempt, 1u);
    // While attempt 1 is under way a second start is refused.
    EXPECT_FALSE(start_pool_wake(s)) << "one wake at a time";

    std::optional<PoolWakeResult> result;
    // The assignment inside the predicate keeps the received result, so it is ready once the wait
    // succeeds.
    ASSERT_TRUE(eventually([&] { return (result = s.wake_rx->try_recv()).has_value(); }, 60s));
    EXPECT_EQ(result->attempt, 1u);
    // True when the result is applied and the pool installed. The lifecycle goes back to Lazy with
    // the pool ready.
    ASSERT_TRUE(handle_wake_result(s, std::move(*result)));
    EXPECT_TRUE(s.pool_ready);
    EXPECT_TRUE(std::holds_alternative<lc::Lazy>(s.lifecycle));
    ASSERT_EQ(s.dispatch->slots.size(), 1u);
    EXPECT_TRUE(s.dispatch->slots[0].has_value());
    EXPECT_FALSE(start_pool_wake(s)) << "a ready pool is not woken again";
    // One record per lifecycle change: the wake started, then the pool was ready.
    EXPECT_EQ(lifecycle_records(), (std::vector<std::string>{"waking", "ready"}));

    // A late pool for an attempt nobody waits for is refused, and its agent goes with it.
    const auto before = rig.agent_pids();
    std::vector<AgentSlot> late(1);
    late[0].emplace(agent(0));
    std::vector<pid_t> late_pids;
    for (const pid_t pid : rig.agent_pids())
        if (std::ranges::find(before, pid) == before.end()) late_pids.push_back(pid);
    ASSERT_EQ(late_pids.size(), 2u) << "the late agent and its grandchild";
    // Attempt 1 arrives while the lifecycle is Lazy, so the result is refused as not waking. The
    // dispatch state it carried is not installed, and its agent is killed.
    EXPECT_FALSE(handle_wake_result(
        s, PoolWakeResult{1, std::variant<DispatchState, std::string>(std::in_place_index<0>,
                                                                      new_dispatch_state(rt.executor(), std::move(late)))}));
    const auto warnings = logs.find(std::string(kIdleTarget), "discarding stale pool wake result");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].field("attempt"), "1");
    // The warning's error field is the refusal text itself.
    EXPECT_EQ(warnings[0].field("error"), std::string(kWakeNotWaking));
    EXPECT_TRUE(s.dispatch->slots[0].has_value()) << "the installed pool is untouched";
    EXPECT_TRUE(zorv::testing::ProcessDriver::all_gone_within(late_pids));
    for (const pid_t pid : before) EXPECT_TRUE(process_alive(pid)) << "the installed pool's agents run on";
}

// Every agent's initialize is answered with an error, so each wake fails. The test follows eight
// attempts through their retry delays.
TEST_F(WakeLifecycle, FailedWakesAreRetriedOnTheirSchedule) {
    scenario(R"({"initialize": {"error": {"code": 1, "message": "no"}}})");
    LoopState& s = state({}, {"--lazy-pool", "--agents", "1"});
    s.dispatch.emplace(new_dispatch_state(rt.executor(), std::vector<AgentSlot>(1)));
    s.pool_ready = false;
    s.queue->push_event(queued_event(1, kScopeA, clock));

    // The delays for attempts 1 to 8, matching the doubling table above, capped at 300 s from
    // attempt 7.
    const std::int64_t delays[] = {5, 10, 20, 40, 80, 160, 300, 300};
    std::uint32_t attempt = 1;
    for (const std::int64_t delay : delays) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(start_pool_wake(s));
        ASSERT_EQ(std::get<lc::Waking>(s.lifecycle).attempt, attempt);
        std::optional<PoolWakeResult> result;
        ASSERT_TRUE(eventually([&] { return (result = s.wake_rx->try_recv()).has_value(); }, 60s));
        ASSERT_FALSE(handle_wake_result(s, std::move(*result)));
        ASSERT_TRUE(std::holds_alternative<lc::Failed>(s.lifecycle));
        // The manual clock does not move while the wake runs, so the retry time is exactly now
        // plus that attempt's delay.
        EXPECT_EQ(wake_retry_at(s.lifecycle), clock.now() + std::chrono::seconds(delay));
        EXPECT_EQ(last_lifecycle_error(), "all 1 agents failed to start — cannot continue");
        // One second short of the retry time a start is refused. The next second makes the retry
        // due, for the following loop round.
        clock.advance(std::chrono::seconds(delay) - 1s);
        EXPECT_FALSE(start_pool_wake(s)) << "retried before its time";
        clock.advance(1s);
        ++attempt;
    }
    // Eight attempts, each leaving one "waking" and one "failed" record, in that order.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        expected.emplace_back("waking");
        expected.emplace_back("failed");
    }
    EXPECT_EQ(lifecycle_records(), expected);
    // No stale warning appears, since every result matched the attempt under way.
    EXPECT_TRUE(logs.find(std::string(kIdleTarget), "discarding stale pool wake result").empty());
}

// A wake task that died fails its own attempt just as an error result would, with the same retry
// schedule. Outside a wake such a failure is dropped silently.
TEST_F(WakeLifecycle, ADeadWakeTaskFailsItsAttempt) {
    LoopState& s = state({}, {"--lazy-pool"});
    s.lifecycle = lc::Waking{4};
    handle_wake_task_failure(s, "task 7 panicked with message \"boom\"");
    const auto* failed = std::get_if<lc::Failed>(&s.lifecycle);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->attempt, 4u);
    // 40 s is the retry delay for attempt 4.
    EXPECT_EQ(failed->retry_at, clock.now() + 40s);
    EXPECT_EQ(failed->error, "pool wake task failed: task 7 panicked with message \"boom\"");
    EXPECT_EQ(lifecycle_records(), std::vector<std::string>{"failed"});
    EXPECT_EQ(last_lifecycle_error(), failed->error);

    // Outside a wake the failure is dropped without a trace.
    logs.clear();
    // The lifecycle is now Failed, not waking, so this failure changes nothing and logs nothing.
    handle_wake_task_failure(s, "task 8 was cancelled");
    EXPECT_EQ(std::get<lc::Failed>(s.lifecycle).attempt, 4u);
    EXPECT_EQ(lifecycle_records(), std::vector<std::string>{"failed"});
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace zorv::acp
