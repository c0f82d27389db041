/*
 * Tests HttpClient against servers on the loopback interface: the library's HttpServer for
 * ordinary exchanges, RawHttpServer for hand-written replies, and DroppingServer for a keep-alive
 * connection cut between requests. Each test builds a client with make_client, describes requests
 * with req, and drives coroutines to completion with the AsyncTest fixture's run. Checks cover
 * bodies and headers, the count of pooled idle connections, the exact wording and FailureKind of
 * errors, connect, read and whole-request timeouts, redirects and which fields survive them,
 * streamed reads by line and by piece, and cancellation from outside.
 */
#include "support.hpp"

#include <zorv/platform/http.hpp>
#include <zorv/platform/http_server.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <zorv/platform/async.hpp>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

namespace zorv::platform::test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
// Completes with an (error_code, result) tuple instead of throwing, so a failed or cancelled wait
// inside a coroutine is an ordinary value.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using HttpClientTest = AsyncTest;

// A response with the given status, a text/plain Content-Type and the body.
HttpResponse text(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Content-Type", "text/plain");
    r.body = std::move(body);
    return r;
}

// Defaults send no extra headers and an empty body; a timeout, when given, bounds the whole
// request, as the 300ms case below shows.
HttpRequest req(std::string method, std::string url, HttpHeaders headers = {}, std::string body = {},
                std::optional<std::chrono::milliseconds> timeout = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.timeout = timeout;
    return r;
}

// configure edits the default options before create; a creation failure is recorded with its
// message.
HttpClient make_client(std::function<void(HttpClientOptions&)> configure = {}) {
    HttpClientOptions options;
    if (configure) configure(options);
    auto c = HttpClient::create(std::move(options));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return std::move(*c);
}

TEST_F(HttpClientTest, RoundTripsMethodHeadersStatusAndBody) {
    // The handler echoes method, target, the x-test header (or "-") and the body, answers POST
    // with 201, and adds X-Multi twice under different letter cases.
    auto server = HttpServer::start(ex(), [](HttpServerRequest req) -> net::awaitable<HttpResponse> {
        HttpResponse r = text(req.method == "POST" ? 201 : 200,
                              req.method + " " + req.target + " " + std::string(req.headers.get("x-test").value_or("-")) +
                                  " [" + req.body + "]");
        r.headers.add("X-Multi", "a");
        r.headers.add("x-multi", "b");
        co_return r;
    });
    ASSERT_TRUE(server) << server.error().message;
    auto client = make_client();
    std::string base = server->base_url();

    auto get = run(client.send(req("GET", base + "/path?q=1", {{"X-Test", "yes"}})));
    ASSERT_TRUE(get) << get.error().message;
    EXPECT_EQ(get->status, 200u);
    EXPECT_EQ(get->body, "GET /path?q=1 yes []");
    // Header lookup ignores letter case.
    EXPECT_EQ(get->headers.get("CONTENT-TYPE"), "text/plain");
    // Both X-Multi values come back in the order they were added, although the two names differ in
    // case.
    EXPECT_EQ(get->headers.get_all("X-MULTI"), (std::vector<std::string_view>{"a", "b"}));

    auto post = run(client.send(req("POST", base + "/items", {}, "payload")));
    ASSERT_TRUE(post) << post.error().message;
    EXPECT_EQ(post->status, 201u);
    // No X-Test field was sent with the POST, so the handler printed "-".
    EXPECT_EQ(post->body, "POST /items - [payload]");

    // Two sequential requests used one pooled connection.
    EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(HttpClientTest, BodyLimitIsEnforcedOnBothSides) {
    // The handler answers with as many 'x' as the number in the query; the server's body_limit of
    // 100 applies to the request bodies it receives.
    auto server = HttpServer::start(
        ex(), [](HttpServerRequest req) -> net::awaitable<HttpResponse> { co_return text(200, std::string(std::stoul(std::string(req.query())), 'x')); },
        [] { HttpServerOptions o; o.body_limit = 100; return o; }());
    ASSERT_TRUE(server);
    auto client = make_client([](auto& o) { o.body_limit = 1000; });
    std::string base = server->base_url();

    // A body of exactly 1000 bytes is within the client's limit of 1000.
    auto at_limit = run(client.send(req("GET", base + "/?1000")));
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->body.size(), 1000u);

    auto over = run(client.send(req("GET", base + "/?1001")));
    ASSERT_FALSE(over);
    // The message names the URL without its query string.
    EXPECT_EQ(over.error().message, "response body from " + base + "/ exceeds 1000 bytes");

    auto too_big = run(client.send(req("POST", base + "/?1", {}, std::string(101, 'y'))));
    ASSERT_TRUE(too_big) << too_big.error().message;
    // The server refuses the 101-byte body with a 413 answer, which the client returns as an
    // ordinary response rather than an error.
    EXPECT_EQ(too_big->status, 413u);
}

