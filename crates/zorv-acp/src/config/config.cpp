/*
 * Turns parsed command-line arguments into a validated `Config`, and formats config errors, a
 * one-line startup summary and logging setup. `Config::from_cli` works through numbered steps,
 * moving strings out of `args` as it goes. A field must therefore be read before the step that
 * moves it: `agent_command` is used in steps 10 and 18 before step 21 moves it. Hard conflicts
 * return a `ConfigError`, while softer ones only log warnings under the config target and carry
 * on. Goal and live-settings paths taken from the environment fill in when the matching flags are
 * absent.
 */
#include <zorv/acp/config/config.hpp>

#include <zorv/acp/config/config_agent.hpp>
#include <zorv/acp/config/config_files.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>
#include <zorv/platform/uuid.hpp>

#include <algorithm>
#include <chrono>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

constexpr std::string_view kConfigTarget = "zorv_acp::config";
// Cap for the heartbeat and turn-liveness intervals in step 12; larger values are lowered to it
// with a warning rather than rejected.
constexpr std::uint64_t kIntervalCap = 86400;
// Upper bound for `max_turn_duration` in step 15; unlike the interval cap, exceeding it is an
// error.
constexpr std::uint64_t kMaxTurnCeiling = 604800;

// The lossy conversion lets paths that are not valid UTF-8 still appear in messages.
std::string display_path(const std::filesystem::path& p) { return uni::to_utf8_lossy(p.native()); }

// The text when given; else the file's contents when a file is named; else none.
std::expected<std::optional<std::string>, ConfigError> text_or_file(std::optional<std::string> text,
                                                                    const std::optional<std::filesystem::path>& file) {
    // Given text is returned without touching the file. When neither text nor a file is given, the
    // result is an empty optional rather than an error.
    if (text || !file) return text;
    auto read = read_file_text(*file);
    if (!read) return std::unexpected(ConfigError::io(read.error().message));
    return std::move(*read);
}

std::expected<std::string, ConfigError> read_base_prompt_file(const std::filesystem::path& path) {
    // The read is bounded by `kBasePromptFileLimit`. An oversize file reports its actual size
    // through `too_large` instead of its bytes, and the text is rejected when it is not valid
    // UTF-8.
    auto bytes = read_file_bytes(path, kBasePromptFileLimit);
    if (!bytes) return std::unexpected(ConfigError::io(bytes.error().message));
    if (bytes->too_large) {
        return std::unexpected(ConfigError::config_file("base prompt file " + display_path(path) +
                                                        " exceeds 1 MB limit (" + std::to_string(*bytes->too_large) +
                                                        " bytes)"));
    }
    if (!uni::is_valid_utf8(bytes->bytes)) return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
    return std::move(bytes->bytes);
}

}  // namespace

const char* diagnostic_name(ConfigErrorKind k) {
    switch (k) {
        case ConfigErrorKind::KeyParse: return "KeyParse";
        case ConfigErrorKind::MissingCredentials: return "MissingCredentials";
        case ConfigErrorKind::UnresolvedPrincipal: return "UnresolvedPrincipal";
        case ConfigErrorKind::Io: return "Io";
        case ConfigErrorKind::ConfigFile: return "ConfigFile";
    }
    // Reached only for a value outside the listed kinds, which falls back to the generic name.
    return "ConfigFile";
}

std::string format_config_error(const ConfigError& e) {
    switch (e.kind) {
        case ConfigErrorKind::KeyParse: return "failed to parse nostr keys: " + e.detail;
        case ConfigErrorKind::MissingCredentials:
            return "missing credentials: set ZORV_BOT_TOKEN (token mode) or ZORV_PRIVATE_KEY (key mode)";
        case ConfigErrorKind::UnresolvedPrincipal: return "token mode requires the principal resolved from GET /auth/me";
        case ConfigErrorKind::Io: return "failed to read file: " + e.detail;
        case ConfigErrorKind::ConfigFile: return "config file error: " + e.detail;
    }
    return e.detail;
}

std::expected<void, ConfigError> multiple_event_handling_requires_queue(MultipleEventHandling meh, DedupMode dedup) {
    // Only `Drop` combined with a non-queue mode fails. For example, Steer with Drop returns the
    // error, while Queue passes with either dedup mode.
    if (meh == MultipleEventHandling::Queue || dedup == DedupMode::Queue) return {};
    return std::unexpected(ConfigError::config_file(
        "--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. DedupMode::Drop "
        "discards events during the cancel drain window, producing incomplete merged prompts."));
}

