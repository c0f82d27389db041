/*
 * Tests Config::from_cli end to end. Each case builds CliArgs through try_parse_cli_args with an
 * in-memory environment lookup. It then resolves them with an optional bot principal and a
 * ConfigContext that holds a fixed manual clock and an empty taken-goal environment. The tests
 * check the resulting Config fields, the formatted ConfigError text, and the Warn records caught
 * by a log CaptureSink. TempDir supplies real files for prompt, goal and settings inputs. Further
 * tests cover the bot token cell's generation check, the one-line config summary and its Info log
 * record, key errors that must not echo key material, and the error display texts.
 */
#include <zorv/acp/config/config.hpp>

#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace zorv::acp {
namespace {

namespace log = platform::log;
using Vars = std::map<std::string, std::string>;

// cli() injects kKey1 as the default private key. DefaultsAndDerivedValues checks that the
// identity built from it reports kPub1 as its public key hex.
constexpr const char* kKey1 = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kPub1 = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Each string is 64 hex characters, the shape that owner and allowlist pubkeys must have. kUuid is
// a well-formed channel id.
const std::string kOwnerA(64, 'a');
const std::string kOwnerB(64, 'b');
const std::string kUuid = "3f2b6c1e-8d4a-4e7b-9c2d-1a2b3c4d5e6f";

EnvLookup lookup_config(Vars vars) {
    // The lambda owns its own copy of the map, so the lookup stays valid after the caller's map is
    // gone. A missing name gives nullopt, while an empty value gives an empty string.
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

CliArgs cli(std::vector<std::string> args, Vars env = {}) {
    // The prefix test also matches the "--private-key=..." form. A variable set to a blank or
    // empty value still counts, so the missing-credentials cases can prevent the default key from
    // being injected.
    bool has_identity = env.contains("ZORV_PRIVATE_KEY") || env.contains("ZORV_BOT_TOKEN");
    for (const auto& a : args) has_identity = has_identity || a.starts_with("--private-key") || a.starts_with("--bot-token");
    if (!has_identity) env["ZORV_PRIVATE_KEY"] = kKey1;
    // argv[0] is prepended, so callers pass only the real arguments.
    args.insert(args.begin(), "zorv_acp");
    auto parsed = try_parse_cli_args(args, lookup_config(std::move(env)));
    // A parse failure is recorded as a test failure, and default CliArgs are returned so the
    // caller can still run.
    EXPECT_TRUE(parsed) << parsed.error().text;
    return parsed ? std::move(*parsed) : CliArgs{};
}

ConfigContext test_context() {
    // The clock is static so the stored pointer stays valid after the function returns. Every
    // context shares wall time 1,700,000,000 s, which TokenMode's default expiry is measured from.
    static platform::ManualClock clock(platform::ManualClock::wall_time_point(std::chrono::seconds(1'700'000'000)));
    ConfigContext c;
    c.clock = &clock;
    // Starting from an empty TakenGoalEnv, a test only sees the goal values it puts there itself.
    c.taken_goal_env = TakenGoalEnv{};
    return c;
}

std::vector<std::string> warnings(const log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
        if (r.level == log::Level::Warn) out.push_back(r.target + ": " + r.message);
    return out;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // The process id plus a per-process counter keep directories distinct, both across test
        // processes and across several TempDirs in one test.
        path = std::filesystem::temp_directory_path() /
               ("zorv-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::string write(const std::string& name, const std::string& content) const {
        // Binary mode writes bytes such as \xff unchanged. The temporary stream is closed at the
        // end of the statement, so the file is complete before its path is returned.
        std::ofstream(path / name, std::ios::binary) << content;
        return (path / name).string();
    }
};

struct Case_config {
    const char* label;
    std::vector<std::string> args;
    Vars env;
    std::string error;                  // the display text, or its start when it ends in "…"; empty: accepted
    std::vector<std::string> warnings;  // "target: message", in order
};

// W is the log target prefix carried by warnings from config resolution.
const std::string W = "zorv_acp::config: ";

// The file sizes straddle the base prompt limit: 1,048,577 bytes is one over 1 MiB and is
// rejected, while exactly 1,048,576 is accepted. The "missing" path is never created.
TEST(FromCli, ErrorsAndWarningsInOrder) {
    TempDir dir;
    const std::string bad_utf8 = dir.write("bad.txt", "ok\xff");
    const std::string big = dir.write("big.md", std::string(1'048'577, 'x'));
    const std::string exact = dir.write("exact.md", std::string(1'048'576, 'x'));
    const std::string missing = (dir.path / "missing.txt").string();

    // "token without principal" passes no principal, so the bot token wins and resolution then
    // fails. Heartbeat must be 0 or at least 10 and liveness 0 or at least 5, and heartbeat is
    // checked first (5 with 2 reports heartbeat). Values over 86400 are capped with a warning. An
    // idle timeout of 0 is raised to 1 and then fails against a max turn of 1, because idle must
    // be strictly less. Allowlist items are split on ',' without trimming, so " abc" and "" are
    // quoted verbatim. The default multiple-event handling is Steer, so "--dedup drop" alone is
    // refused.
    const Case_config cases[] = {
        {"defaults", {}, {}, "", {}},
        {"no credentials", {}, {{"ZORV_BOT_TOKEN", "  "}},
         "missing credentials: set ZORV_BOT_TOKEN (token mode) or ZORV_PRIVATE_KEY (key mode)", {}},
        {"blank key", {}, {{"ZORV_PRIVATE_KEY", " \t"}},
         "missing credentials: set ZORV_BOT_TOKEN (token mode) or ZORV_PRIVATE_KEY (key mode)", {}},
        {"bad key", {"--private-key", "nsec1qqqq"}, {}, "failed to parse nostr keys: …", {}},
        {"token without principal", {"--bot-token", "tok"}, {{"ZORV_PRIVATE_KEY", kKey1}},
         "token mode requires the principal resolved from GET /auth/me",
         {W + "both ZORV_BOT_TOKEN and ZORV_PRIVATE_KEY are set; using the bot token"}},
        {"system prompt file missing", {"--system-prompt-file", missing}, {},
         "failed to read file: No such file or directory (os error 2)", {}},
        {"system prompt not utf8", {"--system-prompt-file", bad_utf8}, {},
         "failed to read file: stream did not contain valid UTF-8", {}},
        {"system prompt is a directory", {"--system-prompt-file", dir.path.string()}, {}, "failed to read file: …", {}},
        {"heartbeat 9", {"--heartbeat-interval", "9"}, {},
         "config file error: heartbeat interval must be 0 (disabled) or \u226510 seconds", {}},
        {"heartbeat 10", {"--heartbeat-interval", "10"}, {}, "", {}},
        {"heartbeat 5 liveness 2", {"--heartbeat-interval", "5", "--turn-liveness-secs", "2"}, {},
         "config file error: heartbeat interval must be 0 (disabled) or \u226510 seconds", {}},
        {"liveness 4", {"--turn-liveness-secs", "4"}, {},
         "config file error: turn liveness interval must be 0 (disabled) or \u22655 seconds", {}},
        {"liveness 5 and 0", {"--turn-liveness-secs", "5"}, {}, "", {}},
        {"heartbeat file missing", {"--heartbeat-prompt-file", missing}, {}, "failed to read file: …", {}},
        {"base prompt over limit", {"--base-prompt-file", big}, {},
         "config file error: base prompt file " + big + " exceeds 1 MB limit (1048577 bytes)", {}},
        {"base prompt at limit", {"--base-prompt-file", exact}, {}, "", {}},
        {"base prompt not utf8", {"--base-prompt-file", bad_utf8}, {},
         "failed to read file: stream did not contain valid UTF-8", {}},
        {"dispatcher bad json", {"--dispatcher", "--dispatcher-config", "{nope"}, {},
         "config file error: invalid --dispatcher-config JSON: …", {}},
        {"dispatcher bad channel", {"--dispatcher", "--dispatcher-config", R"({"general":{}})"}, {},
         "config file error: invalid channel id in --dispatcher-config: 'general' (must be a UUID)", {}},
        {"dispatcher config ignored", {"--dispatcher-config", "{nope"}, {}, "",
         {W + "--dispatcher-config is ignored without --dispatcher"}},
        {"dispatcher with subscribe all", {"--dispatcher", "--subscribe", "all"}, {}, "",
         {W + "--dispatcher overrides channel subscriptions only in --subscribe=mentions mode; the configured "
              "subscribe mode keeps its own filters"}},
        {"config mode", {"--subscribe", "config", "--kinds", "9", "--channels", "nope," + kUuid + ",also-bad",
                         "--no-mention-filter"},
         {}, "",
         {W + "--kinds is ignored in config mode", W + "--channels is ignored in config mode",
          W + "--no-mention-filter is ignored in config mode",
          W + "--channels entry is not a valid UUID and will be ignored",
          W + "--channels entry is not a valid UUID and will be ignored"}},
        {"blank agent command", {"--agent-command", "   "}, {}, "config file error: agent_command must not be empty", {}},
        {"heartbeat cap", {"--heartbeat-interval", "90000", "--turn-liveness-secs", "90000"}, {}, "",
         {W + "heartbeat interval exceeds 24h \u2014 capping at 86400s",
          W + "turn liveness interval exceeds 24h \u2014 capping at 86400s"}},
        {"turn-timeout alone", {"--turn-timeout", "30"}, {}, "",
         {W + "--turn-timeout / ZORV_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / ZORV_ACP_IDLE_TIMEOUT "
              "instead"}},
        {"turn-timeout with idle", {"--turn-timeout", "30"}, {{"ZORV_ACP_IDLE_TIMEOUT", "40"}}, "",
         {W + "--turn-timeout / ZORV_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / "
              "ZORV_ACP_IDLE_TIMEOUT is also set"}},
        {"idle 0 against cap 1", {"--idle-timeout", "0", "--max-turn-duration", "1"}, {},
         "config file error: idle_timeout (1s) must be less than max_turn_duration (1s)",
         {W + "idle timeout of 0 is invalid \u2014 using 1s minimum"}},
        {"max turn 0", {"--max-turn-duration", "0", "--idle-timeout", "59"}, {}, "",
         {W + "max turn duration of 0 is invalid \u2014 using 60s minimum"}},
        {"max turn ceiling", {"--max-turn-duration", "604800"}, {}, "", {}},
        {"max turn over ceiling", {"--max-turn-duration", "604801"}, {},
         "config file error: max_turn_duration (604801s) exceeds ceiling (604800s / 7 days)", {}},
        {"idle equal to cap", {"--idle-timeout", "7200"}, {},
         "config file error: idle_timeout (7200s) must be less than max_turn_duration (7200s)", {}},
        {"allowlist ignored", {"--respond-to", "anyone", "--respond-to-allowlist", "zz"}, {}, "",
         {W + "--respond-to-allowlist is ignored when --respond-to is not 'allowlist'"}},
        {"allowlist missing", {"--respond-to", "allowlist"}, {},
         "config file error: --respond-to=allowlist requires --respond-to-allowlist with at least one pubkey", {}},
        {"allowlist bad key", {"--respond-to", "allowlist", "--respond-to-allowlist", kOwnerA + ", abc"}, {},
         "config file error: invalid pubkey in --respond-to-allowlist: ' abc' (must be exactly 64 hex characters)", {}},
        {"allowlist empty item", {"--respond-to", "allowlist", "--respond-to-allowlist", kOwnerA + ",,"}, {},
         "config file error: invalid pubkey in --respond-to-allowlist: '' (must be exactly 64 hex characters)", {}},
        {"allowed unknown", {"--allowed-respond-to", "owner-only, owner"}, {},
         "config file error: invalid value in ZORV_ACP_ALLOWED_RESPOND_TO: ' owner' (valid values: owner-only, "
         "allowlist, anyone, nobody)",
         {}},
        {"allowed not permitted", {"--allowed-respond-to", "owner-only, anyone", "--respond-to", "nobody"}, {},
         "config file error: respond_to 'nobody' is not permitted on this deployment "
         "(ZORV_ACP_ALLOWED_RESPOND_TO=owner-only, anyone)",
         {}},
        {"allowed permitted", {"--allowed-respond-to", "owner-only, anyone"}, {}, "", {}},
        {"allowed in capitals", {}, {{"ZORV_ACP_ALLOWED_RESPOND_TO", "OWNER-ONLY"}}, "", {}},
        {"steer with drop", {"--dedup", "drop"}, {},
         "config file error: --multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
         "DedupMode::Drop discards events during the cancel drain window, producing incomplete merged prompts.",
         {}},
        {"owner-interrupt with drop", {"--dedup", "drop", "--multiple-event-handling", "owner-interrupt"}, {},
         "config file error: --multiple-event-handling=steer …", {}},
        {"queue with drop", {"--dedup", "drop", "--multiple-event-handling", "queue"}, {}, "", {}},
        {"context history unknown", {"--context-history", " Huge "}, {}, "",
         {"zorv_acp::context_history: ignoring ZORV_ACP_CONTEXT_HISTORY: unknown context history: huge"}},
        {"task threads unknown", {"--task-threads", "multi step,parallel"}, {}, "",
         {"zorv_acp::task_threads: ignoring ZORV_ACP_TASK_THREADS entry: unknown task thread trigger: multi step"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        log::CaptureSink sink;
        // A new sink per case keeps earlier warnings out, and no principal is passed, so every
        // token-mode case here fails.
        auto config = Config::from_cli(cli(c.args, c.env), std::nullopt, test_context());
        if (c.error.empty()) {
            EXPECT_TRUE(config) << format_config_error(config.error());
        } else {
            ASSERT_FALSE(config);
            const std::string text = format_config_error(config.error());
            // "…" is three UTF-8 bytes, so size() - 3 strips it and the rest must match as a
            // prefix.
            if (c.error.ends_with("…"))
                EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
            else
                EXPECT_EQ(text, c.error);
        }
        // Warnings are checked in order even when resolution fails, since some cases warn before
        // their error.
        EXPECT_EQ(warnings(sink), c.warnings);
    }
}

TEST(FromCli, DefaultsAndDerivedValues) {
    log::CaptureSink sink;
    auto c = Config::from_cli(cli({}), std::nullopt, test_context());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->idle_timeout_secs, 1500u);
    EXPECT_EQ(c->max_turn_duration_secs, 7200u);
    EXPECT_EQ(c->context_message_limit, 12u);
    EXPECT_EQ(c->agent_args, std::vector<std::string>{"acp"});
    EXPECT_TRUE(c->respond_to_allowlist.empty());
    EXPECT_TRUE(c->dispatcher_policy.empty());
    EXPECT_TRUE(c->agent_env.empty());
    EXPECT_FALSE(c->codex_network_access);
    EXPECT_FALSE(c->base_prompt);
    EXPECT_FALSE(c->live_settings);
    ASSERT_TRUE(c->layer0_goals);
    // A goals object always exists, but with no goal sources its reload gives nullopt.
    EXPECT_EQ(c->layer0_goals->reload(), std::nullopt);
    EXPECT_TRUE(c->owner_goal_enabled && c->goals_enabled && c->memory && c->ignore_self && c->presence && c->typing &&
                c->code_work);
    EXPECT_EQ(bot_public_key_hex(c->identity), kPub1);
    // A plain default configuration logs nothing at any level.
    EXPECT_TRUE(sink.records().empty());

    // Dispatcher mode forces a context limit of 4 and Recent history even though "large" was asked
    // for. It also supplies kDispatcherBasePrompt. An explicit --context-message-limit still wins,
    // and --no-base-prompt removes the default prompt.
    auto d = Config::from_cli(cli({"--dispatcher", "--context-history", "large"}), std::nullopt, test_context());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->context_message_limit, 4u);
    EXPECT_EQ(d->context_history, ContextHistoryMode::Recent);
    EXPECT_EQ(d->base_prompt, std::string(kDispatcherBasePrompt));
    EXPECT_EQ(Config::from_cli(cli({"--dispatcher", "--context-message-limit", "20"}), std::nullopt, test_context())
                  ->context_message_limit,
              20u);
    EXPECT_FALSE(Config::from_cli(cli({"--dispatcher", "--no-base-prompt"}), std::nullopt, test_context())->base_prompt);

    // One call exercises several normalizations at once. The session title is collapsed, and blank
    // team instructions become absent. The owner is trimmed and lowercased, while
    // "--system-prompt=" gives an empty prompt instead of none. The agent command keeps its
    // spaces, and a heartbeat of 90000 is capped.
    auto e = Config::from_cli(cli({"--session-title", "  two   words\t", "--team-instructions", " \n ", "--no-memory",
                                   "--agent-owner", "  " + std::string(64, 'A') + " ", "--system-prompt=",
                                   "--agent-command", " codex-acp ", "--agent-args", "ACP", "--heartbeat-interval",
                                   "90000", "--context-history", "LARGE", "--task-threads",
                                   "delegation,long-running,LONG_RUNNING,, parallel"}),
                              std::nullopt, test_context());
    ASSERT_TRUE(e) << format_config_error(e.error());
    EXPECT_EQ(e->session_title, "two words");
    EXPECT_FALSE(e->team_instructions);
    EXPECT_FALSE(e->memory);
    EXPECT_EQ(e->agent_owner, std::string(64, 'a'));
    EXPECT_EQ(e->system_prompt, "");
    EXPECT_EQ(e->agent_command, " codex-acp ");
    EXPECT_TRUE(e->agent_args.empty());
    EXPECT_EQ(e->heartbeat_interval_secs, 86400u);
    EXPECT_EQ(e->context_history, ContextHistoryMode::Large);
    // The triggers are matched case-insensitively with '_' equal to '-'. Duplicates and empty
    // items are dropped, and the result comes out in this fixed order rather than input order.
    EXPECT_EQ(e->task_threads, (std::vector<TaskThreadSituation>{TaskThreadSituation::LongRunning,
                                                                  TaskThreadSituation::Parallel,
                                                                  TaskThreadSituation::Delegation}));
    EXPECT_TRUE(e->codex_network_access);
    ASSERT_EQ(e->agent_env.size(), 1u);
    EXPECT_EQ(e->agent_env[0].first, "CODEX_CONFIG");
    EXPECT_EQ(e->agent_env[0].second, R"({"sandbox_workspace_write":{"network_access":true}})");
    // 51 is the exact byte length of the JSON literal, so no trailing whitespace or newline is
    // allowed.
    EXPECT_EQ(e->agent_env[0].second.size(), 51u);

    auto f = Config::from_cli(cli({"--session-title", " \t "}), std::nullopt, test_context());
    EXPECT_FALSE(f->session_title);
}

BotPrincipal principal(std::optional<std::string> owner) {
    BotPrincipal p;
    // Filling all 32 bytes with 0xab makes the principal's hex "ab" repeated 32 times, which
    // principal_hex builds.
    p.principal_id.fill(0xab);
    p.owner = std::move(owner);
    return p;
}

std::string principal_hex() {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
}

TEST(FromCli, TokenMode) {
    {
        log::CaptureSink sink;
        // The trailing newline is trimmed from the token. Its expiry defaults to the clock's
        // 1,700,000,000 plus 3600. The public key comes from the principal, and the owner comes
        // from the server. Even an empty ZORV_PRIVATE_KEY counts as set for the both-credentials
        // warning.
        auto c = Config::from_cli(cli({"--bot-token", "tok\n"}, {{"ZORV_PRIVATE_KEY", ""}}), principal(kOwnerA),
                                  test_context());
        ASSERT_TRUE(c) << format_config_error(c.error());
        ASSERT_TRUE(is_token_mode(c->identity));
        const auto snap = std::get<TokenIdentity>(c->identity).cell->snapshot();
        EXPECT_EQ(snap.token.expose(), "tok");
        EXPECT_EQ(snap.expires_at, 1'700'000'000 + 3600);
        EXPECT_EQ(bot_public_key_hex(c->identity), principal_hex());
        EXPECT_EQ(c->agent_owner, kOwnerA);
        EXPECT_EQ(warnings(sink), std::vector<std::string>{W + "both ZORV_BOT_TOKEN and ZORV_PRIVATE_KEY are set; using the bot token"});
    }
    {
        log::CaptureSink sink;
        // The server owner overrides a different --agent-owner, with a warning. An explicit
        // negative expiry is stored as given.
        auto c = Config::from_cli(cli({"--bot-token", "tok", "--agent-owner", kOwnerB, "--bot-token-expires-at=-5"}),
                                  principal(kOwnerA), test_context());
        ASSERT_TRUE(c);
        EXPECT_EQ(c->agent_owner, kOwnerA);
        EXPECT_EQ(std::get<TokenIdentity>(c->identity).cell->snapshot().expires_at, -5);
        EXPECT_EQ(warnings(sink),
                  std::vector<std::string>{W + "--agent-owner differs from the bot's server owner; using the server owner"});
    }
    {
        log::CaptureSink sink;
        std::string upper(64, 'A');
        // The comparison uses the normalized owner, so an uppercase copy of the server owner
        // raises no warning.
        auto c = Config::from_cli(cli({"--bot-token", "tok", "--agent-owner", upper}), principal(kOwnerA), test_context());
        ASSERT_TRUE(c);
        EXPECT_TRUE(warnings(sink).empty());
        // A principal with no owner leaves agent_owner absent.
        auto none = Config::from_cli(cli({"--bot-token", "tok"}), principal(std::nullopt), test_context());
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->agent_owner);
    }
    {
        log::CaptureSink sink;
        // A blank token falls back to key mode with no warning about both credentials.
        auto c = Config::from_cli(cli({"--bot-token", "   "}, {{"ZORV_PRIVATE_KEY", kKey1}}), principal(kOwnerA),
                                  test_context());
        ASSERT_TRUE(c);
        EXPECT_FALSE(is_token_mode(c->identity));
        EXPECT_FALSE(c->agent_owner);  // the principal is dropped unread in key mode
        EXPECT_TRUE(warnings(sink).empty());
    }
}

TEST(BotTokenCell, ReplacedOnlyFromTheGenerationItStartedFrom) {
    auto [cell, generation] = new_bot_token_cell(platform::SecretString(std::string("t0")), 10);
    // replace succeeds only when the generation passed in equals the current one. The first call
    // moves it from 0 to 1, so a second call that still passes 0 is refused and t1 with expiry 20
    // stays in place.
    EXPECT_TRUE(cell->replace(*generation, 0, platform::SecretString(std::string("t1")), 20));
    EXPECT_FALSE(cell->replace(*generation, 0, platform::SecretString(std::string("stale")), 30));
    const auto snap = cell->snapshot();
    EXPECT_EQ(snap.token.expose(), "t1");
    EXPECT_EQ(snap.expires_at, 20);
    EXPECT_EQ(generation->load(), 1u);
    // Normalization trims Unicode whitespace such as the non-breaking space, and lowercases the
    // rest.
    EXPECT_EQ(normalize_owner_pubkey("\u00a0 AbC \n"), "abc");
}

TEST(FromCli, GoalsAndLiveSettings) {
    TempDir dir;
    const std::string goals = dir.write("goals.json", R"({"agent_goal":" file goal ","owner_goal":"secret plan"})");
    const std::string live = dir.write("live.json", R"({"system_prompt":"from file","context_history":"small"})");
    ConfigContext ctx = test_context();
    // The taken environment supplies agent and owner goals, no goals file, and the live settings
    // path.
    ctx.taken_goal_env = TakenGoalEnv{"env agent goal", "env owner goal", std::nullopt, live};

    // With no goal flags, the goals from the taken environment appear in the reloaded text. The
    // live settings file from the taken environment provides the prompt and history.
    auto fixed = Config::from_cli(cli({}), std::nullopt, ctx);
    ASSERT_TRUE(fixed);
    auto text = fixed->layer0_goals->reload();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("env agent goal"), std::string::npos);
    EXPECT_NE(text->find("env owner goal"), std::string::npos);
    ASSERT_TRUE(fixed->live_settings);
    EXPECT_EQ(fixed->live_settings->current().system_prompt, "from file");
    EXPECT_EQ(fixed->live_settings->current().context_history, ContextHistoryMode::Small);

    // "--respond-to anyone" disables the owner goal, so its text is left out. The CLI agent goal
    // replaces the one from the environment.
    auto anyone = Config::from_cli(cli({"--respond-to", "anyone", "--agent-goal", "cli goal"}), std::nullopt, ctx);
    ASSERT_TRUE(anyone);
    EXPECT_FALSE(anyone->owner_goal_enabled);
    auto t2 = anyone->layer0_goals->reload();
    ASSERT_TRUE(t2);
    EXPECT_NE(t2->find("cli goal"), std::string::npos);
    EXPECT_EQ(t2->find("owner goal"), std::string::npos);

    // A goals file takes precedence over --agent-goal. The file's goal is trimmed and placed on
    // its own line before the closing tag.
    auto from_file = Config::from_cli(cli({"--layer0-goals-file", goals, "--agent-goal", "ignored"}), std::nullopt, ctx);
    ASSERT_TRUE(from_file);
    auto t3 = from_file->layer0_goals->reload();
    ASSERT_TRUE(t3);
    EXPECT_NE(t3->find("\nfile goal\n</agent-goal>"), std::string::npos);
    EXPECT_EQ(t3->find("ignored"), std::string::npos);

    // --no-goals turns every goal source off, even when a goals file is given.
    auto off = Config::from_cli(cli({"--no-goals", "--layer0-goals-file", goals}), std::nullopt, ctx);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->owner_goal_enabled);
    EXPECT_FALSE(off->goals_enabled);
    EXPECT_EQ(off->layer0_goals->mode(), Layer0Goals::Mode::Off);

    // A prompt from --system-prompt-file stays fixed against the live settings file.
    const std::string prompt = dir.write("prompt.txt", "pinned prompt");
    auto pinned = Config::from_cli(cli({"--system-prompt-file", prompt, "--live-settings-file", live}), std::nullopt, ctx);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->live_settings->current().system_prompt, "pinned prompt");
    // The live settings keep the path from --live-settings-file rather than the one from the taken
    // environment.
    EXPECT_EQ(pinned->live_settings->path(), live);
}

TEST(ConfigSummary, ExactLine) {
    auto c = Config::from_cli(cli({}), std::nullopt, test_context());
    ASSERT_TRUE(c);
    // With default values, every field prints in a fixed order. allowed_respond_to is absent
    // because it was not configured.
    EXPECT_EQ(config_summary(*c),
              std::string("relay=ws://localhost:3000 pubkey=") + kPub1 +
                  " agent_cmd=wenlo acp mcp_cmd= idle_timeout=1500s max_turn=7200s agents=1 heartbeat=0s "
                  "subscribe=Mentions dedup=Queue session_policy=channel meh=Steer ignore_self=true context_limit=12 "
                  "max_turns_per_session=0 presence=true typing=true memory=true model=(agent default) "
                  "permission_mode=bypassPermissions respond_to=owner-only");

    auto d = Config::from_cli(cli({"--agent-command", "other", "--agent-args=", "--respond-to", "allowlist",
                                   "--respond-to-allowlist", kOwnerA + "," + kOwnerB + "," + std::string(64, 'c'),
                                   "--allowed-respond-to", "owner-only,anyone,allowlist", "--permission-mode",
                                   "accept-edits", "--model", "m1", "--heartbeat-interval", "90000"}),
                              std::nullopt, test_context());
    ASSERT_TRUE(d) << format_config_error(d.error());
    const std::string s = config_summary(*d);
    // The empty --agent-args leaves two spaces between "other" and mcp_cmd, since the command and
    // arguments are joined by a space. accept-edits prints as acceptEdits.
    EXPECT_NE(s.find(" agent_cmd=other  mcp_cmd= "), std::string::npos) << s;
    EXPECT_NE(s.find(" heartbeat=86400s "), std::string::npos);
    EXPECT_NE(s.find(" model=m1 permission_mode=acceptEdits "), std::string::npos);
    // The allowlist prints its count, and the allowed values print sorted inside brackets.
    EXPECT_TRUE(s.ends_with(" respond_to=allowlist(3) allowed_respond_to=[allowlist,anyone,owner-only]")) << s;

    auto t = Config::from_cli(cli({"--bot-token", "very-secret-token"}), principal(kOwnerA), test_context());
    ASSERT_TRUE(t);
    const std::string ts = config_summary(*t);
    // The summary never shows the bot token, and the public key it shows is the principal's.
    EXPECT_EQ(ts.find("very-secret-token"), std::string::npos);
    EXPECT_NE(ts.find(" pubkey=" + principal_hex() + " "), std::string::npos);
}

TEST(FromCli, KeyErrorsQuoteNoKeyMaterial) {
    const std::string almost = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345678";  // 63 characters
    // Four malformed keys of different shapes are tried. No part of any of them may appear in the
    // error, which is checked through the substrings "abcdef" and "hello".
    for (const std::string& key : std::vector<std::string>{almost, "nsec1abcdefghijb", std::string(64, '0'), "hello1world"}) {
        SCOPED_TRACE(key);
        auto c = Config::from_cli(cli({"--private-key", key}), std::nullopt, test_context());
        ASSERT_FALSE(c);
        const std::string text = format_config_error(c.error());
        EXPECT_TRUE(text.starts_with("failed to parse nostr keys: ")) << text;
        EXPECT_EQ(text.find("abcdef"), std::string::npos) << text;
        EXPECT_EQ(text.find("hello"), std::string::npos) << text;
    }
}

TEST(ConfigSummary, LoggedAtInfoOnce) {
    auto c = Config::from_cli(cli({}), std::nullopt, test_context());
    ASSERT_TRUE(c);
    // The sink is created after from_cli, so only the summary call is captured, and exactly one
    // Info record with the "zorv_acp" target must match.
    log::CaptureSink sink;
    log_config_summary(*c);
    const auto records = sink.find("zorv_acp", "zorv-acp starting: " + config_summary(*c));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
}

TEST(ConfigError, DisplayTexts) {
    EXPECT_EQ(format_config_error(ConfigError::config_file("agent_command must not be empty")),
              "config file error: agent_command must not be empty");
    EXPECT_EQ(format_config_error(ConfigError::unresolved_principal()),
              "token mode requires the principal resolved from GET /auth/me");
    EXPECT_EQ(format_config_error(ConfigError::io("x")), "failed to read file: x");
    // diagnostic_name gives the enumerator's own name, not its display text.
    EXPECT_STREQ(diagnostic_name(ConfigErrorKind::MissingCredentials), "MissingCredentials");
}

}  // namespace
}  // namespace zorv::acp
