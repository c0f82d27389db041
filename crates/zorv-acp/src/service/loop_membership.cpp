// Membership notifications (the bot added to a channel or removed from one), the end of the relay
// event stream, and the inactivity bound.
#include <zorv/acp/service/main_loop.hpp>

#include <zorv/acp/pool/pool_reactions.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/rules/channel_plan.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <fmt/format.h>

namespace zorv::acp {

namespace pf = platform;
namespace nostr = platform::nostr;

namespace {

// Log target shared by every log call in this file.
constexpr std::string_view kMembershipTarget = "zorv_acp";

// Every scope alternative carries a `channel_id`, so one generic lambda covers them all.
const pf::Uuid& membership_scope_channel(const SessionScope& scope) {
    return std::visit([](const auto& s) -> const pf::Uuid& { return s.channel_id; }, scope);
}

// The relay's own key: only it may tell the bot about its memberships. Unknown: every notification
// is taken, with one warning per run.
bool membership_author_trusted(LoopState& st, const nostr::Event& event, const pf::Uuid& channel) {
    std::optional<std::string> key;
    // The live relay key wins. The identity's relay pubkey is the fallback when the relay has
    // none.
    if (st.relay) key = st.relay->relay_key->get();
    if (!key && st.relay_identity) key = st.relay_identity->relay_pubkey;
    if (!key) {
        // The flag lives on the loop's record, so the warning appears once per run, however many
        // notifications arrive.
        if (!st.relay_key_unknown_warned) {
            st.relay_key_unknown_warned = true;
            ZORV_WARN(kMembershipTarget,
                      "relay key unknown — applying membership notifications without checking their author");
        }
        return true;
    }
    if (is_relay_authored(event, *key)) return true;
    ZORV_WARN(kMembershipTarget, "dropping membership notification not signed by the relay",
              {"channel_id", channel.to_string()}, {"kind", event.kind}, {"author", event.pubkey.to_hex()});
    return false;
}

// True for an id seen before; otherwise records it, the current set rotating at its limit.
bool membership_seen(MembershipBookkeeping& m, const std::string& id) {
    // Two generations of ids are searched. When the current set reaches `kMembershipIdGeneration`,
    // it becomes the previous set and the older one is discarded. Memory stays under twice the
    // limit, and each id is remembered at least until that many newer ids are recorded.
    if (m.current_ids.contains(id) || m.previous_ids.contains(id)) return true;
    m.current_ids.insert(id);
    if (m.current_ids.size() >= kMembershipIdGeneration) {
        m.previous_ids = std::move(m.current_ids);
        m.current_ids = {};
    }
    return false;
}

asio::awaitable<void> membership_removed(LoopState& st, const pf::Uuid& channel) {
    const std::string text = channel.to_string();
    // The channel is marked unsubscribed before the relay call, so a failed unsubscribe does not
    // keep it listed.
    st.subscribed.erase(channel);
    ZORV_INFO(kMembershipTarget, "membership notification: unsubscribing from channel", {"channel_id", text});
    auto unsubscribed = co_await unsubscribe_channel(*st.relay, channel);
    // A failed unsubscribe is only logged. The local cleanup below still runs.
    if (!unsubscribed)
        ZORV_WARN(kMembershipTarget,
                  fmt::format("failed to unsubscribe from channel {}: {}", text, relay_error_display(unsubscribed.error())));
    // Queued events for the channel are taken out and kept, so their reactions can be removed.
    auto dropped = st.queue->purge_channel(channel);
    const std::size_t drained = dropped.size();
    if (st.runtime && st.runtime->session_ledger) st.runtime->session_ledger->forget_channel_sessions(channel);
    // Agents' sessions are touched only once the pool is ready. Otherwise nothing is counted.
    const std::size_t invalidated = st.pool_ready && st.dispatch ? invalidate_channel_sessions(*st.dispatch, channel) : 0;
    // Recorded so the turn outcome and failure handlers, which take this set, can tell the channel
    // was left.
    st.membership.removed_channels.insert(channel);
    std::erase_if(st.typing, [&](const auto& entry) { return membership_scope_channel(entry.first) == channel; });
    // Reaction removal is spawned without waiting, and only when events were actually drained.
    if (drained > 0 && st.relay_http) pf::spawn(st.executor, remove_reactions(*st.relay_http, std::move(dropped)));
    if (drained > 0 || invalidated > 0)
        ZORV_INFO(kMembershipTarget, "cleaned up after membership removal", {"channel_id", text}, {"drained", drained},
                  {"invalidated", invalidated});
}

// Subscribes the channel from `created_at` when its filter allows.
asio::awaitable<void> membership_subscribe(LoopState& st, const pf::Uuid& channel, std::int64_t created_at) {
    const std::string text = channel.to_string();
    std::optional<ChannelInfo> info;
    if (st.runtime && st.runtime->channel_state) {
        // Without runtime channel state there is no lookup, so `info` stays empty and the warning
        // below fires.
        ChannelLookupContext lookups = *st.runtime->channel_state;
        info = co_await lookup_channel_info(std::move(lookups), channel);
    }
    if (!info)
        ZORV_WARN(kMembershipTarget,
                  "channel metadata unresolved on join — keeping the mention filter (it may be a group chat); "
                  "unmentioned messages in this channel are not heard until restart",
                  {"channel_id", text});
    const std::optional<std::string_view> type = info ? std::optional<std::string_view>(info->channel_type) : std::nullopt;
    // The filter depends on config, the channel type, the group-chat flag and the rules. No filter
    // means no rule wants the channel.
    auto filter = channel_subscription_filter(st.config, channel, type, info && info->group_chat, st.rules);
    RelayResult<void> subscribed;
    if (filter) {
        ZORV_INFO(kMembershipTarget, "membership notification: subscribing to new channel", {"channel_id", text});
        // A negative `created_at` means no `since` bound. For example, 1700 becomes `since` 1700,
        // while -1 subscribes with no lower bound.
        const std::optional<std::uint64_t> since =
            created_at >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(created_at)) : std::nullopt;
        relay_cmd::Subscribe command{since, std::move(*filter), channel};
        subscribed = co_await send_subscribe_command(*st.relay, std::move(command), channel);
        // Only a successful subscribe marks the channel, so a failed one is tried again on a later
        // add notification.
        if (subscribed) st.subscribed.insert(channel);
        else
            ZORV_WARN(kMembershipTarget, fmt::format("failed to subscribe to new channel {}: {}", text,
                                                     relay_error_display(subscribed.error())));
    } else {
        ZORV_DEBUG(kMembershipTarget, "membership notification: no matching rules — skipping", {"channel_id", text});
    }
}

asio::awaitable<void> membership_added(LoopState& st, const pf::Uuid& channel, std::int64_t created_at) {
    // The removed mark is cleared even when the channel is already subscribed.
    st.membership.removed_channels.erase(channel);
    const bool already = st.subscribed.contains(channel);
    if (already)
        ZORV_DEBUG(kMembershipTarget, "membership notification: channel already subscribed",
                   {"channel_id", channel.to_string()});
    else
        co_await membership_subscribe(st, channel, created_at);
}

}  // namespace

