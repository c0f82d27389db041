#include <zorv/platform/clock.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::platform {

namespace detail {

struct TimerEntry {
    std::mutex mutex;
    std::function<void()> fn;
    std::weak_ptr<TimerQueue> queue;
    std::multimap<Clock::time_point, std::shared_ptr<TimerEntry>>::iterator pos;

    // Called under no queue lock. Holding our own lock while calling `fn` makes cancel() wait
    // for a callback in progress.
    void fire() {
        std::lock_guard lock(mutex);
        if (fn) {
            auto f = std::move(fn);
            fn = nullptr;
            f();
        }
    }
    void cancel();
};

struct TimerQueue {
    // Whether a thread sleeps until the earliest deadline: it needs waking only when a new timer
    // comes before that deadline. Without one (a manual clock) every change is announced, for the
    // waits on the number of timers.
    explicit TimerQueue(bool sleeper = false) : has_sleeper(sleeper) {}
    const bool has_sleeper;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::multimap<Clock::time_point, std::shared_ptr<TimerEntry>> timers;

    TimerHandle add(const std::shared_ptr<TimerQueue>& self, Clock::time_point when, std::function<void()> fn) {
        auto e = std::make_shared<TimerEntry>();
        e->fn = std::move(fn);
        e->queue = self;
        bool earliest = false;
        {
            std::lock_guard lock(mutex);
            e->pos = timers.emplace(when, e);
            earliest = e->pos == timers.begin();
        }
        // Each wake of the sleeper is a context switch; most timers (time limits) end cancelled
        // long before their deadline, behind an earlier one.
        if (!has_sleeper || earliest) cv.notify_all();
        return TimerHandle(std::move(e));
    }

    // Removes and returns the entries due at `now`, in deadline order.
    std::vector<std::shared_ptr<TimerEntry>> take_due(Clock::time_point now) {
        std::vector<std::shared_ptr<TimerEntry>> due;
        std::lock_guard lock(mutex);
        while (!timers.empty() && timers.begin()->first <= now) {
            auto e = timers.begin()->second;
            e->pos = timers.end();
            timers.erase(timers.begin());
            due.push_back(std::move(e));
        }
        return due;
    }
};

void TimerEntry::cancel() {
    if (auto q = queue.lock()) {
        std::lock_guard lock(q->mutex);
        if (pos != q->timers.end()) {
            q->timers.erase(pos);
            pos = q->timers.end();
        }
        // A sleeper woken at a cancelled deadline finds nothing due and sleeps again.
        if (!q->has_sleeper) q->cv.notify_all();
    }
    std::lock_guard lock(mutex);
    fn = nullptr;
}

}  // namespace detail

void TimerHandle::cancel() {
    if (entry_) {
        entry_->cancel();
        entry_.reset();
    }
}

namespace {

class SystemClock final : public Clock {
public:
    SystemClock() : queue_(std::make_shared<detail::TimerQueue>(true)) {}
    time_point now() const override { return std::chrono::steady_clock::now(); }
    wall_time_point wall_now() const override { return std::chrono::system_clock::now(); }
    // The thread that fires timers starts with the first timer: many programs' clocks only tell time.
    TimerHandle schedule(time_point when, std::function<void()> fn) override {
        std::call_once(started_, [q = queue_] { std::thread([q] { run(q); }).detach(); });
        return queue_->add(queue_, when, std::move(fn));
    }

private:
    static void run(const std::shared_ptr<detail::TimerQueue>& q) {
        for (;;) {
            {
                std::unique_lock lock(q->mutex);
                if (q->timers.empty()) {
                    q->cv.wait(lock);
                } else {
                    // A copy: the entry may be cancelled (erased) while we wait.
                    const auto next = q->timers.begin()->first;
                    q->cv.wait_until(lock, next);
                }
            }
            for (auto& e : q->take_due(std::chrono::steady_clock::now())) e->fire();
        }
    }
    std::shared_ptr<detail::TimerQueue> queue_;
    std::once_flag started_;
};

}  // namespace

Clock& system_clock() {
    // Never destroyed: timer handles may be released during static destruction.
    static auto* clock = new SystemClock();
    return *clock;
}

// Manual time starts at an arbitrary fixed point well away from zero; only differences matter.
ManualClock::ManualClock(wall_time_point wall_start)
    : queue_(std::make_shared<detail::TimerQueue>()),
      now_((std::chrono::steady_clock::time_point{} + std::chrono::hours(24 * 365)).time_since_epoch().count()),
      wall_now_(wall_start.time_since_epoch().count()) {}
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const { return time_point(duration(now_.load())); }

Clock::wall_time_point ManualClock::wall_now() const {
    return wall_time_point(wall_time_point::duration(wall_now_.load()));
}

void ManualClock::set_wall_now(wall_time_point t) { wall_now_.store(t.time_since_epoch().count()); }

TimerHandle ManualClock::schedule(time_point when, std::function<void()> fn) {
    if (when <= now()) {
        fn();
        return {};
    }
    return queue_->add(queue_, when, std::move(fn));
}

void ManualClock::advance(duration d) {
    // Time jumps to the target first, then the due timers fire in deadline order: what a waiter
    // schedules in response lies after the new now, as after a real jump of the clock.
    const auto target = now() + d;
    now_.store(target.time_since_epoch().count());
    wall_now_.fetch_add(std::chrono::duration_cast<wall_time_point::duration>(d).count());
    for (auto& e : queue_->take_due(target)) e->fire();
}

std::size_t ManualClock::pending_timers() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->timers.size();
}

std::vector<Clock::time_point> ManualClock::pending_deadlines() const {
    std::lock_guard lock(queue_->mutex);
    std::vector<time_point> out;
    out.reserve(queue_->timers.size());
    for (const auto& [when, entry] : queue_->timers) out.push_back(when);
    return out;
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
    std::lock_guard lock(queue_->mutex);
    if (queue_->timers.empty()) return std::nullopt;
    return queue_->timers.begin()->first;
}

bool ManualClock::wait_for_timers(std::size_t n, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lock(queue_->mutex);
    return queue_->cv.wait_for(lock, real_timeout, [&] { return queue_->timers.size() >= n; });
}

}  // namespace zorv::platform
