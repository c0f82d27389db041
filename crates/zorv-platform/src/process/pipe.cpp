#include <zorv/platform/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <csignal>

namespace zorv::platform {

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct PipeReader::Impl {
    Impl(Executor ex, int fd) : sd(ex, fd), framer(kDefaultMaxLine) {}
    asio::posix::stream_descriptor sd;
    LineFramer framer;
    bool eof = false;
    bool done = false;
};

PipeReader::PipeReader(Executor ex, int fd) : impl_(std::make_unique<Impl>(std::move(ex), fd)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

void PipeReader::close() {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
}

asio::awaitable<LineResult> PipeReader::read_line(std::size_t max_line) {
    auto& s = *impl_;
    s.framer.set_max_line(max_line);
    char buf[65536];
    for (;;) {
        if (s.done) co_return LineResult(std::nullopt);
        if (s.eof) {
            auto last = s.framer.finish();
            if (!last) {
                s.done = true;
                co_return LineResult(std::nullopt);
            }
            if (!*last) co_return std::unexpected(last->error());
            co_return LineResult(std::move(**last));
        }
        if (auto r = s.framer.next()) {
            if (!*r) co_return std::unexpected(r->error());
            co_return LineResult(std::move(**r));
        }
        auto [ec, n] = co_await s.sd.async_read_some(asio::buffer(buf), kTuple);
        if (ec == asio::error::eof) {
            s.eof = true;
            continue;
        }
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(LineError{LineErrorKind::Io, ec.message()});
        s.framer.feed(std::string_view(buf, n));
    }
}

asio::awaitable<Result<std::string>> PipeReader::read_some(std::size_t max) {
    std::string out(max == 0 ? 1 : max, '\0');
    auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(out), kTuple);
    if (ec == asio::error::eof) co_return std::string();
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(ec.message());
    out.resize(n);
    co_return out;
}

struct PipeWriter::Impl {
    Impl(Executor ex, int fd) : sd(ex, fd) {}
    asio::posix::stream_descriptor sd;
};

PipeWriter::PipeWriter(Executor ex, int fd) : impl_(std::make_unique<Impl>(std::move(ex), fd)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

void PipeWriter::close() {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
}

asio::awaitable<Result<void>> PipeWriter::write_all(std::string_view data) {
    if (!impl_->sd.is_open()) co_return fail("pipe closed");
    auto [ec, n] = co_await asio::async_write(impl_->sd, asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

}  // namespace zorv::platform
