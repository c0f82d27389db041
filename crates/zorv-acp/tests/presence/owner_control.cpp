// The owner's control frames in process: the intake's checks in their order, the turn and session
// controls against a dispatch state built by the test (agents at home without a child, or the fake
// agent as a real child where a compaction runs), and the results they leave on the feed.
#include "support/acp_fixture.hpp"
#include "support/relay_support.hpp"

#include <zorv/acp/pool/slot_ownership.hpp>
#include <zorv/acp/presence/owner_control.hpp>
#include <zorv/core/observer_frame.hpp>

#include <algorithm>

namespace zorv::acp::test {
namespace {

namespace pf = platform;
namespace log = platform::log;
using acp::testing::fake_agent_launch;
using acp::testing::kFakeAgent;
using acp::testing::TempDir;

// Built once and reused. The owner key comes from key_of('d') and is the owner passed to the
// intake. The stranger key from key_of('e') signs frames that must be refused.
const nostr::SecretKey& control_owner_key() {
    static const auto k = key_of('d');
    return k;
}
const nostr::SecretKey& control_stranger_key() {
    static const auto k = key_of('e');
    return k;
}
// The channel every command targets. kControlRoot is 64 lower-case 'a's, a well-formed thread
// root.
const pf::Uuid kControlChannel = uuid_of("0b7e5a52-6b1c-4c52-9d55-0f1e2d3c4b5a");
const std::string kControlRoot(64, 'a');

// The signal a turn was sent, when one was.
std::optional<ControlSignal> signal_sent(pf::OneShot<ControlSignal>::Receiver& rx) {
    // Returns a signal only when the branch has one ready and it holds a value. Anything else
    // gives nullopt.
    auto taken = rx.recv_branch().try_take();
    if (taken && *taken) return **taken;
    return std::nullopt;
}

// Test input is written as valid JSON, so the parse result is dereferenced directly.
json::value control_json(std::string_view text) { return *json::parse(text); }

// A kind 24200 frame from `author`, its command sealed to the bot.
nostr::Event control_frame(const json::value& command, std::int64_t created_at,
                           const nostr::SecretKey& author = control_owner_key()) {
    // A sealing failure fails the test, but an event is still built with empty content.
    auto content = core::seal_frame(author, bot_key().public_key(), command);
    EXPECT_TRUE(content);
    return make_event(24200, created_at, {{"p", bot_hex()}}, content.value_or(""), author);
}

class OwnerControl : public ::testing::Test {
public:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    ObserverFeed feed = create_observer_feed(clock);
    // The intake gets this optional feed. Resetting it runs a control with no feed at all, while
    // `feed` itself can still be read.
    std::optional<ObserverFeed> observer = feed;
    // Three empty agent slots, indices 0 to 2.
    DispatchState dispatch = new_dispatch_state(rt.executor(), std::vector<AgentSlot>(3));
    EventQueue queue{DedupMode::Queue, clock};
    std::shared_ptr<HarnessRuntime> config = std::make_shared<HarnessRuntime>();
    // The relay command channel is bounded to 16 and created in the constructor.
    pf::Channel<RelayCommand>::Sender relay_tx;
    pf::Channel<RelayCommand>::Receiver relay_rx;
    TempDir dir;
    // Each hold takes the next generation, starting at 1, so no two assignments share one.
    std::uint64_t next_generation = 1;

    OwnerControl() { std::tie(relay_tx, relay_rx) = pf::Channel<RelayCommand>::bounded(16); }
    ~OwnerControl() override {
        // Waits for the dispatch's turn tasks, such as compactions started by a test, to shut down
        // before the members are destroyed.
        rt.block_on(dispatch.turn_tasks->shutdown());
    }

    std::int64_t now() const { return pf::unix_seconds(clock); }
    // Runs the intake with the owner's hex key as the only accepted author.
    void intake(nostr::Event event) {
        observer_control_intake(bot_key(), std::move(event), dispatch, queue, config, observer,
                                control_owner_key().public_key().to_hex(), RelayCommandSender(relay_tx));
    }
    // Dates the frame at the current wall time, so it always passes freshness.
    void command(std::string_view text) { intake(control_frame(control_json(text), now())); }

