// The observer feed: numbering, timestamps, the stamped context, the bounded replay buffer, the live
// channel and the runtime lifecycle record.
#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/acp_client/session_usage.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace zorv::acp {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// Sequence numbers start at 1 and follow emit order. Timestamps come from the clock's wall time,
// with the fraction written only when it is nonzero. The expected stamps show the fraction at
// millisecond (".120"), microsecond (".123456") and nanosecond (".123456700") width, with zeros
// kept inside that width.
TEST(ObserverFeed, RecordsAreNumberedStampedAndKept) {
    platform::ManualClock clock;
    auto feed = create_observer_feed(clock);
    ObserverContext ctx;
    ctx.channel_id = "c";
    ctx.started_at = "2024-01-01T00:00:00+00:00";
    // An empty context leaves the record's channel and start time unset, and std::nullopt leaves
    // agent_index unset, as records[0] checks.
    observer_emit(feed, "harness_started", std::nullopt, {}, json::object{{"relayObserver", true}});
    // advance moves wall time forward, so the second record reads start + 120ms.
    clock.advance(120ms);
    observer_emit(feed, "acp_read", 2, ctx, json::value(1));
    // set_wall_now sets the time outright rather than adding to it, so the third stamp is start +
    // 123456700ns and not that plus 120ms.
    clock.set_wall_now(platform::ManualClock::kDefaultWallStart + 123456700ns);
    observer_emit(feed, "x", std::nullopt, {}, nullptr);
    const auto records = take_replay_snapshot(feed);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].seq, 1u);
    EXPECT_EQ(records[0].kind, "harness_started");
    EXPECT_EQ(records[0].timestamp, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(records[0].agent_index, std::nullopt);
    EXPECT_EQ(records[1].seq, 2u);
    EXPECT_EQ(records[1].timestamp, "2024-01-01T00:00:00.120+00:00");
    EXPECT_EQ(records[1].agent_index, 2u);
    EXPECT_EQ(records[1].channel_id, "c");
    EXPECT_EQ(records[1].started_at, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(records[1].payload, json::value(1));
    EXPECT_EQ(records[2].timestamp, "2024-01-01T00:00:00.123456700+00:00");
    // 123456us is a whole number of microseconds, so the expected fraction has six digits, not
    // nine.
    clock.set_wall_now(platform::ManualClock::kDefaultWallStart + 123456us);
    observer_emit(feed, "y", std::nullopt, {}, nullptr);
    EXPECT_EQ(take_replay_snapshot(feed).back().timestamp, "2024-01-01T00:00:00.123456+00:00");
}

// The feed here uses the default clock. 1001 emits into a replay buffer that holds 1000 drop seq
// 1, leaving 2..1001 oldest first.
TEST(ObserverFeed, ReplayKeepsTheLastThousand) {
    auto feed = create_observer_feed();
    for (int i = 0; i < 1001; ++i) observer_emit(feed, "k", std::nullopt, {}, json::value(i));
    const auto records = take_replay_snapshot(feed);
    ASSERT_EQ(records.size(), 1000u);
    EXPECT_EQ(records.front().seq, 2u);
    EXPECT_EQ(records.back().seq, 1001u);
}

// A subscriber receives only what is emitted after it subscribes. Overflowing its channel yields
// one Lagged error that gives the count missed, and then the oldest record still held.
TEST(ObserverFeed, LiveSubscribersSeeWhatComesAfterThemAndLearnWhatTheyMissed) {
    platform::ManualClock clock;
    auto feed = create_observer_feed(clock);
    observer_emit(feed, "before", std::nullopt, {}, nullptr);  // no subscriber yet: replay only
    auto live = subscribe_observer_feed(feed);
    // 1025 emits after subscribing overflow the live channel by one, which drops seq 2. The replay
    // buffer still ends at 1026, which is 1 "before" plus 1025.
    for (int i = 0; i < 1025; ++i) observer_emit(feed, "k", std::nullopt, {}, json::value(i));
    auto first = live.try_recv();
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error().kind, platform::BroadcastError::Kind::Lagged);
    EXPECT_EQ(first->error().missed, 1u);
    auto next = live.try_recv();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->seq, 3u);  // the oldest still held: "before" was 1, the first live one 2
    EXPECT_EQ(take_replay_snapshot(feed).back().seq, 1026u);
}

