// Setup-listener mode as the program runs it: a payload in ZORV_ACP_SETUP_PAYLOAD, the fake relay
// with the bot's channel, and the nudges the relay receives.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <zorv/acp/presence/setup_mode.hpp>

#include <ctime>
#include <fstream>

namespace zorv::acp {
namespace {

using namespace testing;
namespace nostr = platform::nostr;
namespace json = platform::json;

// A payload with two requirements: an env key, and git_bash with an extra "note" field. The
// nudge's fenced block below keeps the name, the pubkey and both requirements, without the note
// and without "v".
constexpr std::string_view kPayload =
    R"({"agent_pubkey":"k","agent_name":"Scout","requirements":[{"surface":"env_key","key":"API_KEY"},{"note":1,"surface":"git_bash"}],"v":2})";
// The full nudge text that every test expects for kPayload: one line per requirement, a closing
// instruction, and the fenced machine-readable block.
constexpr std::string_view kNudgeContent =
    "**Scout** needs configuration before it can respond:\n"
    "- set `API_KEY` in Edit Agent \u2192 Environment variables\n"
    "- install Git for Windows (open Agent runtimes in Settings to diagnose)\n\n"
    "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent.\n\n"
    "```zorv:config-nudge\n"
    R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[{"surface":"env_key","key":"API_KEY"},{"surface":"git_bash"}]})"
    "\n```";

// Built once from a fixed hex string and shared by every test. The dereference assumes the string
// parses.
const nostr::SecretKey& user() {
    static const auto k = *nostr::SecretKey::from_hex(std::string(63, 'c') + "1");
    return k;
}

// The counter is static across every test in the file. Each call therefore gets a later created_at
// than the one before, so two events with the same kind, tags and content still get distinct ids.
nostr::Event signed_by(const nostr::SecretKey& key, std::uint16_t kind, nostr::Tags tags, std::string content = "hi") {
    static std::int64_t tick = 0;
    nostr::UnsignedEvent draft{key.public_key(), static_cast<std::int64_t>(std::time(nullptr)) + ++tick, kind, std::move(tags),
                               std::move(content)};
    return *nostr::sign_event(std::move(draft), key);
}

// Each EVENT frame the relay received holds the event at index 1. Only kind 9 events signed with
// kPub1 are kept, which are the nudges this service published.
std::vector<nostr::Event> nudges(const FakeRelay& relay) {
    std::vector<nostr::Event> out;
    for (const auto& text : relay.texts("EVENT")) {
        auto frame = json::parse(text);
        auto event = nostr::parse_event(json::write_compact(frame->as_array().at(1)));
        if (event && event->kind == 9 && event->pubkey.to_hex() == kPub1) out.push_back(*event);
    }
    return out;
}

