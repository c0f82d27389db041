// Subscriptions and the connected task's command handling: channel REQs with their filters and
// since values, the membership and owner-control subscriptions, CLOSE, the start-up watermark and
// re-authentication; and what a command leaves in the state when nothing can be sent.
#include "relay_internal.hpp"

#include <fmt/format.h>

namespace zorv::acp::relay_detail {

namespace {

// An absent value is ignored. When both are absent, the result is absent.
template <class T>
std::optional<T> smaller_of(std::optional<T> a, std::optional<T> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

std::optional<std::uint64_t> lookup(const std::map<Uuid, std::uint64_t>& m, const Uuid& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// Priority order: the command's own since, then the startup watermark, then the current time.
std::uint64_t first_subscribe_since(const RelayTask& task, const relay_cmd::Subscribe& cmd) {
    if (cmd.since) return *cmd.since;
    if (task.state.startup_watermark) return *task.state.startup_watermark;
    return unix_now(task.clock());
}

// Answered only when the publisher asked for an acknowledgement.
void answer_not_sent(platform::Reply<PublishAck>& ack) {
    if (ack) ack.send(PublishAck{false, std::string(kEventNotSentText)});
}

// Under the gate, the subscription is stored as intent and parked until the gate's end. It returns
// true because nothing was written. A send failure returns false after storing the intent.
boost::asio::awaitable<bool> on_subscribe(RelayTask& task, relay_cmd::Subscribe cmd) {
    auto& state = task.state;
    const auto channel = cmd.channel_id;
    if (auto gate = rate_gate_active(task)) {
        ZORV_DEBUG(kTarget, "rate-gated: deferring REQ for channel " + channel.to_string() + " to rate_limited_pending");
        record_command_intent(task, std::move(cmd));
        state.rate_limited_pending[channel] = *gate;
        co_return true;
    }
    // try_emplace keeps the first since value when a channel is subscribed twice.
    state.channel_since.try_emplace(channel, first_subscribe_since(task, cmd));
    // A channel watermark takes precedence over the channel's first since value.
    auto since = lookup(state.channel_watermarks, channel);
    if (!since) since = state.channel_since.at(channel);
    if (co_await send_channel_req(task, channel, cmd.filter, since)) {
        // This REQ will also be answered by an EOSE, so the count is raised to keep it matched
        // with recovery_req_answered.
        if (state.recovery_awaiting_eose.contains(channel)) ++state.recovery_awaiting_eose[channel].reqs;
        state.subscriptions[channel] = channel_subscription_id(channel);
        state.subscription_filters[channel] = std::move(cmd.filter);
        state.rate_limited_pending.erase(channel);
        state.resubscribe_retry.erase(channel);
        co_return true;
    }
    ZORV_WARN(kTarget, "subscribe REQ failed for channel " + channel.to_string() + " — recording intent for reconnect");
    record_command_intent(task, std::move(cmd));
    co_return false;
}

// CLOSE is sent only for a known subscription. The channel's other state is forgotten in every
// case.
boost::asio::awaitable<bool> on_unsubscribe(RelayTask& task, const Uuid& channel) {
    auto& state = task.state;
    auto it = state.subscriptions.find(channel);
    bool sent = true;
    if (it != state.subscriptions.end()) {
        const std::string id = std::move(it->second);
        state.subscriptions.erase(it);
        auto frame = text_frame(close_frame(id));
        // A CLOSE that may be half written leaves the socket unusable: the connection is renewed.
        sent = static_cast<bool>(co_await task.send(std::move(frame)));
        ZORV_DEBUG(kTarget, "unsubscribed from channel " + channel.to_string());
    }
    forget_channel(state, channel);
    co_return sent;
}

boost::asio::awaitable<bool> on_subscribe_membership(RelayTask& task) {
    auto& state = task.state;
    // The flag is set first, so a later reconnect resubscribes even if this REQ is gated or fails.
    state.membership_subscribed = true;
    if (rate_gate_active(task)) {
        ZORV_DEBUG(kTarget, "rate-gated: deferring membership subscription");
        state.membership_resubscribe_pending = true;
        co_return true;
    }
    const auto since = state.membership_watermark ? state.membership_watermark : state.startup_watermark;
    if (co_await subscribe_membership_notifications(task, since)) {
        state.membership_resubscribe_pending = false;
        // The since that was sent becomes the membership watermark only if none existed.
        if (!state.membership_watermark) state.membership_watermark = since;
        co_return true;
    }
    ZORV_WARN(kTarget, "membership subscribe REQ failed — recording intent for reconnect");
    state.membership_resubscribe_pending = true;
    co_return false;
}

boost::asio::awaitable<bool> on_subscribe_observer_control(RelayTask& task) {
    auto& state = task.state;
    state.observer_control_subscribed = true;
    if (rate_gate_active(task)) {
        ZORV_DEBUG(kTarget, "rate-gated: deferring observer control subscription");
        state.observer_control_resubscribe_pending = true;
        co_return true;
    }
    if (co_await subscribe_observer_control(task)) {
        state.observer_control_resubscribe_pending = false;
        co_return true;
    }
    ZORV_WARN(kTarget, "observer control subscribe REQ failed — recording intent for reconnect");
    state.observer_control_resubscribe_pending = true;
    co_return false;
}

boost::asio::awaitable<bool> on_publish(RelayTask& task, relay_cmd::PublishEvent cmd) {
    auto& state = task.state;
    // A command without an event does nothing.
    if (!cmd.event) co_return true;
    Event event = std::move(*cmd.event);
    const bool observer_frame = event.kind == kObserverFrameKind;
    if (rate_gate_active(task)) {
        // Under the gate, non-observer events are answered as not sent and dropped.
        if (!observer_frame) {
            ZORV_DEBUG(kTarget, "rate-gated: dropping ephemeral PublishEvent (typing indicator)");
            answer_not_sent(cmd.ack);
            co_return true;
        }
        if (cmd.ack) state.pending_acks.emplace(event.id, std::move(cmd.ack));
        ZORV_DEBUG(kTarget, "rate-gated: parking observer frame for paced drain", {"pending", state.gated_observer_queue.size()});
        park_observer_frame(state, std::move(event));
        co_return true;
    }
    // While frames are still queued from a gate, new observer frames join the queue, so frames go
    // out in their original order.
    if (observer_frame && !state.gated_observer_queue.empty()) {
        if (cmd.ack) state.pending_acks.emplace(event.id, std::move(cmd.ack));
        ZORV_DEBUG(kTarget, "rate-gated: parking observer frame for paced drain", {"pending", state.gated_observer_queue.size()});
        park_observer_frame(state, std::move(event));
        co_return true;
    }
    co_return co_await publish_now(task, std::move(event), std::move(cmd.ack));
}

// Needs token mode. An older waiting reply is answered as superseded. After a successful send, the
// new reply is kept until the connection is rebuilt. A failed send answers it at once with a
// default outcome and returns false.
boost::asio::awaitable<bool> on_reauthenticate(RelayTask& task, platform::Reply<ReAuthOutcome> reply) {
    auto& state = task.state;
    if (!state.token_auth) {
        reply.send(std::unexpected(std::string("re-AUTH requires token mode")));
        co_return true;
    }
    if (state.pending_reauth_reply) {
        auto older = std::move(state.pending_reauth_reply);
        state.pending_reauth_reply = {};
        older.send(std::unexpected(std::string("superseded by a newer re-AUTH")));
    }
    RelayResult<void> sent;
    {
        auto message = token_auth_message(*state.token_auth);  // wiped when this block ends
        auto frame = text_frame(std::string(message.expose()));
        sent = co_await task.send(std::move(frame));
    }
    if (sent) {
        state.pending_reauth_reply = std::move(reply);
        co_return true;
    }
    // The connection that follows authenticates with the current token.
    reply.send(ReAuthOutcome{});
    co_return false;
}

}  // namespace

// A recovery floor, lowered by any awaited floor, is combined with the watermark by taking the
// smaller. Example: watermark 1000 and recovery 900 give 900. Without recovery, the order is
// watermark, then the channel's first since, then the startup watermark.
std::optional<std::uint64_t> since_for_channel(const RelayConnectionState& state, const Uuid& channel) {
    const auto w = lookup(state.channel_watermarks, channel);
    auto r = lookup(state.channel_recovery_since, channel);
    if (auto awaited = state.recovery_awaiting_eose.find(channel); awaited != state.recovery_awaiting_eose.end())
        r = smaller_of(r, std::optional<std::uint64_t>(awaited->second.floor));
    if (r) return smaller_of(r, w);
    if (w) return w;
    if (auto s = lookup(state.channel_since, channel)) return s;
    return state.startup_watermark;
}

// Same precedence as since_for_channel, applied to the membership fields.
std::optional<std::uint64_t> membership_recovery_since_value(const RelayConnectionState& state) {
    auto recovery = state.membership_recovery_since;
    if (state.membership_recovery_awaiting_eose)
        recovery = smaller_of(recovery, std::optional<std::uint64_t>(state.membership_recovery_awaiting_eose->floor));
    if (recovery) return smaller_of(recovery, state.membership_watermark);
    if (state.membership_watermark) return state.membership_watermark;
    return state.startup_watermark;
}

// Leaves state.subscriptions untouched; callers remove that entry themselves.
void forget_channel(RelayConnectionState& state, const Uuid& channel) {
    state.last_replay_attempt.erase(channel_subscription_id(channel));
    state.channel_watermarks.erase(channel);
    state.channel_since.erase(channel);
    state.channel_recovery_since.erase(channel);
    state.recovery_awaiting_eose.erase(channel);
    state.subscription_filters.erase(channel);
    state.rate_limited_pending.erase(channel);
    state.resubscribe_retry.erase(channel);
}

// Moves the pending floor into the awaiting entry, keeping the smaller floor, and counts one more
// REQ. Example: awaited floor 800 with one REQ, pending floor 700, gives floor 700 with two REQs.
// With neither floor present, nothing happens.
void recovery_req_sent(RelayConnectionState& state, const Uuid& channel) {
    auto floor = state.channel_recovery_since.find(channel);
    auto awaited = state.recovery_awaiting_eose.find(channel);
    if (floor == state.channel_recovery_since.end() && awaited == state.recovery_awaiting_eose.end()) return;
    auto& entry = state.recovery_awaiting_eose[channel];
    if (floor != state.channel_recovery_since.end()) {
        entry.floor = awaited == state.recovery_awaiting_eose.end() ? floor->second : std::min(entry.floor, floor->second);
        state.channel_recovery_since.erase(floor);
    }
    ++entry.reqs;
}

// The membership counterpart of recovery_req_sent, using the single optional awaited floor.
void membership_recovery_req_sent(RelayConnectionState& state) {
    auto& awaited = state.membership_recovery_awaiting_eose;
    if (!state.membership_recovery_since && !awaited) return;
    if (state.membership_recovery_since) {
        awaited = AwaitedFloor{awaited ? std::min(awaited->floor, *state.membership_recovery_since) : *state.membership_recovery_since,
                               awaited ? awaited->reqs : 0};
        state.membership_recovery_since.reset();
    }
    ++awaited->reqs;
}

// Each EOSE lowers the count, and at zero the awaited floor is dropped. Identifiers that name no
// channel are ignored.
void recovery_req_answered(RelayConnectionState& state, std::string_view subscription_id) {
    if (subscription_id == kMembershipSub) {
        auto& awaited = state.membership_recovery_awaiting_eose;
        if (awaited && --awaited->reqs == 0) awaited.reset();
        return;
    }
    auto channel = channel_from_subscription_id(subscription_id);
    if (!channel) return;
    auto awaited = state.recovery_awaiting_eose.find(*channel);
    if (awaited != state.recovery_awaiting_eose.end() && --awaited->second.reqs == 0) state.recovery_awaiting_eose.erase(awaited);
}

// Merges awaited floors back into the pending floors, keeping the smaller. Example: pending 900
// and awaited 800 give 800.
void restore_unanswered_recovery(RelayConnectionState& state) {
    for (const auto& [channel, awaited] : state.recovery_awaiting_eose) {
        auto [floor, fresh] = state.channel_recovery_since.try_emplace(channel, awaited.floor);
        if (!fresh) floor->second = std::min(floor->second, awaited.floor);
    }
    state.recovery_awaiting_eose.clear();
    if (auto& awaited = state.membership_recovery_awaiting_eose) {
        state.membership_recovery_since = std::min(state.membership_recovery_since.value_or(awaited->floor), awaited->floor);
        awaited.reset();
    }
}

// Unknown identifiers are ignored. Each acknowledgement reply is answered at most once, then
// removed.
void answer_ack(RelayConnectionState& state, const EventId& id, PublishAck ack) {
    auto it = state.pending_acks.find(id);
    if (it == state.pending_acks.end()) return;
    it->second.send(std::move(ack));
    state.pending_acks.erase(it);
}

boost::asio::awaitable<bool> send_channel_req(RelayTask& task, const Uuid& channel, const ChannelFilter& filter,
                                              std::optional<std::uint64_t> since) {
    // An absent since is converted by since_to_send using the clock.
    auto frame = text_frame(channel_req_frame(channel, filter, task.bot_pubkey, since_to_send(since, task.clock())));
    auto sent = co_await task.send(std::move(frame));
    if (!sent) {
        ZORV_WARN(kTarget, fmt::format("failed to send REQ for channel {}: {}", channel.to_string(), relay_error_display(sent.error())));
        co_return false;
    }
    ZORV_DEBUG(kTarget, fmt::format("subscribed to channel {}{}", channel.to_string(), since ? " (with since filter)" : " (since=now)"));
    co_return true;
}

boost::asio::awaitable<bool> subscribe_membership_notifications(RelayTask& task, std::optional<std::uint64_t> since) {
    // Computed once, so the REQ and the log line show the same value.
    const auto sent_since = since_to_send(since, task.clock());
    auto frame = text_frame(membership_req_frame(task.bot_pubkey, sent_since));
    auto sent = co_await task.send(std::move(frame));
    if (!sent) {
        ZORV_WARN(kTarget, "failed to send membership notification REQ: " + relay_error_display(sent.error()));
        co_return false;
    }
    ZORV_DEBUG(kTarget, fmt::format("subscribed to membership notifications (since={})", sent_since));
    co_return true;
}

boost::asio::awaitable<bool> subscribe_observer_control(RelayTask& task) {
    // Observer control always starts from the current time; it has no watermark or recovery floor.
    auto frame = text_frame(observer_control_req_frame(task.bot_pubkey, unix_now(task.clock())));
    auto sent = co_await task.send(std::move(frame));
    if (!sent) {
        ZORV_WARN(kTarget, "failed to send observer control REQ: " + relay_error_display(sent.error()));
        co_return false;
    }
    ZORV_DEBUG(kTarget, "subscribed to observer control frames");
    co_return true;
}

// Dispatches one command to its handler. A false result means a send failed.
boost::asio::awaitable<bool> subscribe_channel_gated(RelayTask& task, RelayCommand command) {
    auto& state = task.state;
    if (auto* sub = std::get_if<relay_cmd::Subscribe>(&command)) co_return co_await on_subscribe(task, std::move(*sub));
    if (auto* unsub = std::get_if<relay_cmd::Unsubscribe>(&command)) co_return co_await on_unsubscribe(task, unsub->channel_id);
    if (std::holds_alternative<relay_cmd::SubscribeMembership>(command)) co_return co_await on_subscribe_membership(task);
    if (std::holds_alternative<relay_cmd::SubscribeObserverControl>(command))
        co_return co_await on_subscribe_observer_control(task);
    if (auto* publish = std::get_if<relay_cmd::PublishEvent>(&command)) co_return co_await on_publish(task, std::move(*publish));
    if (auto* mark = std::get_if<relay_cmd::SetStartupWatermark>(&command)) {
        // The startup watermark is overwritten. The membership watermark is set only if it was
        // still empty.
        state.startup_watermark = mark->seconds;
        if (!state.membership_watermark) state.membership_watermark = mark->seconds;
        ZORV_DEBUG(kTarget, fmt::format("startup watermark set to {}", mark->seconds));
        co_return true;
    }
    if (auto* reauth = std::get_if<relay_cmd::ReAuthenticate>(&command))
        co_return co_await on_reauthenticate(task, std::move(reauth->reply));
    co_return true;  // Reconnect and Shutdown are the task's own
}

// Applies a command to state without sending anything, so the next resubscribe after reconnect
// carries it out. Other publishes are answered as not sent. A re-AUTH is answered with a default
// outcome, since the next connection authenticates anew.
void record_command_intent(RelayTask& task, RelayCommand command) {
    auto& state = task.state;
    std::visit(platform::overloaded{
                   [&](relay_cmd::Subscribe& cmd) {
                       state.subscriptions[cmd.channel_id] = channel_subscription_id(cmd.channel_id);
                       state.channel_since.try_emplace(cmd.channel_id, first_subscribe_since(task, cmd));
                       state.subscription_filters[cmd.channel_id] = std::move(cmd.filter);
                   },
                   [&](relay_cmd::Unsubscribe& cmd) {
                       state.subscriptions.erase(cmd.channel_id);
                       forget_channel(state, cmd.channel_id);
                   },
                   [&](relay_cmd::SubscribeMembership&) { state.membership_subscribed = true; },
                   [&](relay_cmd::SubscribeObserverControl&) { state.observer_control_subscribed = true; },
                   [&](relay_cmd::PublishEvent& cmd) {
                       // Observer frames are kept, with their acknowledgement pending, in the
                       // paced queue.
                       if (cmd.event && cmd.event->kind == kObserverFrameKind) {
                           if (cmd.ack) state.pending_acks.emplace(cmd.event->id, std::move(cmd.ack));
                           park_observer_frame(state, std::move(*cmd.event));
                           return;
                       }
                       answer_not_sent(cmd.ack);
                   },
                   [&](relay_cmd::SetStartupWatermark& cmd) {
                       state.startup_watermark = cmd.seconds;
                       if (!state.membership_watermark) state.membership_watermark = cmd.seconds;
                   },
                   [&](relay_cmd::ReAuthenticate& cmd) { cmd.reply.send(ReAuthOutcome{}); },
                   [&](relay_cmd::Reconnect&) {},
                   [&](relay_cmd::Shutdown&) {},
               },
               command);
}

}  // namespace zorv::acp::relay_detail
