// The handshake and what it records, session opening and reopening, and the session
// configuration readers and requests.
#include "support/acp_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace testing;

// Parses JSON, recording a test failure that shows the text on error and returning a default value
// so the test can go on.
json::value j(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::value();
}

// Tests queue the agent's answers with say before each request and check the client's writes with
// heard; agent is declared before conn, so it exists when conn is made from it.
class Session : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    PipeAgent agent;
    AgentProcess conn = agent.connect(rt.executor(), clock);
};

// Each flag is read from one exact place: steering from top-level _meta.steering.supported only
// when it is boolean true; resume from agentCapabilities.sessionCapabilities.resume when present
// and not null, even false; load from agentCapabilities.loadSession only when it is boolean true.
TEST_F(Session, InitializeSendsTheFixedParamsAndRecordsCapabilities) {
    struct Case {
        std::string_view result;
        bool steering, resume, load;
    };
    const Case cases[] = {
        {R"({"_meta":{"steering":{"supported":true}},"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}})", true, true, true},
        {R"({"agentCapabilities":{"sessionCapabilities":{"resume":false},"loadSession":"true"}})", false, true, false},
        {R"({"agentCapabilities":{"sessionCapabilities":{"resume":null},"loadSession":1,"_meta":{"steering":{"supported":true}}}})", false, false, false},
        {R"({"_meta":{"steering":{"supported":"yes"}},"sessionCapabilities":{"resume":{}},"loadSession":true})", false, false, false},
        {R"(null)", false, false, false},
    };
    // Answer ids must match the client's request ids, which count up from 0 across calls on this
    // connection.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        agent.say(R"({"id":)" + std::to_string(id++) + R"(,"result":)" + std::string(c.result) + "}");
        auto r = run(rt, acp_initialize(conn));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(conn.steering_supported, c.steering);
        EXPECT_EQ(conn.session_resume_supported, c.resume);
        EXPECT_EQ(conn.load_session_supported, c.load);
    }
    // heard gives the first request written, id 0; its params are the same on every call.
    EXPECT_EQ(agent.heard(),
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"_meta":{"terminal-auth":true,"wenlo":{"customNotifications":true}},"auth":{"terminal":true},"session":{"compaction":{}}},"clientInfo":{"name":"zorv-acp","version":"0.1.0"},"protocolVersion":2}})");

    // A failed initialize leaves the flags as they were.
    conn.steering_supported = conn.session_resume_supported = conn.load_session_supported = true;
    // The next request id is 5, after the five successful initializes.
    agent.say(R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-32603,"message":"no"}})");
    EXPECT_FALSE(run(rt, acp_initialize(conn)).has_value());
    EXPECT_TRUE(conn.steering_supported && conn.session_resume_supported && conn.load_session_supported);
}

// Names are trimmed and lowercased; serverInfo.name is used only without an agentInfo object;
// whitespace-only gives an empty name; a non-string or null gives "unknown"; "ÄBC" becomes "Äbc",
// so only ASCII letters are lowercased.
TEST(InitializeResult, NameVersionAndAuthMethods) {
    const std::pair<std::string_view, std::string_view> names[] = {
        {R"({"agentInfo":{"name":"  My Agent "}})", "my agent"},
        {R"({"agentInfo":{"version":"1"},"serverInfo":{"name":"server"}})", "unknown"},
        {R"({"serverInfo":{"name":"Server"}})", "server"},
        {R"({"agentInfo":{"name":"   "}})", ""},
        {R"({"agentInfo":{"name":5}})", "unknown"},
        {R"({"agentInfo":{"name":"ÄBC"}})", "Äbc"},
        {R"(null)", "unknown"},
    };
    for (const auto& [result, name] : names) EXPECT_EQ(agent_info_name(j(result)), name) << result;

    // Non-integers (1.5, "2"), negatives and a missing field give 1; larger integers keep their
    // low 32 bits: 4294967298 is 2^32 + 2 and gives 2, and 2^64 - 1 gives 4294967295.
    const std::pair<std::string_view, std::uint32_t> versions[] = {
        {R"({"protocolVersion":2})", 2},      {R"({})", 1},     {R"({"protocolVersion":-1})", 1},
        {R"({"protocolVersion":1.5})", 1},    {R"({"protocolVersion":"2"})", 1},
        {R"({"protocolVersion":4294967298})", 2}, {R"({"protocolVersion":18446744073709551615})", 4294967295u},
    };
    for (const auto& [result, version] : versions) EXPECT_EQ(agent_protocol_version_of(j(result)), version) << result;

    // authMethods counts only as an array; its elements are kept unfiltered, so a bare 7 survives
    // as the second entry.
    EXPECT_EQ(initialize_auth_methods(j(R"({"authMethods":{"id":"x"}})")).size(), 0u);
    EXPECT_EQ(initialize_auth_methods(j(R"({})")).size(), 0u);
    const auto methods = initialize_auth_methods(j(R"({"authMethods":[{"id":"a","name":"A"},7]})"));
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[1], json::value(7));
}

