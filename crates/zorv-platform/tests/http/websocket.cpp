#include "support.hpp"

#include <zorv/platform/http_server.hpp>
#include <zorv/platform/websocket.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

namespace zorv::platform::test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

using WebSocketTest = IoTest;

HttpServerOptions ws_server(WebSocketHandler handler) {
    HttpServerOptions o;
    o.websocket_handler = std::move(handler);
    return o;
}

net::awaitable<HttpResponse> not_found(HttpServerRequest) {
    HttpResponse r;
    r.status = 404;
    co_return r;
}

WebSocketOptions with_header(std::string name, std::string value) {
    WebSocketOptions o;
    o.headers.add(std::move(name), std::move(value));
    return o;
}

// The server echoes each text message and answers "close" by closing with 4000 "bye" and "drop"
// by dropping the connection; it first sends the upgrade request's Authorization and target.
net::awaitable<void> echo_session(WebSocketConnection ws, HttpServerRequest upgrade) {
    co_await ws.send("hello " + std::string(upgrade.headers.get("Authorization").value_or("none")) + " " + upgrade.target);
    for (;;) {
        auto message = co_await ws.receive();
        if (!message) co_return;
        if (message->data == "close") {
            co_await ws.close(4000, "bye");
            co_return;
        }
        if (message->data == "drop") {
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
        auto ws = co_await WebSocketConnection::connect(url, with_header("Authorization", "Bearer abc"));
        if (!ws) co_return std::unexpected(ws.error());
        std::vector<std::string> out;
        for (std::string text : {"one", "two"}) {
            if (auto sent = co_await ws->send(text); !sent) co_return std::unexpected(sent.error());
        }
        for (int i = 0; i < 3; ++i) {
            auto message = co_await ws->receive();
            if (!message) co_return std::unexpected(message.error());
            out.push_back(message->data);
        }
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
            co_await ws->receive();  // hello
            co_await ws->send(c.trigger);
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

    auto refused = run(WebSocketConnection::connect("ws://" + where + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "websocket upgrade to ws://" + where + "/ refused with HTTP status 400");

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
    ASSERT_TRUE(run(ws->receive()));  // hello: the session is running
    server->stop();
    auto end = run(ws->receive());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "websocket closed by peer (code 1001: server stopping)");
    run(server->wait_stopped());
}

}  // namespace
}  // namespace zorv::platform::test
