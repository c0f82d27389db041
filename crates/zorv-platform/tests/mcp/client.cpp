/*
 * Exercises mcp::Client over the pipes of a fake MCP server built with the tests, and of `sleep`,
 * which never reads its input. Each test runs a coroutine on the AsyncTest fixture: Client::spawn
 * starts the child, initialize performs the handshake, and list_tools, call_tool, request and
 * notify_cancelled then exchange JSON-RPC lines with it. Limits come from RequestOptions or a
 * duration argument, and run on a ManualClock wherever the test must decide when a limit expires.
 * The tests check how timeouts, cancellation, a crashed, silent or misbehaving server, over-long
 * lines and unreadable answers surface as McpError kinds and texts, and that the connection stays
 * usable where it should.
 */
#include <zorv/platform/log.hpp>
#include <zorv/platform/mcp.hpp>

#include <zorv/testing/async_test.hpp>

#include <csignal>
#include <thread>

using namespace zorv::platform;
using namespace std::chrono_literals;
namespace mcp = zorv::platform::mcp;

namespace {

const std::string kServer = std::string(ZORV_BINARY_DIR) + "/testing/fake-mcp-server/fake_mcp_server";

// Each argument is converted to std::string and passed in the order given.
template <class... A>
SpawnOptions server(A... args) {
    SpawnOptions o;
    o.program = kServer;
    o.args = {std::string(args)...};
    return o;
}

std::string first_text(const mcp::CallToolResult& r) {
    if (r.content.empty() || !r.content[0].is_object()) return "<none>";
    return std::string(r.content[0].as_object().at("text").as_string());
}

// Spawns and initializes; fails the test on error.
asio::awaitable<std::shared_ptr<mcp::Client>> started(SpawnOptions o, mcp::ClientOptions co = {}) {
    // A spawn failure records a test failure and yields nullptr; an initialize failure is recorded
    // but the client is still returned.
    auto c = mcp::Client::spawn(co_await asio::this_coro::executor, std::move(o), std::move(co));
    if (!c) {
        ADD_FAILURE() << c.error().message;
        co_return nullptr;
    }
    auto info = co_await (*c)->initialize(10s);
    if (!info) ADD_FAILURE() << mcp::to_string(info.error());
    co_return *c;
}

// The client's timers run on the given clock, so the test moves time by hand.
mcp::ClientOptions on_clock(Clock& clock) {
    mcp::ClientOptions o;
    o.clock = &clock;
    return o;
}

mcp::RequestOptions within(Clock::duration timeout) {
    mcp::RequestOptions o;
    o.timeout = timeout;
    return o;
}

using McpClient = zorv::testing::AsyncTest;

// Arguments of the fake server's `raw` tool: `line` sent back byte for byte, "%ID%" as the id.
json::object raw_answer(std::string_view line) {
    // Each byte becomes two lowercase hex digits, high nibble first: 'A' (65) becomes "41".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : line) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return json::object{{"hex", hex}};
}

// Builds a complete result line with one text item, the text inserted as raw JSON so malformed
// escapes and bytes reach the client unchanged.
std::string text_answer(std::string_view text_json) {
    return R"({"jsonrpc":"2.0","id":%ID%,"result":{"content":[{"type":"text","text":)" + std::string(text_json) + "}]}}";
}

}  // namespace

