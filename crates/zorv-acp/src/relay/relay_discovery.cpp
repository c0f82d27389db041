// Channel discovery at start-up: the channels whose member lists name the bot, with the metadata
// of each; and the rule that reads a channel's type from its tags.
#include "relay_http_internal.hpp"

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>

#include <set>

namespace zorv::acp {

namespace json = platform::json;
using namespace relay_http_detail;

namespace {

// The event kind requested in the second query of discover_channels, one event per channel id
// named by a member event.
constexpr std::uint32_t kRelayDiscoveryGroupMetadataKind = 39000;
// The event kind requested in the first query, narrowed to events whose `p` tag names the bot's
// public key.
constexpr std::uint32_t kGroupMembersKind = 39002;

// Absent text, or text that trims to nothing, both give nullopt, so an about of only spaces is
// stored the same as no about at all; otherwise the trimmed copy is kept.
std::optional<std::string> trimmed_about(const std::optional<std::string>& about) {
    if (!about) return std::nullopt;
    auto t = platform::unicode::trim(*about);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Only the tag name counts: any value after "group_chat", or none, still marks the channel.
bool has_group_chat_tag(const json::array& tags) {
    for (const auto& tag : tags)
        if (const auto* name = tag_name(tag); name && *name == "group_chat") return true;
    return false;
}

// A UUID in any of its standard text forms: hyphenated, 32 plain digits, braced or as a URN.
std::optional<platform::Uuid> parse_any_uuid(std::string_view text) {
    // The prefix "urn:uuid:" is 9 characters; a braced form is 38 characters and its inner 36 are
    // kept, so "{…}" of the wrong length is passed on unchanged and left to Uuid::parse.
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string hyphenated(text);
    // Exactly 32 characters with no hyphen are split 8-4-4-4-12 into the hyphenated form; every
    // other text reaches Uuid::parse as it stands, and whatever that parser rejects yields
    // nullopt.
    if (text.size() == 32 && text.find('-') == std::string_view::npos)
        hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                     std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" + std::string(text.substr(20));
    auto id = platform::Uuid::parse(hyphenated);
    if (!id) return std::nullopt;
    return *id;
}

// The channel ids named by the `d` tags of the member events, in reply order.
std::vector<platform::Uuid> member_channel_ids(const json::array& events) {
    // Duplicates and every id from every event are kept; discover_channels drops repeats later.
    // Tags with another name, without a value, or whose value is no UUID are skipped.
    std::vector<platform::Uuid> ids;
    for (const auto& event : events) {
        const auto* tags = event_tags(event);
        if (!tags) continue;
        for (const auto& tag : *tags) {
            const auto* name = tag_name(tag);
            const auto* value = tag_value(tag);
            if (!name || *name != "d" || !value) continue;
            if (auto id = parse_any_uuid(*value)) ids.push_back(*id);
        }
    }
    return ids;
}

// `archived` holds ids marked archived in any metadata event; discover_channels leaves those out
// even when another event for the same id put a record in `channels`.
struct Metadata {
    std::map<platform::Uuid, DiscoveredChannel> channels;
    std::set<platform::Uuid> archived;
};

Metadata read_metadata(const json::array& events) {
    Metadata out;
    for (const auto& event : events) {
        const auto* tags = event_tags(event);
        // An event with no tags or an empty tag list cannot name a channel and is skipped.
        if (!tags || tags->empty()) continue;
        std::optional<std::string> id_text, name, about;
        bool archived = false;
        for (const auto& tag : *tags) {
            const auto* key = tag_name(tag);
            if (!key) continue;
            const auto* value = tag_value(tag);
            // A later tag of the same name overwrites an earlier one, and a valueless "d", "name"
            // or "about" tag clears what an earlier one set.
            auto text = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
            if (*key == "d") id_text = std::move(text);
            else if (*key == "name") name = std::move(text);
            else if (*key == "about") about = std::move(text);
            else if (*key == "archived") archived = value && *value == "true";
        }
        if (!id_text) continue;
        auto id = parse_any_uuid(*id_text);
        if (!id) continue;
        if (archived) {
            out.archived.insert(*id);
            continue;
        }
        // Several events for the same id: the last one read replaces the record. A missing name
        // becomes "unknown".
        out.channels[*id] = DiscoveredChannel{name.value_or("unknown"), channel_type_from_tags(*tags), trimmed_about(about),
                                              has_group_chat_tag(*tags)};
    }
    return out;
}

}  // namespace

// The last `t` tag decides the stated type. A `hidden` tag outranks everything and a `private` tag
// outranks a stated "stream": tags [["private"],["t","dm"]] give "dm", and
// [["t","stream"],["private"]] give "private". No relevant tag gives "stream".
std::string channel_type_from_tags(const json::array& tags) {
    std::optional<std::string> type;
    bool private_mark = false, hidden_mark = false;
    for (const auto& tag : tags) {
        const auto* name = tag_name(tag);
        if (!name) continue;
        if (*name == "t") {
            const auto* value = tag_value(tag);
            // A `t` tag without a value resets the type, so a later valueless `t` tag cancels an
            // earlier "dm".
            type = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
        } else if (*name == "private") {
            private_mark = true;
        } else if (*name == "hidden") {
            hidden_mark = true;
        }
    }
    if (hidden_mark || type == "dm") return "dm";
    if (private_mark || type == "private") return "private";
    return "stream";
}

// Not a coroutine: the handle is read at once, so the call may outlive it.
boost::asio::awaitable<RelayResult<DiscoveredChannels>> discover_channels(const RelayHandle& handle) {
    return discover_channels_with(make_relay_http_client(handle));
}

// Two queries run in order: member events that name the bot give the channel ids, then metadata
// events for exactly those ids. An error from either request is returned; a reply to the first
// query that is not an array is an error as well.
boost::asio::awaitable<RelayResult<DiscoveredChannels>> discover_channels_with(RelayHttpClient client) {
    RelayFilter members;
    members.kinds = std::vector<std::uint32_t>{kGroupMembersKind};
    members.tags['p'] = {client.identity.public_key().to_hex()};
    std::vector<RelayFilter> member_query{std::move(members)};
    auto member_reply = co_await relay_query(client, std::move(member_query));
    if (!member_reply) co_return std::unexpected(std::move(member_reply.error()));
    if (!member_reply->is_array()) co_return std::unexpected(RelayError::http("expected JSON array from /query (members)"));
    // The member events pass through usable_group_events before their `d` tags are read.
    const auto ids = member_channel_ids(usable_group_events(client, std::move(member_reply->get_array())));
    // With no channel ids the metadata query is never sent.
    if (ids.empty()) {
        ZORV_DEBUG(kRelayTarget, "discovered 0 channel(s)");
        co_return DiscoveredChannels{};
    }

    RelayFilter metadata;
    metadata.kinds = std::vector<std::uint32_t>{kRelayDiscoveryGroupMetadataKind};
    // One `d` value per member id, in reply order, repeats included.
    auto& d = metadata.tags['d'];
    for (const auto& id : ids) d.push_back(id.to_string());
    std::vector<RelayFilter> metadata_query{std::move(metadata)};
    auto metadata_reply = co_await relay_query(client, std::move(metadata_query));
    if (!metadata_reply) co_return std::unexpected(std::move(metadata_reply.error()));
    Metadata found;
    // A metadata reply that is not an array is not an error: every channel then gets a default
    // DiscoveredChannel.
    if (metadata_reply->is_array()) found = read_metadata(usable_group_events(client, std::move(metadata_reply->get_array())));

    DiscoveredChannels result;
    for (const auto& id : ids) {
        // A channel listed twice keeps its first record.
        if (found.archived.contains(id) || result.contains(id)) continue;
        auto it = found.channels.find(id);
        // A channel the metadata reply did not describe is still returned, with a
        // default-constructed record.
        result.emplace(id, it != found.channels.end() ? std::move(it->second) : DiscoveredChannel{});
    }
    ZORV_DEBUG(kRelayTarget, fmt::format("discovered {} channel(s)", result.size()));
    co_return result;
}

}  // namespace zorv::acp