// Runs the harness program in setup mode against a relay with one channel. It checks which
// mentions get a nudge, and where each nudge is anchored.
TEST(SetupModeProcess, AnswersEachAdmittedMentionOnceWhereItBelongs) {
    ServiceRig rig;
    rig.add_channels({kChannel1});
    const auto ch = kChannel1.to_string();
    // The payload variable puts the program in setup-listener mode. NO_COLOR keeps stderr plain,
    // so lines can be matched as text.
    ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_ACP_SETUP_PAYLOAD", std::string(kPayload)}, {"NO_COLOR", "1"}}),
                          rig.service_args());
    ASSERT_TRUE(harness.wait_stderr("setup-mode: subscribed to channel " + ch)) << harness.stderr_text();
    const auto user_hex = user().public_key().to_hex();
    const nostr::Tag h{"h", ch}, p{"p", kPub1};

    // A top-level mention: its nudge anchors on its own id.
    const auto top = signed_by(user(), 9, {h, p});
    const std::string root(64, 'a');
    // A thread reply: its nudge anchors on the thread root, not on the parent.
    const auto reply = signed_by(user(), 9, {h, {"e", root, "", "root"}, {"e", std::string(64, 'b'), "", "reply"}, p});
    // Carries no mention, so it gets no nudge of its own. The edit below refers to it.
    const auto original = signed_by(user(), 9, {h}, "before");
    const auto edit = signed_by(user(), 40003, {h, {"e", original.id.to_hex()}, p}, "after");
    // Edits an id the relay never received. The nudge goes out top-level, with no e tag.
    const auto orphan_edit = signed_by(user(), 40003, {h, {"e", std::string(64, 'f')}, p}, "after");
    const nostr::SecretKey bot = *nostr::SecretKey::from_hex(kKey1);
    // Signed by the bot itself. Like the unmentioned message and the kind 40007 event, it gets no
    // nudge.
    const auto own = signed_by(bot, 9, {h, p});
    const auto unmentioned = signed_by(user(), 9, {h});
    const auto kind_40007 = signed_by(user(), 40007, {h, p});
    const auto last = signed_by(user(), 9, {h, p});
    for (const auto& e : {top, reply, original, edit, orphan_edit, own, unmentioned, kind_40007, last}) rig.relay->add_event(e);

    // Five nudges are expected: the top-level mention, the reply, the edit, the orphan edit and
    // the last message. The exact count then rules out extra nudges.
    ASSERT_TRUE(eventually([&] { return nudges(*rig.relay).size() >= 5; }, std::chrono::seconds(60))) << harness.stderr_text();
    auto sent = nudges(*rig.relay);
    ASSERT_EQ(sent.size(), 5u);
    // The anchors in posting order. The edit anchors on its original's id, and the orphan edit has
    // none.
    const std::vector<std::optional<std::string>> anchors{top.id.to_hex(), root, original.id.to_hex(), std::nullopt,
                                                          last.id.to_hex()};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sent[i].verify());
        EXPECT_EQ(sent[i].content, kNudgeContent);
        nostr::Tags expected{h};
        if (anchors[i]) expected.push_back({"e", *anchors[i], "", "reply"});
        expected.push_back({"p", user_hex});
        EXPECT_EQ(sent[i].tags, expected);
    }
    const auto err = harness.stderr_text();
    for (const auto* line : {"zorv-acp: setup payload present, entering setup-listener mode", "zorv-acp entering setup mode",
                             "setup-mode: connected and subscribed to membership notifications",
                             "setup-mode: discovered 1 channel(s)", "setup-mode: nudge published"})
        EXPECT_NE(err.find(line), std::string::npos) << line;
    // Setup mode publishes nothing but its nudges: no presence, typing or reactions.
    for (const auto& text : rig.relay->texts("EVENT")) {
        auto kind = json::parse(text)->as_array().at(1).at("kind").to_number<int>();
        EXPECT_EQ(kind, 9) << text;
    }
    // Setup mode never starts an agent.
    EXPECT_EQ(rig.agents_started(), 0u);
    ::kill(harness.pid(), SIGKILL);
    // `finish` reaps the process killed on the line above, with a bounded wait.
    harness.finish(std::chrono::seconds(30));
}

// The relay starts with no channel for the bot. A membership notice adds channel 2, a later notice
// removes it, and removal shows up as a CLOSE frame.
TEST(SetupModeProcess, MembershipNotificationsAddAndRemoveChannels) {
    ServiceRig rig;  // no channel yet
    const auto ch = kChannel2.to_string();
    ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_ACP_SETUP_PAYLOAD", std::string(kPayload)}, {"NO_COLOR", "1"}}),
                          rig.service_args());
    ASSERT_TRUE(harness.wait_stderr("setup-mode: no channel subscriptions resolved \u2014 nudge listener will sit idle"))
        << harness.stderr_text();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // A relay-signed membership event naming the bot adds the channel, and the service subscribes
    // to it.
    rig.relay->add_event(rig.relay->sign_as_relay(44100, now, {{"h", ch}, {"p", kPub1}}));
    ASSERT_TRUE(harness.wait_stderr("setup-mode: subscribed to new channel " + ch)) << harness.stderr_text();
    // A channel whose kind cannot be read counts as a direct message: the gate reads its metadata.
    rig.relay->add_event(rig.relay->sign_as_relay(39000, now, {{"d", ch}, {"name", "ops"}}));
    // A mention in the newly added channel gets a nudge whose first tag is that channel's h tag.
    rig.relay->add_event(signed_by(user(), 9, {{"h", ch}, {"p", kPub1}}));
    ASSERT_TRUE(eventually([&] { return nudges(*rig.relay).size() == 1; }, std::chrono::seconds(60))) << harness.stderr_text();
    EXPECT_EQ(nudges(*rig.relay)[0].tags.front(), (nostr::Tag{"h", ch}));

    // Counts the CLOSE frames so far, so any new one can be told apart.
    const auto closes = rig.relay->texts("CLOSE").size();
    // A relay-signed event naming the bot, as the one that added the channel did, but of a
    // different kind. The channel's subscription is expected to be closed.
    rig.relay->add_event(rig.relay->sign_as_relay(44101, now + 1, {{"h", ch}, {"p", kPub1}}));
    EXPECT_TRUE(eventually([&] { return rig.relay->texts("CLOSE").size() > closes; }, std::chrono::seconds(60)))
        << harness.stderr_text();
    ::kill(harness.pid(), SIGKILL);
    harness.finish(std::chrono::seconds(30));
}

