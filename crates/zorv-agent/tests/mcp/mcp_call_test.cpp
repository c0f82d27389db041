// Calls of MCP tools on real fake-server processes: results and errors, a server marked dead by a
// transport failure, its lazy restart on a clock the test moves, giving up, and cancellation.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include "support/mcp_fixtures.hpp"

namespace zorv::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::fake_server;
using testing::ScratchDir;

using CallResult = std::expected<ToolResult, AgentError>;

// Turns both outcomes into text, either the formatted AgentError or the joined text of the parts,
// so a single string comparison covers success, tool errors and agent errors. For example, a
// random byte of 20 gives restart delays of 500, 1000 and 2000 ms, as the restart_delay table
// shows for attempt 1 (byte 0 gives 400, byte 40 gives 600).
std::string text_of(const CallResult& r) {
    if (!r) return fmt_agent_error(r.error());
    return join_part_texts(r->content);
}

class McpCallTest : public ::testing::Test {
protected:
    // Starts the servers against the fixture's manual clock, keeps the manager and its tool list,
    // and then fixes the manager's random byte so restart delays are exact.
    void start(std::vector<McpServerStdio> servers) {
        auto started = rt_.block_on(start_session_mcp_servers(config_, "/tmp", servers, clock_));
        ASSERT_TRUE(started) << started.error().message;
        manager_ = started->manager;
        tools_ = started->tools;
        // A jitter of 0 %: restart delays are exactly 500, 1000, 2000 ms.
        manager_->random_byte = [] { return std::uint8_t{20}; };
    }
    CallResult call(std::string name, json::value args = json::object{}) {
        // Every fixture call uses the id "call-1" and a cancel receiver that is never raised, so
        // only the tool and its arguments vary.
        return rt_.block_on(call_mcp_tool(manager_, std::move(name), std::move(args), "call-1", 8388608, 51200, never_));
    }
    McpServer& server(std::size_t i = 0) { return *manager_->servers[i]; }
    // load() returns the server's current state snapshot; running() is non-null only while a live
    // client exists.
    bool running(std::size_t i = 0) { return server(i).load()->running() != nullptr; }
    // The tool names the manager would currently offer. They are filtered by each server's state,
    // so this shows when a server's tools are withdrawn.
    std::vector<std::string> offered() {
        std::vector<std::string> names;
        for (const auto& t : collect_available_tools(*manager_, tools_)) names.push_back(t.name);
        return names;
    }
    // Counts captured records under the "zorv_agent::mcp" target that match the message.
    std::size_t records(std::string_view message) { return logs_.find("zorv_agent::mcp", message).size(); }

    platform::Runtime rt_{2};
    platform::ManualClock clock_;
    AgentConfig config_;
    std::shared_ptr<McpManager> manager_;
    std::vector<ToolDefinition> tools_;
    // The sender is kept as a member so it lives as long as the fixture.
    std::pair<platform::Watch<bool>::Sender, CancelReceiver> never_pair_ = platform::Watch<bool>::make(false);
    CancelReceiver never_ = never_pair_.second;
    platform::log::CaptureSink logs_;
};