    // The control results recorded so far, as compact JSON texts.
    std::vector<std::string> results(std::string_view kind = "control_result") const {
        std::vector<std::string> out;
        // Reads a fresh snapshot on each call and returns compact JSON. Results accumulate across
        // a test, so tests compare whole lists or sizes before and after.
        for (const auto& e : take_replay_snapshot(feed))
            if (e.kind == kind) out.push_back(json::write_compact(e.payload));
        return out;
    }
    std::vector<ObserverEvent> records(std::string_view kind) const {
        std::vector<ObserverEvent> out;
        for (auto& e : take_replay_snapshot(feed))
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Counts records of one level from the zorv_acp target. An empty prefix counts every such
    // record.
    std::size_t logged(log::Level level, std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : logs.records())
            if (r.level == level && r.target == "zorv_acp" && r.message.starts_with(prefix)) ++n;
        return n;
    }

    // Makes the slot's agent hold `session` for `scope` as the dispatcher would have left it.
    void hold(PooledAgent& agent, const SessionScope& scope, const std::string& session) {
        // Writes the three tables that must agree: the dispatch's assignment (slot and generation)
        // and the agent's generation and session for the scope.
        const std::uint64_t generation = next_generation++;
        dispatch.assignments[scope] = ScopeAssignment{agent.index, generation};
        agent.session_tables.session_generations[scope] = generation;
        agent.session_tables.scope_sessions[scope] = session;
    }
    // An agent at home in `slot` without a child.
    PooledAgent& home_agent(std::size_t slot, bool compact = true) {
        // No child is spawned; the process is built only from the executor and clock.
        PooledAgent agent{AgentProcess(rt.executor(), clock)};
        agent.index = slot;
        agent.process.compact_supported = compact;
        // `slot` must be below 3, the number of slots built for the dispatch.
        dispatch.slots[slot].emplace(std::move(agent));
        return *dispatch.slots[slot];
    }
    // The fake agent as a real child at home in `slot`, initialized with one open session.
    PooledAgent& child_agent(std::size_t slot, const SessionScope& scope, std::string* session_out = nullptr) {
        // A separate agent log file per slot.
        const std::string log_path = (dir.path() / ("agent" + std::to_string(slot) + ".log")).string();
        auto conn = spawn_agent_process(
            rt.executor(),
            fake_agent_launch(kFakeAgent, dir.file("scenario.json", R"({"prompts":[{"stopReason":"end_turn"}]})"), log_path),
            clock);
        // Any setup failure throws, so the test stops instead of running without an agent.
        if (!conn) throw std::runtime_error(acp_error_display(conn.error()));
        PooledAgent agent(std::move(*conn));
        if (!acp::testing::run(rt, acp_initialize(agent.process))) throw std::runtime_error("initialize");
        auto session = acp::testing::run(
            rt, new_session(agent.process, SystemPromptPlacement::omitted(), {}, "/", std::nullopt));
        if (!session) throw std::runtime_error("session/new");
        agent.index = slot;
        agent.process.agent_index = slot;
        // Writing to the same feed puts the agent's own records, such as a compaction's final
        // result with agent_index 2, beside the intake's results.
        agent.process.observer = feed;
        agent.process.compact_supported = true;
        if (session_out) *session_out = session->session_id;
        // Records the session for the scope before the agent moves into its slot.
        hold(agent, scope, session->session_id);
        dispatch.slots[slot].emplace(std::move(agent));
        return *dispatch.slots[slot];
    }
    // A running turn of the scope; its control receiver when it has one.
    std::optional<pf::OneShot<ControlSignal>::Receiver> running(std::uint64_t task, const SessionScope& scope,
                                                               bool with_control = true) {
        InFlightTurn turn;
        turn.scope = scope;
        // Takes channel_id from whichever scope alternative is held.
        turn.channel_id = std::visit([](const auto& s) { return s.channel_id; }, scope);
        turn.turn_id = "turn-" + std::to_string(task);
        std::optional<pf::OneShot<ControlSignal>::Receiver> out;
        // A turn without a control sender stands in for a compaction, which cannot be signalled.
        if (with_control) {
            auto [tx, rx] = pf::OneShot<ControlSignal>::make();
            turn.control.emplace(std::move(tx));
            out.emplace(std::move(rx));
        }
        // Replaces any turn already stored under the same task id.
        dispatch.in_flight_turns.insert_or_assign(task, std::move(turn));
        return out;
    }
};

// Builds {"type":…,"channelId":…}, with `extra` spliced in before the closing brace to add fields.
std::string control_cmd(std::string_view type, std::string_view extra = "") {
    return std::string(R"({"type":")") + std::string(type) + R"(","channelId":")" + kControlChannel.to_string() + "\"" +
           std::string(extra) + "}";
}

TEST_F(OwnerControl, IntakeChecksRunInOrderAndEachDropHasItsWarning) {
    // A query_context_usage probe records a result whenever the intake accepts the frame, so a new
    // result marks a handled frame.
    const auto probe = control_json(control_cmd("query_context_usage"));
    struct Case {
        std::string_view name;
        std::function<nostr::Event(std::int64_t now)> frame;
        std::string_view warning;  // empty: handled
    };
    // The window is ±300 s inclusive: 300 s ahead or old is handled, 301 s is dropped. A
    // created_at near the minimum int64 is also only dropped.
    const std::vector<Case> cases = {
        {"now", [&](std::int64_t t) { return control_frame(probe, t); }, ""},
        {"300 s ahead", [&](std::int64_t t) { return control_frame(probe, t + 300); }, ""},
        {"300 s old", [&](std::int64_t t) { return control_frame(probe, t - 300); }, ""},
        {"301 s ahead", [&](std::int64_t t) { return control_frame(probe, t + 301); },
         "observer control frame outside freshness window — dropping"},
        {"301 s old", [&](std::int64_t t) { return control_frame(probe, t - 301); },
         "observer control frame outside freshness window — dropping"},
        {"far past", [&](std::int64_t) { return control_frame(probe, std::numeric_limits<std::int64_t>::min() + 1); },
         "observer control frame outside freshness window — dropping"},
        {"content changed after signing",
         [&](std::int64_t t) {
             // Keeps the first frame's signature but swaps in the content of a second seal, which
             // the signature no longer covers.
             auto e = control_frame(probe, t);
             e.content = control_frame(probe, t).content;
             return e;
         },
         "observer control frame failed signature verification"},
        {"tampered and from a stranger (signature first)",
         [&](std::int64_t t) {
             // A tampered stranger frame 5000 s ahead gets the signature warning, not the sender
             // or freshness one, so the signature is checked first.
             auto e = control_frame(probe, t + 5000, control_stranger_key());
             e.created_at += 1;
             return e;
         },
         "observer control frame failed signature verification"},
        {"stranger, stale (sender before freshness)",
         [&](std::int64_t t) { return control_frame(probe, t - 5000, control_stranger_key()); },
         "observer control frame from non-owner — dropping"},
        {"not NIP-44", [&](std::int64_t t) { return make_event(24200, t, {}, "hello", control_owner_key()); },
         "failed to decrypt observer control frame: "},
        {"not JSON inside",
         [&](std::int64_t t) {
             // Valid ciphertext whose plaintext is not JSON gets the same decrypt warning prefix
             // as content that is not ciphertext at all.
             auto sealed = core::nip44_encrypt(control_owner_key(), bot_key().public_key(), "{not json");
             return make_event(24200, t, {}, sealed.value_or(""), control_owner_key());
         },
         "failed to decrypt observer control frame: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = results().size();
        // The second count checks that a handled frame logs no warning at all.
        const auto warned = c.warning.empty() ? 0 : logged(log::Level::Warn, c.warning);
        const auto all_warnings = logged(log::Level::Warn, "");
        intake(c.frame(now()));
        if (c.warning.empty()) {
            EXPECT_EQ(results().size(), before + 1);
            EXPECT_EQ(logged(log::Level::Warn, ""), all_warnings);
        } else {
            EXPECT_EQ(results().size(), before);
            EXPECT_EQ(logged(log::Level::Warn, c.warning), warned + 1);
        }
    }
    // Only the stale stranger case reaches the sender check, so there is exactly one such warning.
    // Its fields give the sender's hex key, then the owner's.
    const auto sender = logs_starting(logs, "zorv_acp", "observer control frame from non-owner");
    ASSERT_EQ(sender.size(), 1u);
    ASSERT_EQ(sender[0].fields.size(), 2u);
    EXPECT_EQ(sender[0].fields[0].value, control_stranger_key().public_key().to_hex());
    EXPECT_EQ(sender[0].fields[1].value, control_owner_key().public_key().to_hex());

    // No memory of handled frames: the same frame twice is carried out twice.
    const auto twice = control_frame(probe, now());
    const auto before = results().size();
    intake(twice);
    intake(twice);
    EXPECT_EQ(results().size(), before + 2);
}

// Freshness is judged on the calendar clock, which owners' frames are dated by, not on the
// monotonic one: a stepped calendar moves the window with it.
TEST_F(OwnerControl, FreshnessFollowsTheCalendarClock) {
    const auto probe = control_json(control_cmd("query_context_usage"));
    const auto before_step = now();
    // Steps the wall clock ten days past its default start, which takes the frame dated before the
    // step out of the window.
    clock.set_wall_now(pf::ManualClock::kDefaultWallStart + std::chrono::days(10));
    const auto dropped = "observer control frame outside freshness window — dropping";
    intake(control_frame(probe, before_step));
    EXPECT_EQ(logged(log::Level::Warn, dropped), 1u);
    EXPECT_TRUE(results().empty());
    // A frame 300 s older than the new wall time is handled, and no further warning is logged.
    intake(control_frame(probe, now() - 300));
    EXPECT_EQ(results().size(), 1u);
    EXPECT_EQ(logged(log::Level::Warn, dropped), 1u);
}

TEST_F(OwnerControl, TypesAreComparedExactlyAndUnknownOnesOnlyLoggedAtDebug) {
    // A type differing only in case, a numeric type, a missing type and a top-level array each log
    // one debug record. Its single "payload" field holds the frame's compact JSON, and no result
    // is recorded.
    for (std::string_view text : {R"({"type":"Cancel_Turn","channelId":"0b7e5a52-6b1c-4c52-9d55-0f1e2d3c4b5a"})",
                                  R"({"type":7})", R"({"channelId":"x"})", R"(["cancel_turn"])"}) {
        SCOPED_TRACE(text);
        const auto before = logged(log::Level::Debug, "ignoring unknown observer control frame");
        command(text);
        EXPECT_EQ(logged(log::Level::Debug, "ignoring unknown observer control frame"), before + 1);
        const auto record = logs_starting(logs, "zorv_acp", "ignoring unknown observer control frame").back();
        ASSERT_EQ(record.fields.size(), 1u);
        EXPECT_EQ(record.fields[0].name, "payload");
        EXPECT_EQ(record.fields[0].value, json::write_compact(control_json(text)));
    }
    EXPECT_TRUE(results().empty());
}

TEST(ControlTarget, UuidFormsAndThreadRoots) {
    // Accepted channel forms: hyphenated, 32 upper-case hex digits, braces or urn:uuid: around the
    // hyphenated form. Braces or urn:uuid: around unhyphenated digits, a short id, a number, or no
    // field give nullopt.
    const std::string hyphen = "0b7e5a52-6b1c-4c52-9d55-0f1e2d3c4b5a";
    const std::string upper_root(64, 'A');
    struct Case {
        std::string command;
        std::optional<SessionScope> expected;
    };
    const pf::Uuid id = uuid_of(hyphen);
    // A null thread root means the conversation. A 64-hex root of either case becomes a
    // lower-cased ThreadScope. Lengths 63 or 65, a non-hex character, or a number reject the
    // target.
    const std::vector<Case> cases = {
        {R"({"channelId":")" + hyphen + "\"}", ConversationScope{id}},
        {R"({"channelId":"0B7E5A526B1C4C529D550F1E2D3C4B5A"})", ConversationScope{id}},
        {R"({"channelId":"{)" + hyphen + "}\"}", ConversationScope{id}},
        {R"({"channelId":"urn:uuid:)" + hyphen + "\"}", ConversationScope{id}},
        {R"({"channelId":")" + hyphen + R"(","threadRootEventId":null})", ConversationScope{id}},
        {R"({"channelId":")" + hyphen + R"(","threadRootEventId":")" + upper_root + "\"}",
         ThreadScope{id, std::string(64, 'a')}},
        {R"({"channelId":")" + hyphen + R"(","threadRootEventId":")" + std::string(63, 'a') + "\"}", std::nullopt},
        {R"({"channelId":")" + hyphen + R"(","threadRootEventId":")" + std::string(65, 'a') + "\"}", std::nullopt},
        {R"({"channelId":")" + hyphen + R"(","threadRootEventId":")" + std::string(63, 'a') + "g\"}", std::nullopt},
        {R"({"channelId":")" + hyphen + R"(","threadRootEventId":5})", std::nullopt},
        {R"({"channelId":"urn:uuid:0b7e5a526b1c4c529d550f1e2d3c4b5a"})", std::nullopt},
        {R"({"channelId":"{0b7e5a526b1c4c529d550f1e2d3c4b5a}"})", std::nullopt},
        {R"({"channelId":"0b7e5a52-6b1c-4c52-9d55-0f1e2d3c4b5"})", std::nullopt},
        {R"({"channelId":12})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(parse_control_target(control_json(c.command)), c.expected);
    }
}

