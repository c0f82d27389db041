/*
 * Exercises the platform clock interface through two implementations: ManualClock, whose monotonic
 * time moves only on advance() and whose wall time can also be stepped with set_wall_now(), and
 * the process-wide system_clock(), whose timer thread fires real callbacks. The ManualClock tests
 * schedule callbacks, cancel some through the returned handles, inspect the queue with
 * pending_deadlines() and next_deadline(), and then advance to fire what is due, so they run
 * without real waiting. later_by is checked at the exact edges of the time_point range.
 */
#include <zorv/platform/clock.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

using namespace zorv::platform;
using namespace std::chrono_literals;

TEST(Clock, WallTimeMovesWithManualTimeAndCanBeStepped) {
    ManualClock clock(ManualClock::wall_time_point(1'700'000'000s));
    EXPECT_EQ(unix_seconds(clock), 1'700'000'000);
    const auto start = clock.now();
    clock.advance(90min + 500ms);
    EXPECT_EQ(clock.now() - start, 90min + 500ms);
    // 90 min is 5400 s, so the count goes from 1'700'000'000 to 1'700'005'400; the extra 500 ms is
    // not a whole second and does not show.
    EXPECT_EQ(unix_seconds(clock), 1'700'005'400);
    // Stepping the calendar moves wall time only, backwards too.
    clock.set_wall_now(ManualClock::wall_time_point(-1500ms));
    // The wall step leaves the monotonic reading untouched, so the elapsed time is still what
    // advance() added.
    EXPECT_EQ(clock.now() - start, 90min + 500ms);
    // -1500 ms rounds down to -2 s; truncating toward zero would give -1.
    EXPECT_EQ(unix_seconds(clock), -2);  // floor, before the epoch
    // A default-constructed ManualClock starts its wall time at this fixed count of seconds.
    EXPECT_EQ(unix_seconds(ManualClock()), 1'704'067'200);

    const auto before = std::chrono::system_clock::now();
    const auto wall = system_clock().wall_now();
    const auto after = std::chrono::system_clock::now();
    // Bracketing wall_now() between two reads of std::chrono::system_clock shows that the shared
    // clock's wall time follows that clock.
    EXPECT_LE(before, wall);
    EXPECT_LE(wall, after);
}

TEST(Clock, ManualClockShowsItsPendingDeadlines) {
    ManualClock clock;
    const auto start = clock.now();
    int fired = 0;
    auto late = clock.schedule(start + 60s, [&] { ++fired; });
    auto early = clock.schedule(start + 30s, [&] { ++fired; });
    auto again = clock.schedule(start + 60s, [&] { ++fired; });
    // The list comes back sorted by deadline whatever the scheduling order, and two timers with
    // the same deadline appear twice.
    EXPECT_EQ(clock.pending_deadlines(), (std::vector{start + 30s, start + 60s, start + 60s}));
    early.cancel();
    EXPECT_EQ(clock.pending_deadlines(), (std::vector{start + 60s, start + 60s}));
    // A deadline equal to the new now() counts as due: both 60 s timers fire, while the cancelled
    // 30 s one does not.
    clock.advance(60s);
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(clock.pending_deadlines().empty());
}

TEST(Clock, LaterByRefusesWhatATimePointCannotHold) {
    const Clock::time_point t(Clock::duration(1000));
    EXPECT_EQ(later_by(t, Clock::duration(5)), Clock::time_point(Clock::duration(1005)));
    EXPECT_EQ(later_by(t, -Clock::duration(5)), Clock::time_point(Clock::duration(995)));
    // 1000 plus (max - 1000) lands exactly on time_point::max(), which is still representable; one
    // tick more overflows and returns nullopt.
    EXPECT_EQ(later_by(t, Clock::duration::max() - Clock::duration(1000)), Clock::time_point::max());
    EXPECT_EQ(later_by(t, Clock::duration::max() - Clock::duration(999)), std::nullopt);
    // The check also works downward: a step below time_point::min() returns nullopt.
    EXPECT_EQ(later_by(Clock::time_point::min(), -Clock::duration(1)), std::nullopt);
}

TEST(Clock, ManualClockNamesItsNextDeadline) {
    ManualClock clock;
    EXPECT_EQ(clock.next_deadline(), std::nullopt);
    const auto start = clock.now();
    int fired = 0;
    auto late = clock.schedule(start + 3s, [&] { ++fired; });
    auto soon = clock.schedule(start + 500ms, [&] { ++fired; });
    EXPECT_EQ(clock.next_deadline(), start + 500ms);
    soon.cancel();
    EXPECT_EQ(clock.next_deadline(), start + 3s);
    // Only the 3 s timer fires; the cancelled 500 ms one is gone from the queue and from the
    // count.
    clock.advance(3s);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.next_deadline(), std::nullopt);
}

// The system clock's timer thread sleeps until its earliest deadline: a timer that comes before it
// still fires on time, and a cancelled earliest one neither fires nor holds back the next. The
// deadlines lie past the set-up, which is tried again in the rare case a stalled thread let them
// pass before it finished.
TEST(Clock, SystemTimersFireInTimeWhateverCameBefore) {
    auto& clock = system_clock();
    for (int attempt = 0;; ++attempt) {
        std::mutex m;
        std::condition_variable cv;
        std::vector<int> fired;
        auto note = [&](int n) {
            return [&, n] {
                std::lock_guard lock(m);
                fired.push_back(n);
                cv.notify_all();
            };
        };
        // Every deadline sits at least 200 ms ahead, which leaves room for scheduling and
        // cancelling before any timer comes due.
        const auto base = clock.now() + 200ms;
        // The hour-away timer is scheduled first, so the timer thread starts out sleeping toward
        // it and has to be woken for each earlier deadline.
        auto far = clock.schedule(base + std::chrono::hours(1), note(0));
        auto cancelled = clock.schedule(base + 30ms, note(1));
        auto soon = clock.schedule(base + 60ms, note(2));
        // This is the earliest deadline of all, and it is scheduled last.
        auto sooner = clock.schedule(base + 20ms, note(3));
        cancelled.cancel();
        // The clock is read only after the cancel: if base had already passed, the cancelled timer
        // might have fired and the recorded order could not be trusted.
        const bool set_up_in_time = clock.now() < base;
        std::unique_lock lock(m);
        // Two firings are awaited, because the hour-away timer cannot arrive within the one-minute
        // limit.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return fired.size() >= 2; }));
        // A slow set-up is retried only while attempt is below 5; after that, the assertion below
        // reports it.
        if (!set_up_in_time && attempt < 5) continue;
        ASSERT_TRUE(set_up_in_time) << "the set-up outlasted 200 ms five times";
        // The +20 ms timer fires before the +60 ms one; the cancelled +30 ms callback does not
        // fire.
        EXPECT_EQ(fired, (std::vector<int>{3, 2}));
        return;
    }
}
