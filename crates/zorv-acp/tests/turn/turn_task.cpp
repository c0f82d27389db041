// Whole turns against the fake agent as a real child and the fake relay over loopback: a thread
// turn from start to completion with its requests in order, its system prompt, its reactions,
// metrics and observer records; a second turn of the scope; a ledger reattach; a heartbeat turn;
// the two early ends; the project cache's age and the roster's re-check with its rotation.
#include "turn/turn_fixture.hpp"

namespace zorv::acp::turn_test {
namespace {

using Level = pf::log::Level;

constexpr std::string_view kGoalTree =
    R"({"v":1,"nodes":[{"id":"g1","parent":null,"title":"Ship it","status":"open","order":0}]})";

class ThreadTurn : public TurnTest {
public:
    void SetUp() override {
        TurnTest::SetUp();
        const std::string ch = kChannel.to_string();
        channel_metadata("design");
        relay->add_event(core_engram("I keep the release notes", 10));
        relay->add_event(make_event(48106, 10, {{"h", ch}}, "Be brief.", owner_key()));
        canvas = make_event(40100, 10, {{"h", ch}}, "# Plan");
        relay->add_event(canvas);
        relay->add_event(relay->sign_as_relay(39002, 10, {{"d", ch}, {"p", bot_hex(), "bot"}, {"p", owner_hex()}}));
        relay->add_event(relay->sign_as_relay(39001, 10, {{"d", ch}, {"p", owner_hex(), "owner"}}));
        relay->add_event(make_event(0, 10, {}, R"({"name":"Olga"})", owner_key()));
        relay->add_event(make_event(40110, 10, {{"h", ch}}, std::string(kGoalTree), owner_key()));
        root = message(100, {}, "Kickoff");
        earlier = message(101, {{"e", root.id.to_hex(), "", "root"}}, "An earlier reply");
        runtime->channel_roster = true;
    }
    nostr::Event reply(std::int64_t at, std::string text) {
        return message(at, {{"e", root.id.to_hex(), "", "root"}, {"e", root.id.to_hex(), "", "reply"}}, std::move(text));
    }
    ThreadScope scope() const { return ThreadScope{kChannel, root.id.to_hex()}; }
    // The main loop's reaction on a queued event.
    void queued(const nostr::Event& e) {
        acp::testing::run(rt, add_reaction(client(), e.id.to_hex()));
    }

