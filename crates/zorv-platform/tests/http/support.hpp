// A small io_context fixture for the http tests: worker threads, running a coroutine to completion
// from the test body with a bound, and a raw HTTP/1.1 peer whose answers are written byte for byte.
#pragma once

#include <gtest/gtest.h>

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

class IoTest : public ::testing::Test {
protected:
    IoTest() : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~IoTest() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    boost::asio::any_io_executor ex() { return io_.get_executor(); }

    // Runs `task` on a strand of its own, as a task of the runtime would.
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto future = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish within " << limit.count() << "s";
            std::abort();
        }
        return future.get();
    }

    // Polls `done` until it holds or `limit` passes.
    static bool eventually(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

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
