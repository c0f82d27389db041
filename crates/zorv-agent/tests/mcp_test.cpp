// The MCP servers of a session, started for real from the scripted MCP server program.
#include <gtest/gtest.h>

#include <zorv/agent/session_mcp.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/testing/async_test.hpp>

#include <cstdlib>

#include "../src/mcp_link.hpp"
#include "support/agent_process.hpp"

namespace zorv::agent {
namespace {

namespace json = boost::json;

// Path of the scripted MCP server program; every server in these tests runs it, and its arguments
// pick how it behaves.
std::string fake_server() { return std::string(ZORV_BINARY_DIR) + "/testing/fake_mcp_server"; }

// Builds a stdio entry for the scripted program; the name is what the session checks and puts in
// front of each tool name.
McpServerStdio server(std::string name, std::vector<std::string> args = {}, std::vector<EnvVar> env = {}) {
    return McpServerStdio{std::move(name), fake_server(), std::move(args), std::move(env)};
}

// Joins the prefix and each index with commas, so tool_list("t", 3) gives "t0,t1,t2", the form the
// --tools argument takes.
std::string tool_list(const std::string& prefix, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + prefix + std::to_string(i);
    return out;
}

class SessionMcpTest : public zorv::testing::AsyncTest {
protected:
    // Runs startup to completion on the test's executor, with "/tmp" as working directory and the
    // real system clock.
    std::expected<std::shared_ptr<SessionMcp>, std::string> start(std::vector<McpServerStdio> servers) {
        return run(start_session_mcp_servers(config_, "/tmp", servers, platform::system_clock()));
    }
    AgentConfig config_;
};

// Names up to 128 bytes pass and 129 fail; the double underscore is refused because it separates
// server and tool in qualified names such as "fs__read", and the non-ASCII two-byte character is
// refused too.
TEST(McpNames, ServerAndToolNameRule) {
    EXPECT_TRUE(valid_mcp_name("fs-tools_1"));
    EXPECT_TRUE(valid_mcp_name(std::string(128, 'a')));
    for (const std::string& bad : std::vector<std::string>{"", "a__b", "fs.tools", "a b", std::string(129, 'a'), "\xc3\xa9"})
        EXPECT_FALSE(valid_mcp_name(bad)) << bad;
}

TEST_F(SessionMcpTest, RefusesBeforeStartingAnything) {
    // Seventeen copies of one name: the count error is the one reported, so the count is checked
    // before duplicate names.
    std::vector<McpServerStdio> many(17, server("s"));
    EXPECT_EQ(start(many).error(), "too many MCP servers: 17 > 16");
    EXPECT_EQ(start({server("a__b")}).error(), "invalid server name: a__b");
    EXPECT_EQ(start({server("fs.tools")}).error(), "invalid server name: fs.tools");
    // A program that cannot be found fails at spawn; only the "spawn s: " prefix is checked.
    EXPECT_EQ(start({McpServerStdio{"s", "/no/such/program", {}, {}}}).error().rfind("spawn s: ", 0), 0u);
}

TEST_F(SessionMcpTest, StartsServersAndQualifiesTheirTools) {
    // --description-bytes asks the fs server for long tool descriptions, so the session's
    // description limit shows.
    auto mcp = start({server("fs", {"--tools", "read,write", "--description-bytes", "2000"}), server("git", {"--tools", "log"})});
    ASSERT_TRUE(mcp) << mcp.error();
    // Tools follow server order, then each server's own tool order: two from fs, then one from
    // git.
    ASSERT_EQ((*mcp)->tools.size(), 3u);
    EXPECT_EQ((*mcp)->tools[0].name, "fs__read");
    EXPECT_EQ((*mcp)->tools[1].name, "fs__write");
    EXPECT_EQ((*mcp)->tools[2].name, "git__log");
    // 1012 bytes plus the 12-byte marker "\n[truncated]" make 1024, the limit a description is cut
    // to.
    EXPECT_EQ((*mcp)->tools[0].description, std::string(1012, 'd') + "\n[truncated]");
    // A route maps a qualified name back to the server's index in the request and the tool's
    // unprefixed name.
    EXPECT_EQ((*mcp)->routes.at("git__log").server_index, 1u);
    EXPECT_EQ((*mcp)->routes.at("fs__write").tool_name, "write");
    ASSERT_EQ((*mcp)->servers.size(), 2u);
    EXPECT_EQ((*mcp)->servers[0]->tool_names, (std::vector<std::string>{"read", "write"}));
    EXPECT_TRUE((*mcp)->servers[1]->pid.has_value());
}

TEST_F(SessionMcpTest, ToolLimits) {
    // A repeated server name is refused even when the two servers offer different tools.
    EXPECT_EQ(start({server("git", {"--tools", "a"}), server("git", {"--tools", "b"})}).error(),
              "duplicate server name: git");
    const std::string long_server(40, 's');
    const std::string long_tool(30, 't');
    // 40 + 2 + 30 = 72 bytes, over the 64-byte limit for a qualified name, although each part
    // alone is a valid name.
    EXPECT_EQ(start({server(long_server, {"--tools", long_tool})}).error(),
              "qualified tool name too long: " + long_server + "__" + long_tool + " (72 > 64)");
    // Three servers of 50 tools make 150, over the 128 limit, though no single server exceeds it.
    EXPECT_EQ(start({server("a", {"--tools", tool_list("t", 50)}), server("b", {"--tools", tool_list("t", 50)}),
                     server("c", {"--tools", tool_list("t", 50)})})
                  .error(),
              "too many tools (>128)");
    // Tool names get the same check as server names, so a tool name cannot hold the separator.
    EXPECT_EQ(start({server("a", {"--tools", "x__y"})}).error(), "invalid tool name: x__y");
}

TEST_F(SessionMcpTest, InitialisationFailuresAndTimeout) {
    // The default 30 s, on a clock the test moves.
    platform::ManualClock clock;
    // Kept in a named local, like cwd, so it outlives the spawned task until it is joined.
    const std::vector<McpServerStdio> slow{server("slow", {"--no-init-reply"})};
    const std::string cwd = "/tmp";  // the task reads it after this statement
    auto starting = platform::spawn(ex(), start_session_mcp_servers(config_, cwd, slow, clock));
    // Waits until startup has armed its one timer; advancing before that would move time before
    // any deadline exists.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // One second short of the deadline the start must still be pending.
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(starting.finished());
    // Reaching exactly 30 s fires the timeout, and the error names the server and the limit.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(run(starting.join()).error(), "init slow: timeout after 30s");
    // This server exits during initialisation instead of hanging, so the failure comes without any
    // wait; only the "init dies: " prefix is checked.
    auto died = start({server("dies", {"--exit-on-init", "3"})});
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().rfind("init dies: ", 0), 0u) << died.error();
}

TEST_F(SessionMcpTest, EnvironmentIsTheAllowListPlusTheRequest) {
    ::setenv("ANTHROPIC_API_KEY", "secret", 1);
    ::setenv("ZORV_RELAY_URL", "ws://relay", 1);
    // The key is set in the agent's environment, and the request supplies its own PATH.
    auto mcp = start({server("e", {"--tools", "env"}, {EnvVar{"PATH", "/opt/bin:/usr/bin:/bin"}})});
    ASSERT_TRUE(mcp) << mcp.error();
    // The test calls the started server's env tool directly, which answers with a variable of the
    // server's own environment.
    auto client = (*mcp)->servers[0]->connection->client;
    auto env_of = [&](const std::string& name) {
        auto r = run(client->call_tool("env", json::object{{"name", name}}));
        // A failed or empty call turns into a marker text, so the expectation fails with a
        // readable value instead of crashing.
        if (!r || r->content.empty()) return std::string("<call failed>");
        return std::string(r->content[0].at("text").as_string());
    };
    // Present in the agent's environment, yet not handed to the server.
    EXPECT_EQ(env_of("ANTHROPIC_API_KEY"), "<unset>");
    // The request's value replaces the inherited PATH.
    EXPECT_EQ(env_of("PATH"), "/opt/bin:/usr/bin:/bin");
    // Handed on from the agent's environment unchanged.
    EXPECT_EQ(env_of("ZORV_RELAY_URL"), "ws://relay");
    ::unsetenv("ANTHROPIC_API_KEY");
}

TEST(McpSessionProcess, SessionNewReportsMcpFailuresAsMinus32000) {
    auto env = testing::base_env();
    // Cuts the init timeout to 1 s so the hanging server fails quickly; the error text then says
    // "1s".
    env["ZORV_AGENT_MCP_INIT_TIMEOUT_SECS"] = "1";
    testing::AgentProcess p(testing::agent_binary(), env);
    // This server answers initialisation, so the first session/new succeeds.
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[{"name":"fs","command":")" +
           fake_server() + R"(","args":["--tools","read"]}]}})");
    auto ok = p.read_line();
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->find(R"("sessionId":"ses_)"), std::string::npos) << *ok;
    p.send(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[{"name":"hang","command":")" +
           fake_server() + R"(","args":["--no-init-reply"]}]}})");
    // An MCP startup failure comes back as JSON-RPC error -32000, its message being the startup
    // error behind an "mcp: " prefix.
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32000,"message":"mcp: init hang: timeout after 1s"},"id":2,"jsonrpc":"2.0"})");
    // Closing stdin ends the agent, which must still exit with status 0 after a failed session.
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace zorv::agent
