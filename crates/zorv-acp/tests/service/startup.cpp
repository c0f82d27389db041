// The service's start-up: against the fake relay and fake agents as real processes, with scripted
// doubles of the bot-identity and device-key operations. The order of the steps and their records,
// what reaches the relay (REQ frames, presence, the agent status request), the loop's record after
// start-up (pool, feed, queue, sources), and the paths that end start-up early.
#include "support/service_fixture.hpp"

#include <zorv/platform/encoding.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// Owner key used wherever a syntactically valid owner is wanted: 64 lowercase hex characters.
// Cases that need an owner that is no key use a different string.
const std::string kOwnerHex(64, 'a');

// A principal for the scripted lookup to return. Only its id is filled, with a repeated byte, so
// the tests here rely on the lookup succeeding and not on what the principal holds.
BotPrincipal principal() {
    BotPrincipal p;
    p.principal_id.fill(0x11);
    return p;
}

// Fixture shared by the start-up tests. It has one runtime, one rig with the fake relay and
// agents, a log capture down to Debug, scripted start-up and hook doubles, and a captured stderr
// file.
class Startup : public ::testing::Test {
protected:
    pf::Runtime rt{2};
    ServiceRig rig;
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    std::shared_ptr<ScriptedStartup> startup = std::make_shared<ScriptedStartup>();
    std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
    CapturedFd err{rig.dir, "stderr"};

    // Binding and token exit requests, the exit signal slot and the exit hook are reset after
    // every test. A refusal in one test would otherwise still read as requested in the next.
    void TearDown() override {
        reset_device_binding_exit_request();
        reset_token_exit_request();
        reset_exit_signal_slot();
        set_process_exit_hook({});
    }

    // Builds the service dependencies around the shared doubles and points stderr at the captured
    // file, so a test can compare `err.text()` with what the service wrote.
    ServiceDeps deps(Vars env = {}) {
        auto d = test_deps(startup, hooks, std::move(env));
        d.stderr_fd = err.fd();
        return d;
    }

    // The loop's record for `config`, its `loop_started` receiver kept here.
    struct Record {
        LoopStarted::Receiver started;
        ShutdownSignal::Receiver stop_seen;
        std::unique_ptr<LoopState> state;
    };
    // Builds a fresh LoopState on the runtime's executor and system clock. It keeps a receiver of
    // the same shutdown signal, so a test can see whether shutdown was signalled, and the
    // `loop_started` receiver, so it can check that start-up reported the loop as running.
    Record record(Config config) {
        auto [tx, rx] = ShutdownSignal::make(false);
        auto [started_tx, started_rx] = LoopStarted::make();
        auto st = std::make_unique<LoopState>(rt.executor(), pf::system_clock(), std::move(config), rx, tx,
                                              std::move(started_tx));
        return Record{std::move(started_rx), rx, std::move(st)};
    }
    // Runs both halves of start-up in order under a 60 s bound. A BindingRefused end of the first
    // half is turned into a failure, so the tests that assert success here would catch a refusal
    // they did not expect. The second half only runs after a first half that neither failed nor
    // was refused.
    pf::Result<void> start(LoopState& st, const ServiceDeps& d) {
        return zorv::testing::run_within(rt, [&]() -> asio::awaitable<pf::Result<void>> {
            auto first = co_await start_loop_first_part(st, d);
            if (!first) co_return std::unexpected(first.error());
            if (*first == StartupEnd::BindingRefused) co_return pf::fail("binding refused");
            co_return co_await start_loop_second_part(st, d);
        }, 60s);
    }
    // Drives the orderly shutdown of a started loop to completion, with the same 60 s bound.
    void stop(LoopState& st) {
        zorv::testing::run_within(rt, [&]() -> asio::awaitable<void> { co_await shut_down_service(st); }, 60s);
    }
    std::vector<std::string> zorv_messages() const { return messages(logs); }
    // Finds the position of the first captured message starting with `prefix`. If none matches,
    // the test is marked failed and the list size is returned, so later order checks still run and
    // report their own failures instead of crashing.
    std::size_t index_of(std::string_view prefix) const {
        const auto all = zorv_messages();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].starts_with(prefix)) return i;
        ADD_FAILURE() << "no record " << prefix;
        return all.size();
    }
};

