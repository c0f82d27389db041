// The initial connection against the fake relay over real sockets: authentication in both modes,
// the retry ladder and which failures end it, the handshake buffer, TLS and name lookup.
#include "support/relay_support.hpp"

#include <zorv/platform/select.hpp>
#include <zorv/testing/test_device_key.hpp>

#include <atomic>
#include <mutex>

namespace zorv::acp::test {
namespace {

// A device key of the test's own: its tag is one the fake relay verifies.
struct AppendingTagger : DeviceTagSigner {
    // The static key is shared by every call, so all device tags in a run come from one key.
    platform::Result<nostr::UnsignedEvent> attach_device_tag(const nostr::UnsignedEvent& e) const override {
        static const ::zorv::testing::TestDeviceKey key;
        return key.tagged(e);
    }
};
struct FailingTagger : DeviceTagSigner {
    platform::Result<nostr::UnsignedEvent> attach_device_tag(const nostr::UnsignedEvent&) const override {
        // Every call fails, so the connection must log the failure and send the AUTH event without
        // a device tag.
        return platform::fail("device store: boom");
    }
};
// This signer blocks in attach_device_tag until release fires. It then tags as AppendingTagger
// does and sets finished, which lets the test wait for the abandoned call.
struct SlowTagger : DeviceTagSigner {
    platform::Signal release;
    mutable std::atomic<bool> finished{false};
    platform::Result<nostr::UnsignedEvent> attach_device_tag(const nostr::UnsignedEvent& e) const override {
        release.wait_blocking();
        auto tagged = AppendingTagger().attach_device_tag(e);
        finished = true;
        return tagged;
    }
};

// The handle is shut down before returning, so each case leaves no open connection behind. An
// error from connecting is passed through unchanged.
boost::asio::awaitable<RelayResult<void>> connect_and_close(std::string url, std::optional<nostr::Tag> attestation,
                                                           BotCredentials credentials, RelayEnvironment env) {
    auto handle = co_await connect_relay_initial(std::move(url), bot_hex(), std::move(attestation), credentials, std::move(env));
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    co_await shutdown_relay(std::move(*handle));
    co_return RelayResult<void>{};
}

// This runs on the runtime in real time, without a manual clock in the environment.
RelayResult<void> connect_once(platform::Runtime& rt, const std::string& url, BotCredentials credentials,
                               RelayEnvironment env = {}, std::optional<nostr::Tag> attestation = std::nullopt) {
    return rt.block_on(connect_and_close(url, std::move(attestation), std::move(credentials), std::move(env)));
}

// The manual clock becomes the environment's clock, and run_driven runs the connection against it,
// so retry delays and timeouts need no real waiting.
RelayResult<void> connect_driven(platform::Runtime& rt, platform::ManualClock& clock, const std::string& url,
                                 BotCredentials credentials, RelayEnvironment env = {}) {
    env.clock = &clock;
    return run_driven(rt, clock, connect_and_close(url, std::nullopt, std::move(credentials), std::move(env)));
}

// The fake relay demands NIP-42 authentication and expects the bot's public key.
FakeRelayOptions nip42() {
    FakeRelayOptions o;
    o.auth = RelayAuth::Nip42;
    o.expected_pubkey = bot_key().public_key();
    return o;
}

// This gives the first element of each tag, in order.
std::vector<std::string> tag_names(const json::object& event) {
    std::vector<std::string> names;
    for (const auto& t : event.at("tags").as_array()) names.emplace_back(t.as_array().at(0).as_string());
    return names;
}

// Without an attestation, the tags run challenge then relay. With one, they run relay, challenge,
// auth. A device tag, when present, always comes last.
TEST(RelayAuthentication, Nip42EventTagsInBothOrdersWithTheDeviceTagLast) {
    const nostr::Tag attestation{"auth", std::string(64, 'a'), "kind=9", std::string(128, 'b')};
    struct Case {
        bool with_attestation;
        bool with_device;
        std::vector<std::string> tags;
    } cases[] = {
        {false, false, {"challenge", "relay"}},
        {true, false, {"relay", "challenge", "auth"}},
        {false, true, {"challenge", "relay", "device"}},
        {true, true, {"relay", "challenge", "auth", "device"}},
    };
    platform::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags.size());
        auto relay = FakeRelay::start(nip42());
        RelayEnvironment env;
        if (c.with_device) env.device_tagger = std::make_shared<AppendingTagger>();
        auto attest = c.with_attestation ? std::optional<nostr::Tag>(attestation) : std::nullopt;
        ASSERT_TRUE(connect_once(rt, relay->ws_url(), key_credentials(), env, attest));
        auto auths = relay->texts("AUTH");
        ASSERT_EQ(auths.size(), 1u);
        const auto& frame = auths[0];
        // Keys in ascending byte order, no white space.
        std::size_t at = 0;
        // Each key must be found after the previous one, so the loop checks their order in the raw
        // frame, not just their presence.
        for (std::string_view key : {"\"content\":\"\"", "\"created_at\"", "\"id\"", "\"kind\":22242", "\"pubkey\"", "\"sig\"", "\"tags\""}) {
            auto next = frame.find(key, at);
            ASSERT_NE(next, std::string::npos) << key << " in " << frame;
            at = next;
        }
        EXPECT_EQ(frame.find(' '), std::string::npos);
        // The frame is ["AUTH", event], so the event is the array's second element.
        auto event = json::parse(frame)->as_array().at(1).as_object();
        EXPECT_EQ(tag_names(event), c.tags);
        const auto& tags = event.at("tags").as_array();
        for (const auto& t : tags) {
            const auto& name = t.as_array().at(0);
            if (name == "relay") {
                EXPECT_EQ(t.as_array().at(1).as_string(), relay->ws_url());
            } else if (name == "challenge") {
                EXPECT_EQ(t.as_array().at(1).as_string(), "challenge-1");
            } else if (name == "auth") {
                EXPECT_EQ(t.as_array().size(), 4u);
            }
        }
        // An empty violation list means the fake relay found nothing wrong in the exchange.
        EXPECT_TRUE(relay->violations().empty());
    }
}

