// The ACP client: the only code that speaks to an agent process. JSON-RPC 2.0, one message a line
// on the agent's standard streams; the connection record `AgentProcess`, its framing and requests,
// the handshake, sessions, prompt turns with their monitor, steering, cancellation and session
// configuration. Every operation takes the connection exclusively; only the stdout reader and
// stdin writer tasks run beside its owner.
#pragma once

#include <zorv/acp/acp_client/acp_error.hpp>
#include <zorv/acp/acp_client/agent_launch.hpp>
#include <zorv/acp/acp_client/acp_frame_writer.hpp>
#include <zorv/acp/acp_client/acp_usage.hpp>
#include <zorv/acp/acp_client/observer.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/async_waker.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/process.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv::acp {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Executor;

template <class T>
using AcpResult = std::expected<T, AcpError>;

inline constexpr std::size_t kMaxAgentLine = 10'000'000;
inline constexpr std::size_t kStdoutQueueCapacity = 1024;
inline constexpr std::size_t kStdoutBudgetPermits = 16'777'216;
// How long an agent's output may stay open after the agent itself has exited.
inline constexpr auto kExitedAgentOutputGrace = std::chrono::seconds(2);
inline constexpr Duration kWriteLimit = 30s;
inline constexpr Duration kDrainWriteLimit = 1s;
inline constexpr Duration kRequestLimit = 60s;
// An `authenticate` may wait for the user as long as the subcommand allows.
inline constexpr Duration kAuthenticateLimit = 600s;
inline constexpr std::size_t kDrainMaxLines = 1024;
inline constexpr std::size_t kReplyCaptureLimit = 16'383;
inline constexpr Duration kCancelIdleTimeout = 30s;
inline constexpr Duration kCancelFallbackGrace = 30s;

// Log targets.
inline constexpr std::string_view kTargetAcp = "zorv_acp::acp";
inline constexpr std::string_view kTargetWire = "acp::wire";

// ---- the line queue ----

enum class LineReadErrorKind { LineLimit, Read, InvalidUtf8 };
struct LineReadError {
    LineReadErrorKind kind = LineReadErrorKind::Read;
    std::string text;
};

// One item of the stdout queue: a line without its terminator, or the error that ended reading,
// with the budget permits it holds (the line's length, at least 1).
struct AgentLine {
    std::expected<std::string, LineReadError> line;
    std::size_t permits = 1;
};

// A counting semaphore over the bytes of queued lines: the reader acquires before it queues a
// line, every reader of the queue releases right after taking one.
class StdoutBudget {
public:
    explicit StdoutBudget(std::size_t permits) : available_(permits) {}

    class AcquireBranch {
    public:
        using value_type = std::monostate;
        AcquireBranch(StdoutBudget* b, std::size_t n) : b_(b), n_(n) {}
        std::optional<std::monostate> try_take();
        void arm(const std::shared_ptr<platform::Waker>& w);
        void disarm(const std::shared_ptr<platform::Waker>& w);

    private:
        StdoutBudget* b_;
        std::size_t n_;
    };

    AcquireBranch acquire_branch(std::size_t n) { return AcquireBranch(this, n); }
    void release(std::size_t n);
    std::size_t available() const;

private:
    mutable std::mutex mutex_;
    std::size_t available_;
    platform::WaiterList waiters_;
};

// The reader task's handle. It is kept, never stopped, while the connection lives; dropping it
// (the connection released or killed) stops the task instead of waiting for the end of output,
// which a descendant that left the agent's group may hold open.
class StdoutReaderHandle {
public:
    StdoutReaderHandle() = default;
    explicit StdoutReaderHandle(platform::JoinHandle<void> task) : task_(std::move(task)) {}
    StdoutReaderHandle(StdoutReaderHandle&& o) noexcept
        : task_(std::exchange(o.task_, {})), exit_follower_(std::exchange(o.exit_follower_, {})) {}
    StdoutReaderHandle& operator=(StdoutReaderHandle&& o) noexcept {
        if (this != &o) {
            stop();
            task_ = std::exchange(o.task_, {});
            exit_follower_ = std::exchange(o.exit_follower_, {});
        }
        return *this;
    }
    ~StdoutReaderHandle() { stop(); }
    void stop() {
        if (task_) task_.cancel();
        if (exit_follower_) exit_follower_.cancel();
        task_ = {};
        exit_follower_ = {};
    }
    bool finished() const { return !task_ || task_.finished(); }
    // Ends the output once the agent has exited and its output has stayed open for `grace` since
    // (held by a descendant that left the agent's group): its readers then see the agent's exit.
    void end_after_exit(Executor ex, platform::ExitWatch exit, Clock& clock, Duration grace);

private:
    platform::JoinHandle<void> task_;
    platform::JoinHandle<void> exit_follower_;
};

