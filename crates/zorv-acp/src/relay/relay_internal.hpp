// The relay connection task's state and the operations its files share: connection state that
// survives reconnects, the task with its socket and queues, frame encoding and sending.
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/platform/log.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

namespace zorv::acp::relay_detail {

using platform::Uuid;
using platform::nostr::Event;
using platform::nostr::EventId;
using Instant = platform::Clock::time_point;
using Duration = platform::Clock::duration;
using namespace std::chrono_literals;

inline constexpr std::string_view kTarget = kRelayTarget;
inline constexpr std::string_view kMembershipSub = "membership-notif";
inline constexpr std::string_view kObserverControlSub = "agent-observer-control";

inline constexpr std::uint16_t kObserverFrameKind = 24200;
inline constexpr std::size_t kFrameQueueBound = 256;
inline constexpr auto kSendLimit = 10s;
inline constexpr auto kOpenLimit = 30s;
inline constexpr auto kChallengeLimit = 20s;
inline constexpr auto kOkLimit = 20s;
inline constexpr auto kPingPeriod = 30s;
inline constexpr auto kPongLimit = 10s;
inline constexpr auto kStablePeriod = 60s;
inline constexpr auto kDrainPacing = 125ms;
inline constexpr auto kParkedReqPenalty = 5s;
inline constexpr auto kReplayPause = 5s;
inline constexpr auto kDnsRetryDelay = 2s;
inline constexpr std::uint64_t kSeenCapacity = 12000;
// How far past the local clock an event's created_at may move a watermark, in seconds.
inline constexpr std::uint64_t kWatermarkSlack = 5;

// ---- frames ----

// "ch-" and the channel UUID, lower-case hyphenated.
std::string channel_subscription_id(const Uuid& channel);
std::optional<Uuid> channel_from_subscription_id(std::string_view text);
// The event object with keys content, created_at, id, kind, pubkey, sig, tags.
void write_event_object(const Event& event, std::string& out);
std::string event_frame(const Event& event);                // ["EVENT",{...}]
std::string auth_event_frame(const Event& event);           // ["AUTH",{...}]
std::string channel_req_frame(const Uuid& channel, const ChannelFilter& filter, std::string_view bot_pubkey,
                              std::uint64_t since_sent);
std::string membership_req_frame(std::string_view bot_pubkey, std::uint64_t since_sent);
std::string observer_control_req_frame(std::string_view bot_pubkey, std::uint64_t since_sent);
std::string close_frame(std::string_view subscription_id);
// A since handed to a subscription: 5 s earlier, not below 0; none: the current time.
std::uint64_t since_to_send(std::optional<std::uint64_t> since, const platform::Clock& clock);
std::uint64_t unix_now(const platform::Clock& clock);  // 0 before 1970

// ---- sending ----

struct OutgoingFrame {
    enum class Kind { Text, Ping, Close } kind = Kind::Text;
    std::string data;
};
inline OutgoingFrame text_frame(std::string text) { return {OutgoingFrame::Kind::Text, std::move(text)}; }

// Writes one message within the limit: WebSocket on a write failure, Timeout when the limit passes.
boost::asio::awaitable<RelayResult<void>> send_frame(platform::WebSocketConnection& socket, platform::Clock& clock,
                                                     OutgoingFrame frame, Duration limit = kSendLimit);

// How the socket's end reads as a relay error: ConnectionClosed for a close or the end of the
// stream, WebSocket for a lost transport.
RelayError read_end_error(const platform::Error& end);

// ---- authentication ----

struct RelayConnection {
    platform::WebSocketConnection socket;
    std::deque<RelayMessage> handshake_buffer;
};

struct AuthContext {
    const std::string& relay_url;
    const std::optional<platform::nostr::Tag>& owner_attestation;
    const BotCredentials& credentials;
    const RelayEnvironment& env;
};

boost::asio::awaitable<RelayResult<RelayConnection>> authenticate_connection(const AuthContext& ctx);
boost::asio::awaitable<RelayResult<void>> send_nip42_auth(std::string_view challenge, platform::WebSocketConnection& socket,
                                                          const AuthContext& ctx);
// The first OK, from the buffer or the socket; other messages are kept in the buffer.
boost::asio::awaitable<RelayResult<relay_msg::Ok>> await_relay_ok(RelayConnection& connection, platform::Clock& clock,
                                                                  Duration limit);

// ---- state ----

// Event ids accepted by this task, remembered in two generations of capacity/2 each.
class SeenEventIds {
public:
    explicit SeenEventIds(std::uint64_t capacity = kSeenCapacity) : capacity_(capacity) {}
    bool remember(const EventId& id);  // true for a new id
    void forget(const EventId& id);
    bool contains(const EventId& id) const { return current_.contains(id) || previous_.contains(id); }

private:
    std::unordered_set<EventId> current_;
    std::unordered_set<EventId> previous_;
    std::uint64_t capacity_;
};

struct AwaitedFloor {
    std::uint64_t floor = 0;
    std::uint32_t reqs = 0;
};

struct RelayConnectionState {
    platform::Reply<ReAuthOutcome> pending_reauth_reply;
    std::optional<std::uint64_t> membership_recovery_since;
    std::optional<std::uint64_t> membership_watermark;
    std::optional<std::uint64_t> startup_watermark;
    std::deque<Event> gated_observer_queue;
    std::deque<Event> observer_ack_window;
    std::optional<Instant> rate_gate_until;
    std::map<std::string, Instant> last_replay_attempt;
    std::optional<Instant> recovery_not_before;
    std::map<Uuid, std::string> subscriptions;
    std::map<Uuid, std::uint64_t> channel_watermarks;
    SeenEventIds seen_event_ids;
    std::map<Uuid, ChannelFilter> subscription_filters;
    std::map<Uuid, std::uint64_t> channel_recovery_since;
    std::map<Uuid, std::uint64_t> channel_since;
    std::map<Uuid, Instant> rate_limited_pending;
    std::set<Uuid> resubscribe_retry;
    std::optional<TokenCellPair> token_auth;
    std::uint64_t dropped_total = 0;
    std::uint64_t connection_generation = 0;
    std::uint64_t reconnect_attempt = 0;
    bool membership_subscribed = false;
    bool observer_control_subscribed = false;
    bool membership_resubscribe_pending = false;
    bool observer_control_resubscribe_pending = false;
    // Recovery floors whose REQ went out and is not yet answered with EOSE, with the number of
    // REQs outstanding: they stand until the relay has served them, so that a connection lost
    // meanwhile asks again from there.
    std::map<Uuid, AwaitedFloor> recovery_awaiting_eose;
    std::optional<AwaitedFloor> membership_recovery_awaiting_eose;
    // Acknowledgements awaited for events published with one, by event id.
    std::multimap<EventId, platform::Reply<PublishAck>> pending_acks;
    // Observer frames refused once for authentication: a second such refusal drops them.
    std::set<EventId> observer_frames_refused_for_auth;
    // Messages past the frame limit already warned about, by event id or by size and first bytes
    // (every replay brings them again).
    std::set<std::string> oversized_events_warned;
};

std::optional<std::uint64_t> since_for_channel(const RelayConnectionState& state, const Uuid& channel);
// The membership since of every recovery path.
std::optional<std::uint64_t> membership_recovery_since_value(const RelayConnectionState& state);
void forget_channel(RelayConnectionState& state, const Uuid& channel);
// A channel (or the membership) REQ went out: its recovery floor now waits for the relay's EOSE.
void recovery_req_sent(RelayConnectionState& state, const Uuid& channel);
void membership_recovery_req_sent(RelayConnectionState& state);
// The relay answered a REQ of this subscription in full.
void recovery_req_answered(RelayConnectionState& state, std::string_view subscription_id);
// The connection is gone with its unanswered REQs: their floors count again.
void restore_unanswered_recovery(RelayConnectionState& state);

enum class ReplayTargetKind { Channel, Membership };
struct ReplayTarget {
    ReplayTargetKind kind = ReplayTargetKind::Channel;
    Uuid channel;
    std::string subscription_id() const;
};
std::optional<ReplayTarget> select_overflow_replay_target(const RelayConnectionState& state);

// ---- the task ----

enum class ReconnectOutcome { Reconnected, ReconnectedSendFailed, GaveUp, Stop };

struct RelayTask {
    RelayTask(RelayEnvironment environment, platform::WebSocketConnection connected,
              std::optional<platform::nostr::Tag> attestation, platform::Channel<RelayEventItem>::Sender event_sender,
              platform::Channel<Event>::Sender control_sender, platform::Channel<RelayCommand>::Receiver command_receiver,
              BotCredentials bot_credentials, std::string url, std::string pubkey)
        : env(std::move(environment)),
          socket(std::move(connected)),
          owner_attestation(std::move(attestation)),
          events(std::move(event_sender)),
          observer_control(std::move(control_sender)),
          commands(std::move(command_receiver)),
          credentials(std::move(bot_credentials)),
          relay_url(std::move(url)),
          bot_pubkey(std::move(pubkey)) {}
    RelayTask(RelayTask&&) = default;

