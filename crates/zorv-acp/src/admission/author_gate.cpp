// The inbound author gate: relay identity refresh, channel kind, the bot's mention in group chats,
// the dispatcher branch and the respond-to rule, in that order.
#include <zorv/acp/admission/author_gate.hpp>

#include <zorv/acp/admission/attribution.hpp>
#include <zorv/acp/admission/dispatcher.hpp>
#include <zorv/acp/admission/sibling.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>

namespace zorv::acp {

namespace nostr = platform::nostr;

namespace {

// Only the exact lower-case key in a `p` tag counts.
bool tags_bot(const nostr::Event& event, std::string_view bot_key) {
    return std::ranges::any_of(event.tags,
                               [&](const nostr::Tag& t) { return t.size() >= 2 && t[0] == "p" && t[1] == bot_key; });
}

// Logs the raw signer beside the attributed author and returns an empty result, so every drop path
// can co_return it directly.
std::optional<AdmittedEvent> drop(const InboundRelayEvent& event, const std::string& author, RespondToMode mode,
                                  bool is_dm) {
    ZORV_DEBUG(kAuthorGateTarget, "inbound author gate — dropping event", {"channel_id", event.channel_id.to_string()},
               {"raw_author", event.event.pubkey.to_hex()}, {"effective_author", author}, {"mode", display_text(mode)},
               {"is_dm", is_dm});
    return std::nullopt;
}

}  // namespace

// Only the exact type "dm" is direct; any other known type is not.
bool is_dm_for_author_gate(const platform::Uuid& channel, const std::optional<std::string>& channel_type) {
    if (channel_type) return *channel_type == "dm";
    ZORV_WARN(kLibTarget, "channel type unresolved — treating as DM for author gate (fail closed)",
              {"channel_id", channel.to_string()});
    return true;
}

boost::asio::awaitable<std::optional<AdmittedEvent>> inbound_author_gate(InboundRelayEvent event,
                                                                         InboundGateContext& context, RespondToMode mode,
                                                                         const std::set<std::string>& allowlist,
                                                                         OwnerCache& owner_cache,
                                                                         ChannelLookupContext channels,
                                                                         RelayHttpClient client) {
    // The relay identity is refreshed first because author_of reads context.relay_pubkey, which
    // decides whether relay-signed workflow messages are re-attributed.
    co_await refresh_relay_identity_for_event(context, event.connection_generation, client);
    const auto info = co_await lookup_channel_info(std::move(channels), event.channel_id);
    const auto channel_type = info ? std::optional<std::string>(info->channel_type) : std::nullopt;
    // Kept lazy so that attribution, which may verify a signature, runs only on the paths that
    // need the author.
    auto author_of = [&] { return attributed_author(event.event, context.relay_pubkey, context.bot_pubkey); };

    bool mentioned = false;
    // In a group chat the bot must be named in a p tag, and an unresolved channel skips this step.
    // A mention also keeps the event out of the dispatcher branch below.
    if (info && info->group_chat) {
        mentioned = tags_bot(event.event, context.bot_pubkey);
        if (!mentioned) co_return drop(event, author_of(), mode, false);
    }
    // With a dispatcher, an unknown channel type drops the event outright instead of falling
    // through to the DM rule.
    if (context.dispatcher && !channel_type) {
        ZORV_WARN(kAuthorGateTarget, "dispatcher: channel type unresolved — dropping event (fail closed)",
                  {"channel_id", event.channel_id.to_string()});
        co_return drop(event, author_of(), mode, true);
    }
    // Unmentioned events in non-DM channels go to the dispatcher, whose verdict takes the place of
    // the respond-to rule. Nobody mode drops before any dispatcher lookup.
    if (context.dispatcher && *channel_type != "dm" && !mentioned) {
        auto author = author_of();
        if (mode == RespondToMode::Nobody) co_return drop(event, author, mode, false);
        const auto channel = event.channel_id;
        const auto verdict = co_await dispatcher_gate(event, channel, author, context.bot_pubkey, context.relay_pubkey,
                                                      *context.dispatcher, client);
        if (verdict != DispatcherVerdict::Allow) co_return drop(event, author, mode, false);
        co_return AdmittedEvent{std::move(event), std::move(author)};
    }

    // Reached for DMs, for mentioned events and whenever no dispatcher is set. Without a
    // dispatcher, an unknown channel type is judged as a DM here.
    const bool is_dm = is_dm_for_author_gate(event.channel_id, channel_type);
    auto author = author_of();
    const auto act = attested_event(event.event);
    const bool allowed = co_await author_allowed(mode, allowlist, owner_cache, author, client, is_dm, act);
    if (!allowed) co_return drop(event, author, mode, is_dm);
    co_return AdmittedEvent{std::move(event), std::move(author)};
}

}  // namespace zorv::acp