// With three tools per page the ten tools span four pages, and list_tools must return them all in
// order.
TEST_F(McpClient, HandshakeListsEveryPageAndCallsTools) {
    run([&]() -> asio::awaitable<void> {
        auto c = mcp::Client::spawn(co_await asio::this_coro::executor, server("--page-size", "3"));
        CO_ASSERT(c);
        auto& client = **c;
        auto info = co_await client.initialize(10s);
        CO_ASSERT(info);
        EXPECT_EQ(info->protocol_version, mcp::kProtocolVersion);
        EXPECT_EQ(info->name, "fake-mcp");
        EXPECT_TRUE(info->capabilities.contains("tools"));

        auto tools = co_await client.list_tools(10s);
        CO_ASSERT(tools);
        std::vector<std::string> names;
        for (const auto& t : *tools) names.push_back(t.name);
        EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "error", "slow", "crash", "notify", "roundtrip", "cancelled",
                                                   "env", "state"}));
        EXPECT_EQ((*tools)[0].description, "echo tool");
        EXPECT_EQ(json::write_compact((*tools)[0].input_schema), R"({"type":"object"})");

        auto state = co_await client.call_tool("state", std::nullopt);
        CO_ASSERT(state);
        EXPECT_EQ(first_text(*state), "initialized=true");  // notifications/initialized went out

        json::object args;
        args["path"] = "/tmp/a b";
        auto echo = co_await client.call_tool("echo", args);
        CO_ASSERT(echo);
        EXPECT_FALSE(echo->is_error);
        EXPECT_EQ(first_text(*echo), R"({"path":"/tmp/a b"})");

        auto failed = co_await client.call_tool("fail", std::nullopt);
        CO_ASSERT(failed);
        EXPECT_TRUE(failed->is_error);

        // A JSON-RPC error answer fails the call with kind JsonRpc, and its text includes the code
        // and message.
        auto rejected = co_await client.call_tool("error", std::nullopt);
        CO_ASSERT(!(rejected));
        EXPECT_EQ(rejected.error().kind, mcp::ErrorKind::JsonRpc);
        EXPECT_EQ(mcp::to_string(rejected.error()), "Mcp error: -32000: tool exploded");

        // A listing where a tool result belongs, and an answer with neither result nor error.
        const std::vector<std::string> wrong = {"wrong_type", "no_result"};
        // Both malformed answers fail only their own call; the connection stays open.
        for (const auto& name : wrong) {
            auto r = co_await client.call_tool(name, std::nullopt);
            CO_ASSERT(!r);
            EXPECT_EQ(mcp::to_string(r.error()), "Unexpected response type") << name;
        }
        EXPECT_FALSE(client.is_closed());
    });
}

TEST_F(McpClient, ServerNotificationsAndRequestsReachTheHandlers) {
    // The mutex guards `seen` because the handler and the test coroutine may run on different
    // threads.
    std::mutex m;
    std::vector<std::string> seen;
    mcp::ClientOptions co;
    co.on_notification = [&](const mcp::Incoming& in) {
        std::lock_guard lock(m);
        seen.push_back(in.method);
    };
    run([&]() -> asio::awaitable<void> {
        auto client = co_await started(server(), co);
        auto r = co_await client->call_tool("notify", std::nullopt);
        CO_ASSERT(r);
        // The notification was written before the answer, and lines are handled in order.
        {
            std::lock_guard lock(m);
            EXPECT_EQ(seen, (std::vector<std::string>{"notifications/message"}));
        }
        // The roundtrip tool's answer depends on the client serving a request the server makes in
        // the middle of the call.
        auto pong = co_await client->call_tool("roundtrip", std::nullopt);
        CO_ASSERT(pong);
        EXPECT_EQ(first_text(*pong), "pong: {}");
    });
}

// The clock is manual so the 30s limit expires exactly when the test advances it.
TEST_F(McpClient, TimedOutRequestIsReportedAndCancelledAtTheServer) {
    ManualClock clock;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await started(server(), on_clock(clock));
        auto pending = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<mcp::McpResult<mcp::CallToolResult>> {
            co_return co_await client->call_tool("slow", std::nullopt, within(30s));
        });
        // Waiting until the request's timer is armed matters: advancing before it exists would
        // expire nothing and the call would hang.
        co_await spawn_blocking([&] { return clock.wait_for_timers(1); });
        clock.advance(30s);
        auto r = co_await pending.join();
        CO_ASSERT(!(r));
        EXPECT_EQ(r.error().kind, mcp::ErrorKind::Timeout);
        EXPECT_EQ(mcp::to_string(r.error()), "request timeout after 30s");
        // The server heard about it (the notice and this call travel in order).
        auto seen = co_await client->call_tool("cancelled", std::nullopt);
        CO_ASSERT(seen);
        // The cancelled tool answers with the id and reason of the last cancel notice the server
        // received.
        EXPECT_EQ(first_text(*seen), std::to_string(r.error().request_id) + ":request timeout");
    });
}

