// Both ends of the token broker on arbitrary bytes: the broker answers any request head with one of
// its statuses, and the token only to `GET /token` with a live secret ("@SECRET@" in the input
// stands for it); the git helpers' client reads any reply to a body or a reasoned refusal, and reads
// the broker's own 200 reply back to the token it holds.
#include <zorv/acp/broker/token_broker.hpp>
#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/token_broker/lib.hpp>

#include "fuzz_support.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace zorv;
using zorv::fuzz::check;
namespace tb = zorv::token_broker;

constexpr std::string_view kToken = "zbt_tok\"\\\u00e9";
constexpr std::int64_t kExpiry = 1'700'000'000;

// The client's reading of a reply; the token read when it is a 200 with a token body.
std::optional<std::string> client_reads(std::string_view reply) {
    const auto body = tb::parse_broker_reply(reply);
    if (!body) {
        const auto& e = body.error();
        check(!tb::to_string(e).empty());
        check(e.kind == tb::TokenBrokerError::Kind::HttpStatus ? e.status != 200 : !e.reason.empty());
        return std::nullopt;
    }
    check(reply.find("\r\n\r\n") != std::string_view::npos && reply.ends_with(*body));
    const auto token = tb::read_token_body(*body);
    if (!token) {
        check(token.error().kind == tb::TokenBrokerError::Kind::InvalidResponse);
        return std::nullopt;
    }
    return std::string(token->token.expose());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::ManualClock clock;
    static const auto broker = std::make_shared<acp::TokenBroker>(
        "127.0.0.1:1", acp::new_bot_token_cell(platform::SecretString(kToken), kExpiry), clock);
    static const auto registration = broker->secrets().register_secret();
    // A fresh rate window for every input.
    clock.advance(std::chrono::seconds(61));

    std::string request(fuzz::as_text(data, size));
    const std::string secret(registration->secret.expose());
    for (auto at = request.find("@SECRET@"); at != std::string::npos; at = request.find("@SECRET@", at + secret.size()))
        request.replace(at, 8, secret);

    const std::string reply = acp::handle_token_request(*broker, request);
    check(reply.starts_with("HTTP/1.1 "));
    const std::string_view status = std::string_view(reply).substr(9, 3);
    check(status == "200" || status == "400" || status == "401" || status == "404" || status == "429" ||
          status == "500");
    if (status == "200") {
        check(reply.size() <= acp::kTokenReplyLimit);
        check(client_reads(reply) == std::string(kToken));
    }
    (void)client_reads(fuzz::as_text(data, size));
    if (const auto address = tb::parse_broker_url(fuzz::as_text(data, size))) {
        const auto again = tb::parse_broker_url("http://" + address->host);
        check(again && again->host == address->host);
    }
    return 0;
}
