// The client against the scriptable fake agent as a real child process: spawning under the
// adapters' names, a whole session and turn, agent exit, process-tree kills, and a failure
// injected at every step of a turn.
#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/acp/acp_client/session_usage.hpp>

#include <zorv/platform/log.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// Each test gets a manual clock for the client's timers, a two-thread runtime and a temporary
// directory. That directory holds the scenario file and the JSON log the fake agent writes, which
// tests read back to see what the child received, its pid and its environment.
class AgentChild : public ::testing::Test {
protected:
    // The client's idle and total limits run on this clock, so they fire only when a test advances
    // it; the real-time polling loops below use steady_clock instead.
    pf::ManualClock clock;
    pf::Runtime rt{2};
    TempDir dir;
    // The fake agent appends one JSON record per event here; tests that spawn several children
    // remove it first so records from an earlier child are not counted.
    std::string log_path = (dir.path() / "agent.log").string();

    // Writes the scenario to scenario.json and builds the fake's launch spec, then replaces its
    // arguments with one flag and adds an EXTRA variable. Tests later find both in the child's
    // logged argv[1] and env.
    AgentLaunchSpec launch(std::string_view scenario, std::string program = kFakeAgent) {
        auto out = fake_agent_launch(std::move(program), dir.file("scenario.json", scenario), log_path);
        out.args = {"--flag"};
        out.env.emplace_back("EXTRA", "1");
        return out;
    }
    // Spawns without initializing; a spawn failure is turned into an exception carrying the
    // displayed error, so the test stops with a readable message.
    AgentProcess spawn(std::string_view scenario) {
        auto agent = spawn_agent_process(rt.executor(), launch(scenario), clock);
        if (!agent) throw std::runtime_error(acp_error_display(agent.error()));
        return std::move(*agent);
    }
    // Keeps the log records whose "event" equals the given name, in the order they were written.
    std::vector<json::value> log_of(std::string_view event) const {
        std::vector<json::value> out;
        for (auto& r : read_log(log_path))
            if (r.at("event").as_string() == event) out.push_back(r);
        return out;
    }
    // Gives -1 when no such record exists yet; callers assert a positive pid before waiting on it
    // or signalling it.
    pid_t logged_pid(std::string_view event) const {
        const auto records = log_of(event);
        return records.empty() ? -1 : static_cast<pid_t>(records.front().at("pid").to_number<std::int64_t>());
    }
    // Waits (in real time) until the agent has received `n` lines.
    void wait_received(std::size_t n) const {
        // Polls every 2ms for at most 30s of real time; the ASSERT_GE after the loop then fails
        // instead of letting the test hang.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (received_lines(log_path).size() < n && std::chrono::steady_clock::now() < until) ::usleep(2000);
        ASSERT_GE(received_lines(log_path).size(), n);
    }
};

