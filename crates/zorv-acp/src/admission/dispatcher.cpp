// The dispatcher gate: who in a shared channel the dispatcher answers, asked in a fixed order so
// that the cheap questions come before the relay lookups.
#include <zorv/acp/admission/dispatcher.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>

namespace zorv::acp {

namespace nostr = platform::nostr;
namespace uni = platform::unicode;

namespace {

constexpr std::uint16_t kDispatcherKindChannelMessage = 9;

// Accepts either letter case; mentioned_pubkeys lower-cases the key afterwards.
bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Steps 5 to 7 of the gate, for an author the channel trusts (or lists among its agents).
boost::asio::awaitable<DispatcherVerdict> judge_mentions(const nostr::Event& event, const std::string& author,
                                                         const std::string& bot_key,
                                                         const std::unordered_set<std::string>& bots,
                                                         const platform::Uuid& channel, DispatcherLookupState& state,
                                                         const RelayHttpClient& client) {
    // The bot is matched case-insensitively and the author exactly, which works because both the
    // mention keys and the author arrive lower-cased. A known channel bot among the rest settles
    // AlreadyAssigned without any relay call.
    std::vector<std::string> others;
    for (auto& key : mentioned_pubkeys(event))
        if (!uni::ascii_iequals(key, bot_key) && key != author) others.push_back(std::move(key));
    if (std::ranges::any_of(others, [&](const std::string& key) { return bots.contains(key); }))
        co_return DispatcherVerdict::AlreadyAssigned;
    // Past the cap the event is dropped as LookupFailed and no profile query is sent.
    if (others.size() > kDispatcherMentionCap) {
        ZORV_WARN(kDispatcherTarget, "dispatcher gate — too many mentions to classify; dropping event",
                  {"channel_id", channel.to_string()}, {"mentions", others.size()}, {"cap", kDispatcherMentionCap});
        co_return DispatcherVerdict::LookupFailed;
    }
    if (others.empty()) co_return DispatcherVerdict::Allow;
    auto profiles = co_await lookup_profiles(state, std::move(others), client);
    if (!profiles) co_return DispatcherVerdict::LookupFailed;
    // Any mention whose profile is owner-attested marks the task as taken by another agent. For
    // example, mentioning the bot and one human with an unattested profile gives Allow.
    const bool agent_named = std::ranges::any_of(*profiles, [](const auto& entry) { return entry.second == ProfileClass::Attested; });
    co_return agent_named ? DispatcherVerdict::AlreadyAssigned : DispatcherVerdict::Allow;
}

boost::asio::awaitable<DispatcherVerdict> judge(const InboundRelayEvent& inbound, const platform::Uuid& channel,
                                                const std::string& author, const std::string& bot_key,
                                                const std::optional<std::string>& relay_key,
                                                DispatcherLookupState& state, const RelayHttpClient& client) {
    const auto& event = inbound.event;
    const auto signer = event.pubkey.to_hex();
    // The author or the raw signer being the bot, in any letter case, ends the gate before any
    // lookup.
    if (uni::ascii_iequals(author, bot_key) || uni::ascii_iequals(signer, bot_key))
        co_return DispatcherVerdict::SelfAuthored;
    if (!is_human_stream_message(event, author, relay_key)) co_return DispatcherVerdict::NotHumanStreamMessage;
    // The bot list is needed on every later path, so its failure fails the whole gate.
    auto bots = co_await lookup_channel_bots(state, channel, client);
    if (!bots) co_return DispatcherVerdict::LookupFailed;

    const auto policy = dispatcher_policy_for(state.policies, channel.to_string());
    // An author listed in the channel policy's ais skips the trust and agent checks and goes
    // straight to the mention rules.
    if (policy && policy->ais.contains(author))
        co_return co_await judge_mentions(event, author, bot_key, *bots, channel, state, client);
    // A non-empty humans list replaces the owner/admin test entirely. Without one, the owner
    // passes with no admin lookup, and anyone else must be a channel owner or admin.
    if (policy && !policy->humans.empty()) {
        if (!policy->humans.contains(author)) co_return DispatcherVerdict::NotTrusted;
    } else if (!(state.owner && *state.owner == author)) {
        auto admins = co_await lookup_channel_admins(state, channel, client);
        if (!admins) co_return DispatcherVerdict::LookupFailed;
        if (!admins->contains(author)) co_return DispatcherVerdict::NotTrusted;
    }

    // A trusted author who is a channel bot, or whose own profile is owner-attested, is an agent.
    // A missing profile counts as untrusted, and only an unattested profile reaches the mention
    // rules.
    if (bots->contains(author)) co_return DispatcherVerdict::AuthorIsAgent;
    std::vector<std::string> just_author{author};
    auto profiles = co_await lookup_profiles(state, std::move(just_author), client);
    if (!profiles) co_return DispatcherVerdict::LookupFailed;
    auto it = profiles->find(author);
    if (it == profiles->end() || it->second == ProfileClass::NoProfile) co_return DispatcherVerdict::NotTrusted;
    if (it->second == ProfileClass::Attested) co_return DispatcherVerdict::AuthorIsAgent;
    co_return co_await judge_mentions(event, author, bot_key, *bots, channel, state, client);
}

}  // namespace

// Keeps p tags whose value is 64 hex digits, lower-cases them and drops repeats, preserving
// first-seen order, so the same key in two letter cases yields one entry.
std::vector<std::string> mentioned_pubkeys(const nostr::Event& event) {
    std::vector<std::string> out;
    for (const auto& tag : event.tags) {
        if (tag.size() < 2 || tag[0] != "p" || !is_hex64(tag[1])) continue;
        auto key = uni::ascii_lower(tag[1]);
        if (std::ranges::find(out, key) == out.end()) out.push_back(std::move(key));
    }
    return out;
}

bool is_human_stream_message(const nostr::Event& event, std::string_view author,
                             const std::optional<std::string>& relay_key) {
    // A human stream message is a kind 9 message whose author was not re-attributed away from its
    // signer, that the relay did not sign, and that carries no workflow tag of any value.
    if (event.kind != kDispatcherKindChannelMessage) return false;
    const auto signer = event.pubkey.to_hex();
    if (!uni::ascii_iequals(signer, author)) return false;
    if (relay_key && relay_key->size() == author.size() && uni::ascii_iequals(signer, *relay_key)) return false;
    return std::ranges::none_of(event.tags, [](const nostr::Tag& t) { return !t.empty() && t[0] == "zorv:workflow"; });
}

boost::asio::awaitable<DispatcherVerdict> dispatcher_gate(const InboundRelayEvent& event, platform::Uuid channel,
                                                          std::string author, std::string bot_key,
                                                          std::optional<std::string> relay_key,
                                                          DispatcherLookupState& state, RelayHttpClient client) {
    // The author is lower-cased once here so the set lookups in judge can compare exactly; the log
    // keeps the author as given.
    const auto lowered = uni::ascii_lower(author);
    const auto verdict = co_await judge(event, channel, lowered, bot_key, relay_key, state, client);
    if (verdict != DispatcherVerdict::Allow)
        ZORV_DEBUG(kDispatcherTarget, "dispatcher gate — dropping event", {"channel_id", channel.to_string()},
                   {"author", author}, {"verdict", to_string(verdict)});
    co_return verdict;
}

}  // namespace zorv::acp
