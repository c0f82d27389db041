// How an agent child is started: its adapter family and extra entries, the launch prefix in front
// of its command, the merged CODEX_CONFIG and the composition of its environment over the
// harness's own, with the broker leases it receives.
#pragma once

#include <zorv/acp/acp_client/acp_error.hpp>
#include <zorv/acp/config/broker_slots.hpp>

#include <zorv/platform/env.hpp>
#include <zorv/platform/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::acp {

enum class AdapterFamily : std::uint8_t { Claude = 0, Codex = 1, Other = 2 };

AdapterFamily adapter_family(std::string_view command);
EnvList adapter_extra_env(std::string_view command);

struct AgentCommand {
    std::string program;  // what is executed
    std::vector<std::string> args;
};
// `program` with `args`; with ZORV_ACP_LAUNCH_PREFIX set, its words go first and the first of them
// is executed. A prefix with no word refuses the launch.
std::expected<AgentCommand, AcpError> build_agent_command(std::string program, std::vector<std::string> args,
                                                          const platform::EnvLookup& env);

// `--`, `--skill` and `<cwd>/.agents/skills` appended for pelto-pi-acp (no second `--`).
void add_pelto_skill_args(std::vector<std::string>& args, std::string_view cwd);

bool is_reserved_agent_env(std::string_view name);
void remove_reserved_agent_env(EnvList& list);
void remove_env_entry(EnvList& list, std::string_view name);

void merge_json_objects(platform::json::object& target, const platform::json::object& source);
std::expected<std::optional<std::string>, AcpError> merge_codex_config(const EnvList& entries,
                                                                       const std::optional<std::string>& parent,
                                                                       bool enabled);

// Changes to the child's environment in order: a value sets, none removes.
using EnvOps = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ComposedEnv {
    EnvOps ops;
    std::optional<BrokerLease> token_lease;
    std::optional<BrokerLease> device_lease;
};

// Steps 10 of the composition: token variables and their aliases removed, stored sessions off; with
// a running broker the key goes too and the child gets the broker's address and a fresh secret.
std::expected<std::optional<BrokerLease>, AcpError> scrub_agent_token_env(EnvOps& ops, LeaseBroker* broker);

// The whole composition over the harness environment `env`, with the given brokers (none: not
// running). Nothing is taken from a broker when the composition fails.
std::expected<ComposedEnv, AcpError> compose_launch_env(std::string_view command, const EnvList& entries,
                                                        bool codex_config_merge, const EnvList& extra,
                                                        const platform::EnvLookup& env, LeaseBroker* token_broker,
                                                        LeaseBroker* device_broker);

}  // namespace zorv::acp
