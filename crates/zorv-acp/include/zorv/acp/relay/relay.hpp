// The relay connection: one background task owns the WebSocket to the relay; the rest of the
// harness commands it through a RelayHandle (or a copy of its command sender) and reads the
// relay's traffic from two bounded queues (relay events, owner control frames).
#pragma once

#include <zorv/acp/config/device.hpp>
#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/rules/channel_plan.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/tls.hpp>
#include <zorv/platform/uuid.hpp>
#include <zorv/platform/websocket.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kRelayTarget = "zorv_acp::relay";
inline constexpr std::string_view kRelayRecoveryTarget = "zorv_acp::relay::recovery";

// ---- errors ----

struct RelayError {
    enum class Kind { WebSocket, Json, AuthFailed, NoAuthChallenge, ConnectionClosed, Timeout, Http, UnexpectedMessage };
    Kind kind = Kind::ConnectionClosed;
    std::string text;                   // Json: the reader's error; AuthFailed, Http, UnexpectedMessage: their text
    platform::WebSocketError websocket;  // WebSocket: the client's failure (its message is the text shown)

    static RelayError web_socket(platform::WebSocketError e);
    static RelayError json(std::string reader_error) { return {Kind::Json, std::move(reader_error), {}}; }
    static RelayError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text), {}}; }
    static RelayError no_auth_challenge() { return {Kind::NoAuthChallenge, {}, {}}; }
    static RelayError connection_closed() { return {Kind::ConnectionClosed, {}, {}}; }
    static RelayError timeout() { return {Kind::Timeout, {}, {}}; }
    static RelayError http(std::string text) { return {Kind::Http, std::move(text), {}}; }
    static RelayError unexpected_message(std::string text) { return {Kind::UnexpectedMessage, std::move(text), {}}; }
};

// "WebSocket error: {}", "JSON error: {}", "Auth failed: {}", "No auth challenge received",
// "Connection closed", "Timeout", "HTTP error: {}", "Unexpected message: {}".
std::string relay_error_display(const RelayError& error);
inline std::string to_string(const RelayError& error) { return relay_error_display(error); }

template <class T>
using RelayResult = std::expected<T, RelayError>;

// True when repeating a connect cannot help.
bool is_terminal_connect_error(const RelayError& error);
// A failed name lookup of the relay host: by the display text, or by the resolver's error code.
bool is_dns_failure(const RelayError& error);

// ---- relay frames read ----

namespace relay_msg {
struct Event {
    std::string subscription_id;
    platform::nostr::Event event;
};
struct Ok {
    std::string event_id;  // exactly as sent
    bool accepted = false;
    std::string message;
};
struct Eose {
    std::string subscription_id;
};
struct Closed {
    std::string subscription_id;
    std::string message;
};
struct Notice {
    std::string message;
};
struct Auth {
    std::string challenge;
};
}  // namespace relay_msg

using RelayMessage =
    std::variant<relay_msg::Event, relay_msg::Ok, relay_msg::Eose, relay_msg::Closed, relay_msg::Notice, relay_msg::Auth>;

// Fails with Json (not a JSON array, trailing text) or UnexpectedMessage.
RelayResult<RelayMessage> parse_relay_message(std::string_view text);

// What the first bytes of a message past the frame limit show. Of an EVENT: its subscription id
// and, of the event's own members, the id, kind and author that end within those bytes (many
// clients write `id` after `content`, so a long event shows no id). Raw texts, as sent.
struct OversizedMessageHead {
    std::optional<std::string> subscription_id;
    std::optional<std::string> event_id;
    std::optional<std::uint64_t> kind;
    std::optional<std::string> author;
    std::size_t event_at = 0;  // where the event object begins; 0 when there is none
};
OversizedMessageHead read_oversized_head(std::string_view prefix);
// The delay after "retry in " in a relay reason, when it names one that fits in 64 bits.
std::optional<std::uint64_t> parse_retry_in_secs(std::string_view reason);

// ---- queues and commands ----

// A channel's subscription is the plan's ChannelFilter: no "kinds" key without kinds, and "#p" with
// the bot's key when a mention is required.

struct InboundRelayEvent {
    platform::nostr::Event event;
    std::uint64_t connection_generation = 0;  // successful reconnects before it was queued
    platform::Uuid channel_id;
};
// An empty item is the stream-ended marker: the task lost its connection and reconnects.
using RelayEventItem = std::optional<InboundRelayEvent>;

// The relay's answer to an event published with an acknowledgement.
struct PublishAck {
    bool accepted = false;
    std::string message;  // the relay's message, or kEventNotSentText
};
inline constexpr std::string_view kEventNotSentText = "event was not sent to the relay";

// Success, or the error text of a refused (or superseded) re-authentication.
using ReAuthOutcome = std::expected<void, std::string>;

namespace relay_cmd {
struct Subscribe {
    std::optional<std::uint64_t> since;
    ChannelFilter filter;
    platform::Uuid channel_id;
};
struct Unsubscribe {
    platform::Uuid channel_id;
};
struct Reconnect {};
struct Shutdown {};
struct SubscribeMembership {};
struct SubscribeObserverControl {};
struct PublishEvent {
    std::unique_ptr<platform::nostr::Event> event;
    platform::Reply<PublishAck> ack;  // set by publish_event_with_ack only
};
struct SetStartupWatermark {
    std::uint64_t seconds = 0;
};
struct ReAuthenticate {
    platform::Reply<ReAuthOutcome> reply;
};
}  // namespace relay_cmd

