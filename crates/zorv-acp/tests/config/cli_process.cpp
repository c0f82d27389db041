// The built zorv_acp program and the start-up environment steps, run as real child processes.
#include <zorv/acp/config/start_env.hpp>

#include <zorv/testing/process_driver.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace zorv::acp {
namespace {

using zorv::testing::Outcome;
using zorv::testing::ProcessDriver;

// The built program with exactly these arguments and this environment ("NAME=value", bytes as given).
Outcome run_program(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // Each entry is split at its first '='. An entry with no '=' becomes a variable with an empty
    // value, and a later entry with the same name overwrites an earlier one.
    zorv::testing::Env vars;
    for (const auto& entry : env) {
        const auto eq = entry.find('=');
        vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    // The binary path is fixed at build time through ZORV_BINARY_DIR. finish() yields the Outcome
    // whose exit_code, out and err the tests read.
    return ProcessDriver(ZORV_BINARY_DIR "/crates/zorv-acp/zorv_acp", vars, std::move(args)).finish();
}

// Both help flags must print the same opening and closing lines on stdout with nothing on stderr.
// The environment value must also show up as the source shown for --agents.
TEST(Program, HelpGoesToStdoutWithExitZero) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        auto o = run_program({flag}, {"ZORV_ACP_AGENTS=5"});
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_TRUE(o.err.empty()) << o.err;
        EXPECT_TRUE(o.out.starts_with("ACP harness that bridges Zorv events to AI agents\n"));
        EXPECT_NE(o.out.find("[env: ZORV_ACP_AGENTS=5]"), std::string::npos);
        EXPECT_TRUE(o.out.ends_with("With no command, start the conversational service.\n"));
        // This compares two booleans: the memory-injection paragraph must appear for --help and be
        // absent for -h, so -h is the short form.
        EXPECT_EQ(o.out.find("Memory injection is on by default;") != std::string::npos, std::string(flag) == "--help");
    }
}

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
};

