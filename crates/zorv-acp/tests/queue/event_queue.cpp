// The event queue on a manual clock: caps, batches, in-flight marks and their expiry, retry backoff
// with its dead-letter, parking, steered messages and a channel's purge.
#include "support/queue_support.hpp"

#include <zorv/acp/queue/event_queue.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv::acp {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;
namespace nostr = platform::nostr;

// Log target the queue files its records under. Every lookup through logs.find and warns filters
// on it, so records from other targets never count.
constexpr std::string_view kTarget = "zorv_acp::queue";

// Builds a UUID whose bytes all equal n. channel(1) and channel(2) are then distinct ids that any
// test can rebuild without keeping them around.
platform::Uuid channel(std::uint8_t n) {
    platform::Uuid id;
    id.bytes.fill(n);
    return id;
}

using test::numbered_event;
using test::numbered_id;

// Fixture. The queue is built on a manual clock, so time moves only when a test or add() moves it.
// The three scopes are of different kinds but all belong to channel ch, so they share its
// aggregate cap. Log records are read back through logs.find.
struct QueueTest : ::testing::Test {
    platform::ManualClock clock;
    // clock is declared before queue, so it is fully constructed when the queue's initializer
    // runs. Moving queue above clock would hand it an unconstructed clock.
    EventQueue queue{DedupMode::Queue, clock};
    const platform::Uuid ch = channel(1);
    const SessionScope conv = ConversationScope{ch};
    const SessionScope main = MainScope{ch};
    // The thread root is 64 'a' characters. The in-flight test shows that the scope's log label
    // keeps only the first eight of them.
    const SessionScope thread = ThreadScope{ch, std::string(64, 'a')};
    log::CaptureSink logs;

    // Each event one nanosecond after the last, so "oldest" is never a tie.
    EnqueueOutcome add(const SessionScope& scope, std::uint64_t n, std::int64_t created_at = 1000,
                       std::uint16_t kind = 9, nostr::Tags tags = {}) {
        clock.advance(1ns);
        // Every message names channel ch whatever its scope, with author 64 'f', tag "mention" and
        // no fifth value. The dedup test shows the third field coming back as the outcome's
        // author.
        AdmittedMessage m{numbered_event(n, created_at, kind, std::move(tags)), ch, std::string(64, 'f'), "mention", std::nullopt};
        return queue.enqueue_inbound_event(std::move(m), scope);
    }
    // Recovers the number each event was built from by parsing the last 16 of the id's 64 hex
    // digits (from offset 48) in base 16. A null queue, which queue_of gives for a scope left with
    // nothing queued, yields an empty list.
    std::vector<std::uint64_t> ids(const std::deque<QueuedEvent>* q) {
        std::vector<std::uint64_t> out;
        if (q)
            for (const auto& e : *q) out.push_back(std::stoull(e.event.id.to_hex().substr(48), nullptr, 16));
        return out;
    }
    // Same decoding for a batch's entries. It is static because it reads no fixture state.
    static std::vector<std::uint64_t> ids(const std::vector<BatchEntry>& entries) {
        std::vector<std::uint64_t> out;
        for (const auto& e : entries) out.push_back(std::stoull(e.event.id.to_hex().substr(48), nullptr, 16));
        return out;
    }
    // Counts matching records at any level, so a test can check how many times a message was
    // logged without inspecting each record.
    std::size_t warns(std::string_view message) { return logs.find(kTarget, message).size(); }
};

// Inclusive at both ends, so range(2, 501) holds 500 numbers.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
}