TEST(RelayAuthentication, DeviceTagFailuresSendTheEventWithoutIt) {
    platform::Runtime rt(2);
    platform::log::CaptureSink logs;
    {
        auto relay = FakeRelay::start(nip42());
        RelayEnvironment env;
        env.device_tagger = std::make_shared<FailingTagger>();
        ASSERT_TRUE(connect_once(rt, relay->ws_url(), key_credentials(), env));
        EXPECT_TRUE(logged(logs, "device tag failed; sending without it: device store: boom", "zorv_acp::device"));
        EXPECT_EQ(tag_names(json::parse(relay->texts("AUTH").at(0))->as_array().at(1).as_object()),
                  (std::vector<std::string>{"challenge", "relay"}));
    }
    {
        auto relay = FakeRelay::start(nip42());
        platform::ManualClock clock;
        auto slow = std::make_shared<SlowTagger>();
        RelayEnvironment env;
        env.device_tagger = slow;
        // The slow tagger is still blocked when the connect completes, so the AUTH event goes out
        // without a device tag.
        ASSERT_TRUE(connect_driven(rt, clock, relay->ws_url(), key_credentials(), env));
        // Firing release only after the connect lets the blocked call finish, which the next check
        // then waits for.
        slow->release.fire();
        // The abandoned job ends in the background; the runtime it answers to must outlive it.
        EXPECT_TRUE(eventually([&] { return slow->finished.load(); }));
        EXPECT_TRUE(logged(logs, "device tag timed out; sending without it", "zorv_acp::device"));
        EXPECT_EQ(tag_names(json::parse(relay->texts("AUTH").at(0))->as_array().at(1).as_object()),
                  (std::vector<std::string>{"challenge", "relay"}));
    }
}