TEST_F(OwnerControl, CancelTurnSignalsTheChannelsOneTurnOnce) {
    const SessionScope conversation = ConversationScope{kControlChannel};
    // A conversation turn that can be signalled.
    auto control = running(1, conversation);
    // An object request id is echoed verbatim in the "sent" result.
    command(control_cmd("cancel_turn", R"(,"requestId":{"n":[1,"x"]})"));
    auto got = signal_sent(*control);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ControlSignal::of(ControlSignalKind::Cancel));
    // The signal was consumed by the first cancel, so later cancels find no active turn. Without a
    // requestId the result holds null.
    command(control_cmd("cancel_turn", R"(,"requestId":"r2")"));
    command(control_cmd("cancel_turn"));

    // A channel whose main timeline and one thread both have sessions is never signalled.
    dispatch.in_flight_turns.clear();
    auto other = running(2, ThreadScope{kControlChannel, kControlRoot});
    auto& agent = home_agent(0);
    hold(agent, MainScope{kControlChannel}, "s-main");
    command(control_cmd("cancel_turn", R"(,"requestId":3)"));
    EXPECT_FALSE(signal_sent(*other));
    EXPECT_TRUE(dispatch.in_flight_turns.at(2).control.has_value());

    // An invalid channelId only warns; it records no result.
    command(R"({"type":"cancel_turn","channelId":"nope"})");
    EXPECT_EQ(logged(log::Level::Warn, "observer cancel_turn control frame missing valid channelId"), 1u);
    EXPECT_EQ(results(), (std::vector<std::string>{
                             R"({"requestId":{"n":[1,"x"]},"status":"sent","type":"cancel_turn"})",
                             R"({"requestId":"r2","status":"no_active_turn","type":"cancel_turn"})",
                             R"({"requestId":null,"status":"no_active_turn","type":"cancel_turn"})",
                             R"({"requestId":3,"status":"ambiguous_target","type":"cancel_turn"})",
                         }));
    // Cancel results carry the channel id but no agent index or session id.
    for (const auto& e : records("control_result")) {
        EXPECT_EQ(e.channel_id, kControlChannel.to_string());
        EXPECT_FALSE(e.agent_index);
        EXPECT_FALSE(e.session_id);
    }
}

