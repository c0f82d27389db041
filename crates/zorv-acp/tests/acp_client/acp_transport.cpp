// The ACP connection: error texts, framing of the agent's output, request ids and response
// matching, write limits and the closed stdin, observer records and the redacted copies.
#include "support/acp_fixture.hpp"

#include <zorv/platform/log.hpp>

#include <thread>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

TEST(AcpError, DisplayTexts) {
    const std::pair<AcpError, std::string_view> cases[] = {
        {AcpError::from_io(IoErrorKind::BrokenPipe, "Broken pipe"), "IO error: Broken pipe"},
        {AcpError::json_error("bad"), "JSON error: bad"},
        {AcpError::agent_exited(), "Agent process exited unexpectedly"},
        {AcpError::idle_timeout(0s), "Idle timeout — no agent activity for 0ns"},
        {AcpError::hard_timeout(1500ms), "Hard turn timeout exceeded (silence 1.5s)"},
        {AcpError::check_in_limit(3), "Turn still running after 3 check-ins"},
        {AcpError::cancel_timeout(5s), "Agent did not stop within 5s after cancellation"},
        {AcpError::request_timeout(60s), "Request timeout — agent did not respond within 60s"},
        {AcpError::write_timeout(1s), "Write timeout — agent stopped reading stdin (blocked for 1s)"},
        {AcpError::protocol("x"), "Protocol error: x"},
        {AcpError::agent_reported(-32601, "msg"), "Agent reported error (code -32601): msg"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(acp_error_display(e), text);

    const std::pair<Duration, std::string_view> durations[] = {
        {30s, "30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {12us, "12µs"},
        {0ns, "0ns"}, {999ns, "999ns"}, {1000000001ns, "1.000000001s"}, {1500us, "1.5ms"},
    };
    for (const auto& [d, text] : durations) EXPECT_EQ(format_duration(d), text);
}

TEST(AcpError, FromErrorObject) {
    const std::tuple<std::string_view, std::int64_t, std::string_view> cases[] = {
        {R"({"code":-32601,"message":"msg"})", -32601, "msg"},
        {R"({"code":1.5})", -32000, R"({"code":1.5})"},
        {R"(null)", -32000, "null"},
        {R"("boom")", -32000, R"("boom")"},
        {R"([1,2])", -32000, "[1,2]"},
        {R"({"message":"m"})", -32000, "m"},
        {R"({"code":9223372036854775808,"message":"big"})", -32000, "big"},
        {R"({"code":-9223372036854775808,"message":"small"})", INT64_MIN, "small"},
        {R"({"message":5,"code":3})", 3, R"({"code":3,"message":5})"},
    };
    for (const auto& [text, code, message] : cases) {
        SCOPED_TRACE(text);
        const auto e = agent_error_from_json(*json::parse(text));
        EXPECT_EQ(e.kind, AcpErrorKind::AgentReported);
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.text, message);
    }
}

class Transport : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    PipeAgent agent;
    AgentProcess conn = agent.connect(rt.executor(), clock);

    AcpResult<json::value> request(std::string method, json::value params = json::object()) {
        return run(rt, acp_request(conn, std::move(method), std::move(params)));
    }
};

// Ids start at 0 and rise by one per request on the same connection. The written line is compact
// with keys sorted at every depth, so alpha comes before zeta and a comes before b inside alpha.
TEST_F(Transport, RequestsCarrySortedCompactLinesAndCountedIds) {
    // Answers queued first: the client reads them only after writing each request.
    agent.say(R"({"jsonrpc":"2.0","id":0,"result":{"ok":true}})");
    agent.say(R"({"id":1,"result":7})");  // "jsonrpc" need not be there
    json::object params;
    params["zeta"] = 1;
    params["alpha"] = json::object{{"b", 2}, {"a", 1}};
    auto first = request("session/new", params);
    ASSERT_TRUE(first.has_value()) << acp_error_display(first.error());
    EXPECT_EQ(json::write_compact(*first), R"({"ok":true})");
    EXPECT_EQ(agent.heard(), R"({"id":0,"jsonrpc":"2.0","method":"session/new","params":{"alpha":{"a":1,"b":2},"zeta":1}})");
    auto second = request("x");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, json::value(7));
    EXPECT_EQ(agent.heard(), R"({"id":1,"jsonrpc":"2.0","method":"x","params":{}})");
}