TEST_F(QueueTest, ScopeCapDropsOldestAndKeepsNewAtBack) {
    // The cap is 500 per scope. The 501st add still reports queued, because room is made by
    // dropping event 1 from the front rather than by refusing the newcomer.
    for (std::uint64_t i = 1; i <= 501; ++i) ASSERT_TRUE(add(conv, i).queued);
    EXPECT_EQ(ids(queue.queue_of(conv)), range(2, 501));
    auto recs = logs.find(kTarget, "per-scope queue depth cap reached — dropped oldest event");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].field("limit"), "500");
    EXPECT_EQ(recs[0].field("scope"), "conversation");
    EXPECT_EQ(recs[0].field("channel_id"), ch.to_string());
    EXPECT_EQ(recs[0].field("event_id"), numbered_id(1));  // the message that left names itself
    // The channel total follows the drop and stays at the 500 events held.
    EXPECT_EQ(queue.channel_count(ch), 500u);
}

TEST_F(QueueTest, ChannelCapDropsTheChannelsOldestFront) {
    for (std::uint64_t i = 1; i <= 300; ++i) add(thread, i);
    // Thread's 300 plus main's first 200 reach the channel cap of 500. Main's remaining 100 adds
    // and conv's single add then each drop one event from thread, whose front was enqueued first.
    // That gives the 101 drops and leaves thread holding 102..300.
    for (std::uint64_t i = 301; i <= 600; ++i) add(main, i);
    add(conv, 601);
    // 101 over the cap, all taken from the scope whose front is oldest.
    EXPECT_EQ(ids(queue.queue_of(thread)), range(102, 300));
    // 199 in thread, 300 in main and 1 in conv make the 500.
    EXPECT_EQ(queue.queued_count(main), 300u);
    EXPECT_EQ(queue.queued_count(conv), 1u);
    EXPECT_EQ(queue.channel_count(ch), 500u);
    EXPECT_EQ(warns("aggregate per-channel queue cap reached — dropped oldest event"), 101u);
    // Another channel is counted apart.
    const SessionScope other = MainScope{channel(2)};
    // A message on channel(2) with empty author and tag is admitted although ch is full, and ch's
    // total stays at 500.
    AdmittedMessage m{numbered_event(999), channel(2), "", "", std::nullopt};
    EXPECT_TRUE(queue.enqueue_inbound_event(std::move(m), other).queued);
    EXPECT_EQ(queue.channel_count(ch), 500u);
}

// No fixture is used: each mode gets its own clock, queue and capture, so the two runs share no
// state.
TEST(QueueDedup, DropDiscardsForInFlightScopeQueueKeeps) {
    for (auto mode : {DedupMode::Drop, DedupMode::Queue}) {
        SCOPED_TRACE(mode == DedupMode::Drop ? "drop" : "queue");
        platform::ManualClock clock;
        EventQueue queue(mode, clock);
        log::CaptureSink logs;
        const SessionScope scope = MainScope{channel(1)};
        // The scope is marked before anything is queued. mark_in_flight returns true only for a
        // scope not already marked.
        ASSERT_TRUE(queue.mark_in_flight(scope));
        auto out = queue.enqueue_inbound_event({numbered_event(1), channel(1), "author", "tag", std::nullopt}, scope);
        // Only Queue mode keeps the event. In both modes the outcome still carries the author, and
        // the event's own id as its reaction target.
        EXPECT_EQ(out.queued, mode == DedupMode::Queue);
        EXPECT_EQ(out.author, "author");
        EXPECT_EQ(out.reaction_target, numbered_id(1));
        EXPECT_EQ(queue.queued_count(scope), mode == DedupMode::Queue ? 1u : 0u);
        // A message dropped here leaves with a record at the default level that names it.
        const auto dropped = logs.find(kTarget, "dropping event for in-flight scope (drop mode)");
        ASSERT_EQ(dropped.size(), mode == DedupMode::Drop ? 1u : 0u);
        if (!dropped.empty()) {
            EXPECT_EQ(dropped[0].level, log::Level::Info);
            EXPECT_EQ(dropped[0].field("event_id"), numbered_id(1));
        }
    }
}

