/*
 * Exercises the platform's channel kinds (multi-sender Channel, Broadcast, Watch, OneShot and
 * Signal) by building a sender/receiver pair and driving it from coroutines on a Runtime through
 * block_on or spawn, or from plain blocking calls. The tests pin down capacity accounting, what
 * each kind does when its other end is dropped, and that values queued before closure are still
 * delivered.
 */
#include <zorv/platform/async.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace zorv::platform;
using namespace std::chrono_literals;

TEST(Channel, ClosesWhenLastSenderGoesAfterDraining) {
    Runtime rt(2);
    auto [tx, rx] = Channel<int>::bounded(4);
    auto got = rt.block_on([tx = std::move(tx), rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
        {
            // The copy is a second sender, so the channel counts as sender-less only once both tx2
            // and the moved-to handle leave this block.
            auto tx2 = tx;
            EXPECT_TRUE(co_await tx.send(1));
            EXPECT_TRUE(co_await tx2.send(2));
            auto moved = std::move(tx);
        }  // both senders gone, two values still queued
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        EXPECT_TRUE(rx.senders_gone());
        co_return out;
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, ReportsFreeSlotsAndRefusesWhenFull) {
    auto [tx, rx] = Channel<std::string>::bounded(3);
    EXPECT_EQ(tx.free_slots(), 3u);
    EXPECT_TRUE(tx.try_send(std::string("a")));
    EXPECT_TRUE(tx.try_send(std::string("b")));
    EXPECT_EQ(tx.free_slots(), 1u);
    EXPECT_TRUE(tx.try_send(std::string("c")));
    std::string kept = "d";
    // A refused try_send leaves its argument intact, so the caller keeps the value and can retry.
    EXPECT_EQ(tx.try_send(std::move(kept)), std::unexpected(TrySendError::Full));
    EXPECT_EQ(kept, "d");  // not moved from when refused
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_EQ(tx.free_slots(), 1u);
    auto [utx, urx] = Channel<int>::unbounded();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(utx.try_send(i));
    // An unbounded channel reports a very large free count instead of a limit, even with 10000
    // items queued.
    EXPECT_GT(utx.free_slots(), 1u << 30);
}

TEST(Channel, SendWaitsForRoomAndFailsOnceReceiverIsGone) {
    Runtime rt(2);
    // Capacity 1 makes the coroutine suspend on its second and third send until each blocking
    // receive makes room, yet all three sends succeed.
    auto [tx, rx] = Channel<int>::bounded(1);
    auto sender = spawn(rt.executor(), [tx = tx]() mutable -> asio::awaitable<int> {
        int sent = 0;
        for (int i = 0; i < 3; ++i) {
            if (co_await tx.send(i)) ++sent;
        }
        co_return sent;
    });
    EXPECT_EQ(rx.recv_blocking(), 0);
    EXPECT_EQ(rx.recv_blocking(), 1);
    EXPECT_EQ(rx.recv_blocking(), 2);
    EXPECT_EQ(*sender.join_blocking(), 3);

    // The queue is empty after the three receives, so 7 fits, and it stays queued when the
    // receiver is dropped next.
    ASSERT_TRUE(tx.try_send(7));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With no receiver, the awaited send returns false at once rather than waiting, and try_send
    // reports Closed rather than Full.
    EXPECT_FALSE(rt.block_on([&]() -> asio::awaitable<bool> { co_return co_await tx.send(8); }));
    EXPECT_EQ(tx.try_send(9), std::unexpected(TrySendError::Closed));
}

TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
    Runtime rt(4);
    auto [tx, rx] = Channel<int>::bounded(8);
    constexpr int kProducers = 6, kEach = 2000;
    for (int p = 0; p < kProducers; ++p) {
        spawn(rt.executor(), [tx = tx]() mutable -> asio::awaitable<void> {
            for (int i = 1; i <= kEach; ++i) co_await tx.send(i);
        });
    }
    // A plain thread feeding through the blocking form as well.
    std::thread feeder([tx = tx]() mutable {
        for (int i = 1; i <= kEach; ++i) tx.send_blocking(i);
    });
    { auto drop = std::move(tx); }
    long long sum = rt.block_on([&]() -> asio::awaitable<long long> {
        long long s = 0;
        while (auto v = co_await rx.recv()) s += *v;
        co_return s;
    });
    feeder.join();
    // Six coroutines plus the thread each send 1..2000, so the sum is 7 × 2000 × 2001 / 2 =
    // 14,007,000.
    EXPECT_EQ(sum, static_cast<long long>(kProducers + 1) * kEach * (kEach + 1) / 2);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
    // Capacity 2 retains only the two newest values, and send returns the number of receivers
    // reached, here rx and late.
    auto [tx, rx] = Broadcast<int>::make(2);
    auto late = tx.subscribe();
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 2u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first && !*first);
    // Of 1..5 only 4 and 5 are retained, so the first read reports 3 missed values before the tail
    // is delivered.
    EXPECT_EQ(first->error(), (BroadcastError{BroadcastError::Kind::Lagged, 3}));
    EXPECT_EQ(**rx.try_recv(), 4);
    EXPECT_EQ(**rx.try_recv(), 5);
    EXPECT_FALSE(rx.try_recv().has_value());  // nothing new, still open
    { auto gone = std::move(tx); }
    // Once the sender is gone, a caught-up receiver gets Closed instead of an empty result.
    EXPECT_EQ(rx.try_recv()->error().kind, BroadcastError::Kind::Closed);
    // The other receiver lagged on its own account and still gets the retained tail.
    EXPECT_EQ(late.try_recv()->error().missed, 3u);
    EXPECT_EQ(**late.try_recv(), 4);
}