// The cases show how a response is judged. When error and result are both present, error wins. A
// null or string error still fails, with code -32000 and the value written as JSON. A response
// with neither member succeeds with null.
TEST_F(Transport, ResponseShapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"("error":{"code":-32602,"message":"bad"},"result":1)", "Agent reported error (code -32602): bad"},
        {R"("error":null)", "Agent reported error (code -32000): null"},
        {R"("error":"text")", R"(Agent reported error (code -32000): "text")"},
        {R"("other":1)", ""},  // neither member: success with null
    };
    // Each request takes the connection's next id, so the answer for each case must carry 0, 1, 2
    // and 3 in that order.
    std::uint64_t id = 0;
    for (const auto& [members, error] : cases) {
        SCOPED_TRACE(members);
        agent.say(R"({"id":)" + std::to_string(id++) + "," + std::string(members) + "}");
        auto r = request("m");
        if (error.empty()) {
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->is_null());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(acp_error_display(r.error()), error);
        }
    }
}

// An answer matches only when its id is the same integer and it has no method. The string "0", the
// float 0.0, a non-object line and the agent's own request with id 0 all leave the request
// waiting.
TEST_F(Transport, OnlyAnEqualIntegerIdWithoutMethodAnswers) {
    log::CaptureSink logs;
    // start is used instead of run so the test can play the agent while the request is still
    // waiting.
    auto task = start(rt, acp_request(conn, "m", json::object()));
    EXPECT_EQ(agent.heard_json().at("id"), json::value(0));
    agent.say(R"({"id":"0","result":"string id"})");
    agent.say(R"({"id":0.0,"result":"float id"})");
    agent.say(R"(5)");  // not an object: recorded and ignored
    agent.say(R"({"id":0,"method":"agent/ask","params":{}})");  // a request of the agent, same id
    // The agent's request is refused; the wait goes on.
    EXPECT_EQ(agent.heard(), R"({"error":{"code":-32601,"message":"Method not found: agent/ask"},"id":0,"jsonrpc":"2.0"})");
    // Once the request's single timer is registered, the clock jumps the full 60 s request limit,
    // which ends the wait.
    advance_when_waiting(clock, 1, 60s);
    auto r = finish(task);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Request timeout — agent did not respond within 60s");
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::wire", "ignoring unknown method: agent/ask"));

    // The late answer reaches the next reader as a response nobody awaits.
    agent.say(R"({"id":0,"result":"late"})");
    agent.say(R"({"id":1,"result":"mine"})");
    auto next = request("n");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, json::value("mine"));
}

