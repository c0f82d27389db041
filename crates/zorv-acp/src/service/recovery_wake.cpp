// The lazy pool's wake lifecycle.
#include <zorv/acp/service/recovery_wake.hpp>

namespace zorv::acp {

std::chrono::seconds wake_retry_delay(std::uint32_t) { return std::chrono::seconds(5); }

std::optional<std::string_view> apply_wake_result(PoolLifecycle&, std::uint32_t, std::variant<DispatchState, std::string>,
                                                  platform::Clock::time_point) {
    return kWakeNotWaking;
}

std::optional<std::uint32_t> next_wake_attempt(const PoolLifecycle&, platform::Clock::time_point) { return std::nullopt; }

std::optional<platform::Clock::time_point> wake_retry_at(const PoolLifecycle&) { return std::nullopt; }

bool start_pool_wake(LoopState&) { return false; }

bool handle_wake_result(LoopState&, PoolWakeResult) { return false; }

void handle_wake_task_failure(LoopState&, std::string_view) {}

}  // namespace zorv::acp
