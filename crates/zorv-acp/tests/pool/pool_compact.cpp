// The owner's compaction against the fake agent as a real child: "/compact" under its 300 s limit,
// every ending of the side prompt with its status, outcome, metrics stop reason and what it does to
// the agent's sessions, the owner's result record, and the compactions the agent reports itself.
#include "support/acp_fixture.hpp"

#include <zorv/acp/acp_client/session_usage.hpp>
#include <zorv/acp/pool/pool_compact.hpp>
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>

#include <zorv/platform/log.hpp>

#include <functional>
#include <mutex>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// Records every turn-metrics publication under a mutex, since the compaction task publishes on the
// runtime's threads while the test thread reads the list.
class RecordingMetrics final : public TurnMetricsPublisher {
public:
    struct Call {
        std::optional<TurnUsageSample> sample;
        std::string session_id;
        std::string turn_id;
        std::optional<pf::Uuid> channel;
        core::TurnStopReason stop_reason;
    };
    // Appends one Call for each published turn and completes at once. The tests expect exactly one
    // call per compaction that sent a prompt, and none when there was no session.
    boost::asio::awaitable<void> publish_turn_metrics(std::optional<TurnUsageSample> sample, std::string session_id,
                                                      std::string turn_id, std::optional<pf::Uuid> channel,
                                                      core::TurnStopReason stop_reason) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{std::move(sample), std::move(session_id), std::move(turn_id), channel, stop_reason});
        co_return;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while later publications
    // keep arriving.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Mutable so that the const calls() can still take the lock.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Every scope in these tests lives in this channel. The owner's record and the metrics call are
// checked against its text and value.
const pf::Uuid kChannel = *pf::Uuid::parse("0b7e5a52-6b1c-4c52-9d55-0f1e2d3c4b5a");
// A 64-character thread root. The hard-limit test expects the agent's thread_root_event_id and the
// owner's record to carry it.
const std::string kCompactRoot(64, 'a');

// Members are public because the case table's driver lambdas take a Compaction& and move its clock
// and counters.
class Compaction : public ::testing::Test {
public:  // the table's drivers reach the fixture
    // Timers on the manual clock fire only when the test advances it, so the idle, cancel and 300
    // s limits are crossed on purpose rather than by waiting.
    pf::ManualClock clock;
    pf::Runtime rt{2};
    TempDir dir;
    // The fake agent logs what it receives here. read_log, prompts_received and wait_received all
    // read this file.
    std::string log_path = (dir.path() / "agent.log").string();
    std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
    ObserverFeed feed = create_observer_feed(clock);
    // What the feed held when the case began: its writes are counted from there.
    std::size_t prompts_before = 0;
    // Like prompts_before, this is compared against the feed's cumulative session/cancel write
    // count, because the feed outlives each case.
    std::size_t cancels_before = 0;
    // Captures log records so the tests can find the "compact_session finished" and idle-timeout
    // lines with their fields.
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Info)};
    // A shared config with a 30 s idle limit and the recording publisher. Tests may change
    // idle_timeout before calling compact, as the hard-limit test does.
    std::shared_ptr<HarnessRuntime> config = [this] {
        auto r = std::make_shared<HarnessRuntime>();
        r->idle_timeout = std::chrono::seconds(30);
        r->turn_metrics = metrics;
        return r;
    }();

    // An initialized agent in slot 3 whose session for `scope` has had goals delivered.
    PooledAgent agent_with_session(std::string_view scenario, const std::optional<SessionScope>& scope,
                                   std::string program = kFakeAgent) {
        auto conn = spawn_agent_process(
            rt.executor(), fake_agent_launch(std::move(program), dir.file("scenario.json", scenario), log_path), clock);
        // Setup failures throw with the connection error's text, so a broken spawn aborts the case
        // instead of producing misleading expectations.
        if (!conn) throw std::runtime_error(acp_error_display(conn.error()));
        PooledAgent agent(std::move(*conn));
        if (!run(rt, acp_initialize(agent.process))) throw std::runtime_error("initialize");
        // The session created here is the one the scope is mapped to below. Its id is what the
        // compaction prompt must name.
        auto session = run(rt, new_session(agent.process, SystemPromptPlacement::omitted(), {}, "/", std::nullopt));
        if (!session) throw std::runtime_error("session/new");
        // Index 3 is what the finish log's "agent" field and the owner's record's agent_index are
        // checked against.
        agent.index = 3;
        agent.process.agent_index = 3;
        // With the feed attached, acp writes and control results land in the feed, where
        // writes_done, wait_written and control_results read them.
        agent.process.observer = feed;
        // Without a scope, the session exists on the agent but no scope maps to it.
        // WithoutASessionNothingIsSent relies on this.
        if (scope) {
            agent.session_tables.scope_sessions[*scope] = session->session_id;
            // Goals are marked delivered so the tests can see whether a compaction cleared them
            // and set goals_replace.
            agent.session_tables.delivered_context[*scope].goals = DeliveredGoals{"tree", {std::nullopt}, true};
        }
        return agent;
    }
    std::vector<std::string> prompts_received() const {
        std::vector<std::string> out;
        for (const auto& line : received_lines(log_path))
            if (line.find("\"session/prompt\"") != std::string::npos) out.push_back(line);
        return out;
    }
    // Polls the agent's log every 2 ms for up to 30 s of real time, independent of the manual
    // clock, because the agent is a separate process.
    void wait_received(std::string_view method) const {
        const auto until = std::chrono::steady_clock::now() + 30s;
        auto seen = [&] {
            for (const auto& line : received_lines(log_path))
                if (line.find("\"" + std::string(method) + "\"") != std::string::npos) return true;
            return false;
        };
        while (!seen() && std::chrono::steady_clock::now() < until) ::usleep(2000);
        ASSERT_TRUE(seen()) << method << " never arrived";
    }

    // Runs the task to its completion, `drive` moving the clock meanwhile.
    TurnCompletion compact(PooledAgent agent, SessionScope scope, std::optional<std::string> request_id,
                           const std::function<void()>& drive = [] {}) {
        // The task sends its completion on tx. After the task finishes, try_recv must find it,
        // otherwise the case throws "no completion".
        auto [tx, rx] = TurnCompletionChannel::unbounded();
        // The task runs on the runtime while drive runs on the test thread. Drive is how a case
        // moves the manual clock during the command.
        auto task = start(rt, run_compact_task(std::move(agent), "turn-1", std::move(request_id), std::move(scope),
                                               config, std::move(tx)));
        drive();
        finish(task);
        auto done = rx.try_recv();
        if (!done) throw std::runtime_error("no completion");
        return std::move(*done);
    }
    // The feed accumulates across cases, so callers look at back() or compare against a count
    // taken before.
    std::vector<ObserverEvent> control_results() const {
        std::vector<ObserverEvent> out;
        for (auto& e : take_replay_snapshot(feed))
            if (e.kind == "control_result") out.push_back(e);
        return out;
    }
};

