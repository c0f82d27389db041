// Targeted overflow replay: events dropped because the owner's queue was full are fetched again
// by re-sending one subscription's REQ from its earliest lost event, once the queue has drained
// to half, at most every 5 s, never while the rate-limit gate is closed.
#include "relay_internal.hpp"

namespace zorv::acp::relay_detail {

namespace {

// Log target for the recovery messages.
constexpr std::string_view kRecovery = kRelayRecoveryTarget;

// last is absent when this subscription has never been replayed.
struct Candidate {
    ReplayTarget target;
    std::string id;
    std::optional<Instant> last;
};

// Never replayed first, then the longest ago; ties by identifier.
bool before(const Candidate& a, const Candidate& b) {
    if (a.last.has_value() != b.last.has_value()) return !a.last.has_value();
    // When both are absent or both are equal, the order falls to the identifier, so the choice is
    // deterministic.
    if (a.last && *a.last != *b.last) return *a.last < *b.last;
    return a.id < b.id;
}

std::optional<Instant> last_attempt(const RelayConnectionState& state, const std::string& id) {
    auto it = state.last_replay_attempt.find(id);
    if (it == state.last_replay_attempt.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string ReplayTarget::subscription_id() const {
    return kind == ReplayTargetKind::Membership ? std::string(kMembershipSub) : channel_subscription_id(channel);
}

// Rounds the half up: capacity 5 gives 3, 4 gives 2, 0 gives 0.
std::size_t replay_threshold(std::size_t capacity) { return capacity - capacity / 2; }

// Channels qualify when they have a recovery floor, a live subscription and a stored filter, and
// are in neither the rate-limited nor the retry set. Membership qualifies when it is subscribed,
// not pending and has a recovery floor. The best candidate under before wins.
std::optional<ReplayTarget> select_overflow_replay_target(const RelayConnectionState& state) {
    std::optional<Candidate> best;
    auto consider = [&](Candidate c) {
        if (!best || before(c, *best)) best = std::move(c);
    };
    for (const auto& [channel, floor] : state.channel_recovery_since) {
        (void)floor;
        if (!state.subscriptions.contains(channel) || !state.subscription_filters.contains(channel) ||
            state.rate_limited_pending.contains(channel) || state.resubscribe_retry.contains(channel))
            continue;
        ReplayTarget target{ReplayTargetKind::Channel, channel};
        auto id = target.subscription_id();
        auto last = last_attempt(state, id);
        consider(Candidate{target, std::move(id), last});
    }
    if (state.membership_subscribed && !state.membership_resubscribe_pending && state.membership_recovery_since) {
        ReplayTarget target{ReplayTargetKind::Membership, {}};
        auto id = target.subscription_id();
        auto last = last_attempt(state, id);
        consider(Candidate{target, std::move(id), last});
    }
    if (!best) return std::nullopt;
    return best->target;
}

// Returns nothing when the event queue is closed or no target exists. Otherwise the deadline is
// the latest of now, recovery_not_before and the gate's end, paired with a branch that fires once
// the queue has room.
std::optional<ReplayBranch> arm_replay_source(RelayTask& task) {
    if (task.events.is_closed() || !select_overflow_replay_target(task.state)) return std::nullopt;
    const auto now = task.now();
    Instant deadline = task.state.recovery_not_before.value_or(now);
    if (auto gate = rate_gate_active(task)) deadline = std::max(deadline, *gate);
    else deadline = std::max(deadline, now);
    return ReplayBranch(platform::deadline_at(task.clock(), deadline),
                        task.events.room_branch(replay_threshold(task.events.capacity())));
}

// Returns true whenever nothing was sent. It returns false only when the replay send failed.
boost::asio::awaitable<bool> targeted_overflow_replay(RelayTask& task) {
    auto& state = task.state;
    const auto now = task.now();
    if (task.events.is_closed() || task.events.free_slots() < replay_threshold(task.events.capacity())) co_return true;
    if (state.recovery_not_before && now < *state.recovery_not_before) co_return true;
    if (rate_gate_active(task)) co_return true;
    auto target = select_overflow_replay_target(state);
    if (!target) co_return true;
    const auto id = target->subscription_id();
    // The attempt time is recorded before sending, so a target that keeps failing sorts behind the
    // others next time.
    state.last_replay_attempt[id] = now;
    ZORV_INFO(kRecovery, "attempting targeted overflow replay", {"subscription", id});

    bool sent = true;
    if (target->kind == ReplayTargetKind::Channel) {
        auto filter = state.subscription_filters.find(target->channel);
        if (filter != state.subscription_filters.end()) {
            const ChannelFilter copy = filter->second;
            sent = co_await send_channel_req(task, target->channel, copy, since_for_channel(state, target->channel));
            if (sent) recovery_req_sent(state, target->channel);
        }
    } else {
        sent = co_await subscribe_membership_notifications(task, membership_recovery_since_value(state));
        if (sent) membership_recovery_req_sent(state);
    }
    // The pause applies whether or not the send succeeded.
    state.recovery_not_before = task.now() + kReplayPause;
    // A replay REQ that may be half written leaves the socket unusable: the connection is renewed.
    co_return sent;
}

}  // namespace zorv::acp::relay_detail
