// Reading a response body line by line: a line far longer than any read comes whole (what it
// costs beside reading the body whole is measured by the HTTP body benchmark).
#include "support.hpp"

#include <zorv/platform/http.hpp>
#include <zorv/platform/http_server.hpp>

#include <vector>

namespace zorv::platform::test {
namespace {

namespace net = boost::asio;
using HttpNextLineTest = AsyncTest;

TEST_F(HttpNextLineTest, ALineOf12MiBComesWhole) {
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

    auto read = [&](bool by_line) {
        return run([&]() -> net::awaitable<std::vector<std::size_t>> {
            std::vector<std::size_t> sizes;
            auto stream = co_await client->open_stream(request);
            if (!stream) co_return sizes;
            if (!by_line) {
                auto body = co_await stream->read_to_end();
                if (body) sizes.push_back(body->size());
            }
            while (by_line) {
                auto line = co_await stream->next_line();
                if (!line || !*line) break;
                sizes.push_back((*line)->size());
            }
            co_return sizes;
        }());
    };
    EXPECT_EQ(read(false), std::vector<std::size_t>{kLine + 5});
    EXPECT_EQ(read(true), (std::vector<std::size_t>{kLine, 3}));
}

}  // namespace
}  // namespace zorv::platform::test
