// The relay's group events: who may author them, and the admin and member lists of a channel.
#include "relay_http_internal.hpp"

#include <zorv/core/verify.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <set>

namespace zorv::acp {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace relay_http_detail {

// Null when the tag is not an array, is empty, or its first element is not a string; the pointer
// refers into the tag and lives only as long as it does.
const json::string* tag_name(const json::value& tag) {
    const auto* a = tag.if_array();
    if (!a || a->empty()) return nullptr;
    return (*a)[0].if_string();
}

const json::string* tag_value(const json::value& tag) {
    const auto* a = tag.if_array();
    if (!a || a->size() < 2) return nullptr;
    return (*a)[1].if_string();
}

const json::array* event_tags(const json::value& event) {
    const auto* o = event.if_object();
    if (!o) return nullptr;
    const auto* tags = o->if_contains("tags");
    return tags ? tags->if_array() : nullptr;
}

namespace {

// Value of the first tag named "d" whose second element is a string; a "d" tag without one is
// passed over and the search goes on. Empty when there is none, so every such event shares the one
// warning subject "channel ".
std::string first_d_tag(const json::value& event) {
    if (const auto* tags = event_tags(event))
        for (const auto& tag : *tags)
            if (const auto* name = tag_name(tag); name && *name == "d")
                if (const auto* value = tag_value(tag)) return std::string(*value);
    return {};
}

// Feeds only the log field; a missing or non-string pubkey gives an empty string.
std::string author_of(const json::value& event) {
    if (const auto* o = event.if_object())
        if (const auto* p = o->if_contains("pubkey"); p && p->is_string()) return std::string(p->get_string());
    return {};
}

}  // namespace

// Takes the reply by value and moves the kept events out of it. With no key, the whole reply comes
// back untouched, including events that would not even parse. With a key, events failing
// is_relay_authored are dropped, and a warning is logged only when first_warning accepts the
// subject built from the event's d tag.
json::array usable_group_events(const RelayHttpClient& client, json::array reply) {
    const auto key = client.relay_key->get();
    if (!key) {
        // The channel texts are UUIDs or empty: this subject never clashes with one.
        if (!reply.empty() && client.relay_key->first_warning("relay key unknown"))
            ZORV_WARN(kRelayTarget, "relay key unknown — group metadata accepted from any author");
        return reply;
    }
    json::array kept;
    for (auto& event : reply) {
        if (is_relay_authored(event, *key)) {
            kept.push_back(std::move(event));
            continue;
        }
        if (auto channel = first_d_tag(event); client.relay_key->first_warning("channel " + channel))
            ZORV_WARN(kRelayTarget, "group metadata from a key other than the relay's — ignored", {"channel", channel},
                      {"pubkey", author_of(event)});
    }
    return kept;
}

}  // namespace relay_http_detail

using namespace relay_http_detail;

// The key must be exactly 64 characters and equal the event's hex pubkey after ASCII lower-casing,
// so an upper-case relay key still matches; only then does the costlier strict verification run,
// and any error from it gives false.
bool is_relay_authored(const nostr::Event& event, std::string_view relay_key) {
    if (relay_key.size() != 64 || event.pubkey.to_hex() != platform::unicode::ascii_lower(relay_key)) return false;
    return core::verify_event_strict(event).has_value();
}

bool is_relay_authored(const json::value& event, std::string_view relay_key) {
    if (!event.is_object()) return false;
    // The JSON is written out again and parsed as an event, so a non-object or anything the parser
    // rejects counts as not relay-authored.
    auto parsed = nostr::parse_event(json::write_compact(event));
    return parsed && is_relay_authored(*parsed, relay_key);
}

RelayFilter channel_group_filter(std::uint16_t kind, const platform::Uuid& channel) {
    RelayFilter f;
    f.kinds = std::vector<std::uint32_t>{kind};
    f.tags['d'] = {channel.to_string()};
    return f;
}

namespace {

constexpr std::uint16_t kAdminListKind = 39001;
constexpr std::uint16_t kMemberListKind = 39002;

struct PersonEntry {
    std::string pubkey;
    std::vector<std::string> roles;
};

// A missing, non-integer or negative created_at reads as 0, ranking that event oldest but still
// eligible when nothing newer exists.
std::uint64_t created_at_or_zero(const json::value& event) {
    const auto* o = event.if_object();
    const auto* v = o ? o->if_contains("created_at") : nullptr;
    if (!v) return 0;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return 0;
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) { return platform::hex_digit_value(c) >= 0; });
}

