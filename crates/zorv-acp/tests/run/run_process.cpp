// `zorv_acp run` as a real process with the fake agent as its agent over real pipes: the result
// line byte for byte and the exit code of every ending, interrupts, and what the agent was given.
#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/process_driver.hpp>

#include <algorithm>
#include <fcntl.h>
#include <csignal>
#include <map>
#include <fstream>
#include <sstream>

namespace zorv::acp {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using zorv::testing::ProcessDriver;
using zorv::testing::Stdin;
using Env = zorv::testing::Env;

// Path of the built harness binary; every ProcessDriver and exec_harness in this file runs this
// one executable.
const std::string kRunProcessHarness = std::string(ZORV_BINARY_DIR) + "/crates/zorv-acp/zorv_acp";
// A well-formed 64-character key that differs from kPub1, used as a task's agentPubkey to make the
// identity check fail.
const std::string kOtherKey(64, 'b');

// Builds the task text by plain concatenation with no escaping, so callers pass JSON-escaped text
// (the "a\\tb" case reaches the file as a\tb) and max_ms is written unquoted as a number. With the
// defaults it yields {"version":1,"taskId":"t-1",...,"maxDurationMs":60000}; the '1' of the
// version sits at index 11, which the invalid-input cases replace.
std::string task_json(std::string_view task_id = "t-1", std::string_view pubkey = kPub1,
                      std::string_view prompt = "do the thing", std::string_view max_ms = "60000") {
    std::ostringstream s;
    s << R"({"version":1,"taskId":")" << task_id << R"(","agentPubkey":")" << pubkey << R"(","prompt":")" << prompt
      << R"(","maxDurationMs":)" << max_ms << "}";
    return s.str();
}

// The exact result line the harness must print. An empty task_id becomes JSON null, and tail is
// spliced in before the closing brace: record("t-1","failed",R"(,"error":"x")") gives
// {"version":1,"taskId":"t-1","status":"failed","error":"x"} followed by a newline.
std::string record(std::string_view task_id, std::string_view status, std::string_view tail = "") {
    std::string id = task_id.empty() ? "null" : "\"" + std::string(task_id) + "\"";
    return R"({"version":1,"taskId":)" + id + R"(,"status":")" + std::string(status) + "\"" + std::string(tail) + "}\n";
}

// Whether SIGINT no longer ends the process by default: caught, or held for a reader.
bool handles_sigint(pid_t pid) {
    // Reads the Linux status file of the process; if the process is gone the stream is empty and
    // the answer is false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool handled = false;
    // SigCgt and SigBlk are hex masks in which bit n-1 stands for signal n, so 0x2 tests SIGINT
    // (2). "SigCgt:" and "SigBlk:" are both 7 characters, which is why the number is parsed from
    // offset 7.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:") || line.starts_with("SigBlk:"))
            handled = handled || (std::stoull(line.substr(7), nullptr, 16) & 0x2) != 0;
    return handled;
}

// Whether `signal` waits in the process's shared pending set, sent and not yet taken by anyone.
bool signal_pending(pid_t pid, int signal) {
    // ShdPnd is the process-wide pending mask, not one thread's. For SIGTERM (15), bit 14 is
    // tested.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    return false;
}

// In a forked child: becomes the harness with `args` and exactly the environment `env`.
void exec_harness(std::vector<std::string> args, const Env& env) {
    // args is taken by value and the strings stay alive until execve, so the raw pointers in av
    // and envp remain valid. The child gets only the entries of env and inherits nothing from the
    // test's environment.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv[0] is the harness path and the caller's arguments follow, so {"run","--task",...}
    // reaches the harness as its subcommand.
    args.insert(args.begin(), kRunProcessHarness);
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    ::execve(kRunProcessHarness.c_str(), av.data(), envp.data());
    ::_exit(127);
}

// Each test gets a fresh temporary directory that holds the agent log, the scenario, the task file
// and the TMPDIR where the harness makes its zorv-acp-git- helper folders.
class RunProcess : public ::testing::Test {
protected:
    // dir must stay declared first, because log_path and tmp are initialised from it in
    // declaration order.
    TempDir dir;
    std::string log_path = (dir.path() / "agent.log").string();
    fs::path tmp = dir.path() / "tmp";

    void SetUp() override { fs::create_directories(tmp); }