// Each case spawns and initializes through one call, then checks the name, protocol version and
// usage mode derived from the initialize result, the three observer records, and the child's argv
// and env.
TEST_F(AgentChild, InitializeUnderEachAdaptersName) {
    struct Case {
        std::string program;
        std::string_view initialize;  // empty: the fake's default result
        std::string_view name;
        std::uint32_t version;
        std::optional<bool> usage_mode;
    };
    // Traced cases: " Codex-ACP " is trimmed and lowercased; a string "2" is not a number and
    // falls back to version 1; 4294967298 is 2^32 + 2 and gives 2; 1.5 and -1 give 1; an empty
    // agentInfo wins over a serverInfo name, so the name is "unknown".
    const Case cases[] = {
        {fake_adapter("wenlo"), "", "wenlo", 2, std::nullopt},
        {fake_adapter("claude-agent-acp"), "", "@agentclientprotocol/claude-agent-acp", 2, false},
        {fake_adapter("codex-acp"), R"({"result":{"protocolVersion":"2","serverInfo":{"name":" Codex-ACP "}}})", "codex-acp", 1,
         true},
        {fake_adapter("pelto-pi-acp"), R"({"result":{"protocolVersion":4294967298,"agentInfo":{"name":"pelto-pi-acp"}}})",
         "pelto-pi-acp", 2, std::nullopt},
        {kFakeAgent, R"({"result":{"protocolVersion":1.5,"agentInfo":{},"serverInfo":{"name":"x"}}})", "unknown", 1,
         std::nullopt},
        {kFakeAgent, R"({"result":{"protocolVersion":-1}})", "unknown", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + std::string(c.initialize));
        // Removing the previous case's log makes the single "start" record asserted below belong
        // to this child.
        std::filesystem::remove(log_path);
        // An empty initialize leaves the scenario as "{}", so the fake answers with its default
        // result for that adapter.
        const std::string scenario = c.initialize.empty() ? "{}" : R"({"initialize":)" + std::string(c.initialize) + "}";
        auto feed = create_observer_feed(clock);
        // Agent index 2 is passed in so it can be checked in both the record's field and its
        // payload.
        auto started = run_moving(rt, spawn_and_initialize_agent(rt.executor(), launch(scenario, c.program), 2, feed, clock));
        ASSERT_TRUE(started.has_value()) << started.error().message;
        EXPECT_EQ(started->agent_name, c.name);
        EXPECT_EQ(started->agent_protocol_version, c.version);
        EXPECT_EQ(started->connection.standard_usage_mode, c.usage_mode);
        const auto records = take_replay_snapshot(feed);
        ASSERT_EQ(records.size(), 3u);  // the request, the answer, the agent's start
        EXPECT_EQ(records[0].kind, "acp_write");
        EXPECT_EQ(records[1].kind, "acp_read");
        EXPECT_EQ(records[2].kind, "agent_initialized");
        EXPECT_EQ(records[2].agent_index, 2u);
        EXPECT_EQ(records[2].payload.at("agentIndex"), json::value(2));
        // The recorded initializeResult equals the result read from the pipe, so the record keeps
        // the answer as the agent sent it.
        EXPECT_EQ(records[2].payload.at("initializeResult"), records[1].payload.at("result"));
        const auto start_record = log_of("start");
        ASSERT_EQ(start_record.size(), 1u);
        // pelto-pi-acp is given its skills directory after its own arguments.
        const auto& argv = start_record[0].at("argv").as_array();
        EXPECT_EQ(argv.at(1), json::value("--flag"));
        // argv[0] is the program and argv[1] the flag; only pelto-pi-acp gets three more entries,
        // making five.
        if (c.name == "pelto-pi-acp") {
            EXPECT_EQ(argv.size(), 5u);
        } else {
            EXPECT_EQ(argv.size(), 2u);
        }
        EXPECT_EQ(start_record[0].at("env").at("EXTRA"), json::value("1"));
        // Its own process group, so the tree can go at once.
        EXPECT_EQ(start_record[0].at("pgid"), start_record[0].at("pid"));
    }
}

// A missing binary never starts a child; an agent that refuses initialize did start one, and that
// child must be gone after the failed start.
TEST_F(AgentChild, FailedStartsLeaveNothingRunning) {
    // Agent index 0 and no observer feed: the failure path must not need either.
    auto missing = run_moving(rt, spawn_and_initialize_agent(rt.executor(), launch("{}", "/nonexistent/agent"), 0, std::nullopt, clock));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              R"(failed to spawn agent: IO error: failed to spawn "/nonexistent/agent": No such file or directory)");

    auto refused = run_moving(rt, spawn_and_initialize_agent(rt.executor(),
                                                      launch(R"({"initialize":{"error":{"code":-32603,"message":"nope"}}})"), 0,
                                                      std::nullopt, clock));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "agent initialize failed: Agent reported error (code -32603): nope");
    // The refusing child logged "start", so its pid exists to wait on; it must vanish within 30s
    // of real time.
    EXPECT_TRUE(gone_within(logged_pid("start"), 30s));
}