// The answer limit is 600s: after 60s the task still waits, and after 540s more it fails with a
// request timeout.
TEST_F(Session, AuthenticateWaitsTenMinutesForTheUser) {
    auto task = start(rt, acp_authenticate(conn, "oauth"));
    EXPECT_EQ(agent.heard(), R"({"id":0,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"oauth"}})");
    advance_when_waiting(clock, 1, 60s);
    EXPECT_FALSE(task.finished());
    advance_when_waiting(clock, 1, 540s);
    auto r = finish(task);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Request timeout — agent did not respond within 600s");
}

// initialize_with_deadline races a cancel receiver, a deadline on the manual clock and the
// initialize answer, reporting which came first.
TEST_F(Session, TheOneShotInitializeRace) {
    using Cancel = pf::OneShot<std::monostate>;
    // Ready before the race starts: nothing is written.
    {
        // A cancel sent before the call returns Cancelled at once, before any write.
        auto [tx, rx] = Cancel::make();
        tx.send(std::monostate{});
        EXPECT_EQ(run_moving(rt, initialize_with_deadline(conn, rx, clock.now() + 60s)).kind, InitializeRace::Cancelled);
    }
    {
        auto [tx, rx] = Cancel::make();
        // A deadline equal to now counts as reached, again without writing.
        EXPECT_EQ(run_moving(rt, initialize_with_deadline(conn, rx, clock.now())).kind, InitializeRace::DeadlineReached);
        tx = Cancel::Sender();  // the run's sender gone counts as a cancel
        EXPECT_EQ(run_moving(rt, initialize_with_deadline(conn, rx, clock.now() + 60s)).kind, InitializeRace::Cancelled);
    }
    // None of the three calls above wrote a line.
    EXPECT_TRUE(agent.silent(20ms));

    // Raced while waiting: a cancel, then the deadline, then an answer.
    {
        auto [tx, rx] = Cancel::make();
        // Run as a spawned task so the test can act while the race waits; the receiver is moved
        // into the coroutine.
        auto race = pf::spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> asio::awaitable<InitializeRace> {
            co_return (co_await initialize_with_deadline(conn, rx, clock.now() + 60s)).kind;
        });
        EXPECT_EQ(agent.heard_json().at("method"), json::value("initialize"));
        // A cancel during the write would close the agent's input, as the line might be cut.
        ASSERT_TRUE(waiting_in(clock, 2));  // the race's deadline and the answer's limit
        // The cancel arrives after the write has finished, while both timers wait for the answer.
        tx.send(std::monostate{});
        EXPECT_EQ(finish(race), InitializeRace::Cancelled);
    }
    {
        auto [tx, rx] = Cancel::make();
        auto race = pf::spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> asio::awaitable<InitializeRace> {
            co_return (co_await initialize_with_deadline(conn, rx, clock.now() + 60s)).kind;
        });
        // Id 1: the cancelled race used id 0, and the calls that returned before writing took no
        // id.
        EXPECT_EQ(agent.heard_json().at("id"), json::value(1));
        // Moving 60s with both timers waiting reaches the race's 60s deadline.
        advance_when_waiting(clock, 2, 60s);
        EXPECT_EQ(finish(race), InitializeRace::DeadlineReached);
    }
    {
        auto [tx, rx] = Cancel::make();
        // The answer is queued before the call, under the next id, 2.
        agent.say(R"({"id":2,"result":{"agentCapabilities":{"loadSession":true}}})");
        auto outcome = run_moving(rt, initialize_with_deadline(conn, rx, clock.now() + 60s));
        EXPECT_EQ(outcome.kind, InitializeRace::Initialized);
        // On Initialized the outcome holds the initialize result, which must itself succeed, and
        // the capability flags are recorded as in a plain initialize.
        ASSERT_TRUE(outcome.initialized.has_value() && outcome.initialized->has_value());
        EXPECT_TRUE(conn.load_session_supported);
    }
}

