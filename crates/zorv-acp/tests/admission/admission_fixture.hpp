// Shared pieces of the admission tests: fixed keys for the bot, its owner, a sibling, a stranger
// and the relay; owner attestations, profiles and channel metadata stored in the fake relay; a
// relay HTTP client on a manual clock; and running a task while only its short sleeps elapse.
#pragma once

#include "support/relay_support.hpp"

#include <zorv/acp/admission/author_gate.hpp>
#include <zorv/acp/admission/dispatcher.hpp>
#include <zorv/acp/admission/sibling.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zorv::acp::test {

using testing::FailAt;
using testing::HttpScript;

// The manual clock's wall time at start: 2024-01-01T00:00:00Z.
inline constexpr std::int64_t kStart = 1'704'067'200;

inline const nostr::SecretKey& owner_key() {
    static const auto k = key_of('a');
    return k;
}
inline const nostr::SecretKey& sibling_key() {
    static const auto k = key_of('d');
    return k;
}
inline const nostr::SecretKey& stranger_key() {
    static const auto k = key_of('5');
    return k;
}
inline const nostr::SecretKey& relay_secret() {
    static const auto k = key_of('e');
    return k;
}
inline std::string hex_of(const nostr::SecretKey& key) { return key.public_key().to_hex(); }

// The owner's signature over the agent's key and the conditions, as the owner's tools make it.
inline nostr::Tag attestation(const nostr::SecretKey& owner, const nostr::PublicKey& agent, std::string conditions = "") {
    const auto digest = platform::sha256("nostr:agent-auth:" + agent.to_hex() + ":" + conditions);
    const auto sig = *nostr::sign_id(owner, nostr::EventId::from_bytes(digest));
    return {"auth", owner.public_key().to_hex(), std::move(conditions), sig.to_hex()};
}
inline std::string attestation_text(const nostr::Tag& tag) {
    std::string out = "[";
    for (std::size_t i = 0; i < tag.size(); ++i) out += (i ? "," : "") + nostr::json_string(tag[i]);
    return out + "]";
}

inline nostr::Event profile_of(const nostr::SecretKey& agent, nostr::Tags tags, std::int64_t created_at = kStart - 3600) {
    return make_event(0, created_at, std::move(tags), R"({"name":"agent"})", agent);
}

inline InboundRelayEvent inbound(nostr::Event event, const platform::Uuid& channel = kChannelA,
                                 std::uint64_t generation = 0) {
    return InboundRelayEvent{std::move(event), generation, channel};
}

class AdmissionFixture : public ::testing::Test {
public:
    void SetUp() override { start_relay(); }

    void start_relay(FakeRelayOptions options = {}) {
        options.clock = &clock;
        options.relay_key = relay_secret();
        relay = FakeRelay::start(std::move(options));
    }

    // The HTTP client's own request time limit is real time; the limits of admission run on `clock`.
    RelayHttpClient client(BotCredentials credentials = key_credentials(),
                           std::chrono::milliseconds request_timeout = 60s) {
        platform::HttpClientOptions o;
        o.connect_timeout = 10s;
        o.request_timeout = request_timeout;
        // No idle connections: the relay's stop need not wait for them.
        o.max_idle_per_host = 0;
        return RelayHttpClient{relay_http_base_url(relay->http_url()),
                               std::nullopt,
                               credentials.token,
                               credentials.identity,
                               *platform::HttpClient::create(o),
                               std::make_shared<RelayKeyCell>(),
                               nullptr,
                               &clock};
    }

    // A channel whose metadata (kind 39000, signed by the relay) carries these tags after its `d`.
    void add_channel(const platform::Uuid& channel, nostr::Tags tags) {
        tags.insert(tags.begin(), {"d", channel.to_string()});
        relay->add_event(relay->sign_as_relay(39000, kStart - 600, std::move(tags)));
    }
    // Member (39002) or admin (39001) list: ["p", key, role] per entry.
    void add_people(std::uint16_t kind, const platform::Uuid& channel,
                    const std::vector<std::pair<std::string, std::string>>& people, std::int64_t at = kStart - 500) {
        nostr::Tags tags{{"d", channel.to_string()}};
        for (const auto& [key, role] : people) tags.push_back({"p", key, role});
        relay->add_event(relay->sign_as_relay(kind, at, std::move(tags)));
    }

    // Starts the task; the test moves the clock and waits for effects, then `finish` ends it.
    template <class T>
    platform::JoinHandle<T> start(boost::asio::awaitable<T> task) {
        return platform::spawn(rt.executor(), std::move(task));
    }
    // Lets the task end while its short sleeps (a second or less: retry pauses, never the time
    // limits of requests in flight) elapse at once on the manual clock.
    template <class T>
    T finish(const platform::JoinHandle<T>& job) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!job.finished()) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the task did not finish";
                job.cancel();
                break;
            }
            if (auto next = clock.next_deadline(); next && *next - clock.now() <= 1s) clock.advance(*next - clock.now());
            else std::this_thread::sleep_for(1ms);
        }
        auto outcome = job.join_blocking();
        if (!outcome) std::rethrow_exception(outcome.error());
        if constexpr (!std::is_void_v<T>) return std::move(*outcome);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return finish(start(std::move(task)));
    }
    // Runs the task against a relay that holds its `nth` request from now on: once the relay has
    // it, the clock moves by `limit` and the task ends as its limit says.
    template <class T>
    T run_past_limit(boost::asio::awaitable<T> task, platform::Clock::duration limit, std::size_t nth = 1) {
        const auto before = relay->http_requests().size();
        auto job = start(std::move(task));
        EXPECT_TRUE(eventually([&] { return relay->http_requests().size() >= before + nth; }, 30s));
        // The limit's timer is armed before the request goes out.
        EXPECT_TRUE(clock.wait_for_timers(1, 30s));
        clock.advance(limit);
        return finish(job);
    }

    // The bodies of the /query requests, parsed, from the `from`-th on.
    std::vector<json::value> queries(std::size_t from = 0) const {
        std::vector<json::value> out;
        for (const auto& r : relay->http_requests())
            if (r.target == "/query") out.push_back(*json::parse(r.body));
        out.erase(out.begin(), out.begin() + std::min(from, out.size()));
        return out;
    }
    std::size_t count_requests(std::string_view target) const {
        std::size_t n = 0;
        for (const auto& r : relay->http_requests()) n += r.target == target;
        return n;
    }
    std::vector<platform::log::Record> records(std::string_view target, std::string_view message) const {
        return logs.find(target, message);
    }

    platform::Runtime rt{3};
    platform::log::CaptureSink logs;
    platform::ManualClock clock;
    std::unique_ptr<FakeRelay> relay;
};

}  // namespace zorv::acp::test
