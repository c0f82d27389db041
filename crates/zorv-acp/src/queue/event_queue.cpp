// Admission into the event queue, its caps, batches and in-flight marks.
#include <zorv/acp/queue/event_queue.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace zorv::acp {

namespace {

constexpr std::string_view kEventQueueTarget = "zorv_acp::queue";

// Moves the event fields into a batch entry. The scope and channel id are dropped because the
// batch carries them.
BatchEntry to_entry(QueuedEvent&& e) {
    return BatchEntry{std::move(e.event), std::move(e.rule_tag), std::move(e.edit_original), e.enqueued_at};
}

}  // namespace

// Hashes the raw UUID bytes viewed as characters, so equal byte arrays always hash alike.
std::size_t UuidHash::operator()(const platform::Uuid& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

// For an edit, the target is the edited event's id; otherwise it is the event's own id in hex.
std::string reaction_target_of(const platform::nostr::Event& event) {
    if (auto target = edit_target_id(event)) return *target;
    return event.id.to_hex();
}

// Stores the clock by address, so the clock must outlive the queue.
EventQueue::EventQueue(DedupMode dedup, platform::Clock& clock) : dedup_(dedup), clock_(&clock) {}

EventQueue new_event_queue(DedupMode dedup, platform::Clock& clock) { return EventQueue(dedup, clock); }

void EventQueue::add_to_channel(const SessionScope& scope, std::size_t n) {
    auto& index = channels_[scope_channel(scope)];
    index.count += n;
    index.scopes.insert(scope);
}

// Saturating subtract, e.g. count 2 minus 3 gives 0. The scope stays in the channel's set while
// queues_ still has an entry for it. The channel entry goes once its set is empty, which is why
// removed_from erases empty queues before calling this.
void EventQueue::remove_from_channel(const SessionScope& scope, std::size_t n) {
    auto it = channels_.find(scope_channel(scope));
    if (it == channels_.end()) return;
    it->second.count -= std::min(n, it->second.count);
    if (!queues_.contains(scope)) it->second.scopes.erase(scope);
    if (it->second.scopes.empty()) channels_.erase(it);
}

// Order matters: the emptied deque is erased first so remove_from_channel can drop the scope, and
// then reindex removes its front key.
void EventQueue::removed_from(ScopeMap<std::deque<QueuedEvent>>::iterator it, std::size_t n) {
    SessionScope scope = it->first;
    if (it->second.empty()) queues_.erase(it);
    remove_from_channel(scope, n);
    reindex(scope);
}

// fronts_ orders scopes by (front enqueued_at, sequence), one key per scope. A front whose time
// did not change keeps its key and sequence number. A changed front gets a fresh key with a new
// sequence number, so it sorts after other scopes with the same time. A scope with nothing queued
// gets no key.
void EventQueue::reindex(const SessionScope& scope) {
    auto q = queues_.find(scope);
    const bool waiting = q != queues_.end() && !q->second.empty();
    auto key = front_keys_.find(scope);
    if (key != front_keys_.end()) {
        if (waiting && key->second.at == q->second.front().enqueued_at) return;
        fronts_.erase(key->second);
        front_keys_.erase(key);
    }
    if (!waiting) return;
    const FrontKey fresh{q->second.front().enqueued_at, next_front_seq_++};
    fronts_.emplace(fresh, scope);
    front_keys_.emplace(scope, fresh);
}

// The reaction target and a copy of the event are taken before the event is moved into the queue.
// The outcome's queued is false when drop mode rejects the event.
EnqueueOutcome EventQueue::enqueue_inbound_event(AdmittedMessage message, const SessionScope& scope) {
    EnqueueOutcome out;
    out.author = std::move(message.author);
    out.reaction_target = reaction_target_of(message.event);
    out.event = message.event;
    out.rule_tag = message.rule_tag;
    out.scope = scope;
    QueuedEvent queued{std::move(message.event), std::move(message.rule_tag), std::move(message.edit_original), scope,
                       clock_->now(), message.channel_id};
    out.queued = push_event(std::move(queued));
    ZORV_DEBUG(kEventQueueTarget, "message queued", {"channel_id", scope_channel(scope).to_string()}, {"scope", session_key_text(scope)},
               {"event_id", out.event.id.to_hex()}, {"queued", out.queued});
    return out;
}

// In drop mode an event for an in-flight scope is rejected outright. At the per-scope cap the
// oldest event is dropped before appending, so the size stays at the cap. The channel-wide cap is
// enforced last, and it may drop from any scope of the channel.
bool EventQueue::push_event(QueuedEvent event) {
    const SessionScope scope = event.scope;
    const std::string channel = event.channel_id.to_string();
    if (dedup_ == DedupMode::Drop && in_flight_.contains(scope)) {
        ZORV_INFO(kEventQueueTarget, "dropping event for in-flight scope (drop mode)", {"channel_id", channel},
                  {"scope", session_key_text(scope)}, {"event_id", event.event.id.to_hex()});
        return false;
    }
    auto& queue = queues_[scope];
    if (queue.size() >= kScopeQueueCap) {
        const std::string dropped = queue.front().event.id.to_hex();
        queue.pop_front();
        remove_from_channel(scope, 1);
        ZORV_WARN(kEventQueueTarget, "per-scope queue depth cap reached — dropped oldest event", {"channel_id", channel},
                  {"scope", session_key_text(scope)}, {"limit", kScopeQueueCap}, {"event_id", dropped});
    }
    // Copied first because the event is moved into the deque on the next line.
    const platform::Uuid channel_id = event.channel_id;
    queue.push_back(std::move(event));
    add_to_channel(scope, 1);
    reindex(scope);
    enforce_channel_cap(channel_id);
    return true;
}

// While the channel's total exceeds the cap, it drops the front of whichever of its scopes holds
// the oldest front. On equal times the scope found first in the set wins. It stops when the
// channel entry is gone or no scope has events left.
void EventQueue::enforce_channel_cap(const platform::Uuid& channel_id) {
    for (;;) {
        auto index = channels_.find(channel_id);
        if (index == channels_.end() || index->second.count <= kChannelQueueCap) return;
        ScopeMap<std::deque<QueuedEvent>>::iterator oldest = queues_.end();
        for (const auto& scope : index->second.scopes) {
            auto it = queues_.find(scope);
            if (it == queues_.end() || it->second.empty()) continue;
            if (oldest == queues_.end() || it->second.front().enqueued_at < oldest->second.front().enqueued_at)
                oldest = it;
        }
        if (oldest == queues_.end()) return;
        const std::string dropped = oldest->second.front().event.id.to_hex();
        oldest->second.pop_front();
        removed_from(oldest, 1);
        ZORV_WARN(kEventQueueTarget, "aggregate per-channel queue cap reached — dropped oldest event",
                  {"channel_id", channel_id.to_string()}, {"limit", kChannelQueueCap}, {"event_id", dropped});
    }
}

// Returned entries go ahead of what is queued, in their given order. Overflow is cut from the
// back, so the newest queued events are dropped. Example: cap 5, 3 queued, 4 returned gives 7, and
// the last 2 of the original 3 are dropped.
void EventQueue::return_to_front(const SessionScope& scope, std::vector<QueuedEvent> entries,
                                 std::string_view overflow_message) {
    if (entries.empty()) return;
    auto& queue = queues_[scope];
    const std::size_t n = entries.size();
    queue.insert(queue.begin(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    add_to_channel(scope, n);
    const std::string channel = scope_channel(scope).to_string();
    while (queue.size() > kScopeQueueCap) {
        const std::string dropped = queue.back().event.id.to_hex();
        queue.pop_back();
        remove_from_channel(scope, 1);
        ZORV_WARN(kEventQueueTarget, overflow_message, {"channel_id", channel}, {"scope", session_key_text(scope)},
                  {"limit", kScopeQueueCap}, {"event_id", dropped});
    }
    reindex(scope);
    enforce_channel_cap(scope_channel(scope));
}

// Withheld steer events are moved back to the front of the scope's queue, and the withheld entry
// is removed.
void EventQueue::recover_withheld_steers(const SessionScope& scope) {
    auto it = withheld_.find(scope);
    if (it == withheld_.end()) return;
    std::vector<QueuedEvent> events = std::move(it->second);
    withheld_.erase(it);
    const std::size_t recovered = events.size();
    return_to_front(scope, std::move(events), "withheld-steer recovery overflow — dropped newest event to enforce cap");
    ZORV_WARN(kEventQueueTarget,
              "in-flight expiry recovered withheld steer event(s) — steer ack never arrived; normal dispatch will deliver",
              {"channel_id", scope_channel(scope).to_string()}, {"scope", session_key_text(scope)},
              {"recovered", recovered});
}

// Expired scopes are gathered first because releasing them erases from in_flight_deadlines_ while
// it is being scanned. Release clears the in-flight mark, deadline and dispatched count but leaves
// retry state alone. The dispatched count is logged as lost.
void EventQueue::expiry_sweep() {
    const auto now = clock_->now();
    std::vector<SessionScope> expired;
    for (const auto& [scope, deadline] : in_flight_deadlines_)
        if (deadline <= now) expired.push_back(scope);
    for (const auto& scope : expired) {
        std::uint64_t lost = 0;
        if (auto it = dispatched_counts_.find(scope); it != dispatched_counts_.end()) {
            lost = it->second;
            dispatched_counts_.erase(it);
        }
        ZORV_ERROR(kEventQueueTarget,
                   fmt::format("BUG: in-flight scope expired without mark_complete — auto-releasing; {} dispatched "
                               "event(s) orphaned",
                               lost),
                   {"channel_id", scope_channel(scope).to_string()}, {"scope", session_key_text(scope)},
                   {"lost_events", lost}, {"deadline_secs", static_cast<std::uint64_t>(in_flight_limit.count())});
        in_flight_.erase(scope);
        in_flight_deadlines_.erase(scope);
        recover_withheld_steers(scope);
    }
}

// A scope is eligible when it is not in flight and has no retry deadline, or that deadline has
// passed.
bool EventQueue::eligible(const SessionScope& scope, platform::Clock::time_point now) const {
    if (in_flight_.contains(scope)) return false;
    auto retry = retry_deadlines_.find(scope);
    return retry == retry_deadlines_.end() || retry->second <= now;
}

void EventQueue::mark_taken(const SessionScope& scope, std::uint64_t count) {
    in_flight_.insert(scope);
    in_flight_deadlines_[scope] = clock_->now() + in_flight_limit;
    dispatched_counts_[scope] = count;
}

// expiry_sweep runs first so expired scopes can be picked now. fronts_ order makes the first
// eligible scope the one with the oldest queued front.
std::optional<QueueBatch> EventQueue::take_next_batch() {
    expiry_sweep();
    const auto now = clock_->now();
    auto chosen = queues_.end();
    for (const auto& [key, scope] : fronts_) {
        if (!eligible(scope, now)) continue;
        chosen = queues_.find(scope);
        break;
    }
    if (chosen != queues_.end()) {
        QueueBatch batch;
        batch.scope = chosen->first;
        batch.channel_id = scope_channel(batch.scope);
        auto& queue = chosen->second;
        // A solo_front_ flag limits the batch to one event and is consumed. Otherwise up to
        // kBatchLimit are taken. Example: 3 queued with the flag set gives 1 taken and 2 left.
        const std::size_t n = std::min(queue.size(), solo_front_.erase(batch.scope) > 0 ? std::size_t{1} : kBatchLimit);
        batch.events.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch.events.push_back(to_entry(std::move(queue.front())));
            queue.pop_front();
        }
        // A stable sort keeps queue order among events with equal created_at.
        std::stable_sort(batch.events.begin(), batch.events.end(),
                         [](const BatchEntry& a, const BatchEntry& b) { return a.event.created_at < b.event.created_at; });
        removed_from(chosen, n);
        mark_taken(batch.scope, n);
        if (auto p = parked_.find(batch.scope); p != parked_.end()) {
            batch.parked = std::move(p->second);
            parked_.erase(p);
        }
        auto flag = parked_steered_.find(batch.scope);
        if (flag != parked_steered_.end()) {
            // The steered flag is always cleared, but it is copied only when parked entries
            // actually came with this batch.
            if (!batch.parked.empty()) batch.steered = flag->second;
            parked_steered_.erase(flag);
        }
        return batch;
    }
    // Fallback when no queued scope is eligible: a parked-only scope that is not in flight is
    // dispatched. Retry deadlines are not checked on this path, and the steered flag is applied
    // unconditionally.
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if (in_flight_.contains(it->first)) continue;
        QueueBatch batch;
        batch.scope = it->first;
        batch.channel_id = scope_channel(batch.scope);
        batch.events = std::move(it->second);
        parked_.erase(it);
        if (auto flag = parked_steered_.find(batch.scope); flag != parked_steered_.end()) {
            batch.steered = flag->second;
            parked_steered_.erase(flag);
        }
        mark_taken(batch.scope, batch.events.size());
        return batch;
    }
    return std::nullopt;
}

// Runs the sweep and reports whether take_next_batch would now find something. Withheld events are
// not counted.
bool EventQueue::expire_in_flight() {
    expiry_sweep();
    const auto now = clock_->now();
    for (const auto& [key, scope] : fronts_)
        if (eligible(scope, now)) return true;
    for (const auto& [scope, entries] : parked_)
        if (!in_flight_.contains(scope)) return true;
    return false;
}

// Reserves a scope with a zero dispatched count, and fails if it is already in flight.
bool EventQueue::mark_in_flight(const SessionScope& scope) {
    if (in_flight_.contains(scope)) return false;
    mark_taken(scope, 0);
    return true;
}

// Only the in-flight mark, deadline and dispatched count go. Retry, parked and withheld state stay
// as they are.
void EventQueue::release_in_flight(const SessionScope& scope) {
    in_flight_.erase(scope);
    in_flight_deadlines_.erase(scope);
    dispatched_counts_.erase(scope);
}

// Retry attempts are reset only when there is no retry deadline or it has already passed. A
// deadline still in the future keeps both the deadline and the attempt count.
void EventQueue::mark_complete(const SessionScope& scope) {
    release_in_flight(scope);
    if (auto retry = retry_deadlines_.find(scope); retry != retry_deadlines_.end()) {
        if (retry->second <= clock_->now()) {
            retry_deadlines_.erase(retry);
            retry_attempts_.erase(scope);
        }
    } else {
        retry_attempts_.erase(scope);
    }
}

void EventQueue::mark_complete_conversation(const platform::Uuid& channel_id) {
    mark_complete(ConversationScope{channel_id});
}

bool EventQueue::is_in_flight(const SessionScope& scope) const { return in_flight_.contains(scope); }

// Applies only to scopes in flight, and only ever moves the deadline later. Example: now 100 s, 60
// s requested, so the new deadline is 160 s plus the buffer, applied only if that is past the
// current deadline. A later_by failure leaves it unchanged.
void EventQueue::extend_in_flight_deadline(const SessionScope& scope, std::uint64_t seconds) {
    auto it = in_flight_deadlines_.find(scope);
    if (it == in_flight_deadlines_.end()) return;
    auto extended = platform::later_by(clock_->now(), std::chrono::seconds(seconds) + kDeadlineExtensionBuffer);
    if (!extended || *extended <= it->second) return;
    ZORV_INFO(kEventQueueTarget,
              fmt::format("extending in-flight deadline by {}s + {}s buffer", seconds, kDeadlineExtensionBuffer.count()),
              {"channel_id", scope_channel(scope).to_string()}, {"scope", session_key_text(scope)});
    it->second = *extended;
}

// Counts queued and parked events only. Withheld events and the in-flight state are ignored.
bool EventQueue::has_queued_events(const SessionScope& scope) const {
    auto q = queues_.find(scope);
    if (q != queues_.end() && !q->second.empty()) return true;
    auto p = parked_.find(scope);
    return p != parked_.end() && !p->second.empty();
}

// Unlike take_next_batch, this also counts withheld events for scopes that are not in flight.
bool EventQueue::has_dispatchable_work() const {
    for (const auto& [scope, queue] : queues_)
        if (!queue.empty() && !in_flight_.contains(scope)) return true;
    for (const auto& [scope, entries] : parked_)
        if (!in_flight_.contains(scope)) return true;
    for (const auto& [scope, events] : withheld_)
        if (!events.empty() && !in_flight_.contains(scope)) return true;
    return false;
}

// Considers only scopes that still have queued events and are not in flight. Returns nullopt when
// none qualify.
std::optional<platform::Clock::time_point> EventQueue::next_retry_deadline() const {
    std::optional<platform::Clock::time_point> earliest;
    for (const auto& [scope, deadline] : retry_deadlines_) {
        if (in_flight_.contains(scope)) continue;
        auto q = queues_.find(scope);
        if (q == queues_.end() || q->second.empty()) continue;
        if (!earliest || deadline < *earliest) earliest = deadline;
    }
    return earliest;
}

// Expired retry deadlines go first so the idle test below sees them as gone. Then retry counts and
// steered flags of fully idle scopes are dropped, and solo flags of scopes with no queue.
void EventQueue::housekeep() {
    const auto now = clock_->now();
    std::erase_if(retry_deadlines_, [&](const auto& kv) { return kv.second <= now; });
    auto idle = [&](const SessionScope& scope) {
        return !in_flight_.contains(scope) && !queues_.contains(scope) && !parked_.contains(scope) &&
               !retry_deadlines_.contains(scope);
    };
    std::erase_if(retry_attempts_, [&](const auto& kv) { return idle(kv.first); });
    std::erase_if(parked_steered_, [&](const auto& kv) { return idle(kv.first); });
    std::erase_if(solo_front_, [&](const SessionScope& scope) { return !queues_.contains(scope); });
}

std::size_t EventQueue::queued_count(const SessionScope& scope) const {
    auto it = queues_.find(scope);
    return it == queues_.end() ? 0 : it->second.size();
}

// Null when the scope has no queue. Otherwise the pointer is into the queue's own map.
const std::deque<QueuedEvent>* EventQueue::queue_of(const SessionScope& scope) const {
    auto it = queues_.find(scope);
    return it == queues_.end() ? nullptr : &it->second;
}

const std::vector<QueuedEvent>* EventQueue::withheld_of(const SessionScope& scope) const {
    auto it = withheld_.find(scope);
    return it == withheld_.end() ? nullptr : &it->second;
}

// Null when nothing is parked for the scope. take_next_batch moves parked entries out and erases
// them.
const std::vector<BatchEntry>* EventQueue::parked_of(const SessionScope& scope) const {
    auto it = parked_.find(scope);
    return it == parked_.end() ? nullptr : &it->second;
}

std::optional<platform::Clock::time_point> EventQueue::in_flight_deadline(const SessionScope& scope) const {
    auto it = in_flight_deadlines_.find(scope);
    if (it == in_flight_deadlines_.end()) return std::nullopt;
    return it->second;
}

std::optional<platform::Clock::time_point> EventQueue::retry_deadline(const SessionScope& scope) const {
    auto it = retry_deadlines_.find(scope);
    if (it == retry_deadlines_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> EventQueue::retry_attempts(const SessionScope& scope) const {
    auto it = retry_attempts_.find(scope);
    if (it == retry_attempts_.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> EventQueue::parked_steered(const SessionScope& scope) const {
    auto it = parked_steered_.find(scope);
    if (it == parked_steered_.end()) return std::nullopt;
    return it->second;
}

std::size_t EventQueue::channel_count(const platform::Uuid& channel_id) const {
    auto it = channels_.find(channel_id);
    return it == channels_.end() ? 0 : it->second.count;
}

}  // namespace zorv::acp