TEST_F(McpCallTest, ResultsAndErrorsOfOneCall) {
    start({fake_server("s", {"--tools", "echo,fail,error,wrong_type,parts,content"})});
    struct Case {
        std::string tool;
        json::value args;
        std::string text;
        bool agent_error;
    };
    // Null arguments go out as an empty object, and a non-object is refused before sending.
    // Tool-level failures ("failed", the -32000 error) come back as ToolResults, while an unknown
    // tool or a wrong response type becomes an AgentError.
    const std::vector<Case> cases = {
        {"s__echo", nullptr, "{}", false},
        {"s__echo", json::object{{"a", 1}}, R"({"a":1})", false},
        {"s__echo", json::array{1}, "mcp: tool s__echo arguments must be a JSON object", true},
        {"s__fail", nullptr, "failed", false},
        {"s__error", nullptr, "Tool call rejected: Mcp error: -32000: tool exploded", false},
        {"s__wrong_type", nullptr, "mcp: call s__wrong_type: unexpected response type", true},
        {"s__nope", nullptr, "mcp: unknown tool s__nope", true},
        {"s__parts", json::object{{"texts", json::array{"a", "b"}}}, "a\nb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + json::serialize(c.args));
        auto r = call(c.tool, c.args);
        EXPECT_EQ(text_of(r), c.text);
        // agent_error separates failures turned into an AgentError from results that carry
        // is_error.
        EXPECT_EQ(!r, c.agent_error);
        if (r) {
            EXPECT_EQ(r->tool_call_id, "call-1");
        }
    }
    EXPECT_TRUE(call("s__fail")->is_error);
    EXPECT_TRUE(call("s__error")->is_error);
    // None of these broke the server.
    EXPECT_TRUE(running());

    // A mixed content list comes back in order, with the image kept as an ImagePart carrying its
    // data and mime type.
    json::array items{json::object{{"type", "text"}, {"text", "a"}},
                      json::object{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                      json::object{{"type", "text"}, {"text", "b"}}};
    auto mixed = call("s__content", json::object{{"content", items}});
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->content, (std::vector<ContentPart>{TextPart{"a"}, ImagePart{"AAAA", "image/png"}, TextPart{"b"}}));
}

TEST_F(McpCallTest, AnswerWithoutResultMarksTheServerDead) {
    start({fake_server("s", {"--tools", "no_result"})});
    EXPECT_EQ(text_of(call("s__no_result")), "mcp: call s__no_result: Unexpected response type");
    ASSERT_FALSE(running());
    // A reply with no result is treated like a broken transport: the call fails and the server is
    // marked dead with the reason recorded.
    EXPECT_EQ(server().load()->dead()->last_error, "call failed: Unexpected response type");
}

TEST_F(McpCallTest, TransportFailureThenRecoveringThenRestart) {
    start({fake_server("s", {"--tools", "echo,crash"})});
    // The failure time is taken first so retry_at can be checked exactly: 500 ms after it for
    // attempt 1 with byte 20.
    const auto failed_at = clock_.now();
    EXPECT_EQ(text_of(call("s__crash")), "mcp: call s__crash: Transport closed");
    const auto* dead = server().load()->dead();
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->attempts, 1u);
    EXPECT_EQ(dead->retry_at, failed_at + 500ms);
    EXPECT_EQ(records("relying on Drop to kill MCP s (call_failed)"), 1u);
    EXPECT_EQ(records("MCP server 's' killed and marked dead (reason=call failed: Transport closed)"), 1u);

    // Before the retry instant the server is recovering; its tools stay offered.
    const std::string recovering =
        "mcp: server 's' is recovering (last error: call failed: Transport closed). Try again later or use a different tool.";
    EXPECT_EQ(text_of(call("s__echo")), recovering);
    EXPECT_EQ(offered(), (std::vector<std::string>{"s__echo", "s__crash"}));
    // At 499 ms the call is still refused. The next 1 ms reaches retry_at exactly, and that call
    // restarts the server lazily and succeeds, so the retry instant is inclusive.
    clock_.advance(499ms);
    EXPECT_EQ(text_of(call("s__echo")), recovering);
    clock_.advance(1ms);
    EXPECT_EQ(text_of(call("s__echo")), "{}");
    EXPECT_TRUE(running());
    // The restart counts as attempt 2 of the default limit of 3. The "0ms" duration holds because
    // the manual clock does not move while restarting.
    EXPECT_EQ(records("MCP server 's' restarting (attempt 2/3)"), 1u);
    EXPECT_EQ(records("MCP server 's' restarted in 0ms (attempt 2)"), 1u);

    // A successful restart clears the count: the next failure starts at 1 again.
    EXPECT_FALSE(call("s__crash"));
    EXPECT_EQ(server().load()->dead()->attempts, 1u);
}

