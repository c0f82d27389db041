// The async runtime: one io_context run by a pool of worker threads, built once in `main`;
// coroutine tasks with cancellation and join; a task set; a pool for blocking work; interval
// timers; a timeout for any awaitable. Channels, select and the replaceable clock come in with it.
//
//   int main() {
//       zorv::platform::ignore_sigpipe();
//       zorv::platform::Runtime rt;                  // as many workers as processors
//       return rt.block_on(run_service(rt.executor()));
//   }
//
// Cancellation is Asio's: a cancelled task's pending wait throws operation_aborted (see
// `is_cancellation`). Every task runs on its own strand, so a task's code never runs on two
// threads at once. `block_on` must not be called from a worker thread.
//
// GCC 12 pitfalls in coroutines: an aggregate temporary (`T{...}`, or a `= {}` default argument
// of aggregate type) in a full-expression that contains co_await is corrupted, and a braced list
// of string literals there does not compile ("array used as initializer"): name such values
// before the co_await.
#pragma once

#include <zorv/platform/async_waker.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/select.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zorv::platform {

using Executor = asio::any_io_executor;

// True when `e` is the operation_aborted that cancellation raises.
bool is_cancellation(const std::exception_ptr& e);
// The exception's what(), or "unknown error".
std::string exception_message(const std::exception_ptr& e);

// ---------------------------------------------------------------------------------------------
// Tasks

namespace detail {

template <class T>
struct TaskState {
    using Outcome = std::expected<T, std::exception_ptr>;
    explicit TaskState(Executor s) : strand(std::move(s)) {}
    Executor strand;
    asio::cancellation_signal signal;  // used only on `strand`
    std::mutex mutex;
    std::optional<Outcome> outcome;
    WaiterList waiters;

    void finish(Outcome o) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(o));
        waiters.notify_all();
    }
};

}  // namespace detail

// A handle on a spawned task; dropping it leaves the task running.
template <class T>
class JoinHandle {
    using State = detail::TaskState<T>;

public:
    using Outcome = std::expected<T, std::exception_ptr>;

    // Ready with the task's outcome (value, or its exception) once it has ended. Copies the
    // outcome, so several parties can look.
    class JoinBranch {
    public:
        using value_type = Outcome;
        explicit JoinBranch(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::optional<Outcome> try_take() const {
            std::lock_guard lock(st_->mutex);
            return st_->outcome;
        }
        void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(st_->mutex, st_->waiters, w); }
        void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(st_->mutex, st_->waiters, w); }

    private:
        std::shared_ptr<State> st_;
    };

    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // Asks the task to stop: its pending wait throws operation_aborted.
    void cancel() const {
        asio::post(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::all); });
    }
    bool finished() const {
        std::lock_guard lock(st_->mutex);
        return st_->outcome.has_value();
    }
    // Waits for the end of the task; rethrows its exception.
    asio::awaitable<T> join() const {
        auto r = std::get<0>(co_await select(join_branch()));
        if (!r) std::rethrow_exception(r.error());
        if constexpr (!std::is_void_v<T>) co_return std::move(*r);
    }
    Outcome join_blocking() const { return std::get<0>(select_blocking(join_branch())); }
    JoinBranch join_branch() const { return JoinBranch(st_); }
    explicit operator bool() const { return st_ != nullptr; }

private:
    std::shared_ptr<State> st_;
};

namespace detail {
// Stores the task's value itself, so T need not be default-constructible (co_spawn's own
// completion would build a T() on failure).
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        st->finish({});
    } else {
        T value = co_await std::move(task);
        st->finish(typename TaskState<T>::Outcome(std::in_place, std::move(value)));
    }
}
}  // namespace detail

// Starts `task` (an awaitable<T>, or a callable returning one, kept alive while it runs) on a
// fresh strand of `ex`.
template <class T>
JoinHandle<T> spawn(Executor ex, asio::awaitable<T> task) {
    auto strand = asio::make_strand(ex);
    auto st = std::make_shared<detail::TaskState<T>>(strand);
    auto slot = st->signal.slot();
    asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                   asio::bind_cancellation_slot(slot, [st](std::exception_ptr e) {
                       if (e) st->finish(std::unexpected(e));
                   }));
    return JoinHandle<T>(st);
}

template <class F>
    requires std::is_invocable_v<F>
auto spawn(Executor ex, F f) {
    using A = std::invoke_result_t<F>;
    using T = typename A::value_type;
    // The wrapper coroutine owns `f`, so a lambda's captures outlive its coroutine.
    return spawn<T>(ex, [](F fn) -> asio::awaitable<T> { co_return co_await fn(); }(std::move(f)));
}