TEST_F(OwnerControl, SwitchModelWhileATurnOrACompactionRuns) {
    auto control = running(1, ConversationScope{kControlChannel});
    command(control_cmd("switch_model", R"(,"modelId":"m-2","requestId":"r1")"));
    auto got = signal_sent(*control);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ControlSignal::switch_model("m-2", "r1"));
    // The sender was used by the previous switch, so this one reports turn_ending. Its numeric
    // requestId 9 comes back as null.
    command(control_cmd("switch_model", R"(,"modelId":"m-3","requestId":9)"));

    dispatch.in_flight_turns.clear();
    // A turn without a control sender also gives turn_ending.
    running(2, ConversationScope{kControlChannel}, false);  // a compaction: no control channel
    command(control_cmd("switch_model", R"(,"modelId":"m-4")"));

    // A non-string modelId and a missing channelId each warn once and record no result.
    command(control_cmd("switch_model", R"(,"modelId":5)"));
    command(R"({"type":"switch_model","modelId":"m"})");
    EXPECT_EQ(logged(log::Level::Warn, "observer switch_model control frame missing modelId"), 1u);
    EXPECT_EQ(logged(log::Level::Warn, "observer switch_model control frame missing valid channelId"), 1u);
    EXPECT_EQ(results(), (std::vector<std::string>{
                             R"({"modelId":"m-2","requestId":"r1","status":"sent","type":"switch_model"})",
                             R"({"modelId":"m-3","requestId":null,"status":"turn_ending","type":"switch_model"})",
                             R"({"modelId":"m-4","requestId":null,"status":"turn_ending","type":"switch_model"})",
                         }));
}

