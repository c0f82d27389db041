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
    const auto [text, is_error] =
        server.shell({{"command", "echo started; sleep 600 & echo $! > " + pidfile + "; wait"}, {"timeout_ms", 300}});
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, "started\n[timed out after 300 ms]");
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shell_pid_alive(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(shell_pid_alive(child));
    // The server still answers.
    EXPECT_EQ(server.shell({{"command", "echo again"}}).first, "again\n[exit code: 0]");
    std::filesystem::remove_all(dir);
}

}  // namespace
