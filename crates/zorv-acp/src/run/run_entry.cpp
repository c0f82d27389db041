// The control flow of `run`: arguments, configuration, task, identity, start-up and execution, each
// ending turned into one result record and an exit code; and the interrupt watcher.
#include <zorv/acp/run/run_task.hpp>

#include <zorv/acp/config/bot_principal.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/platform/secret.hpp>
#include <zorv/platform/select.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace zorv::acp {

namespace pf = platform;

namespace {

struct Interrupted {
    std::optional<std::int32_t> code;
};
struct Resolved {
    pf::JoinHandle<pf::Result<Config>>::Outcome outcome;
};
struct ConfigLimit {};
struct Executed {
    pf::JoinHandle<IsolatedOutcome>::Outcome outcome;
};
struct Hastened {
    std::optional<std::monostate> value;
};

TaskResult record(std::optional<std::string> task_id, std::string status, std::optional<std::string> error = {}) {
    TaskResult r;
    r.task_id = std::move(task_id);
    r.status = std::move(status);
    r.error = std::move(error);
    return r;
}

int interrupt_code(const std::optional<std::int32_t>& code) { return code.value_or(1); }

}  // namespace

RunConfigResolver default_run_config_resolver() {
    return [](CliArgs args) { return resolve_config_with_principal(std::move(args)); };
}

void hold_run_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // One that the starter set to be ignored (nohup, a background job) stays ignored.
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

asio::awaitable<void> forward_signals(InterruptSender sender, HasteSender haste,
                                      std::vector<std::pair<int, std::int32_t>> signals) {
    // Read from a signal descriptor: the signals stay held back the whole time, so one that comes
    // while nobody waits (before this starts, after it stops) waits too rather than ending the process.
    sigset_t set;
    sigemptyset(&set);
    int fd = -1;
    for (const auto& [signal, code] : signals)
        if (::sigaddset(&set, signal) != 0) fd = -2;
    if (fd == -1) fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        ZORV_WARN(kTargetRunTask,
                  std::string("cannot listen for the interrupt; the run goes on until its deadline: ") + std::strerror(errno));
        // Keeping the sender keeps the run from reading a closed channel as an interrupt.
        for (;;) co_await pf::sleep_for(pf::system_clock(), std::chrono::hours(24));
    }
    asio::posix::stream_descriptor signal_fd(co_await asio::this_coro::executor, fd);
    bool first = true;
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) {
            auto [ec] = co_await signal_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            continue;
        }
        if (!first) {
            haste.send(std::monostate{});
            continue;
        }
        for (const auto& [signal, code] : signals) {
            if (static_cast<std::uint32_t>(signal) != info.ssi_signo) continue;
            sender.send(code);
            first = false;
            break;
        }
    }
}

namespace {

std::vector<std::pair<int, std::int32_t>> run_signals() { return {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}; }

}  // namespace

asio::awaitable<void> forward_run_interrupt(InterruptSender sender, HasteSender haste) {
    co_await forward_signals(std::move(sender), std::move(haste), run_signals());
}

std::optional<std::int32_t> take_held_signal(const std::vector<std::pair<int, std::int32_t>>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& [signal, code] : signals) ::sigaddset(&set, signal);
    const timespec no_wait{0, 0};
    for (;;) {
        siginfo_t info{};
        const int taken = ::sigtimedwait(&set, &info, &no_wait);
        if (taken < 0 && errno == EINTR) continue;
        for (const auto& [signal, code] : signals)
            if (signal == taken) return code;
        return std::nullopt;
    }
}

std::optional<std::int32_t> take_held_run_signal() { return take_held_signal(run_signals()); }