// A 4 MiB argument is more than the pipe holds, so the 200ms limit must also end a write that
// never finishes; the outer 20s with_timeout turns a hang into a failed check instead of a stuck
// test.
TEST_F(McpClient, TimeoutCoversAWriteTheServerNeverReads) {
    ignore_sigpipe();  // the stalled write fails once the server is killed
    run([&]() -> asio::awaitable<void> {
        // Never reads its input: a large request fills the pipe and the write stalls.
        SpawnOptions deaf;
        deaf.program = "sleep";
        deaf.args = {"60"};
        auto c = mcp::Client::spawn(co_await asio::this_coro::executor, deaf);
        CO_ASSERT(c);
        auto client = *c;
        json::object args{{"blob", std::string(4 * 1024 * 1024, 'x')}};
        mcp::RequestOptions opts;
        opts.timeout = 200ms;
        auto r = co_await with_timeout(system_clock(), 20s, client->call_tool("echo", std::move(args), opts));
        CO_ASSERT(r.has_value());
        CO_ASSERT(!(*r));
        EXPECT_EQ(r->error().kind, mcp::ErrorKind::Timeout);
    });
}

// The signal fires right after the call is spawned, so the call ends with Cancelled.
TEST_F(McpClient, CancelSignalAbandonsTheCall) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await started(server());
        Signal cancel;
        mcp::RequestOptions opts;
        opts.cancel = &cancel;
        auto pending = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<mcp::McpResult<mcp::CallToolResult>> {
            co_return co_await client->call_tool("slow", std::nullopt, opts);
        });
        cancel.fire();
        auto r = co_await pending.join();
        CO_ASSERT(!(r));
        EXPECT_EQ(r.error().kind, mcp::ErrorKind::Cancelled);
        // notify_cancelled sends a notice with the caller's reason, which the cancelled tool then
        // reports back.
        EXPECT_TRUE(co_await client->notify_cancelled(r.error().request_id, "session cancelled"));
        auto seen = co_await client->call_tool("cancelled", std::nullopt);
        EXPECT_EQ(first_text(*seen), std::to_string(r.error().request_id) + ":session cancelled");
        // Already fired before the request goes out: cancelled all the same.
        auto again = co_await client->call_tool("echo", std::nullopt, opts);
        CO_ASSERT(!(again));
        EXPECT_EQ(again.error().kind, mcp::ErrorKind::Cancelled);
        EXPECT_EQ(mcp::to_string(again.error()), "task cancelled for reason <unknown>");
    });
}

// The crash tool ends the server: the crashing call and the pending slow call both fail with
// TransportClosed, and once the client is closed later requests fail at once too.
TEST_F(McpClient, CrashedServerFailsPendingAndLaterRequests) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await started(server());
        auto slow = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<mcp::McpResult<mcp::CallToolResult>> {
            co_return co_await client->call_tool("slow", std::nullopt);
        });
        auto r = co_await client->call_tool("crash", std::nullopt);
        CO_ASSERT(!(r));
        EXPECT_EQ(mcp::to_string(r.error()), "Transport closed");
        auto pending = co_await slow.join();
        CO_ASSERT(!(pending));
        EXPECT_EQ(pending.error().kind, mcp::ErrorKind::TransportClosed);
        EXPECT_TRUE(client->is_closed());
        auto later = co_await client->list_tools(5s);
        CO_ASSERT(!(later));
        EXPECT_EQ(later.error().kind, mcp::ErrorKind::TransportClosed);
    });
}