    RelayEnvironment env;
    platform::WebSocketConnection socket;
    std::optional<platform::nostr::Tag> owner_attestation;
    platform::Channel<RelayEventItem>::Sender events;
    platform::Channel<Event>::Sender observer_control;
    platform::Channel<RelayCommand>::Receiver commands;
    BotCredentials credentials;
    std::string relay_url;
    std::string bot_pubkey;
    RelayConnectionState state;

    Instant next_ping{};
    Instant last_pong_at{};
    Instant connected_at{};
    bool awaiting_pong = false;
    bool stable_reported = false;
    std::optional<Instant> drain_deadline;
    // Connections in a row that ended within the stable period.
    std::uint64_t short_lived_connections = 0;

    platform::Clock& clock() const { return *env.clock; }
    Instant now() const { return env.clock->now(); }
    AuthContext auth_context() const { return {relay_url, owner_attestation, credentials, env}; }
    bool token_mode() const { return state.token_auth.has_value(); }
    boost::asio::awaitable<RelayResult<void>> send(OutgoingFrame frame) {
        return send_frame(socket, *env.clock, std::move(frame));
    }
};

// relay.cpp
boost::asio::awaitable<void> relay_connection_task(std::unique_ptr<RelayTask> task, std::deque<RelayMessage> handshake_buffer);
void reset_keepalive(RelayTask& task);
void note_pong(RelayTask& task);
// The command-serving waits of the reconnect procedures; false on Shutdown or a closed queue.
boost::asio::awaitable<bool> sleep_buffering_commands(RelayTask& task, Duration delay, std::deque<RelayCommand>& buffered);
boost::asio::awaitable<bool> sleep_applying_commands(RelayTask& task, Duration base);
// Waits exactly `delay` while handing arriving commands to their offline form.
boost::asio::awaitable<bool> serve_commands_for(RelayTask& task, Duration delay);

// relay_inbound.cpp
// The frame a turn took, with the frames already waiting behind it (a bounded window), handled in
// arrival order; false when the connection must be re-established.
boost::asio::awaitable<bool> handle_relay_message(RelayTask& task, platform::WebSocketMessage first);
boost::asio::awaitable<bool> handle_parsed_message(RelayTask& task, RelayMessage message);
bool token_reauth_verdict(RelayTask& task, bool accepted, const std::string& message);
void requeue_in_flight_observer_frames(RelayConnectionState& state);

// relay_subscriptions.cpp
boost::asio::awaitable<bool> subscribe_channel_gated(RelayTask& task, RelayCommand command);
boost::asio::awaitable<bool> send_channel_req(RelayTask& task, const Uuid& channel, const ChannelFilter& filter,
                                              std::optional<std::uint64_t> since);
boost::asio::awaitable<bool> subscribe_membership_notifications(RelayTask& task, std::optional<std::uint64_t> since);
boost::asio::awaitable<bool> subscribe_observer_control(RelayTask& task);
void record_command_intent(RelayTask& task, RelayCommand command);
void answer_ack(RelayConnectionState& state, const EventId& id, PublishAck ack);

// relay_gate.cpp
Instant arm_rate_gate(RelayTask& task, std::optional<std::uint64_t> retry_secs);
std::optional<Instant> rate_gate_active(RelayTask& task);
void park_observer_frame(RelayConnectionState& state, Event frame);
void push_observer_ack_window(RelayConnectionState& state, Event frame);
// The publish of 4.110 for a connected task with the gate open; false when a frame was not sent.
boost::asio::awaitable<bool> publish_now(RelayTask& task, Event event, platform::Reply<PublishAck> ack);
boost::asio::awaitable<bool> send_event_frame(RelayTask& task, const Event& event);
// One paced drain pass; false when a frame was not sent (the connection is then lost).
boost::asio::awaitable<bool> drain_pass(RelayTask& task);

// relay_recovery.cpp
// The replay source of the task's wait: ready at its deadline once half the queue is free.
class ReplayBranch {
public:
    using value_type = std::monostate;
    ReplayBranch(platform::DeadlineBranch deadline, platform::Channel<RelayEventItem>::Sender::RoomBranch room)
        : deadline_(std::move(deadline)), room_(std::move(room)) {}
    std::optional<std::monostate> try_take() {
        if (!deadline_.try_take()) return std::nullopt;
        return room_.try_take();
    }
    void arm(const std::shared_ptr<platform::Waker>& w) {
        deadline_.arm(w);
        room_.arm(w);
    }
    void disarm(const std::shared_ptr<platform::Waker>& w) {
        deadline_.disarm(w);
        room_.disarm(w);
    }

private:
    platform::DeadlineBranch deadline_;
    platform::Channel<RelayEventItem>::Sender::RoomBranch room_;
};
std::size_t replay_threshold(std::size_t capacity);  // c − ⌊c/2⌋
// The armed replay source of this turn, when a target qualifies.
std::optional<ReplayBranch> arm_replay_source(RelayTask& task);
// false when the replay REQ was not sent (the connection is then lost).
boost::asio::awaitable<bool> targeted_overflow_replay(RelayTask& task);

// relay_reconnect.cpp
boost::asio::awaitable<ReconnectOutcome> reconnect_after_loss(RelayTask& task);
boost::asio::awaitable<ReconnectOutcome> autonomous_reconnect(RelayTask& task);
boost::asio::awaitable<ReconnectOutcome> drain_after_reconnect(RelayTask& task);
boost::asio::awaitable<bool> replay_handshake_buffer(RelayTask& task, std::deque<RelayMessage> buffer);

}  // namespace zorv::acp::relay_detail
