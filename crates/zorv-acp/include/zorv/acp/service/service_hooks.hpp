// The operations of lower rooms that the service reaches through one seam, so that tests can stand
// in for them with scripted doubles: the bot principal lookup (config/) and the token refresh
// (relay/), the setup payload and setup-listener mode and the relay observer publisher (presence/).
// The defaults are the real ones. (The token and device brokers and the device key come through
// the run's RunStartupServices.)
#pragma once

#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/presence/observer.hpp>
#include <zorv/acp/presence/setup_payload.hpp>
#include <zorv/acp/relay/relay.hpp>

#include <zorv/platform/error.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/secret.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zorv::acp {

class ServiceHooks {
public:
    virtual ~ServiceHooks() = default;
    // GET /auth/me with the trimmed token; the error is the whole text the bridge reports.
    virtual boost::asio::awaitable<platform::Result<BotPrincipal>> resolve_bot_principal(std::string relay_url,
                                                                                         platform::SecretString token) = 0;
    // Keeps the bot token fresh until the token can no longer be used.
    virtual boost::asio::awaitable<void> run_token_refresh(std::string relay_http_base, TokenCellPair token,
                                                           RelayCommandSender commands) = 0;
    virtual platform::Result<std::optional<SetupPayload>> read_setup_payload_env() = 0;
    virtual boost::asio::awaitable<platform::Result<void>> run_setup_mode(Config config, SetupPayload payload) = 0;
    virtual boost::asio::awaitable<void> run_observer_publisher(ObserverPublisherSetup setup) = 0;
};

// The principal lookup, the token refresh, the relay observer publisher, the payload read from its
// variable and setup-listener mode, timed on `clock`.
std::shared_ptr<ServiceHooks> default_service_hooks(platform::EnvLookup env = platform::process_env(),
                                                    platform::Clock* clock = &platform::system_clock());

}  // namespace zorv::acp