// The title goes to _meta.sessionTitle; top_level puts the prompt in params.systemPrompt, meta
// puts it in _meta.systemPrompt as a string, meta_append as an object with append and snapshot
// false; omitted without a title leaves {}.
TEST(SessionParams, PlacementAndTitle) {
    const std::string title = "Title";
    struct Case {
        SystemPromptPlacement placement;
        bool with_title;
        std::string_view params;
    };
    const Case cases[] = {
        {SystemPromptPlacement::omitted(), false, R"({})"},
        {SystemPromptPlacement::omitted(), true, R"({"_meta":{"sessionTitle":"Title"}})"},
        {SystemPromptPlacement::top_level("P"), true, R"({"_meta":{"sessionTitle":"Title"},"systemPrompt":"P"})"},
        {SystemPromptPlacement::meta("P"), false, R"({"_meta":{"systemPrompt":"P"}})"},
        {SystemPromptPlacement::meta_append(""), true,
         R"({"_meta":{"sessionTitle":"Title","systemPrompt":{"append":"","snapshot":false}}})"},
    };
    for (const auto& c : cases) {
        json::object params;
        session_meta_params(params, c.placement, c.with_title ? std::optional(title) : std::nullopt);
        EXPECT_EQ(json::write_sorted(params), c.params);
    }
    // args and env are always written as arrays, empty ones included, and each env pair becomes a
    // name/value object.
    const std::vector<McpServer> servers{{"a", "cmd", {}, {}}, {"b", "c2", {"x"}, {{"K", "V"}}}};
    EXPECT_EQ(json::write_sorted(mcp_servers_json(servers)),
              R"([{"args":[],"command":"cmd","env":[],"name":"a"},{"args":["x"],"command":"c2","env":[{"name":"K","value":"V"}],"name":"b"}])");
    EXPECT_EQ(json::write_sorted(mcp_servers_json({})), "[]");
}

// Without broker env the server env is unchanged; with it, the private key, bot token and any old
// device broker URL entries are dropped by exact name, and the token then device entries are
// appended after the survivors.
TEST(SessionParams, BrokerEntriesReplaceCredentials) {
    pf::ManualClock clock;
    AgentProcess conn(pf::Executor{}, clock);
    const EnvList given{{"A", "1"},
                        {"ZORV_PRIVATE_KEY", "k"},
                        {"ZORV_BOT_TOKEN", "t"},
                        {"ZORV_DEVICE_BROKER_URL", "old"},
                        {"zorv_private_key", "kept: the match is exact"},
                        {"B", "2"}};
    std::vector<McpServer> servers{{"s", "c", {}, given}};
    clean_mcp_server_env(conn, servers);
    // No broker is configured yet, so even the private key stays.
    EXPECT_EQ(servers[0].env, given);  // no broker: unchanged

    conn.token_broker_env = EnvList{{"ZORV_TOKEN_BROKER_URL", "http://127.0.0.1:1"}, {"ZORV_TOKEN_BROKER_SECRET", "s1"}};
    conn.device_broker_env = EnvList{{"ZORV_DEVICE_BROKER_URL", "http://127.0.0.1:2"}, {"ZORV_DEVICE_BROKER_SECRET", "s2"}};
    clean_mcp_server_env(conn, servers);
    EXPECT_EQ(servers[0].env, (EnvList{{"A", "1"},
                                       {"zorv_private_key", "kept: the match is exact"},
                                       {"B", "2"},
                                       {"ZORV_TOKEN_BROKER_URL", "http://127.0.0.1:1"},
                                       {"ZORV_TOKEN_BROKER_SECRET", "s1"},
                                       {"ZORV_DEVICE_BROKER_URL", "http://127.0.0.1:2"},
                                       {"ZORV_DEVICE_BROKER_SECRET", "s2"}}));
}