TEST_F(OwnerControl, SwitchModelWhileIdle) {
    const SessionScope conversation = ConversationScope{kControlChannel};
    // No agent holds a session of the channel.
    command(control_cmd("switch_model", R"(,"modelId":"m-1","requestId":"r0")"));

    // The slot's list of models lacks the one asked for: nothing changes.
    auto& agent = home_agent(1);
    hold(agent, conversation, "s-1");
    // The captured config lists only m-2 among available models.
    agent.captured_config = CapturedSessionConfig{{}, control_json(R"({"availableModels":[{"modelId":"m-2"}]})"), std::nullopt};
    command(control_cmd("switch_model", R"(,"modelId":"m-1","requestId":"r1")"));
    // An unsupported model leaves the scope's session and sets no desired model.
    EXPECT_EQ(dispatch.slots[1]->session_tables.scope_sessions.count(conversation), 1u);
    EXPECT_FALSE(dispatch.slots[1]->desired_model);

    // Listed: pending on the slot, the scope's session forgotten.
    command(control_cmd("switch_model", R"(,"modelId":"m-2","requestId":"r2")"));
    // "switched" stores the model and request id on the slot and drops the scope's session, so the
    // next turn opens a new one.
    EXPECT_EQ(dispatch.slots[1]->desired_model, "m-2");
    EXPECT_EQ(dispatch.slots[1]->switch_request_id, "r2");
    EXPECT_EQ(dispatch.slots[1]->session_tables.scope_sessions.count(conversation), 0u);

    // Without a list the model is not checked.
    auto& other = home_agent(2);
    hold(other, conversation, "s-2");
    // With no captured config any model id is taken.
    command(control_cmd("switch_model", R"(,"modelId":"anything")"));
    EXPECT_EQ(dispatch.slots[2]->desired_model, "anything");

    EXPECT_EQ(results(), (std::vector<std::string>{
                             R"({"modelId":"m-1","requestId":"r0","status":"no_active_turn","type":"switch_model"})",
                             R"({"modelId":"m-1","requestId":"r1","status":"unsupported_model","type":"switch_model"})",
                             R"({"modelId":"m-2","requestId":"r2","status":"switched","type":"switch_model"})",
                             R"({"modelId":"anything","requestId":null,"status":"switched","type":"switch_model"})",
                         }));
}