// The count covers only sessions forgotten inside agents. Assignments and owner holds for the
// channel are erased as well, but they are not counted.
std::size_t invalidate_channel_sessions(DispatchState& state, const pf::Uuid& channel_id) {
    std::size_t forgotten = 0;
    for (auto& slot : state.slots)
        if (slot) forgotten += loop_forget_channel_sessions(*slot, channel_id);
    const auto of_channel = [&](const auto& entry) { return membership_scope_channel(entry.first) == channel_id; };
    std::erase_if(state.assignments, of_channel);
    std::erase_if(state.owner_holds, of_channel);
    return forgotten;
}

asio::awaitable<void> apply_membership_notification(LoopState& st, InboundRelayEvent inbound) {
    const nostr::Event& event = inbound.event;
    const pf::Uuid channel = inbound.channel_id;
    // Three gates apply in order: the relay's signature, a repeat of the same event id, and
    // staleness.
    bool apply = membership_author_trusted(st, event, channel);
    // `&&` short-circuits, so an untrusted notification's id is never recorded. A trusted id is
    // recorded here even if the staleness check later skips it.
    if (apply && membership_seen(st.membership, event.id.to_hex())) {
        ZORV_DEBUG(kMembershipTarget, "skipping duplicate membership notification (same event_id)",
                   {"channel_id", channel.to_string()}, {"kind", event.kind});
        apply = false;
    }
    const auto newest = st.membership.newest.find(channel);
    // Strictly older is skipped. A notification with the same `created_at` as the newest still
    // applies. For example, newest 100, event 100 applies, event 99 is skipped.
    if (apply && newest != st.membership.newest.end() && event.created_at < newest->second) {
        ZORV_DEBUG(kMembershipTarget, "skipping stale membership notification (older than newest)",
                   {"channel_id", channel.to_string()}, {"kind", event.kind}, {"ts", event.created_at},
                   {"newest", newest->second});
        apply = false;
    }
    if (apply) {
        // The newest time is updated before the handler runs.
        st.membership.newest[channel] = event.created_at;
        // Kind 44101 goes to removal; every other kind is treated as an add.
        if (event.kind == 44101) co_await membership_removed(st, channel);
        else co_await membership_added(st, channel, event.created_at);
    }
}

// A successful reconnect request keeps the loop running.
asio::awaitable<LoopStep> handle_relay_stream_end(LoopState& st, bool queue_closed) {
    ZORV_WARN(kMembershipTarget, "relay event stream ended — requesting reconnect");
    auto requested = co_await request_reconnect(*st.relay);
    if (requested) {
        // A closed queue that still takes commands would be seen again on every pass.
        if (queue_closed) {
            // The loop stops reading the relay event queue but keeps the relay for commands.
            st.relay_events_off = true;
            ZORV_WARN(kMembershipTarget, "relay event queue closed while the connection still takes commands — no "
                                         "longer reading relay events");
        }
        co_return LoopStep::Continue;
    }
    ZORV_ERROR(kMembershipTarget, "relay background task is gone: " + relay_error_display(requested.error()) + " — exiting");
    // Waits `kRelayGoneStopDelay` on the loop's clock before returning Stop.
    co_await pf::sleep_for(*st.clock, kRelayGoneStopDelay);
    co_return LoopStep::Stop;
}

void inactivity_tick(LoopState& st) {
    // A zero or negative bound turns the inactivity exit off.
    if (st.inactivity_bound <= pf::Clock::duration::zero()) return;
    // Queued in-flight work or a running heartbeat defers the check. Elapsed time counts only from
    // `last_activity`.
    if (st.queue && st.queue->has_in_flight()) return;
    if (st.heartbeat_in_flight) return;
    // For example, with a 600 s bound and last activity 601 s ago, the shutdown signal is sent. At
    // 599 s the tick returns.
    if (st.clock->now() - st.last_activity < st.inactivity_bound) return;
    ZORV_INFO(kMembershipTarget, "inactivity bound reached — exiting gracefully",
              {"inactivity_seconds", std::chrono::duration_cast<std::chrono::seconds>(st.inactivity_bound).count()});
    st.shutdown_tx.send(true);
}

}  // namespace zorv::acp
