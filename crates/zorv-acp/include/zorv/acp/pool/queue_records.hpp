// The event queue's records: a waiting event, the batch of events one turn answers, an event's
// thread position, and the signal that stops or redirects a running turn; and the queue itself.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/queue_signal.hpp>

#include <zorv/acp/config/cli_enums.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

// An event's thread position: `p` tag values in tag order (as written, duplicates kept), and the
// thread root and replied-to ids as 64 lower-case hex characters.
struct ThreadRef {
    std::vector<std::string> mentions;
    std::optional<std::string> root;
    std::optional<std::string> parent;
    friend bool operator==(const ThreadRef&, const ThreadRef&) = default;
};

// The verified original of an edit: its id (64 lower-case hex) and its thread position.
struct EditOriginal {
    std::string id;
    ThreadRef thread_ref;
    friend bool operator==(const EditOriginal&, const EditOriginal&) = default;
};

// One admitted message waiting for a turn.
struct QueuedEvent {
    platform::nostr::Event event;
    std::string rule_tag;
    std::optional<EditOriginal> edit_original;
    SessionScope scope;
    platform::Clock::time_point enqueued_at{};
    platform::Uuid channel_id;
};

// One event inside a batch; the batch carries scope and channel once.
struct BatchEntry {
    platform::nostr::Event event;
    std::string rule_tag;
    std::optional<EditOriginal> edit_original;
    platform::Clock::time_point enqueued_at{};
};

// The events one turn answers, with the parked work of an earlier stopped turn of the scope.
// `steered` is the steer mark: none while undecided, true after a steer, false after an interrupt
// or a model switch.
struct QueueBatch {
    std::vector<BatchEntry> events;
    std::vector<BatchEntry> parked;
    SessionScope scope;
    platform::Uuid channel_id;
    std::optional<bool> steered;
};

// The events' ids joined with commas, for the records that say where messages went.
std::string joined_event_ids(const std::vector<BatchEntry>& entries);
std::string joined_event_ids(const std::vector<QueuedEvent>& events);

// The edited event's id (64 lower-case hex) of an edit (kind 40003): the first `e` tag whose value
// is an event id. None for other kinds.
std::optional<std::string> edit_target_id(const platform::nostr::Event& event);
// Mentions from the event's `p` tags; root and parent from its NIP-10 markers, only when it has a
// "reply" marker.
ThreadRef event_thread_ref(const platform::nostr::Event& event);
// An edit takes its original's position, or keeps only its own mentions when the original is
// unknown; any other event reads its own tags.
ThreadRef resolve_thread_ref(const platform::nostr::Event& event, const std::optional<EditOriginal>& original);

// Readers of a relay event as JSON (any shape; none or false when it is not one).
// The value of the first tag named `name` whose value is a string; it points into `event`.
std::optional<std::string_view> json_tag_value(const platform::json::value& event, std::string_view name);
// A ["zorv-visibility", "unlisted"] tag is present.
bool is_unlisted_channel(const platform::json::value& event);

}  // namespace zorv::acp
