// Pieces the turn loop and the context handoff share: the wait on the turn's cancellation flag.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/platform/async.hpp>

#include <memory>
#include <optional>

namespace zorv::agent::detail {

struct CancelRaised {};

// Ready once the turn's cancellation flag changes to raised; never when the turn has no flag or
// every sender is gone.
class CancelRaisedBranch {
public:
    using value_type = CancelRaised;
    explicit CancelRaisedBranch(std::optional<CancelFlag::Receiver>& flag) : flag_(flag ? &*flag : nullptr) {}
    std::optional<CancelRaised> try_take() {
        if (!flag_) return std::nullopt;
        auto changed = CancelFlag::ChangedBranch(flag_).try_take();
        if (changed && *changed && flag_->get()) return CancelRaised{};
        return std::nullopt;
    }
    void arm(const std::shared_ptr<platform::Waker>& w) {
        if (flag_) CancelFlag::ChangedBranch(flag_).arm(w);
    }
    void disarm(const std::shared_ptr<platform::Waker>& w) {
        if (flag_) CancelFlag::ChangedBranch(flag_).disarm(w);
    }

private:
    CancelFlag::Receiver* flag_;
};

// Stops a task the turn no longer wants and waits for its end, so that nothing it borrowed from
// the turn is touched afterwards.
template <class T>
asio::awaitable<void> abandon(const platform::JoinHandle<T>& task) {
    task.cancel();
    (void)co_await platform::select(task.join_branch());
}

}  // namespace zorv::agent::detail
