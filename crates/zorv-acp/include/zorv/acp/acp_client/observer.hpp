// The observer feed: the in-process record of what the harness and its agents do, numbered from 1,
// stamped with the time, kept for replay (the last 1000 records) and handed to live subscribers (a
// broadcast of 1024 places: a slow one loses the oldest). Emitting never waits and never fails; any
// task may emit at any time.
#pragma once

#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::size_t kObserverReplayCapacity = 1000;
inline constexpr std::size_t kObserverLiveCapacity = 1024;

// The context an emitter stamps on its records; `observer_emit` copies it.
struct ObserverContext {
    std::optional<std::string> channel_id;
    std::optional<std::string> session_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> started_at;
    friend bool operator==(const ObserverContext&, const ObserverContext&) = default;
};

struct ObserverEvent {
    std::uint64_t seq = 0;
    std::string timestamp;  // RFC 3339, UTC, "+00:00"
    std::string kind;
    std::optional<std::uint64_t> agent_index;
    std::optional<std::string> channel_id;
    std::optional<std::string> session_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> started_at;
    platform::json::value payload;
};

// A shared handle: copies refer to the same feed.
class ObserverFeed {
public:
    struct State;
    explicit ObserverFeed(std::shared_ptr<State> st) : st_(std::move(st)) {}
    State& state() const { return *st_; }
    friend bool operator==(const ObserverFeed& a, const ObserverFeed& b) { return a.st_ == b.st_; }

private:
    std::shared_ptr<State> st_;
};

// Timestamps come from `clock`'s wall time.
ObserverFeed create_observer_feed(platform::Clock& clock = platform::system_clock());

void observer_emit(const ObserverFeed& feed, std::string_view kind, std::optional<std::uint64_t> agent_index,
                   const ObserverContext& context, platform::json::value payload);

// The buffered records, oldest first.
std::vector<ObserverEvent> take_replay_snapshot(const ObserverFeed& feed);
// A receiver of every record emitted after this call.
platform::Broadcast<ObserverEvent>::Receiver subscribe_observer_feed(const ObserverFeed& feed);

// `managed_agent_runtime_lifecycle` with the members pubkey, relayUrl, startNonce, lifecycle
// ("listening", "waking", "ready", "failed") and error (null unless given); nothing without a feed.
void emit_runtime_lifecycle(const std::optional<ObserverFeed>& feed, std::string_view start_nonce,
                            std::string_view bot_pubkey_hex, std::string_view relay_url, std::string_view lifecycle,
                            std::optional<std::string> error);

}  // namespace zorv::acp