    // Writes the scenario the fake agent reads to scenario.json and points the fake agent's log at
    // log_path; entries in extra are added last, so they override the base variables (for example
    // a different FAKE_ACP_LOG).
    Env env(std::string_view scenario = "{}", Vars extra = {}) {
        Env e{{"PATH", "/usr/bin:/bin"},
              {"HOME", dir.path().string()},
              {"TMPDIR", tmp.string()},
              {"ZORV_PRIVATE_KEY", kKey1},
              {"FAKE_ACP_SCENARIO", dir.file("scenario.json", scenario)},
              {"FAKE_ACP_LOG", log_path}};
        // Later keys win, so a test can replace any of the base variables.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // The usual harness arguments. More options go after --agent-command, and the agent defaults
    // to the fake agent.
    std::vector<std::string> args(std::string task, std::vector<std::string> more = {},
                                  std::string agent = kFakeAgent) {
        std::vector<std::string> a{"run", "--task", std::move(task), "--agent-command", std::move(agent)};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Every call rewrites the same task.json, so each case sees only its own task text.
    std::string task_file(const std::string& text) const { return dir.file("task.json", text); }
    std::vector<std::string> received() const { return received_lines(log_path); }
    // Matches the literal "method":"<name>" substring in the lines the fake agent received, so it
    // is true as soon as any one message with that method was logged.
    bool agent_heard(std::string_view method) const {
        for (const auto& l : received())
            if (l.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) return true;
        return false;
    }
    // Polls every 5 ms for up to 60 s, then checks once more, so a condition that turns true at
    // the deadline still passes.
    void wait_until(const std::function<bool()>& ready) const {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!ready() && std::chrono::steady_clock::now() < until) ::usleep(5000);
        ASSERT_TRUE(ready());
    }
    bool helper_dirs_left() const { return !helper_dirs().empty(); }
    // Only names starting with zorv-acp-git- count; other files in tmp are ignored.
    std::vector<fs::path> helper_dirs() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().starts_with("zorv-acp-git-")) out.push_back(e.path());
        return out;
    }
    // The pids the fake agent logged under `event`.
    std::vector<pid_t> logged_pids(std::string_view event) const {
        // Each log record must carry "event" and, when it matches, a numeric "pid"; records of
        // other events are skipped.
        std::vector<pid_t> out;
        for (const auto& r : read_log(log_path))
            if (r.at("event").as_string() == event) out.push_back(static_cast<pid_t>(r.at("pid").to_number<std::int64_t>()));
        return out;
    }
    // The harness with its standard error in a file, so that a process it leaves behind cannot hold
    // the driver's pipe open; `before_exec` runs in the child first.
    std::unique_ptr<ProcessDriver> start_logged(const Env& e, std::vector<std::string> argv,
                                                std::function<void()> before_exec = {}) const {
        // The lambda captures by copy, so err, argv, e and before_exec are still valid in the
        // forked child after this function returns.
        const std::string err = (dir.path() / "harness.err").string();
        return std::make_unique<ProcessDriver>([=] {
            // Opened in append mode so repeated starts add to the same file. If it cannot be
            // opened or placed on descriptor 2, the child exits with 97 before the harness runs.
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(97);
            // Runs after stderr is redirected and before execve, so changes to the signal mask,
            // signal dispositions or working directory made here carry into the harness.
            if (before_exec) before_exec();
            exec_harness(argv, e);
        });
    }
    // Returns an empty string when no harness.err exists yet.
    std::string harness_err() const {
        std::ifstream in(dir.path() / "harness.err", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Each way a run can end, with the exact result line and exit code: completed runs exit 0,
// cancelled and failed runs exit 1, and a deadline exits 124.
TEST_F(RunProcess, EveryEndingHasItsRecordAndCode) {
    struct Case {
        std::string name;
        std::string scenario;
        std::vector<std::string> options;
        std::string max_ms;
        std::string expected;
        int code;
        // Defaults to the fake agent. Only the spawn case replaces it with a path that does not
        // exist.
        std::string agent = kFakeAgent;
    };
    const Case cases[] = {
        {"end_turn", "{}", {}, "60000", record("t-1", "completed", R"(,"stopReason":"end_turn")"), 0},
        {"max_tokens", R"({"prompts":[{"stopReason":"max_tokens"}]})", {}, "60000",
         record("t-1", "completed", R"(,"stopReason":"max_tokens")"), 0},
        {"agent cancelled", R"({"prompts":[{"stopReason":"cancelled"}]})", {}, "60000", record("t-1", "cancelled"), 1},
        {"deadline", R"({"prompts":[{"hold":true}]})", {}, "1500", record("t-1", "timed_out"), 124},
        {"spawn", "{}", {}, "60000", record("t-1", "failed", R"(,"error":"agent_spawn_failed")"), 1,
         "/nonexistent/agent"},
        {"initialize", R"({"initialize":{"error":{"code":-32603,"message":"no"}}})", {}, "60000",
         record("t-1", "failed", R"(,"error":"agent_initialize_failed")"), 1},
        {"idle", R"({"prompts":[{"silent":true}]})", {"--idle-timeout", "1"}, "60000",
         record("t-1", "failed", R"(,"error":"agent_idle_timeout")"), 1},
        {"session/new", R"({"methods":{"session/new":{"error":{"code":-32000,"message":"no"}}}})", {}, "60000",
         record("t-1", "failed", R"(,"error":"agent_execution_failed")"), 1},
    };
    // The log is removed first, so agent_heard sees only this case's messages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_path);
        // The deadline case uses maxDurationMs 1500 against a prompt that never answers, so the
        // run must time out well within the 30 s wait.
        ProcessDriver run(kRunProcessHarness, env(c.scenario), args(task_file(task_json("t-1", kPub1, "go", c.max_ms)), c.options, c.agent));
        auto out = run.finish(30s);
        EXPECT_EQ(out.out, c.expected) << out.err;
        EXPECT_EQ(out.exit_code, c.code);
        // Every ending, failures included, must remove the helper folder.
        EXPECT_FALSE(helper_dirs_left());
        if (c.name == "deadline") {
            // The agent was told to cancel before it was killed.
            EXPECT_TRUE(agent_heard("session/cancel"));
        }
    }
}

// Token mode: the principal comes from the relay, the agent gets the token broker's address and a
// secret of its own (never the token), and a token the relay refuses ends the run at once with 78,
// before any record.
TEST_F(RunProcess, TokenModeGivesTheAgentTheBrokerAndARefusedTokenEndsWith78) {
    // The fake relay accepts only the token zbt_run and reports kPub1 as its principal, which
    // matches the task's agentPubkey.
    zorv::testing::FakeRelayOptions options;
    options.auth = zorv::testing::RelayAuth::Token;
    options.tokens = {"zbt_run"};
    options.principal = kPub1;
    auto relay = zorv::testing::FakeRelay::start(options);
    // Swaps the private key for a bot token, so the harness has no key of its own and must learn
    // its principal from the relay.
    auto token_env = [&](std::string token) {
        auto e = env();
        e.erase("ZORV_PRIVATE_KEY");
        e["ZORV_BOT_TOKEN"] = std::move(token);
        return e;
    };
    {
        ProcessDriver run(kRunProcessHarness, token_env("zbt_run"),
                          args(task_file(task_json("t-1", kPub1, "go")), {"--relay-url", relay->ws_url()}));
        auto out = run.finish(60s);
        EXPECT_EQ(out.out, record("t-1", "completed", R"(,"stopReason":"end_turn")")) << out.err;
        EXPECT_EQ(out.exit_code, 0);
        // The first log record is the fake agent's start, which holds the environment it was
        // given.
        const auto starts = read_log(log_path);
        ASSERT_FALSE(starts.empty());
        const auto& agent_env = starts.front().at("env").as_object();
        EXPECT_TRUE(agent_env.at("ZORV_TOKEN_BROKER_URL").as_string().starts_with("http://127.0.0.1:"));
        // The agent gets a secret of 64 characters and never ZORV_BOT_TOKEN.
        EXPECT_EQ(agent_env.at("ZORV_TOKEN_BROKER_SECRET").as_string().size(), 64u);
        EXPECT_FALSE(agent_env.contains("ZORV_BOT_TOKEN"));
        // The harness asked the relay who the token belongs to before anything else went over
        // HTTP.
        EXPECT_EQ(relay->http_requests().at(0).target, "/auth/me");
    }
    // Clears the first run's log, so the emptiness check below proves no agent started for the
    // refused token.
    std::filesystem::remove(log_path);
    {
        ProcessDriver run(kRunProcessHarness, token_env("zbt_refused"),
                          args(task_file(task_json("t-1", kPub1, "go")), {"--relay-url", relay->ws_url()}));
        auto out = run.finish(60s);
        // A refused token ends the run with 78, prints nothing on stdout and starts no agent.
        EXPECT_EQ(out.exit_code, 78) << out.err;
        EXPECT_EQ(out.out, "");
        EXPECT_NE(out.err.find("bot token is no longer usable (GET /auth/me rejected the bot token: HTTP 401 invalid_token); "
                               "exiting for Desktop to reissue it"),
                  std::string::npos)
            << out.err;
        EXPECT_TRUE(read_log(log_path).empty());
    }
}

// The agent fails at each step of a whole run in turn: the run always ends in time with exactly
// one record whose exit code matches its status, and leaves no helper directory behind.
TEST_F(RunProcess, AnAgentFailingAtAnyStepEndsTheRunWithOneRecord) {
    // The exit code each status must carry. A status not listed here fails the ASSERT below.
    const std::map<std::string, int> code_of = {{"completed", 0}, {"cancelled", 1}, {"failed", 1}, {"timed_out", 124}};
    // 3 actions × 10 steps = 30 runs. The 5000 ms limit and 2 s idle timeout make a stuck run end
    // well inside the 30 s wait.
    for (const char* action : {"exit", "close_stdout", "garbage"}) {
        for (int step = 1; step <= 10; ++step) {
            SCOPED_TRACE(std::string(action) + " at step " + std::to_string(step));
            const auto scenario = R"({"failAt":{"step":)" + std::to_string(step) + R"(,"action":")" + action + R"("}})";
            ProcessDriver run(kRunProcessHarness, env(scenario), args(task_file(task_json("t-1", kPub1, "go", "5000")), {"--idle-timeout", "2"}));
            auto out = run.finish(30s);
            // Exactly one newline on stdout means exactly one record.
            ASSERT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 1) << out.out << out.err;
            std::string status;
            for (const auto& [name, code] : code_of) {
                // A plain record ends with "}\n". Dropping those two characters and adding ","
                // gives the prefix of the same status with more fields: record("t-1","failed")
                // becomes ..."status":"failed", which also matches a record that goes on with
                // ,"error":...
                const auto plain = record("t-1", name);  // ends in "}\n"; a record with more fields goes on with ","
                if (out.out == plain || out.out.starts_with(plain.substr(0, plain.size() - 2) + ",")) status = name;
            }
            ASSERT_FALSE(status.empty()) << out.out;
            EXPECT_EQ(out.exit_code, code_of.at(status)) << out.out;
            EXPECT_FALSE(helper_dirs_left());
        }
    }
}