// Full path over real pipes: initialize, session/new with an MCP server, selecting a model config
// option, then one turn whose scripted steps send updates, a permission request, a usage update
// and an unknown client method.
TEST_F(AgentChild, ASessionAndATurnOverTheChildsPipes) {
    const std::string scenario = R"({
        "methods": {"session/new": {"result": {"sessionId": "S1", "configOptions": [
            {"category": "model", "configId": "model", "options": [{"value": "big"}]}]}}},
        "prompts": [{
            "steps": [
                {"update": {"sessionUpdate": "session_info_update", "_meta": {"wenlo": {"activeRunId": "run-9"}}}},
                {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "done"}}},
                {"permission": [{"kind": "allow_once", "optionId": "yes"}], "id": 41},
                {"wenloUpdate": {"sessionUpdate": "usage_update", "accumulatedInputTokens": 100, "accumulatedOutputTokens": 20,
                                 "accumulatedCost": 0.5}},
                {"request": "fs/unknown", "id": 42}
            ],
            "stopReason": "end_turn"
        }]
    })";
    auto feed = create_observer_feed(clock);
    AgentProcess agent = spawn(scenario);
    // The observer is attached before initialize so every later read and write lands in the feed,
    // which is scanned at the end for the broker secret.
    agent.observer = feed;
    // With a token broker on the handle, session/new must put these entries into each MCP server's
    // env in place of the raw private key, as lines[1] shows.
    agent.token_broker_env = EnvList{{"ZORV_TOKEN_BROKER_URL", "http://127.0.0.1:9"}, {"ZORV_TOKEN_BROKER_SECRET", "broker-secret"}};
    ASSERT_TRUE(run(rt, acp_initialize(agent)).has_value());
    // The ZORV_PRIVATE_KEY entry must be dropped and KEEP kept, ahead of the broker entries.
    const std::vector<McpServer> servers{{"zorv", "zorv_acp", {"mcp"}, {{"ZORV_PRIVATE_KEY", "nsec1raw"}, {"KEEP", "k"}}}};
    auto opened = run(rt, new_session(agent, SystemPromptPlacement::top_level("be brief"), servers, "/tmp", "chat"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->session_id, "S1");
    const auto model = select_model_option(opened->result, "big");
    ASSERT_TRUE(model.has_value());
    // Sends session/set_config_option as request id 2 with the config id and value picked above.
    ASSERT_TRUE(run(rt, set_session_config_option(agent, "S1", model->config_id, model->value)).has_value());

    // Registering S1 before the turn lets the scripted usage_update be collected, so
    // take_turn_usage_update returns a sample afterwards.
    track_session_usage(agent.context_usage, "S1");
    // A 60s idle and 600s total limit; on the manual clock neither fires here, so the turn ends
    // only through the agent's stopReason.
    auto turn = run(rt, send_prompt(agent, 60s, 600s, "S1", "hello"));
    ASSERT_TRUE(turn.has_value()) << acp_error_display(turn.error());
    EXPECT_EQ(*turn, StopReason::EndTurn);
    // Taken from the first step's _meta.wenlo.activeRunId.
    EXPECT_EQ(agent.active_run_id, "run-9");
    const auto sample = take_turn_usage_update(agent.context_usage);
    ASSERT_TRUE(sample.has_value());
    // Matches the accumulatedInputTokens of the single scripted usage update.
    EXPECT_EQ(sample->turn.input_tokens, 100u);
    EXPECT_TRUE(sample->delta_reliable);

    // Six lines: initialize, session/new, set_config_option, the prompt, the permission answer and
    // the method-not-found error, at indexes 0 to 5.
    wait_received(6);  // the answer to its last request may reach the log after the turn's end
    const auto lines = received_lines(log_path);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1],
              R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{"_meta":{"sessionTitle":"chat"},"cwd":"/tmp","mcpServers":[{"args":["mcp"],"command":"zorv_acp","env":[{"name":"KEEP","value":"k"},{"name":"ZORV_TOKEN_BROKER_URL","value":"http://127.0.0.1:9"},{"name":"ZORV_TOKEN_BROKER_SECRET","value":"broker-secret"}],"name":"zorv"}],"systemPrompt":"be brief"}})");
    EXPECT_EQ(lines[2],
              R"({"id":2,"jsonrpc":"2.0","method":"session/set_config_option","params":{"configId":"model","sessionId":"S1","value":"big"}})");
    // The answer reuses the agent's request id 41 and selects its only allow_once option.
    EXPECT_EQ(lines[4], R"({"id":41,"jsonrpc":"2.0","result":{"outcome":{"optionId":"yes","outcome":"selected"}}})");
    // An unknown agent-to-client method gets a JSON-RPC error naming the method, under the agent's
    // id 42.
    EXPECT_EQ(lines[5], R"({"error":{"code":-32601,"message":"Method not found: fs/unknown"},"id":42,"jsonrpc":"2.0"})");
    // lines[1] carried the broker secret to the agent, yet no replay record may contain it
    // verbatim.
    for (const auto& rec : take_replay_snapshot(feed))
        EXPECT_EQ(json::write_compact(rec.payload).find("broker-secret"), std::string::npos) << rec.kind;
    run(rt, kill_agent_process(agent));
}