// Admission decides who is answered and where an edit stands: an author outside the allow-list and
// a listed author in a direct message (the owner's alone) get no nudge; an edit whose original is
// in another channel is not routed there and gets a top-level nudge.
TEST(SetupModeProcess, AdmissionDecidesWhoIsAnsweredAndWhereAnEditStands) {
    ServiceRig rig;
    rig.add_channels({kChannel1});
    const auto ch = kChannel1.to_string(), dm = kChannel2.to_string();
    // Channel 2 gets a member list naming the bot and metadata tagged "dm". The bot is therefore
    // in it, and it counts as a direct message.
    rig.relay->add_event(rig.relay->sign_as_relay(39002, 1'700'000'000, {{"d", dm}, {"p", kPub1}}));
    rig.relay->add_event(rig.relay->sign_as_relay(39000, 1'700'000'000, {{"d", dm}, {"name", "talk"}, {"t", "dm"}}));
    const auto user_hex = user().public_key().to_hex();
    // Only `user` is on the allow-list, so the stranger's mention is refused.
    const std::vector<std::string> args{"--relay-url", rig.relay->ws_url(), "--agent-command", kFakeAgent, "--respond-to",
                                        "allowlist", "--respond-to-allowlist", user_hex};
    ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_ACP_SETUP_PAYLOAD", std::string(kPayload)}, {"NO_COLOR", "1"}}),
                          args);
    ASSERT_TRUE(harness.wait_stderr("setup-mode: subscribed to channel " + dm)) << harness.stderr_text();
    ASSERT_TRUE(harness.wait_stderr("setup-mode: subscribed to channel " + ch)) << harness.stderr_text();
    const nostr::Tag h{"h", ch}, p{"p", kPub1};

    const auto stranger = *nostr::SecretKey::from_hex(std::string(63, 'd') + "2");
    const auto elsewhere = signed_by(user(), 9, {{"h", dm}}, "before");
    const auto edit = signed_by(user(), 40003, {h, {"e", elsewhere.id.to_hex()}, p}, "after");
    const auto last = signed_by(user(), 9, {h, p});
    // The stranger's mention and the user's mention in the direct message are refused. The message
    // in the direct message carries no mention. The edit in channel 1 of that message is answered,
    // and so is the last message.
    for (const auto& e : {signed_by(stranger, 9, {h, p}), signed_by(user(), 9, {{"h", dm}, p}), elsewhere, edit, last})
        rig.relay->add_event(e);

    // At least the edit's and the last message's nudges.
    ASSERT_TRUE(eventually([&] { return nudges(*rig.relay).size() >= 2; }, std::chrono::seconds(60))) << harness.stderr_text();
    // Events are handled one at a time in order: once the last is answered, the refused ones are done.
    ASSERT_TRUE(eventually([&] {
        const auto sent = nudges(*rig.relay);
        return std::ranges::any_of(sent, [&](const nostr::Event& n) { return n.tags.size() > 1 && n.tags[1].at(1) == last.id.to_hex(); });
    }, std::chrono::seconds(60))) << harness.stderr_text();
    const auto sent = nudges(*rig.relay);
    ASSERT_EQ(sent.size(), 2u) << harness.stderr_text();
    // The edit's nudge has only h and p tags. Its original lives in another channel, so it stands
    // top-level.
    EXPECT_EQ(sent[0].tags, (nostr::Tags{h, {"p", user_hex}}));
    EXPECT_EQ(sent[1].tags, (nostr::Tags{h, {"e", last.id.to_hex(), "", "reply"}, {"p", user_hex}}));
    ::kill(harness.pid(), SIGKILL);
    harness.finish(std::chrono::seconds(30));
}

// Start-up failures: the relay refusing the upgrade, then three malformed payloads (an unknown
// surface, only whitespace, and an empty object). Each must end the process with exit code 1.
TEST(SetupModeProcess, StartUpFailuresExitOne) {
    struct Case {
        std::string payload;
        bool refuse;
        std::string_view error;
    };
    const Case cases[] = {
        {std::string(kPayload), true, "setup-mode relay connect error: "},
        {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"CLI_LOGIN"}]})", false,
         "setup payload error: malformed ZORV_ACP_SETUP_PAYLOAD: unknown variant `CLI_LOGIN`, expected one of "
         "`normalized_field`, `env_key`, `cli_login`, `cli_config_invalid`, `git_bash`, `missing_binary` at line 1 column 75"},
        {"   ", false, "\nError: setup payload error: malformed ZORV_ACP_SETUP_PAYLOAD: EOF while parsing a value at line 1 column 3"},
        {"{}", false, "\nError: setup payload error: malformed ZORV_ACP_SETUP_PAYLOAD: missing field `agent_name` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ServiceRig rig;
        // The relay answers the first upgrade with status 403, so the connection fails during
        // start-up.
        if (c.refuse) rig.relay->script_upgrades({zorv::testing::UpgradeAnswer::with_status(403)});
        ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_ACP_SETUP_PAYLOAD", c.payload}, {"NO_COLOR", "1"}}),
                              rig.service_args());
        auto outcome = harness.finish(std::chrono::seconds(60));
        EXPECT_EQ(outcome.exit_code, 1);
        // Each error is a line of its own.
        EXPECT_NE(("\n" + outcome.err).find(c.error), std::string::npos) << outcome.err;
    }
}