TEST_F(RunProcess, InvalidInputsAreRefusedWithCodeTwo) {
    // A valid task padded with spaces to exactly 1,048,576 bytes; the "too large" case adds one
    // more byte, making 1,048,577.
    const std::string pad_to = [] {
        std::string t = task_json();
        return t + std::string(1'048'576 - t.size(), ' ');
    }();
    struct Case {
        std::string name;
        std::string task_text;  // written to the task file
        std::string expected;
        // When given, these arguments are used as they stand, for cases the task file cannot
        // express.
        std::vector<std::string> argv = {};  // replaces the usual arguments when given
    };
    // 257 characters, one more than the longest taskId the cases expect to pass.
    const std::string id257(257, 'x');
    // In the invalid cases the task's id was not accepted, so the record carries a null taskId.
    // The exception is the identity mismatch, whose id is valid and is echoed back.
    const Case cases[] = {
        {"too large", pad_to + " ", record("", "invalid", R"(,"error":"task_too_large")")},
        {"duplicate key", R"({"version":1,"version":1,"taskId":"t","agentPubkey":")" + std::string(kPub1) +
                              R"(","prompt":"p","maxDurationMs":1})",
         record("", "invalid", R"(,"error":"invalid_task_json")")},
        {"extra key", task_json().insert(1, R"("foo":1,)"), record("", "invalid", R"(,"error":"invalid_task_json")")},
        {"version 256", std::string(task_json()).replace(11, 1, "256"), record("", "invalid", R"(,"error":"invalid_task_json")")},
        {"version text", std::string(task_json()).replace(11, 1, "\"1\""), record("", "invalid", R"(,"error":"invalid_task_json")")},
        {"version 2", std::string(task_json()).replace(11, 1, "2"), record("", "invalid", R"(,"error":"unsupported_task_version")")},
        {"taskId 257", task_json(id257), record("", "invalid", R"(,"error":"invalid_task_fields")")},
        {"taskId tab", task_json("a\\tb"), record("", "invalid", R"(,"error":"invalid_task_fields")")},
        {"taskId blank", task_json("   "), record("", "invalid", R"(,"error":"invalid_task_fields")")},
        {"upper pubkey", task_json("t", "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"),
         record("", "invalid", R"(,"error":"invalid_task_fields")")},
        {"zero duration", task_json("t", kPub1, "p", "0"), record("", "invalid", R"(,"error":"invalid_task_fields")")},
        {"other bot", task_json("mine", kOtherKey), record("mine", "invalid", R"(,"error":"agent_identity_mismatch")")},
        {"remote", "", record("", "invalid", R"(,"error":"remote_task_not_supported")"),
         {"run", "--task", "https://example.invalid/task.json"}},
        {"missing file", "", record("", "invalid", R"(,"error":"task_read_failed")"),
         {"run", "--task", "/nonexistent/dir:/task.json"}},
        {"no --task", "", record("", "invalid", R"(,"error":"invalid_arguments")"), {"run"}},
    };
    // Every refusal must exit 2 and must never start an agent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the task file even for cases whose argv ignores it.
        const std::string path = task_file(c.task_text);
        std::vector<std::string> argv = c.argv.empty() ? args(path) : c.argv;
        for (auto& a : argv)
            if (a == "TASK") a = path;
        ProcessDriver run(kRunProcessHarness, env(), argv);
        auto out = run.finish(30s);
        EXPECT_EQ(out.out, c.expected) << out.err;
        EXPECT_EQ(out.exit_code, 2);
        // When --task is missing, the harness's standard error must not contain the string --task.
        if (c.name == "no --task") {
            EXPECT_EQ(out.err.find("--task"), std::string::npos) << out.err;
        }
        // The fake agent creates its log when it starts, so a missing log proves no agent ran.
        EXPECT_FALSE(fs::exists(log_path)) << "an agent was started";
    }
    // Exactly 1,048,576 bytes are read and parsed.
    ProcessDriver run(kRunProcessHarness, env(), args(task_file(pad_to)));
    // A file of exactly the limit is accepted: the trailing spaces are whitespace after the JSON
    // object, and the task runs to completion.
    auto out = run.finish(30s);
    EXPECT_EQ(out.out, record("t-1", "completed", R"(,"stopReason":"end_turn")")) << out.err;
}

