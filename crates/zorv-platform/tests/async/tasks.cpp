#include <zorv/platform/async.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <zorv/testing/async_test.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using namespace zorv::platform;
using namespace std::chrono_literals;

namespace {

// `n` jobs that each hold their thread until all `n` run at once (or 60 s pass): they end only
// when `n` threads take them together. Gives whether they met.
struct Meeting {
    explicit Meeting(int n) : expected(n) {}
    bool attend() {
        std::unique_lock lock(mutex);
        ++arrived;
        met.notify_all();
        return met.wait_for(lock, 60s, [&] { return arrived >= expected; });
    }
    const int expected;
    std::mutex mutex;
    std::condition_variable met;
    int arrived = 0;
};

// Whether thread `tid` of this process sleeps in a wait (neither running nor runnable).
bool thread_sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

}  // namespace

TEST(TaskSet, CancelsAndJoinsItsTasks) {
    Runtime rt(3);
    Signal never;
    auto exits = rt.block_on([&]() -> asio::awaitable<std::vector<TaskExit>> {
        TaskSet set(co_await asio::this_coro::executor);
        for (int i = 0; i < 4; ++i) set.spawn([&]() -> asio::awaitable<void> { co_await never.wait(); });
        set.spawn([]() -> asio::awaitable<void> { co_return; });
        std::vector<TaskExit> out;
        out.push_back(*co_await set.join_next());  // the one that returns at once
        set.cancel_all();
        while (auto e = co_await set.join_next()) out.push_back(*e);
        EXPECT_TRUE(set.empty());
        co_return out;
    });
    ASSERT_EQ(exits.size(), 5u);
    EXPECT_TRUE(exits[0].ok());
    for (std::size_t i = 1; i < exits.size(); ++i) EXPECT_TRUE(exits[i].cancelled());
}

TEST(TaskSet, JoinAllAndShutdownWithAndWithoutTasks) {
    Runtime rt(3);
    Signal never;
    const bool done = rt.block_on([&]() -> asio::awaitable<bool> {
        TaskSet empty(co_await asio::this_coro::executor);
        co_await empty.join_all();
        co_await empty.shutdown();
        TaskSet set(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) set.spawn([]() -> asio::awaitable<void> { co_return; });
        co_await set.join_all();
        for (int i = 0; i < 3; ++i) set.spawn([&]() -> asio::awaitable<void> { co_await never.wait(); });
        co_await set.shutdown();
        co_return set.empty();
    });
    EXPECT_TRUE(done);
}

TEST(TaskSet, ReportsAFailingTaskThroughSelect) {
    Runtime rt(2);
    auto msg = rt.block_on([&]() -> asio::awaitable<std::string> {
        TaskSet set(co_await asio::this_coro::executor);
        set.spawn([]() -> asio::awaitable<void> {
            throw std::runtime_error("turn failed");
            co_return;
        });
        auto r = co_await select(set.next_branch(), deadline_after(system_clock(), 30s));
        co_return r.index() == 0 ? exception_message(std::get<0>(r).error) : "timeout";
    });
    EXPECT_EQ(msg, "turn failed");
}

TEST(JoinHandle, CancelStopsATaskAndJoinRethrows) {
    Runtime rt(2);
    Signal never;
    auto h = spawn(rt.executor(), [&]() -> asio::awaitable<int> {
        co_await never.wait();
        co_return 1;
    });
    h.cancel();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_cancellation(r.error()));
    EXPECT_THROW(rt.block_on([h]() -> asio::awaitable<int> { co_return co_await h.join(); }), boost::system::system_error);
}

