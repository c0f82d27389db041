// The connection under failures: the fake relay fails at every step of one whole exchange in
// turn, and a bounded soak resets sockets, rate-limits, closes subscriptions and floods events at
// random. Nothing hangs, no event reaches the owner twice or is lost, every publish is answered or
// reported, no REQ precedes AUTH, and the connection comes back. ZORV_RELAY_SOAK_SECONDS makes the
// soak longer by hand.
#include "support/relay_support.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace zorv::acp::test {
namespace {

using ::zorv::testing::FailAt;

constexpr std::int64_t kRelaySoakNow = 1'704'067'200;

// Waits for an acknowledgement on the runtime, within 30 s of the manual clock.
struct AckWait {
    std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(0);  // 0 waiting, 1 accepted, 2 refused or none
    void start(platform::Runtime& rt, platform::Clock& clock, platform::OneShot<PublishAck>::Receiver rx) {
        platform::spawn(rt.executor(), [&clock, rx = std::move(rx), state = state]() mutable -> boost::asio::awaitable<void> {
            auto got = co_await platform::with_timeout(clock, std::chrono::seconds(30), rx.recv());
            state->store(got && *got && (*got)->accepted ? 1 : 2);
        });
    }
    bool done() const { return state->load() != 0; }
    bool accepted() const { return state->load() == 1; }
};

struct Exchange {
    explicit Exchange(platform::Runtime& runtime) : rt(runtime), relay(FakeRelay::start(nip42_relay())) {}
    platform::Runtime& rt;
    platform::ManualClock clock;
    std::unique_ptr<FakeRelay> relay;
    std::optional<RelayHandle> handle;
    std::map<std::string, int> received;  // content -> times

    std::optional<RelayError> connect() {
        RelayEnvironment env;
        env.clock = &clock;
        std::optional<RelayError> failed;
        auto job = platform::spawn(rt.executor(), [&]() -> boost::asio::awaitable<void> {
            auto h = co_await connect_relay_initial(relay->ws_url(), bot_hex(), std::nullopt, key_credentials(), env);
            if (h) handle.emplace(std::move(*h));
            else failed = h.error();
        });
        EXPECT_TRUE(drive(clock, [&] { return job.finished(); }, 1s));
        job.join_blocking();
        return failed;
    }
    void command(RelayCommand c) { EXPECT_TRUE(handle->commands.try_send(std::move(c))); }
    void take_events() {
        // Only the channel's messages: the relay also echoes the typing indicators sent as probes.
        while (auto item = handle->events.try_recv())
            if (*item && (**item).event.kind == 9) ++received[(**item).event.content];
    }
    AckWait publish_with_ack(nostr::Event e) {
        AckWait wait;
        std::optional<platform::OneShot<PublishAck>::Receiver> rx;
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            auto r = co_await publish_event_with_ack(handle->commands, std::move(e));
            if (r) rx.emplace(std::move(*r));
        });
        if (rx) wait.start(rt, clock, std::move(*rx));
        else wait.state->store(2);
        return wait;
    }
    void shutdown() {
        if (handle) run_driven(rt, clock, shutdown_relay(std::move(*handle)), 1s);
        handle.reset();
    }
};

