/*
 * Exercises `WebSocketConnection` against `HttpServer` sessions and against a bare Beast peer:
 * text in both directions, close and drop seen as errors, pings across an idle limit, failed
 * connects, shutdown, a flood read after a pause, cancelled receives, `select_fair` branches,
 * control frames, size limits and a hung name lookup. Each server session is a `WebSocketHandler`
 * coroutine. `echo_session` and `flood` supply the usual server scripts. `RawWebSocketPeer` runs a
 * blocking script on its own thread to send frames the server side does not produce. After every
 * test the fixture requires that no connection state is still alive.
 */
#include "support.hpp"

#include <zorv/platform/async.hpp>
#include <zorv/platform/http_server.hpp>
#include <zorv/platform/websocket.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>

namespace zorv::platform::test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Every connection of a test, client or server side, has ended and been freed before the next
// test: a session still waiting when the io_context stops would never be.
class WebSocketTest : public AsyncTest {
protected:
    // The check goes through `eventually`, so states that are released after the test body returns
    // can still reach zero in time. A count left above zero would carry into the next test.
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return WebSocketConnection::live_connections() == 0; }))
            << WebSocketConnection::live_connections() << " connection states still alive";
    }
};

// Only the WebSocket handler is set; every other server option keeps its default.
HttpServerOptions ws_server(WebSocketHandler handler) {
    HttpServerOptions o;
    o.websocket_handler = std::move(handler);
    return o;
}

// The plain request handler for tests that only use upgrades: any other request gets 404.
net::awaitable<HttpResponse> not_found(HttpServerRequest) {
    HttpResponse r;
    r.status = 404;
    co_return r;
}

// Builds options that add one header to the upgrade request; the first test uses it to show the
// server can see `Authorization`.
WebSocketOptions with_header(std::string name, std::string value) {
    WebSocketOptions o;
    o.headers.add(std::move(name), std::move(value));
    return o;
}

// The server echoes each text message and answers "close" by closing with 4000 "bye" and "drop"
// by dropping the connection; it first sends the upgrade request's Authorization and target.
net::awaitable<void> echo_session(WebSocketConnection ws, HttpServerRequest upgrade) {
    // The greeting reports what the upgrade request carried. Without an Authorization header it
    // reads "hello none <target>".
    co_await ws.send("hello " + std::string(upgrade.headers.get("Authorization").value_or("none")) + " " + upgrade.target);
    for (;;) {
        // Any failed receive ends the session, including one caused by the client's own close.
        auto message = co_await ws.receive();
        if (!message) co_return;
        if (message->data == "close") {
            // 4000 falls in the range RFC 6455 leaves to applications (4000–4999), so the client
            // can tell this close apart from library codes.
            co_await ws.close(4000, "bye");
            co_return;
        }
        if (message->data == "drop") {
            // `abort()` ends the connection without a close frame, so the client sees a lost
            // connection rather than a peer close.
            ws.abort();
            co_return;
        }
        co_await ws.send("echo: " + message->data);
    }
}

TEST_F(WebSocketTest, TextBothWaysThenClientClose) {
    auto server = HttpServer::start(ex(), not_found, ws_server(echo_session));
    ASSERT_TRUE(server) << server.error().message;
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/socket?x=1";

    auto got = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
        // The header rides on the upgrade request, and the target keeps its query string, so the
        // greeting becomes "hello Bearer abc /socket?x=1".
        auto ws = co_await WebSocketConnection::connect(url, with_header("Authorization", "Bearer abc"));
        if (!ws) co_return std::unexpected(ws.error());
        std::vector<std::string> out;
        for (std::string text : {"one", "two"}) {
            if (auto sent = co_await ws->send(text); !sent) co_return std::unexpected(sent.error());
        }
        // Three receives: the greeting first, then the two echoes in the order they were sent.
        for (int i = 0; i < 3; ++i) {
            auto message = co_await ws->receive();
            if (!message) co_return std::unexpected(message.error());
            out.push_back(message->data);
        }
        // Once its own close has succeeded, a later receive and a later send both fail with
        // "websocket closed", and `is_open()` turns false.
        if (auto closed = co_await ws->close(1000, "done"); !closed) co_return std::unexpected(closed.error());
        auto after = co_await ws->receive();
        out.push_back(after ? "unexpected message" : after.error().message);
        auto send_after = co_await ws->send("late");
        out.push_back(send_after ? "unexpected send" : send_after.error().message);
        out.push_back(ws->is_open() ? "open" : "not open");
        co_return out;
    }());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (std::vector<std::string>{"hello Bearer abc /socket?x=1", "echo: one", "echo: two",
                                              "websocket closed", "websocket closed", "not open"}));
}