// An eager pool of two agents with the relay observer and an owner, traced from the first start-up
// record through to the records and side effects of the stop.
TEST_F(Startup, EagerPoolOfTwoWithTheObserverThroughToTheStop) {
    rig.add_channels({kChannel1, kChannel2});
    auto rec = record(rig.config({"--agents", "2", "--relay-observer", "--agent-owner", kOwnerHex}));
    LoopState& st = *rec.state;
    ASSERT_TRUE(start(st, deps()).has_value());

    // The records of start-up, in order.
    const std::vector<std::string> order = {
        "zorv-acp starting: ", "agent_pool_ready agents=2", "connected to relay at " + rig.relay->ws_url(),
        "subscribed to membership notifications", "agent owner: " + kOwnerHex, "relay observer enabled",
        "discovered 2 channel(s)", "subscribed to channel " + kChannel1.to_string(),
        "subscribed to channel " + kChannel2.to_string(), "presence set to online", "main loop running"};
    // Each expected record must come strictly after the one before it. The first only sets the
    // position the second is compared against.
    std::size_t last = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto at = index_of(order[i]);
        if (i > 0) {
            EXPECT_GT(at, last) << order[i];
        }
        last = at;
    }
    // Without a bot token and with the default double, only the device-key lookup runs. No token
    // broker or device broker is started.
    EXPECT_EQ(startup->calls(), (std::vector<std::string>{"device key"}));
    EXPECT_EQ(rig.agents_started(), 2u);

    // What the relay was asked for: membership kinds, each planned channel, the owner's frames.
    ASSERT_TRUE(eventually([&] { return rig.relay->texts("REQ").size() >= 4; }, 30s));
    std::set<std::string> ids;
    for (const auto& frame : rig.relay->texts("REQ")) {
        auto req = json::parse(frame)->as_array();
        const std::string id(req.at(1).as_string());
        ids.insert(id);
        // The membership subscription must filter on exactly these two kinds and on the bot's own
        // key.
        if (id == "membership-notif") {
            EXPECT_EQ(req.at(2).at("kinds"), json::parse("[44100,44101]").value());
            EXPECT_EQ(req.at(2).at("#p"), json::array{kPub1});
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"membership-notif", "agent-observer-control", "ch-" + kChannel1.to_string(),
                                          "ch-" + kChannel2.to_string()}));
    // Exactly one 20001 event is published at start-up. Its content is "online", it carries no
    // tags and it is signed by the bot's key.
    ASSERT_TRUE(eventually([&] { return !rig.published(20001).empty(); }, 30s));
    const auto online = rig.published(20001);
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].content, "online");
    EXPECT_TRUE(online[0].tags.empty());
    EXPECT_EQ(online[0].pubkey.to_hex(), kPub1);

    // The loop's record after start-up.
    EXPECT_TRUE(st.pool_ready);
    // An eager pool fills every slot before start-up returns, and the dispatch generation counter
    // has moved past its start.
    ASSERT_TRUE(st.dispatch);
    ASSERT_EQ(st.dispatch->slots.size(), 2u);
    EXPECT_TRUE(st.dispatch->slots[0] && st.dispatch->slots[1]);
    EXPECT_EQ(st.dispatch->next_generation, 1u);
    ASSERT_TRUE(st.observer);
    // The observer's replay feed starts at sequence 1 with `harness_started`, which belongs to no
    // agent. Its payload repeats the agent command and args, parallelism, observer flag and relay
    // URL from the config, compared as compact JSON text.
    const auto feed = take_replay_snapshot(*st.observer);
    ASSERT_FALSE(feed.empty());
    EXPECT_EQ(feed[0].seq, 1u);
    EXPECT_EQ(feed[0].kind, "harness_started");
    EXPECT_FALSE(feed[0].agent_index);
    json::array args;
    for (const auto& a : st.config.agent_args) args.push_back(json::value(a));
    EXPECT_EQ(json::write_compact(feed[0].payload),
              json::write_compact(json::object{{"agentArgs", args},
                                               {"agentCommand", kFakeAgent},
                                               {"parallelism", 2},
                                               {"relayObserver", true},
                                               {"relayUrl", rig.relay->ws_url()}}));
    ASSERT_TRUE(st.queue);
    // Equals what the limit table below gives for 7200.
    EXPECT_EQ(st.queue->in_flight_limit, 28900s);
    // Both channels are subscribed, with one circuit each. The observer control, its setup and the
    // author gate are all present, and the gate holds the owner passed on the command line.
    EXPECT_EQ(st.subscribed, (std::set<pf::Uuid>{kChannel1, kChannel2}));
    EXPECT_EQ(st.circuits.size(), 2u);
    EXPECT_TRUE(st.observer_control && st.observer_setup && st.author_gate);
    EXPECT_EQ(st.author_gate->owner, kOwnerHex);
    EXPECT_FALSE(st.presence_timer == std::nullopt);
    // Start-up has already sent `loop_started`, so a non-blocking take succeeds.
    EXPECT_TRUE(rec.started.recv_branch().try_take().has_value());

    // The orderly stop of that loop: its records, the offline presence, no agent left.
    logs.clear();
    const auto pids = rig.agent_pids();
    ASSERT_EQ(pids.size(), 4u);
    stop(st);
    // Shutdown waits for in-flight prompts first and reaps each idle agent. It then publishes
    // offline presence, and the stopped record comes last. The agents are reaped by index, 0 then
    // 1.
    EXPECT_TRUE(in_order(zorv_messages(), {"shutdown: waiting for in-flight prompts", "reaped idle agent on shutdown",
                                           "reaped idle agent on shutdown", "presence set to offline", "zorv-acp stopped"}));
    const auto reaped = logs.find("zorv_acp", "reaped idle agent on shutdown");
    ASSERT_EQ(reaped.size(), 2u);
    EXPECT_EQ(reaped[0].field("agent"), "0");
    EXPECT_EQ(reaped[1].field("agent"), "1");
    // The shutdown signal was raised, every recorded process is gone, and a second 20001 event
    // with content "offline" follows the online one.
    EXPECT_TRUE(rec.stop_seen.has_changed());
    EXPECT_TRUE(ProcessDriver::all_gone_within(pids));
    EXPECT_TRUE(eventually([&] { return rig.published(20001).size() == 2; }, 10s));
    EXPECT_EQ(rig.published(20001).back().content, "offline");
}