// A task that borrows from its caller's frame ends before that frame goes, also when the caller is
// the one cancelled (a stop that aborts a turn while the turn's prompt task runs on its agent).
TEST(JoinHandle, ABorrowingTaskEndsBeforeItsCancelledCallersFrame) {
    Runtime rt(3);
    std::mutex mutex;
    std::vector<std::string> ends;
    struct BorrowEnd {
        std::mutex& mutex;
        std::vector<std::string>& ends;
        std::string name;
        ~BorrowEnd() {
            std::lock_guard lock(mutex);
            ends.push_back(name);
        }
    };
    auto ended = [&] {
        std::lock_guard lock(mutex);
        return ends.size();
    };
    for (const bool while_stopping : {false, true}) {
        SCOPED_TRACE(while_stopping ? "in stop_and_join" : "in select_beside");
        ends.clear();
        Signal never;
        Signal waiting;
        rt.block_on([&]() -> asio::awaitable<void> {
            TaskSet set(co_await asio::this_coro::executor);
            set.spawn([&]() -> asio::awaitable<void> {
                BorrowEnd frame{mutex, ends, "caller"};
                auto child = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
                    BorrowEnd borrowed{mutex, ends, "borrower"};
                    // Ignores the first cancellation, as a task cleaning up would.
                    try {
                        co_await never.wait();
                    } catch (...) {
                    }
                    co_await asio::this_coro::reset_cancellation_state();
                    co_await never.wait();
                });
                // Nothing suspends this task between the signal and its wait, so the cancellation
                // below finds it waiting.
                waiting.fire();
                if (while_stopping) co_await stop_and_join(child);
                else co_await select_beside(child, never.fired_branch(), child.join_branch());
            });
            co_await waiting.wait();
            set.cancel_all();
            // The caller waits on its borrower, so neither is gone yet.
            co_await sleep_for(system_clock(), 200ms);
            EXPECT_EQ(ended(), 0u);
            never.fire();
            co_await set.join_all();
        });
        ASSERT_EQ(ends.size(), 2u);
        EXPECT_EQ(ends[0], "borrower");
        EXPECT_EQ(ends[1], "caller");
    }
}

// Jobs one after another keep to one thread; jobs that must run together get a thread each.
TEST(BlockingPool, ThreadsStartAsJobsWaitWithNoneFree) {
    Runtime rt(2);
    BlockingPool pool(3);
    // A worker that has handed back its result is idle a moment later, once it has dropped the job
    // and sleeps waiting for the next: a job posted before then would rightly start another thread.
    struct Dropped {
        std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
        Dropped() = default;
        Dropped(Dropped&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
        ~Dropped() {
            if (flag) flag->store(true);
        }
    };
    std::set<pid_t> one_by_one;
    for (int i = 0; i < 20; ++i) {
        Dropped dropped;
        auto flag = dropped.flag;
        const pid_t worker = rt.block_on([&]() -> asio::awaitable<pid_t> {
            auto job = [d = std::move(dropped)] { return ::gettid(); };
            co_return co_await pool.run(std::move(job));
        });
        one_by_one.insert(worker);
        ASSERT_TRUE(zorv::testing::eventually([&] { return flag->load() && thread_sleeps(worker); }));
    }
    EXPECT_EQ(one_by_one.size(), 1u);

    Meeting meeting(3);
    std::vector<JoinHandle<bool>> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<bool> {
            co_return co_await pool.run([&] { return meeting.attend(); });
        }));
    for (auto& j : jobs) {
        auto met = j.join_blocking();
        ASSERT_TRUE(met.has_value());
        EXPECT_TRUE(*met);
    }
}

TEST(BlockingPool, HandsWorkOffTheSchedulerAndBack) {
    Runtime rt(2);
    BlockingPool pool(2);
    auto [worker, result] = rt.block_on([&]() -> asio::awaitable<std::pair<std::thread::id, int>> {
        auto r = co_await pool.run([] { return std::make_pair(std::this_thread::get_id(), 41 + 1); });
        co_return r;
    });
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_THROW(rt.block_on([&]() -> asio::awaitable<void> {
                     co_await pool.run([] { throw std::runtime_error("disk gone"); });
                 }),
                 std::runtime_error);
    auto text = rt.block_on([]() -> asio::awaitable<std::string> {
        co_return co_await spawn_blocking([] { return std::string("from the shared pool"); });
    });
    EXPECT_EQ(text, "from the shared pool");
}

TEST(Runtime, DefaultsToOneWorkerPerProcessor) {
    Runtime rt;
    EXPECT_EQ(rt.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, WorkersStartWhenEveryStartedOneIsBusy) {
    Runtime rt(4);
    // How many more start while one task steps through posts depends on how soon a descheduled
    // worker counts itself idle again, so only the start and the growth under load are checked.
    EXPECT_EQ(rt.started_threads(), 1u);

    Meeting meeting(4);
    std::vector<JoinHandle<bool>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<bool> {
            co_return meeting.attend();
        }));
    for (auto& t : tasks) {
        auto met = t.join_blocking();
        ASSERT_TRUE(met.has_value());
        EXPECT_TRUE(*met);
    }
    EXPECT_EQ(rt.started_threads(), 4u);
}

