// Producers of outgoing events beside the relay connection: the project announcement publisher
// (owner control), the typing indicator of turns in flight and the bot's presence.
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/core/sign.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::uint16_t kTypingIndicatorKind = 20002;
// How long the publisher waits for the relay's OK to each announcement.
inline constexpr auto kAnnouncementAckLimit = std::chrono::seconds(30);

// The signed announcements in template order for the current Unix time, or the first failure's text.
using AnnouncementSigner = std::function<std::expected<std::vector<platform::nostr::Event>, std::string>(std::int64_t now)>;
// Reports the outcome: request id, "ok" or "error", the events the relay accepted, the error text.
using AnnouncementResultEmitter = std::function<void(const std::string& request_id, std::string_view status,
                                                     const std::vector<platform::nostr::Event>& events,
                                                     std::optional<std::string> error)>;

// Signs the announcements, publishes them one after the other, each once the relay accepted the
// previous one, and reports once: "ok" only when the relay accepted all of them.
boost::asio::awaitable<void> publish_announcements_task(std::string request_id, RelayCommandSender commands,
                                                        AnnouncementSigner sign, AnnouncementResultEmitter emit,
                                                        platform::Clock& clock);

// Kind 20002 with tags h, then e root (only when it differs from the parent), then e reply; signed
// with the identity (an all-zero signature in token mode). The signing error's text on failure.
std::expected<platform::nostr::Event, std::string> build_typing_indicator(const core::SigningIdentity& identity,
                                                                          const platform::Uuid& channel_id,
                                                                          const std::optional<std::string>& root_event_id,
                                                                          const std::optional<std::string>& parent_event_id,
                                                                          platform::Clock& clock = platform::system_clock());

inline constexpr std::uint16_t kPresenceKind = 20001;

// Kind 20001 with the status ("online", "offline") as content and no tags, signed with the identity
// (an all-zero signature in token mode). The signing error's text on failure.
std::expected<platform::nostr::Event, std::string> build_presence_event(const core::SigningIdentity& identity,
                                                                        std::string_view status,
                                                                        platform::Clock& clock = platform::system_clock());
// Builds the presence event and waits until it is queued for the connection task; a signing failure
// is the Http error "presence sign error: {}".
boost::asio::awaitable<RelayResult<void>> set_presence_status(RelayCommandSender commands, core::SigningIdentity identity,
                                                              std::string status,
                                                              platform::Clock& clock = platform::system_clock());

}  // namespace zorv::acp
