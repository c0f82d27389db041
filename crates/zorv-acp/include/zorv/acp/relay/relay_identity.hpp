// The relay's own identity, read from its NIP-11 document, and when to read it again.
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/config/config_dispatcher.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zorv::acp {

inline constexpr std::string_view kLibTarget = "zorv_acp";

// The owner cache of the inbound author gate: the owner resolved at start-up and the verdicts the
// gate learns about siblings (its entries belong to admission). Built once by the main loop.
struct OwnerCache {
    explicit OwnerCache(std::optional<std::string> owner_key) : owner(std::move(owner_key)) {}
    std::optional<std::string> owner;
    mutable std::mutex mutex;  // guards the verdicts; one map operation at a time
    std::unordered_map<std::string, bool> sibling_verdict_cache;
};
using AuthorGateState = OwnerCache;
std::unique_ptr<AuthorGateState> new_author_gate_state(std::optional<std::string> owner);

// A map behind its own lock, held for one operation.
template <class K, class V>
struct LockedTable {
    mutable std::mutex mutex;
    std::map<K, V> entries;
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
        bool attested = false;
    };
    std::optional<std::string> owner;
    DispatcherPolicyMap policies;
    LockedTable<platform::Uuid, ChannelKeys> admins_cache;
    LockedTable<platform::Uuid, ChannelKeys> bots_cache;
    LockedTable<std::string, Profile> profile_cache;
    // Keyed by the lookup's debug text ("Admins(<uuid>)", "Bots(<uuid>)", "Profile(\"<key>\")").
    LockedTable<std::string, platform::Clock::time_point> failures;
};
std::shared_ptr<DispatcherLookupState> new_dispatcher_state(DispatcherPolicyMap policies,
                                                            std::optional<std::string> owner);

// The relay's own key with the connection generation of the fetch that found it (or found a
// document without one). Owned by the main loop (or setup mode), lent to the inbound author gate.
struct RelayIdentity {
    std::optional<std::uint64_t> fetched_generation;  // absent until a fetch completed
    std::string relay_url;
    std::optional<std::string> relay_pubkey;  // 64 lower-case hex
    std::shared_ptr<DispatcherLookupState> dispatcher;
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
// A fresh record from one fetch: generation 0 when it completed.
boost::asio::awaitable<RelayIdentity> refresh_relay_identity(RelayHttpClient client, std::string relay_url,
                                                             std::string_view context);
// Before the gate needs the key for an event of connection `generation`: fetches again ("listener")
// unless a completed fetch already stands for that generation or a later one.
boost::asio::awaitable<void> refresh_relay_identity_for_event(RelayIdentity& identity, std::uint64_t generation,
                                                              RelayHttpClient client);

}  // namespace zorv::acp