TEST_F(McpCallTest, FailedRestartsExhaustTheServer) {
    ScratchDir dir;
    // With a state file, "--fail-starts-from 2" makes the second and later starts of s fail; t is
    // a healthy second server whose tools must stay offered.
    start({fake_server("s", {"--tools", "echo,crash", "--state", dir.file("state"), "--fail-starts-from", "2"}),
           fake_server("t", {"--tools", "echo"})});
    EXPECT_FALSE(call("s__crash"));
    clock_.advance(500ms);
    auto second = call("s__echo");
    // rfind with position 0 is a starts-with check, because the tail of the init error varies.
    EXPECT_EQ(text_of(second).rfind("mcp: restart failed: mcp: init s: Transport", 0), 0u) << text_of(second);
    // A failed restart still counts as an attempt; the next delay doubles to 1000 ms.
    EXPECT_EQ(server().load()->dead()->attempts, 2u);
    EXPECT_EQ(logs_.find("zorv_agent::mcp", "MCP server 's' restart failed (attempt 2/3, permanent=false): " +
                                                 server().load()->dead()->last_error)
                  .size(),
              1u);
    EXPECT_EQ(offered(), (std::vector<std::string>{"s__echo", "s__crash", "t__echo"}));
    EXPECT_EQ(text_of(call("s__echo")).rfind("mcp: server 's' is recovering (last error: restart failed: mcp: init s:", 0), 0u);

    // The third failure reaches the limit, so it is permanent, and retry_at is pushed a full day
    // ahead.
    clock_.advance(1000ms);
    EXPECT_FALSE(call("s__echo"));
    EXPECT_EQ(server().load()->dead()->attempts, 3u);
    EXPECT_EQ(server().load()->dead()->retry_at, clock_.now() + 86400s);
    EXPECT_EQ(logs_.find("zorv_agent::mcp", "MCP server 's' restart failed (attempt 3/3, permanent=true): " +
                                                 server().load()->dead()->last_error)
                  .size(),
              1u);
    const std::string exhausted =
        "mcp: The MCP server 's' is unavailable (exhausted). Its tools have been removed for this session.";
    // Even after that day passes, the server stays exhausted: no fourth restart is logged, and
    // only t's tool is still offered.
    clock_.advance(100000s);
    EXPECT_EQ(text_of(call("s__echo")), exhausted);
    EXPECT_EQ(offered(), (std::vector<std::string>{"t__echo"}));
    EXPECT_EQ(records("MCP server 's' restarting (attempt 4/3)"), 0u);
}

TEST_F(McpCallTest, AttemptLimitOfOneNeverRestarts) {
    // With a limit of 1, the first failure already exhausts the server, and its tools disappear at
    // once.
    config_.mcp_restart_max_attempts = 1;
    start({fake_server("s", {"--tools", "echo,crash"})});
    EXPECT_FALSE(call("s__crash"));
    EXPECT_EQ(offered(), std::vector<std::string>{});
    EXPECT_EQ(text_of(call("s__echo")),
              "mcp: The MCP server 's' is unavailable (exhausted). Its tools have been removed for this session.");
}

TEST_F(McpCallTest, RestartWithAnotherToolSet) {
    ScratchDir dir;
    // toolsByStart gives the tool set for each start: the first offers crash and b, the restart
    // only crash.
    json::object scenario{{"toolsByStart", json::array{json::array{"crash", "b"}, json::array{"crash"}}},
                          {"state", dir.file("state")}};
    start({fake_server("s", testing::scenario_args(dir, "s", scenario))});
    EXPECT_FALSE(call("s__crash"));
    clock_.advance(500ms);
    // Calling a tool that vanished in the restart gets its own message, and the server stays
    // running with the new list offered.
    EXPECT_EQ(text_of(call("s__b")),
              "mcp: tool 's__b': no longer available; the MCP server restarted with a different tool set.");
    EXPECT_TRUE(running());
    EXPECT_EQ(offered(), (std::vector<std::string>{"s__crash"}));
}

TEST_F(McpCallTest, ConcurrentCallersShareOneRestart) {
    start({fake_server("s", {"--tools", "echo,crash"})});
    EXPECT_FALSE(call("s__crash"));
    clock_.advance(500ms);
    // Three calls are spawned together after the retry instant. They share one restart (a single
    // log line), yet each gets its own echo.
    auto results = rt_.block_on([&]() -> boost::asio::awaitable<std::vector<CallResult>> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<platform::JoinHandle<CallResult>> calls;
        for (int i = 0; i < 3; ++i)
            calls.push_back(platform::spawn(ex, call_mcp_tool(manager_, "s__echo", json::object{{"i", i}}, "c", 8388608,
                                                              51200, never_)));
        std::vector<CallResult> out;
        for (auto& c : calls) out.push_back(co_await c.join());
        co_return out;
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(results[i]), R"({"i":)" + std::to_string(i) + "}");
    EXPECT_EQ(records("MCP server 's' restarting (attempt 2/3)"), 1u);
}