using RelayCommand = std::variant<relay_cmd::Subscribe, relay_cmd::Unsubscribe, relay_cmd::Reconnect, relay_cmd::Shutdown,
                                  relay_cmd::SubscribeMembership, relay_cmd::SubscribeObserverControl,
                                  relay_cmd::PublishEvent, relay_cmd::SetStartupWatermark, relay_cmd::ReAuthenticate>;

inline constexpr std::size_t kRelayCommandCapacity = 64;

// A copyable sender of commands to the connection task; every copy feeds the same queue.
class RelayCommandSender {
public:
    RelayCommandSender() = default;
    explicit RelayCommandSender(platform::Channel<RelayCommand>::Sender tx) : tx_(std::move(tx)) {}

    // Waits for room; ConnectionClosed once the task has ended (the command is dropped).
    boost::asio::awaitable<RelayResult<void>> send(RelayCommand command) const;
    // Without waiting; ConnectionClosed when the queue is full or closed.
    RelayResult<void> try_send(RelayCommand command) const;

private:
    platform::Channel<RelayCommand>::Sender tx_;
};

// Seams of the relay connection: time, name lookup, TLS trust and the device key.
struct RelayEnvironment {
    platform::Clock* clock = &platform::system_clock();
    platform::NameResolver resolver;                   // the system's when unset
    std::optional<platform::TlsSettings> tls;          // the process-wide settings when unset
    std::shared_ptr<const DeviceTagSigner> device_tagger;  // the process-wide device key when unset
};

// The relay's own public key (64 lower-case hex) once its NIP-11 document named one; shared by the
// handle and every relay HTTP client made from it. A plain lock: held for one copy or one store.
class RelayKeyCell {
public:
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return key_;
    }
    void set(std::optional<std::string> key) {
        std::lock_guard lock(mutex_);
        key_ = std::move(key);
    }
    // True the first time it is asked about `subject`: the readers of group events warn once per
    // channel (and once about an unknown key) for the life of the cell, which is the process's.
    bool first_warning(const std::string& subject) {
        std::lock_guard lock(mutex_);
        return warned_.insert(subject).second;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> key_;
    std::set<std::string> warned_;
};

// Made once by connect_relay_initial; owned by one holder (the main loop, or setup mode).
struct RelayHandle {
    std::optional<platform::nostr::Tag> owner_attestation;
    platform::Channel<RelayEventItem>::Receiver events;
    std::optional<platform::JoinHandle<void>> task;
    platform::Channel<platform::nostr::Event>::Receiver observer_control;
    RelayCommandSender commands;
    platform::HttpClient http_client;  // 5 s connect, 10 s whole request, no redirects
    BotCredentials credentials;
    std::string relay_url;
    RelayEnvironment environment;
    std::shared_ptr<RelayKeyCell> relay_key = std::make_shared<RelayKeyCell>();
};

// ---- handle operations (each only enqueues) ----

boost::asio::awaitable<RelayResult<void>> subscribe_channel(const RelayHandle& handle, platform::Uuid channel,
                                                            ChannelFilter filter);
boost::asio::awaitable<RelayResult<void>> send_subscribe_command(const RelayHandle& handle, relay_cmd::Subscribe command,
                                                                 platform::Uuid channel);
boost::asio::awaitable<RelayResult<void>> unsubscribe_channel(const RelayHandle& handle, platform::Uuid channel);
boost::asio::awaitable<RelayResult<void>> set_startup_watermark(const RelayHandle& handle, std::uint64_t seconds);
boost::asio::awaitable<RelayResult<void>> request_reconnect(const RelayHandle& handle);
boost::asio::awaitable<RelayResult<void>> publish_event(const RelayCommandSender& commands, platform::nostr::Event event);
// Publishes and hands back where the relay's OK for the event will arrive (accepted, or its
// refusal), or kEventNotSentText when the task drops the event or cannot send it. A reconnect
// drops the reply: the receiver then sees no value.
boost::asio::awaitable<RelayResult<platform::OneShot<PublishAck>::Receiver>> publish_event_with_ack(
    const RelayCommandSender& commands, platform::nostr::Event event);
// Never waits: a full or closed queue drops the event (ConnectionClosed).
RelayResult<void> submit_publish(const RelayHandle& handle, platform::nostr::Event event);
boost::asio::awaitable<RelayResult<void>> request_membership_subscription(const RelayHandle& handle);
boost::asio::awaitable<RelayResult<void>> request_observer_control_subscription(const RelayHandle& handle);
// Shutdown, then at most 5 s for the task to end before it is aborted.
boost::asio::awaitable<void> shutdown_relay(RelayHandle handle);

// ---- the initial connection ----

// ZORV_ACP_EVENT_BUFFER as an unsigned decimal ("+" allowed), 0 read as 1; 256 otherwise.
std::size_t event_buffer_size();
// ⌊bound × 4 / 5⌋ without overflow: the queue fill at which the capacity warning starts.
std::size_t capacity_warning_threshold(std::size_t bound);
// 0.8 + 0.4 × n / 4294967295 with n the sub-second nanoseconds of the clock's wall time (0.8
// before 1970), and a delay multiplied by it.
double jitter_factor(const platform::Clock& clock);
platform::Clock::duration apply_jitter(platform::Clock::duration delay, const platform::Clock& clock);

// Connects and authenticates along the ladder (at once, then after 1, 2, 4, 8 and 16 s, jittered),
// starts the connection task and returns its handle.
boost::asio::awaitable<RelayResult<RelayHandle>> connect_relay_initial(std::string relay_url, std::string bot_pubkey,
                                                                       std::optional<platform::nostr::Tag> owner_attestation,
                                                                       const BotCredentials& credentials,
                                                                       RelayEnvironment environment = {});

}  // namespace zorv::acp
