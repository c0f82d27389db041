// One table of options drives parsing, the environment fallback, conflicts, help and reading.
#include <zorv/acp/config/cli.hpp>

#include <zorv/platform/unicode.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

// Each kind decides how accept_value checks a raw value. Text and Path are stored as given, and
// Path alone skips the UTF-8 check. U32 and U64 are range-checked decimals and I64 is a signed
// decimal. Flag accepts only "true" or "false". The two list kinds split on commas. Enum must
// match one of the option's accepted values.
enum class Kind { Text, Path, U32, U64, I64, Flag, TextList, U32List, Enum };

// One row of an option table. The builder helpers below take an OptionSpec by value and return a
// changed copy, so they nest: with_help(with_default(opt(...), "7200"), "...").
struct OptionSpec {
    std::string_view name;        // long name without the hyphens
    std::string_view env;         // empty: no variable
    std::string_view value_name;  // empty for flags
    Kind kind = Kind::Text;
    // Read only by parse_decimal for U32, U64 and U32List values. I64 values are checked against
    // the full int64 range instead.
    std::uint64_t min = 0;  // unsigned kinds only
    // opt lowers this to the uint32 maximum for the U32 kinds, and with_range can replace it.
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    bool has_default = false;
    std::string_view default_value;
    std::string_view help;
    std::string_view long_help;  // empty: the short help serves both
    bool hidden = false;
    // When false, help prints only "[env: NAME]" without the current value, and accept_value shows
    // "***" instead of an invalid value.
    bool show_env_value = true;
    // Name of another option of the same command. parse rejects the pair when both are present
    // after the environment fallback. Only this side is checked, so the table declares each
    // conflict on both rows.
    std::string_view conflicts_with;
    // Non-null marks the option as an enum. Help then lists the possible values and error messages
    // append them. Set only by enum_opt.
    std::span<const AcceptedValue> (*enum_values)() = nullptr;
    // A required option that is still absent after the command line and the environment makes
    // parse fail. It also appears in the usage line.
    bool required = false;
};

// Base builder with no default and no help. The U32 kinds get a uint32 cap here so that range
// errors quote a bound the target type can hold. Example: an "agents" value of 40 would fail
// against 1..=32 once with_range applies.
constexpr OptionSpec opt(std::string_view name, std::string_view env, std::string_view value_name, Kind kind) {
    OptionSpec s;
    s.name = name;
    s.env = env;
    s.value_name = value_name;
    s.kind = kind;
    if (kind == Kind::U32 || kind == Kind::U32List) s.max = std::numeric_limits<std::uint32_t>::max();
    return s;
}
// The default is raw text. Reader::values passes it through accept_value like a given value, so a
// list default "acp" becomes one piece. A default the kind rejects reads as no value.
constexpr OptionSpec with_default(OptionSpec s, std::string_view d) {
    s.has_default = true;
    s.default_value = d;
    return s;
}
// An empty long help makes render_help fall back to the short help in --help output.
constexpr OptionSpec with_help(OptionSpec s, std::string_view h, std::string_view long_h = {}) {
    s.help = h;
    s.long_help = long_h;
    return s;
}
// Replaces both bounds, including the uint32 cap that opt set. A U32 value above the type's range
// is still caught separately through type_max_of.
constexpr OptionSpec with_range(OptionSpec s, std::uint64_t lo, std::uint64_t hi) {
    s.min = lo;
    s.max = hi;
    return s;
}
// Only this spec is changed. The named option must declare the reverse conflict itself if that
// direction is wanted.
constexpr OptionSpec conflicting(OptionSpec s, std::string_view other) {
    s.conflicts_with = other;
    return s;
}
// Used for the key and token options, so their values never appear in help or error text.
constexpr OptionSpec env_value_hidden(OptionSpec s) {
    s.show_env_value = false;
    return s;
}
// Hidden options are still parsed and read, but render_help and has_long_texts skip them.
constexpr OptionSpec hidden(OptionSpec s) {
    s.hidden = true;
    return s;
}
// Enum options always carry a default, which is the accepted-value name d. If d matches none of
// accepted_values<E>(), Reader::values returns nothing, and enumeration then records the option as
// a missing argument.
template <class E>
constexpr OptionSpec enum_opt(std::string_view name, std::string_view env, std::string_view value_name,
                              std::string_view d) {
    OptionSpec s = with_default(opt(name, env, value_name, Kind::Enum), d);
    s.enum_values = &accepted_values<E>;
    return s;
}

// Shown only in --help output. The -h output uses the short help given alongside it in the table.
constexpr std::string_view kMemoryLongHelp =
    "Enable NIP-AE agent core memory injection.\n\n"
    "Memory injection is on by default. When on, the harness fetches the agent's per-session core engram and "
    "renders it as an `<core-memory>` prompt section (or renders the onboarding nudge when the relay confirms "
    "that no core engram exists). The `zorv mem` command and the relay's acceptance of kind 30174 engrams are "
    "unaffected: this flag controls only the prompt-time injection in the harness. Use `--no-memory` or "
    "`ZORV_ACP_NO_MEMORY=true` to disable it.";

constexpr std::string_view kPermissionHelp =
    "Permission mode for agents that support `session/set_config_option` with `configId: \"mode\"` (e.g. "
    "`claude-agent-acp`)";
// Long form of kPermissionHelp. The first sentence repeats the short text and ends with a period.
constexpr std::string_view kPermissionLongHelp =
    "Permission mode for agents that support `session/set_config_option` with `configId: \"mode\"` (e.g. "
    "`claude-agent-acp`).\n\n"
    "Defaults to `bypassPermissions` which skips the per-tool-call permission flow. Set to `default` to "
    "restore the agent's built-in behaviour.";

