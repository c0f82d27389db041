// The async test fixture: a runtime with worker threads, coroutines run to completion from a test
// body within a time limit, polling for a condition, and CO_ASSERT for assertions in coroutines.
#pragma once

#include <zorv/platform/async.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)                                  \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (false)

namespace zorv::testing {

inline constexpr std::chrono::milliseconds kRunLimit{30000};

// Runs `task` on `rt` and returns its value (rethrowing its exception). A task still running after
// `limit` ends the whole test program: it may hold references into the caller's frame, so neither
// returning nor waiting on is safe.
template <class T>
T run_within(platform::Runtime& rt, boost::asio::awaitable<T> task, std::chrono::milliseconds limit = kRunLimit) {
    // The value travels outside the task's outcome, which a select copies: T may be move-only.
    using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;
    auto slot = std::make_shared<Slot>();
    auto handle = platform::spawn(rt.executor(), [](boost::asio::awaitable<T> t, std::shared_ptr<Slot> s) -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            s->emplace(true);
        } else {
            s->emplace(co_await std::move(t));
        }
    }(std::move(task), slot));
    auto first = platform::select_blocking(handle.join_branch(), platform::deadline_after(platform::system_clock(), limit));
    if (first.index() != 0) {
        std::fprintf(stderr, "coroutine did not finish within %lldms\n", static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    if (auto& outcome = std::get<0>(first); !outcome) std::rethrow_exception(outcome.error());
    if constexpr (!std::is_void_v<T>) return std::move(**slot);
}

// A callable returning an awaitable (a coroutine lambda); it is kept alive while the task runs.
template <class F>
    requires std::is_invocable_v<F>
auto run_within(platform::Runtime& rt, F f, std::chrono::milliseconds limit = kRunLimit) {
    using A = std::invoke_result_t<F>;
    return run_within(rt, [](F fn) -> A { co_return co_await fn(); }(std::move(f)), limit);
}

// Polls `done` until it holds or `limit` passes. The limit is long: it costs nothing when the
// effect comes, and a busy machine can take seconds to bring it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class AsyncTest : public ::testing::Test {
protected:
    explicit AsyncTest(std::size_t threads = 2) : rt_(threads), io_(rt_.context()) {}

    platform::Executor ex() { return rt_.executor(); }

    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = kRunLimit) {
        return run_within(rt_, std::move(task), limit);
    }
    template <class F>
        requires std::is_invocable_v<F>
    auto run(F f, std::chrono::milliseconds limit = kRunLimit) {
        return run_within(rt_, std::move(f), limit);
    }

    platform::Runtime rt_;
    boost::asio::io_context& io_;
};

}  // namespace zorv::testing
