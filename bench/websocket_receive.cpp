// WebSocket receive on loopback: a Beast peer on a thread of its own writes messages of one size
// as fast as it can; the client takes them one by one through WebSocketConnection::receive.
#include <zorv/platform/async.hpp>
#include <zorv/platform/websocket.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace zorv::platform;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Flooder {
public:
    explicit Flooder(std::size_t size) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, size] {
            try {
                tcp::socket socket(io_);
                acceptor_.accept(socket);
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept();
                ws.auto_fragment(false);  // one frame per message, as relays send them
                const std::string message(size, 'x');
                for (boost::system::error_code ec; !ec;) ws.write(asio::buffer(message), ec);
            } catch (const std::exception&) {
            }
        });
    }
    ~Flooder() { thread_.join(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

void BM_WebSocketReceive(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int batch = size >= 64 * 1024 ? 64 : 4096;
    Flooder peer(size);
    std::optional<WebSocketConnection> ws;
    Runtime rt(2);
    rt.block_on([&]() -> asio::awaitable<void> {
        auto connected = co_await WebSocketConnection::connect(peer.url());
        if (!connected) throw std::runtime_error(connected.error().message);
        ws.emplace(std::move(*connected));
    });
    for (auto _ : state) {
        rt.block_on([&]() -> asio::awaitable<void> {
            for (int i = 0; i < batch; ++i) {
                auto message = co_await ws->receive();
                if (!message) throw std::runtime_error(message.error().message);
                benchmark::DoNotOptimize(message->data.data());
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
    ws.reset();  // the peer's next write fails and its thread ends
}
BENCHMARK(BM_WebSocketReceive)->Arg(1024)->Arg(512 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