// The service options in help order. Each entry's position is also its index into Parsed::matches
// when a command adopts the whole table. Commands keep pointers into this array, so it needs
// static storage.
const std::array<OptionSpec, 61> kServiceOptions{{
    with_default(opt("relay-url", "ZORV_RELAY_URL", "RELAY_URL", Kind::Text), kDefaultRelayUrl),
    env_value_hidden(with_help(opt("private-key", "ZORV_PRIVATE_KEY", "PRIVATE_KEY", Kind::Text),
                               "Key-mode identity (nsec or hex). Optional when `--bot-token` is set. "
                               "`ZORV_PRIVATE_KEY` is the safer route: a command line is readable by other "
                               "local users until the harness has read it")),
    env_value_hidden(with_help(
        opt("bot-token", "ZORV_BOT_TOKEN", "BOT_TOKEN", Kind::Text),
        "Bot access token of the centralized identity, injected by the Zorv desktop app. When set, the harness "
        "runs in token mode: drafts instead of signatures, `Authorization: Bearer`, token authentication of "
        "the WebSocket, self-refresh via `/auth/token/exchange`. Takes precedence over `--private-key`")),
    env_value_hidden(with_help(opt("bot-token-expires-at", "ZORV_BOT_TOKEN_EXPIRES_AT", "BOT_TOKEN_EXPIRES_AT",
                                   Kind::I64),
                               "Expiry (unix seconds) of the initial `--bot-token`. Defaults to one hour from "
                               "startup when unset")),
    with_help(opt("agent-owner", "ZORV_ACP_AGENT_OWNER", "AGENT_OWNER", Kind::Text),
              "Agent owner pubkey (64-char hex). Used for --respond-to=owner-only gate"),
    with_default(opt("agent-command", "ZORV_ACP_AGENT_COMMAND", "AGENT_COMMAND", Kind::Text), "wenlo"),
    with_default(opt("agent-args", "ZORV_ACP_AGENT_ARGS", "AGENT_ARGS", Kind::TextList), "acp"),
    with_default(opt("mcp-command", "ZORV_ACP_MCP_COMMAND", "MCP_COMMAND", Kind::Text), ""),
    with_help(opt("idle-timeout", "ZORV_ACP_IDLE_TIMEOUT", "IDLE_TIMEOUT", Kind::U64),
              "Idle timeout: max seconds of silence before killing a turn. Resets on any agent stdout activity"),
    with_help(with_default(opt("max-turn-duration", "ZORV_ACP_MAX_TURN_DURATION", "MAX_TURN_DURATION", Kind::U64),
                           "7200"),
              "Absolute wall-clock cap per turn (safety valve)"),
    hidden(with_help(opt("turn-timeout", "ZORV_ACP_TURN_TIMEOUT", "TURN_TIMEOUT", Kind::U64),
                     "Deprecated: alias for --idle-timeout. If both set, --idle-timeout wins")),
    conflicting(opt("system-prompt", "ZORV_ACP_SYSTEM_PROMPT", "SYSTEM_PROMPT", Kind::Text), "system-prompt-file"),
    conflicting(opt("system-prompt-file", "ZORV_ACP_SYSTEM_PROMPT_FILE", "SYSTEM_PROMPT_FILE", Kind::Path),
                "system-prompt"),
    with_help(with_range(with_default(opt("agents", "ZORV_ACP_AGENTS", "AGENTS", Kind::U32), "1"), 1, 32),
              "Number of parallel agent subprocesses"),
    with_help(
        with_default(opt("heartbeat-interval", "ZORV_ACP_HEARTBEAT_INTERVAL", "HEARTBEAT_INTERVAL", Kind::U64), "0"),
        "Seconds between heartbeat prompts. 0 = disabled"),
    with_help(
        with_default(opt("turn-liveness-secs", "ZORV_ACP_TURN_LIVENESS_SECS", "TURN_LIVENESS_SECS", Kind::U64), "10"),
        "Seconds between per-turn liveness pings (the crash backstop signal \u2014 distinct from heartbeat "
        "self-prompting). 0 = disabled"),
    conflicting(with_help(opt("heartbeat-prompt", "ZORV_ACP_HEARTBEAT_PROMPT", "HEARTBEAT_PROMPT", Kind::Text),
                          "Heartbeat prompt text. Conflicts with --heartbeat-prompt-file"),
                "heartbeat-prompt-file"),
    conflicting(with_help(opt("heartbeat-prompt-file", "ZORV_ACP_HEARTBEAT_PROMPT_FILE", "HEARTBEAT_PROMPT_FILE",
                              Kind::Path),
                          "Read heartbeat prompt from file"),
                "heartbeat-prompt"),
    opt("initial-message", "ZORV_ACP_INITIAL_MESSAGE", "INITIAL_MESSAGE", Kind::Text),

    enum_opt<SubscribeMode>("subscribe", "ZORV_ACP_SUBSCRIBE", "SUBSCRIBE", "mentions"),
    opt("kinds", "ZORV_ACP_KINDS", "KINDS", Kind::U32List),
    opt("channels", "ZORV_ACP_CHANNELS", "CHANNELS", Kind::TextList),
    opt("no-mention-filter", "ZORV_ACP_NO_MENTION_FILTER", "NO_MENTION_FILTER", Kind::Flag),
    with_default(opt("config", "ZORV_ACP_CONFIG", "CONFIG", Kind::Path), "./zorv-acp.toml"),
    enum_opt<DedupMode>("dedup", "ZORV_ACP_DEDUP", "DEDUP", "queue"),
    with_help(
        enum_opt<SessionPolicy>("session-policy", "ZORV_ACP_SESSION_POLICY", "SESSION_POLICY", "channel"),
        "How ACP provider sessions are scoped in channels. channel (default): one provider session per channel, "
        "shared by the main timeline and every thread (legacy behavior). thread: the channel main timeline "
        "shares one provider session and each canonical thread gets its own (`main-and-threads` is accepted as "
        "an alias). Direct messages stay conversation-scoped either way. Ships as `channel` so thread scoping "
        "can be canaried and rolled back without code changes"),
    with_help(opt("state-dir", "ZORV_ACP_STATE_DIR", "STATE_DIR", Kind::Path),
              "Directory for durable harness state. Under the `thread` session policy the harness keeps a "
              "per-agent, per-relay ledger of scope \u2192 provider-session ids here so it can resume those "
              "sessions (ACP `session/resume` or `session/load`) after a restart. Unset disables resume; sessions "
              "then restart from relay context"),
    with_help(enum_opt<MultipleEventHandling>("multiple-event-handling", "ZORV_ACP_MULTIPLE_EVENT_HANDLING",
                                              "MULTIPLE_EVENT_HANDLING", "steer"),
              "How to handle new @mentions while a turn is already in-flight. steer (default): cancel+re-prompt, "
              "framing the new mention as a message that arrived mid-task \u2014 the agent keeps working and "
              "weaves it in. queue: events wait until the current turn completes. interrupt: cancel+re-prompt "
              "framed as a supersede (new replaces old). owner-interrupt: interrupt only for the agent owner's "
              "mentions"),
    opt("no-ignore-self", "ZORV_ACP_NO_IGNORE_SELF", "NO_IGNORE_SELF", Kind::Flag),
    with_help(with_range(opt("context-message-limit", "ZORV_ACP_CONTEXT_MESSAGE_LIMIT", "CONTEXT_MESSAGE_LIMIT",
                             Kind::U32),
                         0, 100),
              "Maximum number of context messages to include for thread replies and DMs. Set to 0 to disable "
              "automatic context fetching. Max 100. Defaults to 12, or 4 in dispatcher mode (`--dispatcher`)"),
    with_help(opt("context-history", "ZORV_ACP_CONTEXT_HISTORY", "CONTEXT_HISTORY", Kind::Text),
              "How much history a fresh session reads on its first thread or main timeline turn: `recent` (the "
              "`--context-message-limit` window, the default) or a size budget, `small` / `medium` / `large` "
              "(about 8k / 20k / 50k tokens). Resumed sessions and dispatchers always use recent"),
    with_help(with_default(opt("max-turns-per-session", "ZORV_ACP_MAX_TURNS_PER_SESSION", "MAX_TURNS_PER_SESSION",
                               Kind::U32),
                           "0"),
              "Maximum turns per session before proactive rotation. 0 = disabled (rotate only on MaxTokens / "
              "MaxTurnRequests)"),

    with_help(opt("no-presence", "ZORV_ACP_NO_PRESENCE", "NO_PRESENCE", Kind::Flag),
              "Disable automatic presence (online/offline) status"),
    with_help(opt("no-typing", "ZORV_ACP_NO_TYPING", "NO_TYPING", Kind::Flag),
              "Disable typing indicators while agent is processing"),
    conflicting(with_help(with_default(opt("memory", "ZORV_ACP_MEMORY", "MEMORY", Kind::Flag), "true"),
                          "Enable NIP-AE agent core memory injection", kMemoryLongHelp),
                "no-memory"),
    conflicting(with_help(opt("no-memory", "ZORV_ACP_NO_MEMORY", "NO_MEMORY", Kind::Flag),
                          "Disable NIP-AE agent core memory injection",
                          "Disable NIP-AE agent core memory injection.\n\nMemory injection is on by default; set "
                          "this flag/env var to opt out."),
                "memory"),
    conflicting(with_help(opt("no-base-prompt", "ZORV_ACP_NO_BASE_PROMPT", "NO_BASE_PROMPT", Kind::Flag),
                          "Disable the `<base>` platform-context section prepended to every prompt. When set, "
                          "agents receive only the persona `<agent-instructions>` prompt with no Zorv orientation"),
                "base-prompt-file"),
    conflicting(with_help(opt("base-prompt-file", "ZORV_ACP_BASE_PROMPT_FILE", "BASE_PROMPT_FILE", Kind::Path),
                          "Path to a custom base prompt file. Overrides the compiled-in default. Mutually "
                          "exclusive with --no-base-prompt"),
                "no-base-prompt"),
    with_help(opt("no-code-work", "ZORV_ACP_NO_CODE_WORK", "NO_CODE_WORK", Kind::Flag),
              "Leave the engineering and repository guidance out of the base prompt, for agents that do not "
              "work on code. Off by default, so every agent gets that guidance unless its owner turns \"Code "
              "work\" off"),
    with_help(opt("model", "ZORV_ACP_MODEL", "MODEL", Kind::Text),
              "Desired LLM model ID. Applied to every new ACP session after creation. Use `zorv-acp models` to "
              "discover available model IDs"),
    with_help(opt("effort-level", "ZORV_ACP_EFFORT_LEVEL", "EFFORT_LEVEL", Kind::Text),
              "Persisted effort level value (e.g. \"high\", \"medium\", \"low\") to apply via "
              "`session/set_config_option` at the first session creation. The configId is resolved from the "
              "adapter's advertised `thought_level` capability \u2014 not hardcoded. Non-fatal: if the adapter "
              "does not advertise `thought_level`, the value is silently ignored and the persisted effort is not "
              "overwritten"),
    with_help(opt("session-title", "ZORV_ACP_SESSION_TITLE", "SESSION_TITLE", Kind::Text),
              "Title for the agent's ACP sessions, passed out-of-band in `session/new` `_meta`. Adapters that "
              "recognize it name the session after this value; others ignore it. Never enters the prompt"),
    with_help(enum_opt<PermissionMode>("permission-mode", "ZORV_ACP_PERMISSION_MODE", "PERMISSION_MODE",
                                       "bypass-permissions"),
              kPermissionHelp, kPermissionLongHelp),

    with_help(enum_opt<RespondToMode>("respond-to", "ZORV_ACP_RESPOND_TO", "RESPOND_TO", "owner-only"),
              "Inbound author gate: which authors' events the harness forwards. Modes: owner-only (default), "
              "allowlist, anyone, nobody"),
    with_help(opt("respond-to-allowlist", "ZORV_ACP_RESPOND_TO_ALLOWLIST", "RESPOND_TO_ALLOWLIST", Kind::TextList),
              "Comma-separated 64-char hex pubkeys for allowlist mode. Owner pubkey is always implicitly "
              "included"),
    with_help(opt("allowed-respond-to", "ZORV_ACP_ALLOWED_RESPOND_TO", "ALLOWED_RESPOND_TO", Kind::TextList),
              "Comma-separated list of allowed `--respond-to` modes. When set, the harness rejects startup if "
              "`--respond-to` is not in this list. Modes: owner-only, allowlist, anyone, nobody. Default: empty "
              "(all modes allowed \u2014 no restriction). Example: "
              "`ZORV_ACP_ALLOWED_RESPOND_TO=owner-only,allowlist`"),
    with_help(with_default(opt("dispatcher", "ZORV_ACP_DISPATCHER", "DISPATCHER", Kind::Flag), "false"),
              "Run as a channel dispatcher: subscribe to every non-DM channel without the mention filter, admit "
              "only human-authored requests (see `--dispatcher-config`), and use the short dispatcher base "
              "prompt"),
    with_help(with_default(opt("channel-roster", "ZORV_ACP_CHANNEL_ROSTER", "CHANNEL_ROSTER", Kind::Flag), "false"),
              "Inject the `<channel-roster>` standing section into new non-DM channel sessions without "
              "dispatcher mode (used by channel leads). Unlike a dispatcher, the session proceeds without a "
              "roster when the fetch fails"),
    with_help(opt("task-threads", "ZORV_ACP_TASK_THREADS", "TASK_THREADS", Kind::Text),
              "Situations in which the agent may open a task thread unasked, as a comma-separated list "
              "(`long_running`, `multi_step`, `parallel`, `side_discussion`, `delegation`). Empty keeps the "
              "ask-first rule. Applies under the thread session policy only"),
    with_help(opt("dispatcher-config", "ZORV_ACP_DISPATCHER_CONFIG", "DISPATCHER_CONFIG", Kind::Text),
              "Per-channel dispatcher policy as JSON: `{\"<channel_uuid>\": {\"humans\": [\"<hex>\", ...], "
              "\"ais\": [\"<hex>\", ...]}}`. Both arrays are optional. An empty or missing `humans` list admits "
              "the channel's kind-39001 owners/admins; `ais` lists agent pubkeys to admit"),

    with_help(opt("team-instructions", "ZORV_ACP_TEAM_INSTRUCTIONS", "TEAM_INSTRUCTIONS", Kind::Text),
              "Team-owned instructions layered after `<agent-instructions>` and before agent memory"),
    with_help(opt("no-goals", "ZORV_ACP_NO_GOALS", "NO_GOALS", Kind::Flag),
              "Kill switch for goal layers: no per-turn `<goal-context>` and no layer 0 goal sections. Without "
              "it, goal context is injected only in conversations that have a goal tree, so rooms without goals "
              "see the same prompt either way"),
    with_help(opt("agent-goal", "ZORV_ACP_AGENT_GOAL", "AGENT_GOAL", Kind::Text),
              "This agent's own layer 0 goal (private; set by its owner). Fixed for the life of the process; "
              "`--layer0-goals-file` takes precedence"),
    with_help(opt("owner-goal", "ZORV_ACP_OWNER_GOAL", "OWNER_GOAL", Kind::Text),
              "The owner's private layer 0 goal, shared only with the owner's agents and used only when this "
              "agent answers its owner alone"),
    with_help(opt("layer0-goals-file", "ZORV_ACP_LAYER0_GOALS_FILE", "LAYER0_GOALS_FILE", Kind::Path),
              "JSON file holding `{\"agent_goal\": \u2026, \"owner_goal\": \u2026}`, re-read every turn so goal "
              "edits reach live sessions without a restart. Written by Zorv Desktop; takes precedence over "
              "`--agent-goal` / `--owner-goal`"),
    with_help(opt("live-settings-file", "ZORV_ACP_LIVE_SETTINGS_FILE", "LIVE_SETTINGS_FILE", Kind::Path),
              "JSON file holding the agent's text settings (`system_prompt`, `team_instructions`, "
              "`task_threads`, `context_history`), re-read every turn so edits reach running sessions without a "
              "restart. Written by Zorv Desktop; its values replace the matching flags once it is read. A "
              "prompt given with `--system-prompt-file` stays fixed"),
    with_help(with_default(opt("relay-observer", "ZORV_ACP_RELAY_OBSERVER", "RELAY_OBSERVER", Kind::Flag), "false"),
              "Publish encrypted ACP observer frames over the relay"),
    with_help(with_default(opt("exit-after-inactivity", "ZORV_ACP_EXIT_AFTER_INACTIVITY", "EXIT_AFTER_INACTIVITY",
                               Kind::U64),
                           "0"),
              "Exit after this many seconds with no dispatched events and no turn in flight. 0 disables "
              "inactivity self-termination"),
    with_help(with_default(opt("lazy-pool", "ZORV_ACP_LAZY_POOL", "LAZY_POOL", Kind::Flag), "false"),
              "Connect and subscribe before starting the ACP/LLM subprocess pool"),
    with_help(with_default(opt("idle-pool-sleep", "ZORV_ACP_IDLE_POOL_SLEEP", "IDLE_POOL_SLEEP", Kind::U64), "0"),
              "Tear the woken pool back down to the lazy empty-slot state after this many seconds since the last "
              "channel dispatch or completion, or the last work an agent did on its own between turns, with no "
              "turn in flight and an empty queue. Heartbeat completion does not renew the interval. Each "
              "conversation that ran a turn since its last check is first asked whether background work is still "
              "running; any `BUSY` answer keeps the pool for another interval. Worker subprocesses are released "
              "until the next accepted event re-wakes. Requires `--lazy-pool`; ignored otherwise. 0 disables idle "
              "re-sleep"),
    with_help(opt("replay-floor", "ZORV_ACP_REPLAY_FLOOR", "REPLAY_FLOOR", Kind::U64),
              "Unix-seconds replay floor for the startup watermark. A publish-first mention send publishes the "
              "triggering message and then spawns this harness, passing the send timestamp here so the first REQ "
              "replays past that message however long the spawn takes. Floors older than 15 minutes are clamped "
              "to 15 minutes before startup; floors in the future are ignored (the watermark stays at startup "
              "time)"),
}};

