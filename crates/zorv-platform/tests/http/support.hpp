// A raw HTTP/1.1 peer for the http tests, whose answers are written byte for byte, on the shared
// async test fixture.
#pragma once

#include <zorv/testing/async_test.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv::platform::test {

using zorv::testing::AsyncTest;
using zorv::testing::eventually;

// What a raw peer writes for one request: `bytes` as they stand, then the connection is closed
// when `close` is set.
struct RawAnswer {
    std::string bytes;
    bool close = false;
};

// A raw HTTP/1.1 server on 127.0.0.1: reads each request head (requests carry no body) and writes
// what `answer(head, connection number, request number on it)` returns. Numbers start at 1.
class RawHttpServer {
public:
    using Answer = std::function<RawAnswer(const std::string& head, int connection, int request)>;

    RawHttpServer(boost::asio::io_context& io, Answer answer)
        : state_(std::make_shared<State>(io, std::move(answer))) {
        boost::asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), boost::asio::detached);
    }
    ~RawHttpServer() {
        boost::asio::post(state_->acceptor.get_executor(), [st = state_] { st->acceptor.close(); });
    }

    std::uint16_t port() const { return state_->port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    int connections() const { return state_->connections; }
    int requests() const { return state_->requests; }

private:
    struct State {
        State(boost::asio::io_context& io, Answer a)
            : acceptor(boost::asio::make_strand(io), {boost::asio::ip::make_address("127.0.0.1"), 0}),
              port(acceptor.local_endpoint().port()),
              answer(std::move(a)) {}
        boost::asio::ip::tcp::acceptor acceptor;
        std::uint16_t port;
        Answer answer;
        std::atomic<int> connections{0};
        std::atomic<int> requests{0};
    };

    static boost::asio::awaitable<void> serve(std::shared_ptr<State> st, boost::asio::ip::tcp::socket socket, int n) {
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        boost::asio::streambuf buf;
        for (int request = 1;; ++request) {
            auto [ec, len] = co_await boost::asio::async_read_until(socket, buf, "\r\n\r\n", tuple);
            if (ec) co_return;
            std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + len);
            buf.consume(len);
            ++st->requests;
            RawAnswer a = st->answer(head, n, request);
            co_await boost::asio::async_write(socket, boost::asio::buffer(a.bytes), tuple);
            if (a.close) co_return;
        }
    }

    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        for (;;) {
            auto [ec, socket] = co_await st->acceptor.async_accept(tuple);
            if (ec) co_return;
            int n = ++st->connections;
            auto ex = socket.get_executor();
            boost::asio::co_spawn(ex, serve(st, std::move(socket), n), boost::asio::detached);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace zorv::platform::test