    nostr::Event canvas;
    nostr::Event root;
    nostr::Event earlier;
};

TEST_F(ThreadTurn, RunsFromStartToCompletion) {
    runtime->turn_liveness = 5s;
    const auto e1 = reply(102, "Can you write up the plan?");
    queued(e1);
    auto agent = start_agent(
        R"("methods":{"session/new":{"steps":[{"waitFile":")" + gate("new-go") + R"("}]}},)"
        R"("prompts":[{"steps":[{"wenloUpdate":{"sessionUpdate":"usage_update","used":10,"size":100,)"
        R"("accumulatedInputTokens":40,"accumulatedOutputTokens":9}},{"waitFile":")" + gate("prompt-go") + R"("}]}])");
    auto turn = start_turn(std::move(agent), batch_of(scope(), {e1}));

    // Preparation, in its order, before the session is asked for.
    ASSERT_TRUE(agent_received("session/new"));
    EXPECT_EQ(query_kinds(), (std::vector<std::string>{"39000", "30621", "30617", "30174", "48106", "40100", "39002",
                                                       "39001", "0", "40110"}));
    // A liveness record before the session is known carries no session id.
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return observed("turn_liveness").size() == 1; }, 30s));
    release("new-go");
    ASSERT_TRUE(agent_received("session/prompt"));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return observed("turn_liveness").size() == 2; }, 30s));
    clock.advance(1s);
    release("prompt-go");
    auto done = completion();
    ASSERT_TRUE(done);
    turn.task.join_blocking();

    EXPECT_EQ(outcome_of(*done), "ok");
    EXPECT_FALSE(done->batch);
    EXPECT_EQ(done->turn_id, "0f0e0d0c-0000-4000-8000-00000000000a");
    EXPECT_EQ(done->origin, TurnOrigin::channel(scope()));

    // The composed system prompt, in the generic agent's top-level place.
    const auto news = agent_requests("session/new");
    ASSERT_EQ(news.size(), 1u);
    const std::string system_prompt(news[0].at("params").at("systemPrompt").as_string());
    for (std::string_view part : {"I keep the release notes", "Be brief.", "Olga", "<goal-context>", "Ship it"})
        EXPECT_NE(system_prompt.find(part), std::string::npos) << part;
    EXPECT_NE(system_prompt.find(canvas.id.to_hex()), std::string::npos);
    // The batch as the queue renders it: where to answer, the thread so far, then the event.
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 3u);
    EXPECT_TRUE(sent[0][0].starts_with("<context>\nScope: thread\n")) << sent[0][0];
    EXPECT_TRUE(sent[0][1].starts_with("<thread-context included=\"2\" total=\"3\"")) << sent[0][1];
    EXPECT_NE(sent[0][2].find("\nContent: Can you write up the plan?\n"), std::string::npos) << sent[0][2];

    // After the session: the context and the goal tree (together), then the names.
    auto kinds = query_kinds();
    ASSERT_GE(kinds.size(), 13u);
    std::multiset<std::string> joined(kinds.begin() + 10, kinds.begin() + 12);
    EXPECT_EQ(joined, (std::multiset<std::string>{"40110", "9+40002+9+40002"}));
    EXPECT_EQ(kinds[12], "0");

    // The speech balloon went on, and once the turn ended both reactions came off.
    ASSERT_TRUE(eventually([&] { return posted(5).size() == 2; }, 30s));
    const auto reactions = posted(7);
    ASSERT_EQ(reactions.size(), 2u);
    EXPECT_EQ(reactions[0].content, kQueuedEmoji);
    EXPECT_EQ(reactions[1].content, kWorkingEmoji);
    EXPECT_EQ(reactions[1].tags, (nostr::Tags{{"e", e1.id.to_hex()}}));
    EXPECT_TRUE(bot_reactions(e1.id.to_hex()).empty());

    const auto frames = metrics_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("turnId"), "0f0e0d0c-0000-4000-8000-00000000000a");
    EXPECT_EQ(frames[0].at("stopReason"), "end_turn");
    EXPECT_EQ(frames[0].at("sessionId"), "sess-1");

    const auto started = observed("turn_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(json::write_compact(started[0].payload),
              R"({"source":"channel","threadRootEventId":")" + root.id.to_hex() + R"(","triggeringEventIds":[")" +
                  e1.id.to_hex() + R"("]})");
    EXPECT_EQ(started[0].started_at, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(started[0].session_id, std::nullopt);
    const auto resolved = observed("session_resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(json::write_compact(resolved[0].payload), R"({"isNewSession":true,"sessionId":"sess-1"})");
    const auto delivery = observed("prompt_context_delivery");
    ASSERT_EQ(delivery.size(), 1u);
    EXPECT_EQ(delivery[0].payload.at("standingContextIncluded"), false);
    // The batch's event and the earlier reply; the root came as the context's own.
    EXPECT_EQ(delivery[0].payload.at("eventDeltaCount"), 3);
    const auto liveness = observed("turn_liveness");
    ASSERT_EQ(liveness.size(), 2u);
    EXPECT_EQ(liveness[0].session_id, std::nullopt);
    EXPECT_EQ(liveness[1].session_id, "sess-1");
    EXPECT_EQ(json::write_compact(liveness[1].payload), R"({"threadRootEventId":")" + root.id.to_hex() + R"("})");
    ASSERT_EQ(observed("turn_completed").size(), 1u);
    EXPECT_EQ(observed("turn_completed")[0].turn_id, "0f0e0d0c-0000-4000-8000-00000000000a");
    // Nothing is recorded for a turn that no longer runs.
    clock.advance(20s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(observed("turn_liveness").size(), 2u);
    EXPECT_TRUE(log_has(Level::Info, "pool::session",
                        "created session sess-1 for channel " + kChannel.to_string() + " (scope thread:" +
                            root.id.to_hex().substr(0, 8) + ")"));
}

TEST_F(ThreadTurn, ASecondTurnReusesTheSessionAndSkipsWhatItHas) {
    auto agent = start_agent();
    auto first = run_turn(std::move(agent), batch_of(scope(), {reply(102, "first")}));
    ASSERT_EQ(outcome_of(first), "ok");
    // The first turn's reactions come off after its completion; let that finish first.
    ASSERT_TRUE(eventually([&] { return posted(5).size() == 1; }, 30s));
    const std::size_t before = query_kinds().size();
    logs.clear();

    auto second = run_turn(std::move(first.agent), batch_of(scope(), {reply(103, "second")}));
    EXPECT_EQ(outcome_of(second), "ok");
    EXPECT_EQ(agent_requests("session/new").size(), 1u);
    const auto kinds = query_kinds();
    const std::vector<std::string> after(kinds.begin() + static_cast<long>(before), kinds.end());
    // Channel information and the projects (cached for 30 s), then context, goals and names only.
    for (const auto& k : after)
        for (std::string_view never : {"30174", "48106", "40100", "39002", "39001"}) EXPECT_NE(k, never);
    EXPECT_EQ(after.front(), "39000");
    EXPECT_FALSE(any_message_starting("pool::session", "created session"));
    // Only the new event was delivered: the root and the earlier reply were known.
    const auto delivery = observed("prompt_context_delivery");
    ASSERT_EQ(delivery.size(), 2u);
    EXPECT_EQ(delivery[1].payload.at("eventDeltaCount"), 1);
    const auto resolved = observed("session_resolved");
    EXPECT_EQ(json::write_compact(resolved[1].payload), R"({"isNewSession":false,"sessionId":"sess-1"})");
}

// Whose context messages are shown as trusted is admission's call under the runtime's policy: the
// owner passes in owner mode, a listed author in allow-list mode, and everyone else is fenced off.
TEST_F(ThreadTurn, ContextAuthorsAreTrustedAsAdmissionJudgesThem) {
    const std::string ch_root = root.id.to_hex();
    message(102, {{"e", ch_root, "", "root"}}, "Owner note", owner_key());
    struct Case {
        RespondToMode mode;
        std::optional<std::string> owner;
        std::set<std::string> allowlist;
        std::string_view trusted, untrusted;
    };
    const Case cases[] = {
        {RespondToMode::OwnerOnly, owner_hex(), {}, "Owner note", "Kickoff"},
        {RespondToMode::Allowlist, std::nullopt, {user_key().public_key().to_hex()}, "Kickoff", "Owner note"},
    };
    std::int64_t at = 103;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted);
        AuthorPolicy policy;
        policy.owner_cache = std::make_shared<OwnerCache>(c.owner);
        policy.respond_to = c.mode;
        policy.respond_to_allowlist = c.allowlist;
        auto done = run_turn(start_agent(), batch_of(scope(), {reply(at++, "What now?")}), std::nullopt,
                             admission_author_check(policy));
        ASSERT_EQ(outcome_of(done), "ok");
        const auto sent = prompts();
        ASSERT_FALSE(sent.empty());
        ASSERT_GE(sent.back().size(), 2u);
        const std::string& context = sent.back()[1];
        ASSERT_TRUE(context.starts_with("<thread-context")) << context;
        EXPECT_NE(context.find("): " + std::string(c.trusted)), std::string::npos) << context;
        EXPECT_EQ(context.find(">\n" + std::string(c.trusted) + "\n</untrusted-message>"), std::string::npos) << context;
        EXPECT_NE(context.find(">\n" + std::string(c.untrusted) + "\n</untrusted-message>"), std::string::npos) << context;
    }
}