// A lazy pool of three starts no agent process, and its slots stay empty. It runs once with and
// once without the observer, on the same rig, with a fresh loop record each time.
TEST_F(Startup, ALazyPoolStartsNoAgentAndListens) {
    for (const bool observer : {true, false}) {
        SCOPED_TRACE(observer ? "with the relay observer" : "without");
        std::vector<std::string> extra{"--lazy-pool", "--agents", "3", "--agent-owner", kOwnerHex};
        if (observer) extra.push_back("--relay-observer");
        auto rec = record(rig.config(extra));
        LoopState& st = *rec.state;
        // The start nonce comes from the environment and is copied into the loop state unchanged.
        ASSERT_TRUE(start(st, deps({{"ZORV_MANAGED_AGENT_START_NONCE", "nonce-7"}})).has_value());
        EXPECT_FALSE(st.pool_ready);
        ASSERT_TRUE(st.dispatch);
        EXPECT_EQ(st.dispatch->slots.size(), 3u);
        for (const auto& slot : st.dispatch->slots) EXPECT_FALSE(slot);
        EXPECT_TRUE(std::holds_alternative<pool_lifecycle::Lazy>(st.lifecycle));
        EXPECT_EQ(st.start_nonce, "nonce-7");
        EXPECT_EQ(rig.agents_started(), 0u);
        EXPECT_EQ(st.observer.has_value(), observer);
        // With the observer, the feed gains a second entry at sequence 2. This
        // `managed_agent_runtime_lifecycle` entry reports "listening" with a null error, the bot
        // key, the relay URL and the nonce.
        if (observer) {
            const auto feed = take_replay_snapshot(*st.observer);
            ASSERT_EQ(feed.size(), 2u);
            EXPECT_EQ(feed[0].kind, "harness_started");
            EXPECT_EQ(feed[1].seq, 2u);
            EXPECT_EQ(feed[1].kind, "managed_agent_runtime_lifecycle");
            EXPECT_EQ(json::write_compact(feed[1].payload),
                      R"({"error":null,"lifecycle":"listening","pubkey":")" + std::string(kPub1) + R"(","relayUrl":")" +
                          rig.relay->ws_url() + R"(","startNonce":"nonce-7"})");
        }
        // Each round is stopped before the next so the second round starts with no loop of the
        // first still running.
        stop(st);
    }
}