TEST_F(Compaction, EachEndingOfTheCommand) {
    const SessionScope scope = ConversationScope{kChannel};
    struct Case {
        std::string_view name;
        std::string_view prompt;  // the fake's scripted answer to the prompt
        std::function<void(Compaction&)> drive;
        std::string_view status;
        std::string_view outcome;
        core::TurnStopReason metrics;
        bool sessions_kept;
        bool goals_reset;
    };
    // Waits until the agent has received the prompt and the feed has recorded the write. It then
    // advances 30 s once a timer is waiting, which crosses the 30 s idle limit.
    const auto idle = [](Compaction& t) {
        t.wait_received("session/prompt");
        // The feed's write count is cumulative, so the target is one more than the count taken
        // when the case began.
        ASSERT_TRUE(wait_written(t.feed, "session/prompt", t.prompts_before + 1));  // its write's limit is 30 s too
        advance_when_waiting(t.clock, {30s}, 30s);
    };
    // Each row gives the scripted answer, the clock driver and the expected status, outcome and
    // metrics stop reason, and whether scope sessions survive and goals reset. For example,
    // max_tokens still completes with "ok" and end_turn, while an exit drops the sessions.
    const Case cases[] = {
        {"max_tokens", R"({"stopReason": "max_tokens"})", [](Compaction&) {}, "completed", "ok",
         core::TurnStopReason::end_turn, true, true},
        {"exit", R"({"exit": 3})", [](Compaction&) {}, "failed", "exited", core::TurnStopReason::error, false, false},
        {"agent error", R"({"error": {"code": -32603, "message": "no"}})", [](Compaction&) {}, "failed", "error",
         core::TurnStopReason::error, true, false},
        {"idle, cancel answered", R"({"hold": true})", idle, "timeout", "cancelled", core::TurnStopReason::cancelled,
         true, false},
        {"idle, cancel ignored", R"({"hold": true, "onCancel": "ignore"})",
         [idle](Compaction& t) {
             // After the idle cancel is sent, the fake ignores it. A second 30 s advance makes the
             // cancel's own limit fire, which turns the outcome into idle_timeout.
             idle(t);
             t.wait_received("session/cancel");
             ASSERT_TRUE(wait_written(t.feed, "session/cancel", t.cancels_before + 1));
             advance_when_waiting(t.clock, {30s}, 30s);
         },
         "timeout", "idle_timeout", core::TurnStopReason::cancelled, true, false},
        {"idle, exit during the cancel", R"({"hold": true, "onCancel": "ignore"})",
         [idle](Compaction& t) {
             // Killing the process after the cancel arrives ends the drain by exit, so the outcome
             // is "exited" and the scope sessions are gone.
             idle(t);
             t.wait_received("session/cancel");
             // The agent dies while its prompt is being drained.
             const auto starts = read_log(t.log_path);
             ::kill(static_cast<pid_t>(starts.front().at("pid").to_number<std::int64_t>()), SIGKILL);
         },
         "timeout", "exited", core::TurnStopReason::cancelled, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log makes the first entry of read_log this case's agent start, whose pid is
        // checked at the end.
        std::filesystem::remove(log_path);
        auto agent = agent_with_session(R"({"prompts": [)" + std::string(c.prompt) + "]}", scope);
        const std::string sid = agent.session_tables.scope_sessions.at(scope);
        // Metrics calls accumulate across cases. Each ending must add exactly one.
        const auto before = metrics->calls().size();
        prompts_before = writes_done(feed, "session/prompt");
        cancels_before = writes_done(feed, "session/cancel");
        auto done = compact(std::move(agent), scope, std::nullopt, [&] { c.drive(*this); });

        EXPECT_EQ(outcome_code(done.outcome), c.outcome);
        EXPECT_EQ(done.turn_id, "turn-1");
        EXPECT_EQ(done.origin, TurnOrigin::channel(scope));
        EXPECT_FALSE(done.batch.has_value());
        const auto& tables = done.agent.session_tables;
        EXPECT_EQ(tables.scope_sessions.contains(scope), c.sessions_kept);
        const auto& delivered = tables.delivered_context;
        // Goals are checked only where the scope still maps to a session. Only the completed case
        // clears goals and sets goals_replace.
        if (c.sessions_kept) {
            EXPECT_EQ(!delivered.at(scope).goals.has_value(), c.goals_reset);
            EXPECT_EQ(delivered.at(scope).goals_replace, c.goals_reset);
        }
        const auto calls = metrics->calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().stop_reason, c.metrics);
        EXPECT_EQ(calls.back().session_id, sid);
        EXPECT_EQ(calls.back().turn_id, "turn-1");
        EXPECT_EQ(calls.back().channel, kChannel);
        const auto results = control_results();
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back().payload.at("status"), json::value(c.status));
        const auto finished = logs.find("pool::session", "compact_session finished for Channel(" +
                                                             scope_debug_text(scope) + ")");
        ASSERT_FALSE(finished.empty());
        EXPECT_EQ(finished.back().field("status"), std::string(c.status));
        EXPECT_EQ(finished.back().field("agent"), "3");
        // The pid comes from the agent's first log entry. After kill_agent_process, the process
        // must be gone within 30 s of real time.
        const pid_t pid = static_cast<pid_t>(read_log(log_path).front().at("pid").to_number<std::int64_t>());
        run(rt, kill_agent_process(done.agent.process));
        EXPECT_TRUE(gone_within(pid, 30s));
    }
    // Each of the three idle cases logs the cancel line once, so three lines in all.
    EXPECT_EQ(logs.find("pool::prompt", "compact idle timeout — cancelling session sess-1").size(), 3u);
}

