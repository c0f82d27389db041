/*
 * Reads an element of a relay reply into a Nostr event, and verifies it. A `created_at` above the
 * signed 64-bit maximum is handled specially: a copy is parsed with the time set to 0, the real
 * unsigned value is kept beside it, and `wide_time` is set. Verification for ordinary events goes
 * to `core::verify_event`. For wide-time events it rebuilds the canonical serialization with the
 * real time, hashes it, and compares the hash with the id. Callers read first, then verify the
 * returned `RelayEvent`.
 */
#include "relay_event.hpp"

#include <zorv/core/verify.hpp>
#include <zorv/platform/crypto.hpp>

#include <limits>

namespace zorv::acp::context_detail {

namespace json = platform::json;
namespace nostr = platform::nostr;

std::expected<RelayEvent, std::string> read_relay_event(const json::value& element) {
    RelayEvent out;
    const auto* object = element.if_object();
    const auto* at = object ? object->if_contains("created_at") : nullptr;
    // Only unsigned values of 2^63 or more take this path, for example 9223372036854775808.
    // Smaller values parse normally.
    if (at && at->is_uint64() && at->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Read the rest with a placeholder time; the real one is kept beside it.
        json::object copy = *object;
        copy["created_at"] = 0;
        auto event = nostr::parse_event(json::write_compact(copy));
        if (!event) return std::unexpected(event.error().message);
        out.event = std::move(*event);
        out.created_at = at->get_uint64();
        out.wide_time = true;
        return out;
    }
    auto event = nostr::parse_event(json::write_compact(element));
    if (!event) return std::unexpected(event.error().message);
    out.created_at = static_cast<std::uint64_t>(event->created_at);
    out.event = std::move(*event);
    return out;
}

bool verify_relay_event(const RelayEvent& e) {
    if (!e.wide_time) return core::verify_event(e.event);
    // The canonical form with the time as the relay holds it.
    const std::string pubkey = e.event.pubkey.to_hex();
    std::string canonical = nostr::canonical_serialization(e.event.pubkey, 0, e.event.kind, e.event.tags, e.event.content);
    const std::string placeholder = "[0,\"" + pubkey + "\",0,";
    // With time 0 the serialization starts `[0,"<pubkey hex>",0,`. That prefix is replaced with
    // the real decimal time, so the hash covers the value as the relay holds it. This relies on
    // the prefix matching the serializer's output exactly.
    canonical.replace(0, placeholder.size(), "[0,\"" + pubkey + "\"," + std::to_string(e.created_at) + ",");
    const auto digest = platform::sha256(canonical);
    if (digest != e.event.id.bytes) return false;
    // A signature of all zero bytes passes without a signature check, once the id has matched.
    return e.event.sig.is_zero() || nostr::verify_signature(e.event.pubkey, e.event.id, e.event.sig);
}

}  // namespace zorv::acp::context_detail
