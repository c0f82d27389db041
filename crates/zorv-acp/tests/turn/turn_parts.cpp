// The turn's smaller pieces: its label and stop lines, the record of what a session was sent, the
// slash-command pass-through, the outcome of a signalled turn whose clean-up failed, the thread
// reply of a notice, which agents take a session system prompt; then against the fakes the paused
// notice, the idle check-in's answers and a turn over 25 events whose reactions all come and go.
#include "turn/turn_fixture.hpp"

#include <zorv/acp/pool/pool_turn_rules.hpp>
#include <zorv/acp/turn/turn_liveness.hpp>
#include <zorv/acp/turn/turn_notice.hpp>
#include <zorv/acp/turn/turn_session.hpp>

#include <fmt/format.h>

namespace zorv::acp::turn_test {
namespace {

using Level = pf::log::Level;
using K = ControlSignalKind;

TEST(TurnBookkeeping, LabelsAndStopLines) {
    const std::string root = "0123456789abcdef" + std::string(48, 'f');
    EXPECT_EQ(turn_label(std::nullopt), "heartbeat");
    EXPECT_EQ(turn_label(SessionScope{ThreadScope{kChannel, root}}), "channel " + kChannel.to_string() + " (thread:01234567)");
    EXPECT_EQ(turn_label(SessionScope{MainScope{kChannel}}), "channel " + kChannel.to_string() + " (main)");

    struct Case {
        StopReason reason;
        Level level;
        std::string_view message;
    };
    const Case cases[] = {
        {StopReason::EndTurn, Level::Info, "turn complete for heartbeat: end_turn"},
        {StopReason::Cancelled, Level::Warn, "turn cancelled for heartbeat"},
        {StopReason::MaxTokens, Level::Warn, "turn hit max_tokens for heartbeat \u2014 session will be rotated"},
        {StopReason::MaxTurnRequests, Level::Warn, "turn hit max_turn_requests for heartbeat \u2014 session will be rotated"},
        {StopReason::Refusal, Level::Warn, "turn refused for heartbeat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        pf::log::CaptureSink logs;
        log_turn_stop(std::nullopt, c.reason);
        EXPECT_TRUE(logs.contains(c.level, "pool::prompt", c.message));
    }
}

TEST(TurnBookkeeping, DeliveredContextKeepsEveryIdAndTheLast1024Keys) {
    pf::log::CaptureSink logs;
    SessionTables tables;
    const SessionScope scope = MainScope{kChannel};
    std::set<std::string> keys;
    for (int i = 0; i < 1025; ++i) keys.insert(fmt::format("k{:04}", i));
    record_delivered_events(tables, scope, false, {"bb", "aa", "B"}, keys);
    const auto& record = tables.delivered_context.at(scope);
    EXPECT_EQ(record.delivered_events, (std::set<std::string>{"B", "aa", "bb"}));
    ASSERT_EQ(record.delivered_order.size(), 1024u);
    EXPECT_EQ(record.delivered_order.front(), "k0001");  // the oldest went
    EXPECT_FALSE(record.standing_delivered);
    EXPECT_TRUE(logs.contains(Level::Info, "pool::prompt",
                              "turn delivered Zorv events for channel " + kChannel.to_string() + ": B,aa,bb"));

    // A key already held keeps its place; the standing flag is only ever set.
    record_delivered_events(tables, scope, true, {}, {"k0500", "new"});
    record_delivered_events(tables, scope, false, {}, {});
    EXPECT_EQ(record.delivered_order.front(), "k0002");
    EXPECT_EQ(record.delivered_order.back(), "new");
    EXPECT_EQ(record.delivered_order[498], "k0500");
    EXPECT_EQ(std::count(record.delivered_order.begin(), record.delivered_order.end(), "k0500"), 1);
    EXPECT_TRUE(record.standing_delivered);
    EXPECT_TRUE(logs.contains(Level::Info, "pool::prompt", "turn delivered Zorv events for channel " + kChannel.to_string() + ": "));
}

// A long thread delivers ever more ids to one session: the record keeps the newest ones only.
TEST(TurnBookkeeping, DeliveredEventIdsAreBoundedToTheNewest) {
    pf::log::CaptureSink logs{pf::log::Filter::at_most(pf::log::LevelFilter::Warn)};
    SessionTables tables;
    const SessionScope scope = ThreadScope{kChannel, std::string(64, 'a')};
    for (std::size_t turn = 0; turn < kDeliveredEventIds; ++turn)
        record_delivered_events(tables, scope, false, {fmt::format("q{:05}", turn), fmt::format("a{:05}", turn)}, {});
    const auto& record = tables.delivered_context.at(scope);
    EXPECT_EQ(record.delivered_events.size(), kDeliveredEventIds);
    EXPECT_EQ(record.delivered_event_order.size(), kDeliveredEventIds);
    const std::string newest = fmt::format("q{:05}", kDeliveredEventIds - 1);
    // A turn's ids come in byte order: the answer's ("a…") before the question's ("q…").
    const std::string oldest_kept = fmt::format("a{:05}", kDeliveredEventIds / 2);
    EXPECT_TRUE(record.delivered_events.contains(newest));
    EXPECT_TRUE(record.delivered_events.contains(oldest_kept));
    EXPECT_FALSE(record.delivered_events.contains(fmt::format("q{:05}", kDeliveredEventIds / 2 - 1)));
    // An id given again keeps its place.
    record_delivered_events(tables, scope, false, {newest}, {});
    EXPECT_EQ(record.delivered_event_order.back(), newest);
    EXPECT_EQ(record.delivered_event_order.front(), oldest_kept);
}

TEST(ExtractSlashCommand, OnlyASingleEventAfterItsMentions) {
    struct Case {
        std::vector<std::string> contents;
        std::optional<std::string> command;
    };
    const std::string npub = "nostr:npub1" + std::string(58, 'q');
    const Case cases[] = {
        {{"@Display Name /cmd arg"}, "/cmd arg"},
        {{"  /compact  "}, "/compact"},
        {{"@display name /cmd"}, "/cmd"},  // names compare ignoring ASCII case
        {{"@bot-1.x_y @Display Name " + npub + " /review now"}, "/review now"},
        {{"/ x"}, std::nullopt},
        {{"/"}, std::nullopt},
        {{"please /cmd"}, std::nullopt},
        {{"@ /cmd"}, std::nullopt},  // a lone "@"
        {{"@Display Name/cmd"}, std::nullopt},
        {{"/cmd one", "/cmd two"}, std::nullopt},  // a batch of two never passes anything
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents.front());
        std::vector<nostr::Event> events;
        for (const auto& text : c.contents) events.push_back(make_event(9, 1, {{"h", kChannel.to_string()}}, text));
        const auto batch = TurnTest::batch_of(MainScope{kChannel}, events);
        EXPECT_EQ(extract_slash_command(batch, {"", "Display", "Display Name"}), c.command);
    }
    auto withheld = TurnTest::batch_of(MainScope{kChannel}, {make_event(9, 1, {}, "/cmd")});
    withheld.parked.push_back(withheld.events.front());
    EXPECT_EQ(extract_slash_command(withheld, {}), std::nullopt);
}

TEST(SignalledTurnFailure, OutcomeByErrorBatchBySignal) {
    HarnessRuntime runtime;
    runtime.dedup = DedupMode::Queue;
    const auto batch = TurnTest::batch_of(MainScope{kChannel}, {make_event(9, 1, {}, "x")});
    struct Case {
        AcpError error;
        ControlSignal signal;
        std::string_view outcome;
        bool lost;
        bool back;
        std::optional<bool> steered;
    };
    const Case cases[] = {
        {AcpError::cancel_timeout(std::chrono::seconds(7)), ControlSignal::of(K::Steer), "cancel_drain_timeout", false, true, true},
        {AcpError::agent_exited(), ControlSignal::of(K::Interrupt), "exited", true, true, false},
        {AcpError::hard_timeout(std::chrono::seconds(100)), ControlSignal::of(K::Cancel), "cancel_drain_timeout", false, false, std::nullopt},
        {AcpError::idle_timeout(std::chrono::seconds(600)), ControlSignal::of(K::Rotate), "idle_timeout", false, false, std::nullopt},
        {AcpError::protocol("bad"), ControlSignal::switch_model("m", std::nullopt), "error", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        auto failure = signalled_turn_failure(runtime, c.error, c.signal, batch);
        EXPECT_EQ(outcome_code(failure.outcome), c.outcome);
        EXPECT_EQ(failure.agent_lost, c.lost);
        ASSERT_EQ(failure.batch.has_value(), c.back);
        if (c.back) {
            EXPECT_EQ(failure.batch->steered, c.steered);
        }
        if (const auto* drain = std::get_if<turn_outcome::CancelDrainTimeout>(&failure.outcome)) {
            EXPECT_EQ(drain->limit, c.error.kind == AcpErrorKind::HardTimeout ? std::chrono::seconds(5) : std::chrono::seconds(7));
        }
    }
    runtime.dedup = DedupMode::Drop;
    EXPECT_FALSE(signalled_turn_failure(runtime, AcpError::protocol("x"), ControlSignal::of(K::Steer), batch).batch);
}

TEST(BuildThreadReplyEvent, ThreadTagsFromReadableIdsOnly) {
    const auto identity = key_credentials().identity;
    const std::string root(64, 'a');
    const std::string parent(64, 'b');
    struct Case {
        std::string_view name;
        ThreadRef thread;
        nostr::Tags thread_tags;
    };
    const Case cases[] = {
        {"root and parent", {{}, root, parent}, {{"e", root, "", "root"}, {"e", parent, "", "reply"}}},
        {"malformed parent", {{}, root, "xyz"}, {}},
        {"malformed root", {{}, "nope", parent}, {}},
        {"no root", {{}, std::nullopt, parent}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = build_thread_reply_event(identity, kChannel, c.thread, "hello", {owner_hex()});
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, 9);
        EXPECT_EQ(event->content, "hello");
        if (c.thread.parent == "xyz") {
            // The root stands in as the replied-to message.
            EXPECT_EQ(event->tags, build_thread_reply_event(identity, kChannel, {{}, root, root}, "hello", {owner_hex()})->tags);
        } else {
            nostr::Tags expected{{"h", kChannel.to_string()}};
            for (const auto& t : c.thread_tags) expected.push_back(t);
            expected.push_back({"p", owner_hex()});
            EXPECT_EQ(event->tags, expected);
        }
        EXPECT_TRUE(nostr::verify_signature(event->pubkey, event->id, event->sig));
    }
    pf::log::CaptureSink logs;
    EXPECT_FALSE(build_thread_reply_event(identity, kChannel, {}, std::string(70000, 'x'), {}));
    EXPECT_FALSE(logs_starting(logs, kPoolTarget, "failure notice: build failed: ").empty());
}

class TurnPieces : public TurnTest {};

// Which agents carry the standing context in their session's system prompt, by adapter.
TEST_F(TurnPieces, TheAdaptersThatTakeASessionSystemPrompt) {
    auto agent = start_agent();
    struct Case {
        std::string_view name;
        std::uint32_t version;
        SystemPromptExtension extension;
        bool takes;
    };
    const Case cases[] = {
        {"@agentclientprotocol/claude-agent-acp", 1, SystemPromptExtension::Untried, true},
        {"pelto-pi-acp", 1, SystemPromptExtension::Untried, true},
        {"wenlo", 1, SystemPromptExtension::Untried, true},
        {"wenlo", 1, SystemPromptExtension::Supported, true},
        {"wenlo", 2, SystemPromptExtension::Unsupported, false},
        {"codex-acp", 2, SystemPromptExtension::Untried, true},
        {"codex-acp", 1, SystemPromptExtension::Untried, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(c.version));
        agent.name = c.name;
        agent.protocol_version = c.version;
        agent.system_prompt_extension = c.extension;
        EXPECT_EQ(takes_session_system_prompt(agent), c.takes);
    }
    // The resuming Claude adapter is known by its adapter name, never by a program name.
    agent.name = "@agentclientprotocol/claude-agent-acp";
    agent.process.session_resume_supported = true;
    EXPECT_TRUE(claude_agent_resumes(agent));
    agent.process.session_resume_supported = false;
    EXPECT_FALSE(claude_agent_resumes(agent));
    agent.name = "claude-agent-acp";
    agent.process.session_resume_supported = true;
    EXPECT_FALSE(claude_agent_resumes(agent));
}

// The publisher behind the paused notice, started as a turn would start it: a thread reply to the
// batch's last message, mentioning its author, or one warning when the relay does not answer in 5 s.
TEST_F(TurnPieces, ThePausedNoticeIsAThreadReplyToTheLastMessage) {
    const std::string root(64, 'a');
    const auto first = message(100, {}, "first");
    const std::string parent(64, 'b');
    const auto last = message(101, {{"e", root, "", "root"}, {"e", parent, "", "reply"}}, "last", owner_key());
    const auto batch = batch_of(ThreadScope{kChannel, root}, {first, last});
    spawn_turn_paused_notice(turn_notice_context(client(), rt.executor()), batch, 90);
    ASSERT_TRUE(eventually([&] { return posted(9).size() == 1; }, 30s));
    const auto notice = posted(9)[0];
    EXPECT_EQ(notice.content,
              "\u23F8\uFE0F This request has been running for about 2 minutes, so I paused it. Reply here if I should "
              "continue \u2014 I'll pick up where I left off.");
    EXPECT_EQ(notice.tags, (nostr::Tags{{"h", kChannel.to_string()},
                                        {"e", root, "", "root"},
                                        {"e", parent, "", "reply"},
                                        {"p", owner_hex()}}));
    EXPECT_EQ(notice.pubkey.to_hex(), bot_hex());

    // A relay that holds the request: given up after 5 s on the client's clock.
    relay->script_http("/events", {HttpScript::held()});
    RelayHttpClient held = client();
    held.clock = &clock;
    spawn_turn_paused_notice(turn_notice_context(held, rt.executor()), batch, 1800);
    ASSERT_TRUE(eventually([&] { return posted(9).size() == 2; }, 30s));
    EXPECT_TRUE(clock.wait_for_timers(1));
    clock.advance(4s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(any_message_starting(kPoolTarget, "turn paused notice"));
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return log_has(Level::Warn, kPoolTarget, "turn paused notice timed out"); }, 30s));
}

// A relay whose HTTP API fails the notice's publish, by an error status, a reply that breaks off or
// a reset: one warning with the request's error and the channel, and no second attempt.
TEST_F(TurnPieces, APausedNoticeTheRelayFailsIsOneWarning) {
    const auto batch = batch_of(MainScope{kChannel}, {message(100, {}, "last", owner_key())});
    const std::string url = relay_http_base_url(relay->ws_url()) + "/events";
    struct Case {
        zorv::testing::FailAt::Kind failure;
        std::string error;
    };
    const Case cases[] = {
        {zorv::testing::FailAt::Kind::ErrorStatus, "HTTP error: POST " + url + " returned HTTP 500 Internal Server Error"},
        {zorv::testing::FailAt::Kind::CutBody, "HTTP error: reading response from " + url + " failed: partial message"},
        {zorv::testing::FailAt::Kind::Drop, "HTTP error: reading response from " + url + " failed: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        logs.clear();
        const auto before = posted(9).size();
        relay->fail_at({relay->steps() + 1, c.failure});
        spawn_turn_paused_notice(turn_notice_context(client(), rt.executor()), batch, 90);
        ASSERT_TRUE(eventually([&] { return any_message_starting(kPoolTarget, "turn paused notice"); }, 30s));
        const auto failed = logs.find(kPoolTarget, "turn paused notice failed: " + c.error);
        ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(messages(kPoolTarget));
        EXPECT_EQ(failed[0].level, Level::Warn);
        EXPECT_EQ(failed[0].field("channel"), kChannel.to_string());
        EXPECT_FALSE(relay->failure_pending());
        EXPECT_EQ(posted(9).size(), before + 1);
    }
}

// The idle check-in: one side prompt on the scope's session, its reply classified into the agent's
// tables, its metrics published, the agent handed back; no session means Idle at once.
TEST_F(TurnPieces, TheIdleCheckInClassifiesTheReply) {
    runtime->idle_timeout = 30s;
    const SessionScope scope = MainScope{kChannel};
    auto say = [](std::string_view text) {
        return R"({"steps":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
               json::write_compact(json::value(std::string(text))) +
               R"(}}},{"wenloUpdate":{"sessionUpdate":"usage_update","used":1,"size":9,"accumulatedInputTokens":3,"accumulatedOutputTokens":1}}]})";
    };
    struct Case {
        std::string_view name;
        std::string reply;  // the answer script of the check-in's prompt
        IdleCheckAnswer answer;
        std::string_view outcome;
    };
    const Case cases[] = {
        {"idle", say("IDLE"), IdleCheckAnswer::Idle, "ok"},
        {"busy", say("BUSY: building"), IdleCheckAnswer::Busy, "ok"},
        {"busy, then idle on a later line", say("BUSY: x\nIDLE"), IdleCheckAnswer::Idle, "ok"},
        {"busy and idle on one line", say("BUSY \u2026 IDLE"), IdleCheckAnswer::Busy, "ok"},
        {"nothing", say(""), IdleCheckAnswer::Busy, "ok"},
        {"no answer in time, drained", R"({"hold":true})", IdleCheckAnswer::NoAnswer, "cancelled"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_path = (dir.path() / ("idle-" + std::to_string(row) + ".log")).string();
        auto agent = start_agent(R"("promptsByText":[)" + c.reply.substr(0, c.reply.size() - 1) + R"(,"contains":"Quick check"}])");
        auto turn = run_turn(std::move(agent), batch_of(scope, {message(100 + row, {}, "work")}));
        ASSERT_EQ(outcome_of(turn), "ok");
        const std::string turn_id = "idle-check-" + std::to_string(row++);
        const std::size_t prompts_written = testing::writes_done(feed, "session/prompt");
        auto task = pf::spawn(rt.executor(), run_idle_check_in(std::move(turn.agent), runtime, tx, TurnOrigin::channel(scope), turn_id));
        if (c.answer == IdleCheckAnswer::NoAnswer) {
            // The check-in's wait is as long as its prompt's write limit: the write must be over
            // before the clock moves.
            ASSERT_TRUE(testing::wait_written(feed, "session/prompt", prompts_written + 1));
            EXPECT_TRUE(clock.wait_for_timers(1));
            clock.advance(31s);
        }
        auto done = completion();
        ASSERT_TRUE(done);
        task.join_blocking();
        EXPECT_EQ(done->turn_id, turn_id);
        EXPECT_EQ(outcome_of(*done), c.outcome);
        EXPECT_EQ(done->agent.session_tables.idle_check_state, static_cast<std::uint8_t>(c.answer));
        const auto sent = prompts();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1], (std::vector<std::string>{std::string(kIdleCheckPrompt)}));
        EXPECT_EQ(kIdleCheckPrompt.size(), 212u);
        if (c.answer != IdleCheckAnswer::NoAnswer) {
            // The turn before reported no usage; the check-in's frame is the only one.
            ASSERT_TRUE(eventually([&] { return metrics_frames().size() == 1; }, 30s));
            EXPECT_EQ(metrics_frames()[0].at("turnId"), json::value(turn_id));
            EXPECT_EQ(metrics_frames()[0].at("stopReason"), "end_turn");
        }
        relay = zorv::testing::FakeRelay::start({});
        runtime = make_runtime();
        runtime->idle_timeout = 30s;
    }

    // No session for the origin: Idle, without a prompt.
    log_path = (dir.path() / "idle-none.log").string();
    auto agent = start_agent();
    auto task = pf::spawn(rt.executor(), run_idle_check_in(std::move(agent), runtime, tx, TurnOrigin::heartbeat(), "idle-check-x"));
    auto done = completion();
    ASSERT_TRUE(done);
    task.join_blocking();
    EXPECT_EQ(outcome_of(*done), "ok");
    EXPECT_EQ(done->agent.session_tables.idle_check_state, static_cast<std::uint8_t>(IdleCheckAnswer::Idle));
    EXPECT_TRUE(prompts().empty());
}

// A turn over 25 events: the speech balloon goes on in chunks of ten, and once the turn has ended
// every reaction of the bot is gone, however fast the turn was.
TEST_F(TurnPieces, ATurnOverTwentyFiveEventsLeavesNoReactionBehind) {
    channel_metadata("busy");
    std::vector<nostr::Event> events;
    for (int i = 0; i < 25; ++i) events.push_back(message(100 + i, {}, "msg " + std::to_string(i)));
    for (const auto& e : events) acp::testing::run(rt, add_reaction(client(), e.id.to_hex()));
    // The agent fails at once: the turn is over long before its reactions are all stored.
    auto agent = start_agent(R"("prompts":[{"error":{"code":-32000,"message":"no"}}])");
    auto done = run_turn(std::move(agent), batch_of(MainScope{kChannel}, events));
    EXPECT_EQ(outcome_of(done), "error");
    ASSERT_TRUE(eventually([&] { return posted(7).size() == 50; }, 30s));
    for (const auto& e : events) {
        SCOPED_TRACE(e.content);
        ASSERT_TRUE(eventually([&] { return bot_reactions(e.id.to_hex()).empty(); }, 30s));
    }
    std::size_t working = 0;
    for (const auto& r : posted(7)) working += r.content == kWorkingEmoji;
    EXPECT_EQ(working, 25u);
}

}  // namespace
}  // namespace zorv::acp::turn_test