TEST_F(OwnerControl, CompactSessionRefusals) {
    const SessionScope conversation = ConversationScope{kControlChannel};
    const SessionScope thread = ThreadScope{kControlChannel, kControlRoot};
    // No holder at all, then a turn of exactly the scope.
    command(control_cmd("compact_session", R"(,"requestId":"a")"));
    // A thread turn is running. The command's upper-case root names the same scope and gets
    // "busy", and the result echoes the root lower-cased.
    running(1, thread);
    command(control_cmd("compact_session", R"(,"requestId":"b","threadRootEventId":")" + std::string(64, 'A') + "\""));
    dispatch.in_flight_turns.clear();

    // An agent without the "compact" command gets its agent back in its slot.
    auto& agent = home_agent(1, false);
    // The agent without compact support holds the thread scope.
    hold(agent, thread, "s-thread");
    // "unsupported" puts the agent back in slot 1, still holding the scope.
    command(control_cmd("compact_session", R"(,"threadRootEventId":")" + kControlRoot + "\""));
    ASSERT_TRUE(dispatch.slots[1]);
    EXPECT_TRUE(slot_holds_scope(dispatch, *dispatch.slots[1], thread));

    // Stale because the owner saw another session: the reading is null when the session has none.
    dispatch.slots[1]->process.compact_supported = true;
    command(control_cmd("compact_session", R"(,"requestId":"c","expectedSessionId":"s-old","threadRootEventId":")" +
                                               kControlRoot + "\""));
    ASSERT_TRUE(dispatch.slots[1]);

    // Stale by usage: 21,001 against 0 with a window of 100,000; the reading goes along.
    dispatch.slots[1]->process.context_usage_by_session["s-thread"] = ContextUsageEntry{"2024-01-01T00:00:00+00:00", 21001, 100000};
    command(control_cmd("compact_session", R"(,"expectedUsed":0,"threadRootEventId":")" + kControlRoot + "\""));
    ASSERT_TRUE(dispatch.slots[1]);
    // A stale request starts nothing: the scope is not in flight and there are no in-flight turns.
    EXPECT_FALSE(queue.is_in_flight(thread));
    EXPECT_TRUE(dispatch.in_flight_turns.empty());

    // A malformed thread root warns and records no result.
    command(control_cmd("compact_session", R"(,"threadRootEventId":"xyz")"));
    EXPECT_EQ(logged(log::Level::Warn, "observer compact_session control frame missing valid target"), 1u);

    const std::string root = "\"" + kControlRoot + "\"";
    EXPECT_EQ(results(), (std::vector<std::string>{
                             R"({"requestId":"a","status":"no_session","threadRootEventId":null,"type":"compact_session"})",
                             R"({"requestId":"b","status":"busy","threadRootEventId":)" + root + R"(,"type":"compact_session"})",
                             R"({"requestId":null,"status":"unsupported","threadRootEventId":)" + root + R"(,"type":"compact_session"})",
                             R"({"reading":null,"requestId":"c","status":"stale","threadRootEventId":)" + root +
                                 R"(,"type":"compact_session"})",
                             R"({"reading":{"compactSupported":true,"sessionId":"s-thread","size":100000,"updatedAt":"2024-01-01T00:00:00+00:00","used":21001},"requestId":null,"status":"stale","threadRootEventId":)" +
                                 root + R"(,"type":"compact_session"})",
                         }));
    // Only the stale result that carried a reading also recorded a context_usage event, with the
    // slot's agent index and session.
    const auto usage = records("context_usage");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].agent_index, 1u);
    EXPECT_EQ(usage[0].session_id, "s-thread");
    EXPECT_EQ(json::write_compact(usage[0].payload),
              R"({"compactSupported":true,"sessionId":"s-thread","size":100000,"threadRootEventId":)" + root +
                  R"(,"used":21001})");
    (void)conversation;
}

