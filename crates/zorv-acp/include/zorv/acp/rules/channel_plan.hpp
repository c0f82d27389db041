// Which channels the harness subscribes to, and with which relay filter: from the subscribe mode,
// `--channels`, `--kinds`, the mention options and the subscription rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zorv/acp/rules/subscription_rules.hpp>
#include <zorv/platform/uuid.hpp>

namespace zorv::acp {

struct Config;

// The relay filter of one channel.
struct ChannelFilter {
    std::optional<std::vector<std::uint32_t>> kinds;  // absent: every kind
    bool require_mention = false;                     // only events that mention the bot
    friend bool operator==(const ChannelFilter&, const ChannelFilter&) = default;
};

// Channel → filter; a channel that is not in the plan is not subscribed.
using ChannelPlan = std::map<platform::Uuid, ChannelFilter>;

// What the plan reads of a known channel.
struct KnownChannel {
    std::string channel_type;  // "dm", "private", "stream", or "unknown" when its metadata was not found
    bool group_chat = false;
};
using KnownChannels = std::map<platform::Uuid, KnownChannel>;

// The filters of the mode for these channels, before any per-channel adjustment.
ChannelPlan channel_filters(const Config& config, std::span<const platform::Uuid> channels,
                            std::span<const SubscriptionRule> rules);

// The start-up plan: `channel_filters` of the known channels, then group chats get the mention
// filter and, for a mentions-mode dispatcher, channels other than "dm" and "unknown" hear everything.
ChannelPlan plan_channel_subscriptions(const Config& config, const KnownChannels& known,
                                       std::span<const SubscriptionRule> rules);

// The filter of a channel joined while running; none when it is not to be subscribed. A channel
// whose type is not known gets the mention filter (it may be a group chat).
std::optional<ChannelFilter> channel_subscription_filter(const Config& config, const platform::Uuid& channel,
                                                         std::optional<std::string_view> channel_type, bool group_chat,
                                                         std::span<const SubscriptionRule> rules);

}  // namespace zorv::acp
