// The example task carried through both programs as real processes: the fake relay and the fake
// model provider (programs, on loopback), `zorv_acp run` with `zorv_agent` as its agent, an MCP
// server under the agent. What the run printed, what reached the model, and that no process of the
// run outlives it.
#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/testing/process_driver.hpp>

#include <csignal>
#include <fstream>
#include <sstream>

namespace zorv::acp {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using zorv::testing::Env;
using zorv::testing::ProcessDriver;
using zorv::testing::ServingFake;

const std::string kBuild = ZORV_BINARY_DIR;
const fs::path kExamples = fs::path(ZORV_SOURCE_DIR) / "examples";
const std::string kHarness = kBuild + "/crates/zorv-acp/zorv_acp";
const std::string kAgent = kBuild + "/crates/zorv-agent/zorv_agent";
const std::string kFakeRelay = kBuild + "/testing/fake-relay/fake_relay";
const std::string kFakeProvider = kBuild + "/testing/fake-provider/fake_provider";
const std::string kFakeMcp = kBuild + "/testing/fake-mcp-server/fake_mcp_server";
const std::string kTask = (kExamples / "lighthouse-task.json").string();
// The line of the example's file that only the tool can have shown the model.
const std::string kFact = "The lamp at Skerry Point was first lit on the 9th of November 1871";
const std::string kCompleted =
    R"({"version":1,"taskId":"example-keepers-log","status":"completed","stopReason":"end_turn"})"
    "\n";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}


// Live processes whose working directory is `dir`: every process of a run has the task's.
std::vector<pid_t> processes_in(const fs::path& dir) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto cwd = fs::read_symlink(entry.path() / "cwd", ec);
        if (ec || cwd != dir) continue;
        const pid_t pid = std::stoi(name);
        if (process_alive(pid)) found.push_back(pid);
    }
    return found;
}

bool nothing_left_in(const fs::path& dir) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!processes_in(dir).empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        ::usleep(20'000);
    }
    return true;
}

// The agent's text as the harness logged it, one piece a line.
std::string reply_in(const std::string& log) {
    constexpr std::string_view kMark = " INFO acp::stream: ";
    std::string reply;
    for (const auto& line : lines_of(log))
        if (auto at = line.find(kMark); at != std::string::npos) reply += line.substr(at + kMark.size());
    return reply;
}

class RunEndToEnd : public ::testing::Test {
protected:
    TempDir dir;
    fs::path work = dir.path() / "lighthouse";
    std::string requests = (dir.path() / "requests.jsonl").string();
    ServingFake relay{kFakeRelay, {}};

    void SetUp() override {
        fs::copy(kExamples / "lighthouse", work, fs::copy_options::recursive);
        work = fs::canonical(work);
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "tmp");
    }

    // The example's answers, as its script holds them.
    std::vector<json::object> example_answers() const {
        std::vector<json::object> out;
        for (const auto& line : lines_of(read_file(kExamples / "lighthouse-provider.jsonl")))
            if (auto v = json::parse(line)) out.push_back(v->as_object());
        return out;
    }
    std::string script(const std::vector<json::object>& answers) const {
        std::string text;
        for (const auto& a : answers) text += json::write_compact(a) + "\n";
        return dir.file("provider.jsonl", text);
    }

    Env env(const std::string& provider_url, const std::string& more_log) const {
        return Env{{"PATH", "/usr/bin:/bin"},
                   {"HOME", (dir.path() / "home").string()},
                   {"TMPDIR", (dir.path() / "tmp").string()},
                   {"ZORV_PRIVATE_KEY", kKey1},
                   {"ZORV_AGENT_PROVIDER", "anthropic"},
                   {"ANTHROPIC_API_KEY", "test-key"},
                   {"ANTHROPIC_MODEL", "example-model"},
                   {"ANTHROPIC_BASE_URL", provider_url},
                   {"ZORV_LOG", "zorv_acp=info,acp::stream=info,acp::usage=debug,acp::permission=info," + more_log},
                   {"NO_COLOR", "1"}};
    }
    // `zorv_acp run` of the example task, started in the task's working directory. Its standard
    // error goes to a file, so that a process it leaves behind cannot hold the driver's pipe open.
    std::unique_ptr<ProcessDriver> start_run(const std::string& provider_url, std::vector<std::string> more = {},
                                             const std::string& more_log = "acp::tool=info") const {
        std::vector<std::string> args{"-c",   "cd \"$0\" && exec \"$@\" 2>\"$ZORV_TEST_STDERR\"",
                                      work.string(), kHarness, "run", "--task", kTask, "--agent-command", kAgent,
                                      "--relay-url", relay.url};
        args.insert(args.end(), more.begin(), more.end());
        Env e = env(provider_url, more_log);
        e["ZORV_TEST_STDERR"] = stderr_file();
        return std::make_unique<ProcessDriver>("/bin/sh", e, std::move(args));
    }
    std::string stderr_file() const { return (dir.path() / "harness.err").string(); }
    zorv::testing::Outcome finish(ProcessDriver& run) const {
        auto out = run.finish(std::chrono::seconds(60));
        out.err += read_file(stderr_file());
        return out;
    }
    std::vector<json::value> recorded() const { return read_log(requests); }
};

