// Producers of outgoing events beside the relay connection: the project announcement publisher
// (owner control) and the typing indicator of turns in flight; and the relay's own identity, read
// from its NIP-11 document.
#pragma once

#include <zorv/acp/relay.hpp>
#include <zorv/acp/relay_http.hpp>
#include <zorv/core/sign.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::uint16_t kTypingIndicatorKind = 20002;
// How long the publisher waits for the relay's OK to each announcement.
inline constexpr auto kAnnouncementAckLimit = std::chrono::seconds(30);

// The signed announcements in template order for the current Unix time, or the first failure's text.
using AnnouncementSigner = std::function<std::expected<std::vector<platform::nostr::Event>, std::string>(std::int64_t now)>;
// Reports the outcome: request id, "ok" or "error", the events the relay accepted, the error text.
using AnnouncementResultEmitter = std::function<void(const std::string& request_id, std::string_view status,
                                                     const std::vector<platform::nostr::Event>& events,
                                                     std::optional<std::string> error)>;

// Signs the announcements, publishes them one after the other, each once the relay accepted the
// previous one, and reports once: "ok" only when the relay accepted all of them.
boost::asio::awaitable<void> publish_announcements_task(std::string request_id, RelayCommandSender commands,
                                                        AnnouncementSigner sign, AnnouncementResultEmitter emit,
                                                        platform::Clock& clock);

// Kind 20002 with tags h, then e root (only when it differs from the parent), then e reply; signed
// with the identity (an all-zero signature in token mode). The signing error's text on failure.
std::expected<platform::nostr::Event, std::string> build_typing_indicator(const core::SigningIdentity& identity,
                                                                          const platform::Uuid& channel_id,
                                                                          const std::optional<std::string>& root_event_id,
                                                                          const std::optional<std::string>& parent_event_id,
                                                                          platform::Clock& clock = platform::system_clock());

// ---- the relay's identity ----

inline constexpr std::string_view kLibTarget = "zorv_acp";

// The dispatcher-mode lookup state of inbound admission; only carried here.
struct DispatcherLookupState;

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
