// The bot's presence heartbeat: one "online" per run, started again by the main loop every 60 s
// (the start-up "online" and the shutdown "offline" go through `set_presence_status`).
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace zorv::acp {

inline constexpr auto kPresenceRefreshPeriod = std::chrono::seconds(60);

// Publishes one "online" and ends once it is queued for the connection task; a failure is logged
// as "presence heartbeat failed: " and the relay error, and is not retried.
boost::asio::awaitable<void> publish_presence(RelayCommandSender commands, core::SigningIdentity identity,
                                              platform::Clock& clock);

// One presence tick of the main loop: aborts the previous run when it is still waiting, so at most
// one "online" is pending, then starts a new run in `running`.
void refresh_presence(std::optional<platform::JoinHandle<void>>& running, platform::Executor executor,
                      const RelayCommandSender& commands, const core::SigningIdentity& identity,
                      platform::Clock& clock);

}  // namespace zorv::acp
