// Shared pieces of the relay tests: fixed keys, signed events, credentials, a runtime, log
// capture, and waiting in real time for what a task does over real sockets.
#pragma once

#include <zorv/acp/relay/relay.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/fake_relay.hpp>

#include <gtest/gtest.h>
#include <zorv/testing/async_test.hpp>  // CO_ASSERT

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>


namespace zorv::acp::test {

namespace nostr = platform::nostr;
namespace json = platform::json;
using namespace std::chrono_literals;
using ::zorv::testing::FakeRelay;
using ::zorv::testing::FakeRelayOptions;
using ::zorv::testing::RelayAuth;
using ::zorv::testing::Verdict;

// A fixed key per character: 63 copies of it and a final 1 where that is a valid secret key, else
// (all f's lie above the curve order; other characters are no hex) a hash of the character.
inline nostr::SecretKey key_of(char fill) {
    if (auto key = nostr::SecretKey::from_hex(std::string(63, fill) + "1")) return *std::move(key);
    const auto digest = platform::sha256(std::string_view(&fill, 1));
    auto key = nostr::SecretKey::from_bytes(digest);
    if (!key) throw std::logic_error("key_of: no valid key for this character");
    return *std::move(key);
}
inline const nostr::SecretKey& bot_key() {
    static const auto k = key_of('b');
    return k;
}
inline const nostr::SecretKey& user_key() {
    static const auto k = key_of('c');
    return k;
}

inline nostr::Event make_event(std::uint16_t kind, std::int64_t created_at, nostr::Tags tags, std::string content = "hi",
                               const nostr::SecretKey& key = user_key()) {
    nostr::UnsignedEvent draft{key.public_key(), created_at, kind, std::move(tags), std::move(content)};
    return *nostr::sign_event(std::move(draft), key);
}

inline platform::Uuid uuid_of(std::string_view text) { return *platform::Uuid::parse(text); }
inline const platform::Uuid kChannelA = uuid_of("aaaaaaaa-0000-4000-8000-000000000001");
inline const platform::Uuid kChannelB = uuid_of("bbbbbbbb-0000-4000-8000-000000000002");

inline BotCredentials key_credentials() { return BotCredentials{std::nullopt, core::SigningIdentity::key(bot_key())}; }
inline BotCredentials token_credentials(std::string token) {
    auto pair = new_bot_token_cell(platform::SecretString(std::string_view(token)), 4'000'000'000);
    return BotCredentials{pair, core::SigningIdentity::token(bot_key().public_key())};
}
inline std::string bot_hex() { return bot_key().public_key().to_hex(); }

// Waits for an effect; the limit is long, as a busy machine can take seconds to bring it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    return FakeRelay::wait_until(done, limit);
}

// Records of one target whose message begins with `prefix`.
inline std::vector<platform::log::Record> logs_starting(const platform::log::CaptureSink& sink, std::string_view target,
                                                        std::string_view prefix) {
    std::vector<platform::log::Record> out;
    for (auto& r : sink.records())
        if (r.target == target && r.message.starts_with(prefix)) out.push_back(r);
    return out;
}
inline bool logged(const platform::log::CaptureSink& sink, std::string_view prefix, std::string_view target = kRelayTarget) {
    return !logs_starting(sink, target, prefix).empty();
}
inline bool wait_logged(const platform::log::CaptureSink& sink, std::string_view prefix,
                        std::chrono::milliseconds limit = 30000ms, std::string_view target = kRelayTarget) {
    return eventually([&] { return logged(sink, prefix, target); }, limit);
}

// Moves a manual clock on in small steps while `done` does not hold, so that waits in the code
// under test (a ladder, a limit) elapse without real waiting.
inline bool advance_until(platform::ManualClock& clock, const std::function<bool()>& done,
                          platform::Clock::duration step = 100ms, std::chrono::milliseconds limit = 30000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        clock.advance(step);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Moves a manual clock on by `step` whenever the code under test has sat on a timer for a few real
// milliseconds, until `done` holds: long waits elapse at once, while a wait that real I/O is about
// to end is given the time to end.
inline bool drive(platform::ManualClock& clock, const std::function<bool()>& done, platform::Clock::duration step = 500ms,
                  std::chrono::milliseconds limit = 60000ms, std::chrono::milliseconds sit = 10ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (clock.pending_timers() == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        std::this_thread::sleep_for(sit);
        if (!done() && clock.pending_timers() > 0) clock.advance(step);
    }
    return true;
}

// Runs `task` on the runtime while driving the clock; its result.
template <class T>
T run_driven(platform::Runtime& rt, platform::ManualClock& clock, boost::asio::awaitable<T> task,
             platform::Clock::duration step = 500ms) {
    auto job = platform::spawn(rt.executor(), std::move(task));
    if (!drive(clock, [&] { return job.finished(); }, step)) {
        ADD_FAILURE() << "the task did not finish";
        job.cancel();
    }
    auto outcome = job.join_blocking();
    if (!outcome) std::rethrow_exception(outcome.error());
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// The filter object (third element) of a recorded REQ frame.
inline json::object req_filter(const std::string& frame) { return json::parse(frame)->as_array().at(2).as_object(); }
inline std::string req_id(const std::string& frame) { return std::string(json::parse(frame)->as_array().at(1).as_string()); }

// The next item of the owner's relay event queue within a real-time limit.
inline std::optional<RelayEventItem> next_item(RelayHandle& handle, std::chrono::milliseconds limit = 30000ms) {
    std::optional<RelayEventItem> got;
    eventually(
        [&] {
            if (auto item = handle.events.try_recv()) got = std::move(*item);
            return got.has_value();
        },
        limit);
    return got;
}

inline FakeRelayOptions nip42_relay() {
    FakeRelayOptions o;
    o.auth = RelayAuth::Nip42;
    o.expected_pubkey = bot_key().public_key();
    return o;
}

// A fake relay and a connected handle on a manual clock; the handle is shut down at the end.
class RelayFixture : public ::testing::Test {
public:
    // With a resolver, the relay is reached as ws://relay.test:<port>.
    void connect(FakeRelayOptions options = nip42_relay(), BotCredentials credentials = key_credentials(),
                 std::size_t event_buffer = 256, platform::NameResolver resolver = {}) {
        relay = FakeRelay::start(std::move(options));
        const auto buffer_text = std::to_string(event_buffer);
        ::setenv("ZORV_ACP_EVENT_BUFFER", buffer_text.c_str(), 1);
        RelayEnvironment env;
        env.clock = &clock;
        env.resolver = resolver;
        const auto url = resolver ? "ws://relay.test:" + std::to_string(relay->port()) : relay->ws_url();
        std::optional<RelayError> failed;
        rt.block_on([&]() -> boost::asio::awaitable<void> {
            auto h = co_await connect_relay_initial(url, bot_hex(), std::nullopt, credentials, env);
            if (h) handle.emplace(std::move(*h));
            else failed = h.error();
        });
        ::unsetenv("ZORV_ACP_EVENT_BUFFER");
        ASSERT_TRUE(handle) << relay_error_display(*failed);
        commands = handle->commands;
        // The task has started (its first ping goes out at once): the clock may move from here.
        ASSERT_TRUE(wait_logged(logs, "sent ping to relay"));
    }

    void TearDown() override {
        if (handle) run_driven(rt, clock, shutdown_relay(std::move(*handle)));
        handle.reset();
    }

    // Runs one handle operation to its end.
    RelayResult<void> run(boost::asio::awaitable<RelayResult<void>> op) { return rt.block_on(std::move(op)); }
    void send(RelayCommand command) {
        auto sent = rt.block_on(commands.send(std::move(command)));
        EXPECT_TRUE(sent);
    }
    void subscribe(const platform::Uuid& channel, ChannelFilter filter = {}, std::optional<std::uint64_t> since = std::nullopt) {
        send(relay_cmd::Subscribe{since, std::move(filter), channel});
    }
    // The relay stops reading after the frame it is reading now: a REQ for `channel` completes
    // that read, so nothing is read, and no ping answered, from here on.
    void pause_relay_reading(const platform::Uuid& channel = kChannelB) {
        const auto before = relay->texts("REQ").size();
        relay->stop_reading(true);
        subscribe(channel);
        EXPECT_TRUE(wait_reqs(before + 1));
    }
    bool wait_reqs(std::size_t n) {
        return eventually([&] { return relay->texts("REQ").size() >= n; });
    }
    // Moves the clock on while `done` does not hold (waits of the task elapse at once).
    bool drive_until(const std::function<bool()>& done, platform::Clock::duration step = 500ms) {
        return drive(clock, done, step);
    }

    platform::Runtime rt{3};
    platform::log::CaptureSink logs;
    platform::ManualClock clock;
    std::unique_ptr<FakeRelay> relay;
    std::optional<RelayHandle> handle;
    RelayCommandSender commands;
};

}  // namespace zorv::acp::test