// For a task that borrows from its caller's frame: stops it and waits for its end, also while the
// caller is being cancelled itself (the frame must outlive the task). Such a cancellation is
// cleared for the wait and thrown again after it.
template <class T>
asio::awaitable<void> stop_and_join(const JoinHandle<T>& task) {
    task.cancel();
    std::exception_ptr cut;
    try {
        co_await select(task.join_branch());
    } catch (...) {
        cut = std::current_exception();
    }
    if (!cut) co_return;
    co_await asio::this_coro::reset_cancellation_state();
    co_await select(task.join_branch());
    std::rethrow_exception(cut);
}

// select over `branches` beside `task`, a task that borrows from the caller's frame: when the caller
// is cancelled during the wait, `task` is stopped and awaited before the cancellation goes on.
template <class T, class... B>
asio::awaitable<std::variant<typename B::value_type...>> select_beside(const JoinHandle<T>& task, B... branches) {
    std::exception_ptr cut;
    try {
        auto picked = co_await select(std::move(branches)...);
        co_return picked;
    } catch (...) {
        cut = std::current_exception();
    }
    task.cancel();
    co_await asio::this_coro::reset_cancellation_state();
    co_await select(task.join_branch());
    std::rethrow_exception(cut);
}

// ---------------------------------------------------------------------------------------------
// Task set

// How a task of a TaskSet ended.
struct TaskExit {
    std::uint64_t id = 0;
    std::exception_ptr error;  // null when it returned normally
    bool ok() const { return !error; }
    bool cancelled() const { return error && is_cancellation(error); }
};

// Owns a group of void tasks: cancels them together and waits for them. Destroying the set
// cancels whatever still runs (without waiting).
class TaskSet {
    struct Entry {
        Executor strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    struct State {
        std::mutex mutex;
        std::uint64_t next_id = 1;
        std::unordered_map<std::uint64_t, Entry> running;
        std::vector<TaskExit> exits;
        WaiterList waiters;
    };

public:
    // Ready with the next finished task's exit.
    class NextBranch {
    public:
        using value_type = TaskExit;
        explicit NextBranch(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::optional<TaskExit> try_take() {
            std::lock_guard lock(st_->mutex);
            if (st_->exits.empty()) return std::nullopt;
            TaskExit e = std::move(st_->exits.front());
            st_->exits.erase(st_->exits.begin());
            return e;
        }
        void arm(const std::shared_ptr<Waker>& w) { detail::add_waiter(st_->mutex, st_->waiters, w); }
        void disarm(const std::shared_ptr<Waker>& w) { detail::remove_waiter(st_->mutex, st_->waiters, w); }

    private:
        std::shared_ptr<State> st_;
    };

