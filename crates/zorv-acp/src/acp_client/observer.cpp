#include <zorv/acp/acp_client/observer.hpp>

#include <zorv/platform/time.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace zorv::acp {

struct ObserverFeed::State {
    explicit State(platform::Clock& c) : clock(&c) {}
    platform::Clock* clock;
    std::atomic<std::uint64_t> next_seq{1};
    std::mutex mutex;  // guards `replay`
    std::deque<ObserverEvent> replay;
};

ObserverFeed create_observer_feed(platform::Clock& clock) {
    return ObserverFeed(std::make_shared<ObserverFeed::State>(clock));
}

void observer_emit(const ObserverFeed& feed, std::string_view kind, std::optional<std::uint64_t> agent_index,
                   const ObserverContext& context, platform::json::value payload) {
    auto& st = feed.state();
    ObserverEvent ev;
    ev.seq = st.next_seq.fetch_add(1);
    ev.timestamp = platform::format_rfc3339(st.clock->wall_now());
    ev.kind = std::string(kind);
    ev.agent_index = agent_index;
    ev.channel_id = context.channel_id;
    ev.session_id = context.session_id;
    ev.turn_id = context.turn_id;
    ev.started_at = context.started_at;
    ev.payload = std::move(payload);
    std::lock_guard lock(st.mutex);
    if (st.replay.size() >= kObserverReplayCapacity) st.replay.pop_front();
    st.replay.push_back(std::move(ev));
}

std::vector<ObserverEvent> take_replay_snapshot(const ObserverFeed& feed) {
    auto& st = feed.state();
    std::lock_guard lock(st.mutex);
    return {st.replay.begin(), st.replay.end()};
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