// The first prompt is held and never answered; the second meets a plan update followed by the
// agent exiting with code 3.
TEST_F(AgentChild, ExitMidTurnAndCancelOfAnOwedTurn) {
    const std::string scenario = R"({"prompts": [
        {"hold": true},
        {"steps": [{"update": {"sessionUpdate": "plan"}}, {"exit": 3}]}
    ]})";
    AgentProcess agent = spawn(scenario);
    auto turn = start(rt, send_prompt(agent, 10s, 600s, "S", "first"));
    // Waiting until the prompt line has arrived makes the idle timeout fire while the client waits
    // for the answer, not before its write.
    wait_received(1);
    // Once one timer is waiting, moving 10s reaches the 10s idle limit.
    advance_when_waiting(clock, 1, 10s);
    auto owed = finish(turn);
    ASSERT_FALSE(owed.has_value());
    EXPECT_EQ(owed.error().kind, AcpErrorKind::IdleTimeout);
    // The timed-out turn is still owed by the agent, so the cancel must resolve as Cancelled
    // within 5s and leave session/cancel, a notification without an id, as the last line received.
    auto cancelled = run(rt, cancel_with_cleanup_within(agent, "S", 5s));
    ASSERT_TRUE(cancelled.has_value()) << acp_error_display(cancelled.error());
    EXPECT_EQ(*cancelled, StopReason::Cancelled);
    EXPECT_EQ(received_lines(log_path).back(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"S"}})");

    // The exit must surface as AgentExited rather than a timeout, and the handle must no longer
    // hold an in-flight prompt id.
    auto exited = run(rt, send_prompt(agent, 10s, 600s, "S", "second"));
    ASSERT_FALSE(exited.has_value());
    EXPECT_EQ(exited.error().kind, AcpErrorKind::AgentExited);
    EXPECT_EQ(agent.in_flight_prompt_id, std::nullopt);
    run(rt, kill_agent_process(agent));
}