TEST_F(Session, NewSessionAndReopening) {
    conn.token_broker_env = EnvList{{"ZORV_TOKEN_BROKER_URL", "u"}, {"ZORV_TOKEN_BROKER_SECRET", "s"}};
    const std::vector<McpServer> servers{{"zorv", "zorv", {"mcp"}, {{"ZORV_PRIVATE_KEY", "secret"}, {"X", "1"}}}};
    // The "models": null field must survive in the returned result.
    agent.say(R"({"id":0,"result":{"sessionId":"s-1","models":null}})");
    auto opened = run(rt, new_session(conn, SystemPromptPlacement::top_level("sys"), servers, "/work", std::nullopt));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->session_id, "s-1");
    EXPECT_TRUE(opened->result.at("models").is_null());
    EXPECT_EQ(agent.heard(),
              R"({"id":0,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/work","mcpServers":[{"args":["mcp"],"command":"zorv","env":[{"name":"X","value":"1"},{"name":"ZORV_TOKEN_BROKER_URL","value":"u"},{"name":"ZORV_TOKEN_BROKER_SECRET","value":"s"}],"name":"zorv"}],"systemPrompt":"sys"}})");

    // A numeric sessionId is not converted: it counts as missing.
    agent.say(R"({"id":1,"result":{"sessionId":5}})");
    auto numeric = run(rt, new_session(conn, SystemPromptPlacement::omitted(), {}, "/", std::nullopt));
    ASSERT_FALSE(numeric.has_value());
    EXPECT_EQ(acp_error_display(numeric.error()), "Protocol error: session/new response missing sessionId");
    // Drains the id-1 line so the next heard sees the later write.
    agent.heard();

    // Reopening: nothing is written without a capability; resume wins over load; the broker
    // cleaning applies with every placement.
    auto neither = run(rt, resume_or_load_session(conn, SystemPromptPlacement::omitted(), servers, "s-1", "/", std::nullopt));
    ASSERT_FALSE(neither.has_value());
    EXPECT_EQ(acp_error_display(neither.error()), "Protocol error: agent advertises neither session/resume nor session/load");
    EXPECT_TRUE(agent.silent());

    // With only load advertised, session/load is sent with the session id added to the new-session
    // params, the title in _meta, and the broker entries in place of the private key.
    conn.load_session_supported = true;
    agent.say(R"({"id":2,"result":{}})");
    ASSERT_TRUE(run(rt, resume_or_load_session(conn, SystemPromptPlacement::omitted(), servers, "s-1", "/w", "T")).has_value());
    EXPECT_EQ(agent.heard(),
              R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"_meta":{"sessionTitle":"T"},"cwd":"/w","mcpServers":[{"args":["mcp"],"command":"zorv","env":[{"name":"X","value":"1"},{"name":"ZORV_TOKEN_BROKER_URL","value":"u"},{"name":"ZORV_TOKEN_BROKER_SECRET","value":"s"}],"name":"zorv"}],"sessionId":"s-1"}})");

    // With both flags set, resume is chosen; its result has no sessionId, so the requested id is
    // returned.
    conn.session_resume_supported = true;
    agent.say(R"({"id":3,"result":{"configOptions":[]}})");
    auto resumed = run(rt, resume_or_load_session(conn, SystemPromptPlacement::meta_append("g"), {}, "s-1", "/", std::nullopt));
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->session_id, "s-1");
    EXPECT_EQ(agent.heard_json().at("method"), json::value("session/resume"));
}

// create_session sends initialize then session/new with the cwd and no MCP servers, and keeps the
// initialize result alongside the session id.
TEST_F(Session, CreateSessionInitializesThenOpens) {
    agent.say(R"({"id":0,"result":{"agentInfo":{"name":"a"}}})");
    agent.say(R"({"id":1,"result":{"sessionId":"s"}})");
    auto created = run(rt, create_session(conn, "/cwd"));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->session_id, "s");
    EXPECT_EQ(agent_info_name(created->initialize_result), "a");
    // Discards the initialize line so the next heard is session/new.
    agent.heard();
    EXPECT_EQ(agent.heard(), R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/cwd","mcpServers":[]}})");
}

