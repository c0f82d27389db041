// The stdout reader task: the agent's output cut into lines by the platform's line splitter,
// queued for whoever reads the agent, under the queue's capacity and the byte budget.
#include <zorv/acp/acp_client/acp.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <algorithm>

namespace zorv::acp {

namespace pf = platform;

// All or nothing under the mutex: n permits are taken only if all n are available, otherwise
// nothing changes.
std::optional<std::monostate> StdoutBudget::AcquireBranch::try_take() {
    std::lock_guard lock(b_->mutex_);
    if (b_->available_ < n_) return std::nullopt;
    b_->available_ -= n_;
    return std::monostate{};
}

// Registers the waker so that a later release can wake this branch to retry try_take.
void StdoutBudget::AcquireBranch::arm(const std::shared_ptr<pf::Waker>& w) {
    pf::detail::add_waiter(b_->mutex_, b_->waiters_, w);
}

void StdoutBudget::AcquireBranch::disarm(const std::shared_ptr<pf::Waker>& w) {
    pf::detail::remove_waiter(b_->mutex_, b_->waiters_, w);
}

// Returns the permits and wakes every waiter. Each waiter then retries its own all-or-nothing
// take.
void StdoutBudget::release(std::size_t n) {
    std::lock_guard lock(mutex_);
    available_ += n;
    waiters_.notify_all();
}

std::size_t StdoutBudget::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

namespace {

// TooLong maps to LineLimit and InvalidUtf8 to InvalidUtf8. Io and any other kind map to Read.
LineReadError read_error_of(const pf::LineError& e) {
    switch (e.kind) {
    case pf::LineErrorKind::TooLong: return LineReadError{LineReadErrorKind::LineLimit, e.message};
    case pf::LineErrorKind::InvalidUtf8: return LineReadError{LineReadErrorKind::InvalidUtf8, "Unable to decode input as UTF8"};
    case pf::LineErrorKind::Io: break;
    }
    return LineReadError{LineReadErrorKind::Read, e.message};
}

// A successful read holding no line marks the end of output. A line takes permits equal to its
// byte size, clamped to between 1 and the whole budget. For example, an empty line takes 1, and a
// line larger than the budget takes the full budget, so it can still be acquired once everything
// is released. The task waits for permits before sending. If the receiver is gone, the permits are
// returned and the task stops. An error item ends the task after it has been delivered.
asio::awaitable<void> stdout_reader_task(pf::PipeReader out, std::shared_ptr<StdoutBudget> budget,
                                         pf::Channel<AgentLine>::Sender lines) {
    for (;;) {
        auto read = co_await out.read_line();
        if (read && !*read) break;  // end of the output
        AgentLine item;
        if (read) {
            item.permits = std::clamp<std::size_t>((*read)->size(), 1, kStdoutBudgetPermits);
            item.line = std::move(**read);
        } else {
            item.line = std::unexpected(read_error_of(read.error()));
        }
        const bool failed = !item.line.has_value();
        const std::size_t permits = item.permits;
        co_await pf::select(budget->acquire_branch(permits));
        if (!co_await lines.send(std::move(item))) {
            budget->release(permits);
            break;
        }
        if (failed) break;
    }
}

// Once the process has ended, the task gives the reader a grace period to finish by itself. If the
// grace elapses first, the reader is cancelled so its output counts as ended.
asio::awaitable<void> end_output_after_exit(pf::ExitWatch exit, pf::JoinHandle<void> reader, Clock& clock,
                                            Duration grace) {
    co_await exit.ended();
    auto ev = co_await pf::select(reader.join_branch(), pf::deadline_after(clock, grace));
    if (ev.index() == 0) co_return;
    ZORV_WARN(kTargetAcp, "agent exited but its output is still open after " + format_duration(grace) +
                              " (held by a process it left behind); taking it as the agent's exit");
    reader.cancel();
}

}  // namespace

// Does nothing without a reader task. Cancels any earlier follower before spawning the new one, so
// at most one follower watches the reader.
void StdoutReaderHandle::end_after_exit(Executor ex, pf::ExitWatch exit, Clock& clock, Duration grace) {
    if (!task_) return;
    if (exit_follower_) exit_follower_.cancel();
    exit_follower_ = pf::spawn(ex, end_output_after_exit(std::move(exit), task_, clock, grace));
}

// Over-long lines, invalid UTF-8 and I/O errors each end the stream. The budget is shared between
// the task and the returned reader.
StdoutReader start_stdout_reader(Executor ex, pf::PipeReader out) {
    pf::LineRules rules;
    rules.max_line = kMaxAgentLine;
    rules.require_utf8 = true;
    rules.errors_end_stream = true;
    out.set_line_rules(rules);
    auto [tx, rx] = pf::Channel<AgentLine>::bounded(kStdoutQueueCapacity);
    auto budget = std::make_shared<StdoutBudget>(kStdoutBudgetPermits);
    auto task = pf::spawn(ex, stdout_reader_task(std::move(out), budget, std::move(tx)));
    return StdoutReader{std::move(rx), std::move(budget), StdoutReaderHandle(std::move(task))};
}

}  // namespace zorv::acp