TEST_F(WebSocketTest, PeerCloseAndDropAreReportedAsErrors) {
    auto server = HttpServer::start(ex(), not_found, ws_server(echo_session));
    ASSERT_TRUE(server);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";

    // `close_code` is empty for "drop": when no close frame came, `peer_close()` has nothing to
    // report.
    struct Case { std::string trigger; std::string error_prefix; std::optional<std::uint16_t> close_code; };
    const Case cases[] = {
        {"close", "websocket closed by peer (code 4000: bye)", 4000},
        {"drop", "websocket connection lost: ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        auto end = run([&]() -> net::awaitable<Result<std::pair<Error, std::optional<WebSocketCloseInfo>>>> {
            auto ws = co_await WebSocketConnection::connect(url);
            if (!ws) co_return std::unexpected(ws.error());
            // The greeting is read and thrown away, so the loop below only sees what the trigger
            // causes.
            co_await ws->receive();  // hello
            co_await ws->send(c.trigger);
            // Neither trigger is echoed back, so the loop ends at the first failed receive.
            for (;;) {
                auto message = co_await ws->receive();
                if (!message) co_return std::pair{message.error(), ws->peer_close()};
            }
        }());
        ASSERT_TRUE(end) << end.error().message;
        EXPECT_TRUE(end->first.message.starts_with(c.error_prefix)) << end->first.message;
        EXPECT_EQ(end->second.has_value(), c.close_code.has_value());
        if (end->second && c.close_code) {
            EXPECT_EQ(end->second->code, *c.close_code);
            EXPECT_EQ(end->second->reason, "bye");
        }
    }
}

// The idle limit is 300ms and the client then stays silent for one second. The echo still arriving
// shows that pings kept the connection alive, unlike the silent peer case further down, which does
// time out.
TEST_F(WebSocketTest, PingsKeepAQuietConnectionOpenPastTheIdleTimeout) {
    auto server = HttpServer::start(ex(), not_found, ws_server(echo_session));
    ASSERT_TRUE(server);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";
    auto got = run([&]() -> net::awaitable<Result<std::string>> {
        WebSocketOptions options;
        options.idle_timeout = 300ms;
        auto ws = co_await WebSocketConnection::connect(url, options);
        if (!ws) co_return std::unexpected(ws.error());
        co_await ws->receive();  // hello
        // The timer runs on the coroutine's own executor, so the connection keeps being served
        // while the client waits.
        net::steady_timer quiet(co_await net::this_coro::executor, 1s);
        co_await quiet.async_wait(net::use_awaitable);
        co_await ws->send("still here");
        auto reply = co_await ws->receive();
        if (!reply) co_return std::unexpected(reply.error());
        co_return reply->data;
    }());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "echo: still here");
}

