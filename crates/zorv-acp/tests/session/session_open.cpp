// Opening and configuring a session against the fake agent as a real child: the prompt's placement
// by agent kind and protocol version, reattach, the Wenlo extension and its fallback, and the model,
// effort and permission requests with their 5 s limit and observer records.
#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/acp/session/isolated_execution.hpp>
#include <zorv/acp/session/session_config.hpp>

#include <zorv/platform/log.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// Each test spawns the fake agent as a real child process. A scenario file scripts the fake's
// answers, and a log file records every line it received. The manual clock lets a test step
// through the 5 s and 3 s limits on demand.
class SessionOpen : public ::testing::Test {
protected:
    // Time moves only when a test advances it.
    pf::ManualClock clock;
    pf::Runtime rt{2};
    TempDir dir;
    // Every agent a test starts writes to this one log, so tests delete it before starting the
    // agent whose requests they inspect.
    std::string log_path = (dir.path() / "agent.log").string();
    // The cwd and relay URL reappear in session/new and in the captured-config record. The Default
    // permission mode adds no mode request in the tests below.
    HarnessRuntime runtime = [] {
        HarnessRuntime r;
        r.cwd = "/work/here";
        r.relay_url = "ws://relay.test";
        r.permission_mode = PermissionMode::Default;
        return r;
    }();

    // Spawns the fake, runs initialize and records the agent's name and protocol version, which
    // decide where the prompt is placed. Any failure throws, so a broken fixture stops the test at
    // once.
    PooledAgent start(std::string_view scenario, std::string program = kFakeAgent) {
        auto conn = spawn_agent_process(
            rt.executor(), fake_agent_launch(std::move(program), dir.file("scenario.json", scenario), log_path), clock);
        if (!conn) throw std::runtime_error(acp_error_display(conn.error()));
        PooledAgent agent(std::move(*conn));
        auto init = run(rt, acp_initialize(agent.process));
        if (!init) throw std::runtime_error(acp_error_display(init.error()));
        agent.name = agent_info_name(*init);
        agent.protocol_version = agent_protocol_version_of(*init);
        return agent;
    }
    AcpResult<OpenedScopeSession> open(PooledAgent& agent, OpenSessionRequest request) {
        return run_moving(rt, open_agent_session(agent, runtime, std::move(request)));
    }
    // A ledger session id asks the open to reattach that session instead of creating a new one.
    static OpenSessionRequest with_base(std::optional<std::string> ledger = std::nullopt) {
        OpenSessionRequest r;
        r.texts.base_prompt = "Base text.";
        r.ledger_session_id = std::move(ledger);
        return r;
    }
    // The requests the agent received, in order, after `initialize`.
    std::vector<json::value> requests() const {
        // Responses carry no method and are skipped along with initialize, so index 0 is the first
        // session request.
        std::vector<json::value> out;
        for (const auto& line : received_lines(log_path)) {
            auto m = json::parse(line);
            if (m && m->as_object().contains("method") && m->at("method") != "initialize") out.push_back(*m);
        }
        return out;
    }
    // The records of `kind` (the connection also mirrors its wire traffic to the feed).
    static std::vector<ObserverEvent> events_of(const ObserverFeed& feed, std::string_view kind) {
        std::vector<ObserverEvent> out;
        for (auto& e : take_replay_snapshot(feed))
            if (e.kind == kind) out.push_back(std::move(e));
        return out;
    }
    // Only the model-switch result and the captured-config record matter to the configuration
    // tests.
    static std::vector<ObserverEvent> config_events(const ObserverFeed& feed) {
        std::vector<ObserverEvent> out;
        for (auto& e : take_replay_snapshot(feed))
            if (e.kind == "control_result" || e.kind == "session_config_captured") out.push_back(std::move(e));
        return out;
    }
    void stop_agent(PooledAgent& agent) { run(rt, kill_agent_process(agent.process)); }
};