// Three handshake failures: a server that never answers hits the limit on the manual clock, a
// server that exits on initialize closes the transport, and a missing program fails at spawn with
// the system error text.
TEST_F(McpClient, HandshakeFailures) {
    ManualClock clock;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto c = mcp::Client::spawn(ex, server("--no-init-reply"), on_clock(clock));
            auto silent = *c;
            auto h = spawn(ex, [&]() -> asio::awaitable<mcp::McpResult<json::value>> {
                co_return co_await silent->request("initialize", json::object{}, within(30s));
            });
            co_await spawn_blocking([&] { return clock.wait_for_timers(1); });
            clock.advance(30s);
            auto r = co_await h.join();
            CO_ASSERT(!(r));
            EXPECT_EQ(mcp::to_string(r.error()), "request timeout after 30s");
        }
        {
            auto c = mcp::Client::spawn(ex, server("--exit-on-init", "1"));
            auto r = co_await (*c)->initialize(10s);
            CO_ASSERT(!(r));
            EXPECT_EQ(r.error().kind, mcp::ErrorKind::TransportClosed);
        }
        SpawnOptions nowhere;
        nowhere.program = "/nonexistent/mcp-server";
        nowhere.clear_env = true;
        auto missing = mcp::Client::spawn(ex, nowhere);
        CO_ASSERT(!(missing));
        EXPECT_EQ(missing.error().message, "failed to spawn /nonexistent/mcp-server: No such file or directory");
    });
}

