/*
 * Tests select and the timing helpers built around it. select resolves to a std::variant whose
 * index names the winning branch, and earlier arguments win when several branches are ready.
 * when() disables a branch, tagged() gives branches named types for std::visit, and select_fair
 * rotates among ready branches. ManualClock makes deadlines deterministic: each test calls
 * wait_for_timers until the coroutine has armed its timer, then moves time with advance.
 * sleep_for, Interval and with_timeout, including overflowing limits and caller cancellation, are
 * checked the same way.
 */
#include <zorv/platform/async.hpp>

#include <gtest/gtest.h>

#include <future>
#include <set>

using namespace zorv::platform;
using namespace std::chrono_literals;

TEST(Select, CancelBeatsDeadlineWhenBothAreReady) {
    // One worker, held busy while both sources become ready, so the select wakes up once with
    // both ready; the order of the two events must not matter.
    Runtime rt(1);
    // Each pass readies both branches in a different order while the lone worker is held, so the
    // result must depend on argument order alone: index 0, the cancel branch.
    for (bool deadline_first : {true, false}) {
        ManualClock clock;
        Signal cancel;
        const auto deadline = clock.now() + 30s;
        auto h = spawn(rt.executor(), [&]() -> asio::awaitable<std::size_t> {
            auto r = co_await select(cancel.fired_branch(), deadline_at(clock, deadline));
            co_return r.index();
        });
        // Waits until the select has armed its 30 s deadline, so the later advance reaches a
        // registered timer.
        ASSERT_TRUE(clock.wait_for_timers(1));
        std::promise<void> release;
        // This job occupies the only worker until release is set, so neither event can resume the
        // select before both have happened.
        asio::post(rt.executor(), [f = release.get_future()]() mutable { f.wait(); });
        if (deadline_first) {
            clock.advance(30s);
            cancel.fire();
        } else {
            cancel.fire();
            clock.advance(30s);
        }
        release.set_value();
        EXPECT_EQ(*h.join_blocking(), 0u) << "deadline_first=" << deadline_first;
    }
    // Both ready before the select even starts.
    ManualClock clock;
    Signal cancel;
    cancel.fire();
    auto idx = rt.block_on([&]() -> asio::awaitable<std::size_t> {
        // A deadline at the present is already due and cancel has already fired, yet the first
        // branch still wins.
        co_return (co_await select(cancel.fired_branch(), deadline_at(clock, clock.now()))).index();
    });
    EXPECT_EQ(idx, 0u);
}

TEST(Select, FirstReadyBranchInOrderWins) {
    Runtime rt(2);
    struct Case {
        bool a, b, c;
        std::size_t expected;
    };
    // expected is the index of the first ready channel. For example, {false, true, true} gives 1
    // even though c is ready too.
    const Case cases[] = {{true, true, true, 0}, {false, true, true, 1}, {false, false, true, 2}, {true, false, true, 0}};
    for (const auto& c : cases) {
        auto [ta, ra] = Channel<int>::unbounded();
        auto [tb, rb] = Channel<int>::unbounded();
        auto [tc, rc] = Channel<int>::unbounded();
        if (c.a) (void)ta.try_send(1);
        if (c.b) (void)tb.try_send(2);
        if (c.c) (void)tc.try_send(3);
        auto r = rt.block_on([&]() -> asio::awaitable<std::variant<std::optional<int>, std::optional<int>, std::optional<int>>> {
            co_return co_await select(ra.recv_branch(), rb.recv_branch(), rc.recv_branch());
        });
        EXPECT_EQ(r.index(), c.expected);
        // The losers keep their values.
        EXPECT_EQ(ra.size() + rb.size() + rc.size(), static_cast<std::size_t>(c.a + c.b + c.c) - 1);
    }
}

TEST(Select, DisabledBranchIsSkipped) {
    Runtime rt(1);
    Signal ready;
    ready.fire();
    auto [tx, rx] = Channel<int>::unbounded();
    (void)tx.try_send(5);
    auto idx = rt.block_on([&]() -> asio::awaitable<std::size_t> {
        // when(false, …) disables the first branch although its signal has fired, so the ready
        // channel wins with index 1.
        auto r = co_await select(when(false, ready.fired_branch()), rx.recv_branch());
        co_return r.index();
    });
    EXPECT_EQ(idx, 1u);
}