// In token mode the mode starts the token refresh through its hook, once it is connected: with the
// relay's HTTP base and the bot's own token cell.
TEST(SetupMode, TokenModeStartsTheTokenRefreshThroughItsHook) {
    ServiceRig rig(kIdleAgent, token_relay_options({"tok-1"}));
    rig.add_channels({kChannel1});
    Config config = rig.config();
    // The token cell and generation the hook should receive.
    const auto cell = use_bot_token(config, "tok-1");

    struct RefreshCall {
        std::string base;
        TokenCellPair token;
        std::size_t connections;
    };
    std::mutex mutex;
    std::vector<RefreshCall> calls;
    SetupModeDeps deps;
    // The env lookup answers nothing for every name.
    deps.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // The stub records its arguments and how many connections the relay has seen at the moment it
    // is called.
    deps.run_token_refresh = [&](std::string base, TokenCellPair token, RelayCommandSender) -> boost::asio::awaitable<void> {
        std::lock_guard lock(mutex);
        calls.push_back({std::move(base), std::move(token), rig.relay->connections()});
        co_return;
    };
    auto payload = *parse_setup_payload(kPayload);
    platform::Runtime rt{2};
    auto mode = platform::spawn(rt.executor(), run_setup_mode(config, payload, deps));
    // Once any subscription besides membership is live, start-up is past connecting, and the hook
    // must already have been called.
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : rig.relay->live_subscriptions())
            if (id.find("membership") == std::string::npos) return true;
        return false;
    }, std::chrono::seconds(60)));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(calls.size(), 1u);
        // The base is derived from the relay's websocket URL itself, with no trailing slash
        // appended.
        EXPECT_EQ(calls[0].base, relay_http_base_url(rig.relay->ws_url()));
        EXPECT_EQ(calls[0].token.cell, cell.cell);
        EXPECT_EQ(calls[0].token.generation, cell.generation);
        // One connection had been made when the hook ran, so it started after connecting and not
        // before.
        EXPECT_EQ(calls[0].connections, 1u);
    }
    mode.cancel();
    EXPECT_TRUE(eventually([&] { return mode.finished(); }, std::chrono::seconds(30)));
}