TEST_F(QueueTest, ReactionTargetOfAnEditIsItsOriginal) {
    // For kind 40003 the reaction target comes from an "e" tag holding a well-formed 64-hex id.
    // "zz" is passed over, and the upper-case id comes back in lower case.
    auto edit = add(main, 2, 1000, 40003, {{"e", "zz"}, {"e", std::string(64, 'C')}});
    EXPECT_EQ(edit.reaction_target, std::string(64, 'c'));
    // An "e" tag with no value gives no target, so the edit's own id is used.
    EXPECT_EQ(add(main, 3, 1000, 40003, {{"e"}}).reaction_target, numbered_id(3));
}

TEST_F(QueueTest, BatchTakesFiftyOldestSortedStablyAndWaitsForCompletion) {
    // created_at runs backwards in blocks of ten, so the sort reorders and ties keep queue order.
    for (std::uint64_t i = 1; i <= 120; ++i) add(conv, i, 2000 - static_cast<std::int64_t>((i - 1) / 10));
    auto batch = queue.take_next_batch();
    ASSERT_TRUE(batch);
    std::vector<std::uint64_t> expected;
    for (int block = 4; block >= 0; --block)
        for (int j = 1; j <= 10; ++j) expected.push_back(static_cast<std::uint64_t>(block * 10 + j));
    EXPECT_EQ(ids(batch->events), expected);
    EXPECT_TRUE(batch->parked.empty());
    EXPECT_FALSE(batch->steered);
    EXPECT_EQ(batch->channel_id, ch);
    EXPECT_TRUE(queue.is_in_flight(conv));
    // While conv is in flight nothing more is taken from it. No other scope holds events, so there
    // is nothing to hand out, and has_dispatchable_work agrees.
    EXPECT_FALSE(queue.take_next_batch());
    EXPECT_FALSE(queue.has_dispatchable_work());
    queue.mark_complete(conv);
    // The 120 events leave as batches of 50, 50 and 20, each only after the previous batch's
    // mark_complete.
    EXPECT_EQ(queue.take_next_batch()->events.size(), 50u);
    queue.mark_complete(conv);
    EXPECT_EQ(queue.take_next_batch()->events.size(), 20u);
    queue.mark_complete(conv);
    EXPECT_FALSE(queue.take_next_batch());
    EXPECT_EQ(queue.channel_count(ch), 0u);
}

