// What `run` prepares between reading its task and starting the agent.
#include <zorv/acp/run/run_task.hpp>

#include <zorv/acp/broker/device_broker.hpp>
#include <zorv/acp/broker/token_broker.hpp>
#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/context/core_memory.hpp>
#include <zorv/acp/context/turn_metrics.hpp>

#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace pf = platform;

namespace {

// Production implementation of `RunStartupServices`: each method forwards to the matching free
// function and hands back only the started broker's address as a string.
class DefaultRunServices final : public RunStartupServices {
public:
    // The identity's cell and generation go into a `TokenCellPair`; a start failure is passed on
    // with its error unchanged.
    asio::awaitable<pf::Result<std::string>> start_token_broker(const TokenIdentity& token) override {
        auto broker = co_await zorv::acp::start_token_broker(TokenCellPair{token.cell, token.generation});
        if (!broker) co_return std::unexpected(std::move(broker.error()));
        co_return (*broker)->address();
    }
    // `prepare_run_runtime` treats a null key as "no device key" and then starts no device broker.
    asio::awaitable<std::shared_ptr<const DeviceTagSigner>> open_device_key() override {
        co_return co_await zorv::acp::open_device_key();
    }
    // The hex key is parsed before anything starts, so a malformed key fails with the context "bot
    // public key" and no broker is attempted.
    asio::awaitable<pf::Result<std::string>> start_device_broker(std::shared_ptr<const DeviceTagSigner> key,
                                                                 std::string public_key_hex, std::string relay_url) override {
        auto bot = pf::nostr::PublicKey::from_hex(public_key_hex);
        if (!bot) co_return std::unexpected(std::move(bot.error()).context("bot public key"));
        auto broker = co_await zorv::acp::start_device_broker(*bot, std::move(key), std::move(relay_url));
        if (!broker) co_return std::unexpected(std::move(broker.error()));
        co_return (*broker)->address();
    }
};

}  // namespace

// Each call builds a new, independent instance.
std::shared_ptr<RunStartupServices> default_run_startup_services() { return std::make_shared<DefaultRunServices>(); }

// Steps run in a fixed order: the broker for the identity kind, the git environment on a blocking
// thread, the HTTP client, the relay client, runtime assembly, then memory, metrics and the
// launch. Every failure becomes `setup_failed`, except runtime assembly, which reports "invalid" /
// "invalid_working_directory" with 2 in place of 1.
asio::awaitable<std::expected<RunPrepared, RunSetupFailure>> prepare_run_runtime(Config config,
                                                                                 RunStartupServices& services) {
    const RunSetupFailure setup_failed{"failed", "runtime_setup_failed", 1};
    // A token identity cannot run without its broker. Any other identity gets a device broker at
    // most: a missing key or a broker that fails only logs a warning.
    if (const auto* token = std::get_if<TokenIdentity>(&config.identity)) {
        auto started = co_await services.start_token_broker(*token);
        if (!started) {
            ZORV_ERROR(kTargetRunTask, "starting the token broker failed: " + started.error().message);
            co_return std::unexpected(setup_failed);
        }
    } else {
        auto key = co_await services.open_device_key();
        if (key) {
            auto started =
                co_await services.start_device_broker(key, bot_public_key_hex(config.identity), config.relay_url);
            if (!started)
                ZORV_WARN(kTargetRunTask,
                          "device broker failed to start; the adapter signs without it: " + started.error().message);
        }
    }
    // A sweep of the temporary directory, then the helper directory and its files: off the runtime's
    // workers.
    auto attach = [c = std::move(config)]() mutable { return attach_git_environment(std::move(c)); };
    // `config` is moved into the lambda, so it holds nothing until the next step copies the
    // returned config back into it.
    auto attached = co_await pf::spawn_blocking(std::move(attach));
    if (!attached) {
        ZORV_ERROR(kTargetRunTask, "preparing the agent's git setup failed: " + attached.error().message);
        co_return std::unexpected(setup_failed);
    }
    // From here on, the config that `attach_git_environment` handed back replaces the one read
    // earlier.
    config = std::move(attached->config);
    auto git = std::move(attached->git);
    auto http = pf::HttpClient::create();
    if (!http) {
        ZORV_ERROR(kTargetRunTask, "creating the HTTP client failed: " + http.error().message);
        co_return std::unexpected(setup_failed);
    }
    auto credentials = bot_credentials(config.identity);
    RelayHttpClient relay_api{relay_http_base_url(config.relay_url), owner_auth_tag_env(pf::process_env()),
                              std::move(credentials.token), std::move(credentials.identity), std::move(*http)};
    // Any assembly error is reported as an invalid working directory, whatever its message says.
    auto runtime = assemble_runtime(config, std::move(relay_api), {}, true);
    if (!runtime) {
        ZORV_ERROR(kTargetRunTask, runtime.error().message);
        co_return std::unexpected(RunSetupFailure{"invalid", "invalid_working_directory", 2});
    }
    // These two are attached after assembly because they read the relay client and the runtime
    // that `assemble_runtime` just built.
    runtime->core_memory = relay_core_memory(*runtime->relay_api);
    runtime->turn_metrics = relay_turn_metrics(*runtime);
    AgentLaunch launch = build_agent_launch(config, std::nullopt);
    co_return RunPrepared{std::move(config), std::move(git), std::move(*runtime), std::move(launch)};
}

}  // namespace zorv::acp
