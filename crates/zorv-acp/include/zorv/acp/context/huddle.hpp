// The owner's standing instructions for one channel (the owner's latest kind 48106 event there),
// trimmed, for the huddle-instructions section of a new session.
#pragma once

#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace zorv::acp {

inline constexpr std::uint16_t kHuddleKind = 48106;
inline constexpr auto kHuddleFetchLimit = std::chrono::seconds(3);

// None on any failure; a time-out or query error is warned once, the rest is silent.
boost::asio::awaitable<std::optional<std::string>> fetch_huddle_instructions(RelayHttpClient client,
                                                                             platform::Uuid channel,
                                                                             platform::nostr::PublicKey owner);
// The first element's trimmed content when it is the owner's verified event for the channel.
std::optional<std::string> read_huddle_instructions(const platform::json::array& elements, const platform::Uuid& channel,
                                                    const platform::nostr::PublicKey& owner);

}  // namespace zorv::acp
