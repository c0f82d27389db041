#include <zorv/platform/async_waker.hpp>

#include "runtime_internal.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv::platform {

using detail::io_context_of;

void Waker::notify() {
    std::lock_guard lock(mutex_);
    notified_ = true;
    if (pending_) {
        auto complete = std::move(pending_);
        pending_ = nullptr;
        complete({});
    }
    cv_.notify_all();
}

void Waker::abort_wait() {
    std::lock_guard lock(mutex_);
    if (pending_) {
        auto complete = std::move(pending_);
        pending_ = nullptr;
        complete(asio::error::operation_aborted);
    }
}

asio::awaitable<boost::system::error_code> Waker::wait() {
    boost::system::error_code ec;
    auto init = [this](auto handler) {
        auto self = shared_from_this();
        // Keep the io_context alive and resume the coroutine on its own executor, whichever
        // thread notifies.
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto* ioc = io_context_of(ex);
        std::lock_guard lock(mutex_);
        if (notified_) {
            notified_ = false;
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        pending_ = [this, h = std::move(handler), ex, ioc](boost::system::error_code e) mutable {
            if (!e) notified_ = false;
            auto resume = [h = std::move(h), e]() mutable { std::move(h)(e); };
            if (ioc && ioc->stopped()) {
                // Shutting down: a strand destroys what is posted to it right away, which would
                // destroy the waiting coroutine here, under the notifying source's lock. The
                // scheduler's queue destroys it later instead.
                asio::post(ioc->get_executor(),
                           [ex, resume = std::move(resume)]() mutable { asio::post(ex, std::move(resume)); });
                return;
            }
            asio::post(ex, std::move(resume));
        };
        if (slot.is_connected()) {
            slot.assign([self](asio::cancellation_type) { self->abort_wait(); });
        }
    };
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
    co_return ec;
}

void Waker::wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return notified_; });
    notified_ = false;
}

bool Waker::wait_blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return notified_; })) return false;
    notified_ = false;
    return true;
}

}  // namespace zorv::platform
