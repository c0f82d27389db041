// How taken events come back to the queue or leave it for good: failed batches behind a backoff,
// batches put back unstarted, parked work of stopped turns, steered messages, and a channel's purge.
#include <zorv/acp/queue/event_queue.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace zorv::acp {

namespace {

constexpr std::string_view kRequeueTarget = "zorv_acp::queue";

std::vector<QueuedEvent> to_queued(std::vector<BatchEntry>&& entries, const SessionScope& scope,
                                   const platform::Uuid& channel_id) {
    std::vector<QueuedEvent> out;
    out.reserve(entries.size());
    for (auto& e : entries)
        out.push_back(QueuedEvent{std::move(e.event), std::move(e.rule_tag), std::move(e.edit_original), scope,
                                  e.enqueued_at, channel_id});
    return out;
}

}  // namespace

// Backoff grows by doubling from 5 seconds, with the doubling count capped at 6 and the result
// capped at 300: attempt 0 or 1 gives 5, attempt 3 gives 20, and attempt 7 or later gives 320,
// which is cut to 300. The base is then scaled by a jitter factor.
double retry_delay_secs(std::uint32_t attempt, platform::Clock::wall_time_point wall_now) {
    const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 6);
    const double base = std::min(5.0 * static_cast<double>(1u << doublings), 300.0);
    // A wall clock before the epoch keeps the fixed factor 0.8. Otherwise the factor starts at 0.8
    // and grows with the sub-second nanoseconds of the wall time, so retries of different scopes
    // spread apart.
    double jitter = 0.8;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now.time_since_epoch()).count();
    if (since_epoch >= 0) jitter = 0.8 + 0.4 * static_cast<double>(since_epoch % 1'000'000'000) / 4294967295.0;
    return base * jitter;
}

// Attempts are counted per scope, not per batch, so failures of successive batches of one scope
// add up. Returning the batch means it has been given up and its counters dropped. Returning
// nullopt means the queue has taken its entries back behind a deadline.
std::optional<QueueBatch> EventQueue::requeue_failed_batch(QueueBatch batch) {
    const std::string channel = batch.channel_id.to_string();
    const std::uint32_t attempt = ++retry_attempts_[batch.scope];
    const std::size_t events = batch.events.size();
    if (attempt > kMaxRetries) {
        ZORV_ERROR(kRequeueTarget, fmt::format("dead-lettering batch after {} retries — discarding {} events", kMaxRetries, events),
                   {"channel_id", channel}, {"attempt", attempt}, {"events", events},
                   {"event_ids", joined_event_ids(batch.events)}, {"parked_ids", joined_event_ids(batch.parked)});
        retry_attempts_.erase(batch.scope);
        retry_deadlines_.erase(batch.scope);
        return batch;
    }
    // The interrupted work the batch carried went unanswered too: it waits out the backoff with the
    // events, ahead of them, as messages to answer.
    std::vector<BatchEntry> all = std::move(batch.parked);
    all.insert(all.end(), std::make_move_iterator(batch.events.begin()), std::make_move_iterator(batch.events.end()));
    const double delay = retry_delay_secs(attempt, clock_->wall_now());
    ZORV_WARN(kRequeueTarget, "requeueing failed batch with backoff", {"channel_id", channel}, {"attempt", attempt},
              {"max", kMaxRetries}, {"delay_secs", delay}, {"events", all.size()}, {"event_ids", joined_event_ids(all)});
    return_to_front(batch.scope, to_queued(std::move(all), batch.scope, batch.channel_id),
                    "requeue overflow — dropped oldest event to enforce cap");
    // The jitter above reads the wall clock, but the deadline is set on clock_->now(). The
    // fractional seconds are rounded to the clock's own duration, so a delay of 4.5 s becomes 4.5
    // s of that clock's ticks.
    retry_deadlines_[batch.scope] =
        clock_->now() + std::chrono::round<platform::Clock::duration>(std::chrono::duration<double>(delay));
    return std::nullopt;
}