TEST_F(SessionOpen, PromptPlacementByAgentKind) {
    struct Case {
        std::string name;
        std::string program;
        std::string initialize;  // empty: the fake's default (protocol 2)
        std::string expected;    // where the prompt goes: "top", "meta", "append", "none"
    };
    // A version-1 generic agent and Wenlo get no prompt in session/new. Pelto gets it under _meta,
    // and Claude's adapter gets it as an append with snapshot false.
    const Case cases[] = {
        {"generic v2", kFakeAgent, "", "top"},
        {"generic v1", kFakeAgent, R"({"result":{"protocolVersion":1}})", "none"},
        {"pelto", fake_adapter("pelto-pi-acp"), "", "meta"},
        {"claude", fake_adapter("claude-agent-acp"), "", "append"},
        {"wenlo", fake_adapter("wenlo"), "", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log leaves only the requests of this case's agent.
        std::filesystem::remove(log_path);
        const std::string scenario = c.initialize.empty() ? "{}" : R"({"initialize":)" + c.initialize + "}";
        auto agent = start(scenario, c.program);
        auto opened = open(agent, with_base());
        ASSERT_TRUE(opened) << acp_error_display(opened.error());
        EXPECT_EQ(opened->session_id, "sess-1");
        EXPECT_FALSE(opened->resumed);
        const auto reqs = requests();
        ASSERT_FALSE(reqs.empty());
        const auto& params = reqs[0].at("params").as_object();
        EXPECT_EQ(reqs[0].at("method"), "session/new");
        EXPECT_EQ(params.at("cwd"), "/work/here");
        // With no agent instructions, the prompt holds only the base and workspace sections.
        const std::string expected_prompt =
            "<base>\nBase text.\n</base>\n\n<workspace>\nCurrent working directory: /work/here\n</workspace>";
        if (c.expected == "top") {
            EXPECT_EQ(params.at("systemPrompt"), json::value(expected_prompt));
        } else {
            EXPECT_FALSE(params.contains("systemPrompt"));
        }
        if (c.expected == "meta") {
            EXPECT_EQ(params.at("_meta").at("systemPrompt"), json::value(expected_prompt));
        }
        if (c.expected == "append") {
            EXPECT_EQ(params.at("_meta").at("systemPrompt"), (json::object{{"append", expected_prompt}, {"snapshot", false}}));
        }
        if (c.expected == "none" || c.expected == "top") {
            EXPECT_FALSE(params.contains("_meta"));
        }
        // Wenlo gets the prompt through a second request, keyed "zorv", sent after session/new has
        // returned the session id. Its success marks the extension supported on the agent.
        if (c.name == "wenlo") {
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[1].at("method"), "_wenlo/unstable/session/system-prompt/set");
            EXPECT_EQ(reqs[1].at("params"), (json::object{{"sessionId", "sess-1"}, {"mode", "set"}, {"key", "zorv"},
                                                          {"text", expected_prompt}}));
            EXPECT_EQ(agent.system_prompt_extension, SystemPromptExtension::Supported);
        } else {
            EXPECT_EQ(reqs.size(), 1u);
        }
        stop_agent(agent);
    }
}

TEST_F(SessionOpen, WenloFallbackIsLoggedOnceAndNotAskedAgain) {
    log::CaptureSink sink;
    // -32601 is JSON-RPC's method-not-found code.
    auto agent = start(R"({"methods":{"_wenlo/unstable/session/system-prompt/set":{"error":{"code":-32601,"message":"nope"}}}})",
                       fake_adapter("wenlo"));
    ASSERT_TRUE(open(agent, with_base()));
    // The refusal is remembered on the agent. The second open sends no extension request, and the
    // fallback is logged only once.
    EXPECT_EQ(agent.system_prompt_extension, SystemPromptExtension::Unsupported);
    ASSERT_TRUE(open(agent, with_base()));
    std::size_t asked = 0;
    for (const auto& r : requests()) asked += r.at("method") == "_wenlo/unstable/session/system-prompt/set";
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(sink.find("pool::session", "Wenlo does not support its system-prompt extension; using user-message framing").size(),
              1u);
    // Without any standing text nothing is installed.
    auto bare = start("{}", fake_adapter("wenlo"));
    // Clearing the log here drops the first agent's requests, so the count below covers only the
    // bare agent.
    std::filesystem::remove(log_path);
    // An empty request carries no standing text, so only session/new goes out.
    ASSERT_TRUE(open(bare, OpenSessionRequest{}));
    EXPECT_EQ(requests().size(), 1u);
    stop_agent(agent);
    stop_agent(bare);
}

