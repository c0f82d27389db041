// The service of zorv_acp: `run_bridge` (TLS provider, subcommands, logging, command line, bot
// principal, configuration, setup payload, then the stop race around the main loop),
// `run_relay_event_loop` with its start-up, its running phase and its orderly stop, and the
// console-interrupt forwarder.
#pragma once

#include <zorv/acp/config/bot_principal.hpp>
#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/pool/pool_startup.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/run/run_task.hpp>
#include <zorv/acp/service/loop_state.hpp>
#include <zorv/acp/service/service_hooks.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/env.hpp>
#include <zorv/platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr auto kStopGrace = std::chrono::seconds(30);
inline constexpr auto kOfflinePresenceLimit = std::chrono::seconds(2);
inline constexpr auto kStatusCheckLimit = std::chrono::seconds(3);
inline constexpr std::string_view kBoundToAnotherDeviceLine =
    "zorv-acp: not starting: this agent is bound to another device";

using ConfigResolver = ConfigBuilder;
// Config::from_cli on the blocking pool: "configuration error: {}" for its refusal, "configuration
// task failed: {}" when the work itself failed.
ConfigResolver default_config_resolver();

// Everything the service reaches outside itself, so that tests can stand in for it.
struct ServiceDeps {
    std::shared_ptr<ServiceHooks> hooks = default_service_hooks();
    std::shared_ptr<RunStartupServices> startup = default_run_startup_services();
    platform::Clock* clock = &platform::system_clock();
    RelayEnvironment relay;  // the relay connection's seams; the service runs it on `clock` above
    platform::EnvLookup env = platform::process_env();
    ConfigResolver resolve_config = default_config_resolver();
    // The TLS provider and the log sink are installed once per process; a test that runs the bridge
    // several times leaves them alone.
    bool install_process_globals = true;
    // The body of the console-interrupt task (forward_ctrl_c when empty).
    std::function<boost::asio::awaitable<void>(ShutdownSignal::Sender)> interrupt_forwarder;
    // Where the subcommands print, and how they end the process after an error line (at once, with
    // every live agent group killed, when empty).
    int stdout_fd = 1;
    int stderr_fd = 2;
    std::function<void(int code)> end_process;
};

// Flushes, kills every live agent group and ends the process with `code` without unwinding.
[[noreturn]] void end_process_now(int code);

// The whole service or subcommand run of the process; `args` are the process arguments.
boost::asio::awaitable<platform::Result<void>> run_bridge(std::vector<std::string> args, ServiceDeps deps = {});

// Waits for SIGINT or SIGTERM and raises the stop signal; a later one is only logged. When the
// signals cannot be watched it raises the stop signal at once.
boost::asio::awaitable<void> forward_ctrl_c(ShutdownSignal::Sender sender);

// The main loop: start-up, running until the stop signal, orderly stop. Success also when start-up
// found this agent bound to another device (the process then exits with 77).
boost::asio::awaitable<platform::Result<void>> run_relay_event_loop(Config config, ShutdownSignal::Receiver shutdown_rx,
                                                                    ShutdownSignal::Sender shutdown_tx,
                                                                    LoopStarted::Sender started, ServiceDeps deps);

// ---- the loop's phases, each on the loop's record ----

enum class StartupEnd { Continue, BindingRefused };
// Token broker, device step, Git environment, summary, observer feed, pool, watermark, agent key
// text and owner attestation.
boost::asio::awaitable<platform::Result<StartupEnd>> start_loop_first_part(LoopState& state, const ServiceDeps& deps);
// From the relay connection to the loop's timers and queues, then `loop_started`.
boost::asio::awaitable<platform::Result<void>> start_loop_second_part(LoopState& state, const ServiceDeps& deps);
// The agent status request with the device key: the relay's refusal reason when it binds this agent
// to another device.
boost::asio::awaitable<std::optional<std::string>> check_agent_status(const Config& config,
                                                                      std::shared_ptr<const DeviceTagSigner> device_key,
                                                                      platform::Clock& clock);
// "<relay HTTP base without trailing slashes>/agents/<key hex>/status".
std::string agent_status_url(const std::string& relay_url, const std::string& pubkey_hex);

// The loop's timers, queues and task sets, created once start-up is through.
void create_loop_sources(LoopState& state);
// The orderly stop; it never fails and consumes what the record holds.
boost::asio::awaitable<void> shut_down_service(LoopState& state);
// Kills every agent of the pool, one after another: turn tasks aborted, agents of queued turn results,
// then each slot's agent.
boost::asio::awaitable<void> reap_pool_agents(DispatchState& pool);

}  // namespace zorv::acp
