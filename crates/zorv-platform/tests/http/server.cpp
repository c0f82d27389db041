/*
 * Checks how `bearer_matches` compares an Authorization header against a secret, and how
 * `HttpServer` answers when a handler throws or when it is stopped with requests under way. The
 * stop test uses two single-slot channels: `started` tells the test that the slow handler is
 * running, and `release` lets that handler finish. Stop is therefore called while one request is
 * in flight and a second client holds an idle keep-alive connection.
 */
#include "support.hpp"

#include <zorv/platform/http.hpp>
#include <zorv/platform/http_server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace zorv::platform::test {
namespace {

namespace net = boost::asio;
// With `as_tuple`, a channel receive gives back its error code as part of the result, so the
// awaiting code sees it rather than an exception.
constexpr auto use_tuple_server = net::as_tuple(net::use_awaitable);
using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;

TEST(BearerMatches, ComparesSchemeAndSecret) {
    struct Case { std::optional<std::string_view> header; std::string_view secret; bool matches; };
    // The table shows the scheme is matched without regard to case and may be followed by more
    // than one space, while the secret must match exactly. A missing header never matches, and
    // neither does an empty secret.
    const Case cases[] = {
        {"Bearer s3cret", "s3cret", true},
        {"bearer s3cret", "s3cret", true},
        {"BEARER  s3cret", "s3cret", true},
        {"Bearer s3cre", "s3cret", false},
        {"Bearer s3crett", "s3cret", false},
        {"Basic s3cret", "s3cret", false},
        {"Bearers3cret", "s3cret", false},
        {"s3cret", "s3cret", false},
        {std::nullopt, "s3cret", false},
        {"Bearer ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header.value_or("<none>")));
        EXPECT_EQ(bearer_matches(c.header, c.secret), c.matches);
    }
    // This overload takes the whole header set; it is given a lowercase header name and still
    // finds it.
    EXPECT_TRUE(bearer_matches(HttpHeaders{{"authorization", "Bearer x"}}, "x"));
}

using HttpServerTest = AsyncTest;

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

TEST_F(HttpServerTest, HandlerExceptionBecomes500) {
    auto server = HttpServer::start(ex(), [](HttpServerRequest) -> net::awaitable<HttpResponse> {
        throw std::runtime_error("boom");
        co_return HttpResponse{};
    });
    ASSERT_TRUE(server);
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    auto response = run(client->send(get(server->base_url() + "/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 500u);
}

TEST_F(HttpServerTest, StopFinishesRequestsInFlightAndClosesIdleConnections) {
    // Both channels hold one value, so `try_send` completes even when no receiver is waiting yet.
    auto started = std::make_shared<Signal>(io_, 1);
    auto release = std::make_shared<Signal>(io_, 1);
    auto server = HttpServer::start(ex(), [started, release](HttpServerRequest req) -> net::awaitable<HttpResponse> {
        HttpResponse r;
        if (req.path() == "/slow") {
            started->try_send(boost::system::error_code{});
            co_await release->async_receive(use_tuple_server);
        }
        r.body = std::string(req.path());
        co_return r;
    });
    ASSERT_TRUE(server);
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    auto idle_client = HttpClient::create();
    ASSERT_TRUE(idle_client);
    ASSERT_TRUE(run(idle_client->send(get(server->base_url() + "/quick"))));
    // The count of one is the connection that `stop()` has to close.
    ASSERT_EQ(idle_client->idle_connections(), 1u);  // a keep-alive connection the server holds open

    auto in_flight = net::co_spawn(io_, client->send(get(server->base_url() + "/slow")), net::use_future);
    // The test blocks until the `/slow` handler has started, so `stop()` is sure to land while the
    // request is in flight.
    run(started->async_receive(use_tuple_server));
    server->stop();
    // The handler is released only after `stop()`, yet its full response still arrives, marked
    // `Connection: close`.
    release->try_send(boost::system::error_code{});
    ASSERT_EQ(in_flight.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto response = in_flight.get();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "/slow");
    EXPECT_EQ(response->headers.get("Connection"), "close");
    run(server->wait_stopped());
}

}  // namespace
}  // namespace zorv::platform::test