TEST(Select, TaggedBranchesDispatchByTypeInPriorityOrder) {
    struct FromRelay {
        std::optional<int> message;
    };
    struct FromOwner {
        std::optional<std::string> frame;
    };
    struct Stop {};
    struct Tick {};
    Runtime rt(2);
    ManualClock clock;
    Signal stop;
    auto [relay_tx, relay_rx] = Channel<int>::unbounded();
    auto [owner_tx, owner_rx] = Channel<std::string>::unbounded();
    (void)relay_tx.try_send(1);
    (void)owner_tx.try_send("a");
    (void)relay_tx.try_send(2);
    auto h = spawn(rt.executor(), [&]() -> asio::awaitable<std::string> {
        std::string log;
        for (bool running = true; running;) {
            // Priority is Stop, FromOwner, FromRelay, Tick. Trace: owner holds a, so the first
            // pass logs owner:a, then relay:1 and relay:2. With both channels empty, the select
            // waits until the 5 s advance fires the tick, whose handler fires stop, and the next
            // pass takes Stop and ends the loop.
            auto ev = co_await select(tagged<Stop>(stop.fired_branch()), tagged<FromOwner>(owner_rx.recv_branch()),
                                      tagged<FromRelay>(relay_rx.recv_branch()),
                                      tagged<Tick>(deadline_after(clock, 5s)));
            std::visit(overloaded{[&](Stop) { log += "stop"; running = false; },
                                  [&](FromOwner& m) { log += "owner:" + m.frame.value_or("closed") + " "; },
                                  [&](FromRelay& m) { log += "relay:" + std::to_string(m.message.value_or(-1)) + " "; },
                                  [&](Tick) { log += "tick "; stop.fire(); }},
                       ev);
        }
        co_return log;
    });
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(5s);
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "owner:a relay:1 relay:2 tick stop");
}

TEST(Select, FairVariantRotatesAmongReadyBranches) {
    Runtime rt(1);
    Signal a, b, c;
    a.fire();
    b.fire();
    c.fire();
    std::set<std::size_t> seen;
    rt.block_on([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 300; ++i) {
            // With all three always ready, plain select would return 0 every time; over 300 rounds
            // the fair variant must reach every index.
            auto r = co_await select_fair(a.fired_branch(), b.fired_branch(), c.fired_branch());
            seen.insert(r.index());
        }
    });
    EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2}));
}

TEST(Select, WakesOnSendFromAnotherThread) {
    Runtime rt(2);
    auto [tx, rx] = Channel<int>::bounded(1);
    ManualClock clock;
    auto h = spawn(rt.executor(), [&]() -> asio::awaitable<int> {
        auto r = co_await select(deadline_after(clock, 60s), rx.recv_branch());
        // Index 1 is the receive branch, and get_if yields a pointer to its std::optional<int>,
        // hence the double dereference.
        co_return r.index() == 1 ? **std::get_if<1>(&r) : -1;
    });
    ASSERT_TRUE(clock.wait_for_timers(1));
    std::thread([tx = std::move(tx)]() mutable { tx.send_blocking(42); }).join();
    EXPECT_EQ(*h.join_blocking(), 42);
    EXPECT_EQ(clock.pending_timers(), 0u);  // the losing deadline was disarmed
}

TEST(ManualClock, DrivesLongTimersWithoutSleeping) {
    Runtime rt(2);
    ManualClock clock;
    const auto start = clock.now();
    auto h = spawn(rt.executor(), [&]() -> asio::awaitable<Clock::duration> {
        co_await sleep_for(clock, 300s);
        co_return clock.now() - start;
    });
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(299s);
    // Manual time moves only on advance, so at 299 s the sleep is still pending and the measured
    // elapsed time is exactly 300 s.
    EXPECT_FALSE(h.finished());
    clock.advance(1s);
    EXPECT_EQ(*h.join_blocking(), 300s);
}