TEST_F(WebSocketTest, ConnectFailuresAreErrors) {
    auto plain_http = HttpServer::start(ex(), not_found);
    ASSERT_TRUE(plain_http);
    std::string where = "127.0.0.1:" + std::to_string(plain_http->port());

    // A server with no WebSocket handler answers the upgrade with 400, and the error names both
    // the URL and the status.
    auto refused = run(WebSocketConnection::connect("ws://" + where + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "websocket upgrade to ws://" + where + "/ refused with HTTP status 400");

    // Only the start of the message is checked, because text may follow the scheme name.
    auto bad_scheme = run(WebSocketConnection::connect("http://" + where + "/"));
    ASSERT_FALSE(bad_scheme);
    EXPECT_TRUE(bad_scheme.error().message.starts_with("unsupported URL scheme 'http'"));
}

TEST_F(WebSocketTest, ServerStopClosesSessionsWithGoingAway) {
    auto server = HttpServer::start(ex(), not_found, ws_server(echo_session));
    ASSERT_TRUE(server);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";
    auto ws = run(WebSocketConnection::connect(url));
    ASSERT_TRUE(ws) << ws.error().message;
    // Waiting for the greeting makes sure `stop()` meets a running session, not one still
    // starting.
    ASSERT_TRUE(run(ws->receive()));  // hello: the session is running
    server->stop();
    auto end = run(ws->receive());
    ASSERT_FALSE(end);
    // 1001 is the standard "going away" code, and the server supplies the reason "server
    // stopping".
    EXPECT_EQ(end.error().message, "websocket closed by peer (code 1001: server stopping)");
    run(server->wait_stopped());
}

// Sends `count` numbered messages of `size` bytes as fast as they go, then waits for the end.
WebSocketHandler flood(int count, std::size_t size) {
    // Each call returns its own handler, holding copies of `count` and `size`.
    return [count, size](WebSocketConnection ws, HttpServerRequest) -> net::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            std::string text = std::to_string(i);
            // The number is padded with dots up to `size`: for i=7 and size 100 that gives "7"
            // followed by 99 dots. A number longer than `size` is kept whole. The dot lets readers
            // check the prefix "7.", which "70..." cannot match.
            text.resize(std::max(size, text.size()), '.');
            // The first failed send ends the flood, which is how an endless flood stops once the
            // client is gone.
            if (!co_await ws.send(std::move(text))) co_return;
        }
        // After the last send, the handler keeps reading until the client ends, so the session
        // does not close ahead of the client.
        while (co_await ws.receive()) {
        }
    };
}

TEST_F(WebSocketTest, AConsumerThatPausesLosesNothing) {
    // More messages than the client queues; the client then stops reading for several idle limits.
    constexpr int kCount = 600;
    // 600 messages of 1024 bytes each, about 600 KiB, is more than the client queues ahead.
    auto server = HttpServer::start(ex(), not_found, ws_server(flood(kCount, 1024)));
    ASSERT_TRUE(server);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";
    auto got = run([&]() -> net::awaitable<Result<int>> {
        WebSocketOptions options;
        options.idle_timeout = 300ms;
        auto ws = co_await WebSocketConnection::connect(url, options);
        if (!ws) co_return std::unexpected(ws.error());
        // 1500ms covers five idle limits of 300ms. Every message must still arrive afterwards, in
        // order from 0, with the connection still open.
        net::steady_timer busy(co_await net::this_coro::executor, 1500ms);
        co_await busy.async_wait(net::use_awaitable);
        for (int i = 0; i < kCount; ++i) {
            auto message = co_await ws->receive();
            if (!message) co_return std::unexpected(message.error().context("message " + std::to_string(i)));
            // Matching `i` followed by "." tells message 7 apart from message 70.
            if (!message->data.starts_with(std::to_string(i) + ".")) co_return fail("out of order at " + std::to_string(i));
        }
        co_return kCount;
    }());
    ASSERT_TRUE(got) << got.error().message;
}

TEST_F(WebSocketTest, AnOutsideCancelIsCancellationAndLosesNoMessage) {
    // The server sends "late" once it is asked to.
    auto server = HttpServer::start(ex(), not_found, ws_server([](WebSocketConnection ws, HttpServerRequest) -> net::awaitable<void> {
        // The server only answers what it receives, so a receive made before any send has nothing
        // to get.
        while (auto message = co_await ws.receive())
            if (!co_await ws.send("late " + message->data)) co_return;
    }));
    ASSERT_TRUE(server);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";
    auto got = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
        auto ws = co_await WebSocketConnection::connect(url);
        if (!ws) co_return std::unexpected(ws.error());
        std::vector<std::string> out;
        for (int round = 0; round < 3; ++round) {
            // `with_timeout` returns an empty outer value when time runs out; otherwise it holds
            // the receive's own `Result`.
            auto quiet = co_await with_timeout(system_clock(), 100ms, ws->receive());
            // The result has three outcomes: a timeout, a message, or an error carried as a value.
            out.push_back(!quiet ? "timed out" : *quiet ? "message" : "error value: " + quiet->error().message);
            co_await ws->send(std::to_string(round));
            auto answer = co_await with_timeout(system_clock(), 5s, ws->receive());
            out.push_back(!answer ? "timed out" : *answer ? (*answer)->data : "error value: " + answer->error().message);
        }
        co_return out;
    }());
    ASSERT_TRUE(got) << got.error().message;
    // Each 100ms wait times out, and the next receive still gets "late N". A receive cancelled
    // from outside therefore loses no message.
    EXPECT_EQ(*got, (std::vector<std::string>{"timed out", "late 0", "timed out", "late 1", "timed out", "late 2"}));
}

