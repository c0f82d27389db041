// The respawn result queue and its non-waiting send.
#include <zorv/acp/pool/lib_supervision.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>

namespace zorv::acp {

namespace {
constexpr std::string_view kTargetHarness = "zorv_acp";
}  // namespace

std::pair<RespawnChannel::Sender, RespawnChannel::Receiver> new_respawn_channel(std::size_t agents) {
    // Capacity is one slot per agent, with a floor of one, so a pool built with zero agents still
    // gets a channel that can hold a result; for example, 3 agents give room for 3 pending
    // results.
    return RespawnChannel::bounded(std::max<std::size_t>(agents, 1));
}

bool send_respawn_result(RespawnChannel::Sender& sender, std::size_t slot, platform::Result<PooledAgent> result) {
    RespawnResult message{std::move(result), slot};
    // try_send never waits: a full or closed channel returns an error at once, which is logged
    // with the slot index, and the caller only learns of it from the false return.
    auto sent = sender.try_send(std::move(message));
    if (sent) return true;
    const std::string_view reason = sent.error() == platform::TrySendError::Full ? "no available capacity" : "channel closed";
    ZORV_ERROR(kTargetHarness, "respawn result channel full or closed: " + std::string(reason), {"agent", slot});
    return false;
}

}  // namespace zorv::acp
