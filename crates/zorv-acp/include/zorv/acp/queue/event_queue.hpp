// The main loop's inbound event queue, keyed by conversation scope: admission into it under the
// per-scope and per-channel caps, batches for idle scopes, in-flight marks with deadlines, retry
// backoff, parked work of stopped turns and the messages withheld while a steer is pending.
// Owned by the main loop's task alone; no lock.
#pragma once

#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/queue_records.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorv::acp {

inline constexpr std::chrono::seconds kDefaultInFlightLimit{7300};
inline constexpr std::size_t kScopeQueueCap = 500;
inline constexpr std::size_t kChannelQueueCap = 500;
inline constexpr std::size_t kBatchLimit = 50;
inline constexpr std::uint32_t kMaxRetries = 10;
inline constexpr std::chrono::seconds kDeadlineExtensionBuffer{100};

// What admission hands over: the event, its channel, the author's key as hex, the rule's prompt tag
// and, for an edit whose original was fetched, that original.
struct AdmittedMessage {
    platform::nostr::Event event;
    platform::Uuid channel_id;
    std::string author;
    std::string rule_tag;
    std::optional<EditOriginal> edit_original;
};

// The result of admission into the queue, for the caller's reaction and steer attempt.
struct EnqueueOutcome {
    std::string author;
    std::string reaction_target;  // the edited original's id for an edit, else the event's own id
    platform::nostr::Event event;
    std::string rule_tag;
    SessionScope scope;
    bool queued = false;
};

// The event's reaction target: for an edit, the id of the original it edits; else its own id.
std::string reaction_target_of(const platform::nostr::Event& event);

struct UuidHash {
    std::size_t operator()(const platform::Uuid& id) const noexcept;
};

class EventQueue {
public:
    EventQueue(DedupMode dedup, platform::Clock& clock);

    // The limit of an in-flight mark; the main loop sets it right after creating the queue.
    std::chrono::seconds in_flight_limit = kDefaultInFlightLimit;

    EnqueueOutcome enqueue_inbound_event(AdmittedMessage message, const SessionScope& scope);
    bool push_event(QueuedEvent event);

    std::optional<QueueBatch> take_next_batch();
    bool expire_in_flight();
    bool mark_in_flight(const SessionScope& scope);
    void mark_complete(const SessionScope& scope);
    void mark_complete_conversation(const platform::Uuid& channel_id);
    // Ends an in-flight mark for a batch that was taken but never started; the scope's retry count and
    // backoff stay, so a batch that keeps failing still reaches the dead-letter limit.
    void release_in_flight(const SessionScope& scope);
    bool is_in_flight(const SessionScope& scope) const;
    // Whether any scope is in flight.
    bool has_in_flight() const { return !in_flight_.empty(); }
    void extend_in_flight_deadline(const SessionScope& scope, std::uint64_t seconds);
    bool has_queued_events(const SessionScope& scope) const;
    bool has_dispatchable_work() const;
    std::optional<platform::Clock::time_point> next_retry_deadline() const;
    // The main loop's periodic pass: elapsed backoffs go, then the retry count and steered flag of
    // scopes with nothing left (not in flight, nothing queued or parked, no backoff). Withheld lists
    // stay.
    void housekeep();

    std::optional<QueueBatch> requeue_failed_batch(QueueBatch batch);
    // A batch whose prompt the agent refused outright, which no retry of it can change. A lone
    // event is handed back to be dead-lettered. Of several, the largest goes back first and is
    // taken alone by the next batch, the others after it; no backoff, no retry counted: each
    // refusal settles one event or splits the batch further.
    std::optional<QueueBatch> split_refused_batch(QueueBatch batch);
    void requeue_preserve(QueueBatch batch);
    void park_batch_events(QueueBatch batch, bool steered);
    bool withhold_queued_event(const SessionScope& scope, std::string_view event_id);
    bool is_withheld(const SessionScope& scope, std::string_view event_id) const;
    // Takes a withheld message out of the queue: its steer was confirmed, or its turn ended first.
    std::optional<QueuedEvent> take_withheld_event(const SessionScope& scope, std::string_view event_id);
    void release_native_steer(const SessionScope& scope, std::string_view event_id);
    // Messages steered into a turn that ended without answering them: back at the front of their
    // scope's queue, for the conversation's next turn.
    void requeue_unanswered_steers(const SessionScope& scope, std::vector<QueuedEvent> events);
    bool remove_queued_event(const SessionScope& scope, std::string_view event_id);
    std::vector<std::string> purge_channel(const platform::Uuid& channel_id);

