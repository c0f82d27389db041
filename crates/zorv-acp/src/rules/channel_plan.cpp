// The channel subscription plan.
#include <zorv/acp/rules/channel_plan.hpp>

#include <algorithm>

#include <zorv/acp/config/config.hpp>

namespace zorv::acp {

namespace {

// DEFAULT_KINDS fills in when the config lists no kinds.
std::vector<std::uint32_t> configured_or_default_kinds(const Config& config) {
    return config.kinds ? *config.kinds : std::vector<std::uint32_t>(DEFAULT_KINDS.begin(), DEFAULT_KINDS.end());
}

// The filter of the mentions and all modes, the same for every channel.
ChannelFilter mode_filter(const Config& config) {
    // In mentions mode a mention is required unless no_mention_filter is set. Other modes keep
    // config.kinds as it is, so an unset list stays unset, which the filter reads as every kind.
    if (config.subscribe == SubscribeMode::Mentions) {
        return ChannelFilter{configured_or_default_kinds(config), !config.no_mention_filter};
    }
    return ChannelFilter{config.kinds, false};
}

// The matching rules of a channel combined; none when no rule covers it.
std::optional<ChannelFilter> rules_filter(const platform::Uuid& channel, std::span<const SubscriptionRule> rules) {
    std::optional<ChannelFilter> filter;
    for (const auto& rule : rules) {
        if (!rule.channels.covers(channel)) continue;
        // The first covering rule starts the filter with an empty kind list and a required
        // mention; the AND below keeps the mention only when every covering rule requires one.
        if (!filter) filter = ChannelFilter{std::vector<std::uint32_t>{}, true};
        // A rule with no kinds means every kind; once reset, later rules' lists are skipped
        // because filter->kinds is empty.
        if (rule.kinds.empty()) {
            filter->kinds.reset();  // every kind, whatever later rules list
        } else if (filter->kinds) {
            // Kinds are unioned without duplicates: rules listing {1, 7} and {7, 9} give {1, 7,
            // 9}.
            for (auto kind : rule.kinds) {
                if (std::find(filter->kinds->begin(), filter->kinds->end(), kind) == filter->kinds->end()) {
                    filter->kinds->push_back(kind);
                }
            }
        }
        filter->require_mention = filter->require_mention && rule.require_mention;
    }
    return filter;
}

// A mentions-mode dispatcher hears every message of its channels other than DMs.
bool dispatcher_hears_all(const Config& config, std::string_view channel_type) {
    // DMs and channels of unknown type never get the hear-all filter.
    return config.subscribe == SubscribeMode::Mentions && config.dispatcher && channel_type != "dm" &&
           channel_type != "unknown";
}

// No mention requirement; kinds are defaulted as in mentions mode.
ChannelFilter dispatcher_filter(const Config& config) { return ChannelFilter{configured_or_default_kinds(config), false}; }

}  // namespace

ChannelPlan channel_filters(const Config& config, std::span<const platform::Uuid> channels,
                            std::span<const SubscriptionRule> rules) {
    ChannelPlan plan;
    // In config mode, a channel no rule covers is left out of the plan.
    if (config.subscribe == SubscribeMode::Config) {
        for (const auto& channel : channels) {
            if (auto filter = rules_filter(channel, rules)) plan.emplace(channel, std::move(*filter));
        }
        return plan;
    }
    const ChannelFilter filter = mode_filter(config);
    // With a channel list, only channels named by some entry get the mode filter; without one,
    // every channel does.
    if (config.channels) {
        for (const auto& entry : *config.channels) {
            for (const auto& channel : channels) {
                if (names_channel(entry, channel)) plan.emplace(channel, filter);
            }
        }
    } else {
        for (const auto& channel : channels) plan.emplace(channel, filter);
    }
    return plan;
}

ChannelPlan plan_channel_subscriptions(const Config& config, const KnownChannels& known,
                                       std::span<const SubscriptionRule> rules) {
    std::vector<platform::Uuid> ids;
    ids.reserve(known.size());
    // Plan keys come from these ids only, so known.at below always finds each of them.
    for (const auto& [id, _] : known) ids.push_back(id);
    ChannelPlan plan = channel_filters(config, ids, rules);
    for (auto& [id, filter] : plan) {
        const KnownChannel& channel = known.at(id);
        // Group chats always require a mention, even where a dispatcher would otherwise hear all;
        // other channels may switch to the dispatcher filter.
        if (channel.group_chat) {
            filter.require_mention = true;
        } else if (dispatcher_hears_all(config, channel.channel_type)) {
            filter = dispatcher_filter(config);
        }
    }
    return plan;
}

// The single-channel counterpart of plan_channel_subscriptions, with the same mode and rule
// handling.
std::optional<ChannelFilter> channel_subscription_filter(const Config& config, const platform::Uuid& channel,
                                                         std::optional<std::string_view> channel_type, bool group_chat,
                                                         std::span<const SubscriptionRule> rules) {
    std::optional<ChannelFilter> filter;
    if (config.subscribe == SubscribeMode::Config) {
        filter = rules_filter(channel, rules);
    } else if (!config.channels || std::any_of(config.channels->begin(), config.channels->end(),
                                               [&](const auto& e) { return names_channel(e, channel); })) {
        filter = mode_filter(config);
    }
    if (!filter) return std::nullopt;
    // A missing channel type is treated like a group chat and requires a mention.
    if (group_chat || !channel_type) {
        filter->require_mention = true;
    } else if (dispatcher_hears_all(config, *channel_type)) {
        filter = dispatcher_filter(config);
    }
    return filter;
}

}  // namespace zorv::acp