TEST_F(SessionOpen, ReattachAndItsFallbacks) {
    {
        SCOPED_TRACE("load only");
        // The loadSession capability selects session/load, and the opened session keeps the ledger
        // id.
        auto agent = start(R"({"initialize":{"result":{"protocolVersion":2,"agentCapabilities":{"loadSession":true}}}})");
        auto opened = open(agent, with_base("ledger-1"));
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->resumed);
        EXPECT_EQ(opened->session_id, "ledger-1");
        const auto reqs = requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].at("method"), "session/load");
        EXPECT_EQ(reqs[0].at("params").at("sessionId"), "ledger-1");
        stop_agent(agent);
    }
    {
        SCOPED_TRACE("claude with resume");
        std::filesystem::remove(log_path);
        // Claude's adapter with the resume capability uses session/resume. The goal context in the
        // appended prompt is prefixed with the notice that it replaces earlier goals.
        auto agent = start(
            R"({"initialize":{"result":{"protocolVersion":2,"agentInfo":{"name":"@agentclientprotocol/claude-agent-acp"},"agentCapabilities":{"sessionCapabilities":{"resume":{}}}}}})");
        auto request = with_base("ledger-2");
        request.goal_context = "Ship it.";
        auto opened = open(agent, request);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->goal_reopen);
        EXPECT_TRUE(opened->goal_reopen->resumed);
        const auto reqs = requests();
        EXPECT_EQ(reqs[0].at("method"), "session/resume");
        const auto append = std::string(reqs[0].at("params").at("_meta").at("systemPrompt").at("append").as_string());
        EXPECT_NE(append.find("<goal-context>\nThese goals replace any earlier goal context.\n\nShip it.\n</goal-context>"),
                  std::string::npos);
        stop_agent(agent);
    }
    {
        SCOPED_TRACE("reattach refused");
        std::filesystem::remove(log_path);
        log::CaptureSink sink;
        // A refused load is not fatal. A warning is logged, and session/new follows as the second
        // request with a fresh id.
        auto agent = start(
            R"({"initialize":{"result":{"agentCapabilities":{"loadSession":true}}},"methods":{"session/load":{"error":{"code":-32000,"message":"gone"}}}})");
        auto opened = open(agent, with_base("ledger-3"));
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->resumed);
        EXPECT_EQ(opened->session_id, "sess-1");
        EXPECT_EQ(requests().at(1).at("method"), "session/new");
        bool warned = false;
        for (const auto& r : sink.records())
            warned = warned || r.message.starts_with("could not reattach session ledger-3; starting a new one: ");
        EXPECT_TRUE(warned);
        stop_agent(agent);
    }
    {
        SCOPED_TRACE("agent exits during the reattach");
        std::filesystem::remove(log_path);
        // An agent that exits during the load ends the open with AgentExited, and no session/new
        // is tried.
        auto agent = start(R"({"initialize":{"result":{"agentCapabilities":{"loadSession":true}}},"methods":{"session/load":{"exit":3}}})");
        auto opened = open(agent, with_base("ledger-4"));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, AcpErrorKind::AgentExited);
        EXPECT_EQ(requests().size(), 1u);
        stop_agent(agent);
    }
    {
        SCOPED_TRACE("session id not a string");
        std::filesystem::remove(log_path);
        // A numeric session id counts as missing.
        auto agent = start(R"({"methods":{"session/new":{"result":{"sessionId":7}}}})");
        auto opened = open(agent, with_base());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), AcpError::protocol("session/new response missing sessionId"));
        stop_agent(agent);
    }
}

// The model is offered under configId, and the effort under id with the thought_level category.
// The first set_config_option answer returns a fresh option list; the second is an empty result.
constexpr std::string_view kConfigured = R"({"methods":{"session/new":{"result":{"sessionId":"s1",
  "configOptions":[{"configId":"model","category":"model","options":[{"value":"m-big"}]},{"id":"effort","category":"thought_level","currentValue":"low","options":[{"value":"low"},{"value":"high"}]}],
  "models":{"availableModels":[{"modelId":"m-big"},{"modelId":"m-small"}]},
  "modes":{"availableModes":[{"id":"agent-full-access"}]}}},
  "session/set_config_option":[{"result":{"configOptions":[{"id":"effort","category":"thought_level","currentValue":"low"}]}},{"result":{}}]}})";

