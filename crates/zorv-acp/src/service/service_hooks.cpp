#include <zorv/acp/service/service_hooks.hpp>

#include <zorv/acp/presence/setup_mode.hpp>


namespace zorv::acp {

namespace pf = platform;

namespace {

class DefaultServiceHooks final : public ServiceHooks {
public:
    explicit DefaultServiceHooks(pf::EnvLookup env) : env_(std::move(env)) {}

    boost::asio::awaitable<std::expected<BotPrincipal, PrincipalLookupError>> resolve_bot_principal(
        std::string, pf::SecretString) override {
        co_return std::unexpected(PrincipalLookupError{false, "bot tokens are not supported by this build"});
    }
    boost::asio::awaitable<void> run_token_refresh(std::string, TokenCellPair, RelayCommandSender) override { co_return; }
    pf::Result<std::optional<SetupPayload>> read_setup_payload_env() override {
        return zorv::acp::read_setup_payload_env(env_);
    }
    boost::asio::awaitable<pf::Result<void>> run_setup_mode(Config config, SetupPayload payload) override {
        SetupModeDeps deps;
        deps.run_token_refresh = [this](std::string base, TokenCellPair token, RelayCommandSender commands) {
            return run_token_refresh(std::move(base), std::move(token), std::move(commands));
        };
        deps.env = env_;
        co_return co_await zorv::acp::run_setup_mode(std::move(config), std::move(payload), std::move(deps));
    }
    boost::asio::awaitable<void> run_observer_publisher(ObserverPublisherSetup setup) override {
        co_await zorv::acp::run_observer_publisher(std::move(setup));
    }

private:
    pf::EnvLookup env_;
};

}  // namespace

std::shared_ptr<ServiceHooks> default_service_hooks(pf::EnvLookup env) {
    return std::make_shared<DefaultServiceHooks>(std::move(env));
}

}  // namespace zorv::acp
