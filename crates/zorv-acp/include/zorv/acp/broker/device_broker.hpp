// The local device broker of key mode: POST /device-tag on 127.0.0.1 adds the machine's device tag
// to the authentication events (NIP-42, NIP-98, kind 24242) of the bot itself, fresh and aimed at
// the relay the harness uses, for agent processes that present their secret. One per process (the
// device-broker slot); its accept loop and handlers run on the runtime, signing on the worker pool.
#pragma once

#include <zorv/acp/broker/loopback_broker.hpp>
#include <zorv/acp/config/broker_slots.hpp>
#include <zorv/acp/config/device.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/nostr.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::acp {

inline constexpr std::size_t kDeviceRequestLimit = 8192;
inline constexpr std::int64_t kDeviceEventWindowSecs = 60;
inline constexpr std::array<std::uint16_t, 3> kDeviceTagKinds = {22242, 27235, 24242};

// Why an event is refused; the names are what the refusal warning shows.
enum class DeviceTagRefusal { Malformed, Kind, Author, Stale, AlreadyTagged, Origin };
std::string_view refusal_name(DeviceTagRefusal refusal);

// The broker's state: the relay's origin key, the bound address, the device key, the bot's public key
// and the registered secrets. Shared by the accept loop, its handlers and every set of credentials.
class DeviceBroker final : public LeaseBroker, public std::enable_shared_from_this<DeviceBroker> {
public:
    DeviceBroker(std::string origin_key, std::string address, std::shared_ptr<const DeviceTagSigner> key,
                 platform::nostr::PublicKey bot, platform::Clock& clock)
        : origin_key_(std::move(origin_key)), address_(std::move(address)), key_(std::move(key)), bot_(bot),
          clock_(&clock), secrets_(std::make_unique<SecretRegistry>(clock)) {}

    const std::string& origin_key() const { return origin_key_; }
    const std::string& address() const { return address_; }  // "127.0.0.1:<port>"
    const std::shared_ptr<const DeviceTagSigner>& key() const { return key_; }
    const platform::nostr::PublicKey& bot_public_key() const { return bot_; }
    platform::Clock& clock() const { return *clock_; }
    SecretRegistry& secrets() { return *secrets_; }
    std::shared_ptr<SecretRegistry> shared_secrets() { return {shared_from_this(), secrets_.get()}; }

    // Credentials as a lease for a launch: the two entries, released with the lease.
    std::optional<BrokerLease> issue_lease() override;

private:
    std::string origin_key_;
    std::string address_;
    std::shared_ptr<const DeviceTagSigner> key_;
    platform::nostr::PublicKey bot_;
    platform::Clock* clock_;
    std::unique_ptr<SecretRegistry> secrets_;
};

// The pairs ZORV_DEVICE_BROKER_URL and ZORV_DEVICE_BROKER_SECRET of one agent, with its
// registration; released with the agent's process record.
using DeviceBrokerCredentials = BrokerRegistration;
// None when 256 are registered.
std::optional<DeviceBrokerCredentials> issue_device_broker_credentials(const std::shared_ptr<DeviceBroker>& broker);

// A complete request as the broker reads it.
struct DeviceBrokerRequest {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> authorization;  // the last such header
    std::string_view body;                          // Content-Length bytes (the last such header)
};
// The request the bytes hold once they are complete; none while they are not, and for an invalid
// head (which is treated as one that is not complete yet).
std::optional<DeviceBrokerRequest> broker_serve_request(std::string_view bytes);

// Accepted, or 401 / 429.
SecretRegistry::Verdict authorize_device_broker_client(DeviceBroker& broker, std::optional<std::string_view> authorization);

// The body as an unsigned event (UTF-8, one JSON object, white space after it only), or Malformed:
// also for a kind beyond 16 bits and a created_at that is no unsigned 64-bit integer.
std::variant<platform::nostr::UnsignedEvent, DeviceTagRefusal> read_device_tag_event(std::string_view body);
// Kind, author, ±60 s of `now`, no tag named "device", and the target (relay / u / server tag) on
// the broker's origin; the first failing check decides.
std::optional<DeviceTagRefusal> check_device_tag_event(const DeviceBroker& broker, const platform::nostr::UnsignedEvent& event,
                                                       std::int64_t now);

// The reply to one complete request: routing, authorization, the event's checks, the signing on the
// worker pool (a refusal and a failed signing are logged).
boost::asio::awaitable<std::string> answer_device_tag_request(std::shared_ptr<DeviceBroker> broker, std::string_view bytes);

// A broker of its own on 127.0.0.1:0 with its accept loop on the caller's executor; the slot is left
// alone.
boost::asio::awaitable<platform::Result<std::shared_ptr<DeviceBroker>>> launch_device_broker(
    platform::nostr::PublicKey bot, std::shared_ptr<const DeviceTagSigner> key, std::string relay_url,
    platform::Clock& clock = platform::system_clock());
// The process's broker: the one in the slot, else a new one, stored there.
boost::asio::awaitable<platform::Result<std::shared_ptr<DeviceBroker>>> start_device_broker(
    platform::nostr::PublicKey bot, std::shared_ptr<const DeviceTagSigner> key, std::string relay_url,
    platform::Clock& clock = platform::system_clock());

}  // namespace zorv::acp