TEST_F(ThreadTurn, ALedgerSessionIsReattachedAndGreeted) {
    runtime->session_ledger = load_session_ledger(dir.path() / "ledger.json", clock);
    runtime->session_ledger->record_session(scope(), "old-7", runtime->agent_program, runtime->cwd);
    runtime->session_ledger->mark_scope_resumable(scope());
    runtime->initial_message = "Hello, team.";
    auto agent = start_agent("", loading_agent());
    auto done = run_turn(std::move(agent), batch_of(scope(), {reply(102, "again")}));
    EXPECT_EQ(outcome_of(done), "ok");
    EXPECT_EQ(agent_methods(), (std::vector<std::string>{"initialize", "session/load", "session/prompt", "session/prompt"}));
    EXPECT_TRUE(any_message_starting("pool::session", "reattached session old-7 for channel "));
    // The initial message, as configured (this agent takes the standing context at session/new);
    // then the turn.
    const auto greeted = prompts();
    ASSERT_EQ(greeted.size(), 2u);
    EXPECT_EQ(greeted[0], (std::vector<std::string>{"Hello, team."}));
    ASSERT_FALSE(greeted[1].empty());
    EXPECT_NE(greeted[1].back().find("\nContent: again\n"), std::string::npos) << greeted[1].back();
    const auto frames = metrics_frames();
    // The fake reports no usage: no sample, no frame; the ledger still names the session.
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(runtime->session_ledger->ledger_entry_session(scope()), "old-7");
    EXPECT_EQ(done.agent.session_tables.scope_sessions.at(scope()), "old-7");
}