// The mode's relay connection keeps the mode's time: its keep-alive ping comes when that clock has
// moved 30 s, not after 30 s of the machine's.
TEST(SetupMode, TheRelayConnectionRunsOnTheModesClock) {
    // The mode's clock is injected, so the test can show that the keep-alive ping waits on it and
    // not on real time.
    platform::ManualClock clock = clock_at_now();
    ServiceRig rig(kIdleAgent, bot_relay_options(clock));
    rig.add_channels({kChannel1});
    SetupModeDeps deps;
    deps.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    deps.clock = &clock;
    platform::Runtime rt{2};
    auto mode = platform::spawn(rt.executor(), run_setup_mode(rig.config(), *parse_setup_payload(kPayload), deps));
    // Counts the ping frames the relay has received so far.
    auto pings = [&] {
        std::size_t n = 0;
        for (const auto& f : rig.relay->frames()) n += f.kind == zorv::testing::RelayFrame::Kind::Ping;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return rig.relay->live_subscriptions().size() >= 2 && pings() >= 1; }, std::chrono::seconds(60)));
    const std::size_t before = pings();
    // 31 s on the mode's clock is past the 30 s keep-alive interval.
    clock.advance(std::chrono::seconds(31));
    // An advance that came before the connection took the first pong has it found dead: it reconnects
    // on the same clock, and the new connection pings at once. Either way the mode's clock moves on,
    // and no real 30 s pass.
    EXPECT_TRUE(advance_until(clock, [&] { return pings() > before; }, std::chrono::seconds(1), std::chrono::milliseconds(20000)))
        << "no ping on the mode's clock";
    mode.cancel();
    EXPECT_TRUE(eventually([&] { return mode.finished(); }, std::chrono::seconds(30)));
}

// Checks which events count as mentioning the bot: a kind 9 or 40003 event with a p tag, or a
// 46010 one whose p tag adds a relay URL. A kind 40007 event, an empty or uppercase P tag, and the
// bot's own event do not count.
TEST(SetupMode, MentionsAndTheOncePerEventGate) {
    const auto bot_hex = std::string(kPub1);
    const nostr::SecretKey bot = *nostr::SecretKey::from_hex(kKey1);
    struct Case {
        nostr::Event event;
        bool mention;
    };
    const Case cases[] = {
        {signed_by(user(), 9, {{"p", bot_hex}}), true},
        {signed_by(user(), 46010, {{"x"}, {"p", bot_hex, "wss://r"}}), true},
        {signed_by(user(), 40003, {{"p", bot_hex}}), true},
        {signed_by(user(), 40007, {{"p", bot_hex}}), false},
        {signed_by(user(), 9, {{"p"}, {"P", bot_hex}}), false},
        {signed_by(bot, 9, {{"p", bot_hex}}), false},
    };
    // Each case is checked on its own against the bot's hex key.
    for (const auto& c : cases) EXPECT_EQ(mentions_agent(c.event, bot_hex), c.mention);

    platform::log::CaptureSink logs{platform::log::Filter::at_most(platform::log::LevelFilter::Debug)};
    std::set<nostr::EventId> nudged;
    const auto id = cases[0].event.id;
    // An event that is not admitted is refused and not remembered, so it could still be nudged
    // later.
    EXPECT_FALSE(should_nudge(id, false, nudged));
    EXPECT_TRUE(nudged.empty());
    // The first admitted call allows the nudge and remembers the id. The repeat is refused and
    // logs one debug line naming the event.
    EXPECT_TRUE(should_nudge(id, true, nudged));
    EXPECT_FALSE(should_nudge(id, true, nudged));
    auto skipped = logs.find("zorv_acp::setup_mode", "setup-mode: skipping already-nudged event");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("event_id"), id.to_hex());
}

