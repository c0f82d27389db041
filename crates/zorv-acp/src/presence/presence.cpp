/*
 * Sends the bot's "online" presence status to the relay as a background task. refresh_presence
 * cancels and drops any earlier publish still held in running before spawning a new one, so one
 * handle tracks at most one publish. A failed publish is only logged.
 */
#include <zorv/acp/presence/presence.hpp>

#include <zorv/acp/relay/relay_outgoing.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace {
constexpr std::string_view kPresenceTarget = "zorv_acp";
}

boost::asio::awaitable<void> publish_presence(RelayCommandSender commands, core::SigningIdentity identity,
                                              platform::Clock& clock) {
    auto published = co_await set_presence_status(std::move(commands), std::move(identity), "online", clock);
    if (!published) ZORV_WARN(kPresenceTarget, "presence heartbeat failed: " + relay_error_display(published.error()));
}

void refresh_presence(std::optional<platform::JoinHandle<void>>& running, platform::Executor executor,
                      const RelayCommandSender& commands, const core::SigningIdentity& identity,
                      platform::Clock& clock) {
    if (running) {
        running->cancel();
        running.reset();
    }
    running.emplace(platform::spawn(executor, publish_presence(commands, identity, clock)));
}

}  // namespace zorv::acp
