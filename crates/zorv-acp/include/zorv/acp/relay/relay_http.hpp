// The relay's HTTP API: the client context (NIP-98 or bearer authorization, the owner attestation
// header, retries on transient failures), the query, count and event endpoints, the relay's group
// events (channel metadata, admins, members), channel discovery and the shared channel cache.
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/url.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kPoolTarget = "zorv_acp::pool";

// The relay's HTTP base URL from its WebSocket URL ("wss://h/" -> "https://h").
using platform::relay_http_base_url;

// ---- the client ----
// The calls below take the client (and their other arguments) by value: a call may be started as a
// task of its own and outlive the caller's copy.

// The context of every relay HTTP call; copies share the token cell, the HTTP client and the
// relay-key cell. Safe for concurrent calls.
struct RelayHttpClient {
    std::string base_url;                 // never ends in "/"
    std::optional<std::string> auth_tag;  // the owner attestation as a compact JSON array, sent as x-auth-tag
    std::optional<TokenCellPair> token;   // present exactly in token mode
    core::SigningIdentity identity;
    platform::HttpClient http;
    // The relay's own key once a NIP-11 fetch found it: group events are then taken from it alone.
    std::shared_ptr<RelayKeyCell> relay_key = std::make_shared<RelayKeyCell>();
    std::shared_ptr<const DeviceTagSigner> device_tagger = nullptr;  // the process-wide device key when unset
    platform::Clock* clock = &platform::system_clock();  // retry waits and their jitter
};

// "[" + each string as a JSON string literal, joined by "," + "]".
std::string owner_attestation_header(const platform::nostr::Tag& attestation);

// From the relay connection: its URL, attestation, token cell, identity, HTTP client, relay-key
// cell and device tagger.
RelayHttpClient make_relay_http_client(const RelayHandle& handle);
RelayHttpClient clone_relay_http_client(const RelayHttpClient& client);

// POST of a JSON body to base_url + path (NIP-98 signed in key mode, bearer token in token mode),
// tried up to four times on 429, 502, 503, 504, time-outs and connect failures. A response with a
// status of 200 to 299, or the Http error.
boost::asio::awaitable<RelayResult<platform::HttpResponse>> nip98_post(RelayHttpClient client, std::string path,
                                                                       std::string body);

// ---- query, count and event endpoints ----

// A NIP-01 filter; unset members are left out.
struct RelayFilter {
    std::optional<std::vector<std::string>> ids;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::vector<std::uint32_t>> kinds;
    std::map<char, std::vector<std::string>> tags;  // written "#<letter>"
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> until;
    std::optional<std::uint64_t> limit;
};
platform::json::object filter_json(const RelayFilter& filter);

inline constexpr std::size_t kQueryPageSize = 500;
inline constexpr std::size_t kQueryPageBound = 10'000;

boost::asio::awaitable<RelayResult<platform::json::value>> relay_query(RelayHttpClient client,
                                                                       std::vector<RelayFilter> filters);
boost::asio::awaitable<RelayResult<platform::json::value>> relay_query_json(RelayHttpClient client,
                                                                            std::vector<platform::json::object> filters);
boost::asio::awaitable<RelayResult<platform::json::value>> relay_count(RelayHttpClient client,
                                                                       std::vector<RelayFilter> filters);
// JSON null for an empty reply.
boost::asio::awaitable<RelayResult<platform::json::value>> relay_post_event(RelayHttpClient client,
                                                                            platform::nostr::Event event);
// Every event of one filter, page after page (500 at a time, at most 10,000 in all).
boost::asio::awaitable<RelayResult<std::vector<platform::json::value>>> query_page(RelayHttpClient client,
                                                                                   platform::json::object filter);

// ---- the relay's group events ----

// Signed by the relay itself: the author is `relay_key` (64 hex) and the signature verifies
// strictly (an all-zero signature proves nothing about the author).
bool is_relay_authored(const platform::nostr::Event& event, std::string_view relay_key);
bool is_relay_authored(const platform::json::value& event, std::string_view relay_key);

// kinds [kind] and #d [channel], nothing else.
RelayFilter channel_group_filter(std::uint16_t kind, const platform::Uuid& channel);

struct ChannelMember {
    std::string pubkey;  // 64 lower-case hex
    std::string role;    // "member" when the tag names none
    friend bool operator==(const ChannelMember&, const ChannelMember&) = default;
};
using Participant = ChannelMember;

// A `p` entry of a member list: the key and the roles after it.
struct MemberWithRoles {
    std::string pubkey;
    std::vector<std::string> roles;
};