TEST_F(McpClient, DroppingTheClientKillsTheServer) {
    // The client is dropped when the coroutine ends; the loop then polls for up to 30s until kill
    // with signal 0 reports that the process no longer exists.
    const pid_t pid = run([&]() -> asio::awaitable<pid_t> {
        auto client = co_await started(server());
        co_return client->pid();
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// With max_line at 4096, the 5000-byte answer from "big" closes the transport; every waiting call
// fails with TransportClosed, and the detail names the limit.
TEST_F(McpClient, OverLongAnswerEndsTheConnectionAndFailsEveryWaiterAtOnce) {
    mcp::ClientOptions small_lines;
    small_lines.max_line = 4096;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await started(server(), small_lines);
        CO_ASSERT(client);
        auto ex = co_await asio::this_coro::executor;
        // Neither call has a limit of its own: an answer dropped with a log line left both waiting.
        auto slow = spawn(ex, [&]() -> asio::awaitable<mcp::McpResult<mcp::CallToolResult>> {
            co_return co_await client->call_tool("slow", std::nullopt);
        });
        json::object args{{"bytes", 5000}};
        auto big = co_await with_timeout(system_clock(), 20s, client->call_tool("big", args));
        CO_ASSERT(big.has_value());
        CO_ASSERT(!*big);
        const std::string expected = "Transport closed";
        EXPECT_EQ(big->error().kind, mcp::ErrorKind::TransportClosed);
        EXPECT_EQ(mcp::to_string(big->error()), expected);
        EXPECT_EQ(big->error().detail, "the MCP server sent a line over 4096 bytes");
        auto other = co_await with_timeout(system_clock(), 20s, slow.join());
        CO_ASSERT(other.has_value());
        CO_ASSERT(!*other);
        EXPECT_EQ(mcp::to_string(other->error()), expected);
        EXPECT_TRUE(client->is_closed());
        auto later = co_await client->list_tools();
        CO_ASSERT(!later);
        EXPECT_EQ(mcp::to_string(later.error()), expected);
    });
}

// Four modes at each of four steps make sixteen cases, each with its own server.
TEST_F(McpClient, AFailureAtAnyStepOfTheExchangeIsReported) {
    // The exchange: initialize (message 1), notifications/initialized (2), tools/list (3),
    // tools/call (4). Each case runs the whole exchange and notes the first operation that failed.
    struct Case {
        std::string mode;
        int step;
        int fails_at;  // 1 initialize, 3 tools/list, 4 tools/call, 0 none
    };
    std::vector<Case> cases;
    for (const std::string mode : {"exit", "close", "stall", "garbage"}) {
        for (int step = 1; step <= 4; ++step) {
            // Message 2 is a notification with no answer, so its failure first shows on the
            // following tools/list.
            int fails_at = step == 2 ? 3 : step;
            // A garbage line where no answer was due changes nothing.
            if (mode == "garbage" && step == 2) fails_at = 0;
            cases.push_back({mode, step, fails_at});
        }
    }
    struct Outcome {
        int failed_at = 0;
        std::optional<mcp::McpError> error;
    };
    // A server that stalls or answers garbage is found out by its request's limit: only that
    // request has one, on a clock of its own that is moved once the limit is armed. The others
    // wait for as long as it takes, so a loaded machine cannot fail them.
    std::vector<std::unique_ptr<ManualClock>> clocks;
    // One clock per case, so advancing one case's clock cannot expire another case's timer.
    for (std::size_t i = 0; i < cases.size(); ++i) clocks.push_back(std::make_unique<ManualClock>());
    // The cases run at once on a four-thread runtime.
    Runtime rt(4);
    auto outcomes = zorv::testing::run_within(rt, [&]() -> asio::awaitable<std::vector<Outcome>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<JoinHandle<Outcome>> runs;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            ManualClock& clock = *clocks[i];
            const bool times_out = (c.mode == "stall" || c.mode == "garbage") && c.fails_at != 0;
            if (times_out) {
                // The helper waits up to 60s for the single timer, then advances past it; if no
                // timer is armed, the clock is never moved.
                spawn(ex, spawn_blocking([&clock] {
                    if (clock.wait_for_timers(1, 60s)) clock.advance(30s);
                }));
            }
            runs.push_back(spawn(ex, [&c, &clock, ex, times_out]() -> asio::awaitable<Outcome> {
                // Only the operation expected to fail gets the 30s limit; every other operation
                // waits with no limit.
                auto limit = [&](int op) {
                    std::optional<Clock::duration> d;
                    if (times_out && op == c.fails_at) d = 30s;
                    return d;
                };
                mcp::ClientOptions co;
                co.clock = &clock;
                Outcome o;
                auto spawned = mcp::Client::spawn(ex, server("--fail-at", std::to_string(c.step) + ":" + c.mode), co);
                if (!spawned) {
                    ADD_FAILURE() << spawned.error().message;
                    co_return o;
                }
                auto client = *spawned;
                auto init = co_await client->initialize(limit(1));
                if (!init) {
                    o = Outcome{1, init.error()};
                    co_return o;
                }
                auto tools = co_await client->list_tools(limit(3));
                if (!tools) {
                    o = Outcome{3, tools.error()};
                    co_return o;
                }
                mcp::RequestOptions call_options;
                call_options.timeout = limit(4);
                auto call = co_await client->call_tool("echo", std::nullopt, call_options);
                if (!call) o = Outcome{4, call.error()};
                co_return o;
            }));
        }
        std::vector<Outcome> out;
        for (auto& r : runs) {
            // Each join is bounded by 60s of real time; a hung case is recorded as -1, which never
            // matches an expected step.
            auto done = co_await with_timeout(system_clock(), 60s, r.join());
            out.push_back(done ? *done : Outcome{-1, std::nullopt});  // -1: it hung
        }
        co_return out;
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& o = outcomes[i];
        SCOPED_TRACE(c.mode + " at message " + std::to_string(c.step));
        EXPECT_EQ(o.failed_at, c.fails_at) << (o.error ? mcp::to_string(*o.error) : "");
        if (!o.error) continue;
        const auto kind = o.error->kind;
        if (c.mode == "exit" || c.mode == "close") {
            // A request written just before the pipe broke fails on the write instead.
            EXPECT_TRUE(kind == mcp::ErrorKind::TransportClosed || kind == mcp::ErrorKind::TransportSend)
                << mcp::to_string(*o.error);
        } else {
            EXPECT_EQ(mcp::to_string(*o.error), "request timeout after 30s");
        }
    }
}

