// Agent supervision: the respawn result queue over which background respawns hand a new agent, or
// the failure to start one, back to the main loop.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>

#include <zorv/platform/channel.hpp>
#include <zorv/platform/error.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace zorv::acp {

// A started agent ready for its slot, or the display text of why none could be started.
struct RespawnResult {
    platform::Result<PooledAgent> result;
    std::size_t slot = 0;
};

using RespawnChannel = platform::Channel<RespawnResult>;

// One place per configured agent (at least one).
std::pair<RespawnChannel::Sender, RespawnChannel::Receiver> new_respawn_channel(std::size_t agents);

// Queues the result without waiting. A full or closed queue logs "respawn result channel full or
// closed: {reason}" and drops the result, an agent in it with its process group. True when queued.
bool send_respawn_result(RespawnChannel::Sender& sender, std::size_t slot, platform::Result<PooledAgent> result);

// Owned by each respawn task whose result the main loop waits for: when the task ends without having
// sent one (it threw, was aborted, or its send was refused) the release logs it and tries once to
// send the failure "respawn task panicked or was cancelled", so the slot is never left waiting.
class RespawnResultGuard {
public:
    RespawnResultGuard(RespawnChannel::Sender sender, std::size_t slot);
    RespawnResultGuard(RespawnResultGuard&& other) noexcept;
    RespawnResultGuard& operator=(RespawnResultGuard&&) = delete;
    RespawnResultGuard(const RespawnResultGuard&) = delete;
    RespawnResultGuard& operator=(const RespawnResultGuard&) = delete;
    ~RespawnResultGuard();

    std::size_t slot() const { return slot_; }

private:
    friend void send_respawn_result(RespawnResultGuard guard, platform::Result<PooledAgent> result);

    std::optional<RespawnChannel::Sender> sender_;  // none once moved from
    std::size_t slot_ = 0;
    bool sent_ = false;
};

// The task's one result through its guard, which is released at the end.
void send_respawn_result(RespawnResultGuard guard, platform::Result<PooledAgent> result);

}  // namespace zorv::acp