// The first entry of each key, in input order, with its first role ("member" when none or empty).
std::vector<Participant> collect_participants_with_role(std::vector<MemberWithRoles> members);

// From the newest admin-list (39001) or member-list (39002) event of the channel; an empty result
// when the relay has none usable.
boost::asio::awaitable<RelayResult<std::map<std::string, std::string>>> fetch_channel_admins(RelayHttpClient client,
                                                                                             platform::Uuid channel);
boost::asio::awaitable<RelayResult<std::vector<ChannelMember>>> fetch_channel_members(RelayHttpClient client,
                                                                                      platform::Uuid channel);

// ---- channel information and discovery ----

// The project whose home a channel is, derived from its project and repository announcements.
struct ProjectContext {
    std::string name;
    std::string slug;
    std::string owner;       // 64 lower-case hex
    std::string coordinate;  // "30621:<owner>:<slug>"
    std::string repo_owner;  // the default repository's owner, 64 lower-case hex
    std::string repo_slug;
    friend bool operator==(const ProjectContext&, const ProjectContext&) = default;
};

struct ChannelInfo {
    std::string name = "unknown";
    std::string channel_type = "stream";  // "dm", "private" or "stream"
    std::optional<std::string> about;
    bool goals_off = false;
    bool group_chat = false;
    // Never in a fetched record: the turn's project lookup fills it in.
    std::optional<ProjectContext> project;
    friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

struct DiscoveredChannel {
    std::string name = "unknown";
    std::string channel_type = "unknown";  // "unknown" when the relay had no metadata for it
    std::optional<std::string> about;
    bool group_chat = false;
    friend bool operator==(const DiscoveredChannel&, const DiscoveredChannel&) = default;
};
using DiscoveredChannels = std::map<platform::Uuid, DiscoveredChannel>;

// "dm" for a hidden mark or type dm, else "private" for a private mark or type private, else "stream".
std::string channel_type_from_tags(const platform::json::array& tags);
// One pass over a kind 39000 event's tags; the last tag of a name wins.
ChannelInfo parse_channel_info_tags(const platform::json::array& tags);
ChannelInfo channel_info_from_discovered(const DiscoveredChannel& channel);

// Shared by every holder of the lookup context; the lock is held for one copy or one insert.
struct ChannelInfoCache {
    mutable std::shared_mutex mutex;
    std::map<platform::Uuid, ChannelInfo> entries;
};
// A channel's project as last fetched (none: the channel is no project's home), and when.
struct ProjectCacheEntry {
    std::optional<ProjectContext> project;
    platform::Clock::time_point fetched_at{};
};
// The second cache beside it, filled by the turn's project lookups; empty at start.
struct ProjectContextCache {
    mutable std::shared_mutex mutex;
    std::map<platform::Uuid, ProjectCacheEntry> entries;
};

// What the channel lookups share: the client and the two caches.
struct ChannelLookupContext {
    RelayHttpClient client;
    std::shared_ptr<ChannelInfoCache> channel_info_cache;
    std::shared_ptr<ProjectContextCache> project_context_cache;
};

// The cache holds every given channel except those named exactly "unknown" (looked up again on use).
ChannelLookupContext attach_shared_caches(RelayHttpClient client, std::map<platform::Uuid, ChannelInfo> channels);
ChannelLookupContext attach_shared_caches(RelayHttpClient client, const DiscoveredChannels& channels);

inline constexpr auto kChannelInfoFetchLimit = std::chrono::seconds(3);
inline constexpr auto kChannelInfoRetryPause = std::chrono::milliseconds(500);

// The channel's kind 39000 metadata within 3 s; none on any failure (time-outs and errors logged
// at debug).
boost::asio::awaitable<std::optional<ChannelInfo>> fetch_channel_info(RelayHttpClient client, platform::Uuid channel);
// From the cache, else fetched (once more after 500 ms when nothing came) and stored.
boost::asio::awaitable<std::optional<ChannelInfo>> lookup_channel_info(ChannelLookupContext context,
                                                                       platform::Uuid channel);
// The channels whose member lists name the bot, with their metadata; archived channels left out.
boost::asio::awaitable<RelayResult<DiscoveredChannels>> discover_channels(const RelayHandle& handle);
// The same from a client (discover_channels builds one from the handle).
boost::asio::awaitable<RelayResult<DiscoveredChannels>> discover_channels_with(RelayHttpClient client);

}  // namespace zorv::acp