TEST_F(OwnerControl, CompactSessionStalenessToleranceAndTheStartedCompaction) {
    struct Case {
        std::string_view name;
        std::uint64_t used, size;
        std::string expected_used;  // JSON
        bool stale;
    };
    // 21000−1000 = 20000 is within tolerance for a 100,000 window, and 101000−1000 = 100000 is a
    // tenth of 1,000,000. An expectedUsed that is a fraction, a string or negative is treated as
    // absent, so those cases are not stale.
    const std::vector<Case> cases = {
        {"difference equals the floor", 21000, 100000, "1000", false},
        {"one over the floor", 21001, 100000, "1000", true},
        {"ten percent of a large window", 101000, 1000000, "1000", false},
        {"over ten percent", 101001, 1000000, "1000", true},
        // 2^63: its tenfold saturates; wrapped, the tolerance would fall to the floor.
        {"a window whose tenfold overflows", 1000, 9223372036854775808ull, "100000000000000000", false},
        {"a fraction counts as absent", 900000, 1000000, "1000.5", false},
        {"a string of digits counts as absent", 900000, 1000000, "\"1000\"", false},
        {"a negative number counts as absent", 900000, 1000000, "-1", false},
    };
    const SessionScope scope = ConversationScope{kControlChannel};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string session;
        // Spawns a fresh child into slot 2 for each case.
        auto& agent = child_agent(2, scope, &session);
        agent.process.context_usage_by_session[session] = ContextUsageEntry{"t", c.used, c.size};
        const auto before = results().size();
        // expectedUsed is spliced in as raw JSON, so non-integer values reach the parser as
        // written.
        command(control_cmd("compact_session", R"(,"requestId":"r","expectedUsed":)" + c.expected_used));
        // A started compaction may already have recorded its final result as well.
        auto after = results();
        ASSERT_GT(after.size(), before);
        const auto first = after[before];
        if (c.stale) {
            EXPECT_EQ(after.size(), before + 1);
            EXPECT_NE(first.find(R"("status":"stale")"), std::string::npos) << first;
            ASSERT_TRUE(dispatch.slots[2]);
            // A stale request leaves the agent in its slot; it is cleared so the next case can
            // fill the slot again.
            dispatch.slots[2].reset();
            continue;
        }
        // Starting takes the agent out of slot 2, marks the scope in flight, and adds one turn
        // with no control sender that remembers slot 2.
        EXPECT_EQ(first, R"({"requestId":"r","status":"started","threadRootEventId":null,"type":"compact_session"})");
        EXPECT_FALSE(dispatch.slots[2]);
        EXPECT_TRUE(queue.is_in_flight(scope));
        ASSERT_EQ(dispatch.in_flight_turns.size(), 1u);
        const auto& entry = dispatch.in_flight_turns.begin()->second;
        EXPECT_EQ(entry.scope, scope);
        EXPECT_EQ(entry.channel_id, kControlChannel);
        EXPECT_FALSE(entry.control);
        EXPECT_EQ(entry.slot, 2u);
        // The compaction's turn id: a lower-case version-4 UUID.
        ASSERT_EQ(entry.turn_id.size(), 36u);
        // In the 8-4-4-4-12 text form, index 14 holds the version digit.
        EXPECT_EQ(entry.turn_id[14], '4');
        // Parsing and writing back gives the same text, so the id is in lower-case canonical form.
        EXPECT_EQ(entry.turn_id, pf::Uuid::parse(entry.turn_id)->to_string());

        // While it runs the scope is busy; once done the agent comes back through the completions.
        command(control_cmd("query_context_usage"));
        const auto busy = records("control_result");
        // Searches from the newest result for the query's.
        const auto query = std::find_if(busy.rbegin(), busy.rend(), [](const ObserverEvent& e) {
            return e.payload.at("type") == json::value("query_context_usage");
        });
        ASSERT_NE(query, busy.rend());
        EXPECT_EQ(query->payload.at("status"), json::value("busy"));
        std::optional<TurnCompletion> done;
        // The compaction's completion arrives on the dispatch's result receiver with the same turn
        // id.
        ASSERT_TRUE(eventually([&] {
            if (auto got = dispatch.result_receiver.try_recv()) done.emplace(std::move(*got));
            return done.has_value();
        }));
        EXPECT_EQ(done->turn_id, entry.turn_id);
        std::optional<ObserverEvent> final_result;
        // The final result is the one recorded with agent index 2, through the agent's own feed.
        for (auto& e : records("control_result"))
            if (e.agent_index == 2u) final_result = e;
        ASSERT_TRUE(final_result);
        EXPECT_EQ(json::write_compact(final_result->payload),
                  R"({"requestId":"r","status":"completed","threadRootEventId":null,"type":"compact_session"})");
        // Clears the turn and the queue entry so the next case starts idle.
        dispatch.in_flight_turns.clear();
        queue.mark_complete(scope);
    }
}