// This records each exit-hook call as a code and reason pair. The destructor restores the previous
// hook and resets the token exit request, so no case carries state into the next.
class TokenExitRecorder {
public:
    TokenExitRecorder() {
        reset_token_exit_request();
        previous_ = set_process_exit_hook([this](int code, std::string_view reason) {
            // The list is written and read under the same lock.
            std::lock_guard lock(mutex_);
            exits_.emplace_back(code, std::string(reason));
        });
    }
    ~TokenExitRecorder() {
        set_process_exit_hook(previous_);
        reset_token_exit_request();
    }
    std::vector<std::pair<int, std::string>> exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> exits_;
    ProcessExitHook previous_;
};

// The AUTH frame is a token object with the quote escaped. Refusals beginning auth-required or
// blocked call the exit hook with code 78. A restricted refusal fails without exiting, and no
// failing case makes a second connection.
TEST(RelayAuthentication, TokenFrameAndWhatARefusalMeans) {
    struct Case {
        std::optional<std::string> refusal;
        std::optional<std::string> exit_reason;
        bool connects;  // a refusal starting "error:" is retried, and the third attempt is accepted
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {"auth-required: token_revoked", "token AUTH rejected: auth-required: token_revoked", false},
        {"blocked: principal_disabled by admin", "token AUTH rejected: blocked: principal_disabled by admin", false},
        {"restricted: not today", std::nullopt, false},
        {"error: try later", std::nullopt, true},
    };
    platform::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal.value_or("accepted"));
        TokenExitRecorder exits;
        FakeRelayOptions options;
        options.auth = RelayAuth::Token;
        auto relay = FakeRelay::start(options);
        // The relay sends an AUTH challenge frame before its OK, and in token mode it must not
        // change what is sent.
        relay->set_before_ok_frames({R"(["AUTH","ignored-challenge"])"});
        // Only two refusals are scripted, so a retried case is accepted on its third attempt.
        if (c.refusal) relay->script_auth({Verdict::refuse(*c.refusal), Verdict::refuse(*c.refusal)});
        platform::ManualClock clock;
        auto result = connect_driven(rt, clock, relay->ws_url(), token_credentials("zt-secret\"1"));
        EXPECT_EQ(relay->texts("AUTH").at(0), R"(["AUTH",{"token":"zt-secret\"1"}])");
        EXPECT_EQ(result.has_value(), c.connects);
        if (!c.connects) {
            EXPECT_EQ(relay_error_display(result.error()), "Auth failed: " + *c.refusal);
            EXPECT_EQ(relay->connections(), 1u);
        }
        auto recorded = exits.exits();
        if (c.exit_reason) {
            ASSERT_EQ(recorded.size(), 1u);
            EXPECT_EQ(recorded[0], std::make_pair(78, *c.exit_reason));
        } else {
            EXPECT_TRUE(recorded.empty());
        }
    }
}