namespace {

struct Ending {
    TaskResult result;
    int code = 1;
    // The execution ended by itself: a signal that comes before the record is written still wins.
    bool executed = false;
};

Ending ending(TaskResult result, int code) { return Ending{std::move(result), code}; }

TaskResult execution_record(TaskResult result, const IsolatedOutcome& outcome, int& code) {
    code = 1;
    switch (outcome.kind) {
    case IsolatedOutcome::Kind::Completed:
        result.status = "completed";
        result.stop_reason = outcome.text;
        code = 0;
        break;
    case IsolatedOutcome::Kind::Cancelled: result.status = "cancelled"; break;
    case IsolatedOutcome::Kind::TimedOut:
        result.status = "timed_out";
        code = 124;
        break;
    case IsolatedOutcome::Kind::Failed:
        result.status = "failed";
        result.error = outcome.text;
        break;
    }
    return result;
}

// Once interrupted, the execution winds down by itself; a further signal makes it kill the agent
// without waiting for its cancel.
asio::awaitable<void> wind_down(pf::JoinHandle<IsolatedOutcome>& execution, HasteReceiver& haste_rx,
                                pf::OneShot<std::monostate>::Sender& hurry_tx) {
    bool haste_open = true;
    for (;;) {
        auto ev = co_await pf::select(pf::tagged<Hastened>(pf::when(haste_open, haste_rx.recv_branch())),
                                      pf::tagged<Executed>(execution.join_branch()));
        auto* hastened = std::get_if<Hastened>(&ev);
        if (!hastened) co_return;
        haste_open = false;
        if (!hastened->value) continue;
        ZORV_WARN(kTargetRunTask, "interrupted again: stopping the agent at once");
        hurry_tx.send(std::monostate{});
    }
}

// Everything between the watcher's start and the record. What the run prepared is handed out in
// `prepared`, so that it outlives the writing of the record.
asio::awaitable<Ending> run_phases(RunArgs& parsed, RunEntryDeps& deps, InterruptReceiver& interrupt_rx,
                                   HasteReceiver& haste_rx, std::optional<RunPrepared>& prepared) {
    pf::Clock& clock = *deps.clock;
    auto executor = co_await asio::this_coro::executor;

    // Configuration: the interrupt first, then the resolution, then the limit.
    auto resolution = pf::spawn(executor, deps.resolve_config(std::move(parsed.launch)));
    auto ev = co_await pf::select(pf::tagged<Interrupted>(interrupt_rx.recv_branch()),
                                  pf::tagged<Resolved>(resolution.join_branch()),
                                  pf::tagged<ConfigLimit>(pf::deadline_after(clock, deps.config_limit)));
    if (!std::holds_alternative<Resolved>(ev)) {
        // A resolution on a blocking thread stops waiting at once; what it runs is abandoned.
        resolution.cancel();
        co_await pf::select(resolution.join_branch());
        if (auto* i = std::get_if<Interrupted>(&ev)) co_return ending(record(std::nullopt, "cancelled"), interrupt_code(i->code));
        co_return ending(record(std::nullopt, "invalid", "configuration_timeout"), 2);
    }
    auto& resolved = std::get<Resolved>(ev).outcome;
    if (!resolved || !*resolved || (*resolved)->max_turn_duration_secs == 0)
        co_return ending(record(std::nullopt, "invalid", "invalid_configuration"), 2);
    Config config = std::move(**resolved);

    auto input = co_await read_task_input(parsed.task, interrupt_rx, clock, deps.task_input_limit, deps.stdin_fd);
    if (auto* i = std::get_if<TaskInterrupted>(&input))
        co_return ending(record(std::nullopt, "cancelled"), interrupt_code(i->code));
    if (auto* e = std::get_if<TaskInputError>(&input)) co_return ending(record(std::nullopt, "invalid", e->code), 2);
    Task task = std::move(std::get<Task>(input));
    TaskResult result = record(std::move(task.task_id), "invalid");

    if (bot_public_key_hex(config.identity) != task.agent_pubkey) {
        result.error = "agent_identity_mismatch";
        co_return ending(std::move(result), 2);
    }

    const auto limit = run_time_limit(config.max_turn_duration_secs, task.max_duration_ms);
    auto ready = co_await prepare_run_runtime(std::move(config), *deps.services);
    if (!ready) {
        result.status = ready.error().status;
        result.error = ready.error().error;
        co_return ending(std::move(result), ready.error().code);
    }
    prepared.emplace(std::move(*ready));

    auto [cancel_tx, cancel_rx] = pf::OneShot<std::monostate>::make();
    auto [hurry_tx, hurry_rx] = pf::OneShot<std::monostate>::make();
    auto execution = pf::spawn(executor, run_isolated_execution(executor, limit, prepared->launch, prepared->runtime,
                                                                std::move(task.prompt), std::move(cancel_rx), clock,
                                                                std::move(hurry_rx)));
    auto race = co_await pf::select(pf::tagged<Interrupted>(interrupt_rx.recv_branch()),
                                    pf::tagged<Executed>(execution.join_branch()));
    if (auto* i = std::get_if<Interrupted>(&race)) {
        cancel_tx.send(std::monostate{});
        co_await wind_down(execution, haste_rx, hurry_tx);
        result.status = "cancelled";
        co_return ending(std::move(result), interrupt_code(i->code));
    }
    auto& outcome = std::get<Executed>(race).outcome;
    Ending end;
    end.executed = true;
    if (!outcome) {
        result.status = "failed";
        result.error = "agent_execution_failed";
    } else {
        result = execution_record(std::move(result), *outcome, end.code);
    }
    end.result = std::move(result);
    co_return end;
}

// A signal the watcher forwarded after the execution race was decided, or one still held back
// because no worker had read it yet: the run was interrupted before its record.
std::optional<std::int32_t> late_interrupt(InterruptReceiver& interrupt_rx, RunEntryDeps& deps) {
    if (auto sent = interrupt_rx.recv_branch().try_take(); sent && *sent) return **sent;
    return deps.held_interrupt ? deps.held_interrupt() : std::nullopt;
}

}  // namespace

