// Dispatcher lookups: the channel's bots and admins and the profiles' classes, each asked of the
// relay under its limit, kept for a while, and not asked again soon after a failure.
#include <zorv/acp/admission/dispatcher.hpp>

#include <zorv/core/auth_tag.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>

namespace zorv::acp {

namespace json = platform::json;
namespace nostr = platform::nostr;
using Clock = platform::Clock;

namespace {

// Kind 0 is the profile metadata event; profile classification queries only this kind.
constexpr std::uint16_t kKindProfile = 0;

using KeySet = std::unordered_set<std::string>;

// What sets the two channel lookups apart.
struct ChannelSetLookup {
    LockedTable<platform::Uuid, DispatcherLookupState::ChannelKeys> DispatcherLookupState::*cache;
    DispatcherLookupKey (*key)(const platform::Uuid&);
    std::string_view words;  // "members" or "admins"
};

// Any text PublicKey::from_hex parses counts, whatever its letter case.
bool is_hex_key(std::string_view text) { return nostr::PublicKey::from_hex(text).has_value(); }

// Removes failure records at least kLookupFailureMemory old; both callers hold the failures lock.
void prune_failures(LockedTable<DispatcherLookupKey, Clock::time_point>& failures, Clock::time_point now) {
    std::erase_if(failures.entries, [&](const auto& entry) { return now - entry.second >= kLookupFailureMemory; });
}

// Only members with role "bot" are kept; a relay error passes through unchanged.
boost::asio::awaitable<RelayResult<KeySet>> fetch_bots(RelayHttpClient client, platform::Uuid channel) {
    auto members = co_await fetch_channel_members(std::move(client), channel);
    if (!members) co_return std::unexpected(std::move(members.error()));
    KeySet bots;
    for (auto& member : *members)
        if (member.role == "bot") bots.insert(std::move(member.pubkey));
    co_return bots;
}

// Both the owner and admin roles count as admins; other roles are skipped.
boost::asio::awaitable<RelayResult<KeySet>> fetch_admins(RelayHttpClient client, platform::Uuid channel) {
    auto admins = co_await fetch_channel_admins(std::move(client), channel);
    if (!admins) co_return std::unexpected(std::move(admins.error()));
    KeySet keys;
    for (auto& [pubkey, role] : *admins)
        if (role == "owner" || role == "admin") keys.insert(pubkey);
    co_return keys;
}

// Shared by the bots and admins lookups. A fresh cache entry answers at once, and a key that
// failed recently answers empty without a relay call. Otherwise the relay is asked under
// kDispatcherLookupLimit and the answer is cached.
boost::asio::awaitable<std::optional<KeySet>> lookup_channel_set(DispatcherLookupState& state, platform::Uuid channel,
                                                                 RelayHttpClient client, const ChannelSetLookup& kind,
                                                                 bool bots) {
    auto& clock = *client.clock;
    auto& cache = state.*kind.cache;
    {
        // The lock is scoped to this block so it is released before the first co_await; a hit
        // returns a copy of the keys.
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(channel);
        if (it != cache.entries.end() && clock.now() - it->second.fetched_at < kChannelSetFreshness) co_return it->second.keys;
    }
    const auto channel_text = channel.to_string();
    const auto key = kind.key(channel);
    // An empty result, here and on failure, is what both callers turn into LookupFailed.
    if (recently_failed(state, key, clock.now())) {
        ZORV_DEBUG(kDispatcherTarget, "dispatcher lookup recently failed — not retrying yet", {"channel_id", channel_text},
                   {"key", to_string(key)});
        co_return std::nullopt;
    }
    auto fetch = bots ? fetch_bots(client, channel) : fetch_admins(client, channel);
    // with_timeout leaves the outer optional empty on timeout, and an inner error is a relay
    // failure. Both are remembered as a failure for this key.
    auto fetched = co_await platform::with_timeout(clock, kDispatcherLookupLimit, std::move(fetch));
    if (!fetched || !*fetched) {
        const auto words = std::string(kind.words);
        if (!fetched) ZORV_DEBUG(kDispatcherTarget, "dispatcher " + words + " lookup timed out", {"channel_id", channel_text});
        else
            ZORV_DEBUG(kDispatcherTarget, "dispatcher " + words + " lookup failed: " + relay_error_display(fetched->error()),
                       {"channel_id", channel_text});
        record_failure(state, key, clock.now());
        co_return std::nullopt;
    }
    KeySet keys = std::move(**fetched);
    {
        std::lock_guard lock(cache.mutex);
        // At capacity the whole table is cleared rather than one entry evicted, which bounds its
        // size; cleared channels are fetched again on their next lookup.
        if (cache.entries.size() >= kDispatcherCacheCapacity) cache.entries.clear();
        cache.entries.insert_or_assign(channel, DispatcherLookupState::ChannelKeys{keys, clock.now()});
    }
    co_return keys;
}

}  // namespace

// The trailing return covers values outside the listed enumerators.
std::string_view to_string(DispatcherVerdict verdict) {
    switch (verdict) {
    case DispatcherVerdict::Allow: return "Allow";
    case DispatcherVerdict::SelfAuthored: return "SelfAuthored";
    case DispatcherVerdict::NotHumanStreamMessage: return "NotHumanStreamMessage";
    case DispatcherVerdict::NotTrusted: return "NotTrusted";
    case DispatcherVerdict::AuthorIsAgent: return "AuthorIsAgent";
    case DispatcherVerdict::AlreadyAssigned: return "AlreadyAssigned";
    case DispatcherVerdict::LookupFailed: return "LookupFailed";
    }
    return "LookupFailed";
}

// Profile payloads are quoted in the text; the trailing return covers unlisted kinds.
std::string to_string(const DispatcherLookupKey& key) {
    switch (key.kind) {
    case DispatcherLookupKey::Kind::Admins: return "Admins(" + key.payload + ")";
    case DispatcherLookupKey::Kind::Bots: return "Bots(" + key.payload + ")";
    case DispatcherLookupKey::Kind::Profile: return "Profile(\"" + key.payload + "\")";
    }
    return key.payload;
}

boost::asio::awaitable<std::optional<KeySet>> lookup_channel_bots(DispatcherLookupState& state, platform::Uuid channel,
                                                                  RelayHttpClient client) {
    // Pairs the bots cache and failure key with its log word; the final true picks fetch_bots.
    static constexpr ChannelSetLookup kBots{&DispatcherLookupState::bots_cache, &DispatcherLookupKey::bots, "members"};
    co_return co_await lookup_channel_set(state, channel, std::move(client), kBots, true);
}

boost::asio::awaitable<std::optional<KeySet>> lookup_channel_admins(DispatcherLookupState& state, platform::Uuid channel,
                                                                    RelayHttpClient client) {
    static constexpr ChannelSetLookup kAdmins{&DispatcherLookupState::admins_cache, &DispatcherLookupKey::admins, "admins"};
    co_return co_await lookup_channel_set(state, channel, std::move(client), kAdmins, false);
}

// Fresh cache entries answer directly, and the remaining keys, without repeats, are asked for in
// one kind-0 query. If any of them failed recently the whole lookup answers empty. A failed or
// timed-out query records a failure for every missing key.
boost::asio::awaitable<std::optional<std::map<std::string, ProfileClass>>> lookup_profiles(
    DispatcherLookupState& state, std::vector<std::string> pubkeys, RelayHttpClient client) {
    auto& clock = *client.clock;
    std::map<std::string, ProfileClass> result;
    std::vector<std::string> missing;
    {
        std::lock_guard lock(state.profile_cache.mutex);
        const auto now = clock.now();
        for (auto& pubkey : pubkeys) {
            auto it = state.profile_cache.entries.find(pubkey);
            if (it != state.profile_cache.entries.end() && now - it->second.fetched_at < kProfileFreshness)
                result.insert_or_assign(pubkey, it->second.profile_class);
            else if (std::ranges::find(missing, pubkey) == missing.end())
                missing.push_back(std::move(pubkey));
        }
    }
    // When every key is fresh in the cache there is no relay call and no failure check.
    if (missing.empty()) co_return result;
    const auto count = missing.size();
    for (const auto& pubkey : missing) {
        if (recently_failed(state, DispatcherLookupKey::profile(pubkey), clock.now())) {
            ZORV_DEBUG(kDispatcherTarget, "dispatcher profile lookup recently failed — not retrying yet", {"count", count});
            co_return std::nullopt;
        }
    }
    std::vector<std::string> authors;
    for (const auto& pubkey : missing)
        if (auto key = nostr::PublicKey::from_hex(pubkey)) authors.push_back(key->to_hex());
    std::map<std::string, bool> fetched;
    // With nothing parseable the query is skipped and every missing key becomes NoProfile.
    if (!authors.empty()) {
        RelayFilter filter;
        filter.kinds = std::vector<std::uint32_t>{kKindProfile};
        filter.authors = std::move(authors);
        std::vector<RelayFilter> filters{std::move(filter)};
        auto reply = co_await platform::with_timeout(clock, kDispatcherLookupLimit, relay_query(client, std::move(filters)));
        if (!reply || !*reply) {
            if (!reply) ZORV_DEBUG(kDispatcherTarget, "dispatcher profile lookup timed out", {"count", count});
            else
                ZORV_DEBUG(kDispatcherTarget, "dispatcher profile lookup failed: " + relay_error_display(reply->error()),
                           {"count", count});
            record_profile_failures(state, missing, clock.now());
            co_return std::nullopt;
        }
        fetched = classify_profile_events(**reply);
    }
    {
        std::lock_guard lock(state.profile_cache.mutex);
        auto& entries = state.profile_cache.entries;
        // When the new keys would push the table past capacity, the table is cleared first instead
        // of trimmed.
        if (!entries.empty() && entries.size() + missing.size() > kDispatcherCacheCapacity) entries.clear();
        const auto now = clock.now();
        for (auto& pubkey : missing) {
            // The answer's keys are lower-cased; a key asked for in capitals finds its answer so.
            auto it = fetched.find(platform::unicode::ascii_lower(pubkey));
            // No event for the key gives NoProfile, an event with an attested auth tag gives
            // Attested, and any other event gives Unattested. Entries are stored under the key as
            // asked, so a later lookup must use the same spelling to hit.
            const auto profile_class = it == fetched.end() ? ProfileClass::NoProfile
                                       : it->second        ? ProfileClass::Attested
                                                           : ProfileClass::Unattested;
            entries.insert_or_assign(pubkey, DispatcherLookupState::Profile{now, profile_class});
            result.insert_or_assign(std::move(pubkey), profile_class);
        }
    }
    co_return result;
}

// An entry at least kLookupFailureMemory old no longer blocks, even before pruning removes it.
bool recently_failed(const DispatcherLookupState& state, const DispatcherLookupKey& key, Clock::time_point now) {
    std::lock_guard lock(state.failures.mutex);
    auto it = state.failures.entries.find(key);
    return it != state.failures.entries.end() && now - it->second < kLookupFailureMemory;
}

void record_failure(DispatcherLookupState& state, const DispatcherLookupKey& key, Clock::time_point now) {
    std::lock_guard lock(state.failures.mutex);
    prune_failures(state.failures, now);
    // Expired records are pruned first; if the table is still full it is cleared before the new
    // record goes in.
    if (state.failures.entries.size() >= kDispatcherCacheCapacity) state.failures.entries.clear();
    state.failures.entries.insert_or_assign(key, now);
}

void record_profile_failures(DispatcherLookupState& state, const std::vector<std::string>& pubkeys, Clock::time_point now) {
    std::lock_guard lock(state.failures.mutex);
    prune_failures(state.failures, now);
    // Each missing key gets its own profile failure record with the same time, so any one of them
    // blocks the next batch that includes it.
    for (const auto& pubkey : pubkeys) {
        if (state.failures.entries.size() >= kDispatcherCacheCapacity) state.failures.entries.clear();
        state.failures.entries.insert_or_assign(DispatcherLookupKey::profile(pubkey), now);
    }
}

// Elements that are not objects, or that lack a string pubkey that parses, are skipped, and a
// non-array answer gives an empty map. Keys are lower-cased. When several events share a key, one
// attested event is enough for true.
std::map<std::string, bool> classify_profile_events(const json::value& answer) {
    std::map<std::string, bool> out;
    const auto* events = answer.if_array();
    if (!events) return out;
    for (const auto& element : *events) {
        const auto* event = element.if_object();
        const auto* pubkey_value = event ? event->if_contains("pubkey") : nullptr;
        const auto* pubkey_text = pubkey_value ? pubkey_value->if_string() : nullptr;
        if (!pubkey_text || !is_hex_key(*pubkey_text)) continue;
        const auto pubkey = *nostr::PublicKey::from_hex(*pubkey_text);
        const auto* tags_value = event->if_contains("tags");
        const auto* tags = tags_value ? tags_value->if_array() : nullptr;
        const bool attested =
            tags && std::ranges::any_of(*tags, [&](const json::value& tag) { return is_owner_attested_tag(tag, pubkey); });
        auto [it, inserted] = out.try_emplace(platform::unicode::ascii_lower(std::string_view(*pubkey_text)), attested);
        if (!inserted && attested) it->second = true;
    }
    return out;
}

// The tag must be an array of at least four items named "auth". The compact JSON of the whole tag
// is then checked against the event's own pubkey by verify_auth_tag_json.
bool is_owner_attested_tag(const json::value& tag, const nostr::PublicKey& pubkey) {
    const auto* items = tag.if_array();
    if (!items || items->size() < 4) return false;
    const auto* name = (*items)[0].if_string();
    if (!name || *name != "auth") return false;
    return core::verify_auth_tag_json(json::write_compact(tag), pubkey).has_value();
}

}  // namespace zorv::acp