TEST(Interval, TicksEachPeriodAndSkipsMissedTicks) {
    Runtime rt(2);
    ManualClock clock;
    const auto start = clock.now();
    Interval every(clock, 60s);
    auto [tx, rx] = Channel<Clock::time_point>::unbounded();
    auto h = spawn(rt.executor(), [&, tx = tx]() mutable -> asio::awaitable<void> {
        // Each tick yields its scheduled time point, which is forwarded through the channel so the
        // test thread can check it.
        for (int i = 0; i < 3; ++i) (void)tx.try_send(co_await every.tick());
    });
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(60s);
    EXPECT_EQ(rx.recv_blocking(), start + 60s);
    ASSERT_TRUE(clock.wait_for_timers(1));
    // Time reaches start+260 s. The tick due at 120 s is delivered with that time, the ones at 180
    // s and 240 s are dropped, and the next is set one period after the present, at 320 s, so
    // nothing arrives at 319 s.
    clock.advance(200s);  // two ticks missed: one is delivered, the next comes a period later
    EXPECT_EQ(rx.recv_blocking(), start + 120s);
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(59s);
    EXPECT_FALSE(rx.try_recv());
    clock.advance(1s);
    EXPECT_EQ(rx.recv_blocking(), start + 320s);
    EXPECT_TRUE(h.join_blocking().has_value());
}

TEST(WithTimeout, ReturnsTheValueInTimeAndTimedOutOtherwise) {
    Runtime rt(2);
    ManualClock clock;
    auto quick = rt.block_on([&]() -> asio::awaitable<std::expected<int, TimedOut>> {
        co_return co_await with_timeout(clock, 5s, []() -> asio::awaitable<int> { co_return 7; }());
    });
    EXPECT_EQ(quick, 7);

    Signal never;
    auto h = spawn(rt.executor(), [&]() -> asio::awaitable<std::expected<void, TimedOut>> {
        // never is not fired, so only the 30 s advance ends the wait, and the result is TimedOut.
        co_return co_await with_timeout(clock, 30s, never.wait());
    });
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(30s);
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::unexpected(TimedOut{}));
}

TEST(WithTimeout, ALimitTooFarToAddIsNoLimit) {
    // A limit that overflows the clock's present once wrapped into the past and fired at once.
    Runtime rt(2);
    // Each limit overflows when added to the system clock's present: the largest duration, the
    // same truncated to whole seconds, and the largest minus half the current time since epoch.
    const Clock::duration limits[] = {Clock::duration::max(),
                                      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()),
                                      Clock::duration::max() - (system_clock().now().time_since_epoch() / 2)};
    for (const auto limit : limits) {
        // A null entry picks the fresh ManualClock, so each limit runs against both a manual clock
        // and the system clock.
        for (Clock* clock : {static_cast<Clock*>(nullptr), &system_clock()}) {
            ManualClock manual;
            Clock& c = clock ? *clock : manual;
            Signal go;
            auto h = spawn(rt.executor(), [&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
                auto op = [&]() -> asio::awaitable<int> {
                    co_await go.wait();
                    co_return 7;
                };
                auto r = co_await with_timeout(c, limit, op());
                auto s = co_await select(deadline_after(c, limit), go.fired_branch());
                co_return std::pair{r == 7, s.index()};
            });
            std::this_thread::sleep_for(20ms);
            // No timer was armed on the manual clock, and after 20 ms the task has not finished,
            // so the unreachable deadline did not fire at once.
            EXPECT_EQ(manual.pending_timers(), 0u);
            EXPECT_FALSE(h.finished());
            go.fire();
            auto r = h.join_blocking();
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->first);
            // Once go fires, with_timeout returns 7 and the select takes the go branch, index 1.
            EXPECT_EQ(r->second, 1u);
        }
    }
}

TEST(WithTimeout, CancellingTheCallerCancelsTheOperation) {
    Runtime rt(2);
    Signal never;
    Signal inner_ended;
    auto h = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        auto op = [&]() -> asio::awaitable<void> {
            struct OnExit {
                Signal s;
                // Runs when op's frame ends, which shows that cancelling the outer task also ended
                // the wrapped operation.
                ~OnExit() { s.fire(); }
            } on_exit{inner_ended};
            co_await never.wait();
        };
        (void)co_await with_timeout(system_clock(), 1h, op());
    });
    h.cancel();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_cancellation(r.error()));
    EXPECT_TRUE(inner_ended.is_fired());
}
