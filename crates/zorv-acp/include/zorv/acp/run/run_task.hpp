// The `run` subcommand: one versioned JSON task read from a file or standard input, run in a fresh
// agent, reported as one JSON record on standard output with an exit code; its start-up (brokers,
// device key, git environment, one-shot runtime) and its races with the interrupt.
#pragma once

#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/config/device.hpp>
#include <zorv/acp/acp_client/git_env.hpp>
#include <zorv/acp/session/isolated_execution.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kTargetRunTask = "zorv_acp::run_task";
inline constexpr std::size_t kMaxTaskBytes = 1'048'576;
inline constexpr auto kTaskInputLimit = std::chrono::seconds(10);
inline constexpr auto kRunConfigLimit = std::chrono::seconds(10);

// ---- task and result ----

struct Task {
    std::uint8_t version = 1;
    std::string task_id;
    std::string agent_pubkey;
    std::string prompt;
    std::uint64_t max_duration_ms = 0;
};

// The task, or the error code: invalid_task_json, unsupported_task_version, invalid_task_fields.
std::expected<Task, std::string> parse_task(std::string_view bytes);

struct TaskResult {
    std::optional<std::string> task_id;
    std::string status;
    std::optional<std::string> stop_reason;
    std::optional<std::string> error;
};
// The compact record and its line feed.
std::string render_task_result(const TaskResult& result);
// Written whole under the standard-output lock; `code`, or 1 when the write failed.
int write_task_result(TaskResult result, int code, int fd = 1);

using InterruptSender = platform::OneShot<std::int32_t>::Sender;
using InterruptReceiver = platform::OneShot<std::int32_t>::Receiver;
// A signal after the first: stop without waiting for the agent's cancel.
using HasteSender = platform::OneShot<std::monostate>::Sender;
using HasteReceiver = platform::OneShot<std::monostate>::Receiver;

struct TaskInterrupted {
    std::optional<std::int32_t> code;  // none: the channel closed
};
struct TaskInputError {
    std::string code;
};
using TaskInput = std::variant<Task, TaskInputError, TaskInterrupted>;

// At most kMaxTaskBytes + 1 bytes of the file, or of `stdin_fd` for "-", read off the scheduler.
boost::asio::awaitable<platform::Result<std::string>> read_task_bytes(std::string path, int stdin_fd = 0);
boost::asio::awaitable<TaskInput> read_task_input(std::string path, InterruptReceiver& interrupt, platform::Clock& clock,
                                                  platform::Clock::duration limit = kTaskInputLimit,
                                                  int stdin_fd = 0);

// min(max_turn_duration × 1000, maxDurationMs) milliseconds; the task's value when the product overflows.
std::chrono::nanoseconds run_time_limit(std::uint64_t max_turn_duration_secs, std::uint64_t max_duration_ms);

// ---- start-up ----

// What the run needs of the bot-token and device-key machinery, reached through one interface so
// that a build without it (and tests) can stand in.
class RunStartupServices {
public:
    virtual ~RunStartupServices() = default;
    // The running broker's bound address ("127.0.0.1:<port>").
    virtual boost::asio::awaitable<platform::Result<std::string>> start_token_broker(const TokenIdentity& token) = 0;
    // The device key, or none; logs what it found.
    virtual boost::asio::awaitable<std::shared_ptr<const DeviceTagSigner>> open_device_key() = 0;
    virtual boost::asio::awaitable<platform::Result<std::string>> start_device_broker(
        std::shared_ptr<const DeviceTagSigner> key, std::string public_key_hex, std::string relay_url) = 0;
};
// The process-wide token broker, device key and device broker.
std::shared_ptr<RunStartupServices> default_run_startup_services();

struct RunPrepared {
    Config config;
    GitSetup git;  // its helper directory goes when this is released
    HarnessRuntime runtime;
    AgentLaunch launch;
};
struct RunSetupFailure {
    std::string status;
    std::string error;
    int code = 1;
};
boost::asio::awaitable<std::expected<RunPrepared, RunSetupFailure>> prepare_run_runtime(Config config,
                                                                                        RunStartupServices& services);

// ---- the subcommand ----

using RunConfigResolver = std::function<boost::asio::awaitable<platform::Result<Config>>(CliArgs)>;
// The bot principal of a token, then Config::from_cli on a thread outside the scheduler's workers
// (resolve_config_with_principal); a refused token ends the process with 78.
RunConfigResolver default_run_config_resolver();

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread and every thread it starts later,
// so that none of them ends the process: they wait for `forward_run_interrupt`. One the process was
// started with ignored stays ignored. Call first thing in `main`, before any thread exists; children
// get the default handling back when spawned.
void hold_run_signals();

// Watches for SIGINT (130), SIGTERM (143) and SIGHUP (129) for as long as it runs: sends the first
// signal's code, and on any later signal the haste. When listening cannot be set up it warns and
// sends nothing, so the run goes on uninterruptible rather than cancelled.
boost::asio::awaitable<void> forward_run_interrupt(InterruptSender sender, HasteSender haste);
// The same over the given (signal, exit code) pairs, which must be held back (`hold_run_signals`).
boost::asio::awaitable<void> forward_signals(InterruptSender sender, HasteSender haste,
                                             std::vector<std::pair<int, std::int32_t>> signals);

// A signal of `signals` held back and not yet read (by `forward_signals`), taken without waiting,
// as its exit code.
std::optional<std::int32_t> take_held_signal(const std::vector<std::pair<int, std::int32_t>>& signals);
// The same for SIGINT, SIGTERM and SIGHUP.
std::optional<std::int32_t> take_held_run_signal();

struct RunEntryDeps {
    RunConfigResolver resolve_config = default_run_config_resolver();
    std::shared_ptr<RunStartupServices> services = default_run_startup_services();
    // The task body of the interrupt watcher.
    std::function<boost::asio::awaitable<void>(InterruptSender, HasteSender)> interrupt_watcher = forward_run_interrupt;
    // Looked at once the watcher has stopped, when the execution ended by itself: a signal that came
    // before the record and that no worker has read yet.
    std::function<std::optional<std::int32_t>()> held_interrupt = take_held_run_signal;
    // Take in the orphans of the agent's tree (the program sets it; a test process must not).
    bool become_subreaper = false;
    platform::Clock* clock = &platform::system_clock();
    platform::Clock::duration config_limit = kRunConfigLimit;
    platform::Clock::duration task_input_limit = kTaskInputLimit;
    int stdin_fd = 0;
    int stdout_fd = 1;
    platform::EnvLookup env = platform::process_env();
};

// `args` begin with the word run. Every ending is an exit code.
boost::asio::awaitable<int> run_task_entry(std::vector<std::string> args, RunEntryDeps deps = {});

}  // namespace zorv::acp
