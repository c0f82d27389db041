// What the catalog tests share: the fake provider on loopback, an HTTP client, a manual clock that
// the driver moves through every wait between attempts, and the captured log.
#pragma once

#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/fake_provider.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/provider_harness.hpp"

namespace zorv::agent::testing {

namespace ztest = zorv::testing;
namespace canned = zorv::testing::canned;

inline constexpr std::string_view kRetryingText = "Databricks model discovery catalog request retrying";
inline constexpr std::string_view kDegradedText = "Databricks model discovery degraded: catalog unavailable";

class CatalogTest : public ::testing::Test {
protected:
    platform::Runtime rt{2};
    RecordingClock clock;
    std::unique_ptr<ztest::FakeProvider> fake = ztest::FakeProvider::start();
    platform::HttpClient http = *platform::HttpClient::create();
    CatalogRequestPolicy policy;
    platform::SecretString token{std::string_view("dapi-0123456789abcdef")};
    platform::log::CaptureSink log;

    // Runs `task` to its end, moving the clock to every wait between attempts. An attempt limit is
    // passed only when `stalled(limits_passed)` says an attempt waits for an answer that will not
    // come and that attempt's limit is the only timer left, so no healthy attempt ever times out.
    template <class T>
    T drive(std::function<boost::asio::awaitable<T>()> task, std::function<bool(std::size_t)> stalled = {}) {
        auto handle = platform::spawn(rt.executor(), std::move(task));
        std::size_t passed = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!handle.finished()) {
            if (std::chrono::steady_clock::now() > give_up) {
                handle.cancel();
                throw std::runtime_error("the catalog task did not end");
            }
            if (auto due = clock.take_next([](platform::Clock::duration d) { return d < std::chrono::seconds(1); },
                                           std::chrono::milliseconds(2))) {
                clock.advance_to(*due);
                continue;
            }
            if (stalled && stalled(passed) && clock.pending_timers() == 1) {
                if (auto at = clock.next_deadline()) {
                    clock.advance_to(*at);
                    ++passed;
                }
            }
        }
        auto outcome = handle.join_blocking();
        if (!outcome) std::rethrow_exception(outcome.error());
        return std::move(*outcome);
    }

    std::string url(std::string_view path) const { return fake->base_url() + std::string(path); }

    std::vector<ztest::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<ztest::RecordedRequest> out;
        for (auto& r : fake->requests())
            if (r.path() == path) out.push_back(std::move(r));
        return out;
    }

    std::vector<platform::log::Record> records(std::string_view message) const {
        return log.find(kCatalogLogTarget, message);
    }
};

inline std::vector<std::string> ids_of(const std::vector<CatalogModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

}  // namespace zorv::agent::testing
