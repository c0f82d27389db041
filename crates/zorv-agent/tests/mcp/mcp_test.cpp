// The MCP servers of a session, started for real from the fake MCP server program: start-up in
// process, and through `session/new` of a real zorv_agent.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include <cstdlib>

#include "support/agent_process.hpp"
#include "support/mcp_fixtures.hpp"

namespace zorv::agent {
namespace {

namespace json = boost::json;
using testing::fake_mcp_server;
using testing::fake_server;
using testing::ScratchDir;

// Joins prefix0 to prefix(n-1) with commas; for example, ("t", 3) gives "t0,t1,t2", and ("t", 50)
// gives 50 tool names for the tool-count limit.
std::string tool_list(const std::string& prefix, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + prefix + std::to_string(i);
    return out;
}

// Starts servers in process on the system clock; the tests that need a timeout pass their own
// `ManualClock` instead.
class SessionMcpTest : public ::testing::Test {
protected:
    std::expected<McpStartup, AgentError> start(std::vector<McpServerStdio> servers) {
        return rt_.block_on(start_session_mcp_servers(config_, "/tmp", servers, platform::system_clock()));
    }
    // The failure's text without the "mcp: " of its display form.
    std::string failure(std::vector<McpServerStdio> servers) {
        // Returns "<started>" on success, so an unexpected start shows up as a readable mismatch
        // instead of a crash.
        auto r = start(std::move(servers));
        return r ? std::string("<started>") : r.error().message;
    }
    platform::Runtime rt_{2};
    AgentConfig config_;
};

// Names of 1 to 128 bytes from letters, digits, '-' and '_' pass. The empty name, "__", '.', a
// space, 129 bytes and a non-ASCII character are all refused.
TEST(McpNames, ServerAndToolNameRule) {
    EXPECT_TRUE(valid_mcp_name("fs-tools_1"));
    EXPECT_TRUE(valid_mcp_name(std::string(128, 'a')));
    for (const std::string& bad : std::vector<std::string>{"", "a__b", "fs.tools", "a b", std::string(129, 'a'), "\xc3\xa9"})
        EXPECT_FALSE(valid_mcp_name(bad)) << bad;
}

TEST_F(SessionMcpTest, RefusesBeforeStartingAnything) {
    // 17 servers is one over the limit of 16; the error text names both numbers.
    std::vector<McpServerStdio> many(17, fake_server("s"));
    auto refused = start(many);
    ASSERT_FALSE(refused);
    // `fmt_agent_error` adds the "mcp: " prefix; `failure` returns the message without it.
    EXPECT_EQ(fmt_agent_error(refused.error()), "mcp: too many MCP servers: 17 > 16");
    EXPECT_EQ(failure({fake_server("a__b")}), "invalid server name: a__b");
    EXPECT_EQ(failure({fake_server("fs.tools")}), "invalid server name: fs.tools");
    // A command that cannot be spawned fails the whole start with the system error text, prefixed
    // by "spawn" and the server name.
    EXPECT_EQ(failure({McpServerStdio{"s", "/no/such/program", {}, {}}}), "spawn s: No such file or directory");
}

TEST_F(SessionMcpTest, StartsServersAndQualifiesTheirTools) {
    // With a page size of 2, the three fs tools arrive over more than one page, and the expected
    // names show all of them in listing order.
    auto mcp = start({fake_server("fs", {"--tools", "read,write,_Stop", "--description-bytes", "2000", "--page-size", "2"}),
                      fake_server("git", {"--tools", "log"})});
    ASSERT_TRUE(mcp) << mcp.error().message;
    std::vector<std::string> names;
    for (const auto& t : mcp->tools) names.push_back(t.name);
    // Tools are qualified in server order, then listing order; "_Stop" becomes "fs___Stop" because
    // the separator "__" is followed by the tool's own '_'.
    EXPECT_EQ(names, (std::vector<std::string>{"fs__read", "fs__write", "fs___Stop", "git__log"}));
    // A 2000-byte description is cut to 1012 bytes plus "\n[truncated]" (12 bytes), 1024 bytes in
    // all.
    EXPECT_EQ(mcp->tools[0].description, std::string(1012, 'd') + "\n[truncated]");
    const McpManager& m = *mcp->manager;
    // A route maps the qualified name to the index of its server in `servers` and to the tool's
    // name on that server.
    EXPECT_EQ(m.routes.at("git__log").server_index, 1u);
    EXPECT_EQ(m.routes.at("fs___Stop").tool_name, "_Stop");
    ASSERT_EQ(m.servers.size(), 2u);
    EXPECT_EQ(*m.servers[0]->load()->running()->tools, (std::vector<std::string>{"read", "write", "_Stop"}));
    EXPECT_TRUE(m.servers[1]->load()->running()->pid.has_value());
    // A hook tool is routed but never offered.
    std::vector<std::string> offered;
    for (const auto& t : collect_available_tools(m, mcp->tools)) offered.push_back(t.name);
    EXPECT_EQ(offered, (std::vector<std::string>{"fs__read", "fs__write", "git__log"}));
    EXPECT_EQ(server_for_tool(m, "git__log"), "git");
    EXPECT_EQ(server_for_tool(m, "git__nope"), std::nullopt);
    // An unknown qualified name has no server and is not available.
    EXPECT_FALSE(tool_is_available(m, "git__nope"));
}

TEST_F(SessionMcpTest, ToolLimits) {
    // Duplicate server names are refused even when their tool lists differ.
    EXPECT_EQ(failure({fake_server("git", {"--tools", "a"}), fake_server("git", {"--tools", "b"})}),
              "duplicate server name: git");
    const std::string long_server(40, 's');
    // 40 + 2 + 23 = 65 bytes exceeds the 64-byte limit on a qualified name; with 22 tool bytes the
    // name is exactly 64 and starts.
    EXPECT_EQ(failure({fake_server(long_server, {"--tools", std::string(23, 't')})}),
              "qualified tool name too long: " + long_server + "__" + std::string(23, 't') + " (65 > 64)");
    EXPECT_TRUE(start({fake_server(long_server, {"--tools", std::string(22, 't')})}));
    // Three servers with 50 tools each give 150 tools, over the limit of 128.
    EXPECT_EQ(failure({fake_server("a", {"--tools", tool_list("t", 50)}), fake_server("b", {"--tools", tool_list("t", 50)}),
                       fake_server("c", {"--tools", tool_list("t", 50)})}),
              "too many tools (>128)");
    EXPECT_EQ(failure({fake_server("a", {"--tools", "x__y"})}), "invalid tool name: x__y");
    // "a_" + "__" + "b" and "a" + "__" + "_b" both qualify to "a___b", so the second is a
    // duplicate even though both server names and both tool names are valid.
    EXPECT_EQ(failure({fake_server("a_", {"--tools", "b"}), fake_server("a", {"--tools", "_b"})}), "duplicate tool: a___b");
}

TEST_F(SessionMcpTest, SchemaOverTheLimitBecomesAnEmptyObject) {
    ScratchDir dir;
    // The fake server pads each tool's schema to `schemaBytes` when serialized, placing one tool a
    // byte over the 4096 limit and one exactly at it.
    json::object scenario{{"tools", json::array{json::object{{"name", "big"}, {"schemaBytes", 4097}},
                                                json::object{{"name", "edge"}, {"schemaBytes", 4096}}}}};
    platform::log::CaptureSink logs;
    auto mcp = start({fake_server("s", testing::scenario_args(dir, "s", scenario))});
    ASSERT_TRUE(mcp) << mcp.error().message;
    ASSERT_EQ(mcp->tools.size(), 2u);
    // An over-limit schema is offered as an empty object, not refused; the warning is logged once,
    // and only for that tool.
    EXPECT_EQ(mcp->tools[0].input_schema, json::value(json::object{}));
    EXPECT_EQ(json::serialize(mcp->tools[1].input_schema).size(), 4096u);
    EXPECT_EQ(logs.find("zorv_agent::mcp", "tool s__big schema is 4097 bytes (>4096); replacing with empty object").size(), 1u);
    EXPECT_TRUE(logs.find("zorv_agent::mcp", "tool s__edge schema is 4096 bytes (>4096); replacing with empty object").empty());
}

TEST_F(SessionMcpTest, InitialisationFailuresAndTimeouts) {
    // The default 30 s, on a clock the test moves.
    platform::ManualClock clock;
    platform::log::CaptureSink logs;
    // The server never answers `initialize`, so only the init timeout can end the start.
    const std::vector<McpServerStdio> slow{fake_server("slow", {"--no-init-reply"})};
    const std::string cwd = "/tmp";  // the task reads it after this statement
    auto starting = platform::spawn(rt_.executor(), start_session_mcp_servers(config_, cwd, slow, clock));
    // Advancing before the timeout timer exists would be lost; this waits for it.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // At 29 of 30 seconds the start is still pending; the final second makes it fail.
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(starting.finished());
    clock.advance(std::chrono::seconds(1));
    auto r = rt_.block_on(starting.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "init slow: timeout after 30s");
    // On timeout the child is left to be killed on drop, and the log names the cause as
    // `spawn_dropped`.
    EXPECT_EQ(logs.find("zorv_agent::mcp", "relying on Drop to kill MCP slow (spawn_dropped)").size(), 1u);

    // `rfind(prefix, 0) == 0` checks only that the message starts with the prefix; the rest of the
    // transport error text may vary.
    EXPECT_EQ(failure({fake_server("dies", {"--exit-on-init", "3"})}).rfind("init dies: Transport", 0), 0u);
    EXPECT_EQ(failure({fake_server("broken", {"--list-error"})}), "list_tools broken: Mcp error: -32603: listing broke");
    // The listing (the third message) never answered; the clock moves once the server has it.
    ScratchDir dir;
    const std::vector<McpServerStdio> stuck{fake_server("stuck", {"--fail-at", "3:stall", "--record", dir.path()})};
    auto listing = platform::spawn(rt_.executor(), start_session_mcp_servers(config_, cwd, stuck, clock));
    // Waits until the server has recorded `tools/list`, so the timer advanced below is the
    // listing's, not the init's.
    ASSERT_TRUE(testing::wait_for_lines(dir, "received", "tools/list", 1));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(std::chrono::seconds(30));
    auto stalled = rt_.block_on(listing.join());
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message, "list_tools stuck: timeout after 30s");
}

TEST_F(SessionMcpTest, EnvironmentIsTheAllowListPlusTheRequest) {
    ScratchDir dir;
    ::setenv("ANTHROPIC_API_KEY", "secret", 1);
    ::setenv("ZORV_RELAY_URL", "ws://relay", 1);
    // The request's `PATH` and `X` are added to the child's environment, and the request's `PATH`
    // wins over the agent's own.
    auto mcp = start({fake_server("e", {"--record", dir.path()}, {EnvVar{"PATH", "/opt/bin:/usr/bin:/bin"}, EnvVar{"X", "1"}})});
    ::unsetenv("ANTHROPIC_API_KEY");
    ASSERT_TRUE(mcp) << mcp.error().message;
    const auto env = json::parse(dir.read("env")).as_object();
    // The API key variable is set in the agent's environment but does not reach the child.
    EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
    EXPECT_EQ(env.at("PATH").as_string(), "/opt/bin:/usr/bin:/bin");
    EXPECT_EQ(env.at("ZORV_RELAY_URL").as_string(), "ws://relay");
    EXPECT_EQ(env.at("X").as_string(), "1");
    // Every variable the child sees is either the requested `X` or on `kMcpEnvAllowList`, so
    // `ZORV_RELAY_URL` reaching the child means it is on that list.
    for (const auto& [name, value] : env)
        EXPECT_TRUE(name == "X" || std::find(kMcpEnvAllowList.begin(), kMcpEnvAllowList.end(), name) != kMcpEnvAllowList.end())
            << name;
    EXPECT_EQ(dir.read("cwd"), "/tmp");
    // argv holds only the program and the requested arguments, and the child runs in the requested
    // cwd.
    EXPECT_EQ(dir.read("argv"), R"([")" + fake_mcp_server() + R"(","--record",")" + dir.path() + R"("])");
}

// ---- through a real zorv_agent ----

TEST(McpSessionProcess, SessionNewReportsMcpFailuresAsMinus32000) {
    auto env = testing::base_env();
    // Shortens the init timeout to 1 second; the error message below reports that value.
    env["ZORV_AGENT_MCP_INIT_TIMEOUT_SECS"] = "1";
    testing::AgentProcess p(testing::agent_binary(), env);
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[{"name":"fs","command":")" +
           fake_mcp_server() + R"(","args":["--tools","read"]}]}})");
    // A working server lets `session/new` answer with a session id; the next request, with a
    // server that never initializes, fails with code -32000.
    auto ok = p.read_line();
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->find(R"("sessionId":"ses_)"), std::string::npos) << *ok;
    p.send(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[{"name":"hang","command":")" +
           fake_mcp_server() + R"(","args":["--no-init-reply"]}]}})");
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32000,"message":"mcp: init hang: timeout after 1s"},"id":2,"jsonrpc":"2.0"})");
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
}