    explicit TaskSet(Executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { cancel_all(); }

    std::uint64_t spawn(asio::awaitable<void> task);
    template <class F>
        requires std::is_invocable_r_v<asio::awaitable<void>, F>
    std::uint64_t spawn(F f) {
        return spawn([](F fn) -> asio::awaitable<void> { co_await fn(); }(std::move(f)));
    }

    void cancel(std::uint64_t id);
    void cancel_all();
    // Where the set's tasks run; detached work beside them may run there too.
    const Executor& executor() const { return ex_; }
    // Tasks still running.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // The next task to end; nullopt when none runs and none is waiting to be reported.
    asio::awaitable<std::optional<TaskExit>> join_next();
    NextBranch next_branch() const { return NextBranch(st_); }
    // Waits until every task has ended (their exits are discarded).
    asio::awaitable<void> join_all();
    // cancel_all, then join_all.
    asio::awaitable<void> shutdown();

private:
    Executor ex_;
    std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------------------------
// Runtime

namespace detail {
struct Workers;
}

// The io_context and its worker threads. Built once in `main`; joins its workers on destruction.
// One worker runs from the start; the others start when work passed through `executor()` finds
// every started one busy (see runtime.cpp), up to the limit.
class Runtime {
public:
    // At most this many workers; 0: as many as processors.
    explicit Runtime(std::size_t threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    Executor executor();
    asio::io_context& context() { return *ctx_; }
    // The most workers it runs, and how many have started so far.
    std::size_t thread_count() const;
    std::size_t started_threads() const;

    // Runs `main` on the workers and blocks the calling thread until it ends; rethrows.
    template <class T>
    T block_on(asio::awaitable<T> main) {
        auto r = spawn(executor(), std::move(main)).join_blocking();
        if (!r) std::rethrow_exception(r.error());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    template <class F>
        requires std::is_invocable_v<F>
    auto block_on(F f) {
        auto r = spawn(executor(), std::move(f)).join_blocking();
        if (!r) std::rethrow_exception(r.error());
        if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
    }

    // Stops the workers (pending tasks are abandoned) and joins them.
    void stop();

private:
    std::unique_ptr<asio::io_context> ctx_;
    std::shared_ptr<void> work_;
    std::unique_ptr<detail::Workers> workers_;
};

// ---------------------------------------------------------------------------------------------
// Blocking work

// A few threads for blocking calls (file reads, waits on other processes, evaluations that must
// not run on the scheduler's threads), with an awaitable hand-off.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 4);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    void post(std::move_only_function<void()> job);

    // Runs `f` on the pool and resumes the caller with its result; `f`'s exception is rethrown.
    // Cancelling the caller stops the wait, not `f`.
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> run(F f) {
        using R = std::invoke_result_t<F>;
        using Slot = std::expected<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
        auto ends = OneShot<Slot>::make();
        auto& rx = ends.second;
        post([f = std::move(f), tx = std::move(ends.first)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    tx.send(Slot{std::monostate{}});
                } else {
                    tx.send(Slot{f()});
                }
            } catch (...) {
                tx.send(Slot{std::unexpected(std::current_exception())});
            }
        });
        auto r = co_await rx.recv();
        if (!r) throw std::runtime_error("blocking pool stopped before the job ran");
        if (!*r) std::rethrow_exception(r->error());
        if constexpr (!std::is_void_v<R>) co_return std::move(**r);
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide blocking pool (created on first use).
BlockingPool& blocking_pool();

template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
    return blocking_pool().run(std::move(f));
}

// ---------------------------------------------------------------------------------------------
// Timers

// What an Interval does with ticks missed while nobody waited: skip them (the next tick one period
// after the late one), or deliver each of them at once.
enum class MissedTicks { Delay, Burst };

// Ticks every `period` through the clock, first one period after construction; ticks missed
// while nobody waited are skipped, not bunched up, unless it was made to burst.
class Interval {
public:
    class TickBranch {
    public:
        using value_type = Clock::time_point;
        explicit TickBranch(Interval* i) : i_(i) {}
        std::optional<Clock::time_point> try_take() {
            const auto now = i_->clock_->now();
            if (now < i_->next_) return std::nullopt;
            const auto due = i_->next_;
            i_->next_ += i_->period_;
            if (i_->missed_ == MissedTicks::Delay && i_->next_ <= now) i_->next_ = now + i_->period_;
            return due;
        }
        void arm(const std::shared_ptr<Waker>& w) {
            timer_ = i_->clock_->schedule(i_->next_, [w] { w->notify(); });
        }
        void disarm(const std::shared_ptr<Waker>&) { timer_.cancel(); }

    private:
        Interval* i_;
        TimerHandle timer_;
    };

    Interval(Clock& clock, Clock::duration period, MissedTicks missed = MissedTicks::Delay)
        : clock_(&clock), period_(period), next_(clock.now() + period), missed_(missed) {}
    asio::awaitable<Clock::time_point> tick() { co_return std::get<0>(co_await select(tick_branch())); }
    TickBranch tick_branch() { return TickBranch(this); }
    // The next tick comes one period from now.
    void reset() { next_ = clock_->now() + period_; }
    Clock::duration period() const { return period_; }

private:
    Clock* clock_;
    Clock::duration period_;
    Clock::time_point next_;
    MissedTicks missed_ = MissedTicks::Delay;
};

struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {
struct TimeoutState {
    std::mutex mutex;
    bool done = false;
    bool fired = false;
    asio::cancellation_signal signal;  // used only on the caller's executor
};
}  // namespace detail

// Runs `op` with a time limit: on expiry `op` is cancelled (its pending wait throws
// operation_aborted), awaited to its end, and TimedOut returned. A limit too long to add to the
// clock's present is no limit. Cancelling the caller cancels
// `op`. The caller must run on a strand (every task started by `spawn` does).
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::TimeoutState>();
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    auto outer = cs.slot();
    if (outer.is_connected()) {
        outer.assign([st](asio::cancellation_type t) { st->signal.emit(t); });
    }
    TimerHandle timer;
    if (const auto at = later_by(clock.now(), limit)) {
        timer = clock.schedule(*at, [st, ex] {
            asio::post(ex, [st] {
                {
                    std::lock_guard lock(st->mutex);
                    if (st->done) return;
                    st->fired = true;
                }
                st->signal.emit(asio::cancellation_type::all);
            });
        });
    }
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable));
            value.emplace();
        } else {
            value.emplace(co_await asio::co_spawn(ex, std::move(op),
                                                  asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable)));
        }
    } catch (...) {
        error = std::current_exception();
    }
    timer.cancel();
    bool fired;
    {
        std::lock_guard lock(st->mutex);
        st->done = true;
        fired = st->fired;
    }
    if (outer.is_connected()) outer.clear();
    // A result that made it in time is kept even when the timer fired at the last moment.
    if (error && fired && is_cancellation(error)) co_return std::unexpected(TimedOut{});
    if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) co_return std::expected<void, TimedOut>{};
    else co_return std::move(*value);
}

}  // namespace zorv::platform
