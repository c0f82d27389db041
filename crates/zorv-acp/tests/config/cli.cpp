/*
 * Exercises the command-line and environment parsing for the service and its subcommands by
 * feeding argument vectors and a fake environment into the parsers and checking either the parsed
 * fields or the error text. The helpers put a program name in front of the arguments and turn a
 * plain map into the EnvLookup the parsers take, so each test controls both sources without
 * touching the real process environment. Rejections come back as the error side of std::expected,
 * carrying text, a kind and an exit code. Help requests travel the same error path but report
 * is_help and exit code 0. The last tests cover routing on the first argument and wiping secret
 * values in place inside a raw argv.
 */
#include <zorv/acp/config/cli.hpp>

#include <gtest/gtest.h>

#include <map>

namespace zorv::acp {
namespace {

using Vars = std::map<std::string, std::string>;

// Captures the map by value, so the returned EnvLookup stays valid after the caller's map is gone.
// An absent name gives nullopt, while a name mapped to "" gives an empty string. This lets the
// cases tell an unset variable from one set to empty: ZORV_ACP_AGENTS set to "" is rejected rather
// than falling back to the default of 1.
EnvLookup lookup(const Vars& vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Puts a program name at index 0 because the parsers read the arguments after it. The usage text
// still says zorv-acp while argv[0] here is zorv_acp, as the case loop checks, so the printed name
// does not come from argv[0].
std::vector<std::string> argv_of(std::vector<std::string> args, std::string first = "zorv_acp") {
    args.insert(args.begin(), std::move(first));
    return args;
}

// Shorthand for the service parser; the environment defaults to empty, so only the given arguments
// count.
std::expected<CliArgs, CliError> parse(std::vector<std::string> args, const Vars& vars = {}) {
    const auto argv = argv_of(std::move(args));
    return try_parse_cli_args(argv, lookup(vars));
}

// With no arguments and no variables, the fields checked here hold their built-in defaults,
// optional fields are empty and boolean switches are off except memory.
TEST(ServiceOptions, DefaultsWithNothingGiven) {
    auto a = parse({});
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->relay_url, "ws://localhost:3000");
    EXPECT_FALSE(a->private_key);
    EXPECT_FALSE(a->bot_token);
    EXPECT_EQ(a->agent_command, "wenlo");
    EXPECT_EQ(a->agent_args, std::vector<std::string>{"acp"});
    EXPECT_EQ(a->mcp_command, "");
    EXPECT_EQ(a->agents, 1u);
    EXPECT_EQ(a->max_turn_duration, 7200u);
    EXPECT_EQ(a->heartbeat_interval, 0u);
    EXPECT_EQ(a->turn_liveness_secs, 10u);
    EXPECT_FALSE(a->idle_timeout);
    EXPECT_EQ(a->subscribe, SubscribeMode::Mentions);
    EXPECT_EQ(a->dedup, DedupMode::Queue);
    EXPECT_EQ(a->session_policy, SessionPolicy::Channel);
    EXPECT_EQ(a->multiple_event_handling, MultipleEventHandling::Steer);
    EXPECT_EQ(a->respond_to, RespondToMode::OwnerOnly);
    EXPECT_EQ(a->permission_mode, PermissionMode::BypassPermissions);
    EXPECT_EQ(a->max_turns_per_session, 0u);
    EXPECT_EQ(a->config, "./zorv-acp.toml");
    // memory is on by default; the opt-out is tracked separately in no_memory, which stays false
    // here.
    EXPECT_TRUE(a->memory);
    EXPECT_FALSE(a->no_memory || a->dispatcher || a->channel_roster || a->no_mention_filter || a->no_ignore_self);
    EXPECT_FALSE(a->kinds || a->channels || a->state_dir || a->context_message_limit || a->context_history ||
                 a->respond_to_allowlist || a->allowed_respond_to || a->dispatcher_config || a->replay_floor);
}

// Each case: arguments, environment, and either nothing (accepted) or a piece of the error text.
struct Case {
    // Used only in SCOPED_TRACE, so a failing expectation names the case it came from.
    const char* label;
    std::vector<std::string> args;
    Vars env;
    const char* error;  // nullptr: accepted
};

// A range error from the command line names the range (0 is not in 1..=32), but the same 0 from
// the environment gives the invalid value form. --bot-token-expires-at=-1 is accepted, while a
// separate -1 is read as another option, leaving the value missing. Boolean variables accept only
// lowercase true or false. A variable set to "" still conflicts with a command-line option. kinds
// accepts up to 4294967295, the largest 32-bit unsigned value. Invalid UTF-8 is echoed with
// U+FFFD, the replacement character, while path options accept such bytes.
const Case kCases[] = {
    {"agents 32", {"--agents", "32"}, {}, nullptr},
    {"agents 0", {"--agents", "0"}, {}, "0 is not in 1..=32"},
    {"agents 33", {"--agents=33"}, {}, "33 is not in 1..=32"},
    {"agents 0 from env", {}, {{"ZORV_ACP_AGENTS", "0"}}, "invalid value '0' for '--agents <AGENTS>'"},
    {"agents empty env", {}, {{"ZORV_ACP_AGENTS", ""}}, "invalid value '' for '--agents <AGENTS>'"},
    {"agents hex", {"--agents", "0x10"}, {}, "invalid digit"},
    {"agents blank", {"--agents", " 7"}, {}, "invalid digit"},
    {"agents plus", {"--agents", "+7"}, {}, "invalid digit"},
    {"heartbeat -1", {"--heartbeat-interval=-1"}, {}, "invalid value '-1' for '--heartbeat-interval"},
    {"u64 overflow", {"--idle-timeout=18446744073709551616"}, {}, "number too large"},
    {"expiry -1 attached", {"--bot-token-expires-at=-1"}, {}, nullptr},
    {"expiry -1 separate", {"--bot-token-expires-at", "-1"}, {}, "a value is required for '--bot-token-expires-at"},
    {"flag env 1", {}, {{"ZORV_ACP_DISPATCHER", "1"}}, "invalid value '1' for '--dispatcher'"},
    {"flag env TRUE", {}, {{"ZORV_ACP_DISPATCHER", "TRUE"}}, "[possible values: true, false]"},
    {"flag env yes", {}, {{"ZORV_ACP_DISPATCHER", "yes"}}, "invalid value 'yes'"},
    {"flag env empty", {}, {{"ZORV_ACP_LAZY_POOL", ""}}, "invalid value ''"},
    {"memory env 0", {}, {{"ZORV_ACP_MEMORY", "0"}}, "invalid value '0' for '--memory'"},
    {"repeated flag", {"--dispatcher", "--dispatcher"}, {}, "the argument '--dispatcher' cannot be used multiple times"},
    {"repeated value", {"--agents", "2", "--agents", "3"}, {}, "'--agents <AGENTS>' cannot be used multiple times"},
    {"flag with value", {"--dispatcher=true"}, {}, "unexpected value 'true' for '--dispatcher'"},
    {"kinds empty piece", {}, {{"ZORV_ACP_KINDS", "9,,40003"}}, "invalid value '' for '--kinds <KINDS>'"},
    {"kinds too big", {"--kinds", "4294967296"}, {}, "number too large"},
    {"kinds max", {"--kinds", "4294967295"}, {}, nullptr},
    {"agent-args hyphen value", {"--agent-args", "--verbose"}, {}, "a value is required for '--agent-args"},
    {"conflict prompt/env file", {"--system-prompt", "x"}, {{"ZORV_ACP_SYSTEM_PROMPT_FILE", "/p"}},
     "'--system-prompt <SYSTEM_PROMPT>' cannot be used with '--system-prompt-file <SYSTEM_PROMPT_FILE>'"},
    {"conflict with empty env", {"--system-prompt", "x"}, {{"ZORV_ACP_SYSTEM_PROMPT_FILE", ""}}, "cannot be used with"},
    {"conflict memory env", {"--no-memory"}, {{"ZORV_ACP_MEMORY", "true"}},
     "the argument '--memory' cannot be used with '--no-memory'"},
    {"conflict memory flags", {"--memory", "--no-memory"}, {}, "cannot be used with"},
    {"no-memory alone", {"--no-memory"}, {}, nullptr},
    {"conflict base prompt", {"--base-prompt-file", "f", "--no-base-prompt"}, {}, "cannot be used with"},
    {"no-base-prompt and no-code-work", {"--no-base-prompt", "--no-code-work"}, {}, nullptr},
    {"conflict heartbeat prompt", {"--heartbeat-prompt=a", "--heartbeat-prompt-file=b"}, {}, "cannot be used with"},
    {"dedup Queue", {"--dedup", "Queue"}, {}, "invalid value 'Queue' for '--dedup <DEDUP>'\n  [possible values: drop, queue]"},
    {"dedup QUEUE", {"--dedup", "QUEUE"}, {}, "[possible values: drop, queue]"},
    {"dedup empty", {"--dedup="}, {}, "invalid value '' for '--dedup <DEDUP>'"},
    {"permission acceptedits", {"--permission-mode", "acceptedits"}, {},
     "[possible values: default, auto, accept-edits, bypass-permissions, dont-ask, plan]\n"},
    {"session threads", {"--session-policy", "threads"}, {}, "[possible values: channel, thread]"},
    {"respond owner_only", {"--respond-to", "owner_only"}, {}, "[possible values: owner-only, allowlist, anyone, nobody]"},
    {"context limit 100", {"--context-message-limit", "100"}, {}, nullptr},
    {"context limit 0", {"--context-message-limit", "0"}, {}, nullptr},
    {"context limit 101", {"--context-message-limit", "101"}, {}, "101 is not in 0..=100"},
    {"version", {"--version"}, {}, "unexpected argument '--version' found"},
    {"short option", {"-v"}, {}, "unexpected argument '-v' found"},
    {"positional", {"models"}, {}, "unexpected argument 'models' found"},
    {"missing value at end", {"--model"}, {}, "a value is required for '--model <MODEL>' but none was supplied"},
    {"bad utf8 env", {}, {{"ZORV_ACP_DEDUP", "qu\xffue"}}, "invalid value 'qu\xEF\xBF\xBDue' for '--dedup <DEDUP>'"},
    {"bad utf8 arg", {"--model", "a\xc3"}, {}, "invalid value 'a\xEF\xBF\xBD' for '--model <MODEL>'"},
    {"bad utf8 path", {"--config", "/tmp/\xff"}, {{"ZORV_ACP_STATE_DIR", "\xfe"}}, nullptr},
};

// Each rejected case must carry the usage kind, exit code 2, the expected fragment, a leading
// "error: " and, after a blank line, the service usage line.
TEST(ServiceOptions, AcceptsOrRejectsWithItsMessage) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        auto a = parse(c.args, c.env);
        if (!c.error) {
            // gtest evaluates the streamed a.error() only when the expectation fails, so the error
            // is read only when a actually holds one.
            EXPECT_TRUE(a) << a.error().text;
            continue;
        }
        // ASSERT ends the whole test at the first wrongly accepted case, so the cases after it are
        // not reported.
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind, CliError::Kind::Usage);
        EXPECT_EQ(a.error().exit_code(), 2);
        EXPECT_NE(a.error().text.find(c.error), std::string::npos) << a.error().text;
        EXPECT_TRUE(a.error().text.starts_with("error: ")) << a.error().text;
        EXPECT_NE(a.error().text.find("\n\nUsage: zorv-acp [OPTIONS]\n"), std::string::npos) << a.error().text;
    }
}

