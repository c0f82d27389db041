#include <zorv/acp/service/service_hooks.hpp>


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
    boost::asio::awaitable<pf::Result<void>> run_setup_mode(Config, SetupPayload) override {
        co_return pf::fail("setup-listener mode is not supported by this build");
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