TEST_F(RunProcess, HelpPrintsNoRecord) {
    // --help exits 0 with usage text on stdout, and that text contains no result record.
    ProcessDriver run(kRunProcessHarness, env(), {"run", "--help"});
    auto out = run.finish(10s);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_NE(out.out.find("--task"), std::string::npos);
    EXPECT_EQ(out.out.find("\"status\""), std::string::npos);
}

TEST_F(RunProcess, TaskFromStandardInput) {
    // "-" makes the harness read the task from its standard input.
    ProcessDriver run(kRunProcessHarness, env(), args("-"));
    run.write_raw(task_json("stdin-task"));
    auto out = run.finish(30s);
    EXPECT_EQ(out.out, record("stdin-task", "completed", R"(,"stopReason":"end_turn")")) << out.err;
    EXPECT_EQ(out.exit_code, 0);
}

TEST_F(RunProcess, InterruptsEndTheRunAsCancelled) {
    {
        // With "-" and no input written, the harness is still reading its task when the signal
        // arrives.
        SCOPED_TRACE("SIGINT while standard input is held open");
        ProcessDriver run(kRunProcessHarness, env(), args("-"));
        // Waits until SIGINT is caught or blocked; a signal sent earlier would kill the process by
        // default and no record would be written.
        wait_until([&] { return handles_sigint(run.pid()); });
        ::kill(run.pid(), SIGINT);
        // read_line gives the line without its newline, so the record's last character is cut off
        // for the comparison.
        EXPECT_EQ(run.read_line(20s), record("", "cancelled").substr(0, record("", "cancelled").size() - 1));
        // 130 = 128 + 2, the shell's code for a death by SIGINT; SIGTERM gives 143 and SIGHUP
        // gives 129 below.
        EXPECT_EQ(run.wait_exit(20s), 130);
    }
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(log_path);
        ProcessDriver run(kRunProcessHarness, env(R"({"prompts":[{"hold":true}]})"), args(task_file(task_json())));
        // The signal is sent only once the agent holds a prompt, so the run has a task id and the
        // agent must be told to cancel.
        wait_until([&] { return agent_heard("session/prompt"); });
        ::kill(run.pid(), signal);
        auto out = run.finish(30s);
        EXPECT_EQ(out.out, record("t-1", "cancelled")) << out.err;
        EXPECT_EQ(out.exit_code, code);
        EXPECT_TRUE(agent_heard("session/cancel"));
        EXPECT_FALSE(helper_dirs_left());
    }
}

