// The rate-limit gate: while the relay reports rate limiting nothing is requested or published
// (observer frames wait in a bounded queue, other events are dropped); afterwards a paced drain
// sends the parked work again, one item per pass, passes 125 ms apart while they make progress.
#include "relay_internal.hpp"

#include <fmt/format.h>

namespace zorv::acp::relay_detail {

namespace {

// Used when the relay names no retry delay or one under 2 seconds.
constexpr std::uint64_t kDefaultGateSecs = 5;
// A relay may name any delay; the gate's deadline is capped at about 30 years.
constexpr double kLongestGateSecs = 1e9;

// Room is made before the caller pushes, so a queue at the bound loses its oldest item and stays
// at the bound afterwards. Both queues share one dropped_total counter.
void drop_front_for_room(RelayConnectionState& state, std::deque<Event>& queue, std::string_view warning) {
    if (queue.size() < kFrameQueueBound) return;
    queue.pop_front();
    ++state.dropped_total;
    ZORV_WARN(kTarget, warning, {"dropped_total", state.dropped_total});
}

// The pass's steps report whether the connection is still usable.
enum class Step { Continue, BudgetSpent, ConnectionLost };

// The membership resubscription comes first, then observer control, each taking one unit of
// budget. With the pass budget of 1 only one of the two can run per pass. A failed send leaves its
// pending flag set, so the next pass tries it again.
boost::asio::awaitable<Step> drain_subscription_flags(RelayTask& task, std::uint64_t& budget, bool& progress) {
    auto& state = task.state;
    if (state.membership_resubscribe_pending && budget > 0) {
        if (!co_await subscribe_membership_notifications(task, membership_recovery_since_value(state))) {
            ZORV_WARN(kTarget, "membership control resub after rate-limit failed — will retry next drain");
            co_return Step::ConnectionLost;
        }
        state.membership_resubscribe_pending = false;
        // Recorded only after a successful send, and only then is the flag cleared.
        membership_recovery_req_sent(state);
        --budget;
        progress = true;
    }
    if (state.observer_control_resubscribe_pending && budget > 0) {
        if (!co_await subscribe_observer_control(task)) {
            ZORV_WARN(kTarget, "observer control resub after rate-limit failed — will retry next drain");
            co_return Step::ConnectionLost;
        }
        state.observer_control_resubscribe_pending = false;
        --budget;
        progress = true;
    }
    co_return budget == 0 ? Step::BudgetSpent : Step::Continue;
}

// Parked channels whose retry time has passed are collected, up to the budget, in map iteration
// order. The gate is checked again before each send; if it has been re-armed, the channel's retry
// time moves to the gate's end instead.
boost::asio::awaitable<Step> drain_rate_limited_pending(RelayTask& task, std::uint64_t& budget, bool& progress) {
    auto& state = task.state;
    if (state.rate_limited_pending.empty()) co_return Step::Continue;
    const auto now = task.now();
    std::vector<Uuid> due;
    for (const auto& [channel, at] : state.rate_limited_pending) {
        if (due.size() >= budget) break;
        if (at <= now) due.push_back(channel);
    }
    if (!due.empty()) ZORV_DEBUG(kTarget, fmt::format("draining {} rate_limited_pending channel(s)", due.size()));
    std::uint64_t sent = 0;
    for (const auto& channel : due) {
        if (auto gate = rate_gate_active(task)) {
            state.rate_limited_pending[channel] = *gate;
            continue;
        }
        auto filter = state.subscription_filters.find(channel);
        if (filter == state.subscription_filters.end()) {
            ZORV_WARN(kTarget, "missing filter for channel " + channel.to_string() + " in rate_limited_pending — dropping");
            state.rate_limited_pending.erase(channel);
            continue;
        }
        // The filter is copied out of the map, so the request does not refer into
        // subscription_filters across the suspension of the send.
        const ChannelFilter copy = filter->second;
        if (co_await send_channel_req(task, channel, copy, since_for_channel(state, channel))) {
            state.rate_limited_pending.erase(channel);
            recovery_req_sent(state, channel);
            ++sent;
            continue;
        }
        // A failed REQ re-parks the channel with a later retry time and ends the pass as a lost
        // connection; the channels collected after it wait for a later pass.
        state.rate_limited_pending[channel] = task.now() + kParkedReqPenalty;
        ZORV_WARN(kTarget, "drain_rate_limited_pending: REQ failed for channel " + channel.to_string() + " — re-queued with +5s penalty");
        co_return Step::ConnectionLost;
    }
    // The budget shrinks only by successful sends and never wraps below zero. Channels skipped
    // because of the gate or a missing filter cost nothing.
    budget = budget > sent ? budget - sent : 0;
    if (sent > 0) progress = true;
    co_return budget == 0 ? Step::BudgetSpent : Step::Continue;
}

// std::max gives the batch at least one channel, even with zero budget. A channel met while the
// gate is active moves from this set to rate_limited_pending, due at the gate's end. A failed REQ
// leaves the channel in the set.
boost::asio::awaitable<Step> drain_resubscribe_retry(RelayTask& task, std::uint64_t& budget, bool& progress) {
    auto& state = task.state;
    if (state.resubscribe_retry.empty()) co_return Step::Continue;
    std::vector<Uuid> batch;
    for (const auto& channel : state.resubscribe_retry) {
        if (batch.size() >= std::max<std::uint64_t>(budget, 1)) break;
        batch.push_back(channel);
    }
    ZORV_DEBUG(kTarget, fmt::format("draining {} resubscribe_retry channel(s)", batch.size()));
    std::uint64_t sent = 0;
    for (const auto& channel : batch) {
        if (auto gate = rate_gate_active(task)) {
            state.resubscribe_retry.erase(channel);
            state.rate_limited_pending[channel] = *gate;
            continue;
        }
        const auto since = since_for_channel(state, channel);
        auto filter = state.subscription_filters.find(channel);
        if (filter == state.subscription_filters.end()) {
            ZORV_WARN(kTarget, "missing filter for channel " + channel.to_string() + " in resubscribe_retry — dropping");
            state.resubscribe_retry.erase(channel);
            continue;
        }
        const ChannelFilter copy = filter->second;
        if (co_await send_channel_req(task, channel, copy, since)) {
            state.resubscribe_retry.erase(channel);
            recovery_req_sent(state, channel);
            ++sent;
            continue;
        }
        ZORV_WARN(kTarget, "drain_resubscribe_retry: REQ still failing for channel " + channel.to_string() + " — will retry");
        co_return Step::ConnectionLost;
    }
    budget = budget > sent ? budget - sent : 0;
    if (sent > 0) progress = true;
    co_return budget == 0 ? Step::BudgetSpent : Step::Continue;
}

// The budget arrives by value, since this is the last step. Frames leave in FIFO order until the
// budget is spent, the gate is armed or the queue is empty; each sent frame enters the
// acknowledgment window.
boost::asio::awaitable<Step> drain_observer_frames(RelayTask& task, std::uint64_t budget, bool& progress) {
    auto& state = task.state;
    if (state.gated_observer_queue.empty()) co_return Step::Continue;
    std::uint64_t sent = 0;
    while (sent < budget) {
        if (rate_gate_active(task)) break;
        if (state.gated_observer_queue.empty()) break;
        Event frame = std::move(state.gated_observer_queue.front());
        state.gated_observer_queue.pop_front();
        if (!co_await send_event_frame(task, frame)) {
            // Putting the frame back at the front keeps the queue order for the next attempt.
            state.gated_observer_queue.push_front(std::move(frame));
            co_return Step::ConnectionLost;
        }
        push_observer_ack_window(state, std::move(frame));
        ++sent;
    }
    // Losses are reported once, when the queue has fully drained, and the counter then starts
    // again. It also counts frames dropped from the acknowledgment window.
    if (state.gated_observer_queue.empty() && state.dropped_total > 0) {
        ZORV_WARN(kTarget, "observer frames lost to gated-queue overflow", {"observer_frames_dropped", state.dropped_total});
        state.dropped_total = 0;
    }
    if (sent > 0) progress = true;
    co_return Step::Continue;
}

}  // namespace

// A retry delay under 2 seconds falls back to the default. The base is jittered, capped at
// kLongestGateSecs, and can only push an armed gate later, never earlier. With a relay delay of 10
// s and a jitter factor of 1.1, the candidate is 11 s from now; a gate already ending 20 s from
// now is kept.
Instant arm_rate_gate(RelayTask& task, std::optional<std::uint64_t> retry_secs) {
    const std::uint64_t base = retry_secs && *retry_secs >= 2 ? *retry_secs : kDefaultGateSecs;
    const double seconds = std::min(static_cast<double>(base) * jitter_factor(task.clock()), kLongestGateSecs);
    const auto candidate = task.now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    auto& gate = task.state.rate_gate_until;
    gate = gate ? std::max(*gate, candidate) : candidate;
    return *gate;
}

// Returns the deadline while it lies in the future; an expired gate is cleared here as a side
// effect, so the next arm_rate_gate starts fresh.
std::optional<Instant> rate_gate_active(RelayTask& task) {
    auto& gate = task.state.rate_gate_until;
    if (gate && task.now() < *gate) return gate;
    gate.reset();
    return std::nullopt;
}

// Takes ownership of the frame; when the queue is full the oldest parked frame is dropped to make
// room.
void park_observer_frame(RelayConnectionState& state, Event frame) {
    drop_front_for_room(state, state.gated_observer_queue, "gated observer queue full — dropped oldest frame");
    state.gated_observer_queue.push_back(std::move(frame));
}

void push_observer_ack_window(RelayConnectionState& state, Event frame) {
    drop_front_for_room(state, state.observer_ack_window, "observer acknowledgment window full — dropped oldest frame");
    state.observer_ack_window.push_back(std::move(frame));
}

// A send failure is logged here, so callers only act on the boolean.
boost::asio::awaitable<bool> send_event_frame(RelayTask& task, const Event& event) {
    auto frame = text_frame(event_frame(event));
    auto sent = co_await task.send(std::move(frame));
    if (!sent) {
        ZORV_WARN(kTarget, "failed to publish event: " + relay_error_display(sent.error()));
        co_return false;
    }
    co_return true;
}

// An acknowledgment is kept under the event id only when the frame went out; otherwise it is
// answered at once with a failure. An observer frame that was sent waits in the acknowledgment
// window; one that was not is parked for the drain.
boost::asio::awaitable<bool> publish_now(RelayTask& task, Event event, platform::Reply<PublishAck> ack) {
    const bool sent = co_await send_event_frame(task, event);
    if (ack) {
        if (sent) task.state.pending_acks.emplace(event.id, std::move(ack));
        else ack.send(PublishAck{false, std::string(kEventNotSentText)});
    }
    if (event.kind == kObserverFrameKind) {
        if (sent) push_observer_ack_window(task.state, std::move(event));
        else park_observer_frame(task.state, std::move(event));
    }
    // A frame that may be half written leaves the socket unusable: the connection is renewed.
    co_return sent;
}

// Each pass has a budget of one item, taken by the first step that succeeds. With the gate active
// the subscription flags are skipped but the later steps still run, since each checks the gate per
// item.
boost::asio::awaitable<bool> drain_pass(RelayTask& task) {
    std::uint64_t budget = 1;
    bool progress = false;
    auto step = Step::Continue;
    if (!rate_gate_active(task)) step = co_await drain_subscription_flags(task, budget, progress);
    if (step == Step::Continue) step = co_await drain_rate_limited_pending(task, budget, progress);
    if (step == Step::Continue) step = co_await drain_resubscribe_retry(task, budget, progress);
    if (step == Step::Continue) step = co_await drain_observer_frames(task, budget, progress);
    if (step == Step::ConnectionLost) co_return false;

    // After progress the next pass follows in kDrainPacing. Without progress, only queued observer
    // frames schedule another pass, at the gate's end or after the pacing delay; otherwise
    // drain_deadline is left untouched.
    if (progress) {
        task.drain_deadline = task.now() + kDrainPacing;
    } else if (!task.state.gated_observer_queue.empty()) {
        if (auto gate = rate_gate_active(task)) task.drain_deadline = *gate;
        else task.drain_deadline = task.now() + kDrainPacing;
    }
    co_return true;
}

}  // namespace zorv::acp::relay_detail