// Lone or mismatched surrogate escapes and invalid UTF-8 bytes each read as replacement
// characters, while a valid surrogate pair becomes one character.
TEST_F(McpClient, BrokenTextInAnAnswerIsReadAsReplacementCharacters) {
    struct Case {
        std::string_view text_json;  // the answer's text as the server writes it
        std::string_view read;
    };
    const Case cases[] = {
        {R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
        {R"("\udc00")", "\xEF\xBF\xBD"},
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"("\\ud800")", "\\ud800"},  // an escaped backslash, no escape at all
        {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
        {"\"\xc3\"", "\xEF\xBF\xBD"},
        {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
        {R"("\ud83d\ude00 ok")", "\xF0\x9F\x98\x80 ok"},
    };
    run([&]() -> asio::awaitable<void> {
        auto client = co_await started(server());
        for (const auto& c : cases) {
            // (No SCOPED_TRACE: the coroutine may resume on another thread.)
            auto r = co_await with_timeout(system_clock(), 60s, client->call_tool("raw", raw_answer(text_answer(c.text_json))));
            CO_ASSERT(r.has_value());
            if (!r->has_value()) {
                ADD_FAILURE() << c.text_json << ": " << mcp::to_string(r->error());
                continue;
            }
            EXPECT_EQ(first_text(**r), c.read) << c.text_json;
        }
    });
}

TEST_F(McpClient, AnUnreadableAnswerFailsItsCallAtOnceAndSaysWhy) {
    // 130 levels of nested arrays, deep enough to exceed the reader's recursion limit.
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    struct Case {
        std::string line;
        std::string why;  // the reader's text, after "unreadable answer: " (the ids are 2 to 6)
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":%ID%,"result":{"content":[],"structuredContent":)" + deep + "}}",
         "recursion limit exceeded at line 1 column 193"},
        {R"({"id":%ID%,"jsonrpc":"2.0","result":{"content":[],"content":[]}})",
         "duplicate object member name: content at line 1 column 56"},
        {R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"\x"}]},"id":%ID%})",
         "syntax error at line 1 column 63"},
        {R"({"jsonrpc":"2.0","id":%ID%,"result":{"content":[]}} trailing)", "trailing characters at line 1 column 50"},
        {R"({"jsonrpc":"2.0","id":%ID%,"result":{"content":[)", "EOF while parsing a value at line 1 column 45"},
    };
    // The sink is created before the client starts, so it receives the client's warnings.
    log::CaptureSink logs;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await started(server());
        for (const auto& c : cases) {
            // The call has no limit of its own: only the answer can end it.
            auto r = co_await with_timeout(system_clock(), 60s, client->call_tool("raw", raw_answer(c.line)));
            CO_ASSERT(r.has_value());
            if (r->has_value()) {
                ADD_FAILURE() << c.line << ": read";
                continue;
            }
            // The reader's error ends only this call, with kind UnexpectedResponse and the
            // reader's text appended.
            EXPECT_EQ(r->error().kind, mcp::ErrorKind::UnexpectedResponse) << c.line;
            EXPECT_EQ(mcp::to_string(r->error()), "Unexpected response type: unreadable answer: " + c.why) << c.line;
        }
        EXPECT_FALSE(client->is_closed());
        // A line without an id to recover is left alone; the next call is served as usual.
        auto lost = co_await client->call_tool("raw", raw_answer(R"({"jsonrpc":"2.0","result":{"content":[]}} x)"), within(1ms));
        CO_ASSERT(!lost);
        auto echo = co_await client->call_tool("echo", std::nullopt);
        CO_ASSERT(echo);
        EXPECT_EQ(first_text(*echo), "{}");
    });
    std::size_t warned = 0;
    for (const auto& rec : logs.records()) {
        if (rec.level == log::Level::Warn && rec.target == "zorv_platform::mcp" &&
            rec.message == "failing a call: the MCP server's answer cannot be read")
            ++warned;
    }
    // One warning per unreadable answer in the cases; the id-less line adds none, so the count
    // equals the case count, five.
    EXPECT_EQ(warned, cases.size());
}