// Lines split on LF only. A trailing CR and surrounding white space are trimmed, and blank lines
// leave no log or record. A non-JSON line yields exactly one log entry and one acp_parse_error
// record, and the request still finds its answer.
TEST_F(Transport, LinesAreFramedByLineFeed) {
    log::CaptureSink logs;
    auto feed = create_observer_feed(clock);
    conn.observer = feed;
    // CRLF, surrounding white space, blank lines and a non-JSON line before the answer.
    agent.say_raw("\r\n   \n\t\r\n");
    agent.say_raw("not json\n");
    agent.say_raw("  {\"id\":0,\"result\":\"crlf\"}  \r\n");
    auto r = request("m");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, json::value("crlf"));
    EXPECT_EQ(logs.find("acp::wire", "failed to parse line as JSON: syntax error at line 1 column 1 — skipping").size(), 1u);
    const auto records = take_replay_snapshot(feed);
    std::vector<std::string> kinds;
    for (const auto& rec : records) kinds.push_back(rec.kind);
    // The order matches the flow: the request is written first, then the bad line and the answer
    // are read.
    EXPECT_EQ(kinds, (std::vector<std::string>{"acp_write", "acp_parse_error", "acp_read"}));
    // The guard keeps the payload check from indexing past the end when the kinds check has
    // already failed.
    if (records.size() == 3) {
        EXPECT_EQ(json::write_sorted(records[1].payload), R"({"error":"syntax error at line 1 column 1","line":"not json"})");
    }

    // A last line without a line feed is still delivered.
    agent.say_raw("{\"id\":1,\"result\":\"tail\"}\n{\"id\":2,\"result\":\"no-lf\"}");
    // After close_output, the reader still delivers the unterminated last line. Only the request
    // after that sees the end of output, as AgentExited.
    agent.close_output();
    EXPECT_EQ(request("m").value_or(nullptr), json::value("tail"));
    EXPECT_EQ(request("m").value_or(nullptr), json::value("no-lf"));
    auto ended = request("m");
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, AcpErrorKind::AgentExited);
}

// A lone CR is trimmed to an empty line, which is skipped, so the request sees only the end of
// output.
TEST_F(Transport, LoneCarriageReturnAtTheEndIsDropped) {
    agent.say_raw("\r");
    agent.close_output();
    auto r = request("m");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AcpErrorKind::AgentExited);
}

// A line of exactly kMaxAgentLine bytes before its LF is accepted. One byte more, the space, ends
// the output with a protocol error. Invalid UTF-8 ends it with an IO error.
TEST_F(Transport, LineLimitAndBadUtf8EndTheOutput) {
    struct Case {
        std::string bytes;
        std::string_view error;
    };
    const std::string pad = R"({"id":0,"result":")";
    // The 2 accounts for the closing quote and brace, so pad, filler and tail add up to exactly
    // kMaxAgentLine.
    const std::string exact = pad + std::string(kMaxAgentLine - pad.size() - 2, 'a') + "\"}";
    ASSERT_EQ(exact.size(), kMaxAgentLine);
    const Case cases[] = {
        {exact + "\n", ""},
        {exact + " \n", "Protocol error: agent stdout line exceeded 10MB limit"},
        {"{\"id\":0,\"result\":\"\xc3\x28\"}\n", "IO error: Unable to decode input as UTF8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case uses a new agent and link, because a failing case leaves its reader finished
        // for good.
        PipeAgent far;
        AgentProcess link = far.connect(rt.executor(), clock);
        // A line this large exceeds what a pipe buffers, so say_raw runs on its own thread; it can
        // only finish while the reader consumes the bytes.
        std::thread writer([&] { far.say_raw(c.bytes); });
        auto r = run(rt, acp_request(link, "m", json::object()));
        if (c.error.empty()) {
            writer.join();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->as_string().size(), kMaxAgentLine - pad.size() - 2);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(acp_error_display(r.error()), c.error);
        // Nothing more is read after the error: the reader has let go of the pipe.
        writer.join();
        // Every later request on the link fails with AgentExited instead of reading again.
        auto after = run(rt, acp_request(link, "m", json::object()));
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error().kind, AcpErrorKind::AgentExited);
    }
}