// Marks an option as required. The two options built with it have no environment variable, so they
// can only be satisfied on the command line.
OptionSpec required(OptionSpec s) {
    s.required = true;
    return s;
}

// The value "-" is stored as plain text. parse accepts a lone "-" as the value after --task, even
// though other values starting with '-' are refused.
const OptionSpec kTaskOption =
    required(with_help(opt("task", "", "PATH|-", Kind::Text), "One versioned JSON task from a local file, or - for stdin"));
// Same name, variable and default as the service table's agent-command, but with help text. It is
// used only by the helper subcommands, which do not include the service table.
const OptionSpec kSpawnCommandOption =
    with_help(with_default(opt("agent-command", "ZORV_ACP_AGENT_COMMAND", "AGENT_COMMAND", Kind::Text), "wenlo"),
              "Agent binary to spawn (e.g. \"wenlo\", \"claude-agent-acp\", \"codex-acp\")");
const OptionSpec kSpawnArgsOption =
    with_help(with_default(opt("agent-args", "ZORV_ACP_AGENT_ARGS", "AGENT_ARGS", Kind::TextList), "acp"),
              "Arguments passed to the agent binary");
// No variable and no value name: --json can only come from the command line, and it reads false
// when absent.
const OptionSpec kJsonOption = with_help(opt("json", "", "", Kind::Flag), "Output structured JSON instead of human-readable text");
const OptionSpec kMethodIdOption =
    required(with_help(opt("method-id", "", "METHOD_ID", Kind::Text), "Adapter-advertised auth method id to invoke"));