// Worked values for the start-up watermark and the in-flight limit.
TEST_F(Startup, WatermarkAndQueueLimitTables) {
    // Each row is (now, floor, expected). With a floor, the result is the larger of now−900 (not
    // below 0) and the floor, capped at now. For example, 5000 with floor 1000 gives 4100, floor
    // 4500 gives 4500, and floor 9000 is capped to 5000. Without a floor the result is now itself.
    // A negative now gives 0, and 600 with floor 0 gives 0.
    const std::tuple<std::int64_t, std::optional<std::uint64_t>, std::uint64_t> watermarks[] = {
        {5000, 1000, 4100}, {5000, 4500, 4500}, {5000, 9000, 5000}, {600, 0, 0}, {5000, std::nullopt, 5000}, {-3, 7, 0},
    };
    for (const auto& [now, floor, want] : watermarks) EXPECT_EQ(startup_watermark(now, floor), want) << now;
    // All three rows fit four times the argument plus 100 seconds: 7200→28900, 1→104,
    // 604800→2419300.
    EXPECT_EQ(in_flight_limit_for(7200), 28900s);
    EXPECT_EQ(in_flight_limit_for(1), 104s);
    EXPECT_EQ(in_flight_limit_for(604800), 2419300s);
}

// The floor record appears exactly once when a floor is given and never otherwise. The resulting
// watermark is checked against a clock reading taken just before start-up.
TEST_F(Startup, TheReplayFloorIsLoggedOnlyWhenGiven) {
    for (const bool floor : {true, false}) {
        logs.clear();
        std::vector<std::string> extra{"--lazy-pool"};
        if (floor) extra.insert(extra.end(), {"--replay-floor", "1"});
        auto rec = record(rig.config(extra));
        // Read before the start-up takes its own "now": a second may turn over during it.
        const auto now = static_cast<std::uint64_t>(pf::unix_seconds(pf::system_clock()));
        ASSERT_TRUE(start(*rec.state, deps()).has_value());
        const auto applied = logs.find("zorv_acp", "applying replay floor to startup watermark");
        ASSERT_EQ(applied.size(), floor ? 1u : 0u);
        if (floor) {
            EXPECT_EQ(applied[0].field("floor"), "1");
            // A floor of 1 is below now−900, so the watermark is now−900. Adding 900 back must
            // land between the earlier reading and up to five seconds after it.
            EXPECT_GE(rec.state->startup_watermark + 900, now);
            EXPECT_LE(rec.state->startup_watermark + 900, now + 5);
        } else {
            // Without a floor, the watermark is the start-up's own now, which can only be at or
            // after the earlier reading.
            EXPECT_GE(rec.state->startup_watermark + 5, now);
        }
        stop(*rec.state);
    }
}

// ---- token mode and the principal, through run_bridge ----

TEST_F(Startup, TokenModeStartsTheTokenBrokerFirstAndOpensNoDeviceKey) {
    // The principal lookup succeeds, so the failing token broker is what ends the run. The error
    // is prefixed and returned, the lookup ran once, and the token broker is the only start-up
    // call. No device key is opened and the relay is never contacted.
    hooks->principal = principal();
    startup->token_broker_fails = true;
    std::vector<std::string> args{"zorv_acp", "--bot-token", "tok-1"};
    for (auto a : rig.service_args({"--lazy-pool"})) args.push_back(a);
    auto result = zorv::testing::run_within(rt, run_bridge(args, deps()), 60s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "token broker failed to start: bind failed");
    EXPECT_EQ(hooks->lookups, 1);
    EXPECT_EQ(startup->calls(), (std::vector<std::string>{"token broker"}));
    EXPECT_EQ(rig.relay->connections(), 0u);
}