struct StdoutReader {
    platform::Channel<AgentLine>::Receiver lines;
    std::shared_ptr<StdoutBudget> budget;
    StdoutReaderHandle task;
};

// Starts the task that reads the agent's output into a queue of 1024 lines under a budget of
// 16,777,216 byte permits; returns at once.
StdoutReader start_stdout_reader(Executor ex, platform::PipeReader out);

// ---- steering ----

enum class SteerAckKind { Accepted, Rejected, UnrecognizedOutcome, NotSteerable, WriteFailed, TurnEnded };
struct SteerAck {
    SteerAckKind kind = SteerAckKind::TurnEnded;
    std::string text;       // Accepted: the session id; Rejected: the message; UnrecognizedOutcome: the
                            // outcome; WriteFailed: the write error's display text
    std::int64_t code = 0;  // Rejected
    friend bool operator==(const SteerAck&, const SteerAck&) = default;
};

struct SteerRequest {
    std::vector<std::string> texts;
    platform::Reply<SteerAck> ack;
};

// ---- session updates ----

struct ContextUsageEntry {
    std::string updated_at;
    std::uint64_t used = 0;
    std::uint64_t size = 0;
};

// ---- the connection ----

// One agent child and its ACP link. Owned by one task at a time, never shared. Releasing it kills
// the agent's whole process group and reaps the child.
struct AgentProcess {
    AgentProcess(Executor ex, Clock& clock);

    Executor executor;
    Clock* clock;
    std::optional<platform::Child> child;
    // Declared after `child`, so it goes first: a direct end of the process kills the group.
    platform::LiveGroup live_group;

    // Transport. `stdin_pipe` is empty once a frame write failed or was abandoned.
    std::optional<StdinPipe> stdin_pipe;
    platform::Channel<AgentLine>::Receiver stdout_lines;
    std::shared_ptr<StdoutBudget> stdout_budget;
    StdoutReaderHandle stdout_reader;
    // Requests awaiting their answers; its counter is the connection's `next_request_id`.
    std::unique_ptr<platform::jsonrpc::PendingTable> requests;
    std::shared_ptr<std::atomic<bool>> draining_stale_output;
    std::optional<ObserverFeed> observer;
    ObserverContext observer_context;
    std::optional<std::uint64_t> agent_index;

    // Capabilities from `initialize`.
    bool steering_supported = false;
    bool session_resume_supported = false;
    bool load_session_supported = false;

    // Broker entries handed to the MCP servers instead of the raw credentials, and the leases they
    // came with (released when the agent is killed or the handle dropped).
    std::optional<EnvList> token_broker_env;
    std::optional<EnvList> device_broker_env;
    std::optional<BrokerLease> token_lease;
    std::optional<BrokerLease> device_lease;
    AdapterFamily family = AdapterFamily::Other;

    // Per turn.
    std::optional<std::uint64_t> in_flight_prompt_id;
    std::optional<Clock::time_point> current_hard_deadline;
    std::optional<Clock::time_point> turn_started_at;
    // How many check-ins the next prompt may send when its hard deadline comes while the agent still
    // works; that prompt takes it and leaves 0.
    std::uint32_t check_in_limit = 0;
    std::set<std::string> tool_calls_in_flight;
    std::optional<std::string> captured_reply_text;
    std::optional<AcpError> deferred_error;
    // true for the Codex adapters, false for the Claude ones, none for others.
    std::optional<bool> standard_usage_mode;

    // The permission request taken and not answered yet.
    std::optional<platform::json::value> pending_permission_id;
    bool permission_answered = false;

    // Session updates.
    std::optional<std::string> active_run_id;
    // The session the run id was announced for (none when the update named no session).
    std::optional<std::string> active_run_session;
    std::vector<std::string> released_sessions;
    bool compact_supported = false;
    std::map<std::string, ContextUsageEntry> context_usage_by_session;
    std::optional<std::string> thread_root_event_id;

    ContextUsageTracker context_usage;
    CumulativeUsageTracker cumulative_usage;

    // The running turn's steer channel, taken by the turn monitor.
    std::optional<platform::Channel<SteerRequest>::Receiver> steer_rx;
    // Raised by the turn monitor once it has written a steer request for a new message; an idle
    // check-in clears it before its prompt and reads it after.
    bool steered = false;

    std::uint64_t next_request_id() { return requests->next_number(); }
    bool draining() const { return draining_stale_output->load(); }
};

// A connection over two pipe ends, without a child (spawn_agent_process adds one).
AgentProcess make_agent_connection(Executor ex, platform::PipeWriter stdin_pipe, platform::PipeReader stdout_pipe,
                                   Clock& clock = platform::system_clock());