// Every case must exit 2, leave stdout empty, and print both its own message and the usage line on
// stderr.
TEST(Program, UsageErrorsGoToStderrWithExitTwo) {
    // Environment values are validated like flags. Invalid UTF-8 in a variable, an option value or
    // a bare word is quoted with a replacement sequence instead of the raw byte. Subcommand names
    // are case-sensitive and must come first. "models" takes neither a second positional nor
    // service options, "authenticate" needs --method-id, and an empty ZORV_ACP_SYSTEM_PROMPT_FILE
    // still counts as given and conflicts with --system-prompt.
    const UsageCase cases[] = {
        {"version", {"--version"}, {}, "unexpected argument '--version' found"},
        {"agents env", {}, {"ZORV_ACP_AGENTS=0"}, "invalid value '0' for '--agents <AGENTS>'"},
        {"flag env", {}, {"ZORV_ACP_DISPATCHER=TRUE"}, "invalid value 'TRUE' for '--dispatcher'"},
        {"bad utf8 env", {}, {"ZORV_ACP_MODEL=a\xff"}, "invalid value 'a\xEF\xBF\xBD' for '--model <MODEL>'"},
        {"bad utf8 arg", {"--dedup", "\xfe"}, {}, "invalid value '\xEF\xBF\xBD' for '--dedup <DEDUP>'"},
        {"bad utf8 word", {"\xfe"}, {}, "unexpected argument '\xEF\xBF\xBD' found"},
        {"subcommand case", {"Models"}, {}, "unexpected argument 'Models' found"},
        {"subcommand later", {"--json", "models"}, {}, "unexpected argument '--json' found"},
        {"models twice", {"models", "models"}, {}, "Usage: zorv-acp models [OPTIONS]"},
        {"models service option", {"models", "--agents", "2"}, {}, "unexpected argument '--agents' found"},
        {"authenticate alone", {"authenticate"}, {}, "--method-id <METHOD_ID>"},
        {"conflict", {"--system-prompt", "x"}, {"ZORV_ACP_SYSTEM_PROMPT_FILE="}, "cannot be used with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto o = run_program(c.args, c.env);
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_TRUE(o.out.empty()) << o.out;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Usage: zorv-acp"), std::string::npos) << o.err;
    }
}

// Subcommands split their help the same way as the top level: "run --help" ends with the exit-code
// legend, while "models -h" gives the short about text and "models --help" the longer one.
TEST(Program, SubcommandHelp) {
    auto run = run_program({"run", "--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.ends_with("124 deadline, 130 SIGINT, 143 SIGTERM.\n")) << run.out;
    auto models = run_program({"models", "-h"});
    EXPECT_EQ(models.exit_code, 0);
    EXPECT_TRUE(models.out.starts_with("Query available models from the configured agent\n"));
    auto models_long = run_program({"models", "--help"});
    EXPECT_TRUE(models_long.out.starts_with("CLI args for `zorv-acp models`"));
}

// These failures come after parsing, so the exit code is not 2. With no variables at all,
// resolution reports missing credentials.
TEST(Program, ConfigurationErrorsAfterParsing) {
    auto o = run_program({}, {});
    EXPECT_NE(o.exit_code, 0);
    EXPECT_NE(o.err.find("missing credentials: set ZORV_BOT_TOKEN (token mode) or ZORV_PRIVATE_KEY (key mode)"),
              std::string::npos)
        << o.err;
    // The key comes in through its ZORV_ACP_ alias; parsing and resolving succeed, and the service
    // starts (to fail on its agent, which this environment cannot start).
    auto k = run_program({}, {"ZORV_ACP_PRIVATE_KEY=0000000000000000000000000000000000000000000000000000000000000001"});
    EXPECT_EQ(k.exit_code, 1);
    EXPECT_NE(k.err.find("zorv-acp starting: "), std::string::npos) << k.err;
    EXPECT_EQ(k.err.find("missing credentials"), std::string::npos) << k.err;
    // A malformed key is rejected while resolving, and the error must not quote the supplied key
    // text.
    auto bad = run_program({"--private-key", "nsec1notakey"});
    EXPECT_NE(bad.err.find("failed to parse nostr keys: "), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("nsec1notakey"), std::string::npos) << bad.err;
}

// The child sets its environment, runs the two start-up steps, prints what was kept, then
// becomes /usr/bin/env so the test sees exactly what a later child process would inherit.
Outcome env_after_start(const std::vector<std::pair<const char*, const char*>>& vars) {
    // The lambda runs in the child, so clearenv and setenv change only the child's environment and
    // leave the test runner's untouched.
    return ProcessDriver([&] {
        clearenv();
        for (const auto& [k, v] : vars) setenv(k, v, 1);
        apply_env_aliases();
        take_goal_env();
        // Each kept optional prints as "[value]", so an empty value shows as "[]" and an absent
        // one as "none". The two states can then be told apart in the output.
        const auto t = copy_taken_goal_env();
        auto show = [](const char* name, const std::optional<std::string>& v) {
            std::printf("kept %s=%s\n", name, v ? ("[" + *v + "]").c_str() : "none");
        };
        show("agent_goal", t.agent_goal);
        show("owner_goal", t.owner_goal);
        show("layer0_goals_file", t.layer0_goals_file);
        show("live_settings_file", t.live_settings_file);
        for (const auto& name : taken_goal_env_rejected()) std::printf("rejected %s\n", name.c_str());
        // Flushing is needed because execl replaces the process image and any buffered printf
        // output would be lost. The env output then follows on the same stdout.
        std::fflush(stdout);
        execl("/usr/bin/env", "env", static_cast<char*>(nullptr));
    }).finish();
}

// Matches a whole line. Prefixing a newline lets the first line match, and requiring the trailing
// newline stops "A=1" from matching a line "A=12".
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// ZORV_ACP_ aliases are copied to their unprefixed targets and also stay set under the alias. Goal
// and settings variables are kept in memory and removed from the environment. A value that is not
// valid UTF-8 is listed as rejected and kept as none.
TEST(StartEnv, AliasesAndTakenGoalVariables) {
    auto o = env_after_start({{"ZORV_ACP_PRIVATE_KEY", "k1"},
                              {"ZORV_ACP_API_TOKEN", "t1"},
                              {"ZORV_ACP_AGENT_GOAL", "ship it"},
                              {"ZORV_ACP_OWNER_GOAL", ""},
                              {"ZORV_ACP_LIVE_SETTINGS_FILE", "/tmp/live.json"},
                              {"ZORV_ACP_LAYER0_GOALS_FILE", "\xff"},
                              {"OTHER", "x"}});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(has_line(o.out, "ZORV_PRIVATE_KEY=k1")) << o.out;
    EXPECT_TRUE(has_line(o.out, "ZORV_ACP_PRIVATE_KEY=k1"));
    EXPECT_TRUE(has_line(o.out, "ZORV_API_TOKEN=t1"));
    EXPECT_TRUE(has_line(o.out, "OTHER=x"));
    EXPECT_TRUE(has_line(o.out, "kept agent_goal=[ship it]"));
    EXPECT_TRUE(has_line(o.out, "kept owner_goal=[]"));
    EXPECT_TRUE(has_line(o.out, "kept live_settings_file=[/tmp/live.json]"));
    EXPECT_TRUE(has_line(o.out, "kept layer0_goals_file=none"));
    EXPECT_TRUE(has_line(o.out, "rejected ZORV_ACP_LAYER0_GOALS_FILE"));
    // No goal or settings variable may reach a later child, whether it was kept or rejected.
    // Matching "\nNAME=" at a line start avoids hitting longer names that end the same way.
    for (const char* gone : {"ZORV_ACP_AGENT_GOAL=", "ZORV_ACP_OWNER_GOAL=", "ZORV_ACP_LIVE_SETTINGS_FILE=",
                             "ZORV_ACP_LAYER0_GOALS_FILE="})
        EXPECT_EQ(("\n" + o.out).find(std::string("\n") + gone), std::string::npos) << gone;
}

// An alias never overwrites a target that is already set, even one set to an empty string.
TEST(StartEnv, ExistingTargetsStay) {
    auto o = env_after_start({{"ZORV_ACP_PRIVATE_KEY", "k1"}, {"ZORV_PRIVATE_KEY", ""}, {"ZORV_API_TOKEN", "mine"},
                              {"ZORV_ACP_API_TOKEN", "theirs"}});
    EXPECT_TRUE(has_line(o.out, "ZORV_PRIVATE_KEY=")) << o.out;
    EXPECT_TRUE(has_line(o.out, "ZORV_API_TOKEN=mine"));
    // With no goal variables in the environment, nothing is kept.
    EXPECT_TRUE(has_line(o.out, "kept agent_goal=none"));

    // A target whose value is not valid UTF-8 is treated as unset, so the alias value replaces it.
    auto bad_target = env_after_start({{"ZORV_ACP_PRIVATE_KEY", "k2"}, {"ZORV_PRIVATE_KEY", "\xff"}});
    EXPECT_TRUE(has_line(bad_target.out, "ZORV_PRIVATE_KEY=k2")) << bad_target.out;
}

// Runs of whitespace collapse to one space and the ends are trimmed. Control characters are
// dropped without adding a space. A result with nothing left is nullopt, and the output is cut to
// 80 characters.
TEST(CollapseWhitespace, Cases) {
    EXPECT_EQ(collapse_whitespace("  Build\t bot\nagent  "), "Build bot agent");
    EXPECT_EQ(collapse_whitespace(" \t\n"), std::nullopt);
    EXPECT_EQ(collapse_whitespace("\x01\x02"), std::nullopt);
    // The literal is split so that the hex escape stops at \x07 instead of absorbing the following
    // 'b'.
    EXPECT_EQ(collapse_whitespace("a\x07" "b"), "ab");
    EXPECT_EQ(collapse_whitespace("x \x01y"), "x y");
    // This input is 84 characters. Cutting it at 80 would end on the space before "next", and that
    // trailing space does not survive, leaving 79 w's.
    EXPECT_EQ(collapse_whitespace(std::string(79, 'w') + " next"), std::string(79, 'w'));
    EXPECT_EQ(collapse_whitespace(std::string(200, 'z')), std::string(80, 'z'));
    // The é takes two bytes, yet the result is é plus 79 e's (80 characters, 81 bytes), so the
    // limit counts characters, not bytes.
    EXPECT_EQ(collapse_whitespace("\u00e9" + std::string(100, 'e')), "\u00e9" + std::string(79, 'e'));
}

}  // namespace
}  // namespace zorv::acp