// A secret that is not UTF-8 is refused without being quoted, from the command line or the variable.
TEST(ServiceOptions, SecretNotQuotedInErrors) {
    // Each case pairs a key or token that is not valid UTF-8, given as an argument or a variable,
    // with the option name the error must mention. Every value contains the word secret, so
    // finding that word in the error would mean the value was echoed.
    const struct {
        std::vector<std::string> args;
        Vars env;
        const char* option;
    } cases[] = {
        {{"--private-key=key-text-\xff-secret"}, {}, "'--private-key <PRIVATE_KEY>': invalid UTF-8"},
        {{"--bot-token", "tok-\xfe-secret"}, {}, "'--bot-token <BOT_TOKEN>': invalid UTF-8"},
        {{}, {{"ZORV_PRIVATE_KEY", "env-\xff-secret"}}, "'--private-key <PRIVATE_KEY>': invalid UTF-8"},
        {{}, {{"ZORV_BOT_TOKEN", "env-\xff-secret"}}, "'--bot-token <BOT_TOKEN>': invalid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        auto a = parse(c.args, c.env);
        ASSERT_FALSE(a);
        // The error names the option in its --private-key <PRIVATE_KEY> form even when the value
        // came from the environment variable.
        EXPECT_NE(a.error().text.find(c.option), std::string::npos) << a.error().text;
        EXPECT_EQ(a.error().text.find("secret"), std::string::npos) << a.error().text;
    }
}

TEST(ServiceOptions, ValuesFromCommandLineEnvironmentAndDefaults) {
    // Command line and environment are mixed here. --channels given twice with commas merges to a,
    // b, c. --system-prompt on the line beats ZORV_ACP_SYSTEM_PROMPT. 010 is read as decimal 10.
    // --turn-timeout is accepted although the help test checks that it is absent from both help
    // texts.
    auto a = parse({"--channels", "a,b", "--channels", "c", "--bot-token-expires-at=-1", "--system-prompt", "cli",
                    "--agents", "010", "--turn-timeout", "30"},
                   {{"ZORV_ACP_SYSTEM_PROMPT", "env"}, {"ZORV_ACP_MEMORY", "false"}, {"ZORV_ACP_KINDS", "9,40003"},
                    {"ZORV_ACP_DISPATCHER", "true"}, {"ZORV_ACP_RESPOND_TO_ALLOWLIST", "a,,b"},
                    {"ZORV_ACP_ALLOWED_RESPOND_TO", "OWNER-ONLY"}, {"ZORV_ACP_TASK_THREADS", "long_running,parallel"},
                    {"ZORV_PRIVATE_KEY", ""}, {"ZORV_ACP_PERMISSION_MODE", "dontAsk"},
                    {"ZORV_ACP_SESSION_POLICY", "main_and_threads"}});
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(*a->channels, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*a->bot_token_expires_at, -1);
    EXPECT_EQ(*a->system_prompt, "cli");
    EXPECT_EQ(a->agents, 10u);
    EXPECT_EQ(*a->turn_timeout, 30u);
    EXPECT_FALSE(a->idle_timeout);
    EXPECT_FALSE(a->memory);
    // Unlike 9,,40003, which the cases table rejects, 9,40003 splits cleanly into two 32-bit
    // kinds.
    EXPECT_EQ(*a->kinds, (std::vector<std::uint32_t>{9, 40003}));
    EXPECT_TRUE(a->dispatcher);
    // The allowlist keeps the empty piece between the two commas, giving three entries, whereas
    // kinds refuses an empty piece.
    EXPECT_EQ(*a->respond_to_allowlist, (std::vector<std::string>{"a", "", "b"}));
    // allowed_respond_to keeps the word as given, upper case included, without checking it against
    // the respond-to values.
    EXPECT_EQ(*a->allowed_respond_to, std::vector<std::string>{"OWNER-ONLY"});
    // task_threads is kept as one string; the comma is not split.
    EXPECT_EQ(*a->task_threads, "long_running,parallel");
    // A key variable set to "" yields a present but empty key, not an absent one.
    ASSERT_TRUE(a->private_key);
    EXPECT_TRUE(a->private_key->empty());
    // The environment accepts dontAsk and main_and_threads as spellings of DontAsk and Thread, the
    // same as from_text with false below.
    EXPECT_EQ(a->permission_mode, PermissionMode::DontAsk);
    EXPECT_EQ(a->session_policy, SessionPolicy::Thread);

    // With = attached, --agent-args takes --verbose as its value, whereas the separate form is
    // rejected in the cases table. The channels variable splits a,,b into three entries.
    auto b = parse({"--agent-args=--verbose", "--permission-mode", "dont-ask"}, {{"ZORV_ACP_CHANNELS", "a,,b"}});
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(b->agent_args, std::vector<std::string>{"--verbose"});
    EXPECT_EQ(b->channels->size(), 3u);
    EXPECT_EQ(b->permission_mode, PermissionMode::DontAsk);

    // Comma splitting of --agent-args is the same whether the value comes from the command line or
    // from ZORV_ACP_AGENT_ARGS.
    auto c = parse({"--agent-args", "acp,--verbose"});
    auto d = parse({}, {{"ZORV_ACP_AGENT_ARGS", "acp,--verbose"}});
    ASSERT_TRUE(c && d);
    EXPECT_EQ(c->agent_args, (std::vector<std::string>{"acp", "--verbose"}));
    EXPECT_EQ(d->agent_args, c->agent_args);
    // --no-memory alone leaves the memory field true; the opt-out is not folded into it.
    EXPECT_TRUE(parse({"--no-memory"})->memory);
}

// -h gives the short help and --help the long one. Both come back as an error whose is_help is
// true and whose exit code is 0.
TEST(ServiceHelp, ShortAndLongForms) {
    // A bad ZORV_ACP_DEDUP does not block help, and the help lists the agents variable with its
    // value 7 next to the default.
    auto s = parse({"-h"}, {{"ZORV_ACP_AGENTS", "7"}, {"ZORV_PRIVATE_KEY", "secret-key-text"},
                            {"ZORV_BOT_TOKEN", "secret-token-text"}, {"ZORV_ACP_DEDUP", "bogus"}});
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().is_help());
    EXPECT_EQ(s.error().exit_code(), 0);
    const std::string& h = s.error().text;
    EXPECT_TRUE(h.starts_with("ACP harness that bridges Zorv events to AI agents\n\nUsage: zorv-acp [OPTIONS]\n"));
    EXPECT_TRUE(h.ends_with("Commands: run (one local task), models, auth-methods, authenticate.\n"
                            "Use zorv-acp <COMMAND> --help. With no command, start the conversational service.\n"))
        << h;
    EXPECT_NE(h.find("[env: ZORV_ACP_AGENTS=7] [default: 1]"), std::string::npos);
    EXPECT_NE(h.find("[env: ZORV_ACP_MODEL=]"), std::string::npos);
    // Key and token variables are listed without their values, and the checks on the secret texts
    // below confirm that neither value appears.
    EXPECT_NE(h.find("[env: ZORV_PRIVATE_KEY]"), std::string::npos);
    EXPECT_NE(h.find("[env: ZORV_BOT_TOKEN]"), std::string::npos);
    EXPECT_NE(h.find("[env: ZORV_BOT_TOKEN_EXPIRES_AT]"), std::string::npos);
    EXPECT_EQ(h.find("secret-key-text"), std::string::npos);
    EXPECT_EQ(h.find("secret-token-text"), std::string::npos);
    // turn-timeout is missing from the help even though the parser accepts it.
    EXPECT_EQ(h.find("turn-timeout"), std::string::npos);
    // This sentence belongs only to the long description, so the short help must not contain it.
    EXPECT_EQ(h.find("Memory injection is on by default"), std::string::npos);
    EXPECT_NE(h.find("[possible values: default, auto, accept-edits, bypass-permissions, dont-ask, plan]"),
              std::string::npos);
    // Permission modes are listed in kebab form; the camelCase id used for the agent is not shown.
    EXPECT_EQ(h.find("acceptEdits"), std::string::npos);
    EXPECT_NE(h.find("--relay-url <RELAY_URL>"), std::string::npos);
    EXPECT_NE(h.find("[default: ws://localhost:3000]"), std::string::npos);

    auto l = parse({"--help"});
    ASSERT_FALSE(l);
    ASSERT_TRUE(l.error().is_help());
    const std::string& lh = l.error().text;
    EXPECT_NE(lh.find("Memory injection is on by default; set this flag/env var to opt out."), std::string::npos);
    EXPECT_NE(lh.find("Defaults to `bypassPermissions` which skips the per-tool-call permission flow."),
              std::string::npos);
    EXPECT_NE(lh.find("- owner-interrupt: Cancel the in-flight turn only when"), std::string::npos);
    // main-and-threads is not described as a choice, even though the environment accepts
    // main_and_threads.
    EXPECT_EQ(lh.find("main-and-threads:"), std::string::npos);
    EXPECT_EQ(lh.find("turn-timeout"), std::string::npos);
    EXPECT_TRUE(lh.ends_with("start the conversational service.\n"));

    // Help is answered where it stands: an error before it wins, one after it does not.
    EXPECT_TRUE(parse({"--help", "--bogus"}).error().is_help());
    EXPECT_FALSE(parse({"--bogus", "--help"}).error().is_help());
}

