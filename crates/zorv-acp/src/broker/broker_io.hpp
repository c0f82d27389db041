// The sockets of the loopback brokers: a listener on 127.0.0.1:0, the accept loop with its 16
// permits taken without waiting, and the reply written under a deadline.
#pragma once

#include <zorv/acp/broker/loopback_broker.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorv::acp::broker_io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Counting semaphore of handler places; a permit gives its place back when it goes.
class Permits {
public:
    explicit Permits(std::size_t count) : free_(count) {}
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept = default;
        ~Permit() {
            if (owner_) owner_->free_.fetch_add(1);
        }

    private:
        std::shared_ptr<Permits> owner_;
    };
    static std::optional<Permit> try_take(const std::shared_ptr<Permits>& permits);

private:
    std::atomic<std::size_t> free_;
};

// A listener bound to 127.0.0.1 on an ephemeral port, and its address text ("127.0.0.1:<port>").
struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::string address;
};
platform::Result<Listener> bind_loopback(const platform::Executor& executor);

using ConnectionHandler = std::function<asio::awaitable<void>(tcp::socket socket, Permits::Permit permit)>;
// Accepts for ever: a failed accept is logged (`target`, "<accept_failure><error>") and followed by
// a 100 ms pause; a non-loopback peer, or one that finds every permit taken, is closed at once
// without a byte; every other connection runs `handler` as a task of its own.
asio::awaitable<void> run_accept_loop(std::unique_ptr<tcp::acceptor> acceptor, std::size_t permits, ConnectionHandler handler,
                                      platform::Clock& clock, std::string_view target, std::string accept_failure);

// Writes every byte before `deadline`: a write error, "write zero" when the peer took none, or
// "deadline passed".
asio::awaitable<platform::Result<void>> write_reply_with_deadline(tcp::socket& socket, std::string_view bytes,
                                                                  platform::Clock& clock,
                                                                  platform::Clock::time_point deadline);
// The whole reply, however long the peer takes.
asio::awaitable<void> write_reply_unbounded(tcp::socket& socket, std::string_view bytes);
// Shuts down the sending side and closes; errors are dropped.
void finish_connection(tcp::socket& socket);

// What the bytes read so far make: read on, a complete request, or too much without one.
enum class ReadStep { More, Complete, TooLong };
// Reads chunks of up to 1024 bytes into `buffer`, asking `judge` after each: false when the peer
// closed, a read failed or the judge found the bytes too long.
asio::awaitable<bool> read_until(tcp::socket& socket, std::string& buffer,
                                 const std::function<ReadStep(std::string_view)>& judge);

// Makes the reply to the bytes read.
using Responder = std::function<asio::awaitable<std::string>(std::string_view request)>;
// One request on one connection: read within 5 s (a failed or late read gets the 400 reply, written
// without a time limit), answered by `respond` within 5 s more; the request and the reply are wiped,
// the sending side shut down and the connection closed. `room` is reserved for the request up front,
// so that growing leaves no copy of a secret behind.
asio::awaitable<void> serve_connection(tcp::socket socket, platform::Clock& clock, std::size_t room,
                                       std::function<ReadStep(std::string_view)> judge, Responder respond);

}  // namespace zorv::acp::broker_io