// Parked entries lose their parked role here and become plain queued events, and any steered flag
// is dropped. With zero or one entry nothing can be split, so the batch comes back holding that
// entry, if any, as its events.
std::optional<QueueBatch> EventQueue::split_refused_batch(QueueBatch batch) {
    std::vector<BatchEntry> all = std::move(batch.parked);
    all.insert(all.end(), std::make_move_iterator(batch.events.begin()), std::make_move_iterator(batch.events.end()));
    batch.parked.clear();
    batch.events.clear();
    batch.steered.reset();
    if (all.size() <= 1) {
        batch.events = std::move(all);
        return batch;
    }
    // Only the largest entry moves; std::rotate keeps the rest in order. For contents of 10, 50
    // and 20 bytes, [a, b, c] becomes [b, a, c]. On a tie, max_element keeps the first of the
    // largest.
    const auto largest = std::ranges::max_element(
        all, [](const BatchEntry& a, const BatchEntry& b) { return a.event.content.size() < b.event.content.size(); });
    std::rotate(all.begin(), largest, largest + 1);
    ZORV_WARN(kRequeueTarget, "agent refused the prompt — retrying its largest event alone",
              {"channel_id", batch.channel_id.to_string()}, {"events", all.size()}, {"event_id", all.front().event.id.to_hex()});
    return_to_front(batch.scope, to_queued(std::move(all), batch.scope, batch.channel_id),
                    "refused-batch requeue overflow — dropped newest event to enforce cap");
    // The scope is recorded in solo_front_, which the log above describes as retrying the front
    // event alone. purge_channel clears this mark with the rest of the channel's state.
    solo_front_.insert(batch.scope);
    return std::nullopt;
}

// Parked entries carried by the batch were taken before the scope's current parked list, so they
// go ahead of it. The steered flag is copied only when the batch carried parked entries and a flag
// was set. Otherwise the scope's existing flag is kept.
void EventQueue::requeue_preserve(QueueBatch batch) {
    ZORV_DEBUG(kRequeueTarget, "batch back in the queue unstarted", {"channel_id", batch.channel_id.to_string()},
               {"event_ids", joined_event_ids(batch.events)}, {"parked_ids", joined_event_ids(batch.parked)});
    if (!batch.parked.empty()) {
        auto& parked = parked_[batch.scope];
        std::vector<BatchEntry> merged = std::move(batch.parked);
        merged.insert(merged.end(), std::make_move_iterator(parked.begin()), std::make_move_iterator(parked.end()));
        parked = std::move(merged);
        if (batch.steered) parked_steered_[batch.scope] = *batch.steered;
    }
    return_to_front(batch.scope, to_queued(std::move(batch.events), batch.scope, batch.channel_id),
                    "requeue_preserve overflow — dropped newest event to enforce cap");
}

// Unlike requeue_preserve, this appends after whatever is already parked. The batch's parked
// entries go before its events, and the steered flag overwrites the scope's previous flag.
void EventQueue::park_batch_events(QueueBatch batch, bool steered) {
    ZORV_DEBUG(kRequeueTarget, "batch parked as interrupted work", {"channel_id", batch.channel_id.to_string()},
               {"event_ids", joined_event_ids(batch.events)}, {"parked_ids", joined_event_ids(batch.parked)});
    auto& parked = parked_[batch.scope];
    parked.insert(parked.end(), std::make_move_iterator(batch.parked.begin()), std::make_move_iterator(batch.parked.end()));
    parked.insert(parked.end(), std::make_move_iterator(batch.events.begin()), std::make_move_iterator(batch.events.end()));
    parked_steered_[batch.scope] = steered;
}

// Only the first event with a matching hex id moves from the queue to withheld_. It returns false
// when the scope has no queue or no queued event has that id.
bool EventQueue::withhold_queued_event(const SessionScope& scope, std::string_view event_id) {
    auto it = queues_.find(scope);
    if (it == queues_.end()) return false;
    auto& queue = it->second;
    auto found = std::find_if(queue.begin(), queue.end(), [&](const QueuedEvent& e) { return e.event.id.to_hex() == event_id; });
    if (found == queue.end()) return false;
    QueuedEvent event = std::move(*found);
    queue.erase(found);
    // The count removed is reported through removed_from, as remove_queued_event also does after
    // erasing from a queue.
    removed_from(it, 1);
    withheld_[scope].push_back(std::move(event));
    return true;
}

bool EventQueue::is_withheld(const SessionScope& scope, std::string_view event_id) const {
    auto it = withheld_.find(scope);
    return it != withheld_.end() &&
           std::ranges::any_of(it->second, [&](const QueuedEvent& e) { return e.event.id.to_hex() == event_id; });
}

std::optional<QueuedEvent> EventQueue::take_withheld_event(const SessionScope& scope, std::string_view event_id) {
    auto it = withheld_.find(scope);
    if (it == withheld_.end()) return std::nullopt;
    auto& list = it->second;
    auto found = std::ranges::find_if(list, [&](const QueuedEvent& e) { return e.event.id.to_hex() == event_id; });
    if (found == list.end()) return std::nullopt;
    QueuedEvent event = std::move(*found);
    list.erase(found);
    // An emptied list is erased, keeping withheld_ free of empty entries. release_native_steer and
    // remove_queued_event do the same.
    if (list.empty()) withheld_.erase(it);
    return event;
}