// The second argument of from_text decides case handling: true accepts Owner-Only, while false
// refuses it with "invalid variant: Owner-Only". A leading space is refused either way.
TEST(OptionWords, FromTextAndTextForms) {
    EXPECT_EQ(from_text<RespondToMode>("Owner-Only", true), RespondToMode::OwnerOnly);
    EXPECT_EQ(from_text<RespondToMode>("Owner-Only", false).error(), "invalid variant: Owner-Only");
    EXPECT_FALSE(from_text<RespondToMode>(" owner-only", true));
    EXPECT_FALSE(from_text<RespondToMode>(" owner-only", false));
    EXPECT_EQ(from_text<PermissionMode>("dontAsk", false), PermissionMode::DontAsk);
    EXPECT_EQ(from_text<SessionPolicy>("main_and_threads", false), SessionPolicy::Thread);

    // Each enum has several text forms. summary_text gives the variant name (OwnerInterrupt).
    // accepted_value_of and display_text give the kebab word used on the command line
    // (owner-interrupt). acp_mode_id gives the camelCase id, such as bypassPermissions.
    EXPECT_EQ(summary_text(MultipleEventHandling::OwnerInterrupt), "OwnerInterrupt");
    EXPECT_EQ(accepted_value_of(MultipleEventHandling::OwnerInterrupt).name, "owner-interrupt");
    EXPECT_EQ(display_text(RespondToMode::OwnerOnly), "owner-only");
    EXPECT_EQ(acp_mode_id(PermissionMode::DontAsk), "dontAsk");
    EXPECT_EQ(acp_mode_id(PermissionMode::BypassPermissions), "bypassPermissions");
    EXPECT_EQ(summary_text(SubscribeMode::Mentions), "Mentions");
    EXPECT_EQ(summary_text(DedupMode::Drop), "Drop");
    EXPECT_EQ(display_text(SessionPolicy::Thread), "thread");
}