std::expected<Config, ConfigError> Config::from_cli(CliArgs args, std::optional<BotPrincipal> principal,
                                                    const ConfigContext& context) {
    // A snapshot supplied by the context takes precedence; otherwise the environment values
    // captured earlier are copied in.
    const TakenGoalEnv taken = context.taken_goal_env ? *context.taken_goal_env : copy_taken_goal_env();
    auto fail = [](ConfigError e) { return std::unexpected(std::move(e)); };
    auto fail_file = [](std::string m) { return std::unexpected(ConfigError::config_file(std::move(m))); };

    Config c;

    // 1. Identity.
    auto identity = resolve_bot_identity(args, std::move(principal), *context.clock);
    if (!identity) return fail(std::move(identity.error()));
    c.identity = std::move(identity->identity);
    // Kept aside until step 20, where it becomes the normalized `agent_owner`.
    std::optional<std::string> owner = std::move(identity->owner);

    // 2. System prompt: the text wins; a file's prompt stays fixed against the live settings.
    const bool system_prompt_pinned = !args.system_prompt && args.system_prompt_file;
    auto system_prompt = text_or_file(std::move(args.system_prompt), args.system_prompt_file);
    if (!system_prompt) return fail(std::move(system_prompt.error()));
    c.system_prompt = std::move(*system_prompt);

    // 3. Interval floors.
    if (args.heartbeat_interval >= 1 && args.heartbeat_interval <= 9)
        return fail_file("heartbeat interval must be 0 (disabled) or \u226510 seconds");
    if (args.turn_liveness_secs >= 1 && args.turn_liveness_secs <= 4)
        return fail_file("turn liveness interval must be 0 (disabled) or \u22655 seconds");

    // 4. Heartbeat prompt, then base prompt.
    auto heartbeat_prompt = text_or_file(std::move(args.heartbeat_prompt), args.heartbeat_prompt_file);
    if (!heartbeat_prompt) return fail(std::move(heartbeat_prompt.error()));
    c.heartbeat_prompt = std::move(*heartbeat_prompt);
    // `--no-base-prompt` suppresses both sources. Otherwise an explicit file beats the
    // dispatcher's built-in prompt, and with neither, `base_prompt` keeps its default.
    if (!args.no_base_prompt) {
        if (args.base_prompt_file) {
            auto text = read_base_prompt_file(*args.base_prompt_file);
            if (!text) return fail(std::move(text.error()));
            c.base_prompt = std::move(*text);
        } else if (args.dispatcher) {
            c.base_prompt = std::string(kDispatcherBasePrompt);
        }
    }

    // 5. Dispatcher policy.
    if (args.dispatcher_config) {
        // The policy is parsed only in dispatcher mode; otherwise the option just warns and has no
        // effect.
        if (args.dispatcher) {
            auto map = parse_dispatcher_config(*args.dispatcher_config);
            if (!map) return fail_file(std::move(map.error()));
            c.dispatcher_policy = std::move(*map);
        } else {
            ZORV_WARN(kConfigTarget, "--dispatcher-config is ignored without --dispatcher");
        }
    }

    // 6.
    if (args.dispatcher && args.subscribe != SubscribeMode::Mentions)
        ZORV_WARN(kConfigTarget,
                 "--dispatcher overrides channel subscriptions only in --subscribe=mentions mode; the configured "
                 "subscribe mode keeps its own filters");

    // 7.
    c.context_message_limit = args.context_message_limit ? *args.context_message_limit : (args.dispatcher ? 4 : 12);

    // 8. Context history, team instructions, task threads, live settings.
    c.context_history = args.dispatcher ? ContextHistoryMode::Recent : resolve_context_history(args.context_history);
    if (args.team_instructions) {
        const auto t = uni::trim(*args.team_instructions);
        // Whitespace-only team instructions leave the field unset instead of storing an empty
        // string.
        if (!t.empty()) c.team_instructions = std::string(t);
    }
    c.task_threads = parse_task_thread_list(args.task_threads);
    std::optional<std::filesystem::path> live_file = std::move(args.live_settings_file);
    // The flag's path wins; the environment path is used only when no flag was given.
    if (!live_file && taken.live_settings_file) live_file = std::filesystem::path(*taken.live_settings_file);
    if (live_file) {
        // The starting live settings are built from values resolved in steps 2 and 8, so those
        // steps must run before this one.
        LiveSettings initial{c.task_threads, c.system_prompt, c.team_instructions, c.context_history};
        c.live_settings = open_live_settings(std::move(*live_file), std::move(initial), system_prompt_pinned,
                                             args.dispatcher, *context.clock);
    }

    // 9. Options the rules file replaces.
    if (args.subscribe == SubscribeMode::Config) {
        // These options still get copied into the config in step 21; the warnings only say they
        // have no effect in this mode.
        if (args.kinds) ZORV_WARN(kConfigTarget, "--kinds is ignored in config mode");
        if (args.channels) ZORV_WARN(kConfigTarget, "--channels is ignored in config mode");
        if (args.no_mention_filter) ZORV_WARN(kConfigTarget, "--no-mention-filter is ignored in config mode");
    }

    // 10. Agent command.
    if (uni::trim(args.agent_command).empty()) return fail_file("agent_command must not be empty");
    c.agent_args = effective_agent_args(args.agent_command, args.agent_args);

    // 11. Channels.
    if (args.channels)
        for (const auto& ch : *args.channels)
            if (!platform::Uuid::parse(ch))
                ZORV_WARN(kConfigTarget, "--channels entry is not a valid UUID and will be ignored", {"channel", ch});

    // 12. Interval caps.
    c.heartbeat_interval_secs = args.heartbeat_interval;
    // For example, a heartbeat of 100000 seconds becomes 86400 with a warning.
    if (c.heartbeat_interval_secs > kIntervalCap) {
        ZORV_WARN(kConfigTarget, "heartbeat interval exceeds 24h \u2014 capping at 86400s",
                 {"interval", c.heartbeat_interval_secs});
        c.heartbeat_interval_secs = kIntervalCap;
    }
    c.turn_liveness_secs = args.turn_liveness_secs;
    if (c.turn_liveness_secs > kIntervalCap) {
        ZORV_WARN(kConfigTarget, "turn liveness interval exceeds 24h \u2014 capping at 86400s",
                 {"interval", c.turn_liveness_secs});
        c.turn_liveness_secs = kIntervalCap;
    }

    // 13. Idle timeout.
    if (args.idle_timeout) {
        c.idle_timeout_secs = *args.idle_timeout;
        if (args.turn_timeout)
            ZORV_WARN(kConfigTarget,
                     "--turn-timeout / ZORV_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / "
                     "ZORV_ACP_IDLE_TIMEOUT is also set");
    } else if (args.turn_timeout) {
        c.idle_timeout_secs = *args.turn_timeout;
        ZORV_WARN(kConfigTarget,
                 "--turn-timeout / ZORV_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / ZORV_ACP_IDLE_TIMEOUT "
                 "instead");
    } else {
        c.idle_timeout_secs = 1500;
    }
    if (c.idle_timeout_secs == 0) {
        ZORV_WARN(kConfigTarget, "idle timeout of 0 is invalid \u2014 using 1s minimum");
        c.idle_timeout_secs = 1;
    }

    // 14, 15. Turn cap.
    c.max_turn_duration_secs = args.max_turn_duration;
    // A 0 is raised to 60 before the ceiling check, and the idle check runs after both values are
    // adjusted. With the default idle timeout of 1500, a max turn of 1500 still fails, because the
    // idle timeout must be strictly smaller.
    if (c.max_turn_duration_secs == 0) {
        ZORV_WARN(kConfigTarget, "max turn duration of 0 is invalid \u2014 using 60s minimum");
        c.max_turn_duration_secs = 60;
    }
    if (c.max_turn_duration_secs > kMaxTurnCeiling)
        return fail_file("max_turn_duration (" + std::to_string(c.max_turn_duration_secs) + "s) exceeds ceiling (" +
                         std::to_string(kMaxTurnCeiling) + "s / 7 days)");
    if (c.idle_timeout_secs >= c.max_turn_duration_secs)
        return fail_file("idle_timeout (" + std::to_string(c.idle_timeout_secs) +
                         "s) must be less than max_turn_duration (" + std::to_string(c.max_turn_duration_secs) + "s)");

    // 16. Respond-to allowlist.
    if (args.respond_to != RespondToMode::Allowlist) {
        if (args.respond_to_allowlist)
            ZORV_WARN(kConfigTarget, "--respond-to-allowlist is ignored when --respond-to is not 'allowlist'");
    } else {
        // An allowlist mode with a missing or empty list is an error, not a warning.
        if (!args.respond_to_allowlist || args.respond_to_allowlist->empty())
            return fail_file("--respond-to=allowlist requires --respond-to-allowlist with at least one pubkey");
        auto set = parse_respond_to_allowlist(*args.respond_to_allowlist);
        if (!set) return fail_file(std::move(set.error()));
        c.respond_to_allowlist = std::move(*set);
    }

    // 17. Allowed respond-to modes. Entries are mode names in any letter case, so the check that the
    // chosen mode is among them ignores case too.
    if (args.allowed_respond_to) {
        for (const auto& entry : *args.allowed_respond_to) {
            const auto trimmed = uni::trim(entry);
            // Validation uses the trimmed text but stores it with its letter case unchanged. The
            // error quotes the entry as given, untrimmed.
            if (!from_text<RespondToMode>(trimmed, true))
                return fail_file("invalid value in ZORV_ACP_ALLOWED_RESPOND_TO: '" + entry +
                                 "' (valid values: owner-only, allowlist, anyone, nobody)");
            c.allowed_respond_to.emplace_back(trimmed);
        }
        // An empty list places no restriction on the chosen mode.
        if (!c.allowed_respond_to.empty()) {
            const auto mode = display_text(args.respond_to);
            const bool permitted = std::any_of(c.allowed_respond_to.begin(), c.allowed_respond_to.end(),
                                               [&](const std::string& e) { return uni::ascii_iequals(e, mode); });
            if (!permitted) {
                std::string given;
                // The message joins the raw, untrimmed entries with commas, reproducing the
                // variable as it was set.
                for (std::size_t i = 0; i < args.allowed_respond_to->size(); ++i) {
                    if (i) given += ',';
                    given += (*args.allowed_respond_to)[i];
                }
                return fail_file("respond_to '" + std::string(mode) +
                                 "' is not permitted on this deployment (ZORV_ACP_ALLOWED_RESPOND_TO=" + given + ")");
            }
        }
    }

    // 18. CODEX_CONFIG.
    if (auto entry = codex_network_env_entry(args.agent_command, args.relay_url)) {
        c.agent_env.push_back(std::move(*entry));
        c.codex_network_access = true;
    }

    // 19.
    if (auto ok = multiple_event_handling_requires_queue(args.multiple_event_handling, args.dedup); !ok)
        return fail(std::move(ok.error()));

    // 20. Goals, session title, owner.
    const bool owner_goal_flag = args.respond_to == RespondToMode::OwnerOnly;
    // `--no-goals` empties the layer-0 goals and disables the owner goal regardless of the
    // respond-to mode.
    if (args.no_goals) {
        c.layer0_goals = empty_layer0_goals();
        c.owner_goal_enabled = false;
    } else {
        // The file flag beats the environment path, and any goals file beats fixed goals. For
        // fixed goals, each of the agent and owner goals falls back to the environment on its own.
        std::optional<std::filesystem::path> goals_file = std::move(args.layer0_goals_file);
        if (!goals_file && taken.layer0_goals_file) goals_file = std::filesystem::path(*taken.layer0_goals_file);
        if (goals_file) {
            c.layer0_goals = open_layer0_goals_file(std::move(*goals_file), owner_goal_flag);
        } else {
            c.layer0_goals = fixed_layer0_goals(args.agent_goal ? args.agent_goal : taken.agent_goal,
                                                args.owner_goal ? args.owner_goal : taken.owner_goal, owner_goal_flag);
        }
        c.owner_goal_enabled = owner_goal_flag;
    }
    if (args.session_title) c.session_title = collapse_whitespace(*args.session_title);
    if (owner) c.agent_owner = normalize_owner_pubkey(*owner);

    // 21. The rest, unchanged or derived.
    c.relay_url = std::move(args.relay_url);
    c.replay_floor = args.replay_floor;
    c.agent_command = std::move(args.agent_command);
    c.mcp_command = std::move(args.mcp_command);
    c.agents = args.agents;
    c.lazy_pool = args.lazy_pool;
    c.idle_pool_sleep = args.idle_pool_sleep;
    c.exit_after_inactivity = args.exit_after_inactivity;
    c.permission_mode = args.permission_mode;
    c.model = std::move(args.model);
    c.effort_level = std::move(args.effort_level);
    c.max_turns_per_session = args.max_turns_per_session;
    c.initial_message = std::move(args.initial_message);
    c.no_base_prompt = args.no_base_prompt;
    // Negative flags are inverted here. Memory is on only when `--memory` is set and `--no-memory`
    // is not.
    c.code_work = !args.no_code_work;
    c.goals_enabled = !args.no_goals;
    c.memory = args.memory && !args.no_memory;
    c.subscribe = args.subscribe;
    c.kinds = std::move(args.kinds);
    c.channels = std::move(args.channels);
    c.no_mention_filter = args.no_mention_filter;
    c.config = std::move(args.config);
    c.respond_to = args.respond_to;
    c.dispatcher = args.dispatcher;
    c.channel_roster = args.channel_roster;
    c.ignore_self = !args.no_ignore_self;
    c.dedup = args.dedup;
    c.multiple_event_handling = args.multiple_event_handling;
    c.session_policy = args.session_policy;
    c.state_dir = std::move(args.state_dir);
    c.presence = !args.no_presence;
    c.typing = !args.no_typing;
    c.relay_observer = args.relay_observer;
    return c;
}