void EventQueue::requeue_unanswered_steers(const SessionScope& scope, std::vector<QueuedEvent> events) {
    // An empty list returns before logging, so no log line appears with no ids.
    if (events.empty()) return;
    std::string ids;
    for (const auto& e : events) ids += (ids.empty() ? "" : ",") + e.event.id.to_hex();
    ZORV_INFO(kRequeueTarget, "steered message(s) go back to the queue: their turn ended without answering them",
              {"channel_id", scope_channel(scope).to_string()}, {"scope", session_key_text(scope)},
              {"steered", events.size()}, {"event_ids", ids});
    return_to_front(scope, std::move(events), "unanswered-steer requeue overflow — dropped newest event to enforce cap");
}

// The message goes back to the front of its scope's queue. This is a no-op when the event is not
// withheld.
void EventQueue::release_native_steer(const SessionScope& scope, std::string_view event_id) {
    auto it = withheld_.find(scope);
    if (it == withheld_.end()) return;
    auto& list = it->second;
    auto found = std::find_if(list.begin(), list.end(), [&](const QueuedEvent& e) { return e.event.id.to_hex() == event_id; });
    if (found == list.end()) return;
    std::vector<QueuedEvent> back;
    back.push_back(std::move(*found));
    list.erase(found);
    if (list.empty()) withheld_.erase(it);
    return_to_front(scope, std::move(back), "release_native_steer overflow — dropped newest event to enforce cap");
}

// Every match is removed from both withheld_ and the queue, not just the first. Parked entries are
// not searched. The result is true if either place held the id.
bool EventQueue::remove_queued_event(const SessionScope& scope, std::string_view event_id) {
    auto matches = [&](const QueuedEvent& e) { return e.event.id.to_hex() == event_id; };
    bool found = false;
    if (auto it = withheld_.find(scope); it != withheld_.end()) {
        found = std::erase_if(it->second, matches) > 0;
        // This runs even when nothing matched, which is harmless because the list can only be
        // empty if it was already empty.
        if (it->second.empty()) withheld_.erase(it);
    }
    if (auto it = queues_.find(scope); it != queues_.end()) {
        const std::size_t n = std::erase_if(it->second, matches);
        if (n > 0) {
            found = true;
            removed_from(it, n);
        }
    }
    return found;
}

// Reaction targets are gathered from queued, parked and withheld events alike, deduplicated and in
// first-seen order. Two events sharing one target yield a single entry.
std::vector<std::string> EventQueue::purge_channel(const platform::Uuid& channel_id) {
    std::vector<std::string> targets;
    std::unordered_set<std::string> seen;
    auto note = [&](const platform::nostr::Event& event) {
        std::string target = reaction_target_of(event);
        if (seen.insert(target).second) targets.push_back(std::move(target));
    };
    auto of_channel = [&](const SessionScope& scope) { return scope_channel(scope) == channel_id; };
    for (auto it = queues_.begin(); it != queues_.end();) {
        if (!of_channel(it->first)) {
            ++it;
            continue;
        }
        for (const auto& e : it->second) note(e.event);
        const SessionScope scope = it->first;
        it = queues_.erase(it);
        // reindex runs once per erased scope, after the erase, so it sees the scope already gone.
        reindex(scope);
    }
    channels_.erase(channel_id);
    for (auto it = parked_.begin(); it != parked_.end();) {
        if (!of_channel(it->first)) {
            ++it;
            continue;
        }
        for (const auto& e : it->second) note(e.event);
        it = parked_.erase(it);
    }
    for (auto it = withheld_.begin(); it != withheld_.end();) {
        if (!of_channel(it->first)) {
            ++it;
            continue;
        }
        for (const auto& e : it->second) note(e.event);
        it = withheld_.erase(it);
    }
    // The per-scope retry counters, steered flags and solo marks go too, so a channel joined again
    // starts without old backoff or flags.
    std::erase_if(retry_deadlines_, [&](const auto& kv) { return of_channel(kv.first); });
    std::erase_if(retry_attempts_, [&](const auto& kv) { return of_channel(kv.first); });
    std::erase_if(parked_steered_, [&](const auto& kv) { return of_channel(kv.first); });
    std::erase_if(solo_front_, of_channel);
    return targets;
}

}  // namespace zorv::acp
