#include <zorv/platform/async.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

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

Runtime::Runtime(std::size_t threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    ctx_ = std::make_unique<asio::io_context>(static_cast<int>(threads));
    work_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ctx_->get_executor());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([ctx = ctx_.get()] { ctx->run(); });
    }
}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() { return ctx_->get_executor(); }

void Runtime::stop() {
    work_.reset();
    ctx_->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

// ---------------------------------------------------------------------------------------------

struct BlockingPool::Impl {
    explicit Impl(std::size_t n) : pool(n) {}
    asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

void BlockingPool::post(std::move_only_function<void()> job) {
    asio::post(impl_->pool, std::move(job));
}

BlockingPool& blocking_pool() {
    // Never destroyed: jobs may still be running while the process exits.
    static auto* pool = new BlockingPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace zorv::platform