// A command is a name, its texts and the ordered options it accepts. parse, render_help and Reader
// all walk this vector and index matches by position within it.
struct Command {
    std::string_view name;
    std::string_view about;
    std::string_view long_about;  // empty: `about` serves both
    std::string_view after_help;
    // Non-owning pointers to options with static storage, such as kServiceOptions entries and the
    // k*Option constants.
    std::vector<const OptionSpec*> options;
};

constexpr std::string_view kServiceAbout = "ACP harness that bridges Zorv events to AI agents";
constexpr std::string_view kServiceAfterHelp =
    "Commands: run (one local task), models, auth-methods, authenticate.\n"
    "Use zorv-acp <COMMAND> --help. With no command, start the conversational service.";
constexpr std::string_view kRunAfterHelp =
    "--task accepts a local file or - (stdin). URLs are not supported.\n"
    "Existing launch options are accepted; service-only options do not start service features.\n"
    "stdout: one version-1 JSON terminal record; stderr: diagnostics.\n"
    "Exit: 0 completed, 1 failed/cancelled, 2 invalid input/config, 124 deadline, 130 SIGINT, 143 SIGTERM.";
constexpr std::string_view kModelsLongAbout =
    "CLI args for `zorv-acp models` \u2014 query available models from an agent.\n\n"
    "This is a standalone `Parser` (not a subcommand variant) because the `models` path must bypass "
    "`Config::from_cli()` entirely \u2014 no relay, no private key, no harness setup.";

// Appends the whole service table after any options already pushed, then overwrites about,
// long_about and after_help. Callers that want different texts must set them after this call, as
// run_command does.
Command& define_service_options(Command& cmd) {
    for (const auto& o : kServiceOptions) cmd.options.push_back(&o);
    cmd.about = kServiceAbout;
    cmd.long_about = {};
    cmd.after_help = kServiceAfterHelp;
    return cmd;
}

Command service_command() {
    Command cmd;
    cmd.name = "zorv-acp";
    return define_service_options(cmd);
}

// --task is pushed before the service table, so it comes first in help and is the only option in
// the usage line. Example: "Usage: zorv-acp run [OPTIONS] --task <PATH|->".
Command run_command() {
    Command cmd;
    cmd.name = "zorv-acp run";
    cmd.options.push_back(&kTaskOption);
    define_service_options(cmd);
    cmd.about = "Run one local task in a fresh agent session, then exit";
    cmd.after_help = kRunAfterHelp;
    return cmd;
}

// The about text set here is a placeholder. Each helper command below sets its own about
// afterwards.
Command& define_agent_spawn_options(Command& cmd) {
    cmd.options.push_back(&kSpawnCommandOption);
    cmd.options.push_back(&kSpawnArgsOption);
    cmd.about = "Shared agent-spawn flags for lightweight local ACP helper subcommands";
    cmd.long_about = {};
    return cmd;
}

// The only helper with a long_about. Its --help therefore shows kModelsLongAbout, and
// has_long_texts makes the help line point to the other form.
Command models_command() {
    Command cmd;
    cmd.name = "zorv-acp models";
    define_agent_spawn_options(cmd);
    cmd.options.push_back(&kJsonOption);
    cmd.about = "Query available models from the configured agent";
    cmd.long_about = kModelsLongAbout;
    return cmd;
}

// No long_about is set, so -h and --help open with the same about text.
Command auth_methods_command() {
    Command cmd;
    cmd.name = "zorv-acp auth-methods";
    define_agent_spawn_options(cmd);
    cmd.options.push_back(&kJsonOption);
    cmd.about = "Query adapter-advertised ACP authentication methods";
    return cmd;
}

// --method-id is required, so running without it fails in parse before anything is read.
Command authenticate_command() {
    Command cmd;
    cmd.name = "zorv-acp authenticate";
    define_agent_spawn_options(cmd);
    cmd.options.push_back(&kMethodIdOption);
    cmd.about = "Start an adapter-owned ACP authentication flow";
    return cmd;
}

// ---- rendering ----------------------------------------------------------------------------------

bool is_flag(const OptionSpec& o) { return o.kind == Kind::Flag; }

// Example: "--agents <AGENTS>" for a value option, and "--no-typing" for a flag.
std::string option_display(const OptionSpec& o) {
    std::string s = "--" + std::string(o.name);
    if (!is_flag(o)) s += " <" + std::string(o.value_name) + ">";
    return s;
}

// Only required options are appended after "[OPTIONS]", each in option_display form.
std::string usage_line(const Command& cmd) {
    std::string s = "Usage: " + std::string(cmd.name) + " [OPTIONS]";
    for (const auto* o : cmd.options)
        if (o->required) s += " " + option_display(*o);
    return s;
}

// Every usage failure from parse and Reader::finish is worded through this function, so all of
// them end with the usage line and the hint to try --help.
std::string usage_error(const Command& cmd, std::string_view message) {
    std::string s = "error: ";
    s += message;
    s += "\n\n" + usage_line(cmd) + "\n\nFor more information, try '--help'.\n";
    return s;
}

// Decides how the final -h/--help line is worded. The command counts as having long texts if it
// has a long about, a visible option with long help, or an enum value with help. Hidden options
// are ignored.
bool has_long_texts(const Command& cmd) {
    if (!cmd.long_about.empty()) return true;
    for (const auto* o : cmd.options) {
        if (o->hidden) continue;
        if (!o->long_help.empty()) return true;
        if (o->enum_values)
            for (const auto& v : o->enum_values())
                if (!v.help.empty()) return true;
    }
    return false;
}

// Splits text on '\n' and indents every non-empty line. Empty lines get no trailing spaces. The
// output always ends in a newline. Example: "a\nb" becomes indent+"a\n"+indent+"b\n", while "a\n"
// also yields an extra blank line because the loop visits the empty piece after the final newline.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty()) out += indent;
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

// Reads the variable when help is rendered, so help shows the current environment. Examples:
// "[env: ZORV_ACP_AGENTS=4]", or "[env: ZORV_ACP_AGENTS=]" when unset. Non-UTF-8 values are shown
// lossily.
std::string env_display(const OptionSpec& o, const EnvLookup& env) {
    std::string s = "[env: " + std::string(o.env);
    if (o.show_env_value) {
        s += '=';
        if (auto v = env(std::string(o.env))) s += uni::to_utf8_lossy(*v);
    }
    s += ']';
    return s;
}

// Comma-separated names, leaving out hidden values. Used both in help tags and in invalid-value
// errors.
std::string possible_values_list(const OptionSpec& o) {
    std::string s;
    for (const auto& v : o.enum_values()) {
        if (v.hidden) continue;
        if (!s.empty()) s += ", ";
        s += v.name;
    }
    return s;
}

