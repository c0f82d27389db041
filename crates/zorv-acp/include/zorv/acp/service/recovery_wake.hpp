// The lazy pool's wake lifecycle: starting a wake attempt, accepting or rejecting what a wake task
// posts, the growing delay before a failed wake may be tried again, and a wake task that died.
#pragma once

#include <zorv/acp/pool/pool_startup.hpp>
#include <zorv/acp/service/loop_state.hpp>

#include <zorv/platform/clock.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::acp {

inline constexpr std::string_view kWakeNotWaking = "wake completed while lifecycle was not Waking";
inline constexpr std::string_view kWakeAttemptMismatch = "wake result attempt did not match Waking attempt";

// min(5 × 2^(attempt − 1), 300) seconds: 5, 10, 20, 40, 80, 160, then 300.
std::chrono::seconds wake_retry_delay(std::uint32_t attempt);

// None when the result was taken into the lifecycle (a pool as `Ready`, an error as `Failed`), else
// the reason it was refused; a refused pool is dropped here, its agents killed.
std::optional<std::string_view> apply_wake_result(PoolLifecycle& lifecycle, std::uint32_t attempt,
                                                  std::variant<DispatchState, std::string> outcome,
                                                  platform::Clock::time_point now);

// The attempt a wake started at `now` would carry: 1 from `Lazy`, the next one from `Failed` once
// its retry time has come; none otherwise.
std::optional<std::uint32_t> next_wake_attempt(const PoolLifecycle& lifecycle, platform::Clock::time_point now);
// When a failed wake may be retried; none unless the lifecycle is `Failed`.
std::optional<platform::Clock::time_point> wake_retry_at(const PoolLifecycle& lifecycle);

// The preparation pass's wake: with a lazy pool that is not ready, work waiting in the queue and an
// attempt due, the lifecycle becomes `Waking` ("waking" recorded) and the wake task starts in the
// wake task set. True when one started.
bool start_pool_wake(LoopState& state);

// A wake result off the wake-result queue. True when a woken pool was installed: the loop then
// dispatches.
bool handle_wake_result(LoopState& state, PoolWakeResult result);

// A wake task that ended without posting its result; `failure` is the task failure's display text.
void handle_wake_task_failure(LoopState& state, std::string_view failure);

}  // namespace zorv::acp