TEST_F(WebSocketTest, ADroppedConnectionIsFreedWhileThePeerKeepsSending) {
    // `INT_MAX` messages of 64 KiB never run out, so each session only ends when one of its sends
    // fails.
    auto server = HttpServer::start(ex(), not_found, ws_server(flood(INT_MAX, 64 * 1024)));
    ASSERT_TRUE(server);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";
    // Ten rounds, each dropping a connection in the middle of the flood; every state must still be
    // freed afterwards.
    for (int round = 0; round < 10; ++round) {
        auto first = run([&]() -> net::awaitable<Result<std::size_t>> {
            auto ws = co_await WebSocketConnection::connect(url);
            if (!ws) co_return std::unexpected(ws.error());
            auto message = co_await ws->receive();
            if (!message) co_return std::unexpected(message.error());
            // Long enough for the flood to fill what the client reads ahead.
            net::steady_timer pause(co_await net::this_coro::executor, 100ms);
            co_await pause.async_wait(net::use_awaitable);
            co_return message->data.size();
        }());  // the connection is dropped here, the flood still coming
        ASSERT_TRUE(first) << first.error().message;
    }
    // Both ends of every connection (the server's session ends once its sends fail).
    EXPECT_TRUE(eventually([] { return WebSocketConnection::live_connections() == 0; }))
        << WebSocketConnection::live_connections() << " connection states still alive";
}

TEST_F(WebSocketTest, NextMessageIsASelectBranchBesideCommandsAndTimers) {
    // The relay task's shape: one fair select over the socket, a command queue and a timer.
    constexpr int kMessages = 300, kCommands = 100;
    auto server = HttpServer::start(ex(), not_found, ws_server(flood(kMessages, 100)));
    ASSERT_TRUE(server);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";
    // With a capacity of 8, the producer waits whenever eight commands are queued and not yet
    // read.
    auto [commands_tx, commands_rx] = Channel<int>::bounded(8);
    auto producer = spawn(ex(), [tx = commands_tx]() mutable -> net::awaitable<void> {
        for (int i = 0; i < kCommands; ++i) co_await tx.send(i);
    });
    // Dropping the test's sender leaves the producer's copy as the only one. When the producer
    // finishes, the queue closes and its branch yields an empty value.
    commands_tx = {};
    auto got = run([&]() -> net::awaitable<Result<std::string>> {
        auto ws = co_await WebSocketConnection::connect(url);
        if (!ws) co_return std::unexpected(ws.error());
        int messages = 0, commands = 0;
        bool commands_closed = false;
        while (messages < kMessages || commands < kCommands) {
            // `when(!commands_closed, ...)` stops offering the command branch once the queue has
            // closed. The 2ms deadline is the third branch (index 2): it only ticks the loop
            // round.
            auto next = co_await select_fair(ws->message_branch(), when(!commands_closed, commands_rx.recv_branch()),
                                             deadline_after(system_clock(), 2ms));
            if (auto* message = std::get_if<0>(&next)) {
                if (!*message) co_return std::unexpected(message->error());
                // A missing or reordered flood message shows up here as a wrong number prefix.
                if (!(*message)->data.starts_with(std::to_string(messages) + "."))
                    co_return fail("message " + std::to_string(messages) + " lost or out of order");
                ++messages;
            } else if (auto* command = std::get_if<1>(&next)) {
                // An empty value means the queue has closed. Otherwise commands must arrive as 0,
                // 1, 2, … in order.
                if (!*command) commands_closed = true;
                else if (**command != commands++) co_return fail("command out of order");
            }  // else a timer tick: the loop goes round
        }
        co_return std::to_string(messages) + " messages, " + std::to_string(commands) + " commands";
    }());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "300 messages, 100 commands");
}