// What a spawn needs of an agent's launch settings.
struct AgentLaunchSpec {
    std::string command;
    std::vector<std::string> args;  // used as given (effective_agent_args already applied)
    EnvList env;                    // the launch entries, composed over the harness's environment
    bool codex_config_merge = false;
};

// Starts the agent in its own process group, stdin and stdout piped, stderr inherited, with the
// composed environment and the leases of the process-wide brokers.
AcpResult<AgentProcess> spawn_agent_process(Executor ex, const AgentLaunchSpec& launch,
                                            Clock& clock = platform::system_clock());
// The same with the harness environment and brokers given (tests).
AcpResult<AgentProcess> spawn_agent_process_with(Executor ex, const AgentLaunchSpec& launch,
                                                 const platform::EnvLookup& env, LeaseBroker* token_broker,
                                                 LeaseBroker* device_broker, Clock& clock = platform::system_clock());

// Kills the agent's process tree, waits at most 5 s for the child, closes its pipes.
asio::awaitable<void> kill_agent_process(AgentProcess& agent);

// Remove the credential names (the token-broker pair included), or the device-broker pair.
void strip_credential_env(EnvList& env);
void strip_device_broker_env(EnvList& env);

// ---- transport ----

asio::awaitable<AcpResult<void>> acp_write(AgentProcess& conn, const platform::json::value& message);
// None for a blank or unparsable line (the latter logged and recorded).
std::optional<platform::json::value> parse_agent_line(AgentProcess& conn, std::string_view line);
// The response's result for `id`, handling the agent's own messages on the way; `limit` runs from
// the call.
asio::awaitable<AcpResult<platform::json::value>> acp_read(AgentProcess& conn, std::uint64_t id, Duration limit);
asio::awaitable<AcpResult<platform::json::value>> acp_request(AgentProcess& conn, std::string method,
                                                              platform::json::value params,
                                                              Duration response_limit = kRequestLimit);

// The message as logged and mirrored: every MCP server env value is replaced by "<redacted>".
platform::json::value redact_for_log(const platform::json::value& message);

// ---- initialize ----

platform::json::value build_initialize_params();
asio::awaitable<AcpResult<platform::json::value>> acp_initialize(AgentProcess& conn);
std::string agent_info_name(const platform::json::value& result);
std::vector<platform::json::value> initialize_auth_methods(const platform::json::value& result);
std::uint32_t agent_protocol_version_of(const platform::json::value& result);
asio::awaitable<AcpResult<platform::json::value>> acp_authenticate(AgentProcess& conn, std::string method_id);

struct InitializedAgent {
    AgentProcess connection;
    std::string agent_name;
    std::uint32_t agent_protocol_version = 1;
};
asio::awaitable<platform::Result<InitializedAgent>> spawn_and_initialize_agent(Executor ex, AgentLaunchSpec launch,
                                                                               std::uint64_t agent_index,
                                                                               std::optional<ObserverFeed> observer,
                                                                               Clock& clock = platform::system_clock());

enum class InitializeRace { Initialized, Cancelled, DeadlineReached };
struct InitializeRaceOutcome {
    InitializeRace kind = InitializeRace::Cancelled;
    std::optional<AcpResult<platform::json::value>> initialized;
};
// Cancel (sent, or its sender gone) beats the deadline, both beat an initialize that finished.
asio::awaitable<InitializeRaceOutcome> initialize_with_deadline(AgentProcess& conn,
                                                                platform::OneShot<std::monostate>::Receiver& cancel,
                                                                Clock::time_point deadline);

// ---- sessions ----

enum class PlacementKind { TopLevel, Meta, MetaAppend, Omitted };
struct SystemPromptPlacement {
    PlacementKind kind = PlacementKind::Omitted;
    std::string_view text;  // borrowed for the call
    static SystemPromptPlacement top_level(std::string_view t) { return {PlacementKind::TopLevel, t}; }
    static SystemPromptPlacement meta(std::string_view t) { return {PlacementKind::Meta, t}; }
    static SystemPromptPlacement meta_append(std::string_view t) { return {PlacementKind::MetaAppend, t}; }
    static SystemPromptPlacement omitted() { return {PlacementKind::Omitted, {}}; }
};

struct McpServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    EnvList env;
};

struct OpenedSession {
    std::string session_id;
    platform::json::value result;
};
struct CreatedSession {
    platform::json::value initialize_result;
    std::string session_id;
    platform::json::value session_result;
};

void session_meta_params(platform::json::object& params, const SystemPromptPlacement& placement,
                         const std::optional<std::string>& title);