// The `p` tags of the newest usable event, in tag order.
std::vector<PersonEntry> people_of_newest(const RelayHttpClient& client, json::value reply) {
    // A reply that is not an array yields no people; otherwise only the events usable_group_events
    // keeps are compared.
    if (!reply.is_array()) return {};
    auto events = usable_group_events(client, std::move(reply.get_array()));
    const json::value* newest = nullptr;
    std::uint64_t newest_at = 0;
    for (const auto& e : events) {
        const auto at = created_at_or_zero(e);
        // Example: created_at 10, 12, 12 picks the third event.
        if (!newest || at >= newest_at) {  // a tie goes to the later element
            newest = &e;
            newest_at = at;
        }
    }
    if (!newest) return {};
    const auto* tags = event_tags(*newest);
    if (!tags) return {};
    std::vector<PersonEntry> out;
    for (const auto& tag : *tags) {
        const auto* a = tag.if_array();
        // Only tags shaped ["p", key, ...] count; keys that are not 64 hex digits are skipped
        // silently, and kept keys are lower-cased so the same key in two cases compares equal
        // downstream.
        if (!a || a->size() < 2 || !(*a)[0].is_string() || (*a)[0].get_string() != "p") continue;
        const auto* key = (*a)[1].if_string();
        if (!key || !is_hex64(*key)) continue;
        PersonEntry person{platform::unicode::ascii_lower(*key), {}};
        // Elements after the key become roles in order; non-string elements are skipped rather
        // than turned into empty roles.
        for (std::size_t i = 2; i < a->size(); ++i)
            if (const auto* role = (*a)[i].if_string()) person.roles.emplace_back(*role);
        out.push_back(std::move(person));
    }
    return out;
}

}  // namespace

// A failed query passes its error through. People with no role are left out, only the first role
// is kept, and a pubkey listed twice ends with the role of its last listing.
boost::asio::awaitable<RelayResult<std::map<std::string, std::string>>> fetch_channel_admins(RelayHttpClient client,
                                                                                             platform::Uuid channel) {
    std::vector<RelayFilter> filters{channel_group_filter(kAdminListKind, channel)};
    auto reply = co_await relay_query(client, std::move(filters));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    std::map<std::string, std::string> admins;
    for (auto& person : people_of_newest(client, std::move(*reply)))
        if (!person.roles.empty()) admins[person.pubkey] = std::move(person.roles.front());
    co_return admins;
}

// Order follows the p tags of the newest event; a pubkey listed twice keeps its first listing, and
// a missing or empty first role becomes "member".
boost::asio::awaitable<RelayResult<std::vector<ChannelMember>>> fetch_channel_members(RelayHttpClient client,
                                                                                      platform::Uuid channel) {
    std::vector<RelayFilter> filters{channel_group_filter(kMemberListKind, channel)};
    auto reply = co_await relay_query(client, std::move(filters));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    std::vector<ChannelMember> members;
    std::set<std::string> seen;
    for (auto& person : people_of_newest(client, std::move(*reply))) {
        if (!seen.insert(person.pubkey).second) continue;
        std::string role = !person.roles.empty() && !person.roles.front().empty() ? std::move(person.roles.front()) : "member";
        members.push_back(ChannelMember{std::move(person.pubkey), std::move(role)});
    }
    co_return members;
}

}  // namespace zorv::acp