// Builds nudges directly, one per shape of event. The expected anchor is the one the queue would
// use for the thread: root, parent or the event's own id, and for an edit the original's thread.
TEST(SetupMode, NudgesStandInTheThreadTheQueueWouldPlaceTheEventIn) {
    const auto identity = core::SigningIdentity::key(*nostr::SecretKey::from_hex(kKey1));
    const auto channel = kChannel1;
    const nostr::Tag h{"h", channel.to_string()}, p{"p", std::string(kPub1)};
    const std::string root(64, 'a'), parent(64, 'b'), original(64, 'd'), elsewhere(64, 'e');
    const auto author = user().public_key().to_hex();
    auto payload = parse_setup_payload(kPayload);
    ASSERT_TRUE(payload);
    platform::ManualClock clock;

    struct Case {
        std::string_view name;
        nostr::Event event;
        std::optional<EditRoute> route;
        std::optional<std::string> anchor;  // none: the event's own id
        bool threaded = true;
    };
    const auto top = signed_by(user(), 9, {h, p});
    // A reply marker alone anchors on its parent, and a root marker alone falls back to the
    // event's own id. An edit of a thread reply anchors on the route's root, ignoring the edit's
    // own root tag, while an edit of a top-level message anchors on the original. An edit with no
    // route gets no e tag.
    const Case cases[] = {
        {"top-level", top, std::nullopt, std::nullopt},
        {"thread reply", signed_by(user(), 9, {h, {"e", root, "", "root"}, {"e", parent, "", "reply"}, p}), std::nullopt, root},
        {"reply to a root", signed_by(user(), 9, {h, {"e", parent, "", "reply"}, p}), std::nullopt, parent},
        {"root marker alone", signed_by(user(), 9, {h, {"e", root, "", "root"}, p}), std::nullopt, std::nullopt},
        {"edit of a thread reply", signed_by(user(), 40003, {h, {"e", original}, {"e", elsewhere, "", "root"}, p}),
         EditRoute{original, ThreadRef{{}, root, parent}}, root},
        {"edit of a top-level message", signed_by(user(), 40003, {h, {"e", original}, p}), EditRoute{original, {}}, original},
        {"edit whose original is missing", signed_by(user(), 40003, {h, {"e", original}, {"e", root, "", "root"}, p}),
         std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto nudge = build_setup_nudge(identity, channel, c.event, c.route, author, *payload, clock);
        ASSERT_TRUE(nudge) << nudge.error().message;
        EXPECT_TRUE(nudge->verify());
        EXPECT_EQ(nudge->kind, 9);
        EXPECT_EQ(nudge->content, kNudgeContent);
        nostr::Tags expected{h};
        if (c.threaded) expected.push_back({"e", c.anchor.value_or(c.event.id.to_hex()), "", "reply"});
        expected.push_back({"p", author});
        EXPECT_EQ(nudge->tags, expected);
    }

    // A name of 1 MiB makes the build fail. The error keeps its prefix instead of the process
    // publishing something.
    auto huge = *payload;
    huge.agent_name.assign(std::size_t{1} << 20, 'x');
    auto refused = build_setup_nudge(identity, channel, top, std::nullopt, author, huge, clock);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("failed to build setup nudge: ")) << refused.error().message;
}

// Setup mode's subscription rules. In All mode, or when the rules file cannot be loaded, there is
// one mentions rule over all channels with the configured kinds. A file that loads is used as it
// is.
TEST(SetupMode, RulesAreTheFilesElseTheMentionsRuleWithTheConfiguredKinds) {
    auto expect_setup_rule = [](const std::vector<SubscriptionRule>& rules, const std::vector<std::uint32_t>& kinds) {
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].name, "setup-mentions");
        EXPECT_EQ(rules[0].channels, ChannelScope::all());
        EXPECT_EQ(rules[0].kinds, kinds);
        EXPECT_TRUE(rules[0].require_mention);
        EXPECT_FALSE(rules[0].filter);
        EXPECT_EQ(rules[0].prompt_tag, "@mention");
        EXPECT_EQ(rules[0].timeout_count->load(), 0u);
        EXPECT_FALSE(rules[0].compiled_filter);
    };
    TempDir dir;
    Config config;
    config.subscribe = SubscribeMode::All;
    // Without configured kinds, the rule covers kinds 9, 40003, 46010 and 40007. Configured kinds
    // replace that list.
    expect_setup_rule(setup_mode_subscription_rules(config), {9, 40003, 46010, 40007});
    config.kinds = std::vector<std::uint32_t>{9};
    expect_setup_rule(setup_mode_subscription_rules(config), {9});

    config.subscribe = SubscribeMode::Config;
    // The file does not exist. A warning is logged, and the mentions rule is used with the
    // configured kinds.
    config.config = dir.path() / "missing.toml";
    {
        platform::log::CaptureSink logs;
        expect_setup_rule(setup_mode_subscription_rules(config), {9});
        std::vector<platform::log::Record> warned;
        for (auto& r : logs.records())
            if (r.target == "zorv_acp::setup_mode") warned.push_back(std::move(r));
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
        EXPECT_TRUE(warned[0].message.starts_with("setup-mode: could not load config rules (")) << warned[0].message;
        EXPECT_TRUE(warned[0].message.ends_with("); falling back to mentions")) << warned[0].message;
    }
    // A file with one rule over all channels. Its rule is used as written, without the mention
    // requirement.
    std::ofstream(dir.path() / "rules.toml") << "[[rules]]\nname = \"all\"\nchannels = \"all\"\n";
    config.config = dir.path() / "rules.toml";
    auto loaded = setup_mode_subscription_rules(config);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].name, "all");
    EXPECT_FALSE(loaded[0].require_mention);
}

}  // namespace
}  // namespace zorv::acp