// Builds one `mcpServers` entry that runs the fake server with `args`.
json::object server_entry(const std::string& name, const std::vector<std::string>& args) {
    json::array a;
    for (const auto& s : args) a.push_back(json::string(s));
    return json::object{{"name", name}, {"command", fake_mcp_server()}, {"args", std::move(a)}};
}

// Serializes a JSON-RPC `session/new` request for cwd "/tmp" with the given servers and id.
std::string session_new(int id, json::array servers) {
    return json::serialize(json::object{{"jsonrpc", "2.0"},
                                        {"id", id},
                                        {"method", "session/new"},
                                        {"params", json::object{{"cwd", "/tmp"}, {"mcpServers", std::move(servers)}}}});
}

TEST(McpSessionProcess, OverLongSchemaIsOfferedEmptyWithAWarning) {
    ScratchDir dir;
    json::object scenario{{"tools", json::array{json::object{{"name", "big"}, {"schemaBytes", 5000}}, "small"}}};
    // This binary answers a prompt with a text chunk listing each offered tool and its schema,
    // which is how the test sees what the model would be given.
    testing::AgentProcess p(testing::testhost_binary(), testing::base_env());
    p.send(session_new(1, json::array{server_entry("s", testing::scenario_args(dir, "s", scenario))}));
    auto created = p.read_line();
    ASSERT_TRUE(created);
    const std::string session(json::parse(*created).at("result").at("sessionId").as_string());
    json::object prompt{{"jsonrpc", "2.0"},
                        {"id", 2},
                        {"method", "session/prompt"},
                        {"params", json::object{{"sessionId", session},
                                                {"prompt", json::array{json::object{{"type", "text"}, {"text", "tools"}}}}}}};
    p.send(json::serialize(prompt));
    auto chunk = p.read_until("agent_message_chunk");
    ASSERT_TRUE(chunk);
    const auto text = json::parse(*chunk).at("params").at("update").at("content").at("text").as_string();
    // The 5000-byte schema is offered as {}, while the small tool keeps its own schema.
    EXPECT_EQ(text, R"([{"name":"s__big","schema":{}},{"name":"s__small","schema":{"type":"object"}}])");
    EXPECT_TRUE(p.read_until(R"("stopReason":"end_turn")"));
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.stderr_text().find("tool s__big schema is 5000 bytes (>4096); replacing with empty object"), std::string::npos)
        << p.stderr_text();
}

