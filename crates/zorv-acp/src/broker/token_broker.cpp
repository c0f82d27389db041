/*
 * Serves the bot token to spawned processes over a loopback HTTP listener: GET /token with a
 * registered bearer secret returns JSON holding the current token and, if set, its expiry.
 * launch_token_broker binds the listener, builds a TokenBroker and spawns an accept loop; each
 * connection's head is read until judge_head accepts it and is answered by handle_token_request.
 * issue_lease registers a fresh secret in the broker's registry and hands it out, with the broker
 * URL, as environment entries. start_token_broker reuses the process-wide broker when one is set
 * and otherwise launches one and publishes it.
 */
#include <zorv/acp/broker/token_broker.hpp>

#include "broker/broker_io.hpp"

#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/asio/this_coro.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace asio = boost::asio;
using broker_io::tcp;

namespace {

constexpr std::string_view kTarget = "zorv_acp::token_broker";

// The Authorization value of the first header line that names it; later ones are ignored.
std::optional<std::string_view> first_authorization(std::string_view head) {
    // Header names are compared in ASCII lowercase, so "AUTHORIZATION" matches as well.
    for (auto line : header_lines(head)) {
        auto header = split_header(line);
        if (header && pf::unicode::ascii_lower(header->first) == "authorization") return header->second;
    }
    return std::nullopt;
}

// A head is complete at its blank line (anywhere in what was read); refused past 8192 bytes without one.
broker_io::ReadStep judge_head(std::string_view bytes) {
    // The size test comes first; the blank line may be followed by any other bytes read with it.
    if (bytes.size() >= 4 && bytes.find("\r\n\r\n") != std::string_view::npos) return broker_io::ReadStep::Complete;
    return bytes.size() <= kTokenRequestHeadLimit ? broker_io::ReadStep::More : broker_io::ReadStep::TooLong;
}

}  // namespace

// expires_at is left out when absent. For token "abc" with expiry 100, the body is
// {"token":"abc","expires_at":100}, so Content-Length is 32. The body is wiped once copied, so the
// token is left only in the reply.
std::string token_reply(const BrokerResponse& response) {
    std::string body;
    body.reserve(response.token.size() * 6 + 48);
    body += "{\"token\":";
    pf::json::write_string(response.token.expose(), body);
    if (response.expires_at) {
        body += ",\"expires_at\":";
        body += std::to_string(*response.expires_at);
    }
    body += '}';
    std::string reply;
    reply.reserve(body.size() + 160);
    reply += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\nConnection: close\r\n\r\n";
    reply += body;
    pf::wipe(body);
    return reply;
}

// Checks run in order. A missing blank line, a non-UTF-8 head or a bad request line gives 400. A
// wrong method or path gives 404 before the secret is checked. The verdict then gives 401 or 429.
// Bytes after the blank line are ignored.
std::string handle_token_request(TokenBroker& broker, std::string_view bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return status_reply(400, "Bad Request");
    const std::string_view head = bytes.substr(0, end);
    if (!pf::unicode::is_valid_utf8(head)) return status_reply(400, "Bad Request");
    const auto line = parse_request_line(head);
    if (!line) return status_reply(400, "Bad Request");
    const auto authorization = first_authorization(head);
    if (line->method != "GET" || line->path != "/token") return status_reply(404, "Not Found");
    switch (broker.secrets().authorize(authorization)) {
    case SecretRegistry::Verdict::Unauthorized: return status_reply(401, "Unauthorized");
    case SecretRegistry::Verdict::TooManyRequests: return status_reply(429, "Too Many Requests");
    case SecretRegistry::Verdict::Granted: break;
    }
    // Token and expiry from one read, so that a refresh in between cannot pair them wrongly.
    auto current = current_bot_token(broker.token_cell());
    std::string reply = token_reply(BrokerResponse{std::move(current.token), current.expires_at});
    // An oversized reply is wiped before it is replaced by a 500, so the token does not stay in
    // memory.
    if (reply.size() > kTokenReplyLimit) {
        pf::wipe(reply);
        return status_reply(500, "Internal Server Error");
    }
    return reply;
}

// The spawned process receives ZORV_TOKEN_BROKER_URL and ZORV_TOKEN_BROKER_SECRET; nullopt means
// the registry refused a new secret.
std::optional<SpawnSecret> register_spawn_secret(const std::shared_ptr<TokenBroker>& broker) {
    return register_broker_secret(broker->shared_secrets(), "ZORV_TOKEN_BROKER_URL", "ZORV_TOKEN_BROKER_SECRET",
                                  broker->address());
}

std::optional<BrokerLease> TokenBroker::issue_lease() {
    // shared_from_this needs the broker to be owned by a shared_ptr, as launch_token_broker makes
    // it.
    auto secret = register_spawn_secret(shared_from_this());
    if (!secret) return std::nullopt;
    return lease_of(std::move(*secret));
}

asio::awaitable<pf::Result<std::shared_ptr<TokenBroker>>> launch_token_broker(TokenCellPair token, pf::Clock& clock) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = broker_io::bind_loopback(executor);
    // A bind failure is returned before any broker exists.
    if (!listener) co_return std::unexpected(std::move(listener.error()));
    auto broker = std::make_shared<TokenBroker>(listener->address, std::move(token), clock);
    // Each handler captures the broker pointer, so the broker outlives its connections.
    broker_io::ConnectionHandler handler = [broker](tcp::socket socket,
                                                    broker_io::Permits::Permit permit) -> asio::awaitable<void> {
        // The permit is held until the connection is done with.
        [[maybe_unused]] auto held = std::move(permit);
        broker_io::Responder respond = [broker](std::string_view request) -> asio::awaitable<std::string> {
            co_return handle_token_request(*broker, request);
        };
        // The read cap is one chunk above the head limit, leaving judge_head to refuse heads that
        // run past kTokenRequestHeadLimit.
        co_await broker_io::serve_connection(std::move(socket), broker->clock(), kTokenRequestHeadLimit + kBrokerReadChunk,
                                             judge_head, std::move(respond));
    };
    // At most kBrokerHandlerLimit connections are handled at a time, each holding a permit; accept
    // failures are logged under kTarget.
    pf::spawn(executor, broker_io::run_accept_loop(std::move(listener->acceptor), kBrokerHandlerLimit, std::move(handler),
                                                   clock, kTarget, "token broker accept failed: "));
    co_return broker;
}

asio::awaitable<pf::Result<std::shared_ptr<TokenBroker>>> start_token_broker(TokenCellPair token, pf::Clock& clock) {
    // A broker already in the process slot is returned, and the token and clock passed here are
    // not used.
    if (auto running = std::dynamic_pointer_cast<TokenBroker>(process_token_broker())) co_return running;
    auto launched = co_await launch_token_broker(std::move(token), clock);
    if (!launched) co_return launched;
    set_process_token_broker(*launched);
    // A start that lost the race to the slot leaves its listener unused; the slot's broker serves.
    if (auto running = std::dynamic_pointer_cast<TokenBroker>(process_token_broker())) co_return running;
    co_return launched;
}

}  // namespace zorv::acp
