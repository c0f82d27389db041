// The process entry of the built harness: the program-name table, the word `run` only as the first
// argument, the exit codes of the service path (0, 1 with one "Error: " line, and 78 before 77 for
// the two flags), the default log filter and NO_COLOR.
#include "support/service_fixture.hpp"

#include <zorv/acp/lib.hpp>

#include <csignal>

namespace zorv::acp {
namespace {

using namespace testing;

std::size_t lines_starting(const std::string& text, std::string_view prefix) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) ++n;
    return n;
}

TEST(ProgramName, IsTheFileStemWithoutItsLastExtension) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/usr/lib/zorv/git-sign-nostr.exe", "git-sign-nostr"},
        {"git-sign-nostr.old.exe", "git-sign-nostr.old"},
        {"./zorv_acp", "zorv_acp"},
        {nullptr, std::nullopt},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(program_name(path), name) << (path ? path : "(none)");
}

TEST(ProcessEntry, TheProgramNamePicksAGitHelperBeforeAnything) {
    TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::string_view out;  // a line the standard output holds
        std::string_view err;  // the standard error's first line
    };
    constexpr std::string_view kSignUsage = "error: must specify either -bsau <key> (sign) or --verify <file> (verify)";
    const Case cases[] = {
        {"git-sign-nostr", {"run", "--help"}, 1, "", kSignUsage},
        {"git-sign-nostr.exe", {"run", "--help"}, 1, "", kSignUsage},
        // An empty request: the token helper declines, the Nostr helper answers its one empty line.
        {"git-credential-zorv", {"get"}, 0, "", ""},
        {"git-credential-nostr", {"get"}, 0, "\n", ""},
        // Not helpers: the `run` subcommand answers its help.
        {"Git-Sign-Nostr", {"run", "--help"}, 0, "Usage: zorv-acp run [OPTIONS] --task <PATH|->", ""},
        {"git-sign-nostr-2", {"run", "--help"}, 0, "Usage: zorv-acp run [OPTIONS] --task <PATH|->", ""},
        {"git-sign-nostr.old.exe", {"run", "--help"}, 0, "Usage: zorv-acp run [OPTIONS] --task <PATH|->", ""},
        // `run` that is not the first argument goes to the service's parser.
        {"zorv_acp", {"--agents", "1", "run"}, 2, "", "error: unexpected argument 'run' found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = ProcessDriver::program_link(kHarnessProgram, dir.path(), c.name);
        ProcessDriver harness(program, zorv::testing::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}}, c.args);
        auto outcome = harness.finish(std::chrono::seconds(60));
        EXPECT_EQ(outcome.exit_code, c.code);
        if (!c.out.empty()) EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
        else EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.err);
    }
}

TEST(ProcessEntry, AServiceErrorIsOneErrorLineAndOne) {
    ServiceRig rig;
    auto env = rig.process_env();
    env.erase("ZORV_PRIVATE_KEY");
    ProcessDriver harness(kHarnessProgram, env, rig.service_args());
    auto outcome = harness.finish(std::chrono::seconds(60));
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(lines_starting(outcome.err, "Error: "), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find("Error: configuration error: missing credentials"), std::string::npos) << outcome.err;
}

TEST(ProcessEntry, AnOrderlyStopIsZero) {
    ServiceRig rig;
    ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_LOG", "zorv_acp=debug"}}),
                          rig.service_args({"--lazy-pool"}));
    harness.signal_on_stderr("main loop running", SIGTERM);
    auto outcome = harness.finish(std::chrono::seconds(90));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("zorv-acp stopped"), std::string::npos) << outcome.err;
    EXPECT_EQ(lines_starting(outcome.err, "Error: "), 0u);
}

// The entry's rule for the two flags, in a child process that runs the service path with a bridge
// that sets them.
TEST(ProcessEntry, TheTokenFlagWinsOverTheDeviceFlag) {
    struct Case {
        bool token;
        bool device;
        bool fails;
        int code;
        std::string_view err;
    };
    const Case cases[] = {
        {false, false, false, 0, ""},
        {false, false, true, 1, "Error: the bridge failed\n"},
        {true, false, false, 78, ""},
        {false, true, false, 77, ""},
        {true, true, true, 78, ""},
        {false, true, true, 77, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code));
        ProcessDriver child([c] {
            run_service_entry({"zorv_acp"}, [c](std::vector<std::string>) -> asio::awaitable<pf::Result<void>> {
                if (c.token) {
                    // The stop signal registered, as a running service has it: the exit is asked for, not made.
                    auto [stop_tx, stop_rx] = ShutdownSignal::make(false);
                    register_exit_handle(stop_tx);
                    exit_for_token_reissue("the relay refused the token");
                }
                if (c.device) request_device_binding_exit();
                if (c.fails) co_return pf::fail("the bridge failed");
                co_return pf::Result<void>{};
            });
        });
        auto outcome = child.finish(std::chrono::seconds(60));
        EXPECT_EQ(outcome.exit_code, c.code);
        EXPECT_EQ(outcome.err, c.err);
    }
}

// Runs the service against the fake relay until its inactivity bound stops it from inside the loop:
// an orderly stop with nothing timed against start-up (a signal before the loop has started drops
// the loop without its stop records).
zorv::testing::Outcome run_to_stop(const ServiceRig& rig, Vars extra_env) {
    ProcessDriver harness(kHarnessProgram, rig.process_env(extra_env),
                          rig.service_args({"--lazy-pool", "--no-memory", "--exit-after-inactivity", "1"}));
    return harness.finish(std::chrono::seconds(90));
}

TEST(ProcessEntry, TheDefaultFilterPassesOnlyZorvAcpAtInfoAndAbove) {
    ServiceRig rig;
    struct Case {
        std::optional<std::string> filter;
        bool other_targets;
    };
    const Case cases[] = {{std::nullopt, false}, {"zorv_acp=loud,=,", false}, {"info", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.value_or("(unset)"));
        Vars env{{"NO_COLOR", "1"}};
        if (c.filter) env["ZORV_LOG"] = *c.filter;
        auto outcome = run_to_stop(rig, env);
        ASSERT_NE(outcome.err.find("zorv-acp stopped"), std::string::npos) << "exit " << outcome.exit_code << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(" INFO zorv_acp: zorv-acp starting: "), std::string::npos);
        // An info record of another target, written after start-up's presence, before the stop.
        EXPECT_EQ(outcome.err.find(" INFO engram::core: NIP-AE core memory injection disabled") != std::string::npos,
                  c.other_targets)
            << outcome.err;
        EXPECT_EQ(outcome.err.find("DEBUG"), std::string::npos);
    }
}

TEST(ProcessEntry, NoColorWithAValueTurnsColourOff) {
    ServiceRig rig;
    for (const auto& [value, coloured] : {std::pair<std::string, bool>{"", true}, {"1", false}}) {
        SCOPED_TRACE("NO_COLOR=" + value);
        auto outcome = run_to_stop(rig, {{"NO_COLOR", value}});
        EXPECT_NE(outcome.err.find("zorv-acp starting: "), std::string::npos);
        EXPECT_EQ(outcome.err.find("\x1b[") != std::string::npos, coloured);
    }
}

}  // namespace
}  // namespace zorv::acp
