// Edit routing: an edit (kind 40003) is answered where the message it replaces stands. Its
// original is fetched from the relay and checked, and its thread position becomes the edit's.
#pragma once

#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace zorv::acp {

inline constexpr std::string_view kEditRoutingTarget = "zorv_acp::edit_routing";
inline constexpr auto kEditFetchLimit = std::chrono::seconds(2);

// The verified original's id and its own thread position, carried by the queued edit.
using EditRoute = EditOriginal;

// The original of an edit in `channel`, fetched (ids, kinds 9 and 40002, #h, limit 1) within 2 s
// and checked: id and signature. None at once for other events, and after one warning for every
// failure.
boost::asio::awaitable<std::optional<EditRoute>> route_edit(platform::nostr::Event event, RelayHttpClient client,
                                                            platform::Uuid channel);

// Where a reply to the event goes: its own position, or its original's for a routed edit; a
// routed edit of a top-level message opens a thread under the original.
ThreadRef edit_route_key(const platform::nostr::Event& event, const std::optional<EditRoute>& route);

}  // namespace zorv::acp
