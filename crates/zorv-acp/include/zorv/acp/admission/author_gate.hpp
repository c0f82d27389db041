// The inbound author gate, the first step of admission: whether an inbound event's effective
// author may address the bot in its channel, by the channel's kind, the respond-to mode and, in
// dispatcher mode, the dispatcher gate. Fails closed; a dropped event leaves one debug record.
#pragma once

#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/relay/relay_identity.hpp>

#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr std::string_view kAuthorGateTarget = "zorv_acp::inbound_author_gate";

// The caller's admission context for the whole run: the relay's identity (refreshed once per
// connection generation), the bot's key and, in dispatcher mode, the dispatcher state.
using InboundGateContext = RelayIdentity;

// An admitted event and the author it counts as (64 lower-case hex): its signer, or the owner
// named by a verified relay workflow message.
struct AdmittedEvent {
    InboundRelayEvent event;
    std::string author;
};

// True for the type "dm"; an unknown type counts as a direct-message channel, with a warning.
bool is_dm_for_author_gate(const platform::Uuid& channel, const std::optional<std::string>& channel_type);

// The context is the caller's alone for the call; the owner cache and the dispatcher state are
// shared and locked by their own tables.
boost::asio::awaitable<std::optional<AdmittedEvent>> inbound_author_gate(InboundRelayEvent event,
                                                                         InboundGateContext& context, RespondToMode mode,
                                                                         const std::set<std::string>& allowlist,
                                                                         OwnerCache& owner_cache,
                                                                         ChannelLookupContext channels,
                                                                         RelayHttpClient client);

}  // namespace zorv::acp