namespace zorv::acp::turn_test {
namespace {

// The liveness task records one "turn_liveness" per whole interval of the turn, naming the session
// once the turn knows it; nothing with an interval of 0 or without a feed.
TEST_F(TurnPieces, LivenessRecordsOnePerWholeInterval) {
    struct Case {
        std::string_view name;
        std::chrono::seconds interval;
        bool with_feed;
        std::chrono::seconds turn;
        std::size_t records;
    };
    const Case cases[] = {
        {"25 s at 10 s", 10s, true, 25s, 2},
        {"9 s at 10 s", 10s, true, 9s, 0},
        {"interval 0", 0s, true, 25s, 0},
        {"no feed", 10s, false, 25s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObserverFeed own = create_observer_feed(clock);
        auto state = std::make_shared<TurnLivenessState>();
        TurnLivenessSettings settings;
        if (c.with_feed) settings.feed = own;
        settings.interval = c.interval;
        settings.thread_root = std::string(64, 'a');
        settings.start = clock.now();
        auto count = [&] {
            std::size_t n = 0;
            for (const auto& e : take_replay_snapshot(own)) n += e.kind == "turn_liveness";
            return n;
        };
        auto task = pf::spawn(rt.executor(), turn_liveness_task(settings, state, clock));
        for (auto elapsed = 0s; elapsed < c.turn; elapsed += 1s) {
            if (elapsed == 12s) publish_turn_session_id(*state, "sess-9");
            const bool records = c.interval.count() && c.with_feed;
            // A task with nothing to record arms no timer at all.
            if (records) {
                ASSERT_TRUE(clock.wait_for_timers(1));
            }
            const std::size_t due = records ? static_cast<std::size_t>((elapsed + 1s) / c.interval) : 0;
            clock.advance(1s);
            if (due > 0) {
                ASSERT_TRUE(eventually([&] { return count() == due; }, 30s));
            }
        }
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        task.cancel();
        (void)task.join_blocking();
        EXPECT_EQ(count(), c.records);
        if (c.records == 2) {
            const auto records = take_replay_snapshot(own);
            std::vector<ObserverEvent> live;
            for (const auto& e : records)
                if (e.kind == "turn_liveness") live.push_back(e);
            EXPECT_EQ(live[0].session_id, std::nullopt);
            EXPECT_EQ(live[1].session_id, "sess-9");
            EXPECT_EQ(json::write_compact(live[1].payload), R"({"threadRootEventId":")" + std::string(64, 'a') + R"("})");
        }
    }
}

}  // namespace
}  // namespace zorv::acp::turn_test
