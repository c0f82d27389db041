// The agent query subcommands: their answers byte for byte (as the built harness prints them against
// the fake agent, and from the renderers' tables), their error lines and exit code, the 30 s and 600 s
// limits on a moved clock, and the agent stopped (with its grandchild) on every path.
#include "support/service_fixture.hpp"

#include <zorv/acp/service/subcommands.hpp>

#include <csignal>

namespace zorv::acp {
namespace {

using namespace testing;

// The parse result is dereferenced directly, so callers pass only text that parses.
json::value parse(std::string_view text) { return *json::parse(text); }
// Copies a JSON array's elements into the vector form the renderers take.
std::vector<json::value> items(std::string_view array) {
    const json::value doc = parse(array);
    const auto& list = doc.as_array();
    return std::vector<json::value>(list.begin(), list.end());
}

TEST(ModelsAnswer, NamesTheAgentByServerInfoFirstAndKeepsItsCase) {
    // serverInfo wins whenever present, even without a name: in the second case agentInfo's name
    // is not used and the name becomes unknown. Without serverInfo, agentInfo keeps its case, and
    // a number version (3) counts as missing.
    const std::pair<std::string_view, AgentIdentity> cases[] = {
        {R"({"serverInfo":{"name":"Srv","version":"2.1"},"agentInfo":{"name":"agent","version":"9"}})", {"Srv", "2.1"}},
        {R"({"serverInfo":{"version":"2.1"},"agentInfo":{"name":"agent"}})", {"unknown", "2.1"}},
        {R"({"agentInfo":{"name":"Agent","version":3}})", {"Agent", "unknown"}},
        {R"({"protocolVersion":1})", {"unknown", "unknown"}},
    };
    for (const auto& [result, want] : cases) {
        const auto got = models_agent_identity(parse(result));
        EXPECT_EQ(got.name, want.name) << result;
        EXPECT_EQ(got.version, want.version) << result;
    }
}

TEST(ModelsAnswer, TextLinesOfEverySection) {
    const AgentIdentity agent{"fake", "1.0"};
    // The first group shows non-string values and missing names as "?". The second has no configId
    // or displayName, and its options are not an array, so only its heading is printed.
    const auto options = items(R"([
        {"configId":"model","displayName":"Model","category":"model","options":[
            {"value":"a","displayName":"Alpha"},{"value":7},{"displayName":"Nameless"}]},
        {"category":"model","options":"none"}])");
    const auto state = parse(R"({"currentModelId":"a","availableModels":[
        {"modelId":"a","name":"Alpha","description":"fast"},{"modelId":"b"},{"name":3}]})");
    EXPECT_EQ(render_models_text(agent, options, state),
              "Agent: fake v1.0\n\n"
              "Models (stable configOptions):\n"
              "  Model (configId: model)\n"
              "    - Alpha (value: a)\n"
              "    - ? (value: ?)\n"
              "    - Nameless (value: ?)\n"
              "  ? (configId: ?)\n"
              "Models (unstable SessionModelState):\n"
              "  Current: a\n"
              "  Available:\n"
              "    - Alpha (id: a) \u2014 fast\n"
              "    - b (id: b)\n"
              "    - ? (id: ?)\n");
    // Empty options drop the stable section. A null state prints Current as (none) with no
    // Available list, while no state at all prints the no-information line.
    EXPECT_EQ(render_models_text(agent, {}, json::value(nullptr)),
              "Agent: fake v1.0\n\nModels (unstable SessionModelState):\n  Current: (none)\n");
    EXPECT_EQ(render_models_text(agent, {}, std::nullopt),
              "Agent: fake v1.0\n\nNo model information available from this agent.\n");
}

// Config options pass through whole with their keys sorted. The unstable object holds only
// availableModels and currentModelId, so the extra "models" key is dropped and the missing list
// becomes null.
TEST(ModelsAnswer, JsonSortedAtEveryDepthWithTwoSpaces) {
    const AgentIdentity agent{"fake", "1.0"};
    EXPECT_EQ(render_models_json(agent, items(R"([{"zeta":1,"category":"model","configId":"m"}])"),
                                 parse(R"({"models":"x","currentModelId":"a"})")),
              "{\n"
              "  \"agent\": {\n"
              "    \"name\": \"fake\",\n"
              "    \"version\": \"1.0\"\n"
              "  },\n"
              "  \"stable\": {\n"
              "    \"configOptions\": [\n"
              "      {\n"
              "        \"category\": \"model\",\n"
              "        \"configId\": \"m\",\n"
              "        \"zeta\": 1\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"unstable\": {\n"
              "    \"availableModels\": null,\n"
              "    \"currentModelId\": \"a\"\n"
              "  }\n"
              "}\n");
    // With no state, unstable is null; no options still give an empty configOptions array.
    EXPECT_EQ(render_models_json(agent, {}, std::nullopt),
              "{\n  \"agent\": {\n    \"name\": \"fake\",\n    \"version\": \"1.0\"\n  },\n"
              "  \"stable\": {\n    \"configOptions\": []\n  },\n  \"unstable\": null\n}\n");
    // Null models: both members are null.
    EXPECT_NE(render_models_json(agent, {}, json::value(nullptr))
                  .find("\"unstable\": {\n    \"availableModels\": null,\n    \"currentModelId\": null\n  }"),
              std::string::npos);
}

