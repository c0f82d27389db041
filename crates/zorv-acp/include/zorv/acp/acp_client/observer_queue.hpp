// The observer records on their way to the owner: their JSON forms, and the publish queue that
// merges streamed chunks of one message, shrinks each record to fit a frame, keeps a byte budget
// by dropping the oldest records and cuts the queue into one batch per frame. Owned by the
// publisher task alone.
#pragma once

#include <zorv/acp/acp_client/observer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr std::size_t kObserverFrameLimit = 65535;
inline constexpr std::size_t kObserverMergeLimit = 60000;
inline constexpr std::size_t kObserverQueueBudget = 4194304;
inline constexpr std::size_t kObserverElisionEnds = 3000;

// Text form: keys in field order, absent agentIndex/channelId/sessionId/turnId as null, an absent
// startedAt left out.
std::string observer_event_text(const ObserverEvent& event);
// Value form (inside a batch envelope): the same members, keys sorted.
platform::json::value observer_event_value(const ObserverEvent& event);
std::size_t serialized_event_len(const ObserverEvent& event);

// Shrinks the payload's longest strings (head and tail kept around an "…[elided N bytes]…" marker)
// until the record's text is at most 65535 bytes, else replaces the payload by
// {"elided": "<kind> payload too large", "originalBytes": n}.
void fit_observer_event(ObserverEvent& event);

// Kind "batch", payload {"events": [...]}, the other fields those of the last record.
ObserverEvent build_batch_envelope(const std::vector<ObserverEvent>& events);

struct ObserverChunkKey {
    std::optional<std::uint64_t> agent_index;
    std::string update_kind;
    std::optional<std::string> message_id;
    std::optional<std::string> channel_id;
    std::optional<std::string> session_id;
    std::optional<std::string> turn_id;
    friend bool operator==(const ObserverChunkKey&, const ObserverChunkKey&) = default;
};

struct ObserverPublishQueue {
    struct Pending {
        ObserverChunkKey key;
        ObserverEvent event;
        std::string text;
        std::size_t bytes = 0;
        std::uint64_t chunks = 1;
    };
    struct Ready {
        std::size_t size = 0;
        std::uint64_t chunks = 1;
        ObserverEvent event;
    };
    std::vector<Pending> pending;
    std::size_t pending_bytes = 0;
    std::deque<Ready> ready;
    std::size_t ready_bytes = 0;
    std::uint64_t total_dropped = 0;

    [[nodiscard]] bool empty() const { return pending.empty() && ready.empty(); }
};

void enqueue_for_publish(ObserverPublishQueue& queue, ObserverEvent event);
// The record of the next frame: one record as it is, or an envelope over several of one channel.
std::optional<ObserverEvent> next_publish_batch(ObserverPublishQueue& queue);

}  // namespace zorv::acp
