// Shared by the readers of the relay's group events (metadata, admins, members, discovery).
#pragma once

#include <zorv/acp/relay/relay_http.hpp>

namespace zorv::acp::relay_http_detail {

// The elements of a /query reply that a group-event reader may use: while the relay's key is
// known, only events it signed (the first one dropped in each channel is logged once); while it is
// not, all of them (with one warning per process).
platform::json::array usable_group_events(const RelayHttpClient& client, platform::json::array reply);

// The tag's first element when the tag is an array that has one and it is a string.
const platform::json::string* tag_name(const platform::json::value& tag);
// The tag's second element when it is a string.
const platform::json::string* tag_value(const platform::json::value& tag);
// The event's `tags` when it is an object holding an array there.
const platform::json::array* event_tags(const platform::json::value& event);

}  // namespace zorv::acp::relay_http_detail