// The lookup's text is the bridge's error as it stands; no configuration is built after it.
TEST_F(Startup, ThePrincipalLookupDecidesBeforeAnyConfiguration) {
    // Each case gives the token, the scripted lookup answer (empty when the lookup must not run),
    // the expected lookup count and the error prefix.
    struct Case {
        std::string token;
        std::optional<pf::Result<BotPrincipal>> answer;
        int lookups;
        std::string error;  // the bridge's error (a prefix)
    };
    // A token of only spaces is treated as no credentials and fails in configuration without a
    // lookup. A lookup failure is passed through as the bridge's error text.
    const Case cases[] = {
        {"   ", std::nullopt, 0, "configuration error: missing credentials"},
        {"tok-1", pf::fail("bot token rejected: HTTP 401 invalid_token"), 1, "bot token rejected: HTTP 401 invalid_token"},
        {"tok-1", pf::fail("could not resolve the bot principal: HTTP 503 "), 1,
         "could not resolve the bot principal: HTTP 503 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        hooks->lookups = 0;
        hooks->principal = c.answer;
        auto d = deps();
        // The counter is shared through a pointer, so the resolver copied into the dependencies
        // still counts into the one the test reads.
        auto configs = std::make_shared<std::atomic<int>>(0);
        d.resolve_config = [configs, inner = default_config_resolver()](CliArgs a, std::optional<BotPrincipal> p) {
            ++*configs;
            return inner(std::move(a), std::move(p));
        };
        std::vector<std::string> args{"zorv_acp", "--bot-token", c.token};
        for (auto a : rig.service_args()) args.push_back(a);
        auto result = zorv::testing::run_within(rt, run_bridge(args, d), 60s);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
        EXPECT_EQ(hooks->lookups, c.lookups);
        // The configuration resolver runs only in the case that never looked anything up. A failed
        // lookup stops the bridge before any configuration is built.
        EXPECT_EQ(*configs, c.lookups == 0 ? 1 : 0);
        EXPECT_EQ(rig.relay->connections(), 0u);
        EXPECT_EQ(rig.agents_started(), 0u);
    }
}

// A missing owner, an observer that cannot run and a plan without channels are each one warning;
// start-up goes on, and the owner's control frames are subscribed only with an observer that runs.
TEST_F(Startup, OwnerObserverAndPlanGapsAreWarnedAndStartUpGoesOn) {
    const std::string kOwnerOnly = "respond-to=owner-only but no owner is set";
    const std::string kAllowlist = "respond-to=allowlist but no owner is set";
    const std::string kNoOwnerObserver = "relay observer requested but no agent owner was resolved at startup";
    const std::string kBadOwner = "relay observer disabled: invalid owner pubkey: ";
    const std::string kIdle = "no channel subscriptions resolved \u2014 agent will sit idle";
    // Each case sets the respond-to mode, the owner (absent, not a key, or valid), whether the
    // observer is asked for and whether any channel exists, with the known warnings expected in
    // order.
    struct Case {
        const char* label;
        RespondToMode mode;
        std::optional<std::string> owner;
        bool observer, channels;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"owner-only without owner", RespondToMode::OwnerOnly, std::nullopt, false, true, {kOwnerOnly}},
        {"allowlist without owner", RespondToMode::Allowlist, std::nullopt, false, true, {kAllowlist}},
        {"anyone without owner", RespondToMode::Anyone, std::nullopt, false, true, {}},
        {"observer without owner", RespondToMode::Anyone, std::nullopt, true, true, {kNoOwnerObserver}},
        {"observer with an owner that is no key", RespondToMode::Anyone, "not-a-key", true, true, {kBadOwner}},
        {"observer with an owner", RespondToMode::Anyone, kOwnerHex, true, true, {}},
        {"no channel at all", RespondToMode::Anyone, kOwnerHex, false, false, {kIdle}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh rig per case keeps channels from one case out of the next, which the no-channel
        // case depends on.
        ServiceRig case_rig;
        if (c.channels) case_rig.add_channels({kChannel1});
        std::vector<std::string> extra{"--lazy-pool"};
        if (c.observer) extra.push_back("--relay-observer");
        Config config = case_rig.config(extra);
        config.respond_to = c.mode;
        config.agent_owner = c.owner;
        logs.clear();
        auto rec = record(std::move(config));
        ASSERT_TRUE(start(*rec.state, deps()).has_value());
        std::vector<std::string> warned;
        // Only warnings from `zorv_acp` that start with one of the known texts are collected, so
        // other warnings do not affect the comparison. The collected order must match the case's
        // list.
        for (const auto& r : logs.records())
            if (r.level == log::Level::Warn && r.target == "zorv_acp")
                for (const auto& known : {kOwnerOnly, kAllowlist, kNoOwnerObserver, kBadOwner, kIdle})
                    if (r.message.starts_with(known)) warned.push_back(known);
        EXPECT_EQ(warned, c.warnings);
        // Whenever no owner is set, "no agent owner configured" is logged once, whatever the mode.
        EXPECT_EQ(logs.find("zorv_acp", "no agent owner configured").size(), c.owner ? 0u : 1u);
        // Observer control and its "enabled" record appear only when the observer is requested and
        // the owner is the valid key. An absent owner or one that is no key only produces its
        // warning.
        const bool observes = c.observer && c.owner == kOwnerHex;
        EXPECT_EQ(rec.state->observer_control.has_value(), observes);
        EXPECT_EQ(logs.find("zorv_acp", "relay observer enabled").size(), observes ? 1u : 0u);
        // Every case still finishes start-up and sends `loop_started`.
        EXPECT_TRUE(rec.started.recv_branch().try_take().has_value());
        stop(*rec.state);
    }
}

// With `--no-presence` no presence timer is set, and neither start nor stop publishes a 20001
// event or logs a presence record. The stop itself still completes.
TEST_F(Startup, WithoutPresenceNoPresenceEventAtAll) {
    rig.add_channels({kChannel1});
    auto rec = record(rig.config({"--lazy-pool", "--no-presence"}));
    LoopState& st = *rec.state;
    ASSERT_TRUE(start(st, deps()).has_value());
    EXPECT_TRUE(st.presence_timer == std::nullopt);
    stop(st);
    EXPECT_TRUE(logs.find("zorv_acp", "zorv-acp stopped").size() == 1);
    EXPECT_TRUE(rig.published(20001).empty());
    EXPECT_TRUE(logs.find("zorv_acp", "presence set to online").empty());
    EXPECT_TRUE(logs.find("zorv_acp", "presence set to offline").empty());
}

// With a setup payload present, the bridge enters setup mode instead of the service. The scripted
// setup mode returns an error quoting the payload, and the relay is never contacted.
TEST_F(Startup, ASetupPayloadRunsSetupModeInstead) {
    hooks->payload = R"({"agent_name":"A","agent_pubkey":"k","requirements":[]})";
    std::vector<std::string> args{"zorv_acp", "--private-key", kKey1};
    for (auto a : rig.service_args()) args.push_back(a);
    auto result = zorv::testing::run_within(rt, run_bridge(args, deps()), 60s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, R"(setup mode ran with {"agent_name":"A","agent_pubkey":"k","requirements":[]})");
    EXPECT_TRUE(logs.contains(log::Level::Info, "zorv_acp", "zorv-acp: setup payload present, entering setup-listener mode"));
    EXPECT_EQ(rig.relay->connections(), 0u);
}

// A one-element array is not a setup payload. The parse error, including its line and column,
// becomes the start-up error, and nothing reaches the relay.
TEST_F(Startup, AMalformedSetupPayloadEndsStartUpWithItsPosition) {
    hooks->payload = R"(["A"])";
    std::vector<std::string> args{"zorv_acp", "--private-key", kKey1};
    for (auto a : rig.service_args()) args.push_back(a);
    auto result = zorv::testing::run_within(rt, run_bridge(args, deps()), 60s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "setup payload error: malformed ZORV_ACP_SETUP_PAYLOAD: invalid length 1, expected "
                                      "struct SetupPayload with 3 elements at line 1 column 5");
    EXPECT_EQ(rig.relay->connections(), 0u);
}

// ---- the device step in key mode ----

TEST_F(Startup, WithoutADeviceKeyNoStatusRequestAndNoDeviceBroker) {
    // In key mode without a device key, only the device-key lookup runs. No request under
    // `/agents/` reaches the relay's HTTP side, so no status check is made.
    auto run = start_loop(rt, rig.config({"--lazy-pool"}), deps());
    ASSERT_TRUE(run.wait_started());
    EXPECT_EQ(startup->calls(), (std::vector<std::string>{"device key"}));
    for (const auto& r : rig.relay->http_requests()) EXPECT_FALSE(r.target.starts_with("/agents/")) << r.target;
    EXPECT_TRUE(run.stop_and_wait().has_value());
}

TEST_F(Startup, WithADeviceKeyTheStatusCheckPassesAndTheBrokerStarts) {
    // With a device key, the status check passes against the relay's default answer and the device
    // broker is tried. Its failure is only a warning, and the loop still starts and stops
    // normally.
    startup->device_key = true;
    startup->device_broker_fails = true;
    auto run = start_loop(rt, rig.config({"--lazy-pool"}), deps());
    ASSERT_TRUE(run.wait_started());
    EXPECT_EQ(startup->calls(), (std::vector<std::string>{"device key", "device broker"}));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp",
                              "device broker failed to start; agent children sign without it: address in use"));
    EXPECT_TRUE(run.stop_and_wait().has_value());
}

