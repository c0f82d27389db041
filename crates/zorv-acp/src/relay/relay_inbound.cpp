// Everything the relay sends enters here: the frames waiting on the socket are taken a window at a
// time, their events verified in batches off the scheduler's threads, de-duplicated and routed in
// arrival order by subscription id to the owner's two queues without ever waiting for room; OK,
// NOTICE and CLOSED are read for rate limits, lost authentication and refused channels.
#include "relay_internal.hpp"

#include <zorv/core/verify.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

namespace zorv::acp::relay_detail {

using platform::WebSocketMessage;
using platform::WebSocketMessageKind;

namespace {

double seconds_until(const RelayTask& task, Instant at) {
    const auto now = task.now();
    if (at <= now) return 0.0;
    return std::chrono::duration<double>(at - now).count();
}

// Strictly the lower-case hex form: the relay's text must equal the id byte for byte.
std::optional<EventId> lower_hex_event_id(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    auto id = EventId::from_hex(text);
    if (!id) return std::nullopt;
    return *id;
}

std::optional<std::size_t> find_frame_by_event_id(const std::deque<Event>& queue, std::string_view text) {
    const auto id = lower_hex_event_id(text);
    if (!id) return std::nullopt;
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (queue[i].id == *id) return i;
    return std::nullopt;
}

void acknowledge_observer_frame(RelayConnectionState& state, std::string_view event_id) {
    if (auto pos = find_frame_by_event_id(state.observer_ack_window, event_id)) {
        state.observer_frames_refused_for_auth.erase(state.observer_ack_window[*pos].id);
        state.observer_ack_window.erase(state.observer_ack_window.begin() + static_cast<std::ptrdiff_t>(*pos));
    }
}

void requeue_refused_observer_frame(RelayConnectionState& state, std::string_view event_id) {
    auto pos = find_frame_by_event_id(state.observer_ack_window, event_id);
    if (!pos) return;
    Event frame = std::move(state.observer_ack_window[*pos]);
    state.observer_ack_window.erase(state.observer_ack_window.begin() + static_cast<std::ptrdiff_t>(*pos));
    if (state.gated_observer_queue.size() >= kFrameQueueBound) {
        state.gated_observer_queue.pop_front();
        ++state.dropped_total;
        ZORV_WARN(kTarget, "gated observer queue full — dropped oldest parked frame for refused retry",
                  {"dropped_total", state.dropped_total});
    }
    state.gated_observer_queue.push_front(std::move(frame));
}

// An observer frame refused for authentication is sent again after the reconnect, once.
void note_observer_auth_refusal(RelayConnectionState& state, std::string_view event_id) {
    auto pos = find_frame_by_event_id(state.observer_ack_window, event_id);
    if (!pos) return;
    auto& refused = state.observer_frames_refused_for_auth;
    const EventId id = state.observer_ack_window[*pos].id;
    if (refused.erase(id)) {
        state.observer_ack_window.erase(state.observer_ack_window.begin() + static_cast<std::ptrdiff_t>(*pos));
        ++state.dropped_total;
        ZORV_WARN(kTarget, "observer frame refused again after re-authentication — dropping", {"event_id", id.to_hex()});
        return;
    }
    if (refused.size() >= 2 * kFrameQueueBound) {
        // Frames shed from the queues since leave their marks behind: keep only the live ones.
        std::set<EventId> live;
        for (const auto* q : {&state.observer_ack_window, &state.gated_observer_queue})
            for (const auto& f : *q)
                if (refused.contains(f.id)) live.insert(f.id);
        refused = std::move(live);
    }
    refused.insert(id);
}

std::optional<Uuid> membership_notification_channel(const Event& event) {
    for (const auto& tag : event.tags) {
        if (tag.size() < 2 || tag[0] != "h") continue;
        if (auto id = Uuid::parse(tag[1])) return *id;
    }
    return std::nullopt;
}

// A created_at as far as it may steer a watermark or a recovery floor: a member's clock (or a
// forged date) can lie ahead of ours, and a mark past the local clock would make the next REQ's
// since filter out everything published meanwhile. With the since's own step back, the REQ then
// starts no later than the moment the event came.
std::uint64_t mark_time(const RelayTask& task, const Event& event) {
    return std::min(static_cast<std::uint64_t>(event.created_at), unix_now(task.clock()) + kWatermarkSlack);
}

void capacity_warning(RelayTask& task) {
    const auto bound = task.events.capacity();
    const auto used = bound - task.events.free_slots();
    if (used >= capacity_warning_threshold(bound))
        ZORV_WARN(kTarget, "event channel at ≥80% capacity — backpressure imminent", {"used", used}, {"capacity", bound});
}

bool on_membership_event(RelayTask& task, Event event, const std::string& event_id) {
    auto& state = task.state;
    const auto channel = membership_notification_channel(event);
    if (!channel) {
        ZORV_WARN(kTarget, "membership notification missing h tag — dropping");
        return true;
    }
    const auto channel_text = channel->to_string();
    if (!state.seen_event_ids.remember(event.id)) {
        ZORV_DEBUG(kTarget, "duplicate membership notification — skipping", {"channel_id", channel_text}, {"event_id", event_id});
        return true;
    }
    capacity_warning(task);
    const auto created_at = static_cast<std::uint64_t>(event.created_at);
    const auto mark = mark_time(task, event);
    const auto id = event.id;
    RelayEventItem item(InboundRelayEvent{std::move(event), state.connection_generation, *channel});
    auto sent = task.events.try_send(std::move(item));
    if (sent) {
        state.membership_watermark = std::max(state.membership_watermark.value_or(mark), mark);
        return true;
    }
    if (sent.error() == platform::TrySendError::Closed) return false;
    state.seen_event_ids.forget(id);
    state.membership_recovery_since = std::min(state.membership_recovery_since.value_or(mark), mark);
    ZORV_WARN(kTarget, "membership notification dropped (backpressure) — targeted recovery pending",
              {"channel_id", channel_text}, {"ts", created_at});
    return true;
}

bool on_channel_event(RelayTask& task, const Uuid& channel, Event event) {
    auto& state = task.state;
    const auto created_at = static_cast<std::uint64_t>(event.created_at);
    const auto mark = mark_time(task, event);
    if (!state.seen_event_ids.remember(event.id)) {
        ZORV_DEBUG(kTarget, "dropping duplicate event for channel " + channel.to_string());
        return true;
    }
    auto [watermark, inserted] = state.channel_watermarks.try_emplace(channel, mark);
    if (!inserted) watermark->second = std::max(watermark->second, mark);
    capacity_warning(task);
    const auto id = event.id;
    RelayEventItem item(InboundRelayEvent{std::move(event), state.connection_generation, channel});
    auto sent = task.events.try_send(std::move(item));
    if (sent) return true;
    if (sent.error() == platform::TrySendError::Closed) return false;
    state.seen_event_ids.forget(id);
    auto [floor, fresh] = state.channel_recovery_since.try_emplace(channel, mark);
    if (!fresh) floor->second = std::min(floor->second, mark);
    const auto channel_text = channel.to_string();
    ZORV_WARN(kTarget, "event channel full — dropping event for channel " + channel_text + " — targeted recovery pending",
              {"channel_id", channel_text}, {"ts", created_at});
    return true;
}

bool on_observer_control_event(RelayTask& task, Event event) {
    auto sent = task.observer_control.try_send(std::move(event));
    if (sent) return true;
    if (sent.error() == platform::TrySendError::Closed) return false;
    ZORV_WARN(kTarget, "observer control event dropped because control channel is full");
    return true;
}

bool route_event(RelayTask& task, const std::string& sub, Event event, const std::string& event_id) {
    if (sub == kMembershipSub) return on_membership_event(task, std::move(event), event_id);
    if (sub == kObserverControlSub) return on_observer_control_event(task, std::move(event));
    if (auto channel = channel_from_subscription_id(sub)) return on_channel_event(task, *channel, std::move(event));
    ZORV_WARN(kTarget, "received EVENT for unknown subscription " + sub);
    return true;
}

// ---- verification off the scheduler's threads ----

// Frames already waiting on the socket are taken with the one the turn began with, up to these
// bounds, so that the events among them are verified side by side while the rest are read. A
// command or a timer waits for one window at most.
constexpr std::size_t kWindowFrames = 128;
constexpr std::size_t kWindowBytes = 1024 * 1024;
// Events one job of the blocking pool verifies: the hand-off there and back, two thread wake-ups,
// is paid per batch. Smaller batches at the head of a burst cost several times the wake-ups.
constexpr std::size_t kVerifyBatch = 16;
// How much of a frame that does not parse, and of its error, the warning shows.
constexpr std::size_t kUnreadableExcerpt = 256;

// Messages past the frame limit remembered for their single warning.
constexpr std::size_t kOversizedMemory = 1024;
// How much of an event's first bytes tells one message past the frame limit from another when its
// id lies beyond them: a replay under a longer subscription id still shows this much of it.
constexpr std::size_t kOversizedKeyBytes = 32 * 1024;

// Names a message past the frame limit by its event id, else by its size and first bytes counted
// from the event itself, which a replay brings again unchanged.
std::string oversized_key(const OversizedMessageHead& head, const WebSocketMessage& frame) {
    if (head.event_id) return *head.event_id;
    const auto first = std::string_view(frame.data).substr(head.event_at, kOversizedKeyBytes);
    return fmt::format("{}:{}", frame.oversized - head.event_at, platform::hex_encode(platform::sha256(first)));
}

// A message the socket read past the frame limit and dropped: it costs that message only. Every
// replay of the subscription brings it again, so a message is named once, by what its first bytes
// show.
void note_oversized(RelayConnectionState& state, const WebSocketMessage& frame) {
    const auto head = read_oversized_head(frame.data);
    const std::string key = oversized_key(head, frame);
    if (state.oversized_events_warned.contains(key)) {
        ZORV_DEBUG(kTarget, "relay message past the frame limit skipped again", {"event_id", head.event_id.value_or("")},
                   {"bytes", frame.oversized});
        return;
    }
    if (state.oversized_events_warned.size() >= kOversizedMemory) state.oversized_events_warned.clear();
    state.oversized_events_warned.insert(key);
    // A member the first bytes do not show is empty.
    const platform::log::FieldValue kind = head.kind ? platform::log::FieldValue(*head.kind) : platform::log::FieldValue("");
    ZORV_WARN(kTarget, "relay message exceeds the frame limit — skipped",
              {"subscription_id", head.subscription_id.value_or("")}, {"kind", kind},
              {"author", head.author.value_or("")}, {"event_id", head.event_id.value_or("")}, {"bytes", frame.oversized});
}

std::string excerpt_of(std::string_view text) {
    if (text.size() <= kUnreadableExcerpt) return std::string(text);
    return fmt::format("{}… ({} bytes)", platform::unicode::truncate_bytes(text, kUnreadableExcerpt), text.size());
}

struct Verdict {
    std::optional<std::string> invalid;      // the event failed verification
    std::optional<std::string> job_failure;  // the verification itself failed
};

struct VerifiedBatch {
    std::vector<Event> events;
    std::vector<Verdict> verdicts;  // one per event
};

VerifiedBatch verify_batch(std::vector<Event> events) {
    VerifiedBatch out;
    out.verdicts.resize(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        try {
            if (auto ok = core::verify_event_strict(events[i]); !ok) out.verdicts[i].invalid = core::to_string(ok.error());
        } catch (...) {
            out.verdicts[i].job_failure = platform::exception_message(std::current_exception());
        }
    }
    out.events = std::move(events);
    return out;
}

// The messages of one turn in arrival order. The events among them travel to the blocking pool in
// batches while the rest are read, and each is back before its turn to be handled, so that the
// owner sees them in the order the relay sent them.
class InboundWindow {
public:
    explicit InboundWindow(RelayTask& task) : task_(task) {}