TEST_F(OwnerControl, CompactSessionOfAChannelThatOnlyHasItsMainTimeline) {
    std::string session;
    // With only a main-timeline session, a compaction without a thread root targets MainScope.
    child_agent(0, MainScope{kControlChannel}, &session);
    command(control_cmd("compact_session", R"(,"requestId":"m")"));
    ASSERT_FALSE(results().empty());
    EXPECT_EQ(results().front(), R"({"requestId":"m","status":"started","threadRootEventId":null,"type":"compact_session"})");
    ASSERT_EQ(dispatch.in_flight_turns.size(), 1u);
    EXPECT_EQ(dispatch.in_flight_turns.begin()->second.scope, SessionScope(MainScope{kControlChannel}));
    EXPECT_TRUE(queue.is_in_flight(MainScope{kControlChannel}));
    // Waits for the second result, the compaction's completion after "started".
    ASSERT_TRUE(eventually([&] { return records("control_result").size() == 2; }));
}

TEST_F(OwnerControl, QueryContextUsageStatusesAndNothingWithoutAFeed) {
    const SessionScope conversation = ConversationScope{kControlChannel};
    auto& agent = home_agent(0);
    hold(agent, conversation, "s-1");
    // A conversation turn without a control sender makes the scope busy.
    running(7, conversation, false);
    // With no feed the command is still handled but records nothing.
    observer.reset();
    command(control_cmd("query_context_usage", R"(,"requestId":"x")"));
    EXPECT_TRUE(results().empty());
    observer = feed;

    command(control_cmd("query_context_usage", R"(,"requestId":"busy")"));
    dispatch.in_flight_turns.clear();
    // The thread scope has no session, so the status is no_session.
    command(control_cmd("query_context_usage", R"(,"threadRootEventId":")" + kControlRoot + "\""));
    // A session with no usage stored gives no_reading. The numeric requestId 7 is reported as
    // null.
    command(control_cmd("query_context_usage", R"(,"requestId":7)"));
    // Once usage is stored the query reports "ok" with the reading and records one context_usage
    // event.
    dispatch.slots[0]->process.context_usage_by_session["s-1"] = ContextUsageEntry{"2024-01-01T00:00:01+00:00", 5, 10};
    command(control_cmd("query_context_usage", R"(,"requestId":"ok")"));
    EXPECT_TRUE(dispatch.slots[0]);  // the agent stays in its slot throughout
    // A numeric thread root warns and records no result.
    command(R"({"type":"query_context_usage","channelId":"0b7e5a52-6b1c-4c52-9d55-0f1e2d3c4b5a","threadRootEventId":1})");
    EXPECT_EQ(logged(log::Level::Warn, "observer query_context_usage control frame missing valid target"), 1u);

    const std::string root = "\"" + kControlRoot + "\"";
    EXPECT_EQ(results(), (std::vector<std::string>{
                             R"({"reading":null,"requestId":"busy","status":"busy","threadRootEventId":null,"type":"query_context_usage"})",
                             R"({"reading":null,"requestId":null,"status":"no_session","threadRootEventId":)" + root +
                                 R"(,"type":"query_context_usage"})",
                             R"({"reading":null,"requestId":null,"status":"no_reading","threadRootEventId":null,"type":"query_context_usage"})",
                             R"({"reading":{"compactSupported":true,"sessionId":"s-1","size":10,"updatedAt":"2024-01-01T00:00:01+00:00","used":5},"requestId":"ok","status":"ok","threadRootEventId":null,"type":"query_context_usage"})",
                         }));
    const auto usage = records("context_usage");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].channel_id, kControlChannel.to_string());
    EXPECT_EQ(json::write_compact(usage[0].payload),
              R"({"compactSupported":true,"sessionId":"s-1","size":10,"threadRootEventId":null,"used":5})");
}

}  // namespace
}  // namespace zorv::acp::test