// Short form puts each option's help and its tags on one indented line. Long form prints the long
// help, a blank line, then each tag on its own line, optional per-value descriptions, and a blank
// line after every option. The env lookup is used only to show current variable values.
std::string render_help(const Command& cmd, bool long_form, const EnvLookup& env) {
    constexpr std::string_view kIndent = "          ";
    std::string out;
    // Long form prefers long_about and falls back to about when it is empty.
    out += long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    out += "\n\n" + usage_line(cmd) + "\n\nOptions:\n";
    const bool longs = has_long_texts(cmd);
    for (const auto* o : cmd.options) {
        if (o->hidden) continue;
        out += "      " + option_display(*o) + "\n";
        std::vector<std::string> tags;
        if (!o->env.empty()) tags.push_back(env_display(*o, env));
        if (o->has_default) tags.push_back("[default: " + std::string(o->default_value) + "]");
        bool value_helps = false;
        // True when any of the option's values, hidden ones included, has help. In long form the
        // described list below then replaces the one-line possible-values tag.
        if (o->enum_values)
            for (const auto& v : o->enum_values()) value_helps = value_helps || !v.help.empty();
        if (o->enum_values && !(long_form && value_helps))
            tags.push_back("[possible values: " + possible_values_list(*o) + "]");
        if (!long_form) {
            std::string line = std::string(o->help);
            // Tags are joined with single spaces. If the help is empty, the line starts directly
            // with the first tag.
            for (const auto& t : tags) line += (line.empty() ? "" : " ") + t;
            if (!line.empty()) append_indented(out, line, kIndent);
        } else {
            std::string_view text = o->long_help.empty() ? o->help : o->long_help;
            if (!text.empty()) {
                append_indented(out, text, kIndent);
                // A blank line separates the text from the tags only when both exist.
                if (!tags.empty()) out += '\n';
            }
            for (const auto& t : tags) append_indented(out, t, kIndent);
            if (o->enum_values && value_helps) {
                out += '\n';
                append_indented(out, "Possible values:", kIndent);
                for (const auto& v : o->enum_values()) {
                    if (v.hidden) continue;
                    std::string line = "- " + std::string(v.name);
                    if (!v.help.empty()) line += ": " + std::string(v.help);
                    append_indented(out, line, kIndent);
                }
            }
            out += '\n';
        }
    }
    // Wording example: "Print help (see more with '--help')" under -h when long texts exist, and
    // plain "Print help" when none do.
    out += "  -h, --help\n";
    if (!longs)
        append_indented(out, "Print help", kIndent);
    else
        append_indented(out, long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')",
                        kIndent);
    // after_help is printed as is, without indentation, after one blank line.
    if (!cmd.after_help.empty()) {
        out += '\n';
        out += cmd.after_help;
        out += '\n';
    }
    return out;
}

// ---- values -------------------------------------------------------------------------------------

template <class T>
std::expected<T, std::string> parse_decimal(std::string_view text, T lo, T hi, std::optional<T> type_max = std::nullopt) {
    // from_chars would also fail on empty input. Checking first gives this specific message
    // instead of the invalid-digit one.
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    T value{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // Base 10 only. A leading '+' is refused, and for unsigned T a leading '-' is refused as an
    // invalid digit, so "-5" for a U64 reports "invalid digit found in string".
    auto [ptr, ec] = std::from_chars(first, last, value, 10);
    // On overflow the sign picks the wording. Example: "-99999999999999999999" for an I64 reports
    // "too small".
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(std::string(text.front() == '-' ? "number too small to fit in target type"
                                                               : "number too large to fit in target type"));
    }
    // Rejects trailing junk: "12s" parses 12 but leaves ptr short of last.
    if (ec != std::errc{} || ptr != last) return std::unexpected("invalid digit found in string");
    // U32 values are parsed into uint64. This check reports overflow before the range check can.
    // Example: "5000000000" for --context-message-limit (range 0..=100) reads "number too large to
    // fit in target type" rather than a range message.
    if (type_max && value > *type_max) return std::unexpected("number too large to fit in target type");
    // Example: "--agents 40" yields "40 is not in 1..=32".
    if (value < lo || value > hi) {
        return std::unexpected(std::to_string(value) + " is not in " + std::to_string(lo) + "..=" + std::to_string(hi));
    }
    return value;
}

std::string invalid_value(const OptionSpec& o, std::string_view shown, std::string_view reason) {
    // Example: "invalid value 'x' for '--agents <AGENTS>': invalid digit found in string".
    std::string s = "invalid value '" + std::string(shown) + "' for '" + option_display(o) + "'";
    if (!reason.empty()) s += ": " + std::string(reason);
    return s;
}

// No trimming and no dropping of empty pieces. "" gives one empty piece, and "a,,b," gives "a",
// "", "b", "". In a U32List an empty piece fails as "cannot parse integer from empty string".
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
        auto comma = text.find(',', pos);
        if (comma == std::string_view::npos) {
            pieces.push_back(text.substr(pos));
            return pieces;
        }
        pieces.push_back(text.substr(pos, comma - pos));
        pos = comma + 1;
    }
}

// Gives the uint32 ceiling for the U32 kinds and none for the others. Paired with parse_decimal's
// type_max check, it keeps overflow distinct from range errors after with_range.
std::optional<std::uint64_t> type_max_of(const OptionSpec& o) {
    if (o.kind == Kind::U32 || o.kind == Kind::U32List) return std::numeric_limits<std::uint32_t>::max();
    return std::nullopt;
}

// Checks one raw value of an option and appends what it contributes (list pieces, or the value).
std::expected<void, std::string> accept_value(const OptionSpec& o, const std::string& raw,
                                              std::vector<std::string>& out) {
    // Paths are the operating system's bytes; every other value must be UTF-8.
    if (o.kind != Kind::Path && !uni::is_valid_utf8(raw)) {
        // The options whose variable value the help hides carry secrets: their value is not quoted either.
        std::string msg = invalid_value(o, o.show_env_value ? uni::to_utf8_lossy(raw) : "***",
                                        o.enum_values ? "" : "invalid UTF-8");
        // Enum errors carry no reason text, only the list of possible values on the next line.
        if (o.enum_values) msg += "\n  [possible values: " + possible_values_list(o) + "]";
        return std::unexpected(msg);
    }
    // Each case appends the original text rather than a parsed number. The reader converts again
    // later, relying on this check having already passed.
    switch (o.kind) {
        case Kind::Text:
        case Kind::Path:
            out.push_back(raw);
            return {};
        case Kind::Flag:
            // Command-line flags never reach this case because parse stores "true" directly. Only
            // environment values and defaults do, so ZORV_ACP_NO_TYPING=1 or =yes is rejected.
            if (raw != "true" && raw != "false") {
                std::string msg = invalid_value(o, raw, "");
                msg += "\n  [possible values: true, false]";
                return std::unexpected(msg);
            }
            out.push_back(raw);
            return {};
        case Kind::U32:
        case Kind::U64: {
            // U32 and U64 share this path. type_max_of supplies the uint32 ceiling for U32.
            auto v = parse_decimal<std::uint64_t>(raw, o.min, o.max, type_max_of(o));
            if (!v) return std::unexpected(invalid_value(o, raw, v.error()));
            out.push_back(raw);
            return {};
        }
        // No min or max from the spec applies. Any value in int64 range is accepted, negatives
        // included.
        case Kind::I64: {
            auto v = parse_decimal<std::int64_t>(raw, std::numeric_limits<std::int64_t>::min(),
                                                 std::numeric_limits<std::int64_t>::max());
            if (!v) return std::unexpected(invalid_value(o, raw, v.error()));
            out.push_back(raw);
            return {};
        }
        case Kind::TextList:
            // Pieces are not validated, and empty pieces are kept. Repeated options append, so
            // "--channels a,b --channels c" gives a, b, c.
            for (auto piece : split_commas(raw)) out.emplace_back(piece);
            return {};
        case Kind::U32List: {
            // Pieces are checked into a temporary first, so a bad piece appends nothing. "1,x,3"
            // leaves out unchanged and reports 'x'.
            std::vector<std::string> pieces;
            for (auto piece : split_commas(raw)) {
                auto v = parse_decimal<std::uint64_t>(piece, o.min, o.max, type_max_of(o));
                if (!v) return std::unexpected(invalid_value(o, piece, v.error()));
                pieces.emplace_back(piece);
            }
            out.insert(out.end(), pieces.begin(), pieces.end());
            return {};
        }
        case Kind::Enum:
            // A negative index from match_accepted_value means no accepted value matched the raw
            // text.
            if (match_accepted_value(o.enum_values(), raw, false) < 0) {
                std::string msg = invalid_value(o, raw, "");
                msg += "\n  [possible values: " + possible_values_list(o) + "]";
                return std::unexpected(msg);
            }
            out.push_back(raw);
            return {};
    }
    // Reached only for a Kind value outside the listed cases, and then nothing is appended.
    return {};
}