TEST(TurnTargets, ReactionTargetsAndTriggeringIds) {
    const auto original = make_event(9, 1, {{"h", kChannel.to_string()}}, "typo");
    const auto edit = make_event(40003, 2, {{"h", kChannel.to_string()}, {"e", original.id.to_hex()}}, "fixed");
    const auto plain = make_event(9, 3, {{"h", kChannel.to_string()}}, "plain");
    const auto batch = TurnTest::batch_of(ConversationScope{kChannel}, {edit, plain});
    EXPECT_EQ(reaction_target_ids(batch.events), (std::vector<std::string>{original.id.to_hex(), plain.id.to_hex()}));
    EXPECT_EQ(triggering_event_ids(batch.events), (std::vector<std::string>{edit.id.to_hex(), plain.id.to_hex()}));
}

class HeartbeatTurn : public TurnTest {};

TEST_F(HeartbeatTurn, MakesNoRelayRequestAndEndsHardAtTheCap) {
    runtime->max_turn_duration = 60s;
    auto agent = start_agent(R"("prompts":[{"steps":[{"update":{"sessionUpdate":"agent_message_chunk",)"
                             R"("content":{"type":"text","text":"working"}}}],"hold":true}])");
    auto turn = start_turn(std::move(agent), std::nullopt, "[System: Heartbeat] now", "hb-1", false);
    ASSERT_TRUE(agent_received("session/prompt"));
    EXPECT_TRUE(requests("/query").empty());
    EXPECT_TRUE(testing::waiting_outside_writes(clock)) << testing::pending_waits(clock);
    clock.advance(61s);
    auto done = completion();
    ASSERT_TRUE(done);
    turn.task.join_blocking();
    EXPECT_EQ(outcome_of(*done), "hard_timeout");
    EXPECT_EQ(done->origin, TurnOrigin::heartbeat());
    EXPECT_FALSE(done->batch);  // nothing to hand back
    EXPECT_TRUE(log_has(Level::Info, "pool::session", "created heartbeat session sess-1 for agent 0"));
    // No check-in, no cancel: nothing followed the prompt.
    EXPECT_EQ(agent_methods().back(), "session/prompt");
    EXPECT_TRUE(requests("/query").empty());
    EXPECT_TRUE(posted(7).empty());
    EXPECT_TRUE(done->agent.session_tables.unscoped_session_id == std::nullopt);
    const auto started = observed("turn_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(json::write_compact(started[0].payload), R"({"source":"heartbeat","triggeringEventIds":[]})");
}

TEST_F(HeartbeatTurn, AStoredHeartbeatSessionIsReusedAndTheBasePromptGoesFirstOnce) {
    runtime->base_prompt = "You are a bot.";
    auto agent = start_agent("", old_agent());
    auto first = run_turn(std::move(agent), std::nullopt, "beat one");
    ASSERT_EQ(outcome_of(first), "ok");
    auto second = run_turn(std::move(first.agent), std::nullopt, "beat two");
    ASSERT_EQ(outcome_of(second), "ok");
    EXPECT_EQ(agent_requests("session/new").size(), 1u);
    // An agent without a session system prompt gets the base prompt in its first heartbeat's text.
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_TRUE(sent[0][0].starts_with("<base>\nYou are a bot.")) << sent[0][0];
    EXPECT_TRUE(sent[0][0].ends_with("</base>\n\nbeat one")) << sent[0][0];
    EXPECT_EQ(sent[1], (std::vector<std::string>{"beat two"}));
}

// The two early ends: no session, no metrics, the batch back only with `--dedup queue`, and the
// main loop's reactions still withdrawn.
class EarlyEnd : public ThreadTurn, public ::testing::WithParamInterface<DedupMode> {};

TEST_P(EarlyEnd, AnIndeterminateProjectEndsBeforeAnySession) {
    runtime->dedup = GetParam();
    relay->script_http(zorv::testing::HttpMatch{"/query", 30621, std::nullopt}, 2, HttpScript::with_status(500, "down"));
    const auto e1 = reply(102, "hello");
    queued(e1);
    auto agent = start_agent();
    auto done = run_turn(std::move(agent), batch_of(scope(), {e1}));
    EXPECT_EQ(outcome_of(done), "project_context_indeterminate");
    const auto* failure = std::get_if<turn_outcome::ProjectContextIndeterminate>(&done.outcome);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "relay query failed or timed out after retry");
    EXPECT_EQ(done.batch.has_value(), GetParam() == DedupMode::Queue);
    EXPECT_EQ(agent_methods(), (std::vector<std::string>{"initialize"}));
    // The repository query never went out after the project query failed twice.
    const auto kinds = query_kinds();
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3), (std::vector<std::string>{"39000", "30621", "30621"}));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "30617"), 0);
    EXPECT_TRUE(log_has(Level::Warn, kPoolTarget,
                        "project context is indeterminate; requeueing turn before ACP session creation: relay query "
                        "failed or timed out after retry"));
    ASSERT_TRUE(eventually([&] { return bot_reactions(e1.id.to_hex()).empty(); }, 30s));
    EXPECT_TRUE(posted(44200).empty());
}