// A second signal while the first one's cancel winds down: the agent (which ignores both the cancel
// and the end of its input) is killed at once, and the run still writes its record with the first
// signal's code and removes its helper folder.
TEST_F(RunProcess, ASecondSignalHastensTheStopButTheRunStillCleansUp) {
    // The expected code is always the first signal's, whatever the second one is.
    struct Case {
        int first, second, code;
    };
    for (const auto& c : {Case{SIGINT, SIGINT, 130}, Case{SIGINT, SIGTERM, 130}, Case{SIGTERM, SIGHUP, 143}}) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        fs::remove(log_path);
        // harness.err is appended to on each start, so it is removed for each case; otherwise an
        // earlier case's line would satisfy the check below.
        fs::remove(dir.path() / "harness.err");
        // The fake agent ignores both the cancel and the end of its input, so only the harness's
        // hastened stop can end it.
        auto run = start_logged(env(R"({"ignoreEof":true,"prompts":[{"hold":true,"onCancel":"ignore"}]})"),
                                args(task_file(task_json())));
        wait_until([&] { return agent_heard("session/prompt"); });
        ::kill(run->pid(), c.first);
        // The second signal is sent only after the first one's cancel has reached the agent, which
        // puts it in the window where the cancel winds down.
        wait_until([&] { return agent_heard("session/cancel"); });
        ::kill(run->pid(), c.second);
        auto out = run->finish(60s);
        EXPECT_EQ(out.out, record("t-1", "cancelled")) << harness_err();
        EXPECT_EQ(out.exit_code, c.code);
        EXPECT_FALSE(helper_dirs_left());
        EXPECT_NE(harness_err().find("interrupted again: stopping the agent at once"), std::string::npos);
        // If a started agent is still alive after 30 s it is killed, so one failing case cannot
        // leave processes behind for the next.
        for (pid_t agent : logged_pids("start")) {
            EXPECT_TRUE(gone_within(agent, 30s));
            if (process_alive(agent)) ::kill(agent, SIGKILL);
        }
    }
}

// A signal that comes while the run releases its agent (held in its search for the agent's
// descendants, after the turn completed): it is taken at once, as the search runs off the runtime's
// workers, and the run ends as cancelled with its code, never as completed.
TEST_F(RunProcess, ASignalDuringTheAgentsReleaseWins) {
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
        SCOPED_TRACE(signal);
        fs::remove(log_path);
        // A distinct gate prefix for each signal, so the .held or .open files of one case never
        // open another case's gate.
        const std::string gate = (dir.path() / ("gate-" + std::to_string(signal))).string();
        // The preloaded library holds the first opendir of /proc until gate.open exists. The ASan
        // option stops AddressSanitizer from refusing to run when a preloaded library comes before
        // its runtime.
        auto run = start_logged(env("{}", {{"LD_PRELOAD", ZORV_PROC_WALK_GATE},
                                           {"RUN_PROC_GATE", gate},
                                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}}),
                                args(task_file(task_json())));
        // gate.held appears only once the harness starts walking /proc, which happens after the
        // turn completed.
        wait_until([&] { return fs::exists(gate + ".held"); });
        EXPECT_TRUE(agent_heard("session/prompt"));
        ::kill(run->pid(), signal);
        // The signal stays pending until the harness takes it. Waiting for that before opening the
        // gate shows the signal was handled while the walk was still blocked.
        wait_until([&] { return !signal_pending(run->pid(), signal); });
        // A temporary ofstream creates the empty file gate.open, which lets the preloaded walk go
        // on.
        std::ofstream(gate + ".open").flush();
        auto out = run->finish(60s);
        EXPECT_EQ(out.out, record("t-1", "cancelled")) << harness_err();
        EXPECT_EQ(out.exit_code, code);
        EXPECT_FALSE(helper_dirs_left());
    }
}