TEST_F(SessionOpen, ConfigurationRequestsInOrderWithObserverRecords) {
    // Bypass mode adds a mode request whose value is the one mode listed in availableModes.
    runtime.permission_mode = PermissionMode::BypassPermissions;
    auto agent = start(kConfigured);
    auto feed = create_observer_feed(clock);
    agent.process.observer = feed;
    agent.desired_model = "m-big";
    agent.startup_effort = "high";
    // A pending switch request is reported under this id and cleared once the model has been set.
    agent.switch_request_id = "req-9";
    agent.switch_result_pending = true;
    agent.model_overridden = true;
    ASSERT_TRUE(open(agent, OpenSessionRequest{}));
    const auto reqs = requests();
    std::string seen;
    for (const auto& r : reqs) seen += json::write_compact(r) + "\n";
    // The order is new, model, effort, mode. The model goes through set_config_option because the
    // configOptions offer it.
    ASSERT_EQ(reqs.size(), 4u) << seen;
    EXPECT_EQ(reqs[1].at("method"), "session/set_config_option");
    EXPECT_EQ(reqs[1].at("params"), (json::object{{"configId", "model"}, {"sessionId", "s1"}, {"value", "m-big"}}));
    EXPECT_EQ(reqs[2].at("params"), (json::object{{"configId", "effort"}, {"sessionId", "s1"}, {"value", "high"}}));
    EXPECT_EQ(reqs[3].at("params"),
              (json::object{{"configId", "mode"}, {"sessionId", "s1"}, {"value", "agent-full-access"}}));
    EXPECT_FALSE(agent.switch_result_pending);

    // Only the model switch produces a control_result; the effort and mode requests add no record
    // of these kinds.
    const auto events = config_events(feed);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "control_result");
    EXPECT_EQ(events[0].payload, (json::object{{"type", "switch_model"}, {"status", "switched"}, {"modelId", "m-big"},
                                               {"requestId", "req-9"}}));
    EXPECT_EQ(events[1].kind, "session_config_captured");
    // The model answer's options replace the capture and are the reference for the effort.
    ASSERT_TRUE(agent.captured_config);
    // The thought-level option is found by its category even though it is keyed by id rather than
    // configId.
    EXPECT_EQ(agent.captured_config->thought_level_config_id, "effort");
    // The capture shows effort "high", although the model answer said "low": the value of the
    // effort request is written into the captured options.
    EXPECT_EQ(events[1].payload.at("configOptions"),
              (json::array{json::object{{"id", "effort"}, {"category", "thought_level"}, {"currentValue", "high"}}}));
    EXPECT_EQ(events[1].payload.at("modelOverridden"), true);
    EXPECT_EQ(events[1].payload.at("relayUrl"), "ws://relay.test");
    EXPECT_EQ(events[1].payload.at("modes").at("availableModes").at(0).at("id"), "agent-full-access");
    stop_agent(agent);
}

TEST_F(SessionOpen, ModelRoutesAndNonFatalFailures) {
    log::CaptureSink sink;
    // set_model route (offered only in models), answered with an error the agent reports.
    auto agent = start(R"({"methods":{"session/new":{"result":{"sessionId":"s1","models":{"availableModels":[{"modelId":"m-small"}]},
      "configOptions":[{"id":"effort","category":"thought_level","currentValue":"low"}]}},
      "session/set_model":{"error":{"code":-32601,"message":"no"}}}})");
    auto feed = create_observer_feed(clock);
    agent.process.observer = feed;
    agent.desired_model = "m-small";
    agent.startup_effort = "high";
    ASSERT_TRUE(open(agent, OpenSessionRequest{}));
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    // With no model entry in configOptions, the model goes through session/set_model instead.
    EXPECT_EQ(reqs[1].at("method"), "session/set_model");
    EXPECT_EQ(reqs[1].at("params"), (json::object{{"sessionId", "s1"}, {"modelId", "m-small"}}));
    EXPECT_EQ(reqs[2].at("params").at("configId"), "effort");
    const auto events = config_events(feed);
    ASSERT_EQ(events.size(), 2u);
    // The refused switch is reported as a failure, and requestId is null because no switch request
    // was pending.
    EXPECT_EQ(events[0].payload.at("status"), "failure");
    EXPECT_EQ(events[0].payload.at("requestId"), json::value());
    // Effort is still applied after the model failure, and the capture reflects it.
    EXPECT_EQ(events[1].payload.at("configOptions").at(0).at("currentValue"), "high");
    EXPECT_EQ(events[1].payload.at("modelOverridden"), false);

    // A model offered in another letter case is not found.
    agent.desired_model = "M-SMALL";
    // No model request is sent for the mismatched case. The open still succeeds, records the
    // capture and logs one warning.
    ASSERT_TRUE(open(agent, OpenSessionRequest{}));
    EXPECT_EQ(config_events(feed).back().kind, "session_config_captured");
    EXPECT_EQ(sink.find("pool::model",
                        "desired model M-SMALL not found in agent's available models \u2014 proceeding with agent default")
                  .size(),
              1u);
    stop_agent(agent);
}