// A message's road is a chain of hand-offs between handlers: each goes on on the worker that
// queued it, while another worker is free, rather than costing two context switches. Work from
// outside the runtime still wakes a free worker while the others are held.
TEST(Runtime, WorkHandedOnStaysOnItsWorkerAndOutsideWorkWakesAFreeOne) {
    Runtime rt(2);
    {
        Meeting both(2);  // two workers started, one of them free from here on
        auto a = spawn(rt.executor(), [&]() -> asio::awaitable<bool> { co_return both.attend(); });
        auto b = spawn(rt.executor(), [&]() -> asio::awaitable<bool> { co_return both.attend(); });
        ASSERT_TRUE(*a.join_blocking());
        ASSERT_TRUE(*b.join_blocking());
    }
    ASSERT_EQ(rt.started_threads(), 2u);

    auto chain = spawn(rt.executor(), [&]() -> asio::awaitable<std::vector<std::thread::id>> {
        std::vector<std::thread::id> ran{std::this_thread::get_id()};
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) {
            // Straight to the scheduler, not through the task's strand.
            std::promise<std::thread::id> next;
            auto seen = next.get_future();
            asio::post(rt.executor(), [&next] { next.set_value(std::this_thread::get_id()); });
            // The worker stays in this handler a while: a free worker would take the post meanwhile.
            std::this_thread::sleep_for(20ms);
            co_await asio::post(ex, asio::use_awaitable);
            ran.push_back(seen.get());
            ran.push_back(std::this_thread::get_id());
        }
        co_return ran;
    });
    auto ran = chain.join_blocking();
    ASSERT_TRUE(ran.has_value());
    for (const auto& id : *ran) EXPECT_EQ(id, ran->front());

    std::promise<void> released;
    auto held = spawn(rt.executor(), [&]() -> asio::awaitable<bool> {
        co_return released.get_future().wait_for(60s) == std::future_status::ready;
    });
    asio::post(rt.executor(), [&] { released.set_value(); });
    auto freed = held.join_blocking();
    ASSERT_TRUE(freed.has_value());
    EXPECT_TRUE(*freed);
}

// Tasks abandoned at shutdown are destroyed by the io_context; one dropping a sender while
// another awaits its receiver must not deadlock the destruction.
TEST(Runtime, ShutdownWithTasksWaitingOnEachOther) {
    auto rt = std::make_unique<Runtime>(2);
    // The timer service first: it is shut down after the strands.
    { asio::steady_timer early(rt->context()); }
    auto ends = OneShot<int>::make();
    // The handles are dropped at once: they must not outlive the runtime.
    (void)spawn(rt->executor(), [rx = std::move(ends.second)]() mutable -> asio::awaitable<void> {
        co_await rx.recv();
    });
    Signal holding;
    (void)spawn(rt->executor(), [tx = std::move(ends.first), holding]() mutable -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        holding.fire();
        co_await t.async_wait(asio::use_awaitable);
    });
    holding.wait_blocking();
    std::this_thread::sleep_for(20ms);  // lets the waiter block too (not needed for correctness)
    rt.reset();
    SUCCEED();
}

// A waker often belongs to something that outlives the runtime (a channel, a timer of the process
// clock). A coroutine still waiting on it when the runtime goes is destroyed with the runtime, and
// a notify that comes later finds nothing to resume (under the sanitizer, no use after free).
TEST(Waker, AWaitOutlivingItsRuntimeEndsWithTheRuntime) {
    auto waker = Waker::make();
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    struct Mark {
        std::shared_ptr<std::atomic<int>> count;
        ~Mark() { count->fetch_add(1); }
    };
    {
        Runtime rt(2);
        auto waiting = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(rt.executor(), [waker, destroyed, waiting]() -> asio::awaitable<void> {
            Mark mark{destroyed};
            waiting->store(true);
            co_await waker->wait();
            ADD_FAILURE() << "resumed after its runtime was gone";
        }, asio::detached);
        for (int i = 0; i < 6000 && !waiting->load(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(waiting->load());
    }
    EXPECT_EQ(destroyed->load(), 1);
    waker->notify();
    EXPECT_EQ(destroyed->load(), 1);
}