// A WebSocket peer written with Beast directly, on a thread of its own: it accepts one connection
// and runs `script` on it (a script must end by itself).
class RawWebSocketPeer {
public:
    using Stream = boost::beast::websocket::stream<net::ip::tcp::socket>;
    // The acceptor is bound to a free port in the constructor, so `url()` is valid before the
    // thread accepts anything.
    explicit RawWebSocketPeer(std::function<void(Stream&)> script)
        : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
        // Any exception from the blocking calls, such as the client leaving in the middle of the
        // script, ends the thread quietly instead of escaping it.
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                net::ip::tcp::socket socket(io_);
                acceptor_.accept(socket);
                Stream ws(std::move(socket));
                ws.accept();
                script(ws);
            } catch (const std::exception&) {
            }
        });
    }
    // `join` blocks until the script returns, which is why a script has to finish on its own.
    ~RawWebSocketPeer() { thread_.join(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

    // Reads until the connection ends.
    static void drain(Stream& ws) {
        boost::beast::flat_buffer buffer;
        // Each round clears the buffer and reads one more message. The first error, including a
        // normal close, ends the loop.
        for (boost::beast::error_code ec; !ec; buffer.clear()) ws.read(buffer, ec);
    }

private:
    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

std::string describe(const Result<WebSocketMessage>& m) {
    if (!m) return "end: " + m.error().message;
    // The array is indexed by the numeric value of `m->kind`, so these names have to follow that
    // enum's order starting at 0.
    constexpr const char* kinds[] = {"text", "binary", "ping", "pong", "close"};
    return std::string(kinds[static_cast<int>(m->kind)]) + " " + m->data;
}

TEST_F(WebSocketTest, ControlFramesArriveInOrderWhenAsked) {
    RawWebSocketPeer peer([](RawWebSocketPeer::Stream& ws) {
        // The ping, the text and the pong all go out before the peer reads anything. With
        // `control_frames` set, the client receives them as messages in that same order.
        ws.ping("p1");
        ws.write(net::buffer(std::string("one")));
        ws.pong("p2");
        boost::beast::flat_buffer buffer;
        // While Beast waits here for "bye", it answers the client's "c1" ping with a pong.
        ws.read(buffer);  // answers the client's ping while it waits for "bye"
        ws.close(boost::beast::websocket::close_reason(static_cast<boost::beast::websocket::close_code>(4001), "done"));
    });
    auto got = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
        WebSocketOptions options;
        options.control_frames = true;
        auto ws = co_await WebSocketConnection::connect(peer.url(), options);
        if (!ws) co_return std::unexpected(ws.error());
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) out.push_back(describe(co_await ws->receive()));
        // The pong that answers "c1" comes back as the next message.
        if (auto pinged = co_await ws->ping("c1"); !pinged) co_return std::unexpected(pinged.error());
        out.push_back(describe(co_await ws->receive()));
        co_await ws->send("bye");
        // The close frame itself arrives first as a "close" message carrying its reason. The
        // receive after it then fails with the code and reason.
        out.push_back(describe(co_await ws->receive()));
        out.push_back(describe(co_await ws->receive()));
        co_return out;
    }());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (std::vector<std::string>{"ping p1", "text one", "pong p2", "pong c1", "close done",
                                              "end: websocket closed by peer (code 4001: done)"}));
}

TEST_F(WebSocketTest, OversizedMessageAndSilentPeerEndTheConnection) {
    struct Case {
        std::function<void(RawWebSocketPeer::Stream&)> script;
        std::string end;
    };
    std::atomic<bool> client_done{false};
    const Case cases[] = {
        {[](RawWebSocketPeer::Stream& ws) {
             // Exactly 1000 bytes passes the 1000-byte limit; the 1001-byte message ends the
             // connection.
             ws.write(net::buffer(std::string(1000, 'a')));
             ws.write(net::buffer(std::string(1001, 'b')));
             RawWebSocketPeer::drain(ws);
         },
         "websocket message exceeds 1000 bytes"},
        // Neither reads (so never answers a ping) nor sends, until the client is done.
        {[&](RawWebSocketPeer::Stream&) {
             while (!client_done) std::this_thread::sleep_for(5ms);
         },
         "websocket connection timed out (no traffic for 300ms)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        // The flag is reset so the silent peer in the second case really waits.
        client_done = false;
        RawWebSocketPeer peer(c.script);
        auto got = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
            WebSocketOptions options;
            options.max_message_size = 1000;
            options.idle_timeout = 300ms;
            auto ws = co_await WebSocketConnection::connect(peer.url(), options);
            if (!ws) co_return std::unexpected(ws.error());
            std::vector<std::string> out;
            for (;;) {
                auto m = co_await ws->receive();
                out.push_back(m ? std::to_string(m->data.size()) : m.error().message);
                if (!m) co_return out;
            }
        }());
        // This is set only after the client has finished, so the silent script returns and the
        // peer's destructor can join.
        client_done = true;
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->back(), c.end);
    }
}