// A failure in a later server must still stop the servers already started, including processes
// they spawned in their group.
TEST(McpSessionProcess, RefusedSessionLeavesNoServerOrGrandchild) {
    ScratchDir dir;
    const std::string first = dir.record_dir("first");
    testing::AgentProcess p(testing::agent_binary(), testing::base_env());
    // The first server starts (with a grandchild in its group); the second breaks the tool rule.
    p.send(session_new(1, json::array{server_entry("first", {"--record", first, "--grandchild"}),
                                      server_entry("second", {"--tools", "x__y"})}));
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32000,"message":"mcp: invalid tool name: x__y"},"id":1,"jsonrpc":"2.0"})");
    // The fake server writes its own pid and its grandchild's pid under its record directory; both
    // must exit within 30 seconds.
    const long server = std::stol(dir.read("first/pid"));
    const long grandchild = std::stol(dir.read("first/grandchild"));
    EXPECT_TRUE(testing::gone_within(server, std::chrono::seconds(30))) << server;
    EXPECT_TRUE(testing::gone_within(grandchild, std::chrono::seconds(30))) << grandchild;
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
    // The started server is killed when its handle is dropped, and the log tags the cause as
    // `drop`.
    EXPECT_NE(p.stderr_text().find("relying on Drop to kill MCP first (drop)"), std::string::npos) << p.stderr_text();
}

}  // namespace
}  // namespace zorv::agent