TEST_F(QueueTest, RetryDeadlineSkipsScopeButNotParkedWork) {
    add(main, 1);
    add(conv, 2);
    // Main goes first because its event was enqueued 1 ns before conv's.
    auto failed = queue.take_next_batch();
    ASSERT_EQ(failed->scope, main);
    clock.set_wall_now(platform::Clock::wall_time_point{1'700'000'000s});  // jitter 0.8
    // A first failure is requeued rather than dead-lettered, so nullopt comes back.
    ASSERT_FALSE(queue.requeue_failed_batch(std::move(*failed)));
    // mark_complete is still called after the requeue, and the attempt count and deadline survive
    // it.
    queue.mark_complete(main);
    EXPECT_EQ(queue.retry_attempts(main), 1u);
    // First backoff: the 5 s base times the 0.8 factor is 4 s from now.
    const auto deadline = clock.now() + 4s;
    EXPECT_EQ(queue.next_retry_deadline(), deadline);
    // The main scope holds the oldest event but waits out its backoff.
    auto next = queue.take_next_batch();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->scope, conv);
    queue.mark_complete(conv);
    // Nothing can be taken, yet has_dispatchable_work stays true, because main's backed-off event
    // still counts as work waiting.
    EXPECT_FALSE(queue.take_next_batch());
    EXPECT_TRUE(queue.has_dispatchable_work());
    // No scope is in flight at this point, so expiry has nothing to release.
    EXPECT_FALSE(queue.expire_in_flight());

    // Parked work alone is handed out despite the backoff.
    QueueBatch stopped;
    // A batch built by hand as if a run on main had been stopped. Parking it with steered false
    // sets event 7 aside for main.
    stopped.scope = main;
    stopped.channel_id = ch;
    stopped.events.push_back(BatchEntry{numbered_event(7), "tag", std::nullopt, clock.now()});
    queue.park_batch_events(std::move(stopped), false);
    EXPECT_TRUE(queue.expire_in_flight());
    auto parked_only = queue.take_next_batch();
    ASSERT_TRUE(parked_only);
    // With no fresh events beside them, the parked entries come back as the batch's events and its
    // parked list is empty.
    EXPECT_EQ(ids(parked_only->events), std::vector<std::uint64_t>{7});
    EXPECT_TRUE(parked_only->parked.empty());
    EXPECT_EQ(parked_only->steered, false);
    queue.mark_complete(main);
    EXPECT_EQ(queue.retry_attempts(main), 1u);  // the backoff still runs

    // Advancing exactly 4 s reaches the deadline, and the scope is due at that instant.
    clock.advance(4s);
    auto retried = queue.take_next_batch();
    ASSERT_TRUE(retried);
    EXPECT_EQ(ids(retried->events), std::vector<std::uint64_t>{1});
    queue.mark_complete(main);
    // The successful run after the backoff clears both the attempt count and the deadline.
    EXPECT_FALSE(queue.retry_attempts(main));
    EXPECT_FALSE(queue.retry_deadline(main));
}

TEST_F(QueueTest, ExpiryReleasesWithTheLimitInForceAndRecoversWithheld) {
    // Raised above the 7300 s that the in-flight test shows for a fresh mark. The expiry below
    // follows this value and reports it.
    queue.in_flight_limit = 28900s;
    add(main, 1);
    add(main, 2);
    auto batch = queue.take_next_batch();
    ASSERT_TRUE(batch);
    add(main, 3);
    add(main, 4);
    // Event 4 moves from the queue into main's withheld list, while event 3 stays queued.
    ASSERT_TRUE(queue.withhold_queued_event(main, numbered_id(4)));
    clock.advance(7300s);  // the old fixed limit is no limit now
    EXPECT_FALSE(queue.expire_in_flight());
    EXPECT_TRUE(queue.is_in_flight(main));
    // The batch was taken at t0, and adds 3 and 4 moved the clock 2 ns. This advance therefore
    // lands at t0 + 28900 s + 2 ns, just past the deadline set at take time.
    clock.advance(28900s - 7300s);
    EXPECT_TRUE(queue.expire_in_flight());
    EXPECT_FALSE(queue.is_in_flight(main));
    auto recs = logs.find(kTarget,
                          "BUG: in-flight scope expired without mark_complete — auto-releasing; 2 dispatched event(s) orphaned");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Error);
    // The two orphaned events are 1 and 2, dispatched in the batch and never completed.
    EXPECT_EQ(recs[0].field("lost_events"), "2");
    EXPECT_EQ(recs[0].field("deadline_secs"), "28900");
    EXPECT_EQ(recs[0].field("scope"), "main");
    auto recovered = logs.find(kTarget, "in-flight expiry recovered withheld steer event(s) — steer ack never arrived; "
                                        "normal dispatch will deliver");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].field("recovered"), "1");
    // The recovered event 4 goes back at the front, ahead of 3, which never left the queue.
    EXPECT_EQ(ids(queue.queue_of(main)), (std::vector<std::uint64_t>{4, 3}));
    EXPECT_FALSE(queue.withheld_of(main));
}