// Waits an hour before answering, so every request to it ends on the client's side.
net::awaitable<HttpResponse> never_answers(HttpServerRequest) {
    net::steady_timer never(co_await net::this_coro::executor, 1h);
    co_await never.async_wait(use_tuple);
    co_return text(200, "late");
}

TEST_F(HttpClientTest, TimeoutsNameWhatTimedOut) {
    auto server = HttpServer::start(ex(), never_answers);
    ASSERT_TRUE(server);
    std::string base = server->base_url();

    // The 200 ms idle read limit fires first, and the ?secret=1 query does not appear in the
    // message.
    auto idle = run(make_client([](auto& o) { o.read_timeout = 200ms; }).send(req("GET", base + "/slow?secret=1")));
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().message, "read from " + base + "/slow timed out after 200ms");

    // With a 10 s read limit, the 300 ms whole-request limit fires first, and the message says
    // "request to" instead of "read from".
    auto whole = run(make_client([](auto& o) { o.read_timeout = 10s; }).send(req("GET", base + "/slow", {}, {}, 300ms)));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, "request to " + base + "/slow timed out after 300ms");
}

TEST_F(HttpClientTest, ConnectRefusedAndBadUrlsAreErrors) {
    std::uint16_t port;
    {
        // Binding port 0 takes a free port, and the acceptor closes at the end of the block, so
        // nothing listens there afterwards.
        net::ip::tcp::acceptor a(io_, {net::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    auto client = make_client();
    auto refused = run(client.send(req("GET", "http://127.0.0.1:" + std::to_string(port) + "/")));
    ASSERT_FALSE(refused);
    // Only the prefix is compared, because the operating system's wording follows it.
    EXPECT_TRUE(refused.error().message.starts_with("connect to 127.0.0.1:" + std::to_string(port) + " failed: "))
        << refused.error().message;

    struct Case { std::string url; std::string error; };
    // Every one of these URLs fails before any connection is tried; where the parser adds details
    // after ": ", only the part before them is compared.
    const Case cases[] = {
        {"ftp://example.com/", "unsupported URL scheme 'ftp' in 'ftp://example.com/'"},
        {"not a url", "invalid URL 'not a url': "},
        {"ws://example.com/", "unsupported URL scheme 'ws' in 'ws://example.com/'"},
        {"http://", "invalid URL 'http://': "},
        {"http://127.0.0.1:0/", "invalid port in URL 'http://127.0.0.1:0/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = run(client.send(req("GET", c.url)));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
}

TEST_F(HttpClientTest, UrlsAreReadAsTheWhatwgStandardReadsThem) {
    // A shortened IPv4 form, an upper-case scheme, dot segments, spaces and a fragment: the request
    // goes to 127.0.0.1 with its path resolved, spaces escaped and no fragment.
    std::vector<std::string> heads;
    std::mutex mutex;
    // The callback gets the raw request head; the mutex guards heads between the server callback
    // and the test body.
    RawHttpServer server(io_, [&](const std::string& head, int, int) {
        std::lock_guard lock(mutex);
        heads.push_back(head);
        return RawAnswer{"HTTP/1.1 204 No Content\r\n\r\n"};
    });
    const std::string port = std::to_string(server.port());
    auto client = make_client();
    auto r = run(client.send(req("GET", "HTTP://127.1:" + port + "/a b/../c?q=1 2#frag")));
    ASSERT_TRUE(r) << r.error().message;
    std::lock_guard lock(mutex);
    ASSERT_EQ(heads.size(), 1u);
    // The request line carries only the resolved path and the escaped query.
    EXPECT_TRUE(heads[0].starts_with("GET /c?q=1%202 HTTP/1.1\r\n")) << heads[0];
    // The Host field names the expanded address with the port.
    EXPECT_NE(heads[0].find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << heads[0];
}

TEST_F(HttpClientTest, ConnectTimeoutNamesTheConnect) {
    // A listener whose accept queue is full and never drained: further SYNs go unanswered.
    net::ip::tcp::acceptor full(io_);
    full.open(net::ip::tcp::v4());
    full.bind({net::ip::make_address("127.0.0.1"), 0});
    full.listen(0);
    auto endpoint = full.local_endpoint();
    net::ip::tcp::socket filler(io_);  // with a backlog of 0, one queued connection fills it
    filler.connect(endpoint);
    std::string where = "127.0.0.1:" + std::to_string(endpoint.port());
    // The connect never completes, so the 300 ms connect limit is what ends the request.
    auto r = run(make_client([](auto& o) { o.connect_timeout = std::chrono::milliseconds(300); })
                     .send(req("GET", "http://" + where + "/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connect to " + where + " timed out after 300ms");
    // A connect timeout has its own kind, separate from FailureKind::Connect.
    EXPECT_EQ(r.error().kind, FailureKind::ConnectTimeout);
}

// A raw server whose first connection answers one request, then drops the connection when the
// second request arrives: what a peer that timed out an idle keep-alive connection looks like.
struct DroppingServer {
    explicit DroppingServer(net::io_context& io)
        : acceptor(net::make_strand(io), {net::ip::make_address("127.0.0.1"), 0}) {}
    net::ip::tcp::acceptor acceptor;
    // Atomic because the server coroutine increments it while the test body reads it.
    std::atomic<int> connections{0};
};

// Serves one connection at a time within a single coroutine: the next accept starts only after the
// current connection's loop ends.
net::awaitable<void> dropping_server(std::shared_ptr<DroppingServer> server) {
    auto& acceptor = server->acceptor;
    auto& connections = server->connections;
    for (;;) {
        boost::system::error_code ec;
        auto socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
        // The accept fails once the acceptor is closed, which ends the coroutine.
        if (ec) co_return;
        int n = ++connections;
        // Reads each request head and answers with a two-byte body; on the first connection the
        // second request ends the loop, and the socket closes when the outer iteration's scope
        // ends.
        for (int request = 1;; ++request) {
            net::streambuf buf;
            auto [rec, len] = co_await net::async_read_until(socket, buf, "\r\n\r\n", use_tuple);
            if (rec) break;
            if (n == 1 && request == 2) break;  // drop without answering
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            co_await net::async_write(socket, net::buffer(answer), use_tuple);
        }
    }
}

TEST_F(HttpClientTest, DroppedKeepAliveConnectionIsRetriedOnlyForIdempotentRequests) {
    for (std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto server = std::make_shared<DroppingServer>(io_);
        std::string base = "http://127.0.0.1:" + std::to_string(server->acceptor.local_endpoint().port());
        auto& connections = server->connections;
        // The coroutine holds a shared_ptr, so the server outlives the test iteration for as long
        // as the coroutine runs.
        net::co_spawn(server->acceptor.get_executor(), dropping_server(server), net::detached);
        auto client = make_client();
        auto first = run(client.send(req(method, base + "/")));
        ASSERT_TRUE(first) << first.error().message;
        auto second = run(client.send(req(method, base + "/")));
        // The pooled connection dies under the second request: GET is retried on a new connection
        // (2 connections), while POST is not retried and fails with only the first connection
        // used.
        if (method == "GET") {
            ASSERT_TRUE(second) << second.error().message;
            EXPECT_EQ(second->body, "ok");
            EXPECT_EQ(connections.load(), 2);
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(connections.load(), 1);
        }
        // The close is posted to the acceptor's strand, where the pending accept runs; that accept
        // then fails and the coroutine returns.
        net::post(server->acceptor.get_executor(), [server] { server->acceptor.close(); });
    }
}

TEST_F(HttpClientTest, RedirectsAreReturnedUnlessFollowingIsAsked) {
    // The other origin answers with the names of the fields it got, Host aside.
    auto other = HttpServer::start(ex(), [](HttpServerRequest req) -> net::awaitable<HttpResponse> {
        std::string names;
        for (const auto& [name, value] : req.headers.fields())
            if (!unicode::ascii_iequals(name, "Host")) names += (names.empty() ? "" : ",") + name;
        co_return text(200, "other " + req.method + " " + names + " [" + req.body + "]");
    });
    ASSERT_TRUE(other);
    std::string other_url = other->base_url();
    auto server = HttpServer::start(ex(), [other_url](HttpServerRequest req) -> net::awaitable<HttpResponse> {
        HttpResponse r;
        if (req.path() == "/final") {
            co_return text(200, "final " + req.method + " auth=" +
                                    std::string(req.headers.get("Authorization").value_or("none")) + " [" + req.body + "]");
        }
        // The comma operator sets the status and Location in one statement; "final" is relative
        // and resolves against /see-other to /final.
        if (req.path() == "/loop") r.status = 302, r.headers.set("Location", "/loop");
        else if (req.path() == "/see-other") r.status = 303, r.headers.set("Location", "final");
        else if (req.path() == "/temporary") r.status = 307, r.headers.set("Location", "/final");
        else if (req.path() == "/away") r.status = 302, r.headers.set("Location", other_url + "/x");
        co_return r;
    });
    ASSERT_TRUE(server);
    std::string base = server->base_url();

    // A default client does not follow redirects and returns the 307 as it came.
    auto not_followed = run(make_client().send(req("GET", base + "/temporary")));
    ASSERT_TRUE(not_followed);
    EXPECT_EQ(not_followed->status, 307u);
    EXPECT_EQ(not_followed->headers.get("location"), "/final");

    // A limit of 3 redirects applies to every case below.
    auto client = make_client([](auto& o) { o.max_redirects = 3; });
    // Secrets travel in custom fields too (x-api-key): off the origin only the safe few go along.
    const HttpHeaders sent{{"Authorization", "Bearer t"}, {"x-api-key", "k"}, {"Cookie", "c=1"},
                           {"Accept", "text/plain"}, {"User-Agent", "zorv-test"}, {"X-Trace", "1"}};
    struct Case { std::string method, path, body; std::string expected; };
    // 303 turns the POST into a GET without a body, and 307 keeps both method and body; both stay
    // on the same origin, so Authorization goes along. Across origins, only Accept and User-Agent
    // of the six fields sent arrive.
    const Case cases[] = {
        {"POST", "/see-other", "data", "final GET auth=Bearer t []"},
        {"POST", "/temporary", "data", "final POST auth=Bearer t [data]"},
        {"GET", "/away", "", "other GET Accept,User-Agent []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = run(client.send(req(c.method, base + c.path, sent, c.body)));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, c.expected);
    }
    auto loop = run(client.send(req("GET", base + "/loop")));
    ASSERT_FALSE(loop);
    // The self-redirect exceeds the limit, and the error names the URL first requested.
    EXPECT_EQ(loop.error().message, "too many redirects from " + base + "/loop (at most 3)");
}

TEST_F(HttpClientTest, StreamDeliversServerSentEventsAsTheyArrive) {
    // The server holds its second event back until the client has seen the first.
    using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto first_seen = std::make_shared<Signal>(io_, 1);
    auto server = HttpServer::start(ex(), [first_seen](HttpServerRequest req) -> net::awaitable<HttpResponse> {
        HttpResponse r;
        r.headers.set("Content-Type", "text/event-stream");
        if (req.path() == "/stall") {
            // Yields one event, then waits an hour for the next chunk.
            r.body_source = [n = 0]() mutable -> net::awaitable<std::optional<std::string>> {
                if (n++ == 0) co_return "data: only\n\n";
                net::steady_timer never(co_await net::this_coro::executor, 1h);
                co_await never.async_wait(use_tuple);
                co_return std::nullopt;
            };
            co_return r;
        }
        // The second event is split across chunks ("data: t" + "wo"), CRLF and LF line ends are
        // mixed, and the last line has no newline, so lines must be assembled across chunk
        // boundaries.
        r.body_source = [first_seen, n = 0]() mutable -> net::awaitable<std::optional<std::string>> {
            switch (n++) {
                case 0: co_return "data: one\r\n\r\n";
                // This chunk is produced only after the client has seen two lines, so a client
                // that read the whole body before handing out lines would wait forever.
                case 1: co_await first_seen->async_receive(use_tuple); co_return "data: t";
                case 2: co_return "wo\n\ndata: last";
                default: co_return std::nullopt;
            }
        };
        co_return r;
    });
    ASSERT_TRUE(server);
    auto client = make_client();
    std::string base = server->base_url();

    auto lines = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
        auto stream = co_await client.open_stream(req("GET", base + "/events"));
        if (!stream) co_return std::unexpected(stream.error());
        std::vector<std::string> out;
        if (stream->status() != 200 || stream->headers().get("content-type") != "text/event-stream")
            co_return fail("bad head");
        for (;;) {
            auto line = co_await stream->next_line();
            if (!line) co_return std::unexpected(line.error());
            // An empty inner optional means the body has ended.
            if (!*line) break;
            out.push_back(**line);
            // The first event yields two lines: "data: one" and the empty line that ends it.
            if (out.size() == 2) first_seen->try_send(boost::system::error_code{});
        }
        co_return out;
    }());
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(*lines, (std::vector<std::string>{"data: one", "", "data: two", "", "data: last"}));
    EXPECT_EQ(client.idle_connections(), 1u);  // a fully read stream gives its connection back

    auto stalled = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
        // The second argument acts as the read limit for this stream, as the "read from" error
        // shows.
        auto stream = co_await client.open_stream(req("GET", base + "/stall"), 200ms);
        if (!stream) co_return std::unexpected(stream.error());
        std::vector<std::string> out;
        for (;;) {
            auto line = co_await stream->next_line();
            if (!line) co_return std::unexpected(line.error().context(std::to_string(out.size()) + " lines"));
            if (!*line) co_return out;
            out.push_back(**line);
        }
    }());
    ASSERT_FALSE(stalled);
    // The two lines before the stall are "data: only" and its empty line.
    EXPECT_EQ(stalled.error().message, "2 lines: read from " + base + "/stall timed out after 200ms");
}

// Returns the text between the first and second spaces of the request line.
std::string target_of(const std::string& head) {
    auto from = head.find(' ') + 1;
    return head.substr(from, head.find(' ', from) - from);
}

TEST_F(HttpClientTest, InterimAnswersAreSkippedAndEachRequestGetsItsOwnResponse) {
    // Every answer is preceded by a 100 and a 103; the final body names the request's target.
    RawHttpServer server(io_, [](const std::string& head, int, int) {
        std::string body = target_of(head);
        return RawAnswer{"HTTP/1.1 100 Continue\r\n\r\n"
                         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    auto client = make_client();
    // Twenty sequential requests on one connection: if leftover interim bytes were taken as the
    // next response, later requests would see another request's body.
    for (int i = 0; i < 20; ++i) {
        std::string path = "/n" + std::to_string(i);
        SCOPED_TRACE(path);
        auto r = run(client.send(req("GET", server.base_url() + path)));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, path);
    }
    auto streamed = run([&]() -> net::awaitable<Result<std::string>> {
        auto stream = co_await client.open_stream(req("GET", server.base_url() + "/streamed"));
        if (!stream) co_return std::unexpected(stream.error());
        if (stream->status() != 200) co_return fail("status " + std::to_string(stream->status()));
        co_return co_await stream->read_to_end();
    }());
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(*streamed, "/streamed");
    // All 21 exchanges shared one connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, AStreamCutShortKeepsReportingItsError) {
    RawHttpServer server(io_, [](const std::string&, int, int) {
        // The head promises 100 bytes, but only two lines follow before the connection ends.
        return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nline one\nline two\n", true};
    });
    auto client = make_client();
    auto got = run([&]() -> net::awaitable<Result<std::vector<std::string>>> {
        auto stream = co_await client.open_stream(req("GET", server.base_url() + "/cut"));
        if (!stream) co_return std::unexpected(stream.error());
        std::vector<std::string> out;
        for (;;) {
            auto line = co_await stream->next_line();
            if (!line) {
                out.push_back("error: " + line.error().message);
                break;
            }
            if (!*line) co_return fail("clean end after " + std::to_string(out.size()) + " lines");
            out.push_back(**line);
        }
        // Every later read repeats the failure instead of reporting a clean end.
        auto line = co_await stream->next_line();
        out.push_back(line ? "line ok" : "error: " + line.error().message);
        auto chunk = co_await stream->next_chunk();
        out.push_back(chunk ? "chunk ok" : "error: " + chunk.error().message);
        auto rest = co_await stream->read_to_end();
        out.push_back(rest ? "rest ok" : "error: " + rest.error().message);
        auto taken = co_await stream->next_chunk_to([](std::string_view) {});
        out.push_back(taken ? "taken ok" : "error: " + taken.error().message);
        co_return out;
    }());
    ASSERT_TRUE(got) << got.error().message;
    // Two lines, the first error, and one result from each of the four later reads.
    ASSERT_EQ(got->size(), 7u);
    EXPECT_EQ((*got)[0], "line one");
    EXPECT_EQ((*got)[1], "line two");
    const std::string& error = (*got)[2];
    EXPECT_TRUE(error.starts_with("error: reading response from " + server.base_url() + "/cut failed: ")) << error;
    // Each later read method returns the identical error text.
    for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ((*got)[i], error);
    // A stream that failed does not go back to the pool.
    EXPECT_EQ(client.idle_connections(), 0u);
}

// A body handed over where it lies arrives whole and in order, however it is framed, after the
// lines that next_line has already gathered; a body read to its end gives its connection back.
TEST_F(HttpClientTest, PiecesHandedOverInPlaceMakeTheWholeBody) {
    std::string body;
    // Numbered lines until the body holds at least 1 MiB.
    for (int i = 0; body.size() < (1u << 20); ++i) body += "line " + std::to_string(i) + "\n";
    std::string chunked;
    // Chunked framing with 5000-byte pieces; the size line is lower-case hex, so 5000 is written
    // as 1388.
    for (std::size_t at = 0; at < body.size(); at += 5000) {
        const std::string piece = body.substr(at, 5000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    // The zero-size chunk and empty trailer end the body.
    chunked += "0\r\n\r\n";
    RawHttpServer server(io_, [&](const std::string& head, int, int) {
        const std::string target = target_of(head);
        // The same body is framed three ways: by Content-Length, chunked, and delimited by closing
        // the connection.
        if (target == "/length")
            return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
        if (target == "/chunked") return RawAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked};
        return RawAnswer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true};
    });
    auto client = make_client();
    for (std::string_view target : {"/length", "/chunked", "/close"}) {
        // Reading some lines first means part of the body is already buffered, and next_chunk_to
        // must hand it over before the rest.
        for (int lines_first : {0, 3}) {
            SCOPED_TRACE(std::string(target) + " after " + std::to_string(lines_first) + " lines");
            auto got = run([&]() -> net::awaitable<Result<std::pair<std::string, int>>> {
                auto stream = co_await client.open_stream(req("GET", server.base_url() + std::string(target)));
                if (!stream) co_return std::unexpected(stream.error());
                std::string out;
                for (int i = 0; i < lines_first; ++i) {
                    auto line = co_await stream->next_line();
                    if (!line || !*line) co_return fail("no line");
                    out += **line + "\n";
                }
                int pieces = 0;
                for (;;) {
                    // Each piece is passed as a string_view and copied out by the callback; a
                    // false inner value marks the end of the body.
                    auto more = co_await stream->next_chunk_to([&](std::string_view piece) { out.append(piece); });
                    if (!more) co_return std::unexpected(more.error());
                    if (!*more) break;
                    ++pieces;
                }
                co_return std::pair{out, pieces};
            }());
            ASSERT_TRUE(got) << got.error().message;
            // Comparing with == inside EXPECT_TRUE keeps a failure from printing a megabyte, and
            // only the sizes are shown.
            EXPECT_TRUE(got->first == body) << got->first.size() << " bytes of " << body.size();
            EXPECT_GT(got->second, 0);
            // A close-delimited body ends with the connection closed, so there is nothing to pool.
            EXPECT_EQ(client.idle_connections(), target == "/close" ? 0u : 1u);
        }
    }
}

TEST_F(HttpClientTest, IdleConnectionsArePrunedOnIdleKeepAndOnPeerClose) {
    // The server drops idle connections after 300ms; the first client keeps its own for 200ms.
    HttpServerOptions server_options;
    server_options.read_timeout = 300ms;
    auto server = HttpServer::start(ex(), [](HttpServerRequest) -> net::awaitable<HttpResponse> {
        co_return text(200, "ok");
    }, server_options);
    ASSERT_TRUE(server);
    // With 200ms, the client's own idle limit drops the connection; with 60000ms, the server
    // closes it after its 300 ms read limit and the client notices the close.
    for (auto idle_keep : {200ms, 60000ms}) {
        SCOPED_TRACE(idle_keep.count());
        auto client = make_client([&](auto& o) { o.idle_keep = idle_keep; });
        ASSERT_TRUE(run(client.send(req("GET", server->base_url() + "/"))));
        EXPECT_EQ(client.idle_connections(), 1u);
        // Nobody asks this origin again: the pool lets the connection go by itself.
        EXPECT_TRUE(eventually([&] { return client.idle_connections() == 0; }));
    }
}

TEST_F(HttpClientTest, AnOutsideCancelIsCancellationNotAnError) {
    auto server = HttpServer::start(ex(), never_answers);
    ASSERT_TRUE(server);
    auto client = make_client();
    std::string base = server->base_url();

    auto timed = run([&]() -> net::awaitable<std::string> {
        // with_timeout yields nothing when the limit fires first; otherwise it yields send's own
        // Result, which may still hold an error.
        auto r = co_await with_timeout(system_clock(), 200ms, client.send(req("GET", base + "/slow")));
        if (!r) co_return "timed out";
        co_return *r ? "response" : "error value: " + r->error().message;
    }());
    EXPECT_EQ(timed, "timed out");

    auto streamed = run([&]() -> net::awaitable<std::string> {
        auto r = co_await with_timeout(system_clock(), 200ms, client.open_stream(req("GET", base + "/slow")));
        if (!r) co_return "timed out";
        co_return *r ? "stream" : "error value: " + r->error().message;
    }());
    EXPECT_EQ(streamed, "timed out");
    EXPECT_EQ(client.idle_connections(), 0u);  // a connection cut off mid-exchange is not reused
}

// Lookups for the resolver seam: one that answers only after an hour, as a hung system lookup
// would, one that fails at once, and one that knows every name as 127.0.0.1.
net::awaitable<Result<std::vector<std::string>>> slow_lookup(std::string) {
    net::steady_timer late(co_await net::this_coro::executor, 1h);
    co_await late.async_wait(use_tuple);
    // The timer would have to run out first, so this answer is not reached during a test.
    co_return std::vector<std::string>{"127.0.0.1"};
}
net::awaitable<Result<std::vector<std::string>>> failing_lookup(std::string) {
    co_return fail("Name or service not known");
}
net::awaitable<Result<std::vector<std::string>>> loopback_lookup(std::string) {
    co_return std::vector<std::string>{"127.0.0.1"};
}

// A cancel that arrives just as the exchange completes: either outcome is fine, and nothing of the
// exchange may be touched once it is gone (run under ASan, this used freed memory before).
TEST_F(HttpClientTest, ACancelMeetingTheCompletionIsSafe) {
    auto server = HttpServer::start(ex(), [](HttpServerRequest) -> net::awaitable<HttpResponse> { co_return text(200, "quick"); });
    ASSERT_TRUE(server);
    auto client = make_client();
    const std::string url = server->base_url() + "/quick";
    int completed = 0;
    for (int i = 0; i < 300; ++i) {
        // Limits from 0 to 980 µs in steps of 20 µs make the cancel land before, during and after
        // completion.
        const auto limit = std::chrono::microseconds(i % 50 * 20);
        completed += run([&]() -> net::awaitable<int> {
            auto sent = co_await with_timeout(system_clock(), limit, client.send(req("GET", url)));
            auto stream = co_await with_timeout(system_clock(), limit, client.open_stream(req("GET", url)));
            // Each operation that finished within its limit adds one; a timed-out one adds
            // nothing.
            int done = (sent ? 1 : 0) + (stream ? 1 : 0);
            // A chunk is read only when the stream opened within the limit and without an error.
            if (stream && *stream) {
                auto chunk = co_await with_timeout(system_clock(), limit, (*stream)->next_chunk());
                done += chunk ? 1 : 0;
            }
            co_return done;
        }());
    }
    // At least one operation completed, so not every limit was too short for the exchange.
    EXPECT_GT(completed, 0);
}

// Streams follow redirects as send does: a credential never reaches another origin, and each
// failure says what kind it is.
TEST_F(HttpClientTest, StreamsFollowRedirectsAndFailuresCarryTheirKind) {
    // -1 means the other origin was never reached; atomic because the handler writes it.
    std::atomic<int> seen_auth{-1};
    auto other = HttpServer::start(ex(), [&](HttpServerRequest r) -> net::awaitable<HttpResponse> {
        // Records 1 if either credential arrived, otherwise 0.
        seen_auth = r.headers.contains("Authorization") || r.headers.contains("X-Api-Key") ? 1 : 0;
        co_return text(200, "landed " + std::string(r.headers.get("Content-Type").value_or("-")));
    });
    ASSERT_TRUE(other);
    const std::string target = other->base_url() + "/there";
    auto first = HttpServer::start(ex(), [&](HttpServerRequest) -> net::awaitable<HttpResponse> {
        HttpResponse r = text(307, "moved");
        r.headers.set("Location", target);
        co_return r;
    });
    ASSERT_TRUE(first);
    auto following = make_client([](auto& o) { o.max_redirects = 10; });
    auto body = run([&]() -> net::awaitable<std::string> {
        HttpHeaders headers;
        headers.add("Authorization", "Bearer k");
        headers.add("X-Api-Key", "k");
        headers.add("Content-Type", "application/json");
        // A POST with a JSON body through a 307 to another origin: the body and Content-Type go
        // along, the credentials do not.
        HttpRequest post = req("POST", first->base_url() + "/here", std::move(headers), "{}");
        auto stream = co_await following.open_stream(std::move(post));
        if (!stream) co_return "error: " + stream.error().message;
        auto all = co_await stream->read_to_end();
        co_return std::to_string(stream->status()) + " " + (all ? *all : all.error().message);
    }());
    // Status 200 and the forwarded Content-Type show the stream followed the redirect to the other
    // origin.
    EXPECT_EQ(body, "200 landed application/json");
    EXPECT_EQ(seen_auth.load(), 0);
    // Without max_redirects, the stream returns the 307 head itself.
    auto unfollowed = run(make_client().open_stream(req("POST", first->base_url() + "/here")));
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status(), 307u);

    net::ip::tcp::acceptor closed(io_, {net::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
    // The port is free again, so a connect to it is refused.
    closed.close();
    // Answers nothing and closes; this failure is expected as FailureKind::Send.
    RawHttpServer dropping(io_, [](const std::string&, int, int) { return RawAnswer{"", true}; });
    struct Case {
        std::string url;
        FailureKind kind;
    };
    // The ftp URL fails before any connection, as FailureKind::Other.
    const Case cases[] = {
        {refused, FailureKind::Connect},
        {dropping.base_url() + "/", FailureKind::Send},
        {"ftp://127.0.0.1/", FailureKind::Other},
    };
    for (const auto& c : cases) {
        // send and open_stream must classify each failure the same way, each using a fresh client.
        auto sent = run(make_client().send(req("GET", c.url)));
        ASSERT_FALSE(sent) << c.url;
        EXPECT_EQ(sent.error().kind, c.kind) << sent.error().message;
        auto streamed = run(make_client().open_stream(req("GET", c.url)));
        ASSERT_FALSE(streamed) << c.url;
        EXPECT_EQ(streamed.error().kind, c.kind) << streamed.error().message;
    }
}

TEST_F(HttpClientTest, NameLookupIsInsideTheConnectLimitAndACancelDoesNotWaitForIt) {
    auto server = HttpServer::start(ex(), [](HttpServerRequest) -> net::awaitable<HttpResponse> { co_return text(200, "found"); });
    ASSERT_TRUE(server);
    const std::string port = std::to_string(server->port());
    // The known name has a long limit: a busy machine may take a while to see a loopback connect through.
    struct Case { NameResolver resolver; std::string host; std::string outcome; FailureKind kind = FailureKind::Other; std::chrono::milliseconds limit = 300ms; };
    const Case cases[] = {
        {slow_lookup, "slow.test", "error: connect to slow.test:" + port + " timed out after 300ms", FailureKind::ConnectTimeout},
        {failing_lookup, "failing.test", "error: cannot resolve failing.test: Name or service not known", FailureKind::Connect},
        {loopback_lookup, "known.test", "found", FailureKind::Other, 30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto client = make_client([&](auto& o) { o.connect_timeout = c.limit; o.resolver = c.resolver; });
        auto r = run(client.send(req("GET", "http://" + c.host + ":" + port + "/")));
        // One string holds either the expected body or the expected error text.
        EXPECT_EQ(r ? r->body : "error: " + r.error().message, c.outcome);
        if (!r) {
            EXPECT_EQ(r.error().kind, c.kind);
        }
    }

    // An outside limit shorter than the connect limit ends the wait too (waiting for the lookup
    // would outlast the run's limit).
    auto client = make_client([](auto& o) { o.resolver = slow_lookup; });
    // This client keeps the default connect limit, so only the 200 ms outer limit can end the hung
    // lookup.
    auto timed = run([&]() -> net::awaitable<bool> {
        auto r = co_await with_timeout(system_clock(), 200ms, client.send(req("GET", "http://slow.test:" + port + "/")));
        // True when the outer limit fired before send finished.
        co_return !r.has_value();
    }());
    EXPECT_TRUE(timed);
}

}  // namespace
}  // namespace zorv::platform::test