TEST_F(McpCallTest, KillServerAndStaleFailures) {
    start({fake_server("s", {"--tools", "echo"})});
    const auto before = server().load();
    // kill_server marks a running server dead with the given reason as last_error.
    kill_server(*manager_, "s", "tool timeout");
    EXPECT_EQ(server().load()->dead()->last_error, "tool timeout");
    EXPECT_EQ(records("relying on Drop to kill MCP s (kill_server)"), 1u);
    EXPECT_EQ(records("MCP server 's' killed and marked dead (reason=tool timeout)"), 1u);
    // Already dead, or unknown: nothing changes and nothing is written.
    const auto dead = server().load();
    kill_server(*manager_, "s", "tool timeout");
    kill_server(*manager_, "nobody", "tool timeout");
    // An unchanged snapshot pointer shows the repeated and unknown kills replaced no state.
    EXPECT_EQ(server().load(), dead);
    EXPECT_EQ(records("MCP server 's' killed and marked dead (reason=tool timeout)"), 1u);

    // After the kill, attempts is 1, so 500 ms later a call restarts the server.
    clock_.advance(500ms);
    EXPECT_EQ(text_of(call("s__echo")), "{}");
    // A failure reported for the client of before the restart is ignored.
    const auto restarted = server().load();
    // The failure names the client that existed before the restart. Because it is not the current
    // client, it is ignored instead of killing the new one.
    mark_call_failed(*manager_, server(), before->running()->client.get(), "call failed: Transport closed");
    EXPECT_EQ(server().load(), restarted);
    EXPECT_EQ(records("MCP server 's' killed and marked dead (reason=call failed: Transport closed)"), 0u);
}

TEST_F(McpCallTest, CancelledCallTellsTheServer) {
    ScratchDir dir;
    start({fake_server("s", {"--tools", "hang,echo", "--record", dir.path()})});
    // A separate watch lets this test raise cancellation itself; the fixture's never_ receiver
    // stays untouched.
    auto [cancel_tx, cancel_rx] = platform::Watch<bool>::make(false);
    auto pending = platform::spawn(rt_.executor(), call_mcp_tool(manager_, "s__hang", nullptr, "c", 8388608, 51200, cancel_rx));
    // The hang tool never answers, so only the cancellation can end the pending call.
    cancel_tx.send(true);
    auto r = rt_.block_on(pending.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentError::Kind::Cancelled);
    // Cancelling a call does not mark the server dead.
    EXPECT_TRUE(running());
    // Sent from a task of its own: look until it has arrived.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (dir.read("cancelled").find(":session cancelled") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    const std::string seen = dir.read("cancelled");
    EXPECT_TRUE(seen.ends_with(":session cancelled\n")) << seen;
    // Exactly one line shows the cancellation notice was sent once.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1) << seen;
    // Raised before the call: cancelled all the same.
    auto again = rt_.block_on(call_mcp_tool(manager_, "s__echo", nullptr, "c", 8388608, 51200, cancel_rx));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, AgentError::Kind::Cancelled);
}

TEST(McpRestartDelay, ByAttemptAndRandomByte) {
    struct Case {
        std::uint32_t attempt;
        std::uint8_t byte;
        std::int64_t ms;
    };
    // With a base of 500 ms and a cap of 30000 ms: attempt 0 behaves like attempt 1, and each
    // later attempt doubles the base (2 → 1000, 3 → 2000). Byte 0 gives −20 % and byte 40 gives
    // +20 %. For attempt 7, 500·64 = 32000 is capped to 30000 before jitter, giving 24000 to
    // 36000, and a huge attempt gives the same result. Byte 61 yields 500, the same as byte 20.
    const Case cases[] = {
        {1, 0, 400},  {1, 20, 500},  {1, 40, 600},  {1, 61, 500}, {0, 20, 500},
        {2, 0, 800},  {2, 40, 1200}, {3, 0, 1600},  {3, 40, 2400},
        {7, 20, 30000}, {7, 0, 24000}, {7, 40, 36000}, {4000000000u, 40, 36000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.attempt) + " " + std::to_string(c.byte));
        const RandomByte byte = [b = c.byte] { return b; };
        EXPECT_EQ(restart_delay(c.attempt, 500ms, 30000ms, byte).count(), c.ms);
    }
    // A base too large to double saturates before the cap applies.
    const RandomByte middle = [] { return std::uint8_t{20}; };
    // Doubling INT64_MAX/2 for attempt 20 would overflow. The result saturates at INT64_MAX, which
    // here also equals the cap.
    EXPECT_EQ(restart_delay(20, std::chrono::milliseconds(INT64_MAX / 2), std::chrono::milliseconds(INT64_MAX), middle),
              std::chrono::milliseconds(INT64_MAX));
}

}  // namespace
}  // namespace zorv::agent
