// Shared pieces of the queue's tests: unsigned events that carry their number as their id, and the
// channel the dispatch and steering tests queue them in.
#pragma once

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace zorv::acp::test {

// The id of numbered event n: n as 64 hex digits.
inline std::string numbered_id(std::uint64_t n) { return fmt::format("{:064x}", n); }

inline platform::nostr::Event numbered_event(std::uint64_t n, std::int64_t created_at = 1000, std::uint16_t kind = 9,
                                             platform::nostr::Tags tags = {}) {
    platform::nostr::Event e;
    e.id = *platform::nostr::EventId::from_hex(numbered_id(n));
    e.created_at = created_at;
    e.kind = kind;
    e.tags = std::move(tags);
    return e;
}

inline const platform::Uuid kQueueChannel = *platform::Uuid::parse("3f2c1a00-0000-4000-8000-00000000c0de");

}  // namespace zorv::acp::test