// The model reads the file through the built-in `load_skill` and calls an MCP tool, which the agent
// asks the harness's permission for; the reply quotes the file and the usage reaches the harness.
// The MCP server leaves a child of its own group running, which goes with the agent's tree.
TEST_F(RunEndToEnd, TheTaskCompletesWithAReplyFromTheFile) {
    auto answers = example_answers();
    ASSERT_EQ(answers.size(), 2u);
    answers[0]["json"].as_object()["content"].as_array().push_back(json::object{
        {"type", "tool_use"}, {"id", "toolu_echo"}, {"name", "fake_mcp_server__echo"}, {"input", {{"said", "hello"}}}});
    ServingFake provider(kFakeProvider, {"--script", script(answers), "--record", requests});

    fs::create_directories(dir.path() / "bin");
    const fs::path mcp = dir.file("bin/fake_mcp_server", "#!/bin/sh\nexec " + kFakeMcp + " --grandchild\n");
    fs::permissions(mcp, fs::perms::owner_all);

    auto run = start_run(provider.url, {"--mcp-command", mcp.string()});
    auto out = finish(*run);
    EXPECT_EQ(out.out, kCompleted) << out.err;
    EXPECT_EQ(out.exit_code, 0);

    const std::string reply = reply_in(out.err);
    EXPECT_NE(reply.find(kFact), std::string::npos) << reply;

    // The fact reached the model only as the tool's result, beside the MCP tool's.
    const auto reqs = recorded();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string first(reqs[0].at("body").as_string()), second(reqs[1].at("body").as_string());
    EXPECT_EQ(first.find(kFact), std::string::npos);
    EXPECT_NE(first.find("\"load_skill\""), std::string::npos);
    auto body = json::parse(second);
    ASSERT_TRUE(body);
    const auto& messages = body->at("messages").as_array();
    ASSERT_FALSE(messages.empty());
    std::map<std::string, std::string> results;
    for (const auto& part : messages.back().at("content").as_array())
        if (part.at("type") == "tool_result") results[std::string(part.at("tool_use_id").as_string())] = json::write_compact(part);
    ASSERT_EQ(results.size(), 2u) << second;
    EXPECT_NE(results["toolu_example_1"].find(kFact), std::string::npos) << results["toolu_example_1"];
    EXPECT_NE(results["toolu_echo"].find("hello"), std::string::npos) << results["toolu_echo"];

    EXPECT_NE(out.err.find("auto-approving permission id=\"perm-"), std::string::npos) << out.err;
    // Both rounds' figures, summed by the agent, as the harness received them.
    EXPECT_NE(out.err.find("wenlo usage update"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("input=\"2712\" output=\"109\""), std::string::npos) << out.err;

    EXPECT_TRUE(nothing_left_in(work));
}

TEST_F(RunEndToEnd, AnAgentKilledInTheMiddleOfItsTurnFailsTheRun) {
    auto answers = example_answers();
    answers[0]["delay_ms"] = 120'000;  // the model's first answer never comes in time
    ServingFake provider(kFakeProvider, {"--script", script(answers), "--record", requests});

    auto run = start_run(provider.url, {"--mcp-command", kFakeMcp});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (recorded().empty() && std::chrono::steady_clock::now() < until) ::usleep(10'000);
    ASSERT_EQ(recorded().size(), 1u) << read_file(stderr_file());

    pid_t agent = -1;
    for (pid_t pid : processes_in(work)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(kAgent)) agent = pid;
    }
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);

    auto out = finish(*run);
    EXPECT_EQ(out.out, R"({"version":1,"taskId":"example-keepers-log","status":"failed","error":"agent_execution_failed"})"
                       "\n")
        << out.err;
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(nothing_left_in(work));
}

// The provider fails at each step of the exchange in turn (a step is an answer's head or its body):
// every run ends with one record; a failed head is retried and the run still quotes the file; a cut
// body fails the run, and the agent's answer to the harness names the provider's failure.
TEST_F(RunEndToEnd, AProviderFailingAtAnyStepEndsTheRunWithOneRecord) {
    const std::string provider_script = script(example_answers());
    struct Case {
        std::string fail_at;
        bool completes;
    };
    const Case cases[] = {{"1:drop", true}, {"2:drop", false}, {"3:drop", true}, {"4:drop", false}, {"1:503", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_at);
        fs::remove(requests);
        ServingFake provider(kFakeProvider, {"--script", provider_script, "--record", requests, "--fail-at", c.fail_at});
        auto run = start_run(provider.url, {}, "acp::wire=debug");
        auto out = finish(*run);
        if (c.completes) {
            EXPECT_EQ(out.out, kCompleted) << out.err;
            EXPECT_EQ(out.exit_code, 0);
            EXPECT_NE(reply_in(out.err).find(kFact), std::string::npos);
            EXPECT_NE(out.err.find("retrying"), std::string::npos);
        } else {
            EXPECT_EQ(out.out, R"({"version":1,"taskId":"example-keepers-log","status":"failed","error":"agent_execution_failed"})"
                               "\n");
            EXPECT_EQ(out.exit_code, 1);
            EXPECT_NE(out.err.find(R"("error":{"code":-32000,"message":"llm: )"), std::string::npos) << out.err;
        }
        EXPECT_TRUE(nothing_left_in(work));
    }
}

}  // namespace
}  // namespace zorv::acp
