#include <zorv/platform/async.hpp>

#include "runtime_internal.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

namespace zorv::platform {

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string exception_message(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

namespace detail {
std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::uint64_t TaskSet::spawn(asio::awaitable<void> task) {
    auto strand = asio::make_strand(ex_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id;
    {
        std::lock_guard lock(st_->mutex);
        id = st_->next_id++;
        st_->running.emplace(id, Entry{strand, signal});
    }
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [st = st_, id, signal](std::exception_ptr e) {
                       std::lock_guard lock(st->mutex);
                       st->running.erase(id);
                       st->exits.push_back(TaskExit{id, e});
                       st->waiters.notify_all();
                   }));
    return id;
}

void TaskSet::cancel(std::uint64_t id) {
    std::lock_guard lock(st_->mutex);
    auto it = st_->running.find(id);
    if (it == st_->running.end()) return;
    asio::post(it->second.strand, [s = it->second.signal] { s->emit(asio::cancellation_type::all); });
}

void TaskSet::cancel_all() {
    std::lock_guard lock(st_->mutex);
    for (auto& [id, e] : st_->running) {
        asio::post(e.strand, [s = e.signal] { s->emit(asio::cancellation_type::all); });
    }
}

std::size_t TaskSet::size() const {
    std::lock_guard lock(st_->mutex);
    return st_->running.size();
}

asio::awaitable<std::optional<TaskExit>> TaskSet::join_next() {
    // Results are named before co_return and no co_await sits in a condition: g++ 12 mishandles
    // the temporaries of both.
    std::optional<TaskExit> out;
    bool idle = false;
    {
        std::lock_guard lock(st_->mutex);
        idle = st_->running.empty() && st_->exits.empty();
    }
    if (idle) co_return out;
    auto ready = co_await select(next_branch());
    out.emplace(std::move(std::get<0>(ready)));
    co_return out;
}

asio::awaitable<void> TaskSet::join_all() {
    for (;;) {
        auto next = co_await join_next();
        if (!next) co_return;
    }
}

asio::awaitable<void> TaskSet::shutdown() {
    cancel_all();
    co_await join_all();
}

// ---------------------------------------------------------------------------------------------
// Workers started as they are needed

namespace detail {

// The runtime's worker threads. One runs from the start; another starts whenever every started
// worker is busy with work handed in through the runtime's executor, so that one stays free for the
// next piece of work, up to the limit. A program that mostly waits thus never starts most of them.
struct Workers {
    Workers(asio::io_context& c, std::size_t most) : ctx(c), limit(most) {}

    asio::io_context& ctx;
    const std::size_t limit;
    std::mutex mutex;
    std::vector<std::thread> threads;  // guarded by `mutex`
    bool stopped = false;              // guarded by `mutex`
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> busy{0};

    void start_one() {
        std::lock_guard lock(mutex);
        if (stopped || threads.size() >= limit || busy.load() < threads.size()) return;
        threads.emplace_back([this] { ctx.run(); });
        started.store(threads.size());
    }

    // Marks the calling worker busy while it runs one piece of work (work run inline from within
    // another counts once).
    class Busy {
    public:
        explicit Busy(Workers& w) : w_(in_work ? nullptr : &w) {
            if (!w_) return;
            in_work = true;
            const std::size_t now_busy = w_->busy.fetch_add(1) + 1;
            if (now_busy >= w_->started.load() && w_->started.load() < w_->limit) w_->start_one();
        }
        ~Busy() {
            if (!w_) return;
            w_->busy.fetch_sub(1);
            in_work = false;
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        static thread_local bool in_work;
        Workers* w_;
    };
};

thread_local bool Workers::Busy::in_work = false;

// The io_context's executor, counting the work that passes through it (see Workers). Properties
// pass through unchanged.
template <class Inner>
class CountingExecutor {
public:
    CountingExecutor(Inner inner, Workers* workers) noexcept : inner_(std::move(inner)), workers_(workers) {}

    template <class Property>
    auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> CountingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), workers_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> CountingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), workers_};
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(Counted<std::decay_t<F>>{workers_, std::forward<F>(f)});
    }

    friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.workers_ == b.workers_;
    }
    friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

    const Inner& inner() const noexcept { return inner_; }

private:
    template <class F>
    struct Counted {
        Workers* workers;
        F f;
        void operator()() {
            const Workers::Busy busy(*workers);
            std::move(f)();
        }
    };

    Inner inner_;
    Workers* workers_;
};

asio::io_context* io_context_of(const asio::any_io_executor& ex) {
    using IoEx = asio::io_context::executor_type;
    using IoExTracked =
        std::decay_t<decltype(asio::prefer(std::declval<IoEx>(), asio::execution::outstanding_work.tracked))>;
    if (auto* e = ex.target<IoEx>()) return &e->context();
    if (auto* e = ex.target<IoExTracked>()) return &e->context();
    if (auto* e = ex.target<CountingExecutor<IoEx>>()) return &e->inner().context();
    if (auto* e = ex.target<CountingExecutor<IoExTracked>>()) return &e->inner().context();
    if (auto* s = ex.target<asio::strand<IoEx>>()) return &s->get_inner_executor().context();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(s->get_inner_executor());
    return nullptr;
}

}  // namespace detail

Runtime::Runtime(std::size_t threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // The hint of one, whatever the number of workers, keeps work handed on from a worker on that
    // worker (run after its current handler) and wakes an idle worker only for work from outside the
    // runtime: timers, the blocking pool, other threads. By default asio wakes an idle worker for
    // every handler queued behind another, and on a message's road those hand-offs between threads
    // cost more CPU in context switches than the work itself. Locking stays on: every worker still
    // runs the one scheduler.
    ctx_ = std::make_unique<asio::io_context>(1);
    work_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ctx_->get_executor());
    workers_ = std::make_unique<detail::Workers>(*ctx_, threads);
    workers_->start_one();
}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() { return detail::CountingExecutor(ctx_->get_executor(), workers_.get()); }

std::size_t Runtime::thread_count() const { return workers_->limit; }

std::size_t Runtime::started_threads() const { return workers_->started.load(); }

void Runtime::stop() {
    work_.reset();
    ctx_->stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(workers_->mutex);
        workers_->stopped = true;
        threads.swap(workers_->threads);
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

// ---------------------------------------------------------------------------------------------

// Threads start as jobs wait with none free, up to the limit, and stay for the pool's life.
struct BlockingPool::Impl {
    explicit Impl(std::size_t n) : limit(n) {}
    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;  // guarded by `mutex`
    std::vector<std::thread> threads;                  // guarded by `mutex`
    std::size_t idle = 0;                              // guarded by `mutex`
    bool stopping = false;                             // guarded by `mutex`

    void post(std::move_only_function<void()> job) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        if (jobs.size() > idle && threads.size() < limit) threads.emplace_back([this] { serve(); });
        else wake.notify_one();
    }

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            --idle;
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    // Runs what was posted, then joins the threads.
    void join() {
        std::vector<std::thread> started;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            started.swap(threads);
        }
        wake.notify_all();
        for (auto& t : started) t.join();
    }
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { impl_->join(); }

void BlockingPool::post(std::move_only_function<void()> job) { impl_->post(std::move(job)); }

BlockingPool& blocking_pool() {
    // Never destroyed: jobs may still be running while the process exits.
    static auto* pool = new BlockingPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace zorv::platform