TEST(AuthMethodsAnswer, TabSeparatedLinesOrNone) {
    // A missing name falls back to the id, and a non-string id becomes unknown ("5" is never
    // printed).
    EXPECT_EQ(render_auth_methods_text(items(R"([{"id":"oauth","name":"Sign in"},{"id":"key"},{"id":5,"name":"Five"}])")),
              "oauth\tSign in\nkey\tkey\nunknown\tFive\n");
    EXPECT_EQ(render_auth_methods_text({}), "No auth methods advertised.\n");
    EXPECT_EQ(render_auth_methods_json(items(R"([{"name":"n","id":"i"}])")),
              "{\n  \"methods\": [\n    {\n      \"id\": \"i\",\n      \"name\": \"n\"\n    }\n  ]\n}\n");
}

// The built harness as each subcommand, against the fake agent.
class SubcommandProcess : public ::testing::Test {
protected:
    TempDir dir;
    std::string log_path = (dir.path() / "agent.log").string();

    zorv::testing::Outcome run(std::vector<std::string> args, std::string_view scenario,
                               const std::string& agent = kFakeAgent) {
        // The environment is reduced to a fixed PATH, a HOME inside the temp folder, and the fake
        // agent's scenario and log paths.
        zorv::testing::Env env{{"PATH", "/usr/bin:/bin"},
                               {"HOME", dir.path().string()},
                               {"FAKE_ACP_SCENARIO", dir.file("scenario.json", scenario)},
                               {"FAKE_ACP_LOG", log_path}};
        // The option goes right after the subcommand name, e.g. {"models", "--json"} becomes
        // models --agent-command <agent> --json.
        args.insert(args.begin() + 1, {"--agent-command", agent});
        ProcessDriver harness(kHarnessProgram, env, args);
        return harness.finish(std::chrono::seconds(60));
    }
    // One agent and its grandchild each log a start or grandchild event, so a full run records two
    // pids.
    std::vector<pid_t> agent_pids() const {
        std::vector<pid_t> out;
        for (const auto& r : read_log(log_path))
            if (r.at("event") == "start" || r.at("event") == "grandchild")
                out.push_back(static_cast<pid_t>(r.at("pid").to_number<std::int64_t>()));
        return out;
    }
};

// agentInfo's name "ignored" shows serverInfo winning. The thought_level option group is not
// printed in either answer below, only the model group.
constexpr std::string_view kModelsAgent = R"({"grandchild": {"seconds": 300},
    "initialize": {"result": {"protocolVersion": 1, "serverInfo": {"name": "Srv", "version": "3"},
                              "agentInfo": {"name": "ignored", "version": "0"}}},
    "methods": {"session/new": {"result": {"sessionId": "s1",
        "configOptions": [{"configId": "model", "category": "model", "options": [{"value": "a", "displayName": "Alpha"}]},
                          {"configId": "effort", "category": "thought_level", "options": []}],
        "models": {"currentModelId": "a", "availableModels": [{"modelId": "a", "name": "Alpha", "description": "quick"}]}}}}})";