// With the idle limit raised to 1500 s, only the 300 s limit can end the held prompt.
TEST_F(Compaction, TheCommandGoesOutUnderItsHardLimit) {
    config->idle_timeout = std::chrono::seconds(1500);
    const SessionScope scope = ThreadScope{kChannel, kCompactRoot};
    auto agent = agent_with_session(R"({"prompts": [{"hold": true}]})", scope);
    const std::string sid = agent.session_tables.scope_sessions.at(scope);
    auto done = compact(std::move(agent), scope, "r-9", [&] {
        wait_received("session/prompt");
        // Moves the clock to 299 s once a timer is waiting, lets real time pass so any early
        // ending would show up, then crosses 300 s with one more second.
        advance_when_waiting(clock, 1, 299s);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(control_results().empty()) << "ended before 300 s";
        clock.advance(1s);
    });
    // Exactly one prompt went out: a single "/compact" text block addressed to the scope's
    // session.
    const auto prompts = prompts_received();
    ASSERT_EQ(prompts.size(), 1u);
    const auto prompt = json::parse(prompts[0]);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(prompt->at("params").at("sessionId"), json::value(sid));
    EXPECT_EQ(prompt->at("params").at("prompt"), *json::parse(R"([{"type": "text", "text": "/compact"}])"));

    // The hard timeout drops every scope session and publishes the error stop reason, yet the
    // thread root of the thread scope stays on the process.
    EXPECT_EQ(outcome_code(done.outcome), "hard_timeout");
    EXPECT_TRUE(done.agent.session_tables.scope_sessions.empty());
    EXPECT_EQ(metrics->calls().at(0).stop_reason, core::TurnStopReason::error);
    EXPECT_EQ(done.agent.process.thread_root_event_id, kCompactRoot);

    // The owner's record: keys in byte order, the thread's root, the request id; only the channel
    // as its context.
    const auto results = control_results();
    ASSERT_EQ(results.size(), 1u);
    // The payload is written with keys in byte order: requestId, status, threadRootEventId, type.
    EXPECT_EQ(json::write_compact(results[0].payload),
              R"({"requestId":"r-9","status":"timeout","threadRootEventId":")" + kCompactRoot + R"(","type":"compact_session"})");
    EXPECT_EQ(results[0].agent_index, 3u);
    EXPECT_EQ(results[0].channel_id, kChannel.to_string());
    // The record's context is only the channel. Session, turn and start time are absent.
    EXPECT_FALSE(results[0].session_id || results[0].turn_id || results[0].started_at);
    // What the client recorded during the command carries the compaction's context.
    const auto events = take_replay_snapshot(feed);
    // The first acp_write the client recorded during the command carries the compaction's turn,
    // session and channel.
    const auto write = std::ranges::find_if(events, [](const ObserverEvent& e) { return e.kind == "acp_write"; });
    ASSERT_NE(write, events.end());
    EXPECT_EQ(write->turn_id, "turn-1");
    EXPECT_EQ(write->session_id, sid);
    EXPECT_EQ(write->channel_id, kChannel.to_string());
    EXPECT_EQ(write->started_at, "2024-01-01T00:00:00+00:00");
    run(rt, kill_agent_process(done.agent.process));
}

