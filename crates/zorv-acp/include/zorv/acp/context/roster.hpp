// The channel roster: who is in the channel (members, their roles, names and descriptions, agent
// or human, keys), fetched in three lookups of 2 s each and rendered as one sorted, escaped text.
#pragma once

#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zorv::acp {

inline constexpr auto kRosterLookupLimit = std::chrono::seconds(2);
inline constexpr std::string_view kDispatcherTarget = "zorv_acp::dispatcher";
inline constexpr std::size_t kRosterAboutChars = 200;

struct RosterProfile {
    std::optional<std::string> name;   // display_name, else name; trimmed, not blank
    std::optional<std::string> about;  // trimmed, not blank
    bool is_agent = false;             // the profile carries a four-element "auth" tag
    friend bool operator==(const RosterProfile&, const RosterProfile&) = default;
};

// One line of the roster (also the admission gate's roster entry).
struct RosterParticipant {
    std::string pubkey;  // lower-cased
    std::string role;
    std::optional<std::string> name;
    std::optional<std::string> about;
    bool is_agent = false;
    friend bool operator==(const RosterParticipant&, const RosterParticipant&) = default;
};
using ChannelRosterEntry = RosterParticipant;

struct ChannelRoster {
    std::optional<std::string> text;  // none without members
    bool complete = false;            // admins and profiles both came
    friend bool operator==(const ChannelRoster&, const ChannelRoster&) = default;
};

boost::asio::awaitable<ChannelRoster> fetch_channel_roster(RelayHttpClient client, platform::Uuid channel,
                                                           std::string own_pubkey);

std::map<std::string, RosterProfile> parse_roster_profiles(const platform::json::value& reply);
// The members' keys that are valid public keys, in member order.
std::vector<std::string> member_public_keys(const std::vector<ChannelMember>& members);
std::vector<RosterParticipant> build_roster_participants(const std::vector<ChannelMember>& members,
                                                         const std::map<std::string, RosterProfile>& profiles,
                                                         const std::map<std::string, std::string>& admin_roles);
std::string render_channel_roster(std::vector<RosterParticipant> participants, std::string_view own_pubkey);

// Owners, then admins, then everybody else; by name ignoring ASCII case (unnamed first); by key.
using RosterOrderKey = std::tuple<int, std::string, std::string>;
RosterOrderKey roster_order_key(const RosterParticipant& entry);
inline RosterOrderKey roster_sort_key(const RosterParticipant& entry) { return roster_order_key(entry); }

// Split at white space, joined with single spaces (no cut, nothing dropped).
std::string collapse_roster_whitespace(std::string_view text);
// The first `n` characters, unchanged when shorter; nothing marks a cut.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace zorv::acp