TEST_F(SubcommandProcess, AnswersOnStandardOutputAndStopsTheAgent) {
    struct Case {
        std::vector<std::string> args;
        std::string_view scenario;
        std::string out;
    };
    // Without a scripted initialize result, the fake agent's own identity is printed. An auth
    // method with a number id and no name prints unknown twice, its name falling back to the
    // already-unknown id. A successful authenticate prints nothing.
    const Case cases[] = {
        {{"models"}, kModelsAgent,
         "Agent: Srv v3\n\nModels (stable configOptions):\n  model (configId: model)\n    - Alpha (value: a)\n"
         "Models (unstable SessionModelState):\n  Current: a\n  Available:\n    - Alpha (id: a) \u2014 quick\n"},
        {{"models", "--json"}, kModelsAgent,
         "{\n  \"agent\": {\n    \"name\": \"Srv\",\n    \"version\": \"3\"\n  },\n  \"stable\": {\n"
         "    \"configOptions\": [\n      {\n        \"category\": \"model\",\n        \"configId\": \"model\",\n"
         "        \"options\": [\n          {\n            \"displayName\": \"Alpha\",\n            \"value\": \"a\"\n"
         "          }\n        ]\n      }\n    ]\n  },\n  \"unstable\": {\n    \"availableModels\": [\n      {\n"
         "        \"description\": \"quick\",\n        \"modelId\": \"a\",\n        \"name\": \"Alpha\"\n      }\n"
         "    ],\n    \"currentModelId\": \"a\"\n  }\n}\n"},
        {{"models"}, R"({"grandchild": {"seconds": 300}, "methods": {"session/new": {"result": {"sessionId": "s", "models": null}}}})",
         "Agent: fake-acp-agent v0.0.1\n\nModels (unstable SessionModelState):\n  Current: (none)\n"},
        {{"auth-methods"},
         R"({"grandchild": {"seconds": 300}, "initialize": {"result": {"authMethods": [{"id": "oauth", "name": "Sign in"}, {"id": 3}]}}})",
         "oauth\tSign in\nunknown\tunknown\n"},
        {{"auth-methods", "--json"}, R"({"grandchild": {"seconds": 300}, "initialize": {"result": {}}})",
         "{\n  \"methods\": []\n}\n"},
        {{"authenticate", "--method-id", "oauth"},
         R"({"grandchild": {"seconds": 300}, "initialize": {"result": {"authMethods": [{"id": "oauth"}]}}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // The log is removed so each case counts only its own agent and grandchild.
        std::filesystem::remove(log_path);
        auto outcome = run(c.args, c.scenario);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
        const auto pids = agent_pids();
        EXPECT_EQ(pids.size(), 2u);
        EXPECT_TRUE(ProcessDriver::all_gone_within(pids)) << "an agent process outlived the subcommand";
    }
}

TEST_F(SubcommandProcess, ErrorLinesEndWithOne) {
    struct Case {
        std::vector<std::string> args;
        std::string_view scenario;
        std::string err;
    };
    constexpr std::string_view kOauth =
        R"({"grandchild": {"seconds": 300}, "initialize": {"result": {"authMethods": [{"id": "oauth"}, {"id": 7}]}}})";
    // Method ids match exactly: "OAuth" misses "oauth", and "7" misses the number id 7.
    const Case cases[] = {
        {{"authenticate", "--method-id", "OAuth"}, kOauth, "error: auth method 'OAuth' is not advertised by this adapter\n"},
        {{"authenticate", "--method-id", "7"}, kOauth, "error: auth method '7' is not advertised by this adapter\n"},
        {{"authenticate", "--method-id", "oauth"},
         R"({"grandchild": {"seconds": 300}, "initialize": {"result": {"authMethods": [{"id": "oauth"}]}},
             "methods": {"authenticate": {"error": {"code": -32000, "message": "denied"}}}})",
         "error: authenticate failed: "},
        {{"auth-methods"}, R"({"grandchild": {"seconds": 300}, "initialize": {"error": {"code": 1, "message": "no"}}})",
         "error: agent initialize failed: "},
        {{"models"}, R"({"grandchild": {"seconds": 300}, "methods": {"session/new": {"exit": 3}}})",
         "error: agent communication failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::filesystem::remove(log_path);
        auto outcome = run(c.args, c.scenario);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(outcome.err.starts_with(c.err)) << outcome.err;
        // Each failure must print a single line, so a second line fails the case.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_TRUE(ProcessDriver::all_gone_within(agent_pids()));
    }
    // The agent cannot be spawned, so no pid is logged and only the exit code and error line are
    // checked.
    auto spawn_failure = run({"auth-methods"}, "{}", "/nonexistent/agent");
    EXPECT_EQ(spawn_failure.exit_code, 1);
    EXPECT_TRUE(spawn_failure.err.starts_with("error: failed to spawn agent: ")) << spawn_failure.err;
}

// In this process, on a clock the test moves: the limits, and an answer that cannot be written.
class SubcommandLimits : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    TempDir dir;
    std::string log_path = (dir.path() / "agent.log").string();
    CapturedFd out{dir, "out"}, err{dir, "err"};

    // The subcommands spawn the fake agent from this process, which inherits the environment, so
    // the log path goes in through it; TearDown unsets both variables for later tests.
    void SetUp() override { ::setenv("FAKE_ACP_LOG", log_path.c_str(), 1); }
    void TearDown() override {
        ::unsetenv("FAKE_ACP_SCENARIO");
        ::unsetenv("FAKE_ACP_LOG");
    }

    SubcommandIo io(int stdout_fd = -1) {
        SubcommandIo s;
        s.clock = &clock;
        s.stdout_fd = stdout_fd >= 0 ? stdout_fd : out.fd();
        s.stderr_fd = err.fd();
        // Throwing instead of exiting keeps the test process alive; the code comes back as the
        // message "exit N".
        s.end_process = [](int code) { throw std::runtime_error("exit " + std::to_string(code)); };
        return s;
    }
    std::vector<pid_t> agent_pids() const {
        std::vector<pid_t> pids;
        for (const auto& r : read_log(log_path))
            if (r.at("event") == "start" || r.at("event") == "grandchild")
                pids.push_back(static_cast<pid_t>(r.at("pid").to_number<std::int64_t>()));
        return pids;
    }
    void wait_agent() const {
        // Two pids, the agent and its grandchild, show the agent is fully up.
        ASSERT_TRUE(eventually([&] { return agent_pids().size() == 2; }, 30s));
    }
};

