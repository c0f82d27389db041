// A small io_context fixture for the http tests: worker threads, and running a coroutine to
// completion from the test body with a bound.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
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

    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish within " << limit.count() << "s";
            std::abort();
        }
        return future.get();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace zorv::platform::test
