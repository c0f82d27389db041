// `run_bridge`: what every mode but the git helpers and `run` goes through, and for the service the
// race that decides how a stop request reaches the main loop.
#include <zorv/acp/service/service.hpp>
#include <zorv/acp/service/subcommands.hpp>

#include <zorv/acp/config/bot_principal.hpp>
#include <zorv/acp/config/start_env.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/platform/secret.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/tls.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace zorv::acp {

namespace pf = platform;

namespace {

constexpr std::string_view kBridgeTarget = "zorv_acp";

// Set once the interrupt forwarder watches SIGINT and SIGTERM: until then either signal would end
// the process without its orderly stop.
std::atomic<bool> g_interrupts_watched{false};

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process_now(1);
}

struct StopRequested {
    bool changed = false;
};
struct LoopFinished {
    pf::JoinHandle<pf::Result<void>>::Outcome outcome;
};
struct LoopRunning {
    std::optional<std::monostate> fired;
};

pf::Result<void> loop_result(const pf::JoinHandle<pf::Result<void>>::Outcome& outcome) {
    if (outcome) return *outcome;
    return pf::fail("main loop failed: " + pf::exception_message(outcome.error()));
}

// Steps 8 to 10: the stop signal, the interrupt forwarder, and the race until the loop has started.
asio::awaitable<pf::Result<void>> run_service(Config config, ServiceDeps deps) {
    auto ex = co_await asio::this_coro::executor;
    auto [shutdown_tx, shutdown_rx] = ShutdownSignal::make(false);
    register_exit_handle(shutdown_tx);
    auto forwarder = deps.interrupt_forwarder ? deps.interrupt_forwarder : forward_ctrl_c;
    // The task keeps the callable (and whatever it holds) for as long as it runs.
    pf::JoinHandle<void> interrupts = pf::spawn(ex, [forwarder, sender = shutdown_tx]() { return forwarder(sender); });
    // The loop starts agents and the relay only once a stop request can reach it (bounded: a
    // forwarder that cannot watch raises the stop instead).
    if (!deps.interrupt_forwarder)
        for (int turn = 0; turn < 10000 && !g_interrupts_watched.load(); ++turn) co_await asio::post(ex, asio::use_awaitable);
    auto [started_tx, started_rx] = LoopStarted::make();
    auto loop = pf::spawn(ex, run_relay_event_loop(std::move(config), shutdown_rx, std::move(shutdown_tx),
                                                   std::move(started_tx), std::move(deps)));

    pf::Result<void> result;
    auto ev = co_await pf::select(pf::tagged<StopRequested>(shutdown_rx.changed_branch()),
                                  pf::tagged<LoopFinished>(loop.join_branch()),
                                  pf::tagged<LoopRunning>(started_rx.recv_branch()));
    if (std::holds_alternative<StopRequested>(ev)) {
        // Dropped where it stands: none of its own stop runs.
        loop.cancel();
    } else if (auto* finished = std::get_if<LoopFinished>(&ev)) {
        result = loop_result(finished->outcome);
    } else {
        auto ended = co_await pf::select(loop.join_branch());
        result = loop_result(std::get<0>(ended));
    }
    interrupts.cancel();
    co_return result;
}

}  // namespace

void end_process_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    pf::kill_live_groups();
    pf::remove_live_folders();
    std::_Exit(code);
}

ConfigResolver default_config_resolver() { return build_config_off_scheduler; }

asio::awaitable<void> forward_ctrl_c(ShutdownSignal::Sender sender) {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) {
        ZORV_WARN(kBridgeTarget, "cannot watch for interrupts (" + ec.message() + "); stopping");
        sender.send(true);
        g_interrupts_watched = true;
        co_return;
    }
    g_interrupts_watched = true;
    co_await signals.async_wait(asio::use_awaitable);
    sender.send(true);
    { ShutdownSignal::Sender done = std::move(sender); }
    // Still watched, so that a second interrupt cannot end the process in the middle of its stop.
    for (;;) {
        co_await signals.async_wait(asio::use_awaitable);
        ZORV_INFO(kBridgeTarget, "interrupt received again; the stop already under way goes on");
    }
}

asio::awaitable<pf::Result<void>> run_bridge(std::vector<std::string> args, ServiceDeps deps) {
    if (deps.install_process_globals) {
        auto tls = pf::install_default_tls_settings();
        if (!tls) fatal("installing the TLS crypto provider failed: " + tls.error().message);
    }
    if (!deps.end_process) deps.end_process = end_process_now;
    SubcommandIo io;
    io.clock = deps.clock;
    io.stdout_fd = deps.stdout_fd;
    io.stderr_fd = deps.stderr_fd;
    io.end_process = deps.end_process;
    if (first_argument_is(args, "models")) co_return co_await run_models_subcommand(args_without_subcommand(args), io);
    if (first_argument_is(args, "auth-methods"))
        co_return co_await run_auth_methods_subcommand(args_without_subcommand(args), io);
    if (first_argument_is(args, "authenticate"))
        co_return co_await run_authenticate_subcommand(args_without_subcommand(args), io);

    if (deps.install_process_globals && !install_logging(log_filter_from_env()))
        fatal("Unable to install global subscriber");
    warn_rejected_goal_env();
    CliArgs cli = parse_cli_args(args);
    for (auto& a : args) pf::wipe(a);

    // The hooks outlive the step: `deps` holds them until the bridge returns.
    auto hooks = deps.hooks;
    PrincipalLookup lookup = [hooks](std::string relay_url, pf::SecretString token) {
        return hooks->resolve_bot_principal(std::move(relay_url), std::move(token));
    };
    auto config = co_await resolve_config_with_principal(std::move(cli), std::move(lookup), deps.resolve_config);
    if (!config) co_return std::unexpected(std::move(config.error()));

    auto payload = deps.hooks->read_setup_payload_env();
    if (!payload) co_return pf::fail("setup payload error: " + payload.error().message);
    if (*payload) {
        ZORV_INFO(kBridgeTarget, "zorv-acp: setup payload present, entering setup-listener mode");
        co_return co_await deps.hooks->run_setup_mode(std::move(*config), std::move(**payload));
    }
    co_return co_await run_service(std::move(*config), std::move(deps));
}

}  // namespace zorv::acp