// Subcommand parsers take an argv without the subcommand word, as args_without_subcommand
// produces, and share the service defaults for the agent command and its arguments.
TEST(Subcommands, AgentQueries) {
    auto m = try_parse_models_args(argv_of({"--json"}), lookup({}));
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->agent_spawn.agent_command, "wenlo");
    EXPECT_EQ(m->agent_spawn.agent_args, std::vector<std::string>{"acp"});
    EXPECT_TRUE(m->json);

    auto e = try_parse_models_args(argv_of({}),
                                   lookup({{"ZORV_ACP_AGENT_COMMAND", "codex-acp"}, {"ZORV_ACP_AGENT_ARGS", "acp,--stdio"}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->agent_spawn.agent_command, "codex-acp");
    EXPECT_EQ(e->agent_spawn.agent_args, (std::vector<std::string>{"acp", "--stdio"}));
    EXPECT_FALSE(e->json);

    // Repeated --agent-args accumulate: acp,--verbose followed by x gives three arguments.
    auto am = try_parse_auth_methods_args(argv_of({"--agent-args=acp,--verbose", "--agent-args=x"}), lookup({}));
    ASSERT_TRUE(am);
    EXPECT_EQ(am->agent_spawn.agent_args, (std::vector<std::string>{"acp", "--verbose", "x"}));

    auto au = try_parse_authenticate_args(argv_of({"--method-id", "oauth"}), lookup({}));
    ASSERT_TRUE(au);
    EXPECT_EQ(au->method_id, "oauth");

    // --method-id is required; without it, the usage error names the option and shows the
    // authenticate usage line.
    auto missing = try_parse_authenticate_args(argv_of({}), lookup({}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().exit_code(), 2);
    EXPECT_NE(missing.error().text.find("--method-id <METHOD_ID>"), std::string::npos);
    EXPECT_NE(missing.error().text.find("Usage: zorv-acp authenticate [OPTIONS] --method-id <METHOD_ID>"),
              std::string::npos);

    // models rejects a positional word, service-only options such as --agents or --relay-url, and
    // a repeated --json, each with exit code 2 and the models usage line.
    for (auto args : {std::vector<std::string>{"models"}, {"--agents", "2"}, {"--relay-url", "ws://x"}, {"--json", "--json"}}) {
        auto r = try_parse_models_args(argv_of(args), lookup({}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().exit_code(), 2);
        EXPECT_NE(r.error().text.find("Usage: zorv-acp models [OPTIONS]"), std::string::npos);
    }

    // The short help shows the agent command variable with its current value beside the default.
    auto mh = try_parse_models_args(argv_of({"-h"}), lookup({{"ZORV_ACP_AGENT_COMMAND", "codex-acp"}}));
    ASSERT_TRUE(!mh && mh.error().is_help());
    EXPECT_TRUE(mh.error().text.starts_with("Query available models from the configured agent\n"));
    EXPECT_NE(mh.error().text.find("[env: ZORV_ACP_AGENT_COMMAND=codex-acp] [default: wenlo]"), std::string::npos);
    EXPECT_NE(mh.error().text.find("Agent binary to spawn (e.g. \"wenlo\", \"claude-agent-acp\", \"codex-acp\")"),
              std::string::npos);
    // The long help opens with a longer description instead of the one-line summary that -h starts
    // with.
    auto ml = try_parse_models_args(argv_of({"--help"}), lookup({}));
    ASSERT_TRUE(!ml && ml.error().is_help());
    EXPECT_TRUE(ml.error().text.starts_with(
        "CLI args for `zorv-acp models` \u2014 query available models from an agent.\n\nThis is a standalone `Parser` "
        "(not a subcommand variant) because the `models` path must bypass `Config::from_cli()` entirely \u2014 no "
        "relay, no private key, no harness setup.\n"));
}

TEST(Subcommands, Run) {
    // Here the vector starts with run rather than a program name. A lone - is accepted as the task
    // value, and launch options such as --agents are accepted too.
    auto r = parse_run_args(std::vector<std::string>{"run", "--task", "-", "--agents", "2"}, lookup({}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->task, "-");
    EXPECT_EQ(r->launch.agents, 2u);
    EXPECT_EQ(r->launch.agent_args, std::vector<std::string>{"acp"});

    // Without --task the result is a usage error, not help, and it names the --task <PATH|->
    // option.
    auto none = parse_run_args(std::vector<std::string>{"run"}, lookup({}));
    ASSERT_FALSE(none);
    EXPECT_FALSE(none.error().is_help());
    EXPECT_NE(none.error().text.find("--task <PATH|->"), std::string::npos);

    auto help = parse_run_args(std::vector<std::string>{"run", "--help"}, lookup({}));
    ASSERT_TRUE(!help && help.error().is_help());
    EXPECT_TRUE(help.error().text.starts_with("Run one local task in a fresh agent session, then exit\n"));
    EXPECT_NE(help.error().text.find("Usage: zorv-acp run [OPTIONS] --task <PATH|->"), std::string::npos);
    EXPECT_TRUE(help.error().text.ends_with(
        "--task accepts a local file or - (stdin). URLs are not supported.\n"
        "Existing launch options are accepted; service-only options do not start service features.\n"
        "stdout: one version-1 JSON terminal record; stderr: diagnostics.\n"
        "Exit: 0 completed, 1 failed/cancelled, 2 invalid input/config, 124 deadline, 130 SIGINT, 143 SIGTERM.\n"));
    // The run help ends with its own notes and does not carry the service's list of commands.
    EXPECT_EQ(help.error().text.find("Commands: run"), std::string::npos);
}

// first_argument_is compares argv[1] exactly, so case matters, and it is false when only the
// program name is present. args_without_subcommand drops that element and keeps the rest in order.
TEST(Routing, FirstArgumentAndRest) {
    const std::vector<std::string> argv{"/bin/zorv_acp", "models", "--json"};
    EXPECT_TRUE(first_argument_is(argv, "models"));
    EXPECT_FALSE(first_argument_is(argv, "Models"));
    EXPECT_FALSE(first_argument_is(std::vector<std::string>{"/bin/zorv_acp"}, "run"));
    EXPECT_EQ(args_without_subcommand(argv), (std::vector<std::string>{"/bin/zorv_acp", "--json"}));
}

// The values the parser would take for the key or the token are zeroed where they lie; nothing else
// is touched. "" marks a wiped argument.
TEST(Routing, SecretValuesAreWipedInPlace) {
    using Args = std::vector<std::string>;
    struct Case {
        Args given, left;
    };
    // A value after --private-key or --bot-token is zeroed whether it is separate or follows =,
    // and a lone - counts as a value. A following option, anything after the -- terminator and a
    // longer name such as --private-keys are left alone.
    const Case cases[] = {
        {{"zorv_acp", "run", "--private-key", "abc", "--task", "t"}, {"zorv_acp", "run", "--private-key", "", "--task", "t"}},
        {{"zorv_acp", "--private-key=abc"}, {"zorv_acp", "--private-key="}},
        {{"zorv_acp", "--bot-token", "tok", "--relay-url", "u"}, {"zorv_acp", "--bot-token", "", "--relay-url", "u"}},
        {{"zorv_acp", "--private-key", "-"}, {"zorv_acp", "--private-key", ""}},
        {{"zorv_acp", "--private-key", "--task", "t"}, {"zorv_acp", "--private-key", "--task", "t"}},
        {{"zorv_acp", "--", "--private-key", "abc"}, {"zorv_acp", "--", "--private-key", "abc"}},
        {{"zorv_acp", "--private-keys=abc", "--task", "abc"}, {"zorv_acp", "--private-keys=abc", "--task", "abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given[1]);
        Args storage = c.given;
        std::vector<char*> argv;
        // The pointers go straight into the buffers owned by storage, so the wipe writes into
        // those strings while their sizes stay at the original lengths.
        for (auto& a : storage) argv.push_back(a.data());
        wipe_secret_arguments(static_cast<int>(argv.size()), argv.data());
        Args left;
        for (std::size_t i = 0; i < storage.size(); ++i) {
            // Building a string from char* stops at the first zero byte, so a wiped value reads as
            // shorter or empty.
            left.emplace_back(argv[i]);
            // Every byte of a wiped value is zero, not just its first.
            if (left.back().size() < c.given[i].size()) {
                // The search starts at the visible length and looks for any non-zero byte up to
                // the original length; for --private-key=abc it checks the three bytes after =.
                EXPECT_EQ(storage[i].find_first_not_of('\0', left.back().size()), std::string::npos);
            }
        }
        EXPECT_EQ(left, c.left);
    }
}

}  // namespace
}  // namespace zorv::acp