// One whole exchange: connect, AUTH, REQ with two stored events and EOSE, a publish with its OK,
// a live event; then the connection must carry a fresh publish. The relay's step count.
std::size_t run_exchange(platform::Runtime& rt, std::optional<FailAt> failure) {
    Exchange x(rt);
    x.relay->add_events({make_event(9, kRelaySoakNow - 10, {{"h", kChannelA.to_string()}}, "e1"),
                         make_event(9, kRelaySoakNow - 9, {{"h", kChannelA.to_string()}}, "e2")});
    if (failure) x.relay->fail_at(*failure);
    if (auto failed = x.connect()) {
        // A frame the relay garbled during the handshake ends the start-up with its error; the
        // failure fires once, so starting again connects.
        EXPECT_TRUE(is_terminal_connect_error(*failed)) << relay_error_display(*failed);
        EXPECT_FALSE(x.connect());
    }
    if (!x.handle) return 0;
    x.command(relay_cmd::SetStartupWatermark{kRelaySoakNow - 100});
    x.command(relay_cmd::Subscribe{std::nullopt, {}, kChannelA});
    auto published = x.publish_with_ack(make_event(30617, kRelaySoakNow, {{"d", "p"}}, "p", bot_key()));
    x.relay->add_event(make_event(9, kRelaySoakNow, {{"h", kChannelA.to_string()}}, "e3"));

    // A stalled relay that still answers pings is found out only when the client next sends:
    // an occasional typing indicator gives it that chance.
    auto last_probe = x.clock.now();
    auto settled = [&] {
        x.take_events();
        if (x.clock.now() - last_probe > 20s) {
            last_probe = x.clock.now();
            (void)submit_publish(*x.handle, make_event(20002, kRelaySoakNow, {{"h", kChannelA.to_string()}}, "", bot_key()));
        }
        return x.received.size() == 3 && published.done();
    };
    EXPECT_TRUE(drive(x.clock, settled, 1s, 30000ms));
    for (const auto& [content, times] : x.received) EXPECT_EQ(times, 1) << content;
    EXPECT_EQ(x.received.size(), 3u);

    // The clock moves a second per 100 ms here, not per 10 ms: a reconnect on a loaded machine must
    // not see its handshake's time limits pass before the relay has had the time to answer.
    constexpr auto kSit = 100ms;
    bool carried = false;
    for (int attempt = 0; attempt < 6 && !carried; ++attempt) {
        auto again = x.publish_with_ack(make_event(30617, kRelaySoakNow, {{"d", "q" + std::to_string(attempt)}}, "q", bot_key()));
        EXPECT_TRUE(drive(x.clock, [&] { return again.done(); }, 1s, 60000ms, kSit));
        carried = again.accepted();
        if (!carried) {  // dropped while reconnecting: give the reconnect time
            const auto until = x.clock.now() + 5s;
            drive(x.clock, [&] { return x.clock.now() >= until; }, 1s, 60000ms, kSit);
        }
    }
    EXPECT_TRUE(carried) << "the connection did not come back";
    EXPECT_TRUE(x.relay->violations().empty());
    const auto steps = x.relay->steps();
    x.shutdown();
    return steps;
}

TEST(RelayFailAtEveryStep, NothingHangsNothingIsLostAndTheConnectionComesBack) {
    platform::Runtime rt(3);
    const auto total = run_exchange(rt, std::nullopt);
    ASSERT_GE(total, 11u);
    for (auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall, FailAt::Kind::Garbage,
                      FailAt::Kind::Oversize}) {
        for (std::size_t step = 1; step <= total; ++step) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " at step " + std::to_string(step));
            run_exchange(rt, FailAt{step, kind});
            if (HasFailure()) return;
        }
    }
}

std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// Instrumented code is several times slower and the sanitizer keeps freed memory in quarantine:
// a lighter flood, and no bound on resident memory.
constexpr bool kSanitized = true;
constexpr auto kRoundPause = 20ms;
#else
constexpr bool kSanitized = false;
constexpr auto kRoundPause = 5ms;
#endif

