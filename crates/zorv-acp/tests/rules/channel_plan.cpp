/*
 * Tests the choice of channels to subscribe to and the filter used on each. known_channels()
 * supplies five channels, each with a type text and a group-chat flag, and config_of() builds a
 * Config from a few options. With a list of subscription rules these go to
 * plan_channel_subscriptions. show() flattens each ChannelFilter into "kinds|mention" or
 * "kinds|all" text keyed by channel id, so whole plans compare as maps. channel_filters is tested
 * as the common step without per-channel adjustment. channel_subscription_filter is tested as the
 * decision for one channel joined while running, where no value means no subscription.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorv/acp/rules/channel_plan.hpp>
#include <zorv/acp/config/config.hpp>

namespace acp = zorv::acp;
namespace platform = zorv::platform;

namespace {

const std::string kStream = "10000000-0000-4000-8000-000000000001";
const std::string kPrivate = "10000000-0000-4000-8000-000000000002";
const std::string kDm = "10000000-0000-4000-8000-00000000000d";
const std::string kUnknown = "10000000-0000-4000-8000-000000000004";
const std::string kGroup = "10000000-0000-4000-8000-000000000005";  // a group chat of type "private"
// Absent from known_channels, so naming it in --channels plans nothing.
const std::string kNotJoined = "10000000-0000-4000-8000-000000000009";

platform::Uuid id(const std::string& text) { return platform::Uuid::parse(text).value(); }

// Each id maps to its type text and a flag that marks a group chat. kGroup is the only one
// flagged.
acp::KnownChannels known_channels() {
    return {
        {id(kStream), {"stream", false}}, {id(kPrivate), {"private", false}}, {id(kDm), {"dm", false}},
        {id(kUnknown), {"unknown", false}}, {id(kGroup), {"private", true}},
    };
}

// Defaults give plain mentions mode with no overrides. The cases set fields with designated
// initializers, which must follow this declaration order.
struct Options {
    acp::SubscribeMode mode = acp::SubscribeMode::Mentions;
    std::optional<std::vector<std::uint32_t>> kinds = std::nullopt;
    std::optional<std::vector<std::string>> channels = std::nullopt;
    bool no_mention_filter = false;
    bool dispatcher = false;
};

// Starts from a default Config, so every field not copied here keeps its default.
acp::Config config_of(const Options& o) {
    acp::Config c;
    c.subscribe = o.mode;
    c.kinds = o.kinds;
    c.channels = o.channels;
    c.no_mention_filter = o.no_mention_filter;
    c.dispatcher = o.dispatcher;
    return c;
}

// "kinds|mention", kinds "*" when every kind.
std::string show(const acp::ChannelFilter& f) {
    std::string kinds;
    if (!f.kinds) kinds = "*";
    else
        for (auto k : *f.kinds) kinds += (kinds.empty() ? "" : ",") + std::to_string(k);
    return kinds + (f.require_mention ? "|mention" : "|all");
}

// Keys are the channel ids' text form, which matches the lower-case constants, so expected maps
// need no ordering and no parsing.
std::map<std::string, std::string> show(const acp::ChannelPlan& plan) {
    std::map<std::string, std::string> out;
    for (const auto& [channel, filter] : plan) out[channel.to_string()] = show(filter);
    return out;
}

acp::SubscriptionRule rule(acp::ChannelScope channels, std::vector<std::uint32_t> kinds, bool require_mention) {
    acp::SubscriptionRule r;
    r.name = "r";
    r.channels = std::move(channels);
    r.kinds = std::move(kinds);
    r.require_mention = require_mention;
    return r;
}

// The kinds used when no kinds override is set, in mentions mode and for the dispatcher.
constexpr const char* kDefault = "9,40003,46010,40007";

}  // namespace

TEST(ChannelPlan, StartUpPlanByMode) {
    const std::string dflt_mention = std::string(kDefault) + "|mention";
    const std::string dflt_all = std::string(kDefault) + "|all";
    // The first rule covers every channel with kind 9 and needs a mention. The second covers only
    // kStream with kinds 7 and 9 and does not need one.
    const std::vector<acp::SubscriptionRule> rules{
        rule(acp::ChannelScope::all(), {9}, true),
        rule(acp::ChannelScope::list({kStream}), {7, 9}, false),
    };
    struct Case {
        const char* what;
        Options options;
        std::map<std::string, std::string> expected;
    };
    // Mentions mode gives every known channel the default kinds with a mention; no_mention_filter
    // lifts the mention everywhere except group chats. A kinds override replaces the default
    // kinds, in all mode too. A --channels list keeps only entries that parse as a UUID and name a
    // known channel, so a leading space or an unknown id drops out. The dispatcher lifts the
    // mention on stream and private channels only. Config mode ignores --channels and the
    // dispatcher. There kStream merges 9 then 7 and loses the mention because one covering rule
    // does not ask for it.
    const Case cases[] = {
        {"mentions",
         {},
         {{kStream, dflt_mention}, {kPrivate, dflt_mention}, {kDm, dflt_mention}, {kUnknown, dflt_mention},
          {kGroup, dflt_mention}}},
        {"mentions without the mention filter: group chats keep it",
         {.no_mention_filter = true},
         {{kStream, dflt_all}, {kPrivate, dflt_all}, {kDm, dflt_all}, {kUnknown, dflt_all}, {kGroup, dflt_mention}}},
        {"mentions with kinds",
         {.kinds = std::vector<std::uint32_t>{7}},
         {{kStream, "7|mention"}, {kPrivate, "7|mention"}, {kDm, "7|mention"}, {kUnknown, "7|mention"},
          {kGroup, "7|mention"}}},
        {"channels: only known, UUID-readable items name channels",
         {.channels = std::vector<std::string>{kNotJoined, "not-a-uuid", " " + kPrivate, "10000000-0000-4000-8000-000000000001"}},
         {{kStream, dflt_mention}}},
        {"channels in upper case still read as the UUID",
         {.channels = std::vector<std::string>{"10000000-0000-4000-8000-00000000000A", "10000000-0000-4000-8000-00000000000D"}},
         {{kDm, dflt_mention}}},
        {"all",
         {.mode = acp::SubscribeMode::All},
         {{kStream, "*|all"}, {kPrivate, "*|all"}, {kDm, "*|all"}, {kUnknown, "*|all"}, {kGroup, "*|mention"}}},
        {"all with kinds and dispatcher",
         {.mode = acp::SubscribeMode::All, .kinds = std::vector<std::uint32_t>{1, 2}, .dispatcher = true},
         {{kStream, "1,2|all"}, {kPrivate, "1,2|all"}, {kDm, "1,2|all"}, {kUnknown, "1,2|all"}, {kGroup, "1,2|mention"}}},
        {"dispatcher hears everything outside dm and unknown; group chats keep the mention filter",
         {.dispatcher = true},
         {{kStream, dflt_all}, {kPrivate, dflt_all}, {kDm, dflt_mention}, {kUnknown, dflt_mention}, {kGroup, dflt_mention}}},
        {"config: kinds merge in first-seen order, mention only when every rule asks",
         {.mode = acp::SubscribeMode::Config, .dispatcher = true},
         {{kStream, "9,7|all"}, {kPrivate, "9|mention"}, {kDm, "9|mention"}, {kUnknown, "9|mention"},
          {kGroup, "9|mention"}}},
        {"config ignores --channels",
         {.mode = acp::SubscribeMode::Config, .channels = std::vector<std::string>{kDm}},
         {{kStream, "9,7|all"}, {kPrivate, "9|mention"}, {kDm, "9|mention"}, {kUnknown, "9|mention"},
          {kGroup, "9|mention"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(acp::plan_channel_subscriptions(config_of(c.options), known_channels(), rules)), c.expected);
    }
}

// A channel no rule covers is left out. A covering rule with an empty kinds list gives every kind,
// and later rules cannot narrow it back. An empty channel list and the keyword spelled "All" cover
// nothing, unlike ChannelScope::all(). Repeated kinds are kept once in first-seen order, so {9, 7,
// 9} then {7, 1} gives 9,7,1.
TEST(ChannelPlan, ConfigModeRuleCombinations) {
    struct Case {
        const char* what;
        std::vector<acp::SubscriptionRule> rules;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"no rule covers a channel: not planned",
         {rule(acp::ChannelScope::list({kStream, kDm}), {9}, false)},
         {{kStream, "9|all"}, {kDm, "9|all"}}},
        {"an empty kinds list means every kind, whatever later rules say",
         {rule(acp::ChannelScope::list({kStream}), {7}, true), rule(acp::ChannelScope::all(), {}, true),
          rule(acp::ChannelScope::list({kStream}), {8}, true)},
         {{kStream, "*|mention"}, {kPrivate, "*|mention"}, {kDm, "*|mention"}, {kUnknown, "*|mention"},
          {kGroup, "*|mention"}}},
        {"empty channel list and other keywords cover nothing",
         {rule(acp::ChannelScope::list({}), {}, false), rule(acp::ChannelScope{acp::ChannelScope::Keyword{"All"}}, {}, false)},
         {}},
        {"no rules", {}, {}},
        {"duplicate kinds appended once",
         {rule(acp::ChannelScope::list({kDm}), {9, 7, 9}, true), rule(acp::ChannelScope::list({kDm}), {7, 1}, true)},
         {{kDm, "9,7,1|mention"}}},
    };
    const auto config = config_of({.mode = acp::SubscribeMode::Config});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(acp::plan_channel_subscriptions(config, known_channels(), c.rules)), c.expected);
    }
}

// Here kGroup gets "*|all" in all mode, unlike in the full plan. With kGroup listed in --channels,
// only kGroup is planned, with the default kinds and a mention.
TEST(ChannelPlan, ChannelFiltersKeepsTheModeFilter) {
    // The common step makes no per-channel adjustment: a group chat is not known here.
    const std::vector<platform::Uuid> ids{id(kStream), id(kGroup)};
    EXPECT_EQ(show(acp::channel_filters(config_of({.mode = acp::SubscribeMode::All}), ids, {})),
              (std::map<std::string, std::string>{{kStream, "*|all"}, {kGroup, "*|all"}}));
    EXPECT_EQ(show(acp::channel_filters(config_of({.channels = std::vector<std::string>{kGroup, kGroup}}), ids, {})),
              (std::map<std::string, std::string>{{kGroup, std::string(kDefault) + "|mention"}}));
}

// Without a type, a mention is required in every mode, even with no_mention_filter, all mode,
// config mode or the dispatcher, while the type text "unknown" keeps the mode's filter. The
// group-chat flag forces a mention even in all mode. The dispatcher lifts the mention on a private
// channel but not on a dm, and adds nothing in all mode. A channel outside the --channels list, or
// one in config mode without a covering rule, is not subscribed.
TEST(ChannelPlan, ChannelJoinedWhileRunning) {
    const std::vector<acp::SubscriptionRule> rules{rule(acp::ChannelScope::list({kStream}), {7}, false)};
    struct Case {
        const char* what;
        Options options;
        std::string channel;
        std::optional<std::string_view> type;
        bool group_chat;
        std::string expected;  // "none" when not subscribed
    };
    const std::string dflt_all = std::string(kDefault) + "|all";
    const std::string dflt_mention = std::string(kDefault) + "|mention";
    const Case cases[] = {
        {"mentions, stream", {}, kStream, "stream", false, dflt_mention},
        {"unknown type gets the mention filter (mentions)", {.no_mention_filter = true}, kStream, std::nullopt, false,
         dflt_mention},
        {"unknown type gets the mention filter (all)", {.mode = acp::SubscribeMode::All}, kStream, std::nullopt, false,
         "*|mention"},
        {"unknown type gets the mention filter (config)", {.mode = acp::SubscribeMode::Config}, kStream, std::nullopt,
         false, "7|mention"},
        {"unknown type gets the mention filter (dispatcher)", {.dispatcher = true}, kStream, std::nullopt, false,
         dflt_mention},
        {"type text unknown keeps the mode filter", {.no_mention_filter = true, .dispatcher = true}, kStream, "unknown",
         false, dflt_all},
        {"group chat", {.mode = acp::SubscribeMode::All}, kStream, "private", true, "*|mention"},
        {"dispatcher on a private channel", {.kinds = std::vector<std::uint32_t>{5}, .dispatcher = true}, kStream,
         "private", false, "5|all"},
        {"dispatcher on a dm", {.dispatcher = true}, kStream, "dm", false, dflt_mention},
        {"dispatcher in all mode changes nothing", {.mode = acp::SubscribeMode::All, .dispatcher = true}, kStream,
         "stream", false, "*|all"},
        {"not listed in --channels", {.channels = std::vector<std::string>{kDm}}, kStream, "stream", false, "none"},
        {"listed in --channels", {.channels = std::vector<std::string>{kDm, kStream}}, kStream, "stream", false,
         dflt_mention},
        {"config: no rule covers it", {.mode = acp::SubscribeMode::Config}, kDm, "dm", false, "none"},
        {"config: covered", {.mode = acp::SubscribeMode::Config}, kStream, "stream", false, "7|all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rules cover only kStream with kind 7, which is why config mode gives "7|..." for
        // kStream and nothing for kDm.
        auto f = acp::channel_subscription_filter(config_of(c.options), id(c.channel), c.type, c.group_chat, rules);
        EXPECT_EQ(f ? show(*f) : "none", c.expected);
    }
}