    bool full() const { return arrivals_.size() >= kWindowFrames || bytes_ >= kWindowBytes; }
    void add_frame(WebSocketMessage frame);
    void add_message(RelayMessage message);
    // Hands the events gathered since the last batch to the blocking pool.
    void dispatch();
    // Every message in arrival order; false as soon as one ends the connection (the rest are
    // dropped with it, as unread frames are).
    boost::asio::awaitable<bool> handle_all();

private:
    struct PendingEvent {
        std::string subscription_id;
        EventId id;
        std::size_t batch = 0;
        std::size_t index = 0;
    };
    // Only the starts of the frame and of the error are kept: a frame of garbage may be megabytes,
    // and the error may quote it whole.
    struct Unreadable {
        std::string error;
        std::string raw;
    };
    using Arrival = std::variant<PendingEvent, RelayMessage, WebSocketMessage, Unreadable>;
    struct Batch {
        platform::OneShot<VerifiedBatch>::Receiver result;
        std::optional<VerifiedBatch> verified;
        bool settled = false;
    };

    boost::asio::awaitable<bool> handle_event(PendingEvent& pending);
    bool handle_frame(const WebSocketMessage& frame);

    RelayTask& task_;
    std::vector<Arrival> arrivals_;
    std::deque<Batch> batches_;
    std::vector<Event> gathering_;
    std::size_t bytes_ = 0;
};

void InboundWindow::add_frame(WebSocketMessage frame) {
    bytes_ += frame.data.size();
    if (frame.oversized != 0) {
        note_oversized(task_.state, frame);
        return;
    }
    if (frame.kind != WebSocketMessageKind::Text) {
        arrivals_.emplace_back(std::in_place_type<WebSocketMessage>, std::move(frame));
        return;
    }
    auto parsed = parse_relay_message(frame.data);
    if (!parsed) {
        Unreadable unreadable{excerpt_of(relay_error_display(parsed.error())), excerpt_of(frame.data)};
        arrivals_.emplace_back(std::in_place_type<Unreadable>, std::move(unreadable));
        return;
    }
    add_message(std::move(*parsed));
}

void InboundWindow::add_message(RelayMessage message) {
    auto* event = std::get_if<relay_msg::Event>(&message);
    if (!event) {
        arrivals_.emplace_back(std::in_place_type<RelayMessage>, std::move(message));
        return;
    }
    PendingEvent pending{std::move(event->subscription_id), event->event.id, batches_.size(), gathering_.size()};
    arrivals_.emplace_back(std::in_place_type<PendingEvent>, std::move(pending));
    gathering_.push_back(std::move(event->event));
    if (gathering_.size() >= kVerifyBatch) dispatch();
}

void InboundWindow::dispatch() {
    if (gathering_.empty()) return;
    auto [tx, rx] = platform::OneShot<VerifiedBatch>::make();
    batches_.push_back(Batch{std::move(rx), std::nullopt, false});
    platform::blocking_pool().post([events = std::move(gathering_), tx = std::move(tx)]() mutable {
        // A job that cannot finish drops its sender: the waiting side reads that as a failed task.
        try {
            tx.send(verify_batch(std::move(events)));
        } catch (...) {
        }
    });
    gathering_ = {};
}

boost::asio::awaitable<bool> InboundWindow::handle_event(PendingEvent& pending) {
    auto& batch = batches_[pending.batch];
    if (!batch.settled) {
        auto got = co_await batch.result.recv();
        batch.settled = true;
        if (got) batch.verified = std::move(*got);
    }
    const auto& sub = pending.subscription_id;
    const std::string event_id = pending.id.to_hex();
    const Verdict* verdict = batch.verified ? &batch.verified->verdicts[pending.index] : nullptr;
    if (!verdict || verdict->job_failure) {
        const std::string error = verdict ? *verdict->job_failure : "verification job ended without a result";
        ZORV_WARN(kTarget, "relay event verification task failed — dropping", {"subscription_id", sub}, {"event_id", event_id},
                  {"error", error});
        co_return true;
    }
    if (verdict->invalid) {
        ZORV_WARN(kTarget, "relay event failed NIP-01 verification — dropping", {"subscription_id", sub},
                  {"event_id", event_id}, {"error", *verdict->invalid});
        co_return true;
    }
    co_return route_event(task_, sub, std::move(batch.verified->events[pending.index]), event_id);
}

bool InboundWindow::handle_frame(const WebSocketMessage& frame) {
    switch (frame.kind) {
        case WebSocketMessageKind::Close:
            ZORV_DEBUG(kTarget, "relay sent Close frame");
            return false;
        case WebSocketMessageKind::Pong:
            note_pong(task_);
            return true;
        case WebSocketMessageKind::Text:     // parsed on arrival
        case WebSocketMessageKind::Ping:     // the socket has answered it with the same payload already
        case WebSocketMessageKind::Binary:
            return true;
    }
    return true;
}

boost::asio::awaitable<bool> InboundWindow::handle_all() {
    for (auto& arrival : arrivals_) {
        bool keep = true;
        if (auto* pending = std::get_if<PendingEvent>(&arrival)) {
            keep = co_await handle_event(*pending);
        } else if (auto* message = std::get_if<RelayMessage>(&arrival)) {
            keep = co_await handle_parsed_message(task_, std::move(*message));
        } else if (auto* frame = std::get_if<WebSocketMessage>(&arrival)) {
            keep = handle_frame(*frame);
        } else {
            const auto& unreadable = std::get<Unreadable>(arrival);
            ZORV_WARN(kTarget, "failed to parse relay message: " + unreadable.error + " — raw: " + unreadable.raw);
        }
        if (!keep) co_return false;
    }
    co_return true;
}

bool on_ok(RelayTask& task, const relay_msg::Ok& ok) {
    auto& state = task.state;
    if (auto id = lower_hex_event_id(ok.event_id)) answer_ack(state, *id, PublishAck{ok.accepted, ok.message});
    if (task.token_mode() && ok.event_id == "auth") return token_reauth_verdict(task, ok.accepted, ok.message);
    if (!ok.accepted && ok.message.starts_with("auth")) {
        note_observer_auth_refusal(state, ok.event_id);
        ZORV_WARN(kTarget, fmt::format("mid-session AUTH rejected (event {}): {} — triggering reconnect", ok.event_id, ok.message));
        return false;
    }
    if (!ok.accepted && ok.message.starts_with("rate-limited:")) {
        const auto until = arm_rate_gate(task, parse_retry_in_secs(ok.message));
        requeue_refused_observer_frame(state, ok.event_id);
        ZORV_WARN(kTarget, fmt::format("rate-limit gate armed via OK for event {} until ~{:.1f}s from now", ok.event_id,
                                       seconds_until(task, until)));
        return true;
    }
    acknowledge_observer_frame(state, ok.event_id);
    ZORV_DEBUG(kTarget, fmt::format("OK for event {}: accepted={} message={}", ok.event_id, ok.accepted, ok.message));
    return true;
}

bool on_notice(RelayTask& task, const relay_msg::Notice& notice) {
    ZORV_WARN(kTarget, "relay NOTICE: " + notice.message);
    if (notice.message.starts_with("rate-limited:")) {
        const auto until = arm_rate_gate(task, parse_retry_in_secs(notice.message));
        requeue_in_flight_observer_frames(task.state);
        ZORV_WARN(kTarget, fmt::format("rate-limit gate armed via NOTICE until ~{:.1f}s from now", seconds_until(task, until)));
    }
    return true;
}

bool drop_restricted_channel(RelayTask& task, const std::string& subscription_id, const std::string& reason) {
    if (reason != "restricted: not a channel member" && reason != "restricted: channel access revoked") return false;
    const auto channel = channel_from_subscription_id(subscription_id);
    if (!channel) return false;
    ZORV_WARN(kTarget, fmt::format("channel {} access denied by relay: {} — dropping subscription, keeping connection",
                                   channel->to_string(), reason));
    task.state.subscriptions.erase(*channel);
    forget_channel(task.state, *channel);
    return true;
}

boost::asio::awaitable<bool> on_closed(RelayTask& task, relay_msg::Closed closed) {
    auto& state = task.state;
    const auto& sub = closed.subscription_id;
    const auto& reason = closed.message;
    if (drop_restricted_channel(task, sub, reason)) co_return true;

    if (reason.starts_with("rate-limited:")) {
        const auto until = arm_rate_gate(task, parse_retry_in_secs(reason));
        ZORV_WARN(kTarget, fmt::format("subscription {} rate-limited — parking until ~{:.1f}s, gate armed", sub,
                                       seconds_until(task, until)));
        if (auto channel = channel_from_subscription_id(sub)) state.rate_limited_pending[*channel] = until;
        else if (sub == kMembershipSub) state.membership_resubscribe_pending = true;
        else if (sub == kObserverControlSub) state.observer_control_resubscribe_pending = true;
        co_return true;
    }

    const bool auth_failure =
        reason.starts_with("auth-required") || reason.starts_with("restricted") || reason.find("auth") != std::string::npos;
    ZORV_WARN(kTarget, fmt::format("subscription {} closed by relay: {}{}", sub, reason,
                                   auth_failure ? " [auth error — reconnect required]" : ""));
    if (auth_failure) co_return false;

    if (sub == kMembershipSub) {
        if (co_await subscribe_membership_notifications(task, membership_recovery_since_value(state))) {
            membership_recovery_req_sent(state);
            co_return true;
        }
        ZORV_WARN(kTarget, "membership resubscribe failed after CLOSED — triggering reconnect");
        co_return false;
    }
    if (sub == kObserverControlSub) {
        if (co_await subscribe_observer_control(task)) {
            state.observer_control_subscribed = true;
            co_return true;
        }
        ZORV_WARN(kTarget, "observer control resubscribe failed after CLOSED — triggering reconnect");
        co_return false;
    }
    if (auto channel = channel_from_subscription_id(sub)) {
        const auto text = channel->to_string();
        if (!state.subscriptions.contains(*channel)) {
            ZORV_DEBUG(kTarget, "ignoring CLOSED for already-unsubscribed channel " + text);
            co_return true;
        }
        const auto since = since_for_channel(state, *channel);
        auto filter = state.subscription_filters.find(*channel);
        if (filter == state.subscription_filters.end()) {
            ZORV_WARN(kTarget, "missing filter for channel " + text + " after CLOSED — triggering reconnect (fail-closed)");
            co_return false;
        }
        const ChannelFilter copy = filter->second;
        if (co_await send_channel_req(task, *channel, copy, since)) {
            state.subscriptions[*channel] = channel_subscription_id(*channel);
            recovery_req_sent(state, *channel);
            co_return true;
        }
        ZORV_WARN(kTarget, "channel " + text + " resubscribe failed after CLOSED — triggering reconnect");
        co_return false;
    }
    ZORV_WARN(kTarget, "CLOSED for unknown subscription " + sub + " — ignoring");
    co_return true;
}

}  // namespace

bool SeenEventIds::remember(const EventId& id) {
    if (contains(id)) return false;
    current_.insert(id);
    if (current_.size() >= capacity_ / 2) {
        previous_ = std::move(current_);
        current_ = {};
    }
    return true;
}

void SeenEventIds::forget(const EventId& id) {
    current_.erase(id);
    previous_.erase(id);
}

void requeue_in_flight_observer_frames(RelayConnectionState& state) {
    auto& gated = state.gated_observer_queue;
    auto& window = state.observer_ack_window;
    while (!window.empty()) {
        gated.push_front(std::move(window.back()));
        window.pop_back();
    }
    while (gated.size() > kFrameQueueBound) {
        gated.pop_front();
        ++state.dropped_total;
    }
}

bool token_reauth_verdict(RelayTask& task, bool accepted, const std::string& message) {
    auto reply = std::move(task.state.pending_reauth_reply);
    task.state.pending_reauth_reply = {};
    if (accepted) {
        if (reply) reply.send(ReAuthOutcome{});
        ZORV_DEBUG(kTarget, "token re-AUTH accepted");
        return true;
    }
    if (reply) reply.send(std::unexpected(message));
    if (contains_token_rejection_code(message)) {
        exit_for_token_reissue("token re-AUTH rejected: " + message);
        return false;
    }
    ZORV_WARN(kTarget, "token re-AUTH rejected (" + message + "); previous binding stays in force");
    return true;
}

boost::asio::awaitable<bool> handle_parsed_message(RelayTask& task, RelayMessage message) {
    if (std::holds_alternative<relay_msg::Event>(message)) {
        InboundWindow window(task);
        window.add_message(std::move(message));
        window.dispatch();
        co_return co_await window.handle_all();
    }
    if (auto* ok = std::get_if<relay_msg::Ok>(&message)) co_return on_ok(task, *ok);
    if (auto* closed = std::get_if<relay_msg::Closed>(&message)) co_return co_await on_closed(task, std::move(*closed));
    if (auto* notice = std::get_if<relay_msg::Notice>(&message)) co_return on_notice(task, *notice);
    if (auto* eose = std::get_if<relay_msg::Eose>(&message)) {
        ZORV_DEBUG(kTarget, "EOSE for subscription " + eose->subscription_id);
        recovery_req_answered(task.state, eose->subscription_id);
        co_return true;
    }
    auto& auth = std::get<relay_msg::Auth>(message);
    if (task.token_mode()) {
        ZORV_DEBUG(kTarget, "ignoring NIP-42 challenge on a token-authenticated connection");
        co_return true;
    }
    ZORV_DEBUG(kTarget, "received mid-session AUTH challenge — re-authenticating");
    const auto ctx = task.auth_context();
    auto answered = co_await send_nip42_auth(auth.challenge, task.socket, ctx);
    if (!answered) {
        ZORV_WARN(kTarget, "failed to respond to mid-session AUTH challenge: " + relay_error_display(answered.error()) +
                               " — triggering reconnect");
        co_return false;
    }
    co_return true;
}

boost::asio::awaitable<bool> handle_relay_message(RelayTask& task, WebSocketMessage first) {
    InboundWindow window(task);
    window.add_frame(std::move(first));
    while (!window.full()) {
        auto next = task.socket.try_receive();
        if (!next) break;
        window.add_frame(std::move(*next));
    }
    window.dispatch();
    co_return co_await window.handle_all();
}

}  // namespace zorv::acp::relay_detail