// A 401 upgrade is terminal at once, and so is a restricted auth refusal. Statuses 503, 429 and
// 408, a cut connection, a silent upgrade and an "error:" refusal are all retried. A refusal with
// leading spaces still counts as "error:", and the 503…cut case connects on attempt 5.
TEST(RelayConnectLadder, TransientFailuresRetryAlongTheLadderTerminalOnesStopAtOnce) {
    struct Case {
        std::vector<::zorv::testing::UpgradeAnswer> upgrades;
        std::optional<Verdict> auth;
        std::size_t attempts;
        bool connects;
        std::string_view first_error;
    } cases[] = {
        {{::zorv::testing::UpgradeAnswer::with_status(401)}, std::nullopt, 1, false, "WebSocket error: websocket upgrade to"},
        {{::zorv::testing::UpgradeAnswer::with_status(503), ::zorv::testing::UpgradeAnswer::with_status(429),
          ::zorv::testing::UpgradeAnswer::with_status(408), ::zorv::testing::UpgradeAnswer::cut()},
         std::nullopt, 5, true, "WebSocket error: websocket upgrade to"},
        {{::zorv::testing::UpgradeAnswer::silent()}, std::nullopt, 2, true, "Connection closed"},
        {{}, Verdict::refuse("restricted: not allowed"), 1, false, "Auth failed: restricted: not allowed"},
        {{}, Verdict::refuse("  error: busy"), 2, true, "Auth failed:   error: busy"},
    };
    platform::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_error);
        platform::log::CaptureSink logs;
        auto relay = FakeRelay::start(nip42());
        relay->script_upgrades(c.upgrades);
        if (c.auth) relay->script_auth({*c.auth});
        platform::ManualClock clock;
        auto result = connect_driven(rt, clock, relay->ws_url(), key_credentials());
        EXPECT_EQ(result.has_value(), c.connects);
        const auto failures = logs_starting(logs, kRelayTarget, "initial relay connect attempt ");
        const auto terminal = logs_starting(logs, kRelayTarget, "initial relay connect failed with terminal error: ");
        const auto retries = logs_starting(logs, kRelayTarget, "retrying initial relay connect");
        // Both connecting and failing cases log one retry fewer than the number of attempts.
        EXPECT_EQ(retries.size(), c.attempts - 1);
        if (c.connects) {
            ASSERT_EQ(failures.size(), c.attempts - 1);
            // Failure messages number attempts from 0.
            EXPECT_TRUE(failures[0].message.starts_with(std::string("initial relay connect attempt 0 failed: ") + std::string(c.first_error)))
                << failures[0].message;
        } else {
            ASSERT_EQ(terminal.size(), 1u);
            EXPECT_TRUE(terminal[0].message.ends_with(relay_error_display(result.error())));
            EXPECT_TRUE(relay_error_display(result.error()).starts_with(c.first_error));
        }
    }
}

// With six 503 answers the ladder ends after six attempts and five retries, and it returns the
// last error. Retry messages number attempts from 1.
TEST(RelayConnectLadder, SixAttemptsWithJitteredDelaysThenTheLastError) {
    platform::Runtime rt(2);
    platform::log::CaptureSink logs;
    auto relay = FakeRelay::start(nip42());
    relay->script_upgrades(std::vector<::zorv::testing::UpgradeAnswer>(6, ::zorv::testing::UpgradeAnswer::with_status(503)));
    platform::ManualClock clock;
    auto result = connect_driven(rt, clock, relay->ws_url(), key_credentials());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().websocket.http_status, 503u);
    const auto failures = logs_starting(logs, kRelayTarget, "initial relay connect attempt ");
    ASSERT_EQ(failures.size(), 6u);
    EXPECT_TRUE(failures[5].message.starts_with("initial relay connect attempt 5 failed: "));
    const auto retries = logs_starting(logs, kRelayTarget, "retrying initial relay connect (attempt ");
    ASSERT_EQ(retries.size(), 5u);
    // Each base doubles per retry, and the logged delay must lie in [0.8·base, 0.894·base] with a
    // 0.05 s margin. For example, a base of 4 allows 3.15 to 3.626 seconds.
    const double bases[] = {1, 2, 4, 8, 16};
    for (std::size_t n = 0; n < 5; ++n) {
        SCOPED_TRACE(retries[n].message);
        const std::string prefix = "retrying initial relay connect (attempt " + std::to_string(n + 1) + ") in ";
        ASSERT_TRUE(retries[n].message.starts_with(prefix));
        const double secs = std::stod(retries[n].message.substr(prefix.size()));
        EXPECT_GE(secs, 0.8 * bases[n] - 0.05);
        EXPECT_LE(secs, 0.894 * bases[n] + 0.05);
        EXPECT_TRUE(retries[n].message.ends_with("s"));
    }
}

