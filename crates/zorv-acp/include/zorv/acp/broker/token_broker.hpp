// The local token broker of token mode: GET /token on 127.0.0.1 answers the current bot token to
// agent processes that present their spawn secret, so that no agent ever holds the token itself.
// One per process (the token-broker slot); its accept loop and handlers run on the runtime.
#pragma once

#include <zorv/acp/broker/loopback_broker.hpp>
#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/acp/config/broker_slots.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/secret.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr std::size_t kTokenRequestHeadLimit = 8192;
inline constexpr std::size_t kTokenReplyLimit = 4096;

// The body of a 200 reply: {"token":"…","expires_at":N}, expires_at left out when absent.
struct BrokerResponse {
    platform::SecretString token;
    std::optional<std::int64_t> expires_at;
};
// "HTTP/1.1 200 OK" with Content-Type, Cache-Control: no-store, Content-Length and Connection:
// close, then the compact body. Holds the token: the caller wipes it.
std::string token_reply(const BrokerResponse& response);

// The broker's state: its bound address, a share of the token cell, and the live spawn secrets.
// Shared by the accept loop, its handlers and every spawn secret.
class TokenBroker final : public LeaseBroker, public std::enable_shared_from_this<TokenBroker> {
public:
    TokenBroker(std::string address, TokenCellPair token, platform::Clock& clock)
        : address_(std::move(address)), token_(std::move(token)), clock_(&clock),
          secrets_(std::make_unique<SecretRegistry>(clock)) {}

    const std::string& address() const { return address_; }  // "127.0.0.1:<port>"
    const TokenCellPair& token_cell() const { return token_; }
    platform::Clock& clock() const { return *clock_; }
    SecretRegistry& secrets() { return *secrets_; }
    // The registry as a share of the broker: what keeps the broker alive while secrets are out.
    std::shared_ptr<SecretRegistry> shared_secrets() { return {shared_from_this(), secrets_.get()}; }

    // A spawn secret as a lease for a launch: its two entries, released with the lease.
    std::optional<BrokerLease> issue_lease() override;

private:
    std::string address_;
    TokenCellPair token_;
    platform::Clock* clock_;
    std::unique_ptr<SecretRegistry> secrets_;
};

// One agent's registration: the pairs ZORV_TOKEN_BROKER_URL and ZORV_TOKEN_BROKER_SECRET, a share
// of the broker, and the id of its entry; released with the agent's process record.
using SpawnSecret = BrokerRegistration;

// A new secret registered with the broker, or none when 256 are live.
std::optional<SpawnSecret> register_spawn_secret(const std::shared_ptr<TokenBroker>& broker);

// The reply to the request bytes read (a complete head): 400, 404, 401, 429, 500 or the token.
std::string handle_token_request(TokenBroker& broker, std::string_view bytes);

// A broker of its own on 127.0.0.1:0 with its accept loop running on the caller's executor; the
// process-wide slot is left alone.
boost::asio::awaitable<platform::Result<std::shared_ptr<TokenBroker>>> launch_token_broker(
    TokenCellPair token, platform::Clock& clock = platform::system_clock());
// The process's broker: the one in the slot, else a new one, stored there (a second start binds
// nothing and returns the first).
boost::asio::awaitable<platform::Result<std::shared_ptr<TokenBroker>>> start_token_broker(
    TokenCellPair token, platform::Clock& clock = platform::system_clock());

}  // namespace zorv::acp