// ---- parsing ------------------------------------------------------------------------------------

struct Match {
    // Set once a value came from the command line or the environment. Defaults never set it; the
    // Reader supplies them instead.
    bool present = false;
    // True only when the environment fallback in parse filled the match.
    bool from_env = false;
    // Raw accepted texts. Lists accumulate pieces across repeats, while other kinds hold one
    // entry.
    std::vector<std::string> values;
    // Wipes every remaining value when a Match is destroyed, including values never moved out by
    // the Reader.
    ~Match() {
        for (auto& v : values) platform::wipe(v);  // values of secret options live here too
    }
    // Declaring the destructor removes the implicit move operations, so they are defaulted
    // explicitly. The declared move constructor also deletes copying, so a Match can only be
    // moved.
    Match() = default;
    Match(Match&&) = default;
    Match& operator=(Match&&) = default;
};

// matches runs parallel to cmd->options: matches[i] belongs to cmd->options[i]. cmd must outlive
// this object.
struct Parsed {
    const Command* cmd = nullptr;
    std::vector<Match> matches;

    // Linear search by option name. Returns null when the command has no such option, and the
    // first match when names repeat.
    Match* find(std::string_view name) {
        for (std::size_t i = 0; i < cmd->options.size(); ++i)
            if (cmd->options[i]->name == name) return &matches[i];
        return nullptr;
    }
};

// List kinds are the only ones parse lets appear more than once.
bool is_list(const OptionSpec& o) { return o.kind == Kind::TextList || o.kind == Kind::U32List; }

// Works in four phases: command-line tokens, then the environment fallback, then conflict checks,
// then required checks. Help requests return early as a Help error holding the rendered text.
// Every other failure is a Usage error built by usage_error.
std::expected<Parsed, CliError> parse(const Command& cmd, std::span<const std::string> args, const EnvLookup& env) {
    Parsed p;
    p.cmd = &cmd;
    // One Match per option, so indices from find_index address matches directly.
    p.matches.resize(cmd.options.size());
    auto fail = [&](std::string_view message) {
        return std::unexpected(CliError{CliError::Kind::Usage, usage_error(cmd, message)});
    };
    auto find_index = [&](std::string_view name) -> int {
        for (std::size_t i = 0; i < cmd.options.size(); ++i)
            if (cmd.options[i]->name == name) return static_cast<int>(i);
        return -1;
    };

    bool positional_only = false;
    // Starts at 1 because args[0] is the program name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& raw = args[i];
        // This command line takes no positional words. A bare word, "-" or "" fails here, as does
        // anything after "--", so "--" only turns the rest of the line into errors.
        if (positional_only || raw.size() < 2 || raw[0] != '-') {
            return fail("unexpected argument '" + uni::to_utf8_lossy(raw) + "' found");
        }
        if (raw == "--") {
            positional_only = true;
            continue;
        }
        // Help returns as soon as it is seen, so tokens after it are never checked. Tokens before
        // it have already been validated.
        if (raw == "-h") return std::unexpected(CliError{CliError::Kind::Help, render_help(cmd, false, env)});
        if (raw == "--help") return std::unexpected(CliError{CliError::Kind::Help, render_help(cmd, true, env)});
        // Single-dash options other than -h do not exist. Example: "-v" fails here.
        if (raw[1] != '-') return fail("unexpected argument '" + uni::to_utf8_lossy(raw) + "' found");

        std::string_view body = std::string_view(raw).substr(2);
        std::optional<std::string> attached;
        // Splits at the first '=' only. "--relay-url=a=b" gives the name relay-url and the value
        // "a=b".
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = std::string(body.substr(eq + 1));
            body = body.substr(0, eq);
        }
        // Unknown long names fail at once. The name is shown lossily if it is not UTF-8.
        const int idx = find_index(body);
        if (idx < 0) {
            std::string shown = "--" + uni::to_utf8_lossy(body);
            return fail("unexpected argument '" + shown + "' found");
        }
        const OptionSpec& o = *cmd.options[static_cast<std::size_t>(idx)];
        Match& m = p.matches[static_cast<std::size_t>(idx)];
        // A second occurrence of a non-list option fails. List options accumulate, so "--kinds 1,2
        // --kinds 3" yields 1, 2, 3.
        if (m.present && !is_list(o)) {
            return fail("the argument '" + option_display(o) + "' cannot be used multiple times");
        }
        // Flags take no value on the command line. Even "--no-typing=" with an empty value fails.
        // A flag can only be turned on here; "false" must come from the environment.
        if (is_flag(o)) {
            if (attached) {
                return fail("unexpected value '" + uni::to_utf8_lossy(*attached) + "' for '" + option_display(o) +
                            "' found; no more were expected");
            }
            m.present = true;
            // Flags skip accept_value. "true" is stored directly.
            m.values.assign(1, "true");
            continue;
        }
        // A value comes from "=value", or else from the next argument when that is empty, is
        // exactly "-", or does not start with '-'. So "--initial-message -5" fails and
        // "--initial-message=-5" works.
        std::string value;
        if (attached) {
            value = std::move(*attached);
            // The moved-from optional may still hold bytes, for example when a short string is
            // copied rather than moved.
            platform::wipe(*attached);  // what a short string's move leaves behind
        } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' || args[i + 1] == "-")) {
            // ++i consumes the value argument, so the outer loop does not treat it as an option.
            value = args[++i];
        } else {
            return fail("a value is required for '" + option_display(o) + "' but none was supplied");
        }
        // Appends to whatever the match already holds. A failing value leaves m.present unchanged,
        // but parse returns at once anyway.
        auto ok = accept_value(o, value, m.values);
        // The local copy is wiped whether or not it was accepted, since it may hold a secret.
        platform::wipe(value);
        if (!ok) return fail(ok.error());
        m.present = true;
    }

    // Environment fallback for everything the command line left out; an empty value counts as set.
    for (std::size_t i = 0; i < cmd.options.size(); ++i) {
        const OptionSpec& o = *cmd.options[i];
        Match& m = p.matches[i];
        // Options given on the command line, and options without a variable such as --task, --json
        // and --method-id, are skipped.
        if (m.present || o.env.empty()) continue;
        auto value = env(std::string(o.env));
        // Only an unset variable is skipped. An empty value counts as set: it becomes "" for Text,
        // and fails for numbers, flags and enums.
        if (!value) continue;
        auto ok = accept_value(o, *value, m.values);
        platform::wipe(*value);
        if (!ok) return fail(ok.error());
        // Environment values are validated like command-line ones. A bad ZORV_ACP_AGENTS=0 fails
        // startup with the same range message.
        m.present = true;
        m.from_env = true;
    }

    // Runs after the fallback, so the command line and the environment can conflict with each
    // other. Example: --system-prompt with ZORV_ACP_SYSTEM_PROMPT_FILE set fails. Defaults never
    // mark a match present, so memory's default of true does not clash with --no-memory.
    for (std::size_t i = 0; i < cmd.options.size(); ++i) {
        const OptionSpec& o = *cmd.options[i];
        if (!p.matches[i].present || o.conflicts_with.empty()) continue;
        // A conflicts_with name that is absent from this command is ignored rather than treated as
        // an error.
        const int other = find_index(o.conflicts_with);
        if (other >= 0 && p.matches[static_cast<std::size_t>(other)].present) {
            return fail("the argument '" + option_display(o) + "' cannot be used with '" +
                        option_display(*cmd.options[static_cast<std::size_t>(other)]) + "'");
        }
    }

    // All missing required options are reported together, each on its own indented line, unlike
    // Reader::finish, which names only the first.
    std::string missing;
    for (std::size_t i = 0; i < cmd.options.size(); ++i)
        if (cmd.options[i]->required && !p.matches[i].present) missing += "\n  " + option_display(*cmd.options[i]);
    if (!missing.empty()) return fail("the following required arguments were not provided:" + missing);
    return p;
}

