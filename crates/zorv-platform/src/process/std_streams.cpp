/*
 * Bridges blocking standard streams to coroutines through detached threads. StdinLines starts a
 * thread that reads the descriptor, frames lines with LineFramer and pushes each result into a
 * bounded channel that read_line receives from. StdoutWriter queues write jobs on an unbounded
 * channel to a thread that writes each job fully and answers through a one-shot reply. After the
 * first write error, every later job is answered with that error and nothing more is written.
 */
#include <zorv/platform/process.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zorv::platform {

StdinLines::StdinLines(std::size_t max_line, int fd, std::size_t queue) {
    // send_blocking waits while the queue is full, so the thread reads at most about queue lines
    // ahead of the reader.
    auto [tx, rx] = Channel<LineResult>::bounded(queue);
    lines_.emplace(std::move(rx));
    // Blocking reads work on pipes, terminals, regular files and /dev/null alike. The thread ends
    // at end of input or once nobody listens; a read in progress keeps it until input comes.
    std::thread([tx = std::move(tx), max_line, fd]() mutable {
        LineFramer framer(max_line);
        auto to_result = [](std::expected<std::string, LineError>&& r) {
            return r ? LineResult(std::move(*r)) : LineResult(std::unexpected(std::move(r.error())));
        };
        for (;;) {
            auto room = framer.prepare(65536);
            const ssize_t n = ::read(fd, room.data(), room.size());
            // A read interrupted by a signal is simply retried.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A read error is sent once and then the thread returns.
                tx.send_blocking(std::unexpected(LineError{LineErrorKind::Io, std::strerror(errno)}));
                return;
            }
            if (n == 0) {
                // At end of input, finish drains the complete lines and then the tail, stopping
                // when it returns nothing.
                while (auto last = framer.finish()) {
                    // A failed send means the receiver is gone, so the thread stops reading.
                    if (!tx.send_blocking(to_result(std::move(*last)))) return;
                }
                return;
            }
            framer.commit(static_cast<std::size_t>(n));
            while (auto r = framer.next()) {
                if (!tx.send_blocking(to_result(std::move(*r)))) return;
            }
        }
    }).detach();
}

StdinLines::StdinLines(StdinLines&&) noexcept = default;
StdinLines& StdinLines::operator=(StdinLines&&) noexcept = default;
StdinLines::~StdinLines() = default;

asio::awaitable<LineResult> StdinLines::read_line() {
    auto v = co_await lines_->recv();
    // A failed receive is reported as end of input.
    if (!v) co_return LineResult(std::nullopt);
    co_return std::move(*v);
}

StdoutWriter::StdoutWriter(int fd) {
    auto [tx, rx] = Channel<Job>::unbounded();
    jobs_.emplace(std::move(tx));
    std::thread([rx = std::move(rx), fd]() mutable {
        // Stays empty while output works. Once set, it holds the error text for every later job.
        std::string broken;
        while (auto job = rx.recv_blocking()) {
            if (broken.empty()) {
                std::string_view rest = job->data;
                while (!rest.empty()) {
                    // Loops on short writes until the whole job is out.
                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        broken = std::strerror(errno);
                        break;
                    }
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            if (broken.empty()) {
                job->reply.send(Result<void>{});
            } else {
                job->reply.send(fail(broken));
            }
        }
    }).detach();
}

StdoutWriter::StdoutWriter(StdoutWriter&&) noexcept = default;
StdoutWriter& StdoutWriter::operator=(StdoutWriter&&) noexcept = default;
StdoutWriter::~StdoutWriter() = default;

asio::awaitable<Result<void>> StdoutWriter::write(std::string data) {
    if (!jobs_) co_return fail("output writer stopped");
    auto ends = OneShot<Result<void>>::make();
    auto& rx = ends.second;
    Job job{std::move(data), std::move(ends.first)};
    // A refused send, or a reply end dropped without an answer, are both reported as a stopped
    // writer.
    const bool queued = co_await jobs_->send(std::move(job));
    if (!queued) co_return fail("output writer stopped");
    auto r = co_await rx.recv();
    if (!r) co_return fail("output writer stopped");
    co_return std::move(*r);
}

Result<void> StdoutWriter::write_blocking(std::string data) {
    auto [tx, rx] = OneShot<Result<void>>::make();
    // Same job path as write, but the caller's thread blocks on both the send and the reply.
    if (!jobs_ || !jobs_->send_blocking(Job{std::move(data), std::move(tx)})) return fail("output writer stopped");
    auto r = rx.recv_blocking();
    if (!r) return fail("output writer stopped");
    return std::move(*r);
}

}  // namespace zorv::platform
