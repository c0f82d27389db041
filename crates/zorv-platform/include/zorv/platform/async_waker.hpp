// The wake-up primitive under every wait of the async module: a source (channel, signal, timer)
// notifies the wakers registered with it; a waiting coroutine or thread then re-checks its sources.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorv::platform {

namespace asio = boost::asio;

namespace detail {
struct PendingWaits;
}

// A sticky "something changed" flag that one waiter at a time awaits. notify() may come from any
// thread; the waiting coroutine is resumed on its own executor.
class Waker : public std::enable_shared_from_this<Waker> {
public:
    static std::shared_ptr<Waker> make() { return std::make_shared<Waker>(); }

    void notify();
    // Completes once notified since the previous wait; the error is operation_aborted when the
    // waiting coroutine is cancelled.
    asio::awaitable<boost::system::error_code> wait();
    void wait_blocking();
    // False when `deadline` passed without a notification.
    bool wait_blocking_until(std::chrono::steady_clock::time_point deadline);

    // The io_context is going away: a waiting coroutine is handed to it to be destroyed with its
    // other work, never resumed later into freed memory.
    void drop_wait(asio::io_context& ioc);

private:
    void abort_wait();
    std::move_only_function<void(boost::system::error_code)> take_pending();

    std::mutex mutex_;
    std::condition_variable cv_;
    bool notified_ = false;
    std::move_only_function<void(boost::system::error_code)> pending_;
    std::shared_ptr<detail::PendingWaits> registry_;  // of the io_context `pending_` resumes on
};

// The wakers registered with one source; guarded by the source's own lock.
class WaiterList {
public:
    void add(std::shared_ptr<Waker> w) { waiters_.push_back(std::move(w)); }
    void remove(const Waker* w) {
        std::erase_if(waiters_, [w](const auto& p) { return p.get() == w; });
    }
    void notify_all() const {
        for (const auto& w : waiters_) w->notify();
    }

private:
    std::vector<std::shared_ptr<Waker>> waiters_;
};

namespace detail {
// A select branch's arm and disarm: (un)registers with a source's waiters under the source's lock.
inline void add_waiter(std::mutex& mutex, WaiterList& waiters, const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mutex);
    waiters.add(w);
}
inline void remove_waiter(std::mutex& mutex, WaiterList& waiters, const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mutex);
    waiters.remove(w.get());
}
}  // namespace detail

}  // namespace zorv::platform
