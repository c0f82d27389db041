// Shared pieces of the prompt-context tests: the owner's key, events signed by test keys and their
// broken variants (zero, broken or foreign signature, wrong id), sealed engrams, and a fake relay
// with a client on the real clock or on a manual one.
#pragma once

#include "support/relay_http_support.hpp"

#include <zorv/core/engram.hpp>
#include <zorv/core/observer_frame.hpp>

namespace zorv::acp::test {

inline const nostr::SecretKey& owner_key() {
    static const auto k = key_of('d');
    return k;
}
inline std::string owner_hex() { return owner_key().public_key().to_hex(); }

inline nostr::Event zero_signed(std::uint16_t kind, std::int64_t created_at, nostr::Tags tags, std::string content,
                                const nostr::PublicKey& author) {
    nostr::UnsignedEvent draft{author, created_at, kind, std::move(tags), std::move(content)};
    return draft.with_zero_signature();
}
inline nostr::Event broken_signature(nostr::Event e) {
    e.sig.bytes[5] ^= 0x40;
    return e;
}
inline nostr::Event wrong_id(nostr::Event e) {
    e.id.bytes[0] ^= 0x01;
    return e;
}
inline json::value event_json(const nostr::Event& e) { return *json::parse(nostr::to_json(e)); }
inline json::array events_json(const std::vector<nostr::Event>& events) {
    json::array out;
    for (const auto& e : events) out.push_back(event_json(e));
    return out;
}

// A memory record of `agent` for `owner`: the slug's hidden `d` tag, the owner's `p` tag and the
// body sealed between the two.
inline nostr::Event engram_event(const nostr::SecretKey& agent, const nostr::PublicKey& owner, std::string_view slug,
                                 std::string body, std::int64_t created_at) {
    auto conversation = *core::engram_conversation_key(agent, owner);
    auto sealed = *core::nip44_encrypt(agent, owner, body);
    return make_event(core::kKindEngram, created_at, {{"d", core::engram_d_tag(conversation, slug)}, {"p", owner.to_hex()}},
                      std::move(sealed), agent);
}
inline nostr::Event core_engram(std::string profile, std::int64_t created_at, const nostr::SecretKey& agent = bot_key()) {
    json::object body{{"slug", "core"}, {"profile", json::string(profile)}};
    return engram_event(agent, owner_key().public_key(), "core", json::write_compact(body), created_at);
}

// A fake relay on the real clock and clients of it; `manual_relay` puts both on `clock` instead.
class ContextTest : public ::testing::Test {
public:
    void SetUp() override { relay = FakeRelay::start({}); }
    void manual_relay() {
        FakeRelayOptions o;
        o.clock = &manual;
        relay = FakeRelay::start(std::move(o));
        on_manual = true;
    }

    RelayHttpClient client(BotCredentials credentials = key_credentials()) {
        platform::HttpClientOptions o;
        o.connect_timeout = 5s;
        o.request_timeout = 60s;
        platform::Clock* c = on_manual ? static_cast<platform::Clock*>(&manual) : &platform::system_clock();
        return RelayHttpClient{relay_http_base_url(relay->ws_url() + "/"),
                               std::nullopt,
                               credentials.token,
                               credentials.identity,
                               *platform::HttpClient::create(o),
                               std::make_shared<RelayKeyCell>(),
                               nullptr,
                               c};
    }
    RelayHttpClient token_client() { return client(token_credentials("tok")); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return rt.block_on(std::move(task));
    }

    std::vector<testing::RelayHttpRequest> requests(std::string_view target) const {
        std::vector<testing::RelayHttpRequest> out;
        for (auto& r : relay->http_requests())
            if (r.target == target) out.push_back(r);
        return out;
    }
    // The body of a recorded request as JSON, to compare filters whatever their key order.
    static json::value body_json(const testing::RelayHttpRequest& r) { return *json::parse(r.body); }

    std::vector<platform::log::Record> records(std::string_view target) const {
        std::vector<platform::log::Record> out;
        for (auto& r : logs.records())
            if (r.target == target) out.push_back(r);
        return out;
    }

    platform::Runtime rt{3};
    platform::log::CaptureSink logs;
    platform::ManualClock manual;
    bool on_manual = false;
    std::unique_ptr<FakeRelay> relay;
};

}  // namespace zorv::acp::test
