// The respawn result queue and its non-waiting send.
#include <zorv/acp/pool/respawn_queue.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>
#include <utility>

namespace zorv::acp {

namespace {
constexpr std::string_view kTargetHarness = "zorv_acp";
}  // namespace

// Capacity is one slot per agent and never below one: 4 agents give capacity 4, and 0 agents give
// 1.
std::pair<RespawnChannel::Sender, RespawnChannel::Receiver> new_respawn_channel(std::size_t agents) {
    return RespawnChannel::bounded(std::max<std::size_t>(agents, 1));
}

// Never waits for room: a full or closed channel drops the result, logs which of the two it was
// for this slot, and returns false.
bool send_respawn_result(RespawnChannel::Sender& sender, std::size_t slot, platform::Result<PooledAgent> result) {
    RespawnResult message{std::move(result), slot};
    auto sent = sender.try_send(std::move(message));
    if (sent) return true;
    const std::string_view reason = sent.error() == platform::TrySendError::Full ? "no available capacity" : "channel closed";
    ZORV_ERROR(kTargetHarness, "respawn result channel full or closed: " + std::string(reason), {"agent", slot});
    return false;
}

RespawnResultGuard::RespawnResultGuard(RespawnChannel::Sender sender, std::size_t slot)
    : sender_(std::move(sender)), slot_(slot) {}

// The moved-from guard is left without a sender, so only the moved-to guard can send the fallback
// failure when destroyed.
RespawnResultGuard::RespawnResultGuard(RespawnResultGuard&& other) noexcept
    : sender_(std::exchange(other.sender_, std::nullopt)), slot_(other.slot_), sent_(other.sent_) {}

// A guard destroyed while it still has a sender and no successful send reports a failure for its
// slot, so the receiver still hears from that slot; whether that send succeeds is ignored.
RespawnResultGuard::~RespawnResultGuard() {
    if (!sender_ || sent_) return;
    ZORV_ERROR(kTargetHarness, "respawn task exited without sending result — sending failure", {"agent", slot_});
    RespawnResult failure{platform::fail("respawn task panicked or was cancelled"), slot_};
    (void)sender_->try_send(std::move(failure));
}

// The guard is taken by value and destroyed on return. sent_ records whether the send got through,
// so a full or closed channel makes the destructor try once more with a failure message.
void send_respawn_result(RespawnResultGuard guard, platform::Result<PooledAgent> result) {
    if (!guard.sender_) return;
    guard.sent_ = send_respawn_result(*guard.sender_, guard.slot_, std::move(result));
}

}  // namespace zorv::acp
