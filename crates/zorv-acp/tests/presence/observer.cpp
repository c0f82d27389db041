// The relay observer publisher, read as the owner reads it: frames opened with the owner's key.
#include "support/relay_support.hpp"

#include <zorv/acp/presence/observer.hpp>
#include <zorv/testing/observer_frames.hpp>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace zorv::acp::test {
namespace {

namespace pf = platform;

const nostr::SecretKey& owner_key() {
    static const auto k = key_of('d');
    return k;
}

ObserverContext in_channel(std::string channel) {
    ObserverContext c;
    c.channel_id = std::move(channel);
    return c;
}

void emit_numbered(const ObserverFeed& feed, int n, const std::string& channel = "A") {
    json::object payload;
    payload["n"] = n;
    observer_emit(feed, "acp_write", 0, in_channel(channel), std::move(payload));
}

// Keeps every worker of a runtime busy until it goes, so that none of the runtime's tasks runs
// meanwhile.
class HeldWorkers {
public:
    explicit HeldWorkers(pf::Runtime& rt) : state_(std::make_shared<State>()) {
        const std::size_t workers = rt.thread_count();
        for (std::size_t i = 0; i < workers; ++i)
            boost::asio::post(rt.executor(), [state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->holding;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
        std::unique_lock lock(state_->mutex);
        EXPECT_TRUE(state_->changed.wait_for(lock, 30s, [&] { return state_->holding == workers; }))
            << "only " << state_->holding << " of " << workers << " workers held";
    }
    ~HeldWorkers() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t holding = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

struct Publisher : RelayFixture {
    std::optional<ObserverFeed> feed = create_observer_feed(clock);
    std::optional<pf::JoinHandle<void>> job;

    // The task reads the fixture's clock: it must have ended before the clock goes.
    ~Publisher() override {
        if (job) {
            job->cancel();
            (void)job->join_blocking();
        }
    }
    void start(RelayCommandSender sender) {
        ObserverPublisherSetup setup{*feed, bot_hex(), bot_key(), owner_key().public_key().to_hex(),
                                     owner_key().public_key(), std::move(sender), &clock};
        job.emplace(pf::spawn(rt.executor(), run_observer_publisher(std::move(setup))));
    }
    // As the relay keeps them: an event the connection sent again, after a publish timed out on
    // the fast-moving clock and it reconnected, is stored once.
    std::vector<testing::OpenedFrame> relay_frames() const {
        std::vector<testing::OpenedFrame> out;
        std::set<std::string> ids;
        for (const auto& text : relay->texts("EVENT")) {
            auto opened = testing::open_observer_frame_text(owner_key(), bot_key().public_key(), text);
            EXPECT_TRUE(opened) << opened.error().message;
            if (opened && ids.insert(opened->event.id.to_hex()).second) out.push_back(std::move(*opened));
        }
        return out;
    }
    static std::vector<testing::OpenedFrame> channel_frames(pf::Channel<RelayCommand>::Receiver& rx) {
        std::vector<testing::OpenedFrame> out;
        while (auto command = rx.try_recv()) {
            auto* publish = std::get_if<relay_cmd::PublishEvent>(&*command);
            if (!publish) continue;
            auto opened = testing::open_observer_frame(owner_key(), bot_key().public_key(), *publish->event);
            EXPECT_TRUE(opened) << opened.error().message;
            if (opened) out.push_back(std::move(*opened));
        }
        return out;
    }
    // Moves the clock a second at a time until `done` holds; the seconds it took.
    std::int64_t tick_until(const std::function<bool()>& done) {
        const auto from = clock.now();
        EXPECT_TRUE(advance_until(clock, done, 1s, 30000ms));
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - from).count();
    }
    std::size_t warnings(std::string_view prefix) const { return logs_starting(logs, "zorv_acp", prefix).size(); }
};

TEST_F(Publisher, EveryRecordOnceInOrderBatchedAtMostOneFramePerSecond) {
    connect();
    for (int i = 0; i < 5; ++i) emit_numbered(*feed, i);
    // Records land while the publisher subscribes and takes its snapshot: some are in both.
    std::thread racing([&] {
        for (int i = 5; i < 300; ++i) emit_numbered(*feed, i);
    });
    start(commands);
    racing.join();

    std::vector<std::uint64_t> seqs;
    auto collect = [&] {
        seqs.clear();
        for (const auto& f : relay_frames())
            for (const auto& e : f.events) seqs.push_back(e.at("seq").to_number<std::uint64_t>());
        return seqs.size() >= 300;
    };
    const auto seconds = tick_until(collect);
    std::this_thread::sleep_for(50ms);
    collect();
    ASSERT_EQ(seqs.size(), 300u);
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);

    const auto frames = relay_frames();
    EXPECT_LE(static_cast<std::int64_t>(frames.size()), seconds);
    EXPECT_EQ(frames.front().record.at("kind").as_string(), "batch");
    EXPECT_GT(frames.front().events.size(), 1u);
    // The envelope carries the last record's fields.
    EXPECT_EQ(frames.front().record.at("seq"), frames.front().events.back().at("seq"));
    EXPECT_EQ(frames.front().record.at("channelId").as_string(), "A");
}

TEST_F(Publisher, OversizedRecordLeavesAsOneFittedFrame) {
    connect();
    json::object payload;
    payload["text"] = std::string(100000, 'x');
    observer_emit(*feed, "acp_read", 0, in_channel("A"), std::move(payload));
    start(commands);
    tick_until([&] { return !relay->texts("EVENT").empty(); });
    auto frames = relay_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].record.at("payload").at("text").as_string(),
              std::string(3000, 'x') + "\u2026[elided 94000 bytes]\u2026" + std::string(3000, 'x'));
}