// A signal that is already waiting when the program starts: the run ends as interrupted, with its record.
TEST_F(RunProcess, ASignalAtTheVeryStartIsHandled) {
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
        SCOPED_TRACE(signal);
        fs::remove(log_path);
        // Copied into a plain int so the child lambda captures a value, not the structured
        // binding.
        const int sig = signal;
        auto run = start_logged(env(), args(task_file(task_json())), [sig] {
            // The blocked mask and the pending signal both survive execve, so the harness starts
            // with the signal already waiting.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            ::sigprocmask(SIG_BLOCK, &set, nullptr);
            ::kill(::getpid(), sig);  // to the process, as a signal from outside comes
        });
        auto out = run->finish(60s);
        // The signal is taken before the task is read, so the record has a null taskId and no
        // agent is started.
        EXPECT_EQ(out.out, record("", "cancelled")) << harness_err();
        EXPECT_EQ(out.exit_code, code);
        EXPECT_FALSE(fs::exists(log_path)) << "an agent was started";
    }
}

// A signal the starter set to be ignored (nohup) stays ignored: the run goes on until another one.
TEST_F(RunProcess, ASignalIgnoredByTheStarterStaysIgnored) {
    // A disposition set to SIG_IGN stays ignored across execve, which is the nohup case the test
    // exercises.
    auto run = start_logged(env(R"({"prompts":[{"hold":true}]})"), args(task_file(task_json())),
                            [] { ::signal(SIGHUP, SIG_IGN); });
    wait_until([&] { return agent_heard("session/prompt"); });
    ::kill(run->pid(), SIGHUP);
    ::kill(run->pid(), SIGINT);
    auto out = run->finish(60s);
    EXPECT_EQ(out.out, record("t-1", "cancelled")) << harness_err();
    // SIGHUP is ignored and the run goes on; only the SIGINT ends it, with 130.
    EXPECT_EQ(out.exit_code, 130);
}

// Helper folders of harnesses that are gone (a crash, kill -9) are removed by the next start; the
// folder of a harness that still runs is kept.
TEST_F(RunProcess, AStaleHelperFolderIsRemovedAndALiveOneKept) {
    // A harness holding its prompt keeps its helper folder alive for the whole test.
    auto live = start_logged(env(R"({"prompts":[{"hold":true}]})"), args(task_file(task_json())));
    wait_until([&] { return agent_heard("session/prompt"); });
    const auto live_dirs = helper_dirs();
    ASSERT_EQ(live_dirs.size(), 1u);
    // A folder with the helper prefix that no running harness owns, with a key file inside so it
    // is not empty.
    const fs::path stale = tmp / "zorv-acp-git-Ab12Cd";
    fs::create_directories(stale);
    std::ofstream(stale / ".nostr-key") << kKey1;

    const std::string other_log = (dir.path() / "other.log").string();
    // A separate agent log keeps the second run's records apart from the live one's.
    Env other = env("{}", {{"FAKE_ACP_LOG", other_log}});
    ProcessDriver run(kRunProcessHarness, other, args(task_file(task_json("t-2"))));
    auto out = run.finish(60s);
    EXPECT_EQ(out.out, record("t-2", "completed", R"(,"stopReason":"end_turn")")) << out.err;
    EXPECT_FALSE(fs::exists(stale));
    // The folder of the harness that still runs is the only one left, and it is unchanged.
    EXPECT_EQ(helper_dirs(), live_dirs);

    ::kill(live->pid(), SIGINT);
    EXPECT_EQ(live->finish(60s).exit_code, 130);
    EXPECT_FALSE(helper_dirs_left());
}

