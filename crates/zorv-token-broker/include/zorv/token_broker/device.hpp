// The git helpers' device tagger: the device proof tag added to an event before it is signed, by
// the harness's device broker (`POST /device-tag` on loopback). Synchronous, on the calling thread.
#pragma once

#include <zorv/token_broker/lib.hpp>

#include <zorv/platform/nostr.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zorv::token_broker {

struct BrokerTagger {
    std::string url;
    platform::SecretString secret;
};
using DeviceTagger = std::variant<BrokerTagger>;

// Display texts "device key: {}" and "device broker: {}".
struct DeviceTagError {
    enum class Kind { Key, Broker };
    Kind kind;
    std::string detail;  // the key error's or the broker error's display text
    friend bool operator==(const DeviceTagError&, const DeviceTagError&) = default;
};
std::string to_string(const DeviceTagError& e);

// ZORV_DISABLE_STORED_SESSION set (not blank) to anything but "0".
bool stored_session_disabled(const platform::EnvLookup& env = platform::process_env());

// The tagger to use, or none with an optional reason to warn about.
struct TaggerChoice {
    std::optional<DeviceTagger> tagger;
    std::optional<std::string> warning;
};
TaggerChoice device_tagger_from_env(const platform::EnvLookup& env = platform::process_env());

// The tag the device broker gives for `event`: ["device", <key>, <signature>]. No retry.
BrokerResult<std::vector<std::string>> broker_fetch_device_tag(std::string_view url,
                                                               const platform::SecretString& secret,
                                                               const platform::nostr::UnsignedEvent& event,
                                                               std::chrono::milliseconds limit);

// The event to sign: with the device tag as its last tag, or, when tagging failed, as it was given
// together with the failure.
struct TaggedEvent {
    platform::nostr::UnsignedEvent event;
    std::optional<DeviceTagError> error;
};
TaggedEvent tag_helper_event(const std::optional<DeviceTagger>& tagger, platform::nostr::UnsignedEvent event);

}  // namespace zorv::token_broker
