#include <zorv/acp/acp_client/observer.hpp>

#include <zorv/platform/time.hpp>

#include <deque>
#include <mutex>

namespace zorv::acp {

struct ObserverFeed::State {
    // The receiver that comes with the channel is dropped: the feed starts with no subscriber.
    explicit State(platform::Clock& c)
        : clock(&c), live(platform::Broadcast<ObserverEvent>::make(kObserverLiveCapacity).first) {}
    platform::Clock* clock;
    // One lock over numbering, the replay buffer and the live send: records enter both in `seq`
    // order, so a subscriber that subscribes, snapshots and then skips `seq` up to the snapshot's
    // highest loses nothing at the hand-over.
    std::mutex mutex;
    std::uint64_t next_seq = 1;
    platform::Broadcast<ObserverEvent>::Sender live;
    std::deque<ObserverEvent> replay;
};

ObserverFeed create_observer_feed(platform::Clock& clock) {
    return ObserverFeed(std::make_shared<ObserverFeed::State>(clock));
}

void observer_emit(const ObserverFeed& feed, std::string_view kind, std::optional<std::uint64_t> agent_index,
                   const ObserverContext& context, platform::json::value payload) {
    auto& st = feed.state();
    ObserverEvent ev;
    ev.kind = std::string(kind);
    ev.agent_index = agent_index;
    ev.channel_id = context.channel_id;
    ev.session_id = context.session_id;
    ev.turn_id = context.turn_id;
    ev.started_at = context.started_at;
    ev.payload = std::move(payload);
    ev.timestamp = platform::format_rfc3339(st.clock->wall_now());
    // The copies are made and the evicted record freed outside the lock, which then only numbers
    // and moves.
    ObserverEvent kept = ev;
    std::optional<ObserverEvent> evicted;
    {
        std::lock_guard lock(st.mutex);
        ev.seq = kept.seq = st.next_seq++;
        if (st.replay.size() >= kObserverReplayCapacity) {
            evicted.emplace(std::move(st.replay.front()));
            st.replay.pop_front();
        }
        st.replay.push_back(std::move(kept));
        // Never waits: a full channel drops its oldest record for a slow subscriber.
        st.live.send(std::move(ev));
    }
}

std::vector<ObserverEvent> take_replay_snapshot(const ObserverFeed& feed) {
    auto& st = feed.state();
    std::lock_guard lock(st.mutex);
    return {st.replay.begin(), st.replay.end()};
}

platform::Broadcast<ObserverEvent>::Receiver subscribe_observer_feed(const ObserverFeed& feed) {
    return feed.state().live.subscribe();
}

void emit_runtime_lifecycle(const std::optional<ObserverFeed>& feed, std::string_view start_nonce,
                            std::string_view bot_pubkey_hex, std::string_view relay_url, std::string_view lifecycle,
                            std::optional<std::string> error) {
    if (!feed) return;
    platform::json::object payload;
    payload["error"] = error ? platform::json::value(*error) : platform::json::value(nullptr);
    payload["lifecycle"] = lifecycle;
    payload["pubkey"] = bot_pubkey_hex;
    payload["relayUrl"] = relay_url;
    payload["startNonce"] = start_nonce;
    observer_emit(*feed, "managed_agent_runtime_lifecycle", std::nullopt, ObserverContext{}, std::move(payload));
}

void TurnCompletionGuard::release() noexcept {
    auto feed = std::exchange(feed_, std::nullopt);
    if (!feed) return;
    ObserverContext context;
    if (channel_) context.channel_id = channel_->to_string();
    context.turn_id = turn_id_;
    try {
        observer_emit(*feed, "turn_completed", agent_index_, context, platform::json::object());
    } catch (...) {
        // A record that cannot be made (out of memory) must not end the turn's teardown.
    }
}

}  // namespace zorv::acp