TEST(RelayConnectLadder, NoChallengeWithinTwentySecondsIsRetried) {
    platform::Runtime rt(2);
    platform::log::CaptureSink logs;
    auto options = nip42();
    options.send_challenge = false;
    auto relay = FakeRelay::start(options);
    platform::ManualClock clock;
    RelayEnvironment env;
    env.clock = &clock;
    // The job is spawned rather than blocked on, so the test can drive the manual clock while the
    // connection waits.
    auto job = platform::spawn(rt.executor(), connect_and_close(relay->ws_url(), std::nullopt, key_credentials(), env));
    const auto start = clock.now();
    ASSERT_TRUE(drive(clock, [&] { return logged(logs, "initial relay connect attempt 0 failed: No auth challenge received"); }));
    // The failure appears only after at least 20 seconds of manual clock time.
    EXPECT_GE(clock.now() - start, 20s);
    // Enabling the challenge afterwards lets the retry connect, so the missing challenge was
    // transient.
    relay->set_send_challenge(true);
    ASSERT_TRUE(drive(clock, [&] { return job.finished(); }));
    EXPECT_TRUE(job.join_blocking().value());
}

TEST(RelayConnectLadder, UrlAndPreChallengeFailuresAreTerminal) {
    platform::Runtime rt(2);
    // rfind with position 0 succeeds only at the start, so this is a starts-with check on the
    // error text.
    EXPECT_EQ(relay_error_display(connect_once(rt, "not a url", key_credentials()).error()).rfind("HTTP error: invalid relay URL: ", 0), 0u);
    auto relay = FakeRelay::start(nip42());
    // An unknown COUNT frame arriving before the challenge ends the ladder after a single
    // connection.
    relay->set_pre_auth_frames({R"(["COUNT","s",{"count":3}])"});
    auto result = connect_once(rt, relay->ws_url(), key_credentials());
    ASSERT_FALSE(result);
    EXPECT_EQ(relay_error_display(result.error()), "Unexpected message: unknown message type: COUNT");
    EXPECT_EQ(relay->connections(), 1u);
}

TEST(RelayConnectLadder, KeyModeWithoutASecretKeyCannotAnswerTheChallenge) {
    platform::Runtime rt(2);
    auto relay = FakeRelay::start(nip42());
    // A bearer-token identity with no secret key cannot sign the challenge, so the auth fails
    // without a retry.
    BotCredentials public_only{std::nullopt, core::SigningIdentity::token(bot_key().public_key())};
    auto result = connect_once(rt, relay->ws_url(), public_only);
    ASSERT_FALSE(result);
    EXPECT_EQ(relay_error_display(result.error()),
              "Auth failed: NIP-42 AUTH requires key-based auth; it is unavailable with a bearer token");
}

// Events that arrive before the challenge or between AUTH and OK are buffered, then delivered in
// arrival order once connected, with generation 0. The buffer also counts the NOTICE, which makes
// three messages.
TEST(RelayHandshake, MessagesBeforeTheChallengeAndTheOkAreProcessedOnceConnected) {
    platform::Runtime rt(2);
    platform::log::CaptureSink logs;
    auto relay = FakeRelay::start(nip42());
    auto before = make_event(9, 1700000000, {{"h", kChannelA.to_string()}}, "early");
    auto between = make_event(9, 1700000001, {{"h", kChannelA.to_string()}}, "between");
    const std::string sub = "ch-" + kChannelA.to_string();
    relay->set_pre_auth_frames({R"(["NOTICE","hello early"])", R"(["EVENT",")" + sub + "\"," + nostr::to_json(before) + "]"});
    relay->set_before_ok_frames({R"(["EVENT",")" + sub + "\"," + nostr::to_json(between) + "]"});
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto handle = co_await connect_relay_initial(relay->ws_url(), bot_hex(), std::nullopt, key_credentials());
        CO_ASSERT(handle);
        std::vector<std::string> contents;
        for (int i = 0; i < 2; ++i) {
            auto item = co_await handle->events.recv();
            CO_ASSERT(item && *item);
            contents.push_back((**item).event.content);
            EXPECT_EQ((**item).channel_id, kChannelA);
            EXPECT_EQ((**item).connection_generation, 0u);
        }
        EXPECT_EQ(contents, (std::vector<std::string>{"early", "between"}));
        co_await shutdown_relay(std::move(*handle));
    });
    EXPECT_TRUE(logged(logs, "relay NOTICE: hello early"));
    EXPECT_TRUE(logged(logs, "processing 3 buffered handshake message(s)"));
}