// Both an explicit kill and dropping the handle must end the child and the 60-second grandchild it
// started; the child leads its own process group, as the first test checks.
TEST_F(AgentChild, KillAndReleaseTakeTheWholeTree) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "killed");
        std::filesystem::remove(log_path);
        std::optional<AgentProcess> agent = spawn(R"({"grandchild": {"seconds": 60}})");
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (log_of("grandchild").empty() && std::chrono::steady_clock::now() < until) ::usleep(2000);
        const pid_t child = logged_pid("start"), grandchild = logged_pid("grandchild");
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(process_alive(grandchild));
        // reset destroys the AgentProcess, so its destructor alone has to take the tree down.
        if (release) agent.reset();
        else run(rt, kill_agent_process(*agent));
        EXPECT_TRUE(gone_within(child, 30s));
        EXPECT_TRUE(gone_within(grandchild, 30s));
        // After a kill the handle still exists; a request on it fails at the write because the
        // child's stdin is closed.
        if (agent) {
            auto after = run(rt, acp_request(*agent, "x", json::object()));
            ASSERT_FALSE(after.has_value());
            EXPECT_EQ(after.error().io.text, kStdinClosedText);
        }
    }
}

// Each spawn takes one lease from the token double and one from the device double; both the kill
// and the drop must return them.
TEST_F(AgentChild, BrokerLeasesGoWithTheHandleOnEveryPath) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "killed");
        std::filesystem::remove(log_path);
        auto token = token_broker_double();
        auto device = device_broker_double();
        // agent is declared after token and device in each iteration, so when released it is
        // destroyed while the doubles still exist.
        auto spawned = spawn_agent_process_with(rt.executor(), launch("{}"), pf::process_env(), token.get(), device.get(), clock);
        ASSERT_TRUE(spawned) << acp_error_display(spawned.error());
        std::optional<AgentProcess> agent = std::move(*spawned);
        EXPECT_EQ(token->live(), 1u);
        EXPECT_EQ(device->live(), 1u);
        // The handle keeps the URL and secret the token double handed out, for later session/new
        // calls.
        EXPECT_EQ(agent->token_broker_env, (EnvList{{"ZORV_TOKEN_BROKER_URL", "http://127.0.0.1:4100"},
                                                    {"ZORV_TOKEN_BROKER_SECRET", "secret-1"}}));
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (log_of("start").empty() && std::chrono::steady_clock::now() < until) ::usleep(2000);
        ASSERT_FALSE(log_of("start").empty());
        const auto starts = log_of("start");
        const auto& env = starts.front().at("env");
        // The child's environment gets the token secret, the device broker URL and a flag turning
        // stored sessions off.
        EXPECT_EQ(env.at("ZORV_TOKEN_BROKER_SECRET"), json::value("secret-1"));
        EXPECT_EQ(env.at("ZORV_DEVICE_BROKER_URL"), json::value("http://127.0.0.1:4200"));
        EXPECT_EQ(env.at("ZORV_DISABLE_STORED_SESSION"), json::value("1"));
        if (release) agent.reset();
        else run(rt, kill_agent_process(*agent));
        // Checked right after the kill or reset with no wait, so the leases must be released
        // before these calls return.
        EXPECT_EQ(token->live(), 0u);
        EXPECT_EQ(device->live(), 0u);
    }
}