asio::awaitable<int> run_task_entry(std::vector<std::string> args, RunEntryDeps deps) {
    install_config_logging();
    warn_rejected_goal_env();
    if (deps.become_subreaper) {
        if (auto taken = pf::become_child_subreaper(); !taken)
            ZORV_WARN(kTargetRunTask, taken.error().message + "; a process the agent leaves behind may outlive the run");
    }

    auto parsed = parse_run_args(args, deps.env);
    for (auto& a : args) pf::wipe(a);
    if (!parsed) {
        if (parsed.error().is_help()) {
            const auto& text = parsed.error().text;
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(deps.stdout_fd, text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            co_return 0;
        }
        co_return write_task_result(record(std::nullopt, "invalid", "invalid_arguments"), 2, deps.stdout_fd);
    }

    auto executor = co_await asio::this_coro::executor;
    auto [interrupt_tx, interrupt_rx] = pf::OneShot<std::int32_t>::make();
    auto [haste_tx, haste_rx] = pf::OneShot<std::monostate>::make();
    pf::JoinHandle<void> watcher =
        pf::spawn(executor, deps.interrupt_watcher(std::move(interrupt_tx), std::move(haste_tx)));

    std::optional<RunPrepared> prepared;
    Ending end = co_await run_phases(*parsed, deps, interrupt_rx, haste_rx, prepared);
    // The watcher stops before the record goes out; signals that come later stay held back.
    watcher.cancel();
    co_await pf::select(watcher.join_branch());
    if (end.executed) {
        if (auto code = late_interrupt(interrupt_rx, deps)) {
            end.result.status = "cancelled";
            end.result.stop_reason.reset();
            end.result.error.reset();
            end.code = *code;
        }
    }
    const int exit_code = write_task_result(std::move(end.result), end.code, deps.stdout_fd);
    // Released here, not with the frame: the process may end as soon as the code is back.
    prepared.reset();
    co_return exit_code;
}

}  // namespace zorv::acp