namespace zorv::acp {
namespace {

// Drives the event loop over hand-made channels. Each end of the stream logs a warning and asks
// once for a reconnect, then pauses 1, 2 and 4 s. A real event resets the pause, and a closed
// command queue ends the loop.
TEST(SetupMode, AnEndedStreamIsLookedAtAgainAfterAWideningPauseUntilTheTaskIsGone) {
    namespace pf = platform;
    using namespace std::chrono_literals;
    pf::Runtime rt{2};
    pf::ManualClock clock;
    platform::log::CaptureSink logs;
    // Unbounded channels, so `try_send` from the test never blocks or fails for lack of room.
    auto [events_tx, events_rx] = pf::Channel<RelayEventItem>::unbounded();
    auto [commands_tx, commands_rx] = pf::Channel<RelayCommand>::unbounded();
    std::atomic<int> handled{0};
    const std::function<boost::asio::awaitable<void>(const InboundRelayEvent&)> on_event =
        [&](const InboundRelayEvent&) -> boost::asio::awaitable<void> {
        ++handled;
        co_return;
    };
    auto loop = pf::spawn(rt.executor(), setup_mode_event_loop(events_rx, RelayCommandSender(commands_tx), clock, on_event));
    // Drains the commands sent so far and counts the reconnect requests. Each call therefore sees
    // only the requests made since the previous call.
    auto reconnects = [&] {
        std::size_t n = 0;
        while (auto c = commands_rx.try_recv()) n += std::holds_alternative<relay_cmd::Reconnect>(*c);
        return n;
    };
    // Each end of the stream: one warning, one request, then a pause of 1, 2, 4 s; an event resets it.
    const auto marker = [&] { events_tx.try_send(RelayEventItem{}); };
    // Sends one end-of-stream item and waits for the pause timer. It checks that exactly one
    // reconnect was asked for, and that the pause lasts exactly `expected`.
    auto pause_after_marker = [&](pf::Clock::duration expected) {
        marker();
        EXPECT_TRUE(clock.wait_for_timers(1));
        EXPECT_EQ(reconnects(), 1u);
        // Stops 1 ms short of the pause and gives the loop 20 ms of real time. A pause that ended
        // early would have cleared its timer by then.
        clock.advance(expected - 1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(clock.pending_timers(), 1u) << "woke before its pause";
        clock.advance(1ms);
        EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; }, std::chrono::seconds(30)));
    };
    // Three ends in a row double the pause each time: 1 s, 2 s, 4 s.
    pause_after_marker(1s);
    pause_after_marker(2s);
    pause_after_marker(4s);
    // A real event reaches the handler, and the next end pauses 1 s again.
    events_tx.try_send(RelayEventItem(InboundRelayEvent{}));
    EXPECT_TRUE(eventually([&] { return handled == 1; }, std::chrono::seconds(30)));
    pause_after_marker(1s);
    // Four ends of the stream, four warnings.
    EXPECT_EQ(logs.find("zorv_acp::setup_mode", "setup-mode: relay event stream ended — requesting reconnect").size(), 4u);

    // The task gone: its queue closed, the request fails and the loop ends.
    { auto gone = std::move(commands_rx); }
    // The command receiver was dropped above, so this end's reconnect request fails. The loop logs
    // that the task is gone and finishes.
    marker();
    EXPECT_TRUE(eventually([&] { return loop.finished(); }, std::chrono::seconds(30)));
    EXPECT_EQ(logs.find("zorv_acp::setup_mode", "setup-mode: relay background task is gone: Connection closed — exiting").size(), 1u);
}

}  // namespace
}  // namespace zorv::acp

