// An element of a relay reply read as a Nostr event, for the readers of canvas, huddle and memory
// events. A `created_at` beyond the signed 64-bit range still reads (and verifies against its own
// id), so that a reader can say what is wrong with it.
#pragma once

#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace zorv::acp::context_detail {

struct RelayEvent {
    platform::nostr::Event event;  // created_at 0 when `created_at` does not fit
    std::uint64_t created_at = 0;
    bool wide_time = false;  // created_at is 2^63 or more
};

// The reading error's text when the element is not an event.
std::expected<RelayEvent, std::string> read_relay_event(const platform::json::value& element);

// The id matches, and the signature is valid or 64 zero bytes (events posted under a bearer token).
bool verify_relay_event(const RelayEvent& e);

}  // namespace zorv::acp::context_detail
