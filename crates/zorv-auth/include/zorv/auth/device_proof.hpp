// The `device` tag: the device key's text and its signature over a domain-separated, canonical
// serialization of the event, appended as the event's last tag before the event is signed.
#pragma once

#include <zorv/auth/device_key.hpp>
#include <zorv/platform/nostr.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::auth {

inline constexpr std::string_view DEVICE_PROOF_DOMAIN = "zorv-device-event/v1";
inline constexpr std::string_view DEVICE_TAG_NAME = "device";

// A tag with at least one string whose first string is exactly "device".
bool is_device_tag(const platform::nostr::Tag& tag);

// The event with ["device", <key text>, <signature hex>] appended as its last tag; `AlreadyTagged`
// when it carries a device tag already, or the signing's error. The event is taken over and
// dropped on failure: a caller that sends it untagged keeps its own copy.
DeviceKeyResult<platform::nostr::UnsignedEvent> attach_device_tag(const DeviceKey& key,
                                                                  platform::nostr::UnsignedEvent event);

// The signed message: the domain, a line feed, then [0,"<pubkey>",<created_at>,<kind>,<tags>,
// "<content>"] as compact JSON, the third string of every device tag of three or more strings
// written as "". Recomputed from a tagged event it gives the message its tag signs.
std::string device_event_proof(std::string_view pubkey_hex, std::uint64_t created_at, std::uint16_t kind,
                               const platform::nostr::Tags& tags, std::string_view content);

}  // namespace zorv::auth
