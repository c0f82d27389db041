/*
 * Supplies the default ServiceHooks, where each coroutine forwards to the free function of the
 * same name in zorv::acp and passes along the stored clock or environment lookup.
 * default_service_hooks returns it behind a shared_ptr. run_setup_mode gives setup mode a refresh
 * callback that calls back into this object's own run_token_refresh, so the object must stay alive
 * while setup mode runs.
 */
#include <zorv/acp/service/service_hooks.hpp>

#include <zorv/acp/config/bot_principal.hpp>
#include <zorv/acp/presence/setup_mode.hpp>
#include <zorv/acp/relay/token_exchange.hpp>


namespace zorv::acp {

namespace pf = platform;

namespace {

class DefaultServiceHooks final : public ServiceHooks {
public:
    // The clock is held as a raw pointer and is not owned. Every forwarding call dereferences it,
    // so it must be non-null and outlive this object.
    DefaultServiceHooks(pf::EnvLookup env, pf::Clock* clock) : env_(std::move(env)), clock_(clock) {}

    boost::asio::awaitable<pf::Result<BotPrincipal>> resolve_bot_principal(std::string relay_url,
                                                                           pf::SecretString token) override {
        co_return co_await zorv::acp::resolve_bot_principal(std::move(relay_url), std::move(token), *clock_);
    }
    boost::asio::awaitable<void> run_token_refresh(std::string relay_http_base, TokenCellPair token,
                                                   RelayCommandSender commands) override {
        co_await zorv::acp::run_token_refresh(std::move(relay_http_base), std::move(token), std::move(commands), *clock_);
    }
    pf::Result<std::optional<SetupPayload>> read_setup_payload_env() override {
        return zorv::acp::read_setup_payload_env(env_);
    }
    boost::asio::awaitable<pf::Result<void>> run_setup_mode(Config config, SetupPayload payload) override {
        SetupModeDeps deps;
        // The lambda captures this, so a refresh started from setup mode goes through the virtual
        // run_token_refresh and then uses the same clock as every other hook.
        deps.run_token_refresh = [this](std::string base, TokenCellPair token, RelayCommandSender commands) {
            return run_token_refresh(std::move(base), std::move(token), std::move(commands));
        };
        // Setup mode gets a copy of the same environment lookup that read_setup_payload_env uses.
        deps.env = env_;
        co_return co_await zorv::acp::run_setup_mode(std::move(config), std::move(payload), std::move(deps));
    }
    boost::asio::awaitable<void> run_observer_publisher(ObserverPublisherSetup setup) override {
        co_await zorv::acp::run_observer_publisher(std::move(setup));
    }

private:
    pf::EnvLookup env_;
    pf::Clock* clock_;
};

}  // namespace

std::shared_ptr<ServiceHooks> default_service_hooks(pf::EnvLookup env, pf::Clock* clock) {
    return std::make_shared<DefaultServiceHooks>(std::move(env), clock);
}

}  // namespace zorv::acp