    void enforce_channel_cap(const platform::Uuid& channel_id);

    // Read-only views for the dispatcher, the main loop and tests.
    DedupMode dedup_mode() const { return dedup_; }
    platform::Clock& clock() const { return *clock_; }
    std::size_t queued_count(const SessionScope& scope) const;
    // The number of scopes with waiting events.
    std::size_t waiting_scope_count() const { return queues_.size(); }
    const std::deque<QueuedEvent>* queue_of(const SessionScope& scope) const;
    const std::vector<QueuedEvent>* withheld_of(const SessionScope& scope) const;
    const std::vector<BatchEntry>* parked_of(const SessionScope& scope) const;
    std::optional<platform::Clock::time_point> in_flight_deadline(const SessionScope& scope) const;
    std::optional<platform::Clock::time_point> retry_deadline(const SessionScope& scope) const;
    std::optional<std::uint32_t> retry_attempts(const SessionScope& scope) const;
    std::optional<bool> parked_steered(const SessionScope& scope) const;
    std::size_t channel_count(const platform::Uuid& channel_id) const;

private:
    void add_to_channel(const SessionScope& scope, std::size_t n);
    void remove_from_channel(const SessionScope& scope, std::size_t n);
    // Accounts for `n` events just taken from the queue at `it`, dropping the queue when it is empty.
    void removed_from(ScopeMap<std::deque<QueuedEvent>>::iterator it, std::size_t n);
    // Brings the scope's entry in the index of queue fronts up to date with its queue.
    void reindex(const SessionScope& scope);
    void return_to_front(const SessionScope& scope, std::vector<QueuedEvent> entries, std::string_view overflow_message);
    void expiry_sweep();
    void recover_withheld_steers(const SessionScope& scope);
    bool eligible(const SessionScope& scope, platform::Clock::time_point now) const;
    void mark_taken(const SessionScope& scope, std::uint64_t count);

    DedupMode dedup_;
    platform::Clock* clock_;
    ScopeMap<std::deque<QueuedEvent>> queues_;
    ScopeSet in_flight_;
    ScopeMap<platform::Clock::time_point> in_flight_deadlines_;
    ScopeMap<std::uint64_t> dispatched_counts_;
    ScopeMap<platform::Clock::time_point> retry_deadlines_;
    ScopeMap<std::uint32_t> retry_attempts_;
    ScopeMap<std::vector<BatchEntry>> parked_;
    ScopeMap<bool> parked_steered_;
    ScopeMap<std::vector<QueuedEvent>> withheld_;
    // Scopes whose next batch takes its first event alone.
    ScopeSet solo_front_;
    // Per channel: its scopes with a waiting queue and the sum of their lengths, so the channel cap
    // looks only at the channel's own scopes.
    struct ChannelIndex {
        std::size_t count = 0;
        ScopeSet scopes;
    };
    std::unordered_map<platform::Uuid, ChannelIndex, UuidHash> channels_;
    // Every waiting queue by the enqueue instant of its front, so the next batch is found without
    // visiting every scope.
    struct FrontKey {
        platform::Clock::time_point at;
        std::uint64_t seq = 0;
        friend auto operator<=>(const FrontKey&, const FrontKey&) = default;
    };
    std::map<FrontKey, SessionScope> fronts_;
    ScopeMap<FrontKey> front_keys_;
    std::uint64_t next_front_seq_ = 0;
};

EventQueue new_event_queue(DedupMode dedup, platform::Clock& clock = platform::system_clock());

// The backoff of failed attempt `attempt` (1-based): 5 s doubled per attempt, at most 300 s, times a
// jitter in [0.8, 0.9) from the wall clock's sub-second nanoseconds.
double retry_delay_secs(std::uint32_t attempt, platform::Clock::wall_time_point wall_now);

}  // namespace zorv::acp