TEST(Broadcast, ReceiverWaitsAcrossThreads) {
    Runtime rt(2);
    auto [tx, rx] = Broadcast<std::string>::make(16);
    auto h = spawn(rt.executor(), [rx = std::move(rx)]() mutable -> asio::awaitable<std::string> {
        auto v = co_await rx.recv();
        co_return v ? *v : "error";
    });
    while (tx.receiver_count() == 0) std::this_thread::yield();
    tx.send("hello");
    EXPECT_EQ(*h.join_blocking(), "hello");
}

TEST(Watch, KeepsLatestValueAndReportsChangesAndClosure) {
    Runtime rt(2);
    auto [tx, rx] = Watch<int>::make(0);
    // A fresh receiver has already seen the initial 0. The two sends collapse into one change, and
    // get marks it as seen.
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get(), 2);
    EXPECT_FALSE(rx.has_changed());
    auto h = spawn(rt.executor(), [rx]() mutable -> asio::awaitable<int> {
        // changed returns true for each new value and false once the sender is dropped, so the
        // loop ends and the task returns the last value, 3.
        while (co_await rx.changed()) {
        }
        co_return rx.get();
    });
    tx.send(3);
    { auto gone = std::move(tx); }
    EXPECT_EQ(*h.join_blocking(), 3);
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
    Runtime rt(1);
    {
        auto [tx, rx] = OneShot<std::string>::make();
        EXPECT_TRUE(tx.send("done"));
        EXPECT_FALSE(tx.send("again"));
        EXPECT_EQ(rx.recv_blocking(), "done");
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        auto h = spawn(rt.executor(), [rx = std::move(rx)]() mutable -> asio::awaitable<std::optional<int>> {
            co_return co_await rx.recv();
        });
        { auto gone = std::move(tx); }
        // Dropping the sender without sending wakes the waiting receiver with an empty optional.
        EXPECT_EQ(*h.join_blocking(), std::nullopt);
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.receiver_gone());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Signal, WakesEveryWaiter) {
    Runtime rt(3);
    Signal s;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) hs.push_back(spawn(rt.executor(), [s]() -> asio::awaitable<void> { co_await s.wait(); }));
    // Firing twice does no harm: all five waiters finish and the signal stays fired.
    s.fire();
    s.fire();
    for (auto& h : hs) EXPECT_TRUE(h.join_blocking().has_value());
    EXPECT_TRUE(s.is_fired());
}
