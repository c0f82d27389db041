// The records the running parts share once the configuration is built: `HarnessRuntime` (the
// run-time state of the service and of a one-shot run) and `AgentLaunch` (how agents start), with
// the MCP server entry every session gets, the working directory and the owner.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/config/context_history.hpp>
#include <zorv/acp/acp_client/git_env.hpp>
#include <zorv/acp/config/layer0_goals.hpp>
#include <zorv/acp/config/live_settings.hpp>
#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/relay/relay_identity.hpp>
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/config/task_threads.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/env.hpp>
#include <zorv/platform/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv::acp {

// The agent's core memory as a rendered section. The default source has none.
class CoreMemorySource {
public:
    virtual ~CoreMemorySource() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> fetch_core_memory_section(
        const std::array<std::uint8_t, 32>& owner_pubkey) = 0;
};
std::shared_ptr<CoreMemorySource> no_core_memory();

class SessionLedger;

// The respond-to policy of the turns' author check: the owner with its verdicts, the mode and the
// allowlist as `Config` holds them. Copies share the verdicts.
struct AuthorGateSettings {
    std::shared_ptr<OwnerCache> owner_cache = std::make_shared<OwnerCache>();
    RespondToMode respond_to = RespondToMode::OwnerOnly;
    std::set<std::string> respond_to_allowlist;
};
using AuthorPolicy = AuthorGateSettings;

struct HarnessRuntime {
    std::vector<McpServer> mcp_servers;
    std::vector<TaskThreadSituation> task_threads;
    std::string cwd;
    std::string agent_program;
    std::string relay_url;
    std::optional<std::string> initial_message;
    std::optional<std::string> system_prompt;
    std::optional<std::string> session_title;
    std::optional<std::string> team_instructions;
    std::optional<std::string> heartbeat_prompt;
    std::optional<std::string> base_prompt;
    AuthorGateSettings author_gate;
    std::chrono::seconds idle_timeout{1500};
    std::chrono::seconds max_turn_duration{7200};
    std::chrono::seconds turn_liveness{10};
    std::shared_ptr<Layer0Goals> layer0_goals;
    bool owner_goal_enabled = false;
    std::shared_ptr<LiveSettingsHolder> live_settings;
    std::uint32_t context_message_limit = 12;
    std::uint32_t max_turns_per_session = 0;
    DedupMode dedup = DedupMode::Queue;
    bool task_thread_rules_enabled = false;
    bool goals_enabled = true;
    std::optional<std::array<std::uint8_t, 32>> owner_pubkey;
    bool memory = true;
    bool dispatcher = false;
    bool channel_roster = false;
    ContextHistoryMode context_history = ContextHistoryMode::Recent;
    PermissionMode permission_mode = PermissionMode::BypassPermissions;
    // The owner auth tag the relay HTTP client carries (ZORV_AUTH_TAG when set and not empty).
    std::optional<std::string> owner_auth_tag;
    std::shared_ptr<CoreMemorySource> core_memory = no_core_memory();
    // The relay HTTP API as the caller built it, and the channel lookups that share its caches;
    // both are set by `assemble_runtime`.
    std::optional<RelayHttpClient> relay_api;
    std::shared_ptr<const ChannelLookupContext> channel_state;
    // Only in service mode under the `thread` policy with a state directory.
    std::shared_ptr<SessionLedger> session_ledger;
    std::shared_ptr<TurnMetricsPublisher> turn_metrics = no_turn_metrics();
};

struct AgentLaunch {
    std::string agent_command;
    std::vector<std::string> agent_args;
    EnvList agent_env;
    std::optional<std::string> model;
    std::optional<std::string> effort_level;
    std::optional<ObserverFeed> observer;
    std::uint32_t agents = 1;
    bool codex_network_access = false;
};

// The current directory as an absolute UTF-8 path. A path that is not UTF-8 names no directory once
// repaired, so it is refused rather than sent to agents.
platform::Result<std::string> resolve_working_directory();

// ZORV_AUTH_TAG's exact text when it is set, valid UTF-8 and not empty.
std::optional<std::string> owner_auth_tag_env(const platform::EnvLookup& env = platform::process_env());

// The owner from a verified ZORV_AUTH_TAG whose time conditions hold now, else the configured one;
// logs as it decides.
std::optional<std::string> resolve_agent_owner(const Config& config,
                                               const platform::EnvLookup& env = platform::process_env(),
                                               const platform::Clock& clock = platform::system_clock());

std::vector<McpServer> configured_mcp_server_entry(const Config& config,
                                                   const platform::EnvLookup& env = platform::process_env());

AgentLaunch build_agent_launch(const Config& config, std::optional<ObserverFeed> observer);
// What spawning one agent of the launch takes.
AgentLaunchSpec agent_launch_spec(const AgentLaunch& launch);

struct AttachedGit {
    Config config;
    GitSetup git;
};
platform::Result<AttachedGit> attach_git_environment(Config config);

// The one failure is the working directory's; the client and the channels discovered at start-up
// (none for a one-shot run) are then dropped.
platform::Result<HarnessRuntime> assemble_runtime(const Config& config, RelayHttpClient relay_api,
                                                  std::map<platform::Uuid, ChannelInfo> channels, bool one_shot,
                                                  const platform::EnvLookup& env = platform::process_env());

}  // namespace zorv::acp
