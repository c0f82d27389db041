// The MCP client against the reference MCP server (`@modelcontextprotocol/server-everything`, which
// scripts/setup installs into testing/mcp-interop when Node.js is on the machine).
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace zorv::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Points to the reference server's entry script under the source tree; the test skips when it is
// absent.
const std::string kEverything = std::string(ZORV_SOURCE_DIR) +
                                "/testing/mcp-interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Splits `PATH` on ':' and looks for an executable named "node" in each non-empty entry. An unset
// `PATH` is treated as empty and returns false.
bool node_on_path() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return true;
    }
    return false;
}

TEST(McpInterop, ReferenceServerListsCallsAndCancels) {
    if (!node_on_path()) GTEST_SKIP() << "Node.js is not on PATH";
    if (!std::filesystem::exists(kEverything)) GTEST_SKIP() << "not installed (scripts/setup): " << kEverything;

    // `platform::Runtime` is constructed with 2, as in the fixture.
    platform::Runtime rt(2);
    AgentConfig config;
    const std::vector<McpServerStdio> servers{McpServerStdio{"everything", "node", {kEverything, "stdio"}, {}}};
    auto started = rt.block_on(start_session_mcp_servers(config, "/tmp", servers, platform::system_clock()));
    ASSERT_TRUE(started) << started.error().message;
    auto manager = started->manager;
    std::vector<std::string> names;
    // Tools come back qualified as server name, "__", tool name, so "echo" from "everything" is
    // "everything__echo".
    for (const auto& t : started->tools) names.push_back(t.name);
    ASSERT_NE(std::find(names.begin(), names.end(), "everything__echo"), names.end());
    ASSERT_NE(std::find(names.begin(), names.end(), "everything__trigger-long-running-operation"), names.end());

    // The sender is never used, so this watch stays false and the echo calls are never cancelled.
    auto [never_tx, never] = platform::Watch<bool>::make(false);
    // Both calls pass the same two numeric budgets; only the cancel watch differs from the slow
    // call below.
    auto echo = [&] {
        return rt.block_on(call_mcp_tool(manager, "everything__echo", json::object{{"message", "hello zorv"}}, "c1", 8388608,
                                         51200, never));
    };
    auto echoed = echo();
    ASSERT_TRUE(echoed) << fmt_agent_error(echoed.error());
    EXPECT_FALSE(echoed->is_error);
    EXPECT_NE(join_part_texts(echoed->content).find("hello zorv"), std::string::npos) << join_part_texts(echoed->content);

    // A 30-second operation, cancelled once it runs: the call ends at once and the server goes on.
    auto [cancel_tx, cancel_rx] = platform::Watch<bool>::make(false);
    // Used to show that the call ended well before the operation's 30 seconds.
    const auto began = std::chrono::steady_clock::now();
    // Spawned so the test can cancel the call while it is in flight.
    auto slow = platform::spawn(rt.executor(), call_mcp_tool(manager, "everything__trigger-long-running-operation",
                                                             json::object{{"duration", 30}, {"steps", 30}}, "c2", 8388608,
                                                             51200, cancel_rx));
    // Gives the call time to reach the server before cancelling, so the cancel acts on a running
    // operation.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(slow.finished());
    // Sending true on the watch cancels the call; the result is a `Cancelled` error rather than a
    // tool result.
    cancel_tx.send(true);
    auto cancelled = rt.block_on(slow.join());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, AgentError::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // the operation would run 30 s
    // Cancelling one call leaves the server running, and the echo afterwards shows it still
    // answers.
    EXPECT_TRUE(manager->servers[0]->load()->running());
    EXPECT_TRUE(echo());
}

}  // namespace
}  // namespace zorv::agent