TEST(RelaySoak, ResetsRateLimitsClosesAndFloodsLoseNothingAndDuplicateNothing) {
    const char* configured = std::getenv("ZORV_RELAY_SOAK_SECONDS");
    const auto duration = std::chrono::seconds(configured ? std::atoi(configured) : 6);
    // The clock outlives the runtime: a task the runtime still holds as it stops may read it.
    platform::ManualClock clock;
    platform::Runtime rt(4);
    auto relay = FakeRelay::start(nip42_relay());
    ::setenv("ZORV_ACP_EVENT_BUFFER", "16", 1);
    RelayEnvironment env;
    env.clock = &clock;
    std::optional<RelayHandle> handle;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto h = co_await connect_relay_initial(relay->ws_url(), bot_hex(), std::nullopt, key_credentials(), env);
        if (h) handle.emplace(std::move(*h));
    });
    ::unsetenv("ZORV_ACP_EVENT_BUFFER");
    ASSERT_TRUE(handle);
    const std::vector<platform::Uuid> channels = {kChannelA, kChannelB, uuid_of("cccccccc-0000-4000-8000-000000000003")};
    ASSERT_TRUE(handle->commands.try_send(relay_cmd::SetStartupWatermark{static_cast<std::uint64_t>(kRelaySoakNow - 10)}));
    for (const auto& c : channels) ASSERT_TRUE(handle->commands.try_send(relay_cmd::Subscribe{std::nullopt, {}, c}));

    std::atomic<bool> stop{false};
    // Time runs 50 times faster than real time: timers, ladders and gates all come round.
    std::thread ticker([&] {
        while (!stop) {
            clock.advance(100ms);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::mt19937 random(12345);
    std::set<std::string> sent;
    std::map<std::string, int> received;
    std::size_t markers = 0;
    auto owner = [&] {
        while (auto item = handle->events.try_recv()) {
            if (!*item) {
                ++markers;  // the main loop answers the marker with a reconnect request
                (void)handle->commands.try_send(relay_cmd::Reconnect{});
                continue;
            }
            ++received[(**item).event.content];
        }
    };
    const auto soak_end = std::chrono::steady_clock::now() + duration;
    std::size_t rss_after_warmup = 0;
    int round = 0;
    while (std::chrono::steady_clock::now() < soak_end) {
        ++round;
        const auto channel = channels[random() % channels.size()];
        const auto at = platform::unix_seconds(clock);
        switch (random() % 10) {
            case 0: relay->drop_all(); break;
            case 1: relay->send_text(R"(["NOTICE","rate-limited: slow down, retry in )" + std::to_string(random() % 8) + "\"]"); break;
            case 2: {
                static const char* reasons[] = {"error: shutting down", "auth-required: again", "rate-limited: retry in 3",
                                                "Rate-limited: x"};
                relay->send_text(R"(["CLOSED","ch-)" + channel.to_string() + R"(",")" + reasons[random() % 4] + "\"]");
                break;
            }
            default: {
                std::vector<nostr::Event> flood;
                const int n = 1 + static_cast<int>(random() % 12);
                for (int i = 0; i < n; ++i) {
                    auto content = "r" + std::to_string(round) + "-" + std::to_string(i);
                    flood.push_back(make_event(9, at, {{"h", channel.to_string()}}, content));
                    sent.insert(content);
                }
                relay->add_events(flood);
            }
        }
        // A slow owner: the queue of 16 overflows and the replay fetches what was dropped.
        for (int i = 0; i < 3; ++i) {
            if (auto item = handle->events.try_recv()) {
                if (*item) ++received[(**item).event.content];
                else (void)handle->commands.try_send(relay_cmd::Reconnect{});
            }
        }
        std::this_thread::sleep_for(kRoundPause);
        if (round == 50) rss_after_warmup = resident_kib();
    }
    // Settle: everything stored reaches the owner.
    const auto settle_end = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < settle_end) {
        owner();
        bool all = true;
        for (const auto& c : sent)
            if (!received.contains(c)) all = false;
        if (all) break;
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    ticker.join();

    std::size_t missing = 0, twice = 0;
    for (const auto& c : sent) missing += received.contains(c) ? 0 : 1;
    for (const auto& [c, n] : received) twice += n > 1 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << sent.size() << " events";
    EXPECT_EQ(twice, 0u);
    EXPECT_TRUE(relay->violations().empty()) << relay->violations().front();
    EXPECT_GT(relay->connections(), 1u);
    // Resident memory stays near its level after warm-up (the fake relay's store grows a little).
    if (rss_after_warmup > 0 && !kSanitized) {
        EXPECT_LT(resident_kib(), rss_after_warmup + 64 * 1024);
    }
    (void)markers;
    run_driven(rt, clock, shutdown_relay(std::move(*handle)), 1s);
}

}  // namespace
}  // namespace zorv::acp::test