TEST_F(Publisher, LagWarnsOnceWithTheLossAndGoesOn) {
    // A command queue without room holds the publisher inside its first publish.
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(1);
    RelayCommandSender sender(tx);
    ASSERT_TRUE(sender.try_send(relay_cmd::Reconnect{}));
    emit_numbered(*feed, 0);
    start(sender);
    // Its ticker armed: the publisher has taken record 0 and waits for the tick.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(1s);
    // Whether or not it has woken for the tick yet, the publisher reads nothing of the flood
    // while it comes: every worker that could run it is held meanwhile.
    constexpr std::uint64_t kOver = 7;
    {
        HeldWorkers held(rt);
        for (std::uint64_t i = 0; i < kObserverLiveCapacity + kOver; ++i) emit_numbered(*feed, 1);
    }
    ASSERT_TRUE(rx.try_recv());  // room again

    ASSERT_TRUE(wait_logged(logs, "relay observer publisher lagged", 30000ms, "zorv_acp"));
    auto lagged = logs_starting(logs, "zorv_acp", "relay observer publisher lagged");
    ASSERT_EQ(lagged.size(), 1u);
    EXPECT_EQ(lagged[0].field("dropped"), std::to_string(kOver));

    std::vector<std::uint64_t> seqs;
    tick_until([&] {
        for (auto& f : channel_frames(rx))
            for (auto& e : f.events) seqs.push_back(e.at("seq").to_number<std::uint64_t>());
        return seqs.size() >= kObserverLiveCapacity + 1;
    });
    EXPECT_EQ(seqs.front(), 1u);
    EXPECT_EQ(seqs.back(), kObserverLiveCapacity + kOver + 1);
    EXPECT_EQ(warnings("relay observer publisher lagged"), 1u);
}

TEST_F(Publisher, DrainsAfterTheFeedClosesThenEnds) {
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(16);
    for (const auto* channel : {"A", "B", "C"}) emit_numbered(*feed, 0, channel);
    start(RelayCommandSender(tx));
    feed.reset();
    std::vector<std::string> channels;
    tick_until([&] {
        for (auto& f : channel_frames(rx)) channels.push_back(std::string(f.record.at("channelId").as_string()));
        return job->finished();
    });
    EXPECT_EQ(channels, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(Publisher, EachFailureCostsItsBatchAndLaterFramesStillLeave) {
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(16);
    // Its envelope fields alone are past the frame limit: no fitting helps.
    observer_emit(*feed, std::string(70000, 'k'), 0, in_channel("A"), json::object());
    emit_numbered(*feed, 1, "B");
    start(RelayCommandSender(tx));
    std::vector<testing::OpenedFrame> frames;
    tick_until([&] {
        for (auto& f : channel_frames(rx)) frames.push_back(std::move(f));
        return !frames.empty();
    });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].record.at("channelId").as_string(), "B");
    auto failed = logs_starting(logs, "zorv_acp", "failed to encrypt relay observer event: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].message.starts_with(
        "failed to encrypt relay observer event: observer plaintext exceeds 65535 bytes (got "));

    // The relay connection gone: every batch is dropped with its warning.
    { auto gone = std::move(rx); }
    emit_numbered(*feed, 2, "C");
    emit_numbered(*feed, 3, "D");
    tick_until([&] { return warnings("relay observer event dropped: Connection closed") == 2; });
}

}  // namespace
}  // namespace zorv::acp::test

namespace zorv::acp::test {
namespace {

TEST_F(Publisher, RelayFailuresAtEveryStepOfItsFramesLeaveLaterFramesGoingOut) {
    using testing::FailAt;
    for (auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall, FailAt::Kind::Garbage}) {
        for (std::size_t step = 1; step <= 6; ++step) {
            SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " step " << step);
            connect();
            feed = create_observer_feed(clock);
            for (const auto* channel : {"A", "B", "C"}) emit_numbered(*feed, 0, channel);
            const auto failing_at = relay->steps() + step;
            relay->fail_at({failing_at, kind});
            start(commands);
            // The three frames' exchange, the failure in it, and the reconnect that follows.
            // The three frames' exchange with the failure in it (a stalled relay takes no further step).
            if (kind == FailAt::Kind::Stall) tick_until([&] { return relay->steps() >= failing_at; });
            else tick_until([&] { return relay->steps() > failing_at; });
            emit_numbered(*feed, 1, "D");
            // The connection may send a frame again after a reconnect (the same event); the
            // publisher never puts a record into two frames.
            std::set<std::uint64_t> seqs;
            tick_until([&] {
                seqs.clear();
                std::set<std::string> frame_ids;
                bool duplicate = false;
                for (const auto& f : relay_frames()) {
                    if (!frame_ids.insert(f.event.id.to_hex()).second) continue;
                    for (const auto& e : f.events) duplicate |= !seqs.insert(e.at("seq").to_number<std::uint64_t>()).second;
                }
                EXPECT_FALSE(duplicate);
                return seqs.contains(4);
            });
            EXPECT_TRUE(seqs.contains(4));
            EXPECT_EQ(warnings("relay observer event dropped"), 0u);
            job->cancel();
            job.reset();
            relay->clear_failure();
            TearDown();
            logs.clear();
        }
    }
}

}  // namespace
}  // namespace zorv::acp::test
