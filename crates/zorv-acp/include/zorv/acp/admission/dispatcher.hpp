// Dispatcher mode's admission: the gate that lets through the plain channel messages of trusted
// people that no other agent is already asked for, and the relay lookups it rests on (channel bots,
// channel admins, profiles) with their caches and the memory of recent failures.
#pragma once

#include <zorv/acp/config/config_dispatcher.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/relay/relay_identity.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kDispatcherTarget = "zorv_acp::dispatcher";

inline constexpr auto kDispatcherLookupLimit = std::chrono::seconds(2);
inline constexpr auto kChannelSetFreshness = std::chrono::seconds(60);
inline constexpr auto kProfileFreshness = std::chrono::seconds(300);
inline constexpr auto kLookupFailureMemory = std::chrono::seconds(10);
inline constexpr std::size_t kDispatcherCacheCapacity = 256;
// A message is classified only when at most this many other keys are tagged.
inline constexpr std::size_t kDispatcherMentionCap = 16;

enum class DispatcherVerdict : std::uint8_t {
    Allow,
    SelfAuthored,
    NotHumanStreamMessage,
    NotTrusted,
    AuthorIsAgent,
    AlreadyAssigned,
    LookupFailed,
};
std::string_view to_string(DispatcherVerdict verdict);  // the name

// "Admins(<uuid>)", "Bots(<uuid>)", "Profile(\"<key>\")".
std::string to_string(const DispatcherLookupKey& key);

// ---- lookups: an answer, or none when the lookup failed ----

// The channel's members whose role is exactly "bot".
boost::asio::awaitable<std::optional<std::unordered_set<std::string>>> lookup_channel_bots(
    DispatcherLookupState& state, platform::Uuid channel, RelayHttpClient client);
// The channel's keys whose role is exactly "owner" or "admin".
boost::asio::awaitable<std::optional<std::unordered_set<std::string>>> lookup_channel_admins(
    DispatcherLookupState& state, platform::Uuid channel, RelayHttpClient client);
// A class for every key of the list; the keys the cache cannot answer in one query.
boost::asio::awaitable<std::optional<std::map<std::string, ProfileClass>>> lookup_profiles(
    DispatcherLookupState& state, std::vector<std::string> pubkeys, RelayHttpClient client);

bool recently_failed(const DispatcherLookupState& state, const DispatcherLookupKey& key, platform::Clock::time_point now);
void record_failure(DispatcherLookupState& state, const DispatcherLookupKey& key, platform::Clock::time_point now);
void record_profile_failures(DispatcherLookupState& state, const std::vector<std::string>& pubkeys,
                             platform::Clock::time_point now);

// The profile answer read: lower-cased key → whether any of its events carries a valid attestation.
std::map<std::string, bool> classify_profile_events(const platform::json::value& answer);
// An `auth` tag of at least four elements that verifies as an owner attestation for the key.
bool is_owner_attested_tag(const platform::json::value& tag, const platform::nostr::PublicKey& pubkey);

// ---- the gate ----

// The distinct lower-cased keys of the `p` tags whose value is 64 hex digits, first occurrence kept.
std::vector<std::string> mentioned_pubkeys(const platform::nostr::Event& event);
// A kind 9 message signed by its effective author, not by the relay, without workflow tags.
bool is_human_stream_message(const platform::nostr::Event& event, std::string_view author,
                             const std::optional<std::string>& relay_key);

boost::asio::awaitable<DispatcherVerdict> dispatcher_gate(const InboundRelayEvent& event, platform::Uuid channel,
                                                          std::string author, std::string bot_key,
                                                          std::optional<std::string> relay_key,
                                                          DispatcherLookupState& state, RelayHttpClient client);

}  // namespace zorv::acp
