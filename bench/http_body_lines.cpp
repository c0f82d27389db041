// A response body read from a loopback server line by line against the same body read whole: one
// line of 12 MiB and a short one after it. Looking at each byte once keeps the two close.
#include <benchmark/benchmark.h>

#include <zorv/platform/async.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/http_server.hpp>

#include <string>

namespace {

namespace zp = zorv::platform;
namespace net = boost::asio;

// 12 MiB, the length of the long line.
constexpr std::size_t kLine = 12u << 20;

void read_body(benchmark::State& state, bool by_line) {
    zp::Runtime rt(2);
    // Each response is kLine 'x' characters, a CRLF, and "end" with no terminator after it: kLine
    // + 5 bytes.
    auto server = zp::HttpServer::start(rt.executor(), [](zp::HttpServerRequest) -> net::awaitable<zp::HttpResponse> {
        zp::HttpResponse r;
        r.headers.set("Content-Type", "text/plain");
        r.body = std::string(kLine, 'x') + "\r\nend";
        co_return r;
    });
    auto client = zp::HttpClient::create({});
    if (!server || !client) {
        state.SkipWithError("server or client");
        return;
    }
    zp::HttpRequest request;
    request.method = "GET";
    request.url = server->base_url() + "/";
    for (auto _ : state) {
        // The whole-body path returns the body's size. The line path adds each line's length plus
        // 2 for its terminator.
        const std::size_t bytes = rt.block_on([&]() -> net::awaitable<std::size_t> {
            std::size_t n = 0;
            auto stream = co_await client->open_stream(request);
            if (!stream) co_return n;
            if (!by_line) {
                auto body = co_await stream->read_to_end();
                co_return body ? body->size() : 0;
            }
            for (;;) {
                auto line = co_await stream->next_line();
                // Stops on a read error or at the end of the stream, shown by an empty line
                // result.
                if (!line || !*line) co_return n;
                n += (*line)->size() + 2;
            }
        });
        // Only catches a body shorter than the long line; the line path counts a little over
        // kLine.
        if (bytes < kLine) state.SkipWithError("short body");
    }
    // Bytes counted are the body's kLine + 5: the CRLF is 2 and "end" is 3.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kLine + 5)));
}

void BM_HttpBodyWhole(benchmark::State& state) { read_body(state, false); }
void BM_HttpBodyByLine(benchmark::State& state) { read_body(state, true); }
BENCHMARK(BM_HttpBodyWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpBodyByLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