TEST_F(SessionOpen, UnansweredConfigurationRequestIsFatalAfterFiveSeconds) {
    // "silent" makes the fake never answer that method.
    auto agent = start(R"({"methods":{"session/new":{"result":{"sessionId":"s1","configOptions":[{"id":"effort","category":"thought_level"}]}},
      "session/set_config_option":{"silent":true}}})");
    agent.startup_effort = "high";
    // The open runs as a background task so the test can move the clock while it waits.
    auto task = testing::start(rt, open_agent_session(agent, runtime, OpenSessionRequest{}));
    // The wait on the effort answer is the only clock wait once the request is out.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (requests().size() < 2 && std::chrono::steady_clock::now() < until) ::usleep(2000);
    ASSERT_EQ(requests().size(), 2u);
    // 4.9 s of fake time leave the effort request 100 ms short of its limit, so the open must
    // still be pending.
    advance_when_waiting(clock, {5s, 60s}, 4900ms);
    EXPECT_FALSE(task.finished());
    // Another 200 ms passes 5 s. The open then fails with a timeout that names 5 s, rather than
    // going on without the effort.
    clock.advance(200ms);
    auto r = finish(task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcpError::request_timeout(5s));
    stop_agent(agent);
}

// The core-memory fetch of a one-shot turn that never answers.
class StuckCoreMemory final : public CoreMemorySource {
public:
    explicit StuckCoreMemory(pf::Clock& clock) : clock_(clock) {}
    int calls = 0;
    // Counts each fetch, then sleeps an hour on the manual clock, so only the caller's own limit
    // can end the wait.
    asio::awaitable<std::optional<std::string>> fetch_core_memory_section(const std::array<std::uint8_t, 32>&) override {
        ++calls;
        co_await pf::sleep_for(clock_, 1h);
        co_return "never";
    }

private:
    pf::Clock& clock_;
};