// The grandchild calls setsid, leaving the group the kill targets, and keeps the agent's stdout
// open for 120s; the kill must not wait for end of output.
TEST_F(AgentChild, AKillDoesNotWaitForADescendantHoldingTheOutput) {
    AgentProcess agent = spawn(R"({"grandchild": {"setsid": true, "holdStdout": true, "seconds": 120}})");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (log_of("grandchild").empty() && std::chrono::steady_clock::now() < until) ::usleep(2000);
    const pid_t escaped = logged_pid("grandchild");
    ASSERT_GT(escaped, 0);
    const auto t0 = std::chrono::steady_clock::now();
    run(rt, kill_agent_process(agent));
    // Half the time the descendant would hold the output for: waiting for it would take it all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    // A read after the kill reports AgentExited although a process outside the group still holds
    // the write end of the pipe.
    auto r = run(rt, acp_read(agent, 0, 60s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AcpErrorKind::AgentExited);
    ::kill(escaped, SIGKILL);  // it left the group on purpose
}

// Runs a whole turn, moving the clock whenever the client waits on it and nothing happens, so a
// stalled agent ends in a timeout instead of a hang. The outcome is the first error, if any.
AcpResult<StopReason> whole_turn(pf::Runtime& rt, pf::ManualClock& clock, AgentProcess& agent, bool move_clock) {
    // The coroutine captures agent by reference and runs the three requests in order, stopping at
    // the first error; the loop below polls it for at most 20s of real time.
    auto task = pf::spawn(rt.executor(), [&agent]() -> asio::awaitable<AcpResult<StopReason>> {
        auto init = co_await acp_initialize(agent);
        if (!init) co_return std::unexpected(init.error());
        std::vector<McpServer> none;
        auto session = co_await new_session(agent, SystemPromptPlacement::omitted(), std::move(none), "/", std::nullopt);
        if (!session) co_return std::unexpected(session.error());
        co_return co_await send_prompt(agent, 30s, 600s, session->session_id, "go");
    });
    const auto cap = std::chrono::steady_clock::now() + 20s;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!task.finished() && std::chrono::steady_clock::now() < cap) {
        ::usleep(2000);
        // When moving, after 100ms of real-time quiet with a timer pending, jumping 700s passes
        // both the 30s idle and the 600s total limit, so a stalled wait ends in a timeout.
        if (move_clock && std::chrono::steady_clock::now() - quiet_since > 100ms && clock.pending_timers() > 0) {
            clock.advance(700s);
            // Resetting the quiet mark spaces the jumps at least 100ms apart, giving the agent
            // time to answer between them.
            quiet_since = std::chrono::steady_clock::now();
        }
    }
    EXPECT_TRUE(task.finished()) << "the turn hangs";
    return finish(task);
}

// A clean run first shows the scripted turn succeeds; then each of four actions is injected at
// each of ten steps, and every combination must give an error with a non-empty display and leave
// no child behind.
TEST_F(AgentChild, AFailureAtEveryStepIsReported) {
    const std::string turn = R"(
        "prompts": [{"steps": [
            {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "a"}}},
            {"permission": [{"kind": "allow_once", "optionId": "ok"}]},
            {"wenloUpdate": {"sessionUpdate": "usage_update", "accumulatedInputTokens": 1, "accumulatedOutputTokens": 1}}
        ]}])";
    {
        AgentProcess agent = spawn("{" + turn + "}");
        // No clock moves: a clean turn needs no timer to fire.
        auto clean = whole_turn(rt, clock, agent, false);
        ASSERT_TRUE(clean.has_value()) << acp_error_display(clean.error());
        run(rt, kill_agent_process(agent));
    }
    // 4 lines read (initialize, session/new, prompt, the permission's answer) and 6 written.
    constexpr int kSteps = 10;
    // "stall" can only end through the timeouts whole_turn forces by moving the clock.
    for (const char* action : {"exit", "close_stdout", "stall", "garbage"}) {
        for (int step = 1; step <= kSteps; ++step) {
            SCOPED_TRACE(std::string(action) + " at " + std::to_string(step));
            std::filesystem::remove(log_path);
            // For step 3 and "garbage" this builds {"failAt": {"step": 3, "action": "garbage"},
            // "prompts": [...]}.
            AgentProcess agent = spawn(R"({"failAt": {"step": )" + std::to_string(step) + R"(, "action": ")" + action +
                                       "\"}," + turn + "}");
            auto r = whole_turn(rt, clock, agent, true);
            ASSERT_FALSE(r.has_value());
            EXPECT_FALSE(acp_error_display(r.error()).empty());
            // The pid is read before the kill so it can be waited on afterwards.
            const pid_t pid = logged_pid("start");
            run(rt, kill_agent_process(agent));
            EXPECT_TRUE(gone_within(pid, 30s));
        }
    }
}

}  // namespace
}  // namespace zorv::acp
