// Time that tests can replace: every timer, sleep, interval and deadline of the async module goes
// through a Clock, so a ManualClock drives a 300 s timer without sleeping; wall time (Unix time for
// events, expiries, log records) comes from the same Clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorv::platform {

namespace detail {
struct TimerEntry;
struct TimerQueue;
}  // namespace detail

// A scheduled callback; cancelled when the handle is cancelled or destroyed. Once cancel()
// returns the callback is not running and never will.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            entry_ = std::move(other.entry_);
        }
        return *this;
    }
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }
    void cancel();

private:
    std::shared_ptr<detail::TimerEntry> entry_;
};

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    using wall_time_point = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    // Monotonic: for deadlines and intervals.
    virtual time_point now() const = 0;
    // The calendar time, which may jump: for timestamps and expiries, never for measuring.
    virtual wall_time_point wall_now() const = 0;
    // Calls `fn` once, on a thread of the clock's choosing, at or after `when`. `fn` must be
    // short and must not block (it usually wakes a waiter).
    [[nodiscard]] virtual TimerHandle schedule(time_point when, std::function<void()> fn) = 0;
};

// `from + d`, or none when the sum lies beyond what a time point can hold: a limit that far away is
// no limit at all, and callers wait without one.
inline std::optional<Clock::time_point> later_by(Clock::time_point from, Clock::duration d) {
    Clock::duration::rep sum{};
    if (__builtin_add_overflow(from.time_since_epoch().count(), d.count(), &sum)) return std::nullopt;
    return Clock::time_point(Clock::duration(sum));
}

// Whole seconds since the Unix epoch on the clock's wall time (floor for times before it).
inline std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// The real steady and system clocks, served by one timer thread for the whole process.
Clock& system_clock();

// A clock that stands still until a test advances it. Its wall time starts at `wall_start`
// (2024-01-01T00:00:00Z by default) and moves with advance().
class ManualClock final : public Clock {
public:
    static constexpr wall_time_point kDefaultWallStart{std::chrono::seconds(1'704'067'200)};

    explicit ManualClock(wall_time_point wall_start = kDefaultWallStart);
    ~ManualClock() override;
    time_point now() const override;
    wall_time_point wall_now() const override;
    [[nodiscard]] TimerHandle schedule(time_point when, std::function<void()> fn) override;

    // Moves time forward to now()+d (wall time too), then fires the timers due by then, in
    // deadline order.
    void advance(duration d);
    // Sets the wall time alone, as when the system's calendar clock is stepped.
    void set_wall_now(wall_time_point t);
    std::size_t pending_timers() const;
    // The deadlines of the pending timers, earliest first: a test can tell which waits the code
    // under test sits in (a write's limit still armed, an answer's limit armed) before it moves time.
    std::vector<time_point> pending_deadlines() const;
    // The deadline of the earliest pending timer, if any: lets a test tell a short sleep of the code
    // under test from a long time limit it waits under.
    std::optional<time_point> next_deadline() const;
    // Blocks (in real time, at most `real_timeout`) until at least `n` timers are pending; lets a
    // test advance only once the code under test has armed its timers.
    bool wait_for_timers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

private:
    std::shared_ptr<detail::TimerQueue> queue_;
    std::atomic<time_point::rep> now_;
    std::atomic<wall_time_point::rep> wall_now_;
};

}  // namespace zorv::platform