// The agent's stdin is shrunk to 4096 bytes and never read, so a 64 KiB frame stalls. The 30 s
// write limit fails it, and stdin then stays closed, so later writes fail with BrokenPipe.
TEST_F(Transport, AStalledWriteClosesStdinForGood) {
    agent.shrink_input(4096);
    const std::string big(64 * 1024, 'x');
    const json::value params = json::object{{"text", big}};
    auto task = start(rt, acp_write(conn, params));
    EXPECT_TRUE(advance_until_finished(clock, 30s, task)) << "pending " << pending_waits(clock);
    auto r = finish(task);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Write timeout — agent stopped reading stdin (blocked for 30s)");
    const json::value empty = json::object();
    // Even an empty object, which would fit in the pipe, is refused once a frame has been torn.
    auto later = run(rt, acp_write(conn, empty));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(acp_error_display(later.error()), "IO error: ACP stdin closed by an incomplete or failed frame write");
    EXPECT_EQ(later.error().io.kind, IoErrorKind::BrokenPipe);
    // The agent sees its input end: a torn frame is followed by nothing.
    std::string got;
    char buf[65536];
    // Reading runs until EOF, which shows the client closed its end. A missing LF shows the
    // partial frame was never completed.
    for (ssize_t n; (n = ::read(agent.input_fd(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(got.find('\n'), std::string::npos);
}

// A frame still waiting for the writer task (a starved machine, or a clock a test moves on) has not
// been refused by the agent: its limit starts again until the write begins.
TEST_F(Transport, TheWriteLimitWaitsForTheWriteToBegin) {
    asio::io_context held;  // the writer task's executor, not run until the limit has passed
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The pipe writer runs on held, which is not polled yet, so the frame cannot begin until the
    // test polls it.
    std::optional<StdinPipe> slot{StdinPipe(held.get_executor(), pf::PipeWriter(held.get_executor(), in[1]))};
    auto task = start(rt, acp_frame_writer(slot, "{}", clock, 30s));
    // Moving the clock 31 s past a 30 s limit still leaves a 30 s wait pending, because the limit
    // restarts while the write has not begun.
    advance_when_waiting(clock, {30s}, 31s);
    EXPECT_TRUE(waiting_in(clock, {30s})) << "pending " << pending_waits(clock);
    while (!task.finished()) held.poll_one();
    auto r = finish(task);
    EXPECT_TRUE(r.has_value());
    // After a successful frame the slot still holds the pipe for later writes.
    EXPECT_TRUE(slot.has_value());
    char buf[16];
    // The frame reaches the pipe with a trailing LF added.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(in[0], buf, sizeof buf))), "{}\n");
    ::close(in[0]);
}

TEST_F(Transport, WritesWhileDrainingHaveOneSecond) {
    agent.shrink_input(4096);
    // While draining_stale_output is set, the same stalled frame fails after 1 s instead of 30 s.
    conn.draining_stale_output->store(true);
    const json::value params = json::object{{"text", std::string(64 * 1024, 'x')}};
    auto task = start(rt, acp_write(conn, params));
    EXPECT_TRUE(advance_until_finished(clock, 1s, task)) << "pending " << pending_waits(clock);
    auto r = finish(task);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(acp_error_display(r.error()), "Write timeout — agent stopped reading stdin (blocked for 1s)");
}

// Once the agent closes its stdin, the first write fails with an Io error. The next write reports
// kStdinClosedText, so the broken stdin is remembered.
TEST_F(Transport, AWriteToAGoneAgentFails) {
    agent.close_input();
    const json::value empty = json::object();
    auto r = run(rt, acp_write(conn, empty));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AcpErrorKind::Io);
    EXPECT_EQ(run(rt, acp_write(conn, empty)).error().io.text, kStdinClosedText);
}

// Each record carries a sequence starting at 1, the agent index and the context ids; session_id
// stays empty because it was never set. While draining, the write and the parse failure leave no
// record, so only the request and its answer remain.
TEST_F(Transport, ObserverCopiesAreStampedAndMutedWhileDraining) {
    auto feed = create_observer_feed(clock);
    conn.observer = feed;
    conn.agent_index = 3;
    conn.observer_context.channel_id = "chan";
    conn.observer_context.turn_id = "turn-1";
    agent.say(R"({"id":0,"result":{}})");
    ASSERT_TRUE(request("m").has_value());
    conn.draining_stale_output->store(true);
    const json::value quiet = json::object{{"quiet", true}};
    ASSERT_TRUE(run(rt, acp_write(conn, quiet)).has_value());
    // A non-JSON line gives no message; while draining it also gives no acp_parse_error record.
    EXPECT_EQ(parse_agent_line(conn, "not json"), std::nullopt);
    conn.draining_stale_output->store(false);

    const auto records = take_replay_snapshot(feed);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].seq, 1u);
    EXPECT_EQ(records[0].kind, "acp_write");
    EXPECT_EQ(records[0].agent_index, 3u);
    EXPECT_EQ(records[0].channel_id, "chan");
    EXPECT_EQ(records[0].turn_id, "turn-1");
    EXPECT_EQ(records[0].session_id, std::nullopt);
    EXPECT_EQ(json::write_sorted(records[0].payload), R"({"id":0,"jsonrpc":"2.0","method":"m","params":{}})");
    EXPECT_EQ(records[1].kind, "acp_read");
    EXPECT_EQ(json::write_sorted(records[1].payload), R"({"id":0,"result":{}})");
}

// The agent receives the env values unchanged. The wire log and the observer payload replace every
// env value, not only the secret one, with <redacted>.
TEST_F(Transport, McpServerSecretsStayOutOfTheWireLogAndObserver) {
    log::CaptureSink logs;
    auto feed = create_observer_feed(clock);
    conn.observer = feed;
    std::vector<McpServer> servers{{"zorv", "zorv", {"mcp"}, {{"ZORV_PRIVATE_KEY", "nsec-secret"}, {"A", "b"}}}};
    json::object params;
    params["mcpServers"] = mcp_servers_json(servers);
    agent.say(R"({"id":0,"result":{}})");
    ASSERT_TRUE(request("session/load", params).has_value());
    const std::string sent = agent.heard().value_or("");
    EXPECT_NE(sent.find("nsec-secret"), std::string::npos);  // the agent gets the value
    const std::string copy =
        R"({"id":0,"jsonrpc":"2.0","method":"session/load","params":{"mcpServers":[{"args":["mcp"],"command":"zorv","env":[{"name":"ZORV_PRIVATE_KEY","value":"<redacted>"},{"name":"A","value":"<redacted>"}],"name":"zorv"}]}})";
    EXPECT_TRUE(logs.contains(log::Level::Debug, "acp::wire", "→ " + copy));
    const auto records = take_replay_snapshot(feed);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(json::write_sorted(records[0].payload), copy);
    // No log line anywhere, at any level, contains the secret value.
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("nsec-secret"), std::string::npos) << r.message;
}