// No process the agent started outlives the run: a daemon that double-forked away from it, and a
// descendant in a session of its own that holds the agent's output after the agent exited (the
// run then ends as the agent's failure rather than waiting out its limit).
TEST_F(RunProcess, NoDescendantOutlivesTheRun) {
    // logged is text that harness.err must contain. Its default "" is found at offset 0, so cases
    // without a message skip that check.
    struct Case {
        std::string name;
        std::string scenario;
        std::string expected;
        int code;
        std::string logged = "";
    };
    // The daemon cases double-fork away from the agent; the last case keeps the agent's stdout
    // open in a session of its own, which the run must treat as the agent's failure.
    const Case cases[] = {
        {"daemon, completed turn", R"({"grandchild":{"daemon":true,"seconds":300}})",
         record("t-1", "completed", R"(,"stopReason":"end_turn")"), 0},
        {"daemon, agent exits mid-prompt",
         R"({"grandchild":{"daemon":true,"seconds":300},"prompts":[{"steps":[{"exit":3}]}]})",
         record("t-1", "failed", R"(,"error":"agent_execution_failed")"), 1},
        {"output held, agent exits mid-prompt",
         R"({"grandchild":{"setsid":true,"holdStdout":true,"seconds":300},"prompts":[{"steps":[{"exit":3}]}]})",
         record("t-1", "failed", R"(,"error":"agent_execution_failed")"), 1,
         "agent exited but its output is still open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_path);
        fs::remove(dir.path() / "harness.err");
        // A 30 s limit, while the descendants ask for 300 s, so only the harness's cleanup can end
        // them in time.
        auto run = start_logged(env(c.scenario), args(task_file(task_json("t-1", kPub1, "go", "30000"))));
        auto out = run->finish(90s);
        EXPECT_EQ(out.out, c.expected) << harness_err();
        EXPECT_EQ(out.exit_code, c.code);
        EXPECT_FALSE(helper_dirs_left());
        EXPECT_NE(harness_err().find(c.logged), std::string::npos) << harness_err();
        // The fake agent logs its one descendant under the event "grandchild".
        const auto descendants = logged_pids("grandchild");
        ASSERT_EQ(descendants.size(), 1u);
        EXPECT_TRUE(gone_within(descendants[0], 30s));
        if (process_alive(descendants[0])) ::kill(descendants[0], SIGKILL);
    }
}

// The key given on the command line is not readable by other users in /proc/<pid>/cmdline.
TEST_F(RunProcess, ThePrivateKeyLeavesTheCommandLine) {
    // Both the separate and the = form of the option are checked.
    for (const auto& form : {std::vector<std::string>{"--private-key", kKey1},
                             std::vector<std::string>{std::string("--private-key=") + kKey1}}) {
        SCOPED_TRACE(form.front());
        fs::remove(log_path);
        Env e = env(R"({"prompts":[{"hold":true}]})");
        // Without the environment variable, the key can only come from the command line.
        e.erase("ZORV_PRIVATE_KEY");
        ProcessDriver run(kRunProcessHarness, e, args(task_file(task_json()), form));
        // By the time the agent holds a prompt, the harness has long since parsed its arguments.
        wait_until([&] { return agent_heard("session/prompt"); });
        std::ifstream in("/proc/" + std::to_string(run.pid()) + "/cmdline", std::ios::binary);
        std::ostringstream cmdline;
        cmdline << in.rdbuf();
        // --task is still present, so the command line was read and is not simply empty; only the
        // key has been taken out of it.
        EXPECT_NE(cmdline.str().find("--task"), std::string::npos);
        EXPECT_EQ(cmdline.str().find(kKey1), std::string::npos);
        ::kill(run.pid(), SIGINT);
        auto out = run.finish(60s);
        EXPECT_EQ(out.out, record("t-1", "cancelled")) << out.err;
    }
}

TEST_F(RunProcess, SetupFailures) {
    {
        SCOPED_TRACE("git identity");
        // "Agent" with a capital letter is not accepted; the value must be exactly agent or user.
        ProcessDriver run(kRunProcessHarness, env("{}", {{"ZORV_GIT_IDENTITY", "Agent"}}), args(task_file(task_json())));
        auto out = run.finish(30s);
        EXPECT_EQ(out.out, record("t-1", "failed", R"(,"error":"runtime_setup_failed")")) << out.err;
        EXPECT_EQ(out.exit_code, 1);
        // The record carries only the code; the log says what went wrong.
        EXPECT_NE(out.err.find("ZORV_GIT_IDENTITY must be `agent` or `user`"), std::string::npos) << out.err;
    }
    {
        SCOPED_TRACE("removed working directory");
        // The child enters this directory and then removes it, so the harness starts in a working
        // directory that no longer exists.
        const fs::path gone = dir.path() / "gone";
        fs::create_directories(gone);
        const std::string task = task_file(task_json());
        const Env e = env();
        auto argv = args(task);
        ProcessDriver run([&] {
            // Exits with 99 if the directory cannot be entered or removed, before the harness is
            // run.
            if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) ::_exit(99);
            exec_harness(argv, e);
        });
        auto out = run.finish(30s);
        EXPECT_EQ(out.out, record("t-1", "invalid", R"(,"error":"invalid_working_directory")")) << out.err;
        EXPECT_EQ(out.exit_code, 2);
        EXPECT_FALSE(helper_dirs_left());
    }
}

TEST_F(RunProcess, ClosedStandardOutputEndsWithOne) {
    const std::string task = task_file(task_json());
    const Env e = env();
    auto argv = args(task);
    ProcessDriver run([&] {
        // The read end is closed at once, so anything the harness writes to stdout has no reader.
        int p[2];
        if (::pipe(p) != 0) ::_exit(98);
        ::close(p[0]);
        ::dup2(p[1], 1);
        exec_harness(argv, e);
    });
    // Only the exit code is checked, because there is no stdout to read.
    EXPECT_EQ(run.wait_exit(30s), 1);
}