// ---- reading ------------------------------------------------------------------------------------

struct Reader {
    // Borrows the parse result. Reads move values out of parsed.matches, so each option should be
    // read once.
    Parsed& parsed;
    std::string missing;  // the first field that had no value

    // Looks up the spec by name in the parsed command. Asking for a name the command does not
    // define aborts the process instead of returning.
    const OptionSpec& option_spec(std::string_view name) const {
        for (const auto* o : parsed.cmd->options)
            if (o->name == name) return *o;
        std::abort();  // a reader asked for an option its command does not define: a programming error
    }

    // The option's values: given, else the default split like a given value, else none.
    std::optional<std::vector<std::string>> values(std::string_view name) {
        // Moves the values out. A second read of the same name finds present=true with an empty
        // vector, which the opt_* readers then treat as no value.
        Match* m = parsed.find(name);
        if (m && m->present) return std::move(m->values);
        const OptionSpec& o = option_spec(name);
        // With neither a given value nor a default, the option reads as absent. The non-optional
        // readers then record it as missing.
        if (!o.has_default) return std::nullopt;
        std::vector<std::string> out;
        // The default goes through accept_value on every read. A default the kind rejects becomes
        // absent rather than an error.
        if (!accept_value(o, std::string(o.default_value), out)) return std::nullopt;
        return out;
    }

    // Turns an option name into the field name used in error text. Example: "max-turn-duration"
    // becomes "max_turn_duration".
    static std::string field_of(std::string_view name) {
        std::string f(name);
        for (auto& c : f)
            if (c == '-') c = '_';
        return f;
    }

    // Only the first missing field is kept, so later misses do not overwrite it.
    void note_missing(std::string_view name) {
        if (missing.empty()) missing = field_of(name);
    }

    // Takes the last value. For a list that is its last piece. An empty vector, which arises after
    // a second read, counts as absent.
    std::optional<std::string> opt_text(std::string_view name) {
        auto v = values(name);
        if (!v || v->empty()) return std::nullopt;
        return std::move(v->back());
    }
    // A missing value becomes "" and is recorded as missing. A present empty value does not count
    // as missing: mcp-command's default "" reads as "" without an error.
    std::string text(std::string_view name) {
        auto v = opt_text(name);
        if (!v) {
            note_missing(name);
            return {};
        }
        return std::move(*v);
    }
    // The last value moves into a SecretString. Every remaining piece, including the moved-from
    // last one, is wiped before the vector is destroyed.
    std::optional<platform::SecretString> opt_secret(std::string_view name) {
        auto v = values(name);
        if (!v || v->empty()) return std::nullopt;
        platform::SecretString secret(std::move(v->back()));
        for (auto& piece : *v) platform::wipe(piece);  // what a short string's move leaves behind
        return secret;
    }
    // No UTF-8 requirement applies here, since Path values skipped that check in accept_value.
    std::optional<std::filesystem::path> opt_path(std::string_view name) {
        auto v = opt_text(name);
        if (!v) return std::nullopt;
        return std::filesystem::path(std::move(*v));
    }
    // Reads through text, so an absent path is recorded as missing and comes back as an empty
    // path.
    std::filesystem::path path(std::string_view name) { return std::filesystem::path(text(name)); }

    template <class T>
    std::optional<T> opt_number(std::string_view name) {
        auto v = opt_text(name);
        if (!v) return std::nullopt;
        T out{};
        std::from_chars(v->data(), v->data() + v->size(), out, 10);  // checked when accepted
        return out;
    }
    template <class T>
    T number(std::string_view name) {
        auto v = opt_number<T>(name);
        if (!v) {
            note_missing(name);
            return T{};
        }
        return *v;
    }
    // True only when the last value is exactly "true". An absent flag with no default is false and
    // is not recorded as missing.
    bool flag(std::string_view name) {
        auto v = opt_text(name);
        if (!v) return false;  // a flag without option and variable is false
        return *v == "true";
    }
    // If the option is absent and has no default, it returns false without reading. Otherwise it
    // reads like flag. For memory the default "true" applies unless the command line or
    // environment says otherwise.
    bool required_flag(std::string_view name) {
        Match* m = parsed.find(name);
        const OptionSpec& o = option_spec(name);
        if ((!m || !m->present) && !o.has_default) return false;
        return flag(name);
    }
    template <class E>
    E enumeration(std::string_view name) {
        auto v = opt_text(name);
        if (!v) {
            note_missing(name);
            return E{};
        }
        return static_cast<E>(match_accepted_value(accepted_values<E>(), *v, false));
    }
    // Absent only when neither a value nor a default exists. A present empty list is returned as
    // an empty vector.
    std::optional<std::vector<std::string>> opt_list(std::string_view name) { return values(name); }
    // Like opt_list, but an absent list becomes an empty vector and is recorded as missing.
    std::vector<std::string> list(std::string_view name) {
        auto v = values(name);
        if (!v) {
            note_missing(name);
            return {};
        }
        return std::move(*v);
    }
    // Each piece was range-checked by accept_value, so the unchecked from_chars fits uint32.
    // Example: "1,30174" yields {1, 30174}.
    std::optional<std::vector<std::uint32_t>> opt_u32_list(std::string_view name) {
        auto v = values(name);
        if (!v) return std::nullopt;
        std::vector<std::uint32_t> out;
        for (const auto& s : *v) {
            std::uint32_t n = 0;
            std::from_chars(s.data(), s.data() + s.size(), n, 10);
            out.push_back(n);
        }
        return out;
    }

    // Reports only the first missing field, in snake_case. It takes a freshly built command only
    // to word the usage line.
    std::expected<void, CliError> finish(const Command& fresh) const {
        if (missing.empty()) return {};
        return std::unexpected(CliError{
            CliError::Kind::Usage, usage_error(fresh, "the following required argument was not provided: " + missing)});
    }
};

// Reads every service option once, in table order. Each option read through text, path, number,
// list or enumeration here has a default in the table. These reads therefore fall back to it, and
// missing can only be recorded if that default fails acceptance.
CliArgs read_service_options(Reader& r) {
    CliArgs a;
    a.relay_url = r.text("relay-url");
    a.private_key = r.opt_secret("private-key");
    a.bot_token = r.opt_secret("bot-token");
    a.bot_token_expires_at = r.opt_number<std::int64_t>("bot-token-expires-at");
    a.agent_owner = r.opt_text("agent-owner");
    a.agent_command = r.text("agent-command");
    a.agent_args = r.list("agent-args");
    a.mcp_command = r.text("mcp-command");
    a.idle_timeout = r.opt_number<std::uint64_t>("idle-timeout");
    a.max_turn_duration = r.number<std::uint64_t>("max-turn-duration");
    a.turn_timeout = r.opt_number<std::uint64_t>("turn-timeout");
    a.system_prompt = r.opt_text("system-prompt");
    a.system_prompt_file = r.opt_path("system-prompt-file");
    a.agents = r.number<std::uint32_t>("agents");
    a.heartbeat_interval = r.number<std::uint64_t>("heartbeat-interval");
    a.turn_liveness_secs = r.number<std::uint64_t>("turn-liveness-secs");
    a.heartbeat_prompt = r.opt_text("heartbeat-prompt");
    a.heartbeat_prompt_file = r.opt_path("heartbeat-prompt-file");
    a.initial_message = r.opt_text("initial-message");

    a.subscribe = r.enumeration<SubscribeMode>("subscribe");
    a.kinds = r.opt_u32_list("kinds");
    a.channels = r.opt_list("channels");
    a.no_mention_filter = r.flag("no-mention-filter");
    a.config = r.path("config");
    a.dedup = r.enumeration<DedupMode>("dedup");
    a.session_policy = r.enumeration<SessionPolicy>("session-policy");
    a.state_dir = r.opt_path("state-dir");
    a.multiple_event_handling = r.enumeration<MultipleEventHandling>("multiple-event-handling");
    a.no_ignore_self = r.flag("no-ignore-self");
    a.context_message_limit = r.opt_number<std::uint32_t>("context-message-limit");
    a.context_history = r.opt_text("context-history");
    a.max_turns_per_session = r.number<std::uint32_t>("max-turns-per-session");

    a.no_presence = r.flag("no-presence");
    a.no_typing = r.flag("no-typing");
    // Of the flags read here, only memory has a default of "true", so it reads true unless
    // ZORV_ACP_MEMORY=false. Its conflict with no-memory is enforced only when both are present.
    a.memory = r.required_flag("memory");
    a.no_memory = r.flag("no-memory");
    a.no_base_prompt = r.flag("no-base-prompt");
    a.base_prompt_file = r.opt_path("base-prompt-file");
    a.no_code_work = r.flag("no-code-work");
    a.model = r.opt_text("model");
    a.effort_level = r.opt_text("effort-level");
    a.session_title = r.opt_text("session-title");
    a.permission_mode = r.enumeration<PermissionMode>("permission-mode");

    a.respond_to = r.enumeration<RespondToMode>("respond-to");
    a.respond_to_allowlist = r.opt_list("respond-to-allowlist");
    a.allowed_respond_to = r.opt_list("allowed-respond-to");
    a.dispatcher = r.flag("dispatcher");
    a.channel_roster = r.flag("channel-roster");
    a.task_threads = r.opt_text("task-threads");
    a.dispatcher_config = r.opt_text("dispatcher-config");

    a.team_instructions = r.opt_text("team-instructions");
    a.no_goals = r.flag("no-goals");
    a.agent_goal = r.opt_text("agent-goal");
    a.owner_goal = r.opt_text("owner-goal");
    a.layer0_goals_file = r.opt_path("layer0-goals-file");
    a.live_settings_file = r.opt_path("live-settings-file");
    a.relay_observer = r.flag("relay-observer");
    a.exit_after_inactivity = r.number<std::uint64_t>("exit-after-inactivity");
    a.lazy_pool = r.flag("lazy-pool");
    a.idle_pool_sleep = r.number<std::uint64_t>("idle-pool-sleep");
    a.replay_floor = r.opt_number<std::uint64_t>("replay-floor");
    return a;
}

