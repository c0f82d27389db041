// The fake relay's check of a device tag on a received event: the proof message rebuilt from the
// event as received, verified as ECDSA P-256 with SHA-256 under the key named in the tag.
#pragma once

#include <zorv/platform/nostr.hpp>

#include <optional>
#include <string>

namespace zorv::testing::detail {

// None when the event carries no tag named "device"; else empty when the first such tag verifies,
// or why it does not.
std::optional<std::string> device_tag_problem(const platform::nostr::Event& event);

// "zorv-device-event/v1\n" and the compact six-element array, the third string of every device tag
// of three or more strings blanked.
std::string device_proof_message(const platform::nostr::Event& event);

}  // namespace zorv::testing::detail