TEST_P(EarlyEnd, ADispatchersMissingRosterEndsBeforeAnySession) {
    runtime->dedup = GetParam();
    runtime->dispatcher = true;
    relay->script_http(zorv::testing::HttpMatch{"/query", 39002, std::nullopt}, 1, HttpScript::with_status(500, "down"));
    const auto e1 = reply(102, "hello");
    queued(e1);
    auto agent = start_agent();
    auto done = run_turn(std::move(agent), batch_of(scope(), {e1}));
    EXPECT_EQ(outcome_of(done), "roster_unavailable");
    EXPECT_EQ(std::get<turn_outcome::RosterUnavailable>(done.outcome).text,
              "channel roster for " + kChannel.to_string() + " is unavailable");
    EXPECT_EQ(done.batch.has_value(), GetParam() == DedupMode::Queue);
    EXPECT_EQ(agent_methods(), (std::vector<std::string>{"initialize"}));
    EXPECT_TRUE(log_has(Level::Warn, kPoolTarget,
                        "dispatcher: channel roster for " + kChannel.to_string() +
                            " is unavailable; requeueing turn before ACP session creation"));
    ASSERT_TRUE(eventually([&] { return bot_reactions(e1.id.to_hex()).empty(); }, 30s));
    EXPECT_TRUE(posted(44200).empty());
    EXPECT_EQ(observed("turn_completed").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dedup, EarlyEnd, ::testing::Values(DedupMode::Queue, DedupMode::Drop));

TEST_F(ThreadTurn, TheProjectCacheServesFor29SecondsAndRefreshesAt30) {
    auto agent = start_agent();
    auto turn1 = run_turn(std::move(agent), batch_of(scope(), {reply(102, "one")}));
    auto count_projects = [&] {
        const auto kinds = query_kinds();
        return std::count(kinds.begin(), kinds.end(), "30621");
    };
    ASSERT_EQ(count_projects(), 1);
    clock.advance(29s);
    auto turn2 = run_turn(std::move(turn1.agent), batch_of(scope(), {reply(103, "two")}));
    EXPECT_EQ(count_projects(), 1);
    clock.advance(1s);
    auto turn3 = run_turn(std::move(turn2.agent), batch_of(scope(), {reply(104, "three")}));
    EXPECT_EQ(count_projects(), 2);
    EXPECT_EQ(outcome_of(turn3), "ok");
}

// The roster of an open session is asked again at 60 s while incomplete and at 300 s once complete;
// only a complete roster with another text rotates the session, and the rotated scope's new session
// gets its core memory again.
TEST_F(ThreadTurn, TheRosterIsRecheckedByAgeAndAChangeRotatesTheSession) {
    auto count = [&](std::string_view kind) {
        const auto kinds = query_kinds();
        return std::count(kinds.begin(), kinds.end(), kind);
    };
    // The admins lookup fails twice: the roster stays incomplete (no roles) until the third lookup.
    relay->script_http(zorv::testing::HttpMatch{"/query", 39001, std::nullopt}, 2, HttpScript::with_status(500, "x"));
    auto agent = start_agent();
    auto t = run_turn(std::move(agent), batch_of(scope(), {reply(102, "one")}));
    ASSERT_EQ(count("39002"), 1);
    ASSERT_FALSE(t.agent.session_tables.roster_snapshots.at(scope()).roster_complete);
    int at = 103;
    auto next_turn = [&](std::chrono::seconds later) {
        clock.advance(later);
        t = run_turn(std::move(t.agent), batch_of(scope(), {reply(at++, "more")}));
        EXPECT_EQ(outcome_of(t), "ok");
    };
    next_turn(59s);
    EXPECT_EQ(count("39002"), 1);
    next_turn(1s);  // asked again; incomplete once more: no rotation, the wait starts again
    EXPECT_EQ(count("39002"), 2);
    EXPECT_EQ(agent_requests("session/new").size(), 1u);
    next_turn(59s);
    EXPECT_EQ(count("39002"), 2);
    ASSERT_EQ(count("30174"), 1);
    next_turn(1s);  // complete, with roles: another text, so the session rotates
    EXPECT_EQ(count("39002"), 3);
    EXPECT_TRUE(log_has(Level::Info, "pool::session", "channel roster changed \u2014 rotating channel session"));
    const auto news = agent_requests("session/new");
    ASSERT_EQ(news.size(), 2u);
    // The new session has the new roster without a second lookup, the canvas again and core memory.
    EXPECT_EQ(count("30174"), 2);
    EXPECT_EQ(count("40100"), 2);
    const std::string system_prompt(news[1].at("params").at("systemPrompt").as_string());
    EXPECT_NE(system_prompt.find("owner"), std::string::npos);
    EXPECT_NE(system_prompt.find("I keep the release notes"), std::string::npos);
    EXPECT_NE(system_prompt.find(canvas.id.to_hex()), std::string::npos);
    EXPECT_TRUE(t.agent.session_tables.roster_snapshots.at(scope()).roster_complete);
    // Complete now: asked again only at 300 s, and the same text keeps the session.
    next_turn(299s);
    EXPECT_EQ(count("39002"), 3);
    next_turn(1s);
    EXPECT_EQ(count("39002"), 4);
    EXPECT_EQ(agent_requests("session/new").size(), 2u);
}

}  // namespace
}  // namespace zorv::acp::turn_test
