// The command lines of zorv_acp: the 61 service options (`CliArgs`), the subcommands `run`,
// `models`, `auth-methods` and `authenticate`, their help texts and the routing of the arguments.
#pragma once

#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/platform/env.hpp>
#include <zorv/platform/secret.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

inline constexpr std::string_view kDefaultRelayUrl = "ws://localhost:3000";

// One field per service option, in definition order.
struct CliArgs {
    std::string relay_url;
    std::optional<platform::SecretString> private_key;
    std::optional<platform::SecretString> bot_token;
    std::optional<std::int64_t> bot_token_expires_at;
    std::optional<std::string> agent_owner;
    std::string agent_command;
    std::vector<std::string> agent_args;
    std::string mcp_command;
    std::optional<std::uint64_t> idle_timeout;
    std::uint64_t max_turn_duration = 7200;
    std::optional<std::uint64_t> turn_timeout;
    std::optional<std::string> system_prompt;
    std::optional<std::filesystem::path> system_prompt_file;
    std::uint32_t agents = 1;
    std::uint64_t heartbeat_interval = 0;
    std::uint64_t turn_liveness_secs = 10;
    std::optional<std::string> heartbeat_prompt;
    std::optional<std::filesystem::path> heartbeat_prompt_file;
    std::optional<std::string> initial_message;

    SubscribeMode subscribe = SubscribeMode::Mentions;
    std::optional<std::vector<std::uint32_t>> kinds;
    std::optional<std::vector<std::string>> channels;
    bool no_mention_filter = false;
    std::filesystem::path config;
    DedupMode dedup = DedupMode::Queue;
    SessionPolicy session_policy = SessionPolicy::Channel;
    std::optional<std::filesystem::path> state_dir;
    MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
    bool no_ignore_self = false;
    std::optional<std::uint32_t> context_message_limit;
    std::optional<std::string> context_history;
    std::uint32_t max_turns_per_session = 0;

    bool no_presence = false;
    bool no_typing = false;
    bool memory = true;
    bool no_memory = false;
    bool no_base_prompt = false;
    std::optional<std::filesystem::path> base_prompt_file;
    bool no_code_work = false;
    std::optional<std::string> model;
    std::optional<std::string> effort_level;
    std::optional<std::string> session_title;
    PermissionMode permission_mode = PermissionMode::BypassPermissions;

    RespondToMode respond_to = RespondToMode::OwnerOnly;
    std::optional<std::vector<std::string>> respond_to_allowlist;
    std::optional<std::vector<std::string>> allowed_respond_to;
    bool dispatcher = false;
    bool channel_roster = false;
    std::optional<std::string> task_threads;
    std::optional<std::string> dispatcher_config;

    std::optional<std::string> team_instructions;
    bool no_goals = false;
    std::optional<std::string> agent_goal;
    std::optional<std::string> owner_goal;
    std::optional<std::filesystem::path> layer0_goals_file;
    std::optional<std::filesystem::path> live_settings_file;
    bool relay_observer = false;
    std::uint64_t exit_after_inactivity = 0;
    bool lazy_pool = false;
    std::uint64_t idle_pool_sleep = 0;
    std::optional<std::uint64_t> replay_floor;
};

struct AuthAgentArgs {
    std::string agent_command;
    std::vector<std::string> agent_args;
};
struct ModelsArgs {
    AuthAgentArgs agent_spawn;
    bool json = false;
};
using AuthMethodsArgs = ModelsArgs;
struct AuthenticateArgs {
    AuthAgentArgs agent_spawn;
    std::string method_id;
};
struct RunArgs {
    std::string task;
    CliArgs launch;
};

// A parse that did not produce a record: a help request (stdout, exit 0) or a usage error
// (stderr, exit 2). `text` is the complete rendered output, ending in a line feed.
struct CliError {
    enum class Kind { Help, Usage };
    Kind kind = Kind::Usage;
    std::string text;
    [[nodiscard]] bool is_help() const { return kind == Kind::Help; }
    [[nodiscard]] int exit_code() const { return kind == Kind::Help ? 0 : 2; }
};

// Writes the help to stdout or the error to stderr and ends the process with its exit code.
[[noreturn]] void exit_with(const CliError& error);

// The environment as the parser sees it.
using platform::EnvLookup;
using platform::process_env;

// Argument lists hold raw bytes; the program path (or, for `run`, the word run) comes first.
std::expected<CliArgs, CliError> try_parse_cli_args(std::span<const std::string> args, const EnvLookup& env);
std::expected<RunArgs, CliError> parse_run_args(std::span<const std::string> args, const EnvLookup& env);
std::expected<ModelsArgs, CliError> try_parse_models_args(std::span<const std::string> args, const EnvLookup& env);
std::expected<AuthMethodsArgs, CliError> try_parse_auth_methods_args(std::span<const std::string> args,
                                                                     const EnvLookup& env);
std::expected<AuthenticateArgs, CliError> try_parse_authenticate_args(std::span<const std::string> args,
                                                                      const EnvLookup& env);

// The process-ending forms: they return only a record.
CliArgs parse_cli_args(std::span<const std::string> args);
ModelsArgs parse_models_args(std::span<const std::string> args);
AuthMethodsArgs parse_auth_methods_args(std::span<const std::string> args);
AuthenticateArgs parse_authenticate_args(std::span<const std::string> args);

// Overwrites the values of `--private-key` and `--bot-token` in the process's own argument memory,
// which other local users can read (/proc/<pid>/cmdline); call once the arguments are copied.
void wipe_secret_arguments(int argc, char** argv);

// Routing on the process arguments (argv[0] is the program path).
bool first_argument_is(std::span<const std::string> argv, std::string_view word);
std::vector<std::string> args_without_subcommand(std::span<const std::string> argv);

}  // namespace zorv::acp
