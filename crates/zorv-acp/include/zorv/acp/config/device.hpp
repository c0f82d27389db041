// The device-tag step for the authentication events the harness signs: the process-wide device
// key (none until one is opened) appends a `device` tag, off the scheduler's threads and within
// 2 s; any failure sends the event without it.
#pragma once

#include <zorv/platform/clock.hpp>
#include <zorv/platform/env.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/nostr.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <memory>

namespace zorv::auth {
class DeviceKey;
class TpmBackend;
}  // namespace zorv::auth

namespace zorv::acp {

inline constexpr auto kDeviceTagLimit = std::chrono::seconds(2);

// What a device key does for the tag step. Runs on a worker thread of the blocking pool; may
// block (a TPM signing).
class DeviceTagSigner {
public:
    virtual ~DeviceTagSigner() = default;
    // The event with its device tag appended as the last tag, or the device error's text.
    virtual platform::Result<platform::nostr::UnsignedEvent> attach_device_tag(
        const platform::nostr::UnsignedEvent& event) const = 0;
};

// The process-wide device key, set at most once; empty until then (and always in token mode).
std::shared_ptr<const DeviceTagSigner> process_device_tagger();
// False when one was set already (the first stays).
bool set_process_device_tagger(std::shared_ptr<const DeviceTagSigner> tagger);

// The machine's device key as it was opened: the signer of the tag step, its key text (66 lower-case
// hex characters) and its kind ("software" from the key file, "hardware" from the TPM).
struct OpenedDeviceKey {
    std::shared_ptr<const DeviceTagSigner> key;
    std::string text;
    std::string kind;
};
// Opens the existing key of the scope "zorv-device-v1" (never creates one): the key, none when the
// machine has none, or the key store's error text. Synchronous: it may wait on the disk or the TPM.
using DeviceKeyLoader = std::function<std::expected<std::optional<OpenedDeviceKey>, std::string>()>;
// The key store of this machine: the software key in the key directory (from `env`), or the TPM's.
DeviceKeyLoader machine_device_key_loader(platform::EnvLookup env = platform::process_env(),
                                          std::shared_ptr<auth::TpmBackend> tpm = nullptr);
// A device key of the key store as the tag step's signer.
std::shared_ptr<const DeviceTagSigner> device_tag_signer(auth::DeviceKey key);

// The process-wide device key: the one opened already, else opened now on the worker pool (the
// outcome logged once: "device key opened", "no device key on this machine yet; signing without
// one", or a warning) and kept for the rest of the process. Never fails.
boost::asio::awaitable<std::shared_ptr<const DeviceTagSigner>> open_device_key(
    DeviceKeyLoader loader = machine_device_key_loader());

// The event tagged by `tagger`, or unchanged (without a tagger, or with a warning on a failure or
// after 2 s on `clock`). Never fails.
boost::asio::awaitable<platform::nostr::UnsignedEvent> tag_outgoing_event(platform::nostr::UnsignedEvent event,
                                                                          std::shared_ptr<const DeviceTagSigner> tagger,
                                                                          platform::Clock& clock);
// The same with the process-wide device key.
boost::asio::awaitable<platform::nostr::UnsignedEvent> tag_outgoing_event_task(platform::nostr::UnsignedEvent event,
                                                                               platform::Clock& clock);

// The relay's verdict on this agent's key from the agent status reply: the reason when the relay
// refuses it because the key is bound to another device (403, "(wrong_host)" and an enforcing
// admission), none otherwise (a 2xx silently; anything else with a warning).
std::optional<std::string> check_device_binding(std::uint16_t status, std::string_view body);

// Set once start-up finds this agent bound to another device; the entry then exits with 77.
void request_device_binding_exit();
bool device_binding_exit_requested();
// Tests only.
void reset_device_binding_exit_request();

}  // namespace zorv::acp
