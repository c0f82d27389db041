// The channel roster: its three lookups and its text.
#include <zorv/acp/context/roster.hpp>
#include <zorv/acp/config/layer0_goals.hpp>

#include "text_words.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>

namespace zorv::acp {

namespace json = platform::json;
namespace uni = platform::unicode;

namespace {

// A null object gives nullopt. This lets `parse_roster_profiles` pass a profile whose content was
// not a JSON object. A value that is missing, not a string, or blank after trimming also gives
// nullopt.
std::optional<std::string> trimmed_text_member(const json::object* o, std::string_view name) {
    if (!o) return std::nullopt;
    const auto* v = o->if_contains(name);
    const auto* s = v ? v->if_string() : nullptr;
    if (!s) return std::nullopt;
    auto t = uni::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A tag of exactly four elements whose first is "auth" marks the author as an agent. The other
// three elements are not examined.
bool has_attestation_tag(const json::object& event) {
    const auto* tags = event.if_contains("tags");
    const auto* list = tags ? tags->if_array() : nullptr;
    if (!list) return false;
    for (const auto& tag : *list) {
        const auto* a = tag.if_array();
        if (!a || a->size() != 4) continue;
        if (const auto* n = (*a)[0].if_string(); n && *n == "auth") return true;
    }
    return false;
}

}  // namespace

std::string collapse_roster_whitespace(std::string_view text) { return context_detail::join_words(text); }

std::string first_chars(std::string_view text, std::size_t n) { return std::string(uni::truncate_code_points(text, n)); }

// Builds a map keyed by lower-cased pubkey; a later event for the same key replaces an earlier
// one. Elements without a string pubkey and string content are skipped, and so is content that
// does not parse as JSON. Content that parses but is not an object still adds an entry: no name or
// about, and `is_agent` taken from the tags. `display_name` is preferred over `name`.
std::map<std::string, RosterProfile> parse_roster_profiles(const json::value& reply) {
    std::map<std::string, RosterProfile> out;
    const auto* events = reply.if_array();
    if (!events) return out;
    for (const auto& element : *events) {
        const auto* event = element.if_object();
        if (!event) continue;
        const auto* pubkey = event->if_contains("pubkey");
        const auto* content = event->if_contains("content");
        if (!pubkey || !pubkey->is_string() || !content || !content->is_string()) continue;
        auto parsed = json::parse(content->get_string());
        if (!parsed) continue;
        const auto* profile = parsed->if_object();
        RosterProfile p;
        p.name = trimmed_text_member(profile, "display_name");
        if (!p.name) p.name = trimmed_text_member(profile, "name");
        p.about = trimmed_text_member(profile, "about");
        p.is_agent = has_attestation_tag(*event);
        out.insert_or_assign(uni::ascii_lower(pubkey->get_string()), std::move(p));
    }
    return out;
}

// Keeps members whose pubkey parses as hex and is a valid key. The original spelling is kept, not
// lower-cased.
std::vector<std::string> member_public_keys(const std::vector<ChannelMember>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) {
        auto key = platform::nostr::PublicKey::from_hex(m.pubkey);
        if (key && platform::nostr::is_valid_public_key(*key)) out.push_back(m.pubkey);
    }
    return out;
}

// Lookups use the lower-cased pubkey, so `profiles` and `admin_roles` must be keyed in lower case.
// An admin role replaces the member's role. `is_agent` tests the member's own role for "bot", not
// the replaced role, or else the profile's attestation.
std::vector<RosterParticipant> build_roster_participants(const std::vector<ChannelMember>& members,
                                                         const std::map<std::string, RosterProfile>& profiles,
                                                         const std::map<std::string, std::string>& admin_roles) {
    std::vector<RosterParticipant> out;
    out.reserve(members.size());
    for (const auto& m : members) {
        RosterParticipant p;
        p.pubkey = uni::ascii_lower(m.pubkey);
        const auto admin = admin_roles.find(p.pubkey);
        p.role = admin != admin_roles.end() ? admin->second : m.role;
        const auto profile = profiles.find(p.pubkey);
        if (profile != profiles.end()) {
            p.name = profile->second.name;
            p.about = profile->second.about;
        }
        p.is_agent = m.role == "bot" || (profile != profiles.end() && profile->second.is_agent);
        out.push_back(std::move(p));
    }
    return out;
}

// Rank is 0 for owner, 1 for admin and 2 otherwise. Within a rank, entries sort by lower-cased
// name, then by pubkey. A missing name sorts as "", so unnamed entries come first in their rank.
RosterOrderKey roster_order_key(const RosterParticipant& entry) {
    const int rank = entry.role == "owner" ? 0 : entry.role == "admin" ? 1 : 2;
    return {rank, uni::ascii_lower(entry.name.value_or("")), entry.pubkey};
}

// Sorts by `roster_order_key`, then writes a header with the count and one line per participant.
// An example line: `- Ada (owner, human, you) pubkey=<hex> — <about>`. Name, role and about are
// XML-escaped; the pubkey is not. The about text is collapsed to one line, then cut to
// `kRosterAboutChars`.
std::string render_channel_roster(std::vector<RosterParticipant> participants, std::string_view own_pubkey) {
    std::ranges::stable_sort(participants, [](const RosterParticipant& a, const RosterParticipant& b) {
        return roster_order_key(a) < roster_order_key(b);
    });
    std::string out = "Members of this channel (" + std::to_string(participants.size()) +
                      "). Address an agent with its exact name and pass its pubkey with `--mention`.";
    for (const auto& p : participants) {
        std::string name = p.name ? collapse_roster_whitespace(*p.name) : std::string();
        // A name that is only white space collapses to empty and is shown as "(unnamed)".
        if (name.empty()) name = "(unnamed)";
        out += "\n- ";
        out += escape_xml_text(name);
        out += " (";
        out += escape_xml_text(p.role);
        out += p.is_agent ? ", agent" : ", human";
        if (uni::ascii_iequals(p.pubkey, own_pubkey)) out += ", you";
        out += ") pubkey=";
        out += p.pubkey;
        if (p.about) {
            const auto about = collapse_roster_whitespace(*p.about);
            if (!about.empty()) {
                out += " \u2014 ";
                out += escape_xml_text(first_chars(about, kRosterAboutChars));
            }
        }
    }
    return out;
}

// The three lookups run one after another, each under its own `kRosterLookupLimit`. If the member
// lookup fails, times out or finds no one, the result is a default `ChannelRoster` with no text.
// If the admin or profile lookup fails, the roster is still rendered without that data, and
// `complete` is false.
boost::asio::awaitable<ChannelRoster> fetch_channel_roster(RelayHttpClient client, platform::Uuid channel,
                                                           std::string own_pubkey) {
    const std::string channel_text = channel.to_string();
    ChannelRoster out;
    auto members = co_await platform::with_timeout(*client.clock, kRosterLookupLimit, fetch_channel_members(client, channel));
    if (!members) {
        ZORV_DEBUG(kDispatcherTarget, "roster members lookup timed out", {"channel_id", channel_text});
        co_return out;
    }
    if (!*members) {
        ZORV_DEBUG(kDispatcherTarget, "roster members lookup failed: " + relay_error_display(members->error()),
                   {"channel_id", channel_text});
        co_return out;
    }
    if ((*members)->empty()) co_return out;
    bool complete = true;

    std::map<std::string, std::string> admins;
    auto admin_reply =
        co_await platform::with_timeout(*client.clock, kRosterLookupLimit, fetch_channel_admins(client, channel));
    if (admin_reply && *admin_reply) {
        admins = std::move(**admin_reply);
    } else {
        ZORV_DEBUG(kDispatcherTarget, "roster admins lookup unavailable \u2014 rendering without roles",
                   {"channel_id", channel_text});
        complete = false;
    }

    std::map<std::string, RosterProfile> profiles;
    auto keys = member_public_keys(**members);
    // With no valid keys the profile query is skipped, and `complete` keeps its value.
    if (!keys.empty()) {
        RelayFilter filter;
        // Kind 0 is Nostr profile metadata. Its JSON content carries `name`, `display_name` and
        // `about`.
        filter.kinds = std::vector<std::uint32_t>{0};
        filter.authors = std::move(keys);
        std::vector<RelayFilter> filters{std::move(filter)};
        auto reply = co_await platform::with_timeout(*client.clock, kRosterLookupLimit, relay_query(client, std::move(filters)));
        if (reply && *reply) {
            profiles = parse_roster_profiles(**reply);
        } else {
            ZORV_DEBUG(kDispatcherTarget, "roster profile lookup unavailable \u2014 rendering without names",
                       {"channel_id", channel_text});
            complete = false;
        }
    }
    out.text = render_channel_roster(build_roster_participants(**members, profiles, admins), own_pubkey);
    out.complete = complete;
    co_return out;
}

}  // namespace zorv::acp