using Subcommand = asio::awaitable<pf::Result<void>> (*)(std::vector<std::string>, SubcommandIo);

TEST_F(SubcommandLimits, AnAgentThatNeverAnswersIsStoppedAtTheLimit) {
    struct Case {
        Subcommand run;
        std::string_view scenario;
        std::vector<std::string> extra;
        std::chrono::seconds limit;
        std::string line;
    };
    constexpr std::string_view kSilentInit = R"({"grandchild": {"seconds": 300}, "initialize": {"silent": true}})";
    // Models and auth-methods report a generic 30 s timeout, while authenticate names its
    // initialize step and allows 600 s for the authenticate request itself.
    const Case cases[] = {
        {run_models_subcommand, kSilentInit, {}, 30s, "error: agent timed out (30s)\n"},
        {run_auth_methods_subcommand, kSilentInit, {}, 30s, "error: agent timed out (30s)\n"},
        {run_authenticate_subcommand, kSilentInit, {"--method-id", "oauth"}, 30s,
         "error: agent initialize timed out (30s)\n"},
        {run_authenticate_subcommand,
         R"({"grandchild": {"seconds": 300}, "initialize": {"result": {"authMethods": [{"id": "oauth"}]}},
             "methods": {"authenticate": {"silent": true}}})",
         {"--method-id", "oauth"}, 600s, "error: authenticate timed out (600s)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The old log is removed, and the err file is truncated and rewound, so err.text() holds
        // only this case's line.
        std::filesystem::remove(log_path);
        ::ftruncate(err.fd(), 0);
        ::lseek(err.fd(), 0, SEEK_SET);
        ::setenv("FAKE_ACP_SCENARIO", dir.file("scenario.json", c.scenario).c_str(), 1);
        std::vector<std::string> args{"zorv_acp", "--agent-command", kFakeAgent};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto task = pf::spawn(rt.executor(), c.run(args, io()));
        wait_agent();
        // The limit's timer and the request's own are armed once the request is out.
        const std::size_t requests = c.limit == 600s ? 2 : 1;
        ASSERT_TRUE(eventually([&] { return received_lines(log_path).size() >= requests && clock.pending_timers() >= 2; },
                               30s));
        // Advancing by limit minus one, e.g. 29 s of 30 s, must leave the task running; the last
        // second then reaches the limit exactly.
        clock.advance(c.limit - 1s);
        EXPECT_FALSE(task.finished());
        clock.advance(1s);
        auto r = task.join_blocking();
        // The subcommand ended through end_process, whose throw surfaces as the task's error.
        ASSERT_FALSE(r.has_value()) << "the subcommand did not end the process";
        EXPECT_EQ(pf::exception_message(r.error()), "exit 1");
        EXPECT_EQ(err.text(), c.line);
        EXPECT_TRUE(ProcessDriver::all_gone_within(agent_pids()));
    }
}

TEST_F(SubcommandLimits, AnAnswerThatCannotBeWrittenIsReturnedAndTheAgentGoes) {
    ::setenv("FAKE_ACP_SCENARIO", dir.file("scenario.json", kModelsAgent).c_str(), 1);
    int pipe_fds[2];
    // O_CLOEXEC keeps the spawned agent from inheriting the write end.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    // With SIGPIPE ignored, writing to the pipe with no reader fails with an error instead of
    // killing the test process.
    pf::ignore_sigpipe();
    std::vector<std::string> args{"zorv_acp", "--agent-command", kFakeAgent, "--json"};
    // The write failure comes back as an error result, without end_process being called.
    auto r = run(rt, run_models_subcommand(args, io(pipe_fds[1])));
    ::close(pipe_fds[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("writing the answer failed: ")) << r.error().message;
    const auto pids = agent_pids();
    // The agent was started and released, so both of its pids must be gone.
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_TRUE(ProcessDriver::all_gone_within(pids)) << "the released agent's group outlived it";
}

}  // namespace
}  // namespace zorv::acp
