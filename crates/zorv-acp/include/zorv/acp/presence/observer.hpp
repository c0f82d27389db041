// The relay observer publisher: mirrors the observer feed to the bot's owner as encrypted
// telemetry frames (kind 24200, NIP-44 v2), at most one frame a second.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/core/observer_frame.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace zorv::acp {

inline constexpr auto kObserverPublishPeriod = std::chrono::seconds(1);

// What the relay observer publisher is started with.
struct ObserverPublisherSetup {
    ObserverFeed feed;
    std::string bot_pubkey_hex;
    platform::nostr::SecretKey bot_keys;
    std::string owner_hex;
    platform::nostr::PublicKey owner_key;
    RelayCommandSender commands;
    platform::Clock* clock = &platform::system_clock();
    core::NonceSource nonce = {};  // the secure source when empty
};

// Subscribes, replays the feed's buffer, then publishes one batch per tick; ends once the feed
// has closed and the queue is empty, otherwise runs until aborted. Every failure costs one batch
// and one warning.
boost::asio::awaitable<void> run_observer_publisher(ObserverPublisherSetup setup);

}  // namespace zorv::acp