std::string config_summary(const Config& c) {
    // Allowlist mode shows only the number of pubkeys, not the keys themselves.
    std::string respond = c.respond_to == RespondToMode::Allowlist
                              ? "respond_to=allowlist(" + std::to_string(c.respond_to_allowlist.size()) + ")"
                              : "respond_to=" + std::string(display_text(c.respond_to));
    std::string allowed;
    if (!c.allowed_respond_to.empty()) {
        // Sorting a copy keeps the summary's order stable without changing the config's stored
        // order.
        auto sorted = c.allowed_respond_to;
        std::sort(sorted.begin(), sorted.end());
        allowed = " allowed_respond_to=[";
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) allowed += ',';
            allowed += sorted[i];
        }
        allowed += ']';
    }
    std::string agent_args;
    for (std::size_t i = 0; i < c.agent_args.size(); ++i) {
        if (i) agent_args += ' ';
        agent_args += c.agent_args[i];
    }
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string s;
    s += "relay=" + c.relay_url;
    s += " pubkey=" + bot_public_key_hex(c.identity);
    s += " agent_cmd=" + c.agent_command + " " + agent_args;
    s += " mcp_cmd=" + c.mcp_command;
    s += " idle_timeout=" + std::to_string(c.idle_timeout_secs) + "s";
    s += " max_turn=" + std::to_string(c.max_turn_duration_secs) + "s";
    s += " agents=" + std::to_string(c.agents);
    s += " heartbeat=" + std::to_string(c.heartbeat_interval_secs) + "s";
    s += " subscribe=" + std::string(summary_text(c.subscribe));
    s += " dedup=" + std::string(summary_text(c.dedup));
    s += " session_policy=" + std::string(display_text(c.session_policy));
    s += " meh=" + std::string(summary_text(c.multiple_event_handling));
    s += std::string(" ignore_self=") + b(c.ignore_self);
    s += " context_limit=" + std::to_string(c.context_message_limit);
    s += " max_turns_per_session=" + std::to_string(c.max_turns_per_session);
    s += std::string(" presence=") + b(c.presence);
    s += std::string(" typing=") + b(c.typing);
    s += std::string(" memory=") + b(c.memory);
    s += " model=" + (c.model ? *c.model : std::string("(agent default)"));
    // Permission mode is shown by its ACP mode id, for example "acceptEdits", not its command-line
    // name.
    s += " permission_mode=" + std::string(acp_mode_id(c.permission_mode));
    s += " " + respond + allowed;
    return s;
}

void log_config_summary(const Config& config) {
    ZORV_INFO("zorv_acp", "zorv-acp starting: " + config_summary(config));
}

// Warnings and errors of every target show too: the topic targets (the session ledger's among them)
// would otherwise report their failures to nobody.
platform::log::Filter log_filter_from_env() { return platform::log::Filter::from_env_or("ZORV_LOG", "warn,zorv_acp=info"); }

platform::Result<void> install_logging(platform::log::Filter filter) {
    return platform::log::install({.filter = std::move(filter), .colour = platform::log::colour_from_env()});
}

// Any failure from installing logging is discarded, so startup continues without it.
void install_config_logging() { (void)install_logging(log_filter_from_env()); }

void warn_rejected_goal_env() {
    // Logs only the variable names, never their values.
    for (const auto& name : taken_goal_env_rejected())
        ZORV_WARN(kConfigTarget, "a goal variable was removed from the environment and ignored: its value is not valid UTF-8",
                  {"variable", name});
}

}  // namespace zorv::acp