TEST_F(Startup, ABindingRefusalEndsStartUpWithSuccessAndTheFlag) {
    // The relay answers the status request with an enforced wrong_host 403, which the device step
    // treats as a refusal.
    startup->device_key = true;
    rig.relay->set_agent_status(
        403, R"j({"error":"agent bound elsewhere (wrong_host)","admission":"enforce","message":"key belongs to host-b"})j");
    auto run = start_loop(rt, rig.config({"--agents", "2"}), deps());
    // A refusal never reports the loop as started, yet the run returns success. The exit request
    // flag is set, and stderr gets one fixed line without the relay's message.
    EXPECT_FALSE(run.wait_started());
    EXPECT_TRUE(run.result().has_value());
    EXPECT_TRUE(device_binding_exit_requested());
    EXPECT_EQ(err.text(), "zorv-acp: not starting: this agent is bound to another device\n");
    // The error-level record quotes the relay's `message` in parentheses and carries exit code 77
    // and the agent key as fields. The refusal comes before any relay connection or agent start,
    // and before a device broker is tried.
    const auto refused = logs.find("zorv_acp", "not starting: this agent is bound to another device (key belongs to host-b)");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, log::Level::Error);
    EXPECT_EQ(refused[0].field("exit_code"), "77");
    EXPECT_EQ(refused[0].field("agent"), kPub1);
    EXPECT_EQ(startup->calls(), (std::vector<std::string>{"device key"}));
    EXPECT_EQ(rig.relay->connections(), 0u);
    EXPECT_EQ(rig.agents_started(), 0u);

    // The request: a single GET with the NIP-98 event of the bot's key, through the device key.
    const auto requests = rig.relay->http_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& status = requests[0];
    EXPECT_EQ(status.method, "GET");
    EXPECT_EQ(status.target, "/agents/" + std::string(kPub1) + "/status");
    EXPECT_EQ(status.refusal, "");
    // The header is "Nostr " followed by base64. `substr(6)` drops that prefix before decoding,
    // and the decoded text must parse and verify as a signed event.
    const auto header = std::string(status.header("Authorization").value_or(""));
    ASSERT_TRUE(header.starts_with("Nostr "));
    auto decoded = pf::base64_decode(header.substr(6));
    ASSERT_TRUE(decoded);
    auto event = nostr::parse_and_verify_event(std::string(decoded->begin(), decoded->end()));
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(event->kind, 27235);
    EXPECT_EQ(event->content, "");
    ASSERT_EQ(event->tags.size(), 4u);
    // The tags are, in order, the full status URL, the method, a nonce and the device tag. The
    // nonce must be a UUID whose version character, at index 14 of the canonical form, is 4.
    EXPECT_EQ(event->tags[0], (nostr::Tag{"u", rig.relay->http_url() + "/agents/" + std::string(kPub1) + "/status"}));
    EXPECT_EQ(event->tags[1], (nostr::Tag{"method", "GET"}));
    EXPECT_EQ(event->tags[2][0], "nonce");
    EXPECT_TRUE(pf::Uuid::parse(event->tags[2][1]).has_value());
    EXPECT_EQ(event->tags[2][1][14], '4');
    EXPECT_EQ(event->tags[3].at(0), "device");
    EXPECT_EQ(status.device_tag, std::optional<std::string>(""));
}

