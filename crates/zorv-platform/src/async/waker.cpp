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

namespace detail {

// The wakers with a coroutine waiting on one io_context. A waker is often owned by a source that
// outlives the runtime (a channel, a clock's timer); when the io_context shuts down, its waiting
// coroutines are handed back to it, so a later notify finds nothing to resume.
struct PendingWaits {
    std::mutex mutex;
    bool open = true;
    std::vector<std::weak_ptr<Waker>> waiting;

    void add(const std::shared_ptr<Waker>& w) {
        std::erase_if(waiting, [](const auto& p) { return p.expired(); });
        waiting.push_back(w);
    }
    void remove(const Waker* w) {
        std::lock_guard lock(mutex);
        std::erase_if(waiting, [w](const auto& p) { return p.expired() || p.lock().get() == w; });
    }
};

class PendingWaitsService final : public asio::execution_context::service {
public:
    using key_type = PendingWaitsService;
    static inline asio::execution_context::id id;

    explicit PendingWaitsService(asio::execution_context& ctx)
        : service(ctx), ioc_(static_cast<asio::io_context&>(ctx)), registry_(std::make_shared<PendingWaits>()) {}

    const std::shared_ptr<PendingWaits>& registry() const { return registry_; }

    // Runs before the scheduler's own shutdown (services stop in reverse order of creation), so
    // what is posted here is destroyed by it together with the rest of the queue.
    void shutdown() override {
        std::vector<std::weak_ptr<Waker>> waiting;
        {
            std::lock_guard lock(registry_->mutex);
            registry_->open = false;
            waiting.swap(registry_->waiting);
        }
        for (auto& weak : waiting) {
            if (auto w = weak.lock()) w->drop_wait(ioc_);
        }
    }

private:
    asio::io_context& ioc_;
    std::shared_ptr<PendingWaits> registry_;
};

}  // namespace detail

std::move_only_function<void(boost::system::error_code)> Waker::take_pending() {
    auto complete = std::move(pending_);
    pending_ = nullptr;
    return complete;
}

void Waker::notify() {
    std::shared_ptr<detail::PendingWaits> registry;
    {
        std::lock_guard lock(mutex_);
        notified_ = true;
        if (pending_) {
            take_pending()({});
            registry = std::move(registry_);
        }
        cv_.notify_all();
    }
    if (registry) registry->remove(this);
}

void Waker::abort_wait() {
    std::shared_ptr<detail::PendingWaits> registry;
    {
        std::lock_guard lock(mutex_);
        if (pending_) {
            take_pending()(asio::error::operation_aborted);
            registry = std::move(registry_);
        }
    }
    if (registry) registry->remove(this);
}

void Waker::drop_wait(asio::io_context& ioc) {
    std::move_only_function<void(boost::system::error_code)> pending;
    {
        std::lock_guard lock(mutex_);
        pending = take_pending();
        registry_.reset();
    }
    if (pending) asio::post(ioc.get_executor(), [p = std::make_shared<decltype(pending)>(std::move(pending))] {});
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
        std::shared_ptr<detail::PendingWaits> registry;
        if (ioc) {
            registry = asio::use_service<detail::PendingWaitsService>(*ioc).registry();
            std::lock_guard reg_lock(registry->mutex);
            if (!registry->open) {
                // Shutting down already: the scheduler destroys the coroutine with its other work.
                asio::post(ioc->get_executor(), [h = std::make_shared<decltype(handler)>(std::move(handler))] {});
                return;
            }
            registry->add(self);
        }
        registry_ = std::move(registry);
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
