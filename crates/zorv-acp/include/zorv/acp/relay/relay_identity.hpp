// The relay's own identity, read from its NIP-11 document, and when to read it again.
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr std::string_view kLibTarget = "zorv_acp";

// The dispatcher-mode lookup state of inbound admission; only carried here.
struct DispatcherLookupState;

// The relay's own key with the connection generation of the fetch that found it (or found a
// document without one). Owned by the main loop (or setup mode), lent to the inbound author gate,
// whose context it is: the owner sets the bot's own key beside the relay's.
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
// A fresh record from one fetch: generation 0 when it completed.
boost::asio::awaitable<RelayIdentity> refresh_relay_identity(RelayHttpClient client, std::string relay_url,
                                                             std::string_view context);
// Before the gate needs the key for an event of connection `generation`: fetches again ("listener")
// unless a completed fetch already stands for that generation or a later one.
boost::asio::awaitable<void> refresh_relay_identity_for_event(RelayIdentity& identity, std::uint64_t generation,
                                                              RelayHttpClient client);

}  // namespace zorv::acp
