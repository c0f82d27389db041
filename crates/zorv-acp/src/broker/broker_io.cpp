#include "broker/broker_io.hpp"

#include <zorv/platform/log.hpp>
#include <zorv/platform/secret.hpp>
#include <zorv/platform/select.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace zorv::acp::broker_io {

namespace pf = platform;

namespace {
// Completion token that returns the error code inside a tuple instead of throwing, so every socket
// failure is handled in-line.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// compare_exchange_weak reloads `free` when it fails, so the loop retries with the current count
// until it takes one or sees zero. It never waits. The permit shares ownership of the counter so
// it can return its place later.
std::optional<Permits::Permit> Permits::try_take(const std::shared_ptr<Permits>& permits) {
    std::size_t free = permits->free_.load();
    while (free > 0)
        if (permits->free_.compare_exchange_weak(free, free - 1)) return Permit(permits);
    return std::nullopt;
}

pf::Result<Listener> bind_loopback(const pf::Executor& executor) {
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(endpoint.protocol(), ec);
    // Each step runs only after the previous one succeeded, so `ec` holds the first failure.
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return pf::fail("binding 127.0.0.1:0 failed: " + ec.message());
    const auto local = acceptor->local_endpoint(ec);
    if (ec) return pf::fail("reading the listener's address failed: " + ec.message());
    return Listener{std::move(acceptor), local.address().to_string() + ":" + std::to_string(local.port())};
}

asio::awaitable<void> run_accept_loop(std::unique_ptr<tcp::acceptor> acceptor, std::size_t permit_count,
                                      ConnectionHandler handler, pf::Clock& clock, std::string_view target,
                                      std::string accept_failure) {
    auto executor = co_await asio::this_coro::executor;
    auto permits = std::make_shared<Permits>(permit_count);
    const std::string log_target(target);
    for (;;) {
        tcp::socket socket(executor);
        auto [ec] = co_await acceptor->async_accept(socket, kTuple);
        // A cancelled accept means the acceptor was closed or cancelled, and that ends the loop.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            ZORV_WARN(log_target, accept_failure + ec.message());
            // The pause keeps a persisting accept error from spinning the loop.
            co_await pf::sleep_for(clock, kBrokerAcceptPause);
            continue;
        }
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        // A peer whose address cannot be read is closed the same way as a non-loopback one.
        if (peer_ec || !is_loopback_peer(peer.address().to_string())) {
            socket.close(peer_ec);
            continue;
        }
        auto permit = Permits::try_take(permits);
        if (!permit) {
            socket.close(peer_ec);
            continue;
        }
        // The permit moves into the handler and returns its place only when the handler's copy is
        // destroyed.
        pf::spawn(executor, handler(std::move(socket), std::move(*permit)));
    }
}

namespace {

// write_some may take part of the buffer, so the loop advances by `n`. A zero-byte write counts as
// failure so the loop cannot spin.
asio::awaitable<pf::Result<void>> write_all(tcp::socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        auto [ec, n] = co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
        if (ec) co_return pf::fail(ec.message());
        if (n == 0) co_return pf::fail("write zero");
        bytes.remove_prefix(n);
    }
    co_return pf::Result<void>{};
}

}  // namespace

asio::awaitable<pf::Result<void>> write_reply_with_deadline(tcp::socket& socket, std::string_view bytes,
                                                            pf::Clock& clock, pf::Clock::time_point deadline) {
    const auto now = clock.now();
    // A deadline already past gives a zero duration instead of a negative one.
    const auto left = deadline > now ? deadline - now : pf::Clock::duration::zero();
    auto op = write_all(socket, bytes);
    auto timed = co_await pf::with_timeout(clock, left, std::move(op));
    // An empty result means the time ran out. Otherwise the write's own result is passed on.
    if (!timed) co_return pf::fail("deadline passed");
    co_return std::move(*timed);
}

asio::awaitable<void> write_reply_unbounded(tcp::socket& socket, std::string_view bytes) {
    // The write's result is discarded: errors are dropped.
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
}

void finish_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    // Shutting down the sending side first lets the peer see the end of the stream before the
    // close.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

asio::awaitable<bool> read_until(tcp::socket& socket, std::string& buffer,
                                 const std::function<ReadStep(std::string_view)>& judge) {
    // The chunk may hold secret bytes, so it is zeroed on every exit, the cancellation throw
    // included.
    std::array<char, kBrokerReadChunk> chunk;
    bool complete = false;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        // Cancellation, as with_timeout causes, is rethrown after zeroing. Any other error or end
        // of stream stops reading with the request incomplete.
        if (ec == asio::error::operation_aborted) {
            pf::secure_zero(chunk.data(), chunk.size());
            throw boost::system::system_error(ec);
        }
        if (ec || n == 0) break;
        buffer.append(chunk.data(), n);
        const auto step = judge(buffer);
        if (step == ReadStep::More) continue;
        // TooLong ends the read as incomplete, just like a closed peer.
        complete = step == ReadStep::Complete;
        break;
    }
    pf::secure_zero(chunk.data(), chunk.size());
    co_return complete;
}

asio::awaitable<void> serve_connection(tcp::socket socket, pf::Clock& clock, std::size_t room,
                                       std::function<ReadStep(std::string_view)> judge, Responder respond) {
    std::string request;
    request.reserve(room);
    auto read = co_await pf::with_timeout(clock, kBrokerReadLimit, read_until(socket, request, judge));
    // A timeout or an incomplete read both get the same 400.
    if (!read || !*read) {
        pf::wipe(request);
        const std::string refusal = status_reply(400, "Bad Request");
        co_await write_reply_unbounded(socket, refusal);
        finish_connection(socket);
        co_return;
    }
    std::string reply = co_await respond(request);
    pf::wipe(request);
    // The write deadline starts only after `respond` finishes, so the responder's time is not
    // counted against it.
    const auto deadline = clock.now() + kBrokerWriteLimit;
    (void)co_await write_reply_with_deadline(socket, reply, clock, deadline);
    pf::wipe(reply);
    finish_connection(socket);
}

}  // namespace zorv::acp::broker_io
