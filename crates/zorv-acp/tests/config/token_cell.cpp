// The token cell as its users read it at the moment of use, the refresher's store against the
// generation it started from, and the exit for a reissue: one report only, the watchdog's bound.
#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

namespace zorv::acp {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;

TEST(TokenCell, UsersReadTheTokenAtTheMomentOfUse) {
    auto cell = new_bot_token_cell(pf::SecretString(std::string_view("tok\"1\\")), 1000);
    EXPECT_EQ(token_auth_message(cell).expose(), R"(["AUTH",{"token":"tok\"1\\"}])");
    const auto before = bearer_header(cell);
    EXPECT_EQ(current_token_expiry(cell), 1000);

    EXPECT_EQ(store_refreshed_token(cell, 0, pf::SecretString(std::string_view("zbt_2")), 2000), 1u);
    EXPECT_EQ(before.expose(), "Bearer tok\"1\\");
    EXPECT_EQ(bearer_header(cell).expose(), "Bearer zbt_2");
    const auto now = current_bot_token(cell);
    EXPECT_EQ(now.token.expose(), "zbt_2");
    EXPECT_EQ(now.expires_at, 2000);
    EXPECT_EQ(cell.generation->load(), 1u);
}

TEST(TokenCell, AStoreFromAnOlderViewIsSkipped) {
    auto cell = new_bot_token_cell(pf::SecretString(std::string_view("t0")), 1000);
    EXPECT_EQ(store_refreshed_token(cell, 0, pf::SecretString(std::string_view("t1")), 2000), 1u);
    EXPECT_EQ(store_refreshed_token(cell, 0, pf::SecretString(std::string_view("late")), 3000), std::nullopt);
    cell.generation->store(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(store_refreshed_token(cell, std::numeric_limits<std::uint64_t>::max(), pf::SecretString(std::string_view("x")),
                                    4000),
              std::nullopt);
    EXPECT_EQ(current_bot_token(cell).token.expose(), "t1");
    EXPECT_EQ(current_token_expiry(cell), 2000);
}

class ReissueExit : public ::testing::Test {
protected:
    pf::log::CaptureSink logs;
    std::mutex mutex;
    std::vector<std::string> exits;

    void SetUp() override {
        reset_token_exit_request();
        set_process_exit_hook([this](int code, std::string_view reason) {
            EXPECT_EQ(code, 78);
            std::lock_guard lock(mutex);
            exits.emplace_back(reason);
        });
    }
    void TearDown() override {
        reset_token_exit_request();
        reset_exit_signal_slot();
        set_process_exit_hook({});
        set_token_exit_watchdog_delay(kTokenExitWatchdogDelay);
    }
    std::size_t exit_count() {
        std::lock_guard lock(mutex);
        return exits.size();
    }
};

// Reports racing from several threads: one error line, one signal, one watchdog.
TEST_F(ReissueExit, ConcurrentReportsGiveOneLineAndOneExit) {
    set_token_exit_watchdog_delay(50ms);
    auto [stop_tx, stop_rx] = pf::Watch<bool>::make(false);
    register_exit_handle(stop_tx);
    std::latch go(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&go, i] {
            go.arrive_and_wait();
            exit_for_token_reissue("reason " + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(stop_rx.get());
    const auto lines = logs.records();
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& r) { return r.target == "zorv_acp::token_refresh"; }), 1);
    // The watchdog ends the process once the stop has had its time.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (exit_count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exit_count(), 1u);
    EXPECT_TRUE(token_exit_requested());
}

// Without a registered stop the report ends the process at once; forgetting a report disarms its
// watchdog.
TEST_F(ReissueExit, WithoutAStopTheExitIsImmediateAndAForgottenWatchdogStaysQuiet) {
    exit_for_token_reissue("GET /auth/me rejected the bot token: HTTP 401 invalid_token");
    EXPECT_EQ(exits, (std::vector<std::string>{"GET /auth/me rejected the bot token: HTTP 401 invalid_token"}));
    EXPECT_EQ(logs.find("zorv_acp::token_refresh",
                        "bot token is no longer usable (GET /auth/me rejected the bot token: HTTP 401 invalid_token); "
                        "exiting for Desktop to reissue it")
                  .size(),
              1u);

    reset_token_exit_request();
    auto [stop_tx, stop_rx] = pf::Watch<bool>::make(false);
    register_exit_handle(stop_tx);
    // The stop finished: its watchdog must not fire. Only a stop that came before the watchdog's
    // delay ran out tells; on a machine too slow for that, a longer delay is tried.
    std::string in_time;
    for (auto delay = std::chrono::milliseconds(200); in_time.empty(); delay *= 2) {
        ASSERT_LE(delay, 60s) << "the stop never came within the watchdog's delay";
        const std::string reason = "revoked, watchdog at " + std::to_string(delay.count()) + " ms";
        set_token_exit_watchdog_delay(delay);
        const auto armed = std::chrono::steady_clock::now();
        exit_for_token_reissue(reason);
        reset_token_exit_request();
        if (std::chrono::steady_clock::now() - armed < delay) in_time = reason;
        std::this_thread::sleep_for(2 * delay);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::ranges::count(exits, in_time), 0);
}

}  // namespace
}  // namespace zorv::acp
