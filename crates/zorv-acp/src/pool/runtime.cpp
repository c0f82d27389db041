/*
 * Assembles the harness runtime from the loaded config and the environment: working directory, MCP
 * server entry, prompts, owner, timeouts and, for long-running thread-policy runs, a
 * session-resume ledger. assemble_runtime is the entry point and calls the helpers in the
 * anonymous namespace and the exported resolvers above it. Environment variables are read only
 * through the supplied EnvLookup, and values that are empty or not valid UTF-8 count as unset. The
 * owner comes from a verified ZORV_AUTH_TAG attestation when there is one, and otherwise from
 * config.agent_owner.
 */
#include <zorv/acp/acp_client/agent_launch.hpp>
#include <zorv/acp/rules/base_prompt.hpp>
#include <zorv/acp/config/config_agent.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/core/auth_tag.hpp>

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

namespace zorv::acp {

namespace pf = platform;
namespace uni = platform::unicode;

namespace {

// Core-memory source that never yields a section; no_core_memory hands out one shared instance of
// it.
class NoCoreMemory final : public CoreMemorySource {
public:
    boost::asio::awaitable<std::optional<std::string>> fetch_core_memory_section(
        const std::array<std::uint8_t, 32>&) override {
        co_return std::nullopt;
    }
};

// Empty values and values that are not valid UTF-8 are treated as unset.
std::optional<std::string> nonempty_utf8_env(const pf::EnvLookup& env, const std::string& name) {
    auto v = env(name);
    if (!v || v->empty() || !uni::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// The last path component without its last extension; none for "..", "." or an empty name.
std::optional<std::string> file_stem(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are stripped first, so "/a/b/" reads as "/a/b"; a lone "/" is kept and
    // yields an empty name, hence none.
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // dot > 0 keeps a leading-dot name whole: ".hidden" stays ".hidden", while "tool.tar.gz"
    // becomes "tool.tar".
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

// Accepts only a 64-character string that parses as a public key, and returns its 32 raw bytes;
// anything else gives none.
std::optional<std::array<std::uint8_t, 32>> decode_owner(const std::optional<std::string>& owner) {
    if (!owner || owner->size() != 64) return std::nullopt;
    auto key = pf::nostr::PublicKey::from_hex(*owner);
    if (!key) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::copy(key->bytes.begin(), key->bytes.end(), out.begin());
    return out;
}

// Dereferences config.state_dir, which assemble_runtime calls this only with set.
// ZORV_SESSION_SCOPE is dropped when it is not valid UTF-8.
std::shared_ptr<SessionLedger> open_session_ledger(const Config& config, const pf::EnvLookup& env) {
    std::optional<std::string> scope = env("ZORV_SESSION_SCOPE");
    if (scope && !uni::is_valid_utf8(*scope)) scope.reset();
    std::vector<std::string> previous;
    if (auto urls = env("ZORV_PREVIOUS_RELAY_URLS"); urls && uni::is_valid_utf8(*urls)) {
        std::string_view rest = *urls;
        while (true) {
            // Splits on commas, trims each item and skips empty ones: "a , ,b" yields "a" and "b".
            // A value that is not valid UTF-8 is ignored as a whole.
            const auto comma = rest.find(',');
            const std::string_view item = uni::trim(rest.substr(0, comma));
            if (!item.empty()) previous.emplace_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    const auto path = adopt_session_ledger(*config.state_dir, uni::ascii_lower(bot_public_key_hex(config.identity)),
                                           config.relay_url, scope, previous);
    ZORV_INFO("acp::ledger", "session resume ledger enabled", {"path", path.string()});
    return load_session_ledger(path);
}

}  // namespace

// Every call returns the same instance; the function-local static is initialised once, and C++
// makes that initialisation thread-safe.
std::shared_ptr<CoreMemorySource> no_core_memory() {
    static const auto none = std::make_shared<NoCoreMemory>();
    return none;
}

// Fails when the current directory cannot be read, is not absolute or is not valid UTF-8; the
// messages show the path through a lossy UTF-8 conversion.
pf::Result<std::string> resolve_working_directory() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return pf::fail("failed to resolve current working directory: " + ec.message());
    const std::string text = cwd.string();
    if (!cwd.is_absolute()) return pf::fail("current working directory is not absolute: " + uni::to_utf8_lossy(text));
    if (!uni::is_valid_utf8(text))
        return pf::fail("current working directory is not valid UTF-8: " + uni::to_utf8_lossy(text));
    return text;
}

// A ZORV_AUTH_TAG is parsed and verified against the bot's own public key, then its conditions are
// checked against the current time. A failed parse, verification or time check logs a warning and
// falls back to config.agent_owner; a bot key that does not parse skips the tag without a warning.
std::optional<std::string> resolve_agent_owner(const Config& config, const pf::EnvLookup& env, const pf::Clock& clock) {
    if (auto tag = nonempty_utf8_env(env, "ZORV_AUTH_TAG")) {
        auto own = pf::nostr::PublicKey::from_hex(bot_public_key_hex(config.identity));
        if (own) {
            auto attestation = core::parse_auth_tag(*tag);
            auto owner = attestation ? core::verify_auth_tag(*attestation, *own)
                                     : core::BuildResult<pf::nostr::PublicKey>(std::unexpected(attestation.error()));
            // The kind clauses bound which of the bot's events the attestation covers, not who owns it.
            const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(pf::unix_seconds(clock), 0));
            // attestation is dereferenced only when owner holds a value, and owner can hold one
            // only if attestation parsed.
            if (owner && !core::auth_conditions_hold(attestation->conditions, std::nullopt, now)) {
                ZORV_WARN("zorv_acp", "ZORV_AUTH_TAG verification failed: attestation conditions exclude the current time");
            } else if (owner) {
                // The owner is returned as lower-case hex.
                std::string text = uni::ascii_lower(owner->to_hex());
                ZORV_INFO("zorv_acp", "owner resolved from ZORV_AUTH_TAG: " + text);
                return text;
            } else {
                ZORV_WARN("zorv_acp", "ZORV_AUTH_TAG verification failed: " + core::to_string(owner.error()));
            }
        }
    }
    return config.agent_owner;
}

// Returns at most one MCP server entry, and none when no mcp_command is configured.
std::vector<McpServer> configured_mcp_server_entry(const Config& config, const pf::EnvLookup& env) {
    if (config.mcp_command.empty()) return {};
    McpServer server;
    auto stem = file_stem(config.mcp_command);
    // The server is named after the command's file stem, e.g. "/opt/tools/relay-mcp.js" gives
    // "relay-mcp", falling back to "mcp" when there is no stem.
    server.name = stem && uni::is_valid_utf8(*stem) ? *stem : "mcp";
    server.command = config.mcp_command;
    server.env.emplace_back("ZORV_RELAY_URL", config.relay_url);
    // Only a key-based identity passes its private key to the server, encoded as nsec.
    if (const auto* key = std::get_if<KeyIdentity>(&config.identity)) {
        const auto nsec = key->keys.to_nsec();
        server.env.emplace_back("ZORV_PRIVATE_KEY", std::string(nsec.expose()));
    }
    if (auto tag = nonempty_utf8_env(env, "ZORV_AUTH_TAG")) server.env.emplace_back("ZORV_AUTH_TAG", *tag);
    if (auto name = nonempty_utf8_env(env, "ZORV_ACP_DISPLAY_NAME")) server.env.emplace_back("ZORV_ACP_DISPLAY_NAME", *name);
    // Only reserved names from agent_env are handled here, and they are appended last after
    // remove_env_entry is applied to that name; other names are skipped.
    for (const auto& [name, value] : config.agent_env) {
        if (!is_reserved_agent_env(name)) continue;
        remove_env_entry(server.env, name);
        server.env.emplace_back(name, value);
    }
    return {std::move(server)};
}

// Copies the launch-related config fields; the observer feed is moved in.
AgentLaunch build_agent_launch(const Config& config, std::optional<ObserverFeed> observer) {
    AgentLaunch launch;
    launch.agent_command = config.agent_command;
    launch.agent_args = config.agent_args;
    launch.agent_env = config.agent_env;
    launch.model = config.model;
    launch.effort_level = config.effort_level;
    launch.observer = std::move(observer);
    launch.agents = config.agents;
    launch.codex_network_access = config.codex_network_access;
    return launch;
}

// Narrows a launch to one agent's spec; codex_network_access is carried as codex_config_merge.
AgentLaunchSpec agent_launch_spec(const AgentLaunch& launch) {
    AgentLaunchSpec one;
    one.command = launch.agent_command;
    one.args = launch.agent_args;
    one.env = launch.agent_env;
    one.codex_config_merge = launch.codex_network_access;
    return one;
}

// Config is taken by value and moved into the result together with the prepared git environment; a
// prepare_git_env error passes through unchanged.
pf::Result<AttachedGit> attach_git_environment(Config config) {
    auto git = prepare_git_env(config);
    if (!git) return std::unexpected(git.error());
    return AttachedGit{std::move(config), std::move(*git)};
}

std::optional<std::string> owner_auth_tag_env(const pf::EnvLookup& env) { return nonempty_utf8_env(env, "ZORV_AUTH_TAG"); }

// The only failure is an unresolvable working directory; everything else is copied or derived from
// config and env.
pf::Result<HarnessRuntime> assemble_runtime(const Config& config, RelayHttpClient relay_api,
                                            std::map<pf::Uuid, ChannelInfo> channels, bool one_shot,
                                            const pf::EnvLookup& env) {
    auto cwd = resolve_working_directory();
    if (!cwd) return std::unexpected(cwd.error());
    HarnessRuntime rt;
    rt.cwd = std::move(*cwd);
    rt.mcp_servers = configured_mcp_server_entry(config, env);
    rt.task_threads = config.task_threads;
    rt.relay_url = config.relay_url;
    rt.initial_message = config.initial_message;
    rt.system_prompt = config.system_prompt;
    rt.session_title = config.session_title;
    rt.team_instructions = config.team_instructions;
    rt.heartbeat_prompt = config.heartbeat_prompt;
    rt.base_prompt = compose_base_prompt(config, one_shot);
    // attach_shared_caches reads relay_api before the next line moves it into rt, so these two
    // lines must keep this order.
    rt.channel_state = std::make_shared<const ChannelLookupContext>(attach_shared_caches(relay_api, std::move(channels)));
    rt.relay_api = std::move(relay_api);
    // The owner cache holds the owner as hex, and owner_pubkey below holds the same resolution
    // decoded to bytes, which is none unless it is 64 hex characters.
    rt.author_gate.owner_cache = std::make_shared<OwnerCache>(resolve_agent_owner(config, env));
    rt.author_gate.respond_to = config.respond_to;
    rt.author_gate.respond_to_allowlist = config.respond_to_allowlist;
    // An idle timeout of 0 becomes 1 second; the other durations are copied as given, 0 included.
    rt.idle_timeout = std::chrono::seconds(config.idle_timeout_secs == 0 ? 1 : config.idle_timeout_secs);
    rt.max_turn_duration = std::chrono::seconds(config.max_turn_duration_secs);
    rt.turn_liveness = std::chrono::seconds(config.turn_liveness_secs);
    rt.layer0_goals = config.layer0_goals;
    rt.owner_goal_enabled = config.owner_goal_enabled;
    rt.live_settings = config.live_settings;
    rt.context_message_limit = config.context_message_limit;
    rt.max_turns_per_session = config.max_turns_per_session;
    rt.dedup = config.dedup;
    // Task-thread rules apply only under thread session policy, on a non-dispatcher, outside
    // one-shot runs.
    rt.task_thread_rules_enabled = config.session_policy == SessionPolicy::Thread && !config.dispatcher && !one_shot;
    rt.goals_enabled = config.goals_enabled;
    rt.owner_pubkey = decode_owner(resolve_agent_owner(config, env));
    rt.memory = config.memory;
    rt.dispatcher = config.dispatcher;
    rt.channel_roster = config.channel_roster;
    rt.context_history = config.context_history;
    rt.permission_mode = config.permission_mode;
    rt.agent_program = agent_program_name(config.agent_command);
    rt.owner_auth_tag = owner_auth_tag_env(env);
    // Without a state directory, in one-shot runs or under other session policies the ledger stays
    // unset.
    if (!one_shot && config.session_policy == SessionPolicy::Thread && config.state_dir)
        rt.session_ledger = open_session_ledger(config, env);
    return rt;
}

}  // namespace zorv::acp