// Both options have defaults ("wenlo" and "acp"), so an empty command line still yields a spawn
// command and one argument.
AuthAgentArgs read_agent_spawn_args(Reader& r) {
    AuthAgentArgs a;
    a.agent_command = r.text("agent-command");
    a.agent_args = r.list("agent-args");
    return a;
}

// Builds the command, parses it, runs the reader and then checks for missing fields. build is
// called a second time only for the usage line in finish. cmd stays alive while the Reader runs
// because Parsed points into it.
template <class Record, class Build, class Read>
std::expected<Record, CliError> parse_and_read(Build build, std::span<const std::string> args, const EnvLookup& env,
                                               Read read) {
    const Command cmd = build();
    auto parsed = parse(cmd, args, env);
    // A Help result passes through here unchanged, like a usage error, carrying the rendered help
    // text.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    Reader reader{*parsed, std::string{}};
    Record rec = read(reader);
    if (auto ok = reader.finish(build()); !ok) return std::unexpected(std::move(ok.error()));
    return rec;
}

template <class T>
T or_exit(std::expected<T, CliError> r) {
    if (!r) exit_with(r.error());
    return std::move(*r);
}

}  // namespace

void exit_with(const CliError& error) {
    // Help text goes to stdout and usage errors to stderr. The exit status comes from
    // CliError::exit_code, and this function never returns.
    std::FILE* out = error.is_help() ? stdout : stderr;
    std::fwrite(error.text.data(), 1, error.text.size(), out);
    // Flushing before std::exit makes sure the text is written out before the process ends.
    std::fflush(out);
    std::exit(error.exit_code());
}

// The service command has no subcommand word. Callers pass the argv with the program name first.
std::expected<CliArgs, CliError> try_parse_cli_args(std::span<const std::string> args, const EnvLookup& env) {
    return parse_and_read<CliArgs>(service_command, args, env, [](Reader& r) { return read_service_options(r); });
}

std::expected<RunArgs, CliError> parse_run_args(std::span<const std::string> args, const EnvLookup& env) {
    return parse_and_read<RunArgs>(run_command, args, env, [](Reader& r) {
        RunArgs a;
        // Reads --task before the service options. If both were missing, task would be the field
        // reported, though task is also enforced as required in parse.
        a.task = r.text("task");
        a.launch = read_service_options(r);
        return a;
    });
}

// Only the spawn options and --json are accepted. Service options such as --relay-url fail as
// unexpected arguments.
std::expected<ModelsArgs, CliError> try_parse_models_args(std::span<const std::string> args, const EnvLookup& env) {
    return parse_and_read<ModelsArgs>(models_command, args, env, [](Reader& r) {
        ModelsArgs a;
        a.agent_spawn = read_agent_spawn_args(r);
        a.json = r.flag("json");
        return a;
    });
}

std::expected<AuthMethodsArgs, CliError> try_parse_auth_methods_args(std::span<const std::string> args,
                                                                     const EnvLookup& env) {
    return parse_and_read<AuthMethodsArgs>(auth_methods_command, args, env, [](Reader& r) {
        AuthMethodsArgs a;
        a.agent_spawn = read_agent_spawn_args(r);
        a.json = r.flag("json");
        return a;
    });
}

std::expected<AuthenticateArgs, CliError> try_parse_authenticate_args(std::span<const std::string> args,
                                                                      const EnvLookup& env) {
    return parse_and_read<AuthenticateArgs>(authenticate_command, args, env, [](Reader& r) {
        AuthenticateArgs a;
        a.agent_spawn = read_agent_spawn_args(r);
        // The value is present whenever parse succeeded, because --method-id is required and has
        // no default.
        a.method_id = r.text("method-id");
        return a;
    });
}

// Same as the try_ form, but reads the real process environment and exits on help or error.
CliArgs parse_cli_args(std::span<const std::string> args) { return or_exit(try_parse_cli_args(args, process_env())); }
ModelsArgs parse_models_args(std::span<const std::string> args) {
    return or_exit(try_parse_models_args(args, process_env()));
}
AuthMethodsArgs parse_auth_methods_args(std::span<const std::string> args) {
    return or_exit(try_parse_auth_methods_args(args, process_env()));
}
AuthenticateArgs parse_authenticate_args(std::span<const std::string> args) {
    return or_exit(try_parse_authenticate_args(args, process_env()));
}

// Zeroes the values of --private-key and --bot-token in the process's own argv, following the
// parser's value-taking rule so the same element is affected. Afterwards those values read as
// empty strings, so any later parse of this argv would see empty values.
void wipe_secret_arguments(int argc, char** argv) {
    constexpr std::array<std::string_view, 2> kSecret = {"--private-key", "--bot-token"};
    auto wipe_text = [](char* text) { ::explicit_bzero(text, std::strlen(text)); };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Mirrors the parser, which accepts no options after "--", so nothing beyond it is
        // touched.
        if (arg == "--") break;
        for (const auto name : kSecret) {
            // "--private-key=abc" zeroes only the bytes after '=', so the option name stays
            // readable.
            if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                wipe_text(argv[i] + name.size() + 1);
            } else if (arg == name && i + 1 < argc) {
                // The parser takes the next argument as the value unless it looks like an option.
                const std::string_view next = argv[i + 1];
                // A following "-x" is left alone, matching the parser, which would refuse it as a
                // value. ++i skips the wiped value so it is not scanned as an option.
                if (next.empty() || next[0] != '-' || next == "-") wipe_text(argv[++i]);
            }
        }
    }
}

// Checks only argv[1]. Example: {"zorv-acp", "models", "--json"} with word "models" is true, while
// an empty or one-element argv is false.
bool first_argument_is(std::span<const std::string> argv, std::string_view word) {
    return argv.size() >= 2 && argv[1] == word;
}

// Drops only index 1 and keeps the program name, so parse's loop, which starts at 1, still skips
// argv[0]. Example: {"zorv-acp", "run", "--task", "-"} becomes {"zorv-acp", "--task", "-"}.
std::vector<std::string> args_without_subcommand(std::span<const std::string> argv) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < argv.size(); ++i)
        if (i != 1) out.push_back(argv[i]);
    return out;
}

}  // namespace zorv::acp
