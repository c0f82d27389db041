#include <zorv/acp/acp_client/acp_frame_writer.hpp>

#include <zorv/platform/channel.hpp>
#include <zorv/platform/select.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace zorv::acp {

namespace pf = platform;

namespace {

struct WriteJob {
    std::string bytes;
    pf::Reply<pf::Result<void>> done;
    std::shared_ptr<pf::WriteProgress> progress;
};

// The only code that writes to the agent's standard input. It stops at the first failed write;
// when the handle is dropped mid-write it is cancelled, and a write cut short closes the pipe.
asio::awaitable<void> stdin_writer_task(pf::Channel<WriteJob>::Receiver jobs, pf::PipeWriter pipe) {
    while (auto job = co_await jobs.recv()) {
        auto r = co_await pipe.write_all(job->bytes, job->progress.get());
        const bool ok = r.has_value();
        job->done.send(std::move(r));
        if (!ok) break;
    }
    pipe.close();
}

}  // namespace

struct StdinPipe::Shared {
    pf::Channel<WriteJob>::Sender jobs;
    pf::JoinHandle<void> task;
};

StdinPipe::StdinPipe(pf::Executor ex, pf::PipeWriter pipe) {
    auto [tx, rx] = pf::Channel<WriteJob>::unbounded();
    st_ = std::make_shared<Shared>();
    st_->jobs = std::move(tx);
    st_->task = pf::spawn(ex, stdin_writer_task(std::move(rx), std::move(pipe)));
}

StdinPipe::StdinPipe(StdinPipe&& other) noexcept : st_(std::move(other.st_)) {}

StdinPipe& StdinPipe::operator=(StdinPipe&& other) noexcept {
    if (this != &other) {
        close();
        st_ = std::move(other.st_);
    }
    return *this;
}

StdinPipe::~StdinPipe() { close(); }

std::optional<pf::OneShot<pf::Result<void>>::Receiver> StdinPipe::send(std::string bytes,
                                                                     std::shared_ptr<pf::WriteProgress> progress) {
    if (!st_) return std::nullopt;
    auto [done_tx, done_rx] = pf::OneShot<pf::Result<void>>::make();
    if (!progress) progress = std::make_shared<pf::WriteProgress>();
    WriteJob job{std::move(bytes), std::move(done_tx), std::move(progress)};
    if (!st_->jobs.try_send(std::move(job))) return std::nullopt;
    return std::move(done_rx);
}

void StdinPipe::close() {
    if (!st_) return;
    st_->task.cancel();
    st_.reset();
}

asio::awaitable<std::expected<void, FrameWriteError>> acp_frame_writer(std::optional<StdinPipe>& slot, std::string frame,
                                                                       pf::Clock& clock, Duration limit) {
    if (!slot) co_return std::unexpected(FrameWriteError{false, IoError{IoErrorKind::BrokenPipe, std::string(kStdinClosedText)}});
    // Held here until the write is complete; if this coroutine goes away first, so does the pipe.
    StdinPipe pipe = std::move(*slot);
    slot.reset();

    frame.push_back('\n');
    auto progress = std::make_shared<pf::WriteProgress>();
    auto done_rx = pipe.send(std::move(frame), progress);
    if (!done_rx) {
        co_return std::unexpected(FrameWriteError{false, IoError{IoErrorKind::BrokenPipe, std::string(kStdinClosedText)}});
    }
    // A caller that stops waiting after the whole frame went out (its answer not yet taken) has cut
    // nothing short: the pipe goes back, as it would have on the next step.
    struct KeepWhenWritten {
        std::optional<StdinPipe>& slot;
        StdinPipe& pipe;
        const pf::WriteProgress& progress;
        bool settled = false;
        ~KeepWhenWritten() {
            if (settled || slot) return;
            // A write under way that has not had to wait is running on another thread, a moment
            // from its end: a loaded machine may have paused it right after the bytes went out.
            while (progress.started.load() && !progress.waiting.load() && !progress.ended.load()) std::this_thread::yield();
            if (progress.done.load()) slot = std::move(pipe);
        }
    } keep{slot, pipe, *progress};
    auto ev = co_await pf::select(done_rx->recv_branch(), pf::deadline_after(clock, limit));
    // The limit is for a write the agent does not take in. One the pipe has not refused (still
    // waiting for our own writer task, or written and its answer not yet here) is not stuck: on a
    // starved machine, or a clock moved on by a test, the wait starts again.
    auto stuck = [&] { return progress->waiting.load() && !progress->done.load(); };
    while (ev.index() == 1 && !stuck()) ev = co_await pf::select(done_rx->recv_branch(), pf::deadline_after(clock, limit));
    keep.settled = true;
    if (ev.index() == 1) co_return std::unexpected(FrameWriteError{true, IoError{}});
    auto& done = std::get<0>(ev);
    if (!done) co_return std::unexpected(FrameWriteError{false, IoError{IoErrorKind::BrokenPipe, std::string(kStdinClosedText)}});
    if (!*done) {
        const auto& text = done->error().message;
        const auto kind = text == "Broken pipe" ? IoErrorKind::BrokenPipe : IoErrorKind::Other;
        co_return std::unexpected(FrameWriteError{false, IoError{kind, text}});
    }
    slot = std::move(pipe);
    co_return std::expected<void, FrameWriteError>{};
}

}  // namespace zorv::acp
