// The validated configuration of the service, built once at start-up from the parsed options, the
// token principal and the goal values taken from the environment; and its start-up summary.
#pragma once

#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/config_dispatcher.hpp>
#include <zorv/acp/config/config_error.hpp>
#include <zorv/acp/config/context_history.hpp>
#include <zorv/acp/config/layer0_goals.hpp>
#include <zorv/acp/config/live_settings.hpp>
#include <zorv/acp/config/start_env.hpp>
#include <zorv/acp/config/task_threads.hpp>

#include <zorv/platform/error.hpp>
#include <zorv/platform/log.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorv::acp {

// The built-in base prompt of dispatcher mode: a router that assigns requests to roster agents.
extern const std::string_view kDispatcherBasePrompt;

inline constexpr std::uint64_t kBasePromptFileLimit = 1'048'576;

// What from_cli reads besides its arguments; tests replace it.
struct ConfigContext {
    // Wall time for the token's default expiry; the live settings holder keeps it, so it outlives
    // the configuration.
    platform::Clock* clock = &platform::system_clock();
    std::optional<TakenGoalEnv> taken_goal_env;    // copy_taken_goal_env() when empty
};

struct Config {
    BotIdentity identity;
    std::optional<std::string> agent_owner;
    std::string relay_url;
    std::optional<std::uint64_t> replay_floor;
    std::string agent_command;
    std::vector<std::string> agent_args;
    std::vector<std::pair<std::string, std::string>> agent_env;
    bool codex_network_access = false;
    std::string mcp_command;
    std::uint32_t agents = 1;
    bool lazy_pool = false;
    std::uint64_t idle_pool_sleep = 0;
    std::uint64_t exit_after_inactivity = 0;
    PermissionMode permission_mode = PermissionMode::BypassPermissions;
    std::optional<std::string> model;
    std::optional<std::string> effort_level;
    std::optional<std::string> session_title;
    std::uint64_t idle_timeout_secs = 1500;
    std::uint64_t max_turn_duration_secs = 7200;
    std::uint64_t heartbeat_interval_secs = 0;
    std::uint64_t turn_liveness_secs = 10;
    std::uint32_t max_turns_per_session = 0;
    std::optional<std::string> system_prompt;
    std::optional<std::string> heartbeat_prompt;
    std::optional<std::string> initial_message;
    std::optional<std::string> base_prompt;
    bool no_base_prompt = false;
    bool code_work = true;
    std::optional<std::string> team_instructions;
    std::vector<TaskThreadSituation> task_threads;
    ContextHistoryMode context_history = ContextHistoryMode::Recent;
    std::uint32_t context_message_limit = 12;
    std::shared_ptr<LiveSettingsHolder> live_settings;
    std::shared_ptr<Layer0Goals> layer0_goals;
    bool owner_goal_enabled = false;
    bool goals_enabled = true;
    bool memory = true;
    SubscribeMode subscribe = SubscribeMode::Mentions;
    std::optional<std::vector<std::uint32_t>> kinds;
    std::optional<std::vector<std::string>> channels;
    bool no_mention_filter = false;
    std::filesystem::path config;
    RespondToMode respond_to = RespondToMode::OwnerOnly;
    std::set<std::string> respond_to_allowlist;
    std::vector<std::string> allowed_respond_to;
    bool dispatcher = false;
    DispatcherPolicyMap dispatcher_policy;
    bool channel_roster = false;
    bool ignore_self = true;
    DedupMode dedup = DedupMode::Queue;
    MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
    SessionPolicy session_policy = SessionPolicy::Channel;
    std::optional<std::filesystem::path> state_dir;
    bool presence = true;
    bool typing = true;
    bool relay_observer = false;

    // Resolves and checks everything; the first error ends it, warnings are logged on the way.
    static std::expected<Config, ConfigError> from_cli(CliArgs args, std::optional<BotPrincipal> principal,
                                                       const ConfigContext& context = {});
};

std::expected<void, ConfigError> multiple_event_handling_requires_queue(MultipleEventHandling meh, DedupMode dedup);

// One line of key=value pairs for the start-up log record; never holds a secret.
std::string config_summary(const Config& config);
// Logs "zorv-acp starting: <summary>" (info, target zorv_acp); the summary is built only when that
// record is enabled.
void log_config_summary(const Config& config);

// The log filter of ZORV_LOG when it is set and valid, else "warn,zorv_acp=info".
platform::log::Filter log_filter_from_env();
// The process-wide sink on standard error (coloured unless NO_COLOR holds a non-empty value); fails
// when one is already installed.
platform::Result<void> install_logging(platform::log::Filter filter);

// The entry point's log set-up for the configuration step (the failure of a second installation is
// ignored), and the warning about goal variables that were removed from the environment without
// being kept.
void install_config_logging();
void warn_rejected_goal_env();

}  // namespace zorv::acp