// Selection matches the exact category "model" and an option's value, never its name; an entry
// without configId uses its id. "gpt" skips m1, whose configId is numeric, and lands on m2. A
// value only in models.availableModels gives SetModel with an empty config id.
TEST(ConfigOptions, Readers) {
    const auto result = j(R"({
        "configOptions": [
            {"category": "Model", "configId": "m0", "options": [{"value": "x"}]},
            {"category": "thought_level", "configId": 7, "id": "effort-by-id"},
            {"category": "model", "configId": 3, "id": "m1", "options": [{"value": "gpt"}]},
            {"category": "model", "id": "m2", "options": [{"name": "claude", "value": "c-1"}, {"value": "gpt"}]},
            {"category": "model", "configId": "m3", "options": [{"value": "gpt"}, {"value": "o3"}]},
            {"category": "thought_level", "configId": "effort"}
        ],
        "models": {"availableModels": [{"modelId": "gpt"}, {"modelId": "only-listed"}], "currentModelId": "gpt"}
    })");
    EXPECT_EQ(session_config_options(result).size(), 3u);
    // The first thought_level entry decides: its numeric configId gives nullopt instead of falling
    // through to its id or to the later "effort" entry.
    EXPECT_EQ(find_thought_level_option(result), std::nullopt);  // the first one has a numeric configId
    EXPECT_EQ(find_thought_level_option(j(R"({"configOptions":[{"category":"thought_level","id":"e"}]})")), "e");
    EXPECT_EQ(find_thought_level_option(j(R"({"configOptions":{}})")), std::nullopt);

    using K = ModelSelection::Kind;
    EXPECT_EQ(select_model_option(result, "gpt"), (ModelSelection{K::ConfigOption, "m2", "gpt"}));
    EXPECT_EQ(select_model_option(result, "o3"), (ModelSelection{K::ConfigOption, "m3", "o3"}));
    EXPECT_EQ(select_model_option(result, "only-listed"), (ModelSelection{K::SetModel, "", "only-listed"}));
    EXPECT_EQ(select_model_option(result, "claude"), std::nullopt);  // a name, not a value
    EXPECT_EQ(select_model_option(result, "x"), std::nullopt);       // "Model" is not "model"
    // A models field that is an array instead of an object is not searched.
    EXPECT_EQ(select_model_option(j(R"({"models":[{"modelId":"gpt"}]})"), "gpt"), std::nullopt);

    const auto options = session_config_options(result);
    const auto models = session_models_state(result);
    // A model counts as available when it is an option value or listed in the models state;
    // "claude" is only an option's name.
    EXPECT_TRUE(model_is_available(options, models, "only-listed"));
    EXPECT_TRUE(model_is_available(options, std::nullopt, "gpt"));
    EXPECT_FALSE(model_is_available(options, models, "claude"));
    // A null models field comes back as JSON null, while a missing one gives nullopt.
    EXPECT_EQ(session_models_state(j(R"({"models":null})")), json::value(nullptr));
    EXPECT_EQ(session_models_state(j(R"({})")), std::nullopt);
}

TEST_F(Session, SetConfigOptionRequest) {
    // A null configOptions in the answer still counts as success.
    agent.say(R"({"id":0,"result":{"configOptions":null}})");
    auto r = run(rt, set_session_config_option(conn, "s-1", "mode", "bypassPermissions"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(agent.heard(),
              R"({"id":0,"jsonrpc":"2.0","method":"session/set_config_option","params":{"configId":"mode","sessionId":"s-1","value":"bypassPermissions"}})");
    agent.say(R"({"id":1,"error":{"code":-32601,"message":"Method not found"}})");
    auto refused = run(rt, set_session_config_option(conn, "s-1", "m", "v"));
    ASSERT_FALSE(refused.has_value());
    // The agent's error code is kept on the returned error.
    EXPECT_EQ(refused.error().code, -32601);
}

}  // namespace
}  // namespace zorv::acp