// The http or https prefix follows the ws or wss scheme, and any run of trailing slashes on the
// relay URL collapses to one slash before `agents`.
TEST(AgentStatusUrl, OneSlashBeforeAgentsWhateverTheRelayUrlEndsWith) {
    const std::string key(64, 'c');
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ws://127.0.0.1:3000", "http://127.0.0.1:3000/agents/"},
        {"ws://127.0.0.1:3000/", "http://127.0.0.1:3000/agents/"},
        {"wss://relay.example///", "https://relay.example/agents/"},
    };
    for (const auto& [relay, prefix] : cases) EXPECT_EQ(agent_status_url(std::string(relay), key), std::string(prefix) + key + "/status");
}

// Only a 403 whose JSON body says `admission` is enforce and carries the wrong_host marker returns
// a reason. The other answers return none, and each logs at most one warning.
TEST(DeviceBinding, OnlyAnEnforcedWrongHostRefusal) {
    log::CaptureSink sink;
    struct Case {
        std::uint16_t status;
        std::string_view body;
        std::optional<std::string> reason;
        std::string_view warning;  // empty: none
        std::optional<std::string> field;  // its "mode" field, or its "status" field for an unanswered check
    };
    // The reason is taken from `message` if present, else from `error`, else it is a fixed text;
    // the marker may sit in another field. 2xx answers never warn, even with the marker. An
    // unenforced wrong_host warns with its admission mode, or "unnamed" when the body is not JSON.
    // Other statuses warn with the status code.
    const Case cases[] = {
        {200, "", std::nullopt, "", std::nullopt},
        {204, "(wrong_host)", std::nullopt, "", std::nullopt},
        {403, R"j({"error":"x (wrong_host)","admission":"enforce","message":"m"})j", "m", "", std::nullopt},
        {403, R"j({"error":"x (wrong_host)","admission":"enforce"})j", "x (wrong_host)", "", std::nullopt},
        {403, R"j({"detail":"(wrong_host)","admission":"enforce"})j", "the agent key is bound to another device", "", std::nullopt},
        {403, R"j({"error":"x (wrong_host)","admission":"audit"})j", std::nullopt,
         "the relay reports this agent bound to another device; starting anyway (not enforced)", "audit"},
        {403, "(wrong_host) not json", std::nullopt,
         "the relay reports this agent bound to another device; starting anyway (not enforced)", "unnamed"},
        {403, R"({"error":"forbidden"})", std::nullopt, "agent status check was not answered; starting anyway", "403"},
        {500, "", std::nullopt, "agent status check was not answered; starting anyway", "500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body));
        sink.clear();
        EXPECT_EQ(check_device_binding(c.status, c.body), c.reason);
        const auto warnings = sink.records();
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].target, "zorv_acp::device");
        EXPECT_EQ(warnings[0].message, c.warning);
        // Warnings about a wrong_host answer carry a `mode` field, and warnings about an
        // unanswered check carry a `status` field.
        const bool answered = c.warning.starts_with("the relay reports");
        EXPECT_EQ(warnings[0].field(answered ? "mode" : "status"), c.field);
    }
}

