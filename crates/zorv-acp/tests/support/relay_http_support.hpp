// Shared pieces of the relay HTTP tests: a client for a fake relay on a manual clock, the
// recorded requests, and the decoded NIP-98 event of a request.
#pragma once

#include "support/relay_support.hpp"

#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/platform/encoding.hpp>

#include <boost/asio/ip/tcp.hpp>

namespace zorv::acp::test {

using ::zorv::testing::HttpScript;
using ::zorv::testing::RelayHttpRequest;

// The NIP-98 event an Authorization header carries.
inline std::optional<nostr::Event> nip98_event(const RelayHttpRequest& request) {
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Nostr ")) return std::nullopt;
    auto bytes = platform::base64_decode(header->substr(6));
    if (!bytes) return std::nullopt;
    auto event = nostr::parse_event(std::string(bytes->begin(), bytes->end()));
    if (!event) return std::nullopt;
    return *event;
}

// A port nothing listens on.
inline std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

class RelayHttpFixture : public ::testing::Test {
public:
    void start_relay(FakeRelayOptions options = {}) {
        options.clock = &clock;
        relay = FakeRelay::start(std::move(options));
    }

    RelayHttpClient client(BotCredentials credentials = key_credentials(), std::optional<std::string> base_url = std::nullopt,
                           std::chrono::milliseconds request_limit = 10s) {
        platform::HttpClientOptions o;
        o.connect_timeout = 5s;
        o.request_timeout = request_limit;
        return RelayHttpClient{base_url.value_or(relay_http_base_url(relay->ws_url() + "/")),
                               std::nullopt,
                               credentials.token,
                               credentials.identity,
                               *platform::HttpClient::create(o),
                               std::make_shared<RelayKeyCell>(),
                               nullptr,
                               &clock};
    }

    // Runs a call to its end, moving the manual clock over the waits between attempts in whole
    // seconds (so the sub-second part of its wall time, and the jitter, stays as the test set it).
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run_driven(rt, clock, std::move(task), 1s);
    }

    std::vector<RelayHttpRequest> requests(std::string_view target) const {
        std::vector<RelayHttpRequest> out;
        for (auto& r : relay->http_requests())
            if (r.target == target) out.push_back(r);
        return out;
    }

    platform::Runtime rt{3};
    platform::log::CaptureSink logs;
    platform::ManualClock clock;
    std::unique_ptr<FakeRelay> relay;
};

}  // namespace zorv::acp::test
