// The lazy pool's wake lifecycle.
#include <zorv/acp/service/recovery_wake.hpp>

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>
#include <limits>

namespace zorv::acp {

namespace pf = platform;
namespace lc = pool_lifecycle;

namespace {

constexpr std::string_view kWakeTarget = "zorv_acp";
// This caps the wake retry delay in seconds.
constexpr std::uint64_t kWakeRetryCapSecs = 300;

void wake_lifecycle_record(const LoopState& st, std::string_view lifecycle, std::optional<std::string> error) {
    emit_runtime_lifecycle(st.observer, st.start_nonce, st.agent_pubkey_hex, st.config.relay_url, lifecycle,
                           std::move(error));
}

}  // namespace

// The delay is 5·2^(attempt−1) seconds, capped at 300. Attempts 0 and 1 give 5, 3 gives 20, and 7
// gives 320, which is capped to 300. The exponent limit keeps the shift defined, and the product
// saturates instead of wrapping.
std::chrono::seconds wake_retry_delay(std::uint32_t attempt) {
    const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 63);
    const std::uint64_t factor = std::uint64_t{1} << exponent;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = factor > kMax / 5 ? kMax : factor * 5;
    return std::chrono::seconds(std::min(product, kWakeRetryCapSecs));
}

// A result counts only while the lifecycle is Waking on the same attempt; otherwise the reason is
// returned and the lifecycle is left alone. An error schedules the retry from now, and success
// stores the pool as Ready.
std::optional<std::string_view> apply_wake_result(PoolLifecycle& lifecycle, std::uint32_t attempt,
                                                  std::variant<DispatchState, std::string> outcome,
                                                  pf::Clock::time_point now) {
    const auto* waking = std::get_if<lc::Waking>(&lifecycle);
    if (!waking) return kWakeNotWaking;
    if (waking->attempt != attempt) return kWakeAttemptMismatch;
    if (auto* error = std::get_if<std::string>(&outcome)) {
        lifecycle = lc::Failed{std::move(*error), now + wake_retry_delay(attempt), attempt};
    } else {
        lifecycle = lc::Ready{std::make_shared<DispatchState>(std::move(std::get<DispatchState>(outcome)))};
    }
    return std::nullopt;
}

// Lazy starts at attempt 1. A Failed state that is due gives the next attempt, saturating at the
// maximum. A Failed state that is not yet due, and any other state, give nothing.
std::optional<std::uint32_t> next_wake_attempt(const PoolLifecycle& lifecycle, pf::Clock::time_point now) {
    if (std::holds_alternative<lc::Lazy>(lifecycle)) return 1;
    if (const auto* failed = std::get_if<lc::Failed>(&lifecycle)) {
        if (now < failed->retry_at) return std::nullopt;
        return failed->attempt == std::numeric_limits<std::uint32_t>::max() ? failed->attempt : failed->attempt + 1;
    }
    return std::nullopt;
}

std::optional<pf::Clock::time_point> wake_retry_at(const PoolLifecycle& lifecycle) {
    if (const auto* failed = std::get_if<lc::Failed>(&lifecycle)) return failed->retry_at;
    return std::nullopt;
}

// This needs a lazy, unready pool, a queue, the wake queue and a task set, plus dispatchable work.
// Waking is set before spawning so that the result can be matched to this attempt.
bool start_pool_wake(LoopState& st) {
    if (!st.config.lazy_pool || st.pool_ready || !st.queue || !st.wake_tx || !st.wake_tasks) return false;
    if (!st.queue->has_dispatchable_work()) return false;
    const auto attempt = next_wake_attempt(st.lifecycle, st.clock->now());
    if (!attempt) return false;
    st.lifecycle = lc::Waking{*attempt};
    wake_lifecycle_record(st, "waking", std::nullopt);
    AgentLaunch launch = build_agent_launch(st.config, st.observer);
    st.wake_tasks->spawn(
        pool_wake_task(st.executor, std::move(launch), st.shutdown_rx, *st.wake_tx, *attempt, *st.clock));
    return true;
}

bool handle_wake_result(LoopState& st, PoolWakeResult result) {
    const auto now = st.clock->now();
    std::optional<std::string> error_text;
    // The error text is copied before the outcome is moved away.
    if (const auto* error = std::get_if<std::string>(&result.outcome)) error_text = *error;
    const auto rejected = apply_wake_result(st.lifecycle, result.attempt, std::move(result.outcome), now);
    if (rejected) {
        ZORV_WARN(kWakeTarget, "discarding stale pool wake result", {"attempt", result.attempt},
                  {"error", std::string(*rejected)});
        return false;
    }
    if (error_text) {
        wake_lifecycle_record(st, "failed", std::move(error_text));
        return false;
    }
    // The ready pool is moved out and the lifecycle returns to Lazy. From then on, pool_ready is
    // what marks the pool as woken.
    auto pool = std::move(std::get<lc::Ready>(st.lifecycle).pool);
    st.lifecycle = lc::Lazy{};
    st.dispatch.reset();
    st.dispatch.emplace(std::move(*pool));
    st.pool_ready = true;
    wake_lifecycle_record(st, "ready", std::nullopt);
    return true;
}

// This only acts during a wake. It turns a failed wake task into a failed result for the current
// attempt, so a retry gets scheduled.
void handle_wake_task_failure(LoopState& st, std::string_view failure) {
    const auto* waking = std::get_if<lc::Waking>(&st.lifecycle);
    if (!waking) return;
    std::string text = "pool wake task failed: " + std::string(failure);
    const auto rejected = apply_wake_result(st.lifecycle, waking->attempt, text, st.clock->now());
    if (!rejected) wake_lifecycle_record(st, "failed", std::move(text));
}

}  // namespace zorv::acp
