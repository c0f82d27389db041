// The relay's own identity, read from its NIP-11 document, and when to read it again.
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/config/config_dispatcher.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kLibTarget = "zorv_acp";

// What one sibling check learnt about an author: a sibling (with the conditions of every owner
// attestation of its profile that verified), not one, or nothing because the relay failed.
struct SiblingVerdict {
    enum class Kind : std::uint8_t { Sibling, NotSibling, RelayFailed };
    Kind kind = Kind::NotSibling;
    std::vector<std::string> conditions;
    platform::Clock::time_point at{};  // monotonic
};

// The owner resolved at start-up and the sibling verdicts learnt under it (its entries belong to
// admission). The author gate (main loop) and the runtime's author policy each hold one; the map is
// behind its own lock, held for one look-up or one store, never across a relay request. The owner
// never changes.
struct OwnerCache {
    explicit OwnerCache(std::optional<std::string> owner_key = std::nullopt) : owner(std::move(owner_key)) {}
    const std::optional<std::string> owner;
    mutable std::mutex mutex;
    std::unordered_map<std::string, SiblingVerdict> sibling_verdict_cache;
};
using AuthorGateState = OwnerCache;
std::unique_ptr<AuthorGateState> new_author_gate_state(std::optional<std::string> owner);

// A map behind its own lock, held for one operation.
template <class K, class V>
struct LockedTable {
    mutable std::mutex mutex;
    std::map<K, V> entries;
};

// How a profile classes its key: some event carries a valid owner attestation, none does, or the
// relay returned no usable event (or the key is no key).
enum class ProfileClass : std::uint8_t { Unattested, Attested, NoProfile };

// The key of the dispatcher's failure memory: the admins or bots of a channel (the lower-case
// hyphenated id), or one profile.
struct DispatcherLookupKey {
    enum class Kind : std::uint8_t { Admins, Bots, Profile };
    Kind kind = Kind::Admins;
    std::string payload;
    static DispatcherLookupKey admins(const platform::Uuid& channel) { return {Kind::Admins, channel.to_string()}; }
    static DispatcherLookupKey bots(const platform::Uuid& channel) { return {Kind::Bots, channel.to_string()}; }
    static DispatcherLookupKey profile(std::string pubkey) { return {Kind::Profile, std::move(pubkey)}; }
    friend auto operator<=>(const DispatcherLookupKey&, const DispatcherLookupKey&) = default;
};

// The dispatcher-mode state of inbound admission, present only with --dispatcher and shared by the
// main loop and every admission: the owner (ASCII lower-cased), the configured channel policies
// and the four lookup tables that admission fills (admins, bots, profiles, recent failures).
struct DispatcherLookupState {
    struct ChannelKeys {
        std::unordered_set<std::string> keys;
        platform::Clock::time_point fetched_at{};
    };
    struct Profile {
        platform::Clock::time_point fetched_at{};
        ProfileClass profile_class = ProfileClass::NoProfile;
    };
    std::optional<std::string> owner;
    DispatcherPolicyMap policies;
    LockedTable<platform::Uuid, ChannelKeys> admins_cache;
    LockedTable<platform::Uuid, ChannelKeys> bots_cache;
    LockedTable<std::string, Profile> profile_cache;
    LockedTable<DispatcherLookupKey, platform::Clock::time_point> failures;
};
std::shared_ptr<DispatcherLookupState> new_dispatcher_state(DispatcherPolicyMap policies,
                                                            std::optional<std::string> owner);

// The relay's own key with the connection generation of the fetch that found it (or found a
// document without one). Owned by the main loop (or setup mode), lent to the inbound author gate,
// whose context it is.
struct RelayIdentity {
    std::optional<std::uint64_t> fetched_generation;  // absent until a fetch completed
    std::string relay_url;
    std::optional<std::string> relay_pubkey;  // 64 lower-case hex
    std::shared_ptr<DispatcherLookupState> dispatcher;
    std::string bot_pubkey;  // 64 lower-case hex
};

struct Nip11Outcome {
    std::optional<std::string> identity;
    bool completed = false;  // a document was read (with a key or without one)
};

// GET "/" then "/info" for the NIP-11 document: its `self` key (completed), no key for a document
// without one (completed), or `previous` when neither gave a usable document. Logs its failures;
// a completed fetch also sets the client's relay-key cell.
boost::asio::awaitable<Nip11Outcome> fetch_relay_nip11(std::optional<std::string> previous, RelayHttpClient client,
                                                       std::string_view context);
// A fresh record from one fetch (generation 0 when it completed) with the bot's own key, which the
// gate's group-chat mention and workflow attribution compare against.
boost::asio::awaitable<RelayIdentity> refresh_relay_identity(RelayHttpClient client, std::string relay_url,
                                                             std::string bot_pubkey, std::string_view context);
// Before the gate needs the key for an event of connection `generation`: fetches again ("listener")
// unless a completed fetch already stands for that generation or a later one.
boost::asio::awaitable<void> refresh_relay_identity_for_event(RelayIdentity& identity, std::uint64_t generation,
                                                              RelayHttpClient client);

}  // namespace zorv::acp