TEST_F(Startup, AStatusCheckThatGetsNoAnswerOnlyWarns) {
    // A manual clock lets the three-second timeout fire on command instead of in real time. The
    // relay holds its answer for 60 s.
    pf::ManualClock clock(pf::system_clock().wall_now());
    startup->device_key = true;
    const std::string status_path = "/agents/" + std::string(kPub1) + "/status";
    rig.relay->script_http(status_path, {zorv::testing::HttpScript::delayed(60s)});
    auto config = rig.config();
    auto check = pf::spawn(rt.executor(), check_agent_status(config, nullptr, clock));
    // The clock is advanced only once the request has arrived and the timeout timer is pending.
    // Advancing earlier could pass before the timer exists.
    ASSERT_TRUE(eventually([&] { return !rig.relay->http_requests().empty() && clock.pending_timers() > 0; }, 30s));
    clock.advance(3s);
    auto reason = check.join_blocking();
    ASSERT_TRUE(reason.has_value());
    // A timeout yields no reason, so start-up goes on with a warning naming the 3 s timeout.
    EXPECT_FALSE(*reason);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zorv_acp::device",
                              "agent status check failed; starting anyway: request timed out after 3s"));

    // An HTTP API that cannot be reached: the same warning with the client's error.
    logs.clear();
    // Port 1 on loopback is used as an address with nothing listening, so the client's connection
    // error replaces the timeout text after the same warning prefix.
    config.relay_url = "ws://127.0.0.1:1";
    auto unreachable = zorv::testing::run_within(rt, check_agent_status(config, nullptr, pf::system_clock()), 30s);
    EXPECT_FALSE(unreachable);
    const auto failed = logs.records();
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(failed.back().message.starts_with("agent status check failed; starting anyway: ")) << failed.back().message;
}

}  // namespace
}  // namespace zorv::acp