TEST_F(RunProcess, TheAgentIsGivenItsEnvironmentAndArguments) {
    // The prefix env X=1 is expected to run the agent. The other variables are meant to be kept
    // from the agent, while ZORV_ACP_PRIVATE_KEY reaches it as ZORV_PRIVATE_KEY.
    const Env e = env("{}", {{"ZORV_ACP_LAUNCH_PREFIX", "env X=1"},
                             {"ZORV_ACP_PRIVATE_KEY", kKey1},
                             {"ZORV_API_TOKEN", "t"},
                             {"ZORV_ACP_API_TOKEN", "t"},
                             {"GIT_AUTHOR_NAME", "Someone"},
                             {"NOSTR_PRIVATE_KEY", "k"}});
    // The relay URL given here decides the agent's ZORV_RELAY_URL and the git credential URL
    // checked below.
    ProcessDriver run(kRunProcessHarness, e, args(task_file(task_json()), {"--relay-url", "ws://127.0.0.1:3000"},
                                        fake_adapter("pelto-pi-acp")));
    auto out = run.finish(30s);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const auto log = read_log(log_path);
    ASSERT_FALSE(log.empty());
    const auto& start = log.front();
    std::vector<std::string> argv;
    for (const auto& a : start.at("argv").as_array()) argv.emplace_back(a.as_string());
    // Its configured arguments ("acp", the default) first, then the skills directory.
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[1], "acp");
    EXPECT_EQ(argv[2], "--");
    EXPECT_EQ(argv[3], "--skill");
    EXPECT_TRUE(argv[4].ends_with("/.agents/skills"));
    const auto& child = start.at("env").as_object();
    auto has = [&](std::string_view n) { return child.contains(n); };
    auto at = [&](std::string_view n) { return std::string(child.at(n).as_string()); };
    EXPECT_EQ(at("X"), "1");  // the prefix `env X=1` ran the agent
    for (const char* gone : {"ZORV_ACP_LAUNCH_PREFIX", "ZORV_API_TOKEN", "ZORV_ACP_API_TOKEN", "GIT_AUTHOR_NAME",
                             "NOSTR_PRIVATE_KEY", "ZORV_TOKEN_BROKER_URL", "ZORV_DEVICE_BROKER_URL"})
        EXPECT_FALSE(has(gone)) << gone;
    EXPECT_EQ(at("ZORV_DISABLE_STORED_SESSION"), "1");
    EXPECT_EQ(at("ZORV_PRIVATE_KEY"), kKey1);
    EXPECT_EQ(at("ZORV_RELAY_URL"), "ws://127.0.0.1:3000");
    EXPECT_EQ(at("ZORV_GIT_IDENTITY"), "agent");
    EXPECT_EQ(at("GIT_TERMINAL_PROMPT"), "0");
    // The helper folder comes first on PATH, so the helper it holds is found before any other
    // program of the same name.
    EXPECT_TRUE(at("PATH").starts_with(tmp.string() + "/zorv-acp-git-")) << at("PATH");
    // The credential helper is keyed to the relay's host and port with /git appended.
    EXPECT_EQ(at("GIT_CONFIG_KEY_1"), "credential.http://127.0.0.1:3000/git.helper");
    EXPECT_EQ(at("GIT_CONFIG_VALUE_1"), "nostr");

    // pelto-pi-acp takes the prompt as `_meta.systemPrompt` text, and the message is the task's alone.
    json::value new_params, prompt_params;
    // Keeps the last session/new and session/prompt the agent received. Lines that are not JSON,
    // or that carry no method (replies), are skipped.
    for (const auto& line : received()) {
        auto msg = json::parse(line);
        if (!msg || !msg->as_object().contains("method")) continue;
        if (msg->at("method") == "session/new") new_params = msg->at("params");
        if (msg->at("method") == "session/prompt") prompt_params = msg->at("params");
    }
    ASSERT_TRUE(new_params.is_object());
    const auto& system_prompt = new_params.at("_meta").at("systemPrompt").as_string();
    EXPECT_TRUE(system_prompt.starts_with("<base>\n")) << system_prompt;
    EXPECT_NE(std::string_view(system_prompt).find("## Task Session"), std::string_view::npos);
    // The prompt goes only under _meta and never as a top-level systemPrompt.
    EXPECT_FALSE(new_params.as_object().contains("systemPrompt"));
    EXPECT_EQ(prompt_params.at("prompt").at(0).at("text"), "do the thing");
}

TEST_F(RunProcess, AnAgentWithoutASystemPromptGetsTheSectionsInItsMessage) {
    // An initialize result that carries only a protocol version, so the agent offers no way to
    // take a system prompt.
    ProcessDriver run(kRunProcessHarness, env(R"({"initialize":{"result":{"protocolVersion":1}}})"), args(task_file(task_json())));
    auto out = run.finish(30s);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    json::value new_params, prompt_params;
    for (const auto& line : received()) {
        auto msg = json::parse(line);
        if (!msg || !msg->as_object().contains("method")) continue;
        if (msg->at("method") == "session/new") new_params = msg->at("params");
        if (msg->at("method") == "session/prompt") prompt_params = msg->at("params");
    }
    // With nowhere else to put them, the sections must not appear in session/new at all.
    EXPECT_FALSE(new_params.as_object().contains("systemPrompt"));
    EXPECT_FALSE(new_params.as_object().contains("_meta"));
    const std::string text(prompt_params.at("prompt").at(0).at("text").as_string());
    EXPECT_TRUE(text.starts_with("<base>\n")) << text.substr(0, 100);
    EXPECT_NE(text.find("## Task Session"), std::string::npos);
    // The base sections come first, then a blank line, then the task's own prompt text as the
    // message's end.
    EXPECT_TRUE(text.ends_with("</base>\n\ndo the thing")) << text.substr(text.size() - 100);
}

}  // namespace
}  // namespace zorv::acp