// The one-shot turn: a core fetch gets 3 s and the turn goes on without the section; with memory off
// nothing is fetched; a session that cannot be opened sends no prompt and leaves the slot alone.
TEST_F(SessionOpen, OneShotTurnBoundsTheCoreFetchAndSendsNoPromptWithoutASession) {
    auto core = std::make_shared<StuckCoreMemory>(clock);
    runtime.core_memory = core;
    runtime.owner_pubkey = std::array<std::uint8_t, 32>{};
    runtime.base_prompt = "Base text.";
    // The sender half is kept but never fired, so cancellation plays no part in these cases.
    auto [cancel_tx, cancel] = pf::OneShot<std::monostate>::make();
    const auto deadline = clock.now() + 10min;
    std::optional<IsolatedTurnOutcome> out;
    // The slot receives the opened session id on success and keeps its earlier value on failure.
    std::optional<std::string> slot = "earlier";
    auto turn = [&](PooledAgent& agent) -> asio::awaitable<void> {
        out.emplace(co_await prepare_isolated_session(agent, runtime, "do it", 10min, cancel, deadline, slot));
    };
    // A version-1 agent takes no system prompt, so the standing sections travel in the prompt
    // message itself.
    const std::string v1 = R"({"initialize":{"result":{"protocolVersion":1,"agentInfo":{"name":"generic"}}})";
    {
        SCOPED_TRACE("the fetch runs out");
        log::CaptureSink sink;
        auto agent = start(v1 + R"(,"methods":{"session/new":{"result":{"sessionId":"s1"}}}})");
        auto task = testing::start(rt, turn(agent));
        // Advancing 3 s while the fetch sleeps ends the wait for it. The turn then goes on without
        // a core-memory section.
        advance_when_waiting(clock, {3s, 1h, 10min}, 3s);
        finish(task);
        ASSERT_TRUE(out && out->kind == IsolatedTurnOutcome::Kind::Finished && out->finished && *out->finished);
        EXPECT_EQ(core->calls, 1);
        EXPECT_EQ(sink.find("zorv_acp::pool", "core fetch timed out \u2014 emitting no section").size(), 1u);
        EXPECT_EQ(slot, "s1");
        // A version-1 agent took no system prompt: the message carries the sections, then the task.
        const auto sent = requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].at("method"), "session/prompt");
        const std::string text(sent[1].at("params").at("prompt").at(0).at("text").as_string());
        EXPECT_TRUE(text.starts_with("<base>\nBase text.\n</base>")) << text;
        EXPECT_TRUE(text.ends_with("\n\ndo it")) << text;
        EXPECT_EQ(text.find("core-memory"), std::string::npos) << text;
        stop_agent(agent);
    }
    {
        SCOPED_TRACE("memory off: nothing fetched, nothing logged");
        log::CaptureSink sink;
        std::filesystem::remove(log_path);
        // Memory off means the fetch is skipped entirely, so there is no timeout and no log line.
        runtime.memory = false;
        auto agent = start(v1 + R"(,"methods":{"session/new":{"result":{"sessionId":"s2"}}}})");
        finish(testing::start(rt, turn(agent)));
        ASSERT_TRUE(out && out->finished && *out->finished);
        // The count is still the single call from the first case.
        EXPECT_EQ(core->calls, 1);
        EXPECT_TRUE(sink.find("zorv_acp::pool", "core fetch timed out \u2014 emitting no section").empty());
        EXPECT_EQ(slot, "s2");
        stop_agent(agent);
    }
    {
        SCOPED_TRACE("no session");
        std::filesystem::remove(log_path);
        // Reset so that the failure case can show the slot is left alone.
        slot = "earlier";
        // A numeric session id makes the open fail before any prompt is built.
        auto agent = start(v1 + R"(,"methods":{"session/new":{"result":{"sessionId":5}}}})");
        finish(testing::start(rt, turn(agent)));
        ASSERT_TRUE(out && out->kind == IsolatedTurnOutcome::Kind::Finished && out->finished);
        ASSERT_FALSE(*out->finished);
        // The protocol error is carried inside a Finished outcome rather than as a different kind.
        EXPECT_EQ(out->finished->error(), AcpError::protocol("session/new response missing sessionId"));
        EXPECT_EQ(slot, "earlier");
        const auto sent = requests();
        // Only session/new reached the agent; no prompt was sent.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("method"), "session/new");
        stop_agent(agent);
    }
}

TEST(SessionTitle, ComposedWithinEightyCharacters) {
    // Inner whitespace in the channel name collapses to one space, the channel gets "#", the id is
    // cut to 8 characters, and the parts are joined by " · ".
    EXPECT_EQ(compose_session_title("Support bot", "ops  team", "4f2a9c01deadbeef"), "Support bot \u00b7 #ops team \u00b7 4f2a9c01");
    // The channel name is trimmed, and an absent id leaves only two parts.
    EXPECT_EQ(compose_session_title("a", "  general ", std::nullopt), "a \u00b7 #general");
    const std::string hundred(100, 't');
    // 69 + 3 + 8 = 80 characters, counting the middle dot as one. The channel is dropped and the
    // name is cut to fit beside the id.
    EXPECT_EQ(compose_session_title(hundred, "chan", "0123456789"), std::string(69, 't') + " \u00b7 01234567");
    // Without an id, the long name comes back whole and the channel is left out.
    EXPECT_EQ(compose_session_title(hundred, "chan", std::nullopt), hundred);
    // An empty id is treated like no id.
    EXPECT_EQ(compose_session_title("x", "chan", ""), "x \u00b7 #chan");
}

}  // namespace
}  // namespace zorv::acp