namespace zorv::acp {
namespace {

// Every step of one mention's exchange (the upgrade, AUTH, the REQ frames, the HTTP requests of
// start-up and the edit fetch, the mention, the nudge and its OK) failing in turn: the mode
// reconnects or ends as it should, and no mention is answered twice.
void run_with_failure(std::optional<zorv::testing::FailAt> failure, std::size_t* steps_seen) {
    // The relay fails at the given step, or never when no failure is given. A start-up that ends
    // must exit 1, and a service that got as far as listening must never send two different nudges
    // for the edit.
    ServiceRig rig;
    rig.add_channels({kChannel1});
    const auto ch = kChannel1.to_string();
    const auto original = signed_by(user(), 9, {{"h", ch}}, "before");
    rig.relay->add_event(original);
    // Set before the process starts, so the steps are counted from the first upgrade.
    if (failure) rig.relay->fail_at(*failure);
    ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_ACP_SETUP_PAYLOAD", std::string(kPayload)}, {"NO_COLOR", "1"}}),
                          rig.service_args());
    const auto subscribed = [&] {
        for (const auto& id : rig.relay->live_subscriptions())
            if (id.find("membership") == std::string::npos) return true;
        return false;
    };
    // Whichever comes first: a slow start-up is not taken for one that ended. Read once: the
    // failure may end the connection just after (the service then reconnects by itself).
    bool listening = false;
    // `wait_exit` with a zero wait only checks whether the process has already ended. The
    // assignment keeps the subscription state that was observed.
    eventually([&] { return (listening = subscribed()) || harness.wait_exit(std::chrono::milliseconds(0)).has_value(); },
               std::chrono::seconds(60));
    // The process never listened, so it must have exited.
    if (!listening) {
        // Start-up ended on the failure: an error and exit code 1, never a hang.
        auto outcome = harness.finish(std::chrono::seconds(60));
        EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
        EXPECT_NE(outcome.err.find("setup-mode "), std::string::npos) << outcome.err;
        return;
    }
    // Mentions the bot and edits the original stored at start-up, so answering it also takes the
    // edit fetch.
    const auto edit = signed_by(user(), 40003, {{"h", ch}, {"e", original.id.to_hex()}, {"p", kPub1}}, "after");
    rig.relay->add_event(edit);
    // With a failure, a nudge may never come, so the wait is shorter and its result is not
    // asserted.
    eventually([&] { return !nudges(*rig.relay).empty(); }, std::chrono::seconds(failure ? 10 : 60));
    // Leaves time for a second, different nudge to arrive if one were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Counting distinct ids means the same nudge seen twice counts once. Only two different nudges
    // fail the check.
    std::set<std::string> distinct;
    for (const auto& n : nudges(*rig.relay)) distinct.insert(n.id.to_hex());
    EXPECT_LE(distinct.size(), 1u) << harness.stderr_text();
    // The run without failure must nudge, and it records how many steps the exchange took.
    if (!failure) {
        EXPECT_EQ(distinct.size(), 1u);
        *steps_seen = rig.relay->steps();
    }
    ::kill(harness.pid(), SIGKILL);
    harness.finish(std::chrono::seconds(30));
}

// The count of steps comes from the run without failure, so each later run fails at a step the
// exchange really reaches.
void fail_every_step(zorv::testing::FailAt::Kind kind) {
    std::size_t steps = 0;
    run_with_failure(std::nullopt, &steps);
    // More than five steps, as a check that the exchange was counted at all.
    ASSERT_GT(steps, 5u);
    for (std::size_t step = 1; step <= steps; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step << " of " << steps);
        run_with_failure(zorv::testing::FailAt{step, kind}, nullptr);
    }
}

// Each kind of failure at every step: a close, a drop, or garbage sent.
TEST(SetupModeProcess, ARelayClosingAtAnyStepNeverGetsASecondNudge) { fail_every_step(zorv::testing::FailAt::Kind::Close); }
TEST(SetupModeProcess, ARelayDroppingAtAnyStepNeverGetsASecondNudge) { fail_every_step(zorv::testing::FailAt::Kind::Drop); }
TEST(SetupModeProcess, ARelaySendingGarbageAtAnyStepNeverGetsASecondNudge) {
    fail_every_step(zorv::testing::FailAt::Kind::Garbage);
}

}  // namespace
}  // namespace zorv::acp
