// Reading a response body line by line costs no more than reading it whole.
#include "support.hpp"

#include <zorv/platform/http.hpp>
#include <zorv/platform/http_server.hpp>

#include <chrono>

namespace zorv::platform::test {
namespace {

namespace net = boost::asio;
using HttpNextLineTest = AsyncTest;

TEST_F(HttpNextLineTest, ALineOf12MiBIsScannedOnce) {
    constexpr std::size_t kLine = 12u << 20;
    auto server = HttpServer::start(ex(), [](HttpServerRequest) -> net::awaitable<HttpResponse> {
        HttpResponse r;
        r.headers.set("Content-Type", "text/plain");
        r.body = std::string(kLine, 'x') + "\r\nend";
        co_return r;
    });
    ASSERT_TRUE(server);
    auto client = HttpClient::create({});
    ASSERT_TRUE(client);
    HttpRequest request;
    request.method = "GET";
    request.url = server->base_url() + "/";

    using Clock = std::chrono::steady_clock;
    auto timed = [&](bool by_line) {
        return run([&]() -> net::awaitable<std::pair<std::vector<std::size_t>, Clock::duration>> {
            const auto start = Clock::now();
            std::vector<std::size_t> sizes;
            auto stream = co_await client->open_stream(request);
            if (!stream) co_return std::pair{sizes, Clock::duration{}};
            if (!by_line) {
                auto body = co_await stream->read_to_end();
                if (body) sizes.push_back(body->size());
            }
            while (by_line) {
                auto line = co_await stream->next_line();
                if (!line || !*line) break;
                sizes.push_back((*line)->size());
            }
            co_return std::pair{sizes, Clock::now() - start};
        }());
    };
    const auto [whole, whole_time] = timed(false);
    const auto [lines, lines_time] = timed(true);
    EXPECT_EQ(whole, std::vector<std::size_t>{kLine + 5});
    EXPECT_EQ(lines, (std::vector<std::size_t>{kLine, 3}));
    // Scanning the gathered bytes again for every piece read takes several times as long.
    EXPECT_LT(lines_time, 2 * whole_time + std::chrono::milliseconds(300))
        << std::chrono::duration_cast<std::chrono::milliseconds>(lines_time).count() << " ms by line, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(whole_time).count() << " ms whole";
}

}  // namespace
}  // namespace zorv::platform::test
