/*
 * Wraps pipe descriptors for asio coroutines. PipeReader reads straight into a LineFramer's
 * buffer, so line reads and raw read_some share one store of buffered bytes. PipeWriter sends
 * whole messages. If a message stops part-way, it closes the pipe and refuses every later write
 * with the reason, so a reader never sees part of one message joined to the next. Both throw on
 * operation_aborted instead of returning it. ignore_sigpipe makes a write to a pipe with no reader
 * come back as an error instead of ending the process.
 */
#include <zorv/platform/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <csignal>

namespace zorv::platform {

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {
// With as_tuple, async operations hand back the error and byte count instead of throwing, so each
// branch below decides the outcome itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 65536;
}  // namespace

struct PipeReader::Impl {
    Impl(Executor ex, int fd) : sd(ex, fd), framer(LineRules()) {}
    asio::posix::stream_descriptor sd;
    LineFramer framer;
    bool eof = false;
    std::optional<LineError> read_failed;  // kept when errors end the stream
};

PipeReader::PipeReader(Executor ex, int fd) : impl_(std::make_unique<Impl>(std::move(ex), fd)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

void PipeReader::close() {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
}

void PipeReader::set_line_rules(const LineRules& rules) { impl_->framer.set_rules(rules); }

asio::awaitable<LineResult> PipeReader::read_line(std::size_t max_line) {
    // set_max_line changes the framer's rules, so the new limit also applies to later read_line
    // calls without an argument.
    impl_->framer.set_max_line(max_line);
    co_return co_await read_line();
}

asio::awaitable<LineResult> PipeReader::read_line() {
    auto& s = *impl_;
    for (;;) {
        // A read error kept under errors_end_stream is returned on every later call.
        if (s.read_failed) co_return std::unexpected(*s.read_failed);
        // After end of input, finish also yields the unterminated last line, then nothing.
        auto line = s.eof ? s.framer.finish() : s.framer.next();
        if (line) {
            if (!*line) co_return std::unexpected(line->error());
            co_return LineResult(std::move(**line));
        }
        // End of input with nothing left is reported as an empty optional.
        if (s.eof) co_return LineResult(std::nullopt);
        // A cancelled read leaves the framer as it was: nothing read is lost.
        auto room = s.framer.prepare(kReadSize);
        auto [ec, n] = co_await s.sd.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
        // End of file loops back, so finish gets the chance to return the remaining tail.
        if (ec == asio::error::eof) {
            s.eof = true;
            continue;
        }
        // Cancellation is thrown so the caller's coroutine unwinds. The bytes are never committed.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) {
            LineError e{LineErrorKind::Io, ec.message()};
            // Without errors_end_stream the error is returned once, and a later call tries to read
            // again.
            if (s.framer.rules().errors_end_stream) s.read_failed = e;
            co_return std::unexpected(std::move(e));
        }
        s.framer.commit(n);
    }
}

asio::awaitable<Result<std::string>> PipeReader::read_some(std::size_t max) {
    // A zero max is raised to 1 because an empty string is how end of input is reported below.
    if (max == 0) max = 1;
    // Bytes already buffered by line reads go out first, up to max, without touching the
    // descriptor.
    if (impl_->framer.buffered() > 0) co_return impl_->framer.take_buffered(max);
    std::string out(max, '\0');
    auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(out), kTuple);
    if (ec == asio::error::eof) co_return std::string();
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(ec.message());
    out.resize(n);
    co_return out;
}

struct PipeWriter::Impl {
    // Non-blocking for our own writes too, so that a write can first give the pipe what it takes.
    Impl(Executor ex, int fd) : sd(ex, fd) {
        boost::system::error_code ignored;
        // If this fails, non_blocking() stays false and write_all skips its direct first write.
        sd.non_blocking(true, ignored);
    }
    asio::posix::stream_descriptor sd;
    std::optional<std::string> torn;  // why every later write is refused
};

PipeWriter::PipeWriter(Executor ex, int fd) : impl_(std::make_unique<Impl>(std::move(ex), fd)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

void PipeWriter::close() {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
}

asio::awaitable<Result<void>> PipeWriter::write_all(std::string_view data, WriteProgress* progress) {
    auto& s = *impl_;
    if (s.torn) co_return fail(*s.torn);
    if (!s.sd.is_open()) co_return fail("pipe closed");
    // A write that stops part-way (cancelled, failed, or its coroutine dropped) leaves the reader
    // with a torn message: whatever came next would be glued to it. The pipe is closed instead.
    struct TornGuard {
        Impl& s;
        std::size_t total;
        std::size_t written = 0;
        bool unknown = false;  // a write was under way when the coroutine went away
        bool done = false;
        // The pipe closes only if some bytes went out or a write was pending, for example leaving
        // "stopped after 100 of 300 bytes". A failure before any byte leaves the pipe usable.
        ~TornGuard() {
            if (done || (written == 0 && !unknown)) return;
            s.torn = "pipe closed: an earlier write stopped after " + std::to_string(written) + " of " +
                     std::to_string(total) + " bytes";
            boost::system::error_code ignored;
            s.sd.close(ignored);
        }
    } guard{s, data.size()};
    // Marks the progress as ended on every exit: success, error, throw or destruction of the
    // coroutine.
    struct Ended {
        WriteProgress* progress;
        ~Ended() {
            if (progress) progress->ended.store(true);
        }
    } ended{progress};
    if (progress) progress->started.store(true);
    {
        boost::system::error_code ec;
        // Tries a direct write first. would_block and try_again only mean the pipe is full, and
        // the loop below waits for room.
        if (s.sd.non_blocking() && !data.empty()) {
            guard.written = s.sd.write_some(asio::buffer(data), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return fail(ec.message());
        }
    }
    // waiting is set only when the message did not fit at once.
    if (guard.written < data.size() && progress) progress->waiting.store(true);
    while (guard.written < data.size()) {
        // unknown stays set across the await, so a coroutine destroyed while suspended tears the
        // pipe even if written is still 0.
        guard.unknown = true;
        auto [ec, n] = co_await s.sd.async_write_some(
            asio::buffer(data.data() + guard.written, data.size() - guard.written), kTuple);
        guard.unknown = false;
        // The count is added before the error check because a failed write may still have sent
        // part of the data.
        guard.written += n;
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return fail(ec.message());
    }
    // Setting done before returning stops the guard from closing the pipe.
    guard.done = true;
    if (progress) progress->done.store(true);
    co_return Result<void>{};
}

}  // namespace zorv::platform