// With skip_oversized, a message past the limit (whole or in fragments) costs only itself: its
// start is handed over and marked, and the messages around it arrive as ever.
TEST_F(WebSocketTest, ASkippedOversizedMessageKeepsTheConnection) {
    RawWebSocketPeer peer([](RawWebSocketPeer::Stream& ws) {
        ws.write(net::buffer(std::string(1000, 'a')));
        // This message is 9 + 5000 = 5009 bytes. With `oversized_prefix` at 12, the client hands
        // over the first 12 bytes and reports 5009 in `oversized`.
        ws.write(net::buffer("[\"EVENT\"," + std::string(5000, 'b')));
        ws.auto_fragment(false);
        // Two 600-byte fragments are each under the limit but total 1200, so the whole message
        // counts as oversized at 1200.
        ws.write_some(false, net::buffer(std::string(600, 'c')));
        ws.write_some(true, net::buffer(std::string(600, 'c')));
        ws.write(net::buffer(std::string("after")));
        RawWebSocketPeer::drain(ws);
    });
    auto got = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
        WebSocketOptions options;
        options.max_message_size = 1000;
        options.skip_oversized = true;
        options.oversized_prefix = 12;
        auto ws = co_await WebSocketConnection::connect(peer.url(), options);
        if (!ws) co_return std::unexpected(ws.error());
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) {
            auto m = co_await ws->receive();
            if (!m) co_return std::unexpected(m.error());
            // Each line records the delivered length, the `oversized` value and at most the first
            // 12 bytes.
            out.push_back(std::to_string(m->data.size()) + " " + std::to_string(m->oversized) + " " + m->data.substr(0, 12));
        }
        out.push_back(ws->is_open() ? "open" : "closed");
        co_return out;
    }());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (std::vector<std::string>{"1000 0 aaaaaaaaaaaa", "12 5009 [\"EVENT\",bbb", "12 1200 cccccccccccc",
                                              "5 0 after", "open"}));
}

TEST_F(WebSocketTest, NameLookupIsInsideTheConnectLimitAndACancelEndsTheWait) {
    // As a hung system lookup: waiting for it would outlast the run's limit.
    auto slow = [](std::string) -> net::awaitable<Result<std::vector<std::string>>> {
        net::steady_timer late(co_await net::this_coro::executor, 1h);
        // With `as_tuple`, a cancelled wait does not throw.
        co_await late.async_wait(net::as_tuple(net::use_awaitable));
        co_return std::vector<std::string>{"127.0.0.1"};
    };
    WebSocketOptions options;
    // The resolver option replaces name lookup, so "slow.test" goes through `slow`.
    options.resolver = slow;
    options.connect_timeout = 300ms;
    // The 300ms limit covers the lookup too: the connect fails with a timeout even though the
    // lookup never returns.
    auto timed_out = run(WebSocketConnection::connect("ws://slow.test:1/", options));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "websocket connect to ws://slow.test:1/ timed out after 300ms");

    // A connect that let the cancel wait for the lookup would end at its own limit, as a value.
    options.connect_timeout = 10s;
    auto task = spawn(ex(), [options]() -> net::awaitable<bool> {
        co_return (co_await WebSocketConnection::connect("ws://slow.test:1/", options)).has_value();
    });
    // The pause gives the task time to reach the hanging lookup before it is cancelled.
    std::this_thread::sleep_for(100ms);
    task.cancel();
    auto outcome = task.join_blocking();
    ASSERT_FALSE(outcome);
    // The task ends as a cancellation error, not as a connect that later returns false when its
    // 10s limit runs out.
    EXPECT_TRUE(is_cancellation(outcome.error()));
}

}  // namespace
}  // namespace zorv::platform::test