// With no session for the scope, nothing is sent and no metrics are published. The result is Ok
// with EndTurn, the stale thread root is cleared, and the record says no_session with a null
// request id and root.
TEST_F(Compaction, WithoutASessionNothingIsSent) {
    const SessionScope scope = ConversationScope{kChannel};
    auto agent = agent_with_session("{}", std::nullopt);
    agent.process.thread_root_event_id = "stale-root";
    auto done = compact(std::move(agent), scope, std::nullopt);
    EXPECT_TRUE(prompts_received().empty());
    EXPECT_TRUE(metrics->calls().empty());
    EXPECT_EQ(outcome_code(done.outcome), "ok");
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Ok>(done.outcome));
    EXPECT_EQ(std::get<turn_outcome::Ok>(done.outcome).stop_reason, StopReason::EndTurn);
    EXPECT_FALSE(done.agent.process.thread_root_event_id.has_value());
    const auto results = control_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(json::write_compact(results[0].payload),
              R"({"requestId":null,"status":"no_session","threadRootEventId":null,"type":"compact_session"})");
    EXPECT_EQ(logs.find("pool::session", "compact_session finished for Channel(" + scope_debug_text(scope) + ")").size(),
              1u);
    run(rt, kill_agent_process(done.agent.process));
}

TEST_F(Compaction, TheMetricsPreferTheContextUsageSample) {
    // The Codex adapter reports prompt usage; the extension update is preferred when both came.
    const SessionScope scope = ConversationScope{kChannel};
    // The prompt's usage reports 5 input tokens and the update accumulates 40. The published
    // sample's input_tokens must be 40 when the update came and 5 otherwise.
    const std::string usage = R"("usage": {"inputTokens": 5, "outputTokens": 2, "totalTokens": 7})";
    const std::string update =
        R"({"wenloUpdate": {"sessionUpdate": "usage_update", "used": 10, "size": 100, "accumulatedInputTokens": 40, "accumulatedOutputTokens": 9}})";
    for (bool with_update : {false, true}) {
        SCOPED_TRACE(with_update ? "both samples" : "prompt usage only");
        std::filesystem::remove(log_path);
        const std::string prompt = R"({"stopReason": "end_turn", )" + usage +
                                   (with_update ? R"(, "steps": [)" + update + "]" : std::string()) + "}";
        // The fake runs under the given adapter name, which is what makes it report prompt usage.
        auto agent = agent_with_session(R"({"prompts": [)" + prompt + "]}", scope, fake_adapter("codex-acp"));
        // Registering the session lets its usage update be collected into context_usage during the
        // prompt.
        track_session_usage(agent.process.context_usage, agent.session_tables.scope_sessions.at(scope));
        auto done = compact(std::move(agent), scope, std::nullopt);
        const auto call = metrics->calls().back();
        ASSERT_TRUE(call.sample.has_value());
        EXPECT_EQ(call.sample->turn.input_tokens, with_update ? 40u : 5u);
        // Both trackers were drained.
        EXPECT_FALSE(done.agent.process.cumulative_usage.prompt_usage.has_value());
        EXPECT_FALSE(done.agent.process.context_usage.turn_sample.has_value());
        run(rt, kill_agent_process(done.agent.process));
    }
}