// The feed is subscribed and snapshotted while emitters run. The snapshot plus the live records
// above the snapshot's highest seq must then cover every seq from 1 to 960 exactly.
TEST(ObserverFeed, ASubscriberThatSkipsItsSnapshotLosesNothingToConcurrentEmitters) {
    constexpr int kEmitters = 8;
    constexpr int kEach = 120;  // all of them fit both the replay buffer and the live channel
    // Fifty rounds repeat the race, because a single run may miss the interleaving under test.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto feed = create_observer_feed();
        std::atomic<int> started{0};
        std::vector<std::thread> emitters;
        for (int t = 0; t < kEmitters; ++t)
            emitters.emplace_back([&] {
                ++started;
                for (int i = 0; i < kEach; ++i) observer_emit(feed, "k", std::nullopt, {}, json::value(i));
            });
        while (started < kEmitters / 2) std::this_thread::yield();
        // Subscribing before the snapshot means any record too late for the snapshot is already on
        // the live channel. In the reverse order, a record emitted between the two calls would be
        // in neither.
        auto live = subscribe_observer_feed(feed);
        const auto snapshot = take_replay_snapshot(feed);
        for (auto& t : emitters) t.join();
        std::set<std::uint64_t> seen;
        std::uint64_t highest = 0;
        for (const auto& e : snapshot) {
            seen.insert(e.seq);
            highest = std::max(highest, e.seq);
        }
        std::uint64_t last_live = 0;
        while (auto got = live.try_recv()) {
            ASSERT_TRUE(*got);  // never lagged
            const auto seq = (**got).seq;
            EXPECT_GT(seq, last_live);  // live records arrive in seq order
            last_live = seq;
            // Live records at or below the snapshot's highest seq are skipped, since the snapshot
            // already supplies them. The set also absorbs any overlap.
            if (seq > highest) seen.insert(seq);
        }
        // 8 emitters × 120 records = 960 distinct seqs, numbered from 1 with no gap.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEmitters * kEach));
        EXPECT_EQ(*seen.begin(), 1u);
        EXPECT_EQ(*seen.rbegin(), static_cast<std::uint64_t>(kEmitters * kEach));
    }
}

// With no feed a lifecycle record is dropped without error. An empty start nonce is still recorded
// as "". An absent error becomes JSON null, and the payload keys come out sorted.
TEST(ObserverFeed, RuntimeLifecycleRecordsOnlyWithAFeed) {
    platform::ManualClock clock;
    auto feed = create_observer_feed(clock);
    emit_runtime_lifecycle(feed, "n-1", "ab", "ws://r", "failed", std::string("pool wake task failed: x"));
    emit_runtime_lifecycle(feed, "", "ab", "ws://r", "listening", std::nullopt);
    emit_runtime_lifecycle(std::nullopt, "n-1", "ab", "ws://r", "ready", std::nullopt);
    const auto records = take_replay_snapshot(feed);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "managed_agent_runtime_lifecycle");
    EXPECT_EQ(records[0].agent_index, std::nullopt);
    EXPECT_EQ(json::write_compact(records[0].payload),
              R"({"error":"pool wake task failed: x","lifecycle":"failed","pubkey":"ab","relayUrl":"ws://r","startNonce":"n-1"})");
    EXPECT_EQ(json::write_compact(records[1].payload),
              R"({"error":null,"lifecycle":"listening","pubkey":"ab","relayUrl":"ws://r","startNonce":""})");
}

// A slot event is recorded only when the agent has a feed and is not draining stale output. The
// record takes its agent index and session from the agent.
TEST(ObserverFeed, SlotRecordsNeedAFeedAndNoDrain) {
    platform::ManualClock clock;
    AgentProcess agent(platform::Executor{}, clock);
    // The agent has no observer yet, so this event goes nowhere.
    emit_slot_observer_event(agent, "agent_initialized", json::object());  // no feed: dropped
    auto feed = create_observer_feed(clock);
    agent.observer = feed;
    agent.agent_index = 4;
    agent.observer_context.session_id = "s";
    agent.draining_stale_output->store(true);
    emit_slot_observer_event(agent, "agent_initialized", json::object());
    agent.draining_stale_output->store(false);
    emit_slot_observer_event(agent, "agent_initialized", json::object{{"agentIndex", 4}});
    const auto records = take_replay_snapshot(feed);
    ASSERT_EQ(records.size(), 1u);
    // seq 1 shows that the two dropped events consumed no sequence numbers.
    EXPECT_EQ(records[0].seq, 1u);
    EXPECT_EQ(records[0].agent_index, 4u);
    EXPECT_EQ(records[0].session_id, "s");
}

// A guard yields at most one turn_completed record per turn, whether it is released, moved or
// simply destroyed. A guard with no feed yields none.
TEST(TurnCompletionGuard, RecordsOnceHoweverTheTurnEnds) {
    platform::ManualClock clock;
    auto feed = create_observer_feed(clock);
    const auto channel = *platform::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000001");
    {
        TurnCompletionGuard guard(feed, 3, "t-1", channel);
        // Across the move, the two release calls and the destruction at the end of the block, turn
        // t-1 produces exactly one record.
        TurnCompletionGuard moved(std::move(guard));  // the moved-from guard records nothing
        moved.release();
        moved.release();
    }
    { TurnCompletionGuard dropped(feed, std::nullopt, "t-2", std::nullopt); }
    { TurnCompletionGuard no_feed(std::nullopt, 1, "t-3", channel); }
    const auto records = take_replay_snapshot(feed);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "turn_completed");
    EXPECT_EQ(records[0].agent_index, 3u);
    // The channel UUID is written in its hyphenated text form, while session and start time stay
    // unset because the guard is not given them.
    EXPECT_EQ(records[0].channel_id, "0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ(records[0].turn_id, "t-1");
    EXPECT_EQ(records[0].session_id, std::nullopt);
    EXPECT_EQ(records[0].started_at, std::nullopt);
    EXPECT_EQ(records[0].payload, json::value(json::object()));
    EXPECT_EQ(records[1].turn_id, "t-2");
    EXPECT_EQ(records[1].channel_id, std::nullopt);
}

}  // namespace
}  // namespace zorv::acp