// The reader has two bounds. The queue holds kStdoutQueueCapacity lines, and each queued line
// takes permits equal to its size from stdout_budget. The receiver must release item->permits, or
// the budget never refills.
TEST_F(Transport, TheQueueHoldsUpTheReaderAndTheBudgetComesBack) {
    const std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{}})";
    // More lines than the queue holds: the reader stops at 1024 and the rest waits in the pipe.
    std::thread writer([&] {
        for (int i = 0; i < 1500; ++i) agent.say(line);
    });
    // This is a real-time cap of 30 s, so the test cannot hang if the reader never fills the
    // queue.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (conn.stdout_lines.size() < kStdoutQueueCapacity && std::chrono::steady_clock::now() < until) ::usleep(1000);
    // The reader holds the permits of the next line while it waits for room in the queue.
    const auto held = kStdoutBudgetPermits - (kStdoutQueueCapacity + 1) * line.size();
    EXPECT_TRUE(zorv::testing::eventually([&] { return conn.stdout_budget->available() == held; }));
    EXPECT_EQ(conn.stdout_lines.size(), kStdoutQueueCapacity);
    // Taking all 1500 lines and releasing each line's permits lets the writer thread finish and
    // returns the budget to its full size.
    for (int taken = 0; taken < 1500; ++taken) {
        auto item = std::get<0>(pf::select_blocking(conn.stdout_lines.recv_branch()));
        ASSERT_TRUE(item.has_value());
        conn.stdout_budget->release(item->permits);
    }
    writer.join();
    EXPECT_EQ(conn.stdout_budget->available(), kStdoutBudgetPermits);
}

}  // namespace
}  // namespace zorv::acp