TEST_F(QueueTest, InFlightMarksAreNeverResetOrShortened) {
    ASSERT_TRUE(queue.mark_in_flight(thread));
    const auto first = *queue.in_flight_deadline(thread);
    // A fresh mark runs 7300 s from now.
    EXPECT_EQ(first, clock.now() + 7300s);
    clock.advance(100s);
    // A second mark on an already marked scope returns false and keeps the first deadline instead
    // of restarting it.
    EXPECT_FALSE(queue.mark_in_flight(thread));
    EXPECT_EQ(queue.in_flight_deadline(thread), first);

    queue.extend_in_flight_deadline(thread, 7000);  // now + 7100 s: earlier than the mark
    EXPECT_EQ(queue.in_flight_deadline(thread), first);
    EXPECT_TRUE(logs.find(kTarget, "extending in-flight deadline by 7000s + 100s buffer").empty());
    // 7200 s plus the 100 s buffer is now + 7300 s. The clock has moved 100 s, so that is 100 s
    // past the original mark; the deadline moves and the extension is logged.
    queue.extend_in_flight_deadline(thread, 7200);
    EXPECT_EQ(queue.in_flight_deadline(thread), clock.now() + 7300s);
    auto recs = logs.find(kTarget, "extending in-flight deadline by 7200s + 100s buffer");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("scope"), "thread:aaaaaaaa");
    queue.extend_in_flight_deadline(main, 7200);  // not in flight: nothing
    EXPECT_FALSE(queue.in_flight_deadline(main));
}

// Fails the scope's batch once: take it (after its backoff) and requeue it.
std::optional<QueueBatch> fail_once(EventQueue& queue, platform::ManualClock& clock, const SessionScope& scope) {
    // Waits out a pending backoff by jumping straight to its deadline. With no deadline, or one
    // already passed, the clock stays put.
    if (auto d = queue.retry_deadline(scope); d && *d > clock.now()) clock.advance(*d - clock.now());
    auto batch = queue.take_next_batch();
    EXPECT_TRUE(batch);
    if (!batch) return std::nullopt;
    // nullopt means the batch was requeued with a new backoff. A returned batch has been
    // dead-lettered.
    auto dead = queue.requeue_failed_batch(std::move(*batch));
    // The scope is completed after every failure, so the next call can take it again.
    queue.mark_complete(scope);
    return dead;
}

