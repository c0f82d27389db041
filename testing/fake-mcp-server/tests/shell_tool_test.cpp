// The fake MCP server's shell tool as a real process: listed under the shell name with its
// schema, a command's output and exit code, and a time limit that takes the command's whole
// process group down.
#include <zorv/testing/process_driver.hpp>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zorv::testing::ProcessDriver;
namespace json = boost::json;

const std::string kShellServerLink = std::string(ZORV_BINARY_DIR) + "/testing/fake-mcp-server/zorv_shell";

class ShellServer {
public:
    explicit ShellServer(zorv::testing::Env env = {{"PATH", "/usr/bin:/bin"}}) : server_(kShellServerLink, env) {
        call_method("initialize", json::object{{"protocolVersion", "2025-06-18"}});
    }
    json::object call_method(const std::string& method, json::object params) {
        const int id = ++next_id_;
        server_.send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}));
        while (auto line = server_.read_line(60s)) {
            auto v = json::parse(*line).as_object();
            if (v.contains("id") && v.at("id") == id) return v;
        }
        ADD_FAILURE() << "no answer to " << method;
        return {};
    }
    // The text of the shell tool's answer and whether it is an error.
    std::pair<std::string, bool> shell(json::object args) {
        auto answer = call_method("tools/call", json::object{{"name", "shell"}, {"arguments", std::move(args)}});
        const auto& result = answer.at("result").as_object();
        const bool is_error = result.contains("isError") && result.at("isError").as_bool();
        return {std::string(result.at("content").at(0).at("text").as_string()), is_error};
    }

private:
    ProcessDriver server_;
    int next_id_ = 0;
};

bool shell_pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(FakeMcpShellTool, ListedAloneUnderTheShellNameWithACommandSchema) {
    ShellServer server;
    const auto listed = server.call_method("tools/list", {});
    const auto& tools = listed.at("result").at("tools").as_array();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].at("name"), "shell");
    EXPECT_EQ(tools[0].at("inputSchema").at("required"), json::array{"command"});
}

TEST(FakeMcpShellTool, ReturnsOutputAndExitCode) {
    ShellServer server;
    struct Case {
        std::string command;
        std::string text;
        bool is_error;
    };
    const Case cases[] = {
        {"echo hello; echo oops >&2", "hello\noops\n[exit code: 0]", false},
        {"printf 'no newline'; exit 3", "no newline\n[exit code: 3]", true},
        {"true", "[exit code: 0]", false},
        {"read line && echo got || echo eof", "eof\n[exit code: 0]", false},  // stdin is empty, not the server's
        // The output closes before the shell ends: the answer still carries how it ended.
        {"echo out; exec >&- 2>&-; sleep 0.2; exit 4", "out\n[exit code: 4]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto [text, is_error] = server.shell({{"command", c.command}});
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(is_error, c.is_error);
    }
    const auto [text, is_error] = server.shell({{"cmd", "echo"}});
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, "shell: arguments.command must be a string");
}

TEST(FakeMcpShellTool, TimeLimitKillsTheCommandAndItsChildren) {
    const auto dir = std::filesystem::temp_directory_path() / ("zorv-shell-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto pidfile = (dir / "child").string();
    ShellServer server;
    // The limit is the fake's real time: long enough for a loaded machine's shell to have started
    // the child and written its pid before it runs out.
    const auto [text, is_error] =
        server.shell({{"command", "echo started; sleep 600 & echo $! > " + pidfile + "; wait"}, {"timeout_ms", 2000}});
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, "started\n[timed out after 2000 ms]");
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shell_pid_alive(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(shell_pid_alive(child));
    // A command that closed its output is held to the limit all the same.
    const auto [silent_text, silent_error] = server.shell({{"command", "exec >&- 2>&-; sleep 600"}, {"timeout_ms", 300}});
    EXPECT_TRUE(silent_error);
    EXPECT_EQ(silent_text, "[timed out after 300 ms]");
    // The server still answers.
    EXPECT_EQ(server.shell({{"command", "echo again"}}).first, "again\n[exit code: 0]");
    std::filesystem::remove_all(dir);
}

TEST(FakeMcpShellTool, StampsEachCommandStartWhenAsked) {
    const auto file = std::filesystem::temp_directory_path() / ("zorv-shell-stamps-" + std::to_string(::getpid()));
    std::filesystem::remove(file);
    const auto wall_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    ShellServer server({{"PATH", "/usr/bin:/bin"}, {"FAKE_MCP_SHELL_STAMPS", file.string()}});
    const auto before = wall_ns();
    server.shell({{"command", "true"}});
    server.shell({{"command", "exit 1"}});
    const auto after = wall_ns();
    std::ifstream in(file);
    std::vector<std::pair<std::string, long long>> stamps;
    std::string id;
    long long ns = 0;
    while (in >> id >> ns) stamps.emplace_back(id, ns);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[0].first, "2");  // the request ids; initialize was 1
    EXPECT_EQ(stamps[1].first, "3");
    EXPECT_LE(before, stamps[0].second);
    EXPECT_LE(stamps[0].second, stamps[1].second);
    EXPECT_LE(stamps[1].second, after);
    std::filesystem::remove(file);
}

}  // namespace