TEST(RelayTls, TrustedCertificateConnectsOthersAreTerminal) {
    // The third set is generated separately, so its certificate does not chain to the first set's
    // CA even though both name localhost.
    const auto good = ::zorv::testing::make_test_certificates({"localhost"});
    const auto other_name = ::zorv::testing::make_test_certificates({"other.example"});
    const auto untrusted = ::zorv::testing::make_test_certificates({"localhost"});
    auto resolve_localhost = [](std::string host) -> boost::asio::awaitable<platform::Result<std::vector<std::string>>> {
        if (host == "localhost") co_return std::vector<std::string>{"127.0.0.1"};
        co_return platform::fail("Name or service not known");
    };
    struct Case {
        const ::zorv::testing::TestCertificates& served;
        const std::string& trusted_ca;
        bool connects;
    } cases[] = {{good, good.ca_pem, true}, {other_name, other_name.ca_pem, false}, {untrusted, good.ca_pem, false}};
    platform::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connects);
        platform::log::CaptureSink logs;
        auto options = nip42();
        options.tls = c.served;
        auto relay = FakeRelay::start(options);
        RelayEnvironment env;
        auto settings = platform::default_tls_settings();
        // With the system store off, only the CA given in each case can validate the served
        // certificate.
        settings.use_system_trust_store = false;
        settings.extra_ca_pem = {c.trusted_ca};
        env.tls = settings;
        // The resolver maps localhost to the loopback address and fails for any other host.
        env.resolver = resolve_localhost;
        auto result = connect_once(rt, "wss://localhost:" + std::to_string(relay->port()), key_credentials(), env);
        EXPECT_EQ(result.has_value(), c.connects);
        if (!c.connects) {
            EXPECT_EQ(result.error().websocket.tls, platform::TlsFailureKind::CertificateInvalid) << relay_error_display(result.error());
            EXPECT_TRUE(logged(logs, "initial relay connect failed with terminal error: WebSocket error: "));
        }
    }
}

TEST(RelayConnectLadder, NameLookupFailureIsTransient) {
    platform::Runtime rt(2);
    platform::log::CaptureSink logs;
    auto relay = FakeRelay::start(nip42());
    auto lookups = std::make_shared<std::atomic<int>>(0);
    RelayEnvironment env;
    env.resolver = [lookups](std::string) -> boost::asio::awaitable<platform::Result<std::vector<std::string>>> {
        // Only the first lookup fails, so the ladder's second attempt connects. This shows that a
        // lookup failure is retried, not terminal.
        if (lookups->fetch_add(1) == 0) co_return platform::fail("Name or service not known");
        co_return std::vector<std::string>{"127.0.0.1"};
    };
    platform::ManualClock clock;
    // relay.test is reachable only through the resolver in the environment.
    ASSERT_TRUE(connect_driven(rt, clock, "ws://relay.test:" + std::to_string(relay->port()), key_credentials(), env));
    auto failures = logs_starting(logs, kRelayTarget, "initial relay connect attempt 0 failed: WebSocket error: ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find("Name or service not known"), std::string::npos);
}

}  // namespace
}  // namespace zorv::acp::test