platform::json::array mcp_servers_json(const std::vector<McpServer>& servers);
void clean_mcp_server_env(const AgentProcess& conn, std::vector<McpServer>& servers);
asio::awaitable<AcpResult<OpenedSession>> new_session(AgentProcess& conn, SystemPromptPlacement placement,
                                                      std::vector<McpServer> servers, std::string cwd,
                                                      std::optional<std::string> title);
asio::awaitable<AcpResult<OpenedSession>> resume_or_load_session(AgentProcess& conn, SystemPromptPlacement placement,
                                                                 std::vector<McpServer> servers, std::string session_id,
                                                                 std::string cwd, std::optional<std::string> title);
asio::awaitable<AcpResult<CreatedSession>> create_session(AgentProcess& conn, std::string cwd);

// ---- prompt turns ----

enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };
std::string_view to_string(StopReason r);
std::optional<StopReason> parse_stop_reason(std::string_view text);

platform::json::array text_prompt_items(const std::vector<std::string>& texts);
platform::json::value build_session_prompt_params(const std::string& session_id, const std::vector<std::string>& texts);
AcpResult<StopReason> parse_prompt_response(AgentProcess& conn, const std::string& session_id,
                                            const platform::json::value& result);
asio::awaitable<AcpResult<bool>> drain_agent_output(AgentProcess& conn);
asio::awaitable<bool> drain_between_turns(AgentProcess& conn);
asio::awaitable<AcpResult<StopReason>> send_prompt_texts(AgentProcess& conn, Duration idle_timeout,
                                                         Duration hard_timeout, std::string session_id,
                                                         std::vector<std::string> prompt_texts);
asio::awaitable<AcpResult<StopReason>> send_prompt(AgentProcess& conn, Duration idle_timeout, Duration hard_timeout,
                                                   std::string session_id, std::string prompt_text);

// ---- the agent's own messages ----

// True for a `tool_call` session update (the monitor restarts its idle clock on it).
asio::awaitable<AcpResult<bool>> handle_agent_message(AgentProcess& conn, const platform::json::value& message);
platform::json::value permission_response(const platform::json::value& id, std::string_view option_id);
platform::json::value permission_cancelled_response(const platform::json::value& id);

bool handle_session_update(AgentProcess& conn, const platform::json::value& message);
bool is_agent_activity(const platform::json::value& message);
platform::json::value context_usage_record(const std::optional<std::string>& session_id, std::uint64_t used,
                                           std::uint64_t size, const std::optional<std::string>& thread_root_event_id,
                                           bool compact_supported);
void handle_wenlo_session_update(AgentProcess& conn, const platform::json::value& message);

// ---- the turn monitor and steering ----

asio::awaitable<AcpResult<platform::json::value>> monitor_turn(Duration idle_timeout, Clock::time_point hard_deadline,
                                                               Duration renewal_interval, AgentProcess& conn,
                                                               std::string session_id, std::uint64_t prompt_id,
                                                               std::uint32_t check_in_limit = 0);

// The steer message of the check-in `n` of `limit` at a prompt's hard deadline.
std::string turn_check_in_text(std::uint32_t n, std::uint32_t limit);

enum class SteerKind { WenloSteer, SessionSteering };
struct SteerMessage {
    std::string method;
    SteerKind kind = SteerKind::WenloSteer;
    platform::json::value params;
};
// None when the agent cannot be steered.
std::optional<SteerMessage> build_steer_request(const AgentProcess& conn, const std::string& session_id,
                                                const std::vector<std::string>& texts);

// ---- cancellation ----

asio::awaitable<AcpResult<StopReason>> cancel_with_cleanup(AgentProcess& conn, std::string session_id,
                                                           Clock::time_point cleanup_deadline);
asio::awaitable<AcpResult<StopReason>> cancel_with_cleanup_bounded(AgentProcess& conn, std::string session_id);
asio::awaitable<AcpResult<StopReason>> cancel_with_cleanup_within(AgentProcess& conn, std::string session_id,
                                                                  Duration window);

// ---- session configuration ----

struct ModelSelection {
    enum class Kind { ConfigOption, SetModel };
    Kind kind = Kind::SetModel;
    std::string config_id;  // ConfigOption
    std::string value;      // the model id
    friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

std::vector<platform::json::value> session_config_options(const platform::json::value& result);
std::optional<platform::json::value> session_models_state(const platform::json::value& result);
std::optional<std::string> find_thought_level_option(const platform::json::value& result);
std::optional<ModelSelection> select_model_option(const platform::json::value& result, std::string_view model_id);
bool model_is_available(const std::vector<platform::json::value>& model_options,
                        const std::optional<platform::json::value>& models, std::string_view model_id);
asio::awaitable<AcpResult<platform::json::value>> set_session_config_option(AgentProcess& conn, std::string session_id,
                                                                            std::string config_id, std::string value);

}  // namespace zorv::acp