// Crosses each of four failure actions with steps 5 to 7 of the fake's script. Every combination
// must still yield one owner record, failed or timed out, and a non-ok outcome.
TEST_F(Compaction, AFailureAtEachStepOfTheCommandIsReported) {
    // After initialize and session/new (4 steps), the command: the prompt read, an update written,
    // the answer written.
    const SessionScope scope = ConversationScope{kChannel};
    const std::string prompt =
        R"("prompts": [{"steps": [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "ok"}}}]}])";
    for (const char* action : {"exit", "close_stdout", "stall", "garbage"}) {
        for (int step = 5; step <= 7; ++step) {
            SCOPED_TRACE(std::string(action) + " at " + std::to_string(step));
            std::filesystem::remove(log_path);
            const auto results_before = control_results().size();
            auto agent = agent_with_session(R"({"failAt": {"step": )" + std::to_string(step) + R"(, "action": ")" +
                                                action + "\"}, " + prompt + "}",
                                            scope);
            // The pid is read before the command, since the agent may be gone afterwards.
            const pid_t pid = static_cast<pid_t>(read_log(log_path).front().at("pid").to_number<std::int64_t>());
            // A silent agent meets the idle limit, then the cancel's own; nothing may hang.
            auto done = compact(std::move(agent), scope, "r", [&] {
                // For at most 20 s of real time, checks every 50 ms and advances 30 s whenever a
                // timer is pending. This fires the idle limit and then the cancel's limit, and
                // stops once a new record appears.
                const auto cap = std::chrono::steady_clock::now() + 20s;
                while (control_results().size() == results_before && std::chrono::steady_clock::now() < cap) {
                    std::this_thread::sleep_for(50ms);
                    if (clock.pending_timers() > 0) clock.advance(30s);
                }
            });
            const auto results = control_results();
            ASSERT_EQ(results.size(), results_before + 1) << "no result for the owner";
            const auto status = results.back().payload.at("status").as_string();
            EXPECT_TRUE(status == "failed" || status == "timeout") << status;
            EXPECT_NE(outcome_code(done.outcome), "ok");
            run(rt, kill_agent_process(done.agent.process));
            EXPECT_TRUE(gone_within(pid, 30s));
        }
    }
}

// Every scope mapped to a session listed in released_sessions gets its goals cleared and
// goals_replace set. Ids without a scope are ignored, the list is emptied, and all mappings stay.
TEST(ReportedCompactions, ResetTheGoalsOfEveryScopeOfTheSession) {
    pf::Runtime rt{1};
    // A pipe-backed agent suffices here because apply_reported_compactions only touches local
    // tables.
    PipeAgent pipe;
    PooledAgent agent(pipe.connect(rt.executor(), pf::system_clock()));
    const SessionScope a = ConversationScope{kChannel}, b = ThreadScope{kChannel, kCompactRoot},
                       c = ThreadScope{kChannel, std::string(64, 'b')};
    auto& t = agent.session_tables;
    // Scopes a and b share s1, which is listed as released, so both reset. c maps to s2 and keeps
    // its goals.
    t.scope_sessions = {{a, "s1"}, {b, "s1"}, {c, "s2"}};
    for (const auto& s : {a, b, c}) t.delivered_context[s].goals = DeliveredGoals{"tree", {std::nullopt}, true};
    agent.process.released_sessions = {"s1", "no-longer-mapped"};

    apply_reported_compactions(agent);
    EXPECT_TRUE(agent.process.released_sessions.empty());
    for (const auto& s : {a, b}) {
        EXPECT_FALSE(t.delivered_context.at(s).goals.has_value());
        EXPECT_TRUE(t.delivered_context.at(s).goals_replace);
    }
    EXPECT_TRUE(t.delivered_context.at(c).goals.has_value());
    EXPECT_FALSE(t.delivered_context.at(c).goals_replace);
    // The sessions stay open.
    EXPECT_EQ(t.scope_sessions.size(), 3u);
}

}  // namespace
}  // namespace zorv::acp