TEST_F(QueueTest, RetryScheduleAndDeadLetter) {
    struct Case {
        std::int64_t nanos;
        double factor;
    };
    // The two wall times differ only in nanoseconds. 0 ns gives the 0.8 factor; 999999999 ns gives
    // 0.8 + 0.4 × 999999999 / 4294967295, about 0.8931, which scales every base.
    for (Case c : {Case{0, 0.8}, Case{999'999'999, 0.8 + 0.4 * 999'999'999.0 / 4294967295.0}}) {
        SCOPED_TRACE(c.nanos);
        platform::ManualClock clock;
        EventQueue queue(DedupMode::Queue, clock);
        log::CaptureSink logs;
        queue.enqueue_inbound_event({numbered_event(1), ch, "", "", std::nullopt}, main);
        // Base delays per attempt double from 5 s and are capped at 300 s from the seventh attempt
        // on.
        const double bases[] = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300};
        for (std::uint32_t attempt = 1; attempt <= 10; ++attempt) {
            if (auto d = queue.retry_deadline(main)) clock.advance(*d - clock.now());
            // The wall time is reset after each clock advance, so every attempt sees the same
            // factor.
            clock.set_wall_now(platform::Clock::wall_time_point{1'700'000'000s} + std::chrono::nanoseconds(c.nanos));
            ASSERT_FALSE(fail_once(queue, clock, main));
            const double expected = bases[attempt - 1] * c.factor;
            const auto delay = std::chrono::duration<double>(*queue.retry_deadline(main) - clock.now()).count();
            EXPECT_NEAR(delay, expected, 1e-6) << "attempt " << attempt;
            if (c.nanos == 0) {
                // With the 0.8 factor every delay is whole seconds, for example 5 s becomes 4 s
                // and 300 s becomes 240 s.
                const std::int64_t exact[] = {4, 8, 16, 32, 64, 128, 240, 240, 240, 240};
                EXPECT_EQ(*queue.retry_deadline(main) - clock.now(), std::chrono::seconds(exact[attempt - 1]));
            }
            EXPECT_EQ(queue.retry_attempts(main), attempt);
        }
        auto recs = logs.find(kTarget, "requeueing failed batch with backoff");
        ASSERT_EQ(recs.size(), 10u);
        EXPECT_EQ(recs[9].field("attempt"), "10");
        EXPECT_EQ(recs[9].field("max"), "10");
        EXPECT_EQ(recs[9].field("events"), "1");
        // The eleventh failure is past the ten retries. The batch comes back, the scope's retry
        // state is cleared and nothing is left queued.
        auto dead = fail_once(queue, clock, main);
        ASSERT_TRUE(dead);
        EXPECT_EQ(dead->events.size(), 1u);
        auto letters = logs.find(kTarget, "dead-lettering batch after 10 retries — discarding 1 events");
        ASSERT_EQ(letters.size(), 1u);
        EXPECT_EQ(letters[0].level, log::Level::Error);
        EXPECT_EQ(letters[0].field("attempt"), "11");
        EXPECT_FALSE(queue.retry_attempts(main));
        EXPECT_FALSE(queue.retry_deadline(main));
        EXPECT_EQ(queue.queued_count(main), 0u);
    }
    // Before the epoch the factor is 0.8.
    EXPECT_DOUBLE_EQ(retry_delay_secs(2, platform::Clock::wall_time_point{-1500ms}), 8.0);
}

// A batch taken but not started (no free agent, a busy-owner hold) goes back without losing its
// failure count, so it is still dead-lettered after ten retries in all.
TEST_F(QueueTest, UnstartedBatchKeepsItsRetryCount) {
    // Same wall time as in the retry tests, so each backoff is base × 0.8.
    clock.set_wall_now(platform::Clock::wall_time_point{1'700'000'000s});
    add(main, 1);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(fail_once(queue, clock, main));
    ASSERT_EQ(queue.retry_attempts(main), 3u);
    clock.advance(*queue.retry_deadline(main) - clock.now());
    auto taken = queue.take_next_batch();
    ASSERT_TRUE(taken);
    // requeue_preserve returns the batch without counting a failure. release_in_flight then frees
    // the scope without the completion step used after a run.
    queue.requeue_preserve(std::move(*taken));
    queue.release_in_flight(main);
    EXPECT_FALSE(queue.is_in_flight(main));
    EXPECT_EQ(queue.retry_attempts(main), 3u);
    // housekeep keeps the count of a scope that still has events waiting.
    queue.housekeep();
    EXPECT_EQ(queue.retry_attempts(main), 3u);  // still has its event waiting
    // Seven more failures bring the total to ten retries.
    for (int i = 0; i < 7; ++i) ASSERT_FALSE(fail_once(queue, clock, main));
    EXPECT_TRUE(fail_once(queue, clock, main));  // the 8th further failure
}

TEST_F(QueueTest, HousekeepingDropsElapsedBackoffsAndForgetsIdleScopesOnly) {
    clock.set_wall_now(platform::Clock::wall_time_point{1'700'000'000s});
    add(main, 1);
    add(thread, 2);
    // Each scope fails once and gets a 4 s backoff.
    ASSERT_FALSE(fail_once(queue, clock, main));
    ASSERT_FALSE(fail_once(queue, clock, thread));
    // The thread's event leaves by a steer: nothing waits there, but its backoff still runs.
    ASSERT_TRUE(queue.withhold_queued_event(thread, numbered_id(2)));
    // Neither 4 s deadline has passed yet, so thread keeps both its count and its deadline.
    queue.housekeep();
    EXPECT_EQ(queue.retry_attempts(thread), 1u);
    EXPECT_TRUE(queue.retry_deadline(thread));
    // The main scope's retry is taken and runs; its count survives a pass meanwhile.
    clock.advance(10s);
    auto running = queue.take_next_batch();
    ASSERT_EQ(running->scope, main);
    queue.housekeep();
    // Main's elapsed deadline is dropped, but its count stays because its retry is running.
    EXPECT_FALSE(queue.retry_deadline(main));
    EXPECT_EQ(queue.retry_attempts(main), 1u);
    // Thread is past its deadline with nothing queued and no run, so its retry state is forgotten.
    // Its withheld event does not keep it alive.
    EXPECT_FALSE(queue.retry_deadline(thread));
    EXPECT_FALSE(queue.retry_attempts(thread));
    EXPECT_EQ(queue.withheld_of(thread)->size(), 1u);  // never touched
}

TEST_F(QueueTest, RequeueOverflowDropsTheNewest) {
    // The 30 events fit in one batch, so all of them are taken.
    for (std::uint64_t i = 1; i <= 30; ++i) add(main, i);
    auto batch = queue.take_next_batch();
    // 480 more events fill main to 480 while the 30 are out.
    for (std::uint64_t i = 31; i <= 510; ++i) add(main, i);
    // The 30 go back in front, making 510. The 10 over the cap come off the back, which are
    // 501..510, so 1..500 remain and one record is logged per dropped event.
    ASSERT_FALSE(queue.requeue_failed_batch(std::move(*batch)));
    EXPECT_EQ(ids(queue.queue_of(main)), range(1, 500));
    auto recs = logs.find(kTarget, "requeue overflow — dropped oldest event to enforce cap");
    ASSERT_EQ(recs.size(), 10u);
    EXPECT_EQ(recs[0].field("limit"), "500");
    EXPECT_EQ(recs[0].field("scope"), "main");
    EXPECT_EQ(queue.channel_count(ch), 500u);
}

TEST_F(QueueTest, ParkedWorkComesBackWithTheNextMessage) {
    add(thread, 1);
    add(thread, 2);
    auto first = queue.take_next_batch();
    // Parked with steered true. The scope is then completed so that it can be taken again.
    queue.park_batch_events(std::move(*first), true);
    queue.mark_complete(thread);
    add(thread, 3);
    auto second = queue.take_next_batch();
    ASSERT_TRUE(second);
    // The new event travels as the batch's events, the parked ones in their own list, with the
    // flag given at parking.
    EXPECT_EQ(ids(second->events), std::vector<std::uint64_t>{3});
    EXPECT_EQ(ids(second->parked), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(second->steered, true);
    // Stopped again: its parked entries go first, then its events; the last flag wins.
    queue.park_batch_events(std::move(*second), false);
    queue.mark_complete(thread);
    add(thread, 4);
    auto third = queue.take_next_batch();
    // Parked entries 1 and 2 come first, then the stopped batch's event 3.
    EXPECT_EQ(ids(third->parked), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(third->steered, false);
    // Put back unstarted: the parked list and its flag are kept.
    queue.requeue_preserve(std::move(*third));
    // The in-flight mark is released separately, as in the unstarted-batch test.
    queue.release_in_flight(thread);
    auto again = queue.take_next_batch();
    EXPECT_EQ(ids(again->events), std::vector<std::uint64_t>{4});
    EXPECT_EQ(ids(again->parked), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(again->steered, false);
    // A failure puts the parked work back with the events, behind the backoff: none of it was
    // answered (the batch's turn failed after a cancel+merge had parked it).
    ASSERT_FALSE(queue.requeue_failed_batch(std::move(*again)));
    queue.mark_complete(thread);
    EXPECT_FALSE(queue.parked_of(thread));
    // The requeued order is parked entries first, then events: 1, 2, 3, 4.
    EXPECT_EQ(ids(queue.queue_of(thread)), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // The failure started a backoff, so nothing can be taken yet.
    EXPECT_FALSE(queue.take_next_batch());
    // Ten minutes is far beyond a first backoff, whose base the retry tests show as 5 s.
    clock.advance(10min);
    auto retried = queue.take_next_batch();
    ASSERT_TRUE(retried);
    EXPECT_EQ(ids(retried->events), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(retried->parked.empty());
}

TEST_F(QueueTest, WithholdReleaseRemove) {
    for (std::uint64_t i = 1; i <= 3; ++i) add(main, i);
    // An unknown id and a wrong scope both return false and change nothing.
    EXPECT_FALSE(queue.withhold_queued_event(main, numbered_id(9)));
    EXPECT_FALSE(queue.withhold_queued_event(conv, numbered_id(1)));
    ASSERT_TRUE(queue.withhold_queued_event(main, numbered_id(2)));
    ASSERT_TRUE(queue.withhold_queued_event(main, numbered_id(3)));
    // Withheld events leave both the queue and the channel total: three queued, two withheld, a
    // count of 1.
    EXPECT_EQ(ids(queue.queue_of(main)), std::vector<std::uint64_t>{1});
    EXPECT_EQ(queue.channel_count(ch), 1u);
    queue.release_native_steer(main, numbered_id(1));  // not withheld: nothing
    EXPECT_EQ(ids(queue.queue_of(main)), std::vector<std::uint64_t>{1});
    // Releasing a withheld event puts it back at the front of the queue.
    queue.release_native_steer(main, numbered_id(3));
    EXPECT_EQ(ids(queue.queue_of(main)), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(queue.withheld_of(main)->size(), 1u);
    // A delivered steer is forgotten from both places.
    add(main, 2);
    // Event 2, still withheld, is queued again and then removed. The removal also empties the
    // withheld list, so withheld_of returns null.
    EXPECT_TRUE(queue.remove_queued_event(main, numbered_id(2)));
    EXPECT_FALSE(queue.withheld_of(main));
    EXPECT_EQ(ids(queue.queue_of(main)), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(queue.channel_count(ch), 2u);
    // Withheld work counts as work to dispatch.
    queue.remove_queued_event(main, numbered_id(3));
    queue.remove_queued_event(main, numbered_id(1));
    // Once every event is removed, no work remains.
    EXPECT_FALSE(queue.has_dispatchable_work());
    add(main, 5);
    queue.withhold_queued_event(main, numbered_id(5));
    // Event 5 is only withheld and its queue reads as null, yet it still counts as dispatchable
    // work.
    EXPECT_TRUE(queue.has_dispatchable_work());
    EXPECT_FALSE(queue.queue_of(main));
}

TEST_F(QueueTest, PurgeReturnsTargetsOnceAndKeepsInFlightMarks) {
    const std::string original(64, 'c');
    add(main, 1);
    auto running = queue.take_next_batch();
    // Two edits of the same original sit in two scopes, and the purge reports the original once.
    add(main, 2, 1000, 40003, {{"e", original}});
    add(thread, 3, 1000, 40003, {{"e", original}});
    add(thread, 4);
    // A withheld event is purged too and reports its own id.
    queue.withhold_queued_event(thread, numbered_id(4));
    // The aggregate order is events, parked, scope, channel, steered. Event 5 becomes conv's
    // parked work.
    QueueBatch stopped{{BatchEntry{numbered_event(5), "", std::nullopt, clock.now()}}, {}, conv, ch, true};
    queue.park_batch_events(std::move(stopped), true);
    const SessionScope elsewhere = MainScope{channel(2)};
    queue.enqueue_inbound_event({numbered_event(6), channel(2), "", "", std::nullopt}, elsewhere);

    // The purge covers ch's queued, withheld and parked work. Event 1, already running, is not
    // among the targets.
    auto targets = queue.purge_channel(ch);
    // Sorted so the comparison does not depend on the order the targets come back in.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{numbered_id(4), numbered_id(5), original}));
    EXPECT_EQ(queue.channel_count(ch), 0u);
    EXPECT_FALSE(queue.parked_of(conv));
    EXPECT_FALSE(queue.withheld_of(thread));
    // The running batch keeps main marked, because purging drops only waiting work.
    EXPECT_TRUE(queue.is_in_flight(main));
    EXPECT_EQ(queue.queued_count(elsewhere), 1u);
    queue.mark_complete(main);
    // Once main completes, the other channel's event is the only work left.
    EXPECT_EQ(queue.take_next_batch()->scope, elsewhere);
}

}  // namespace
}  // namespace zorv::acp
