// Channel information for the pool and the main loop: the kind 39000 fetch, the record read from
// its tags, and the shared cache in front of it.
#include "relay_http_internal.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/unicode.hpp>

#include <mutex>

namespace zorv::acp {

namespace json = platform::json;
using namespace relay_http_detail;

namespace {
// The event kind queried for a channel's metadata.
constexpr std::uint16_t kGroupMetadataKind = 39000;
}  // namespace

// When a key repeats, the last tag wins. A name tag with no value resets the name, so it falls
// back to "unknown". Only the value "off" sets goals_off, and a later goals tag with any other
// value clears it again. A group_chat tag sets the flag whatever its value, and nothing clears it.
ChannelInfo parse_channel_info_tags(const json::array& tags) {
    std::optional<std::string> name, about;
    ChannelInfo info;
    for (const auto& tag : tags) {
        const auto* key = tag_name(tag);
        if (!key) continue;
        const auto* value = tag_value(tag);
        if (*key == "name") name = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
        else if (*key == "about") about = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
        else if (*key == "goals") info.goals_off = value && *value == "off";
        else if (*key == "group_chat") info.group_chat = true;
    }
    info.name = name.value_or("unknown");
    // An about text that is blank after trimming is left unset rather than stored empty.
    if (about) {
        auto trimmed = platform::unicode::trim(*about);
        if (!trimmed.empty()) info.about = std::string(trimmed);
    }
    info.channel_type = channel_type_from_tags(tags);
    return info;
}

ChannelInfo channel_info_from_discovered(const DiscoveredChannel& channel) {
    // Discovered channels carry no goals setting, so goals_off starts false and the last field is
    // left empty.
    return ChannelInfo{channel.name, channel.channel_type, channel.about, false, channel.group_chat, std::nullopt};
}

ChannelLookupContext attach_shared_caches(RelayHttpClient client, std::map<platform::Uuid, ChannelInfo> channels) {
    auto cache = std::make_shared<ChannelInfoCache>();
    // A channel the relay had no metadata for is looked up again when it is needed.
    for (auto& [id, info] : channels)
        if (info.channel_type != "unknown") cache->entries.emplace(id, std::move(info));
    // The project context cache starts empty. Only the channel cache is seeded.
    return ChannelLookupContext{std::move(client), std::move(cache), std::make_shared<ProjectContextCache>()};
}

ChannelLookupContext attach_shared_caches(RelayHttpClient client, const DiscoveredChannels& channels) {
    std::map<platform::Uuid, ChannelInfo> infos;
    for (const auto& [id, channel] : channels) infos.emplace(id, channel_info_from_discovered(channel));
    return attach_shared_caches(std::move(client), std::move(infos));
}

boost::asio::awaitable<std::optional<ChannelInfo>> fetch_channel_info(RelayHttpClient client, platform::Uuid channel) {
    std::vector<RelayFilter> filters{channel_group_filter(kGroupMetadataKind, channel)};
    const auto channel_text = channel.to_string();
    // Each failure below yields nullopt: a timeout, a relay error, a reply that is not an array,
    // no usable events, or an event without tags. Only the first two are logged.
    auto timed = co_await platform::with_timeout(*client.clock, kChannelInfoFetchLimit, relay_query(client, std::move(filters)));
    if (!timed) {
        ZORV_DEBUG(kPoolTarget, "channel info fetch timed out", {"channel_id", channel_text});
        co_return std::nullopt;
    }
    auto& reply = *timed;
    if (!reply) {
        ZORV_DEBUG(kPoolTarget, "channel info fetch failed: " + relay_error_display(reply.error()), {"channel_id", channel_text});
        co_return std::nullopt;
    }
    if (!reply->is_array()) co_return std::nullopt;
    auto events = usable_group_events(client, std::move(reply->get_array()));
    if (events.empty()) co_return std::nullopt;
    // Only the first usable event is read, in the order usable_group_events returns.
    const auto* tags = event_tags(events.front());
    if (!tags) co_return std::nullopt;
    co_return parse_channel_info_tags(*tags);
}

boost::asio::awaitable<std::optional<ChannelInfo>> lookup_channel_info(ChannelLookupContext context,
                                                                       platform::Uuid channel) {
    auto& cache = *context.channel_info_cache;
    {
        std::shared_lock lock(cache.mutex);
        if (auto it = cache.entries.find(channel); it != cache.entries.end()) co_return it->second;
    }
    auto info = co_await fetch_channel_info(context.client, channel);
    if (!info) {
        // A failed fetch gets one retry after a pause. A second failure is not cached, so the next
        // lookup fetches again.
        co_await platform::sleep_for(*context.client.clock, kChannelInfoRetryPause);
        info = co_await fetch_channel_info(context.client, channel);
        if (!info) co_return std::nullopt;
    }
    {
        // Two lookups missing at once may both fetch. insert_or_assign lets the later one
        // overwrite the earlier.
        std::unique_lock lock(cache.mutex);
        cache.entries.insert_or_assign(channel, *info);
    }
    co_return info;
}

}  // namespace zorv::acp
