// The launch of an agent child: launch prefix, adapter kinds, the CODEX_CONFIG merge and the
// composed environment with its broker leases.
#include "support/run_fixture.hpp"

#include <zorv/acp/acp_client/agent_launch.hpp>

namespace zorv::acp {
namespace {

using namespace testing;

// Each case sets or leaves unset ZORV_ACP_LAUNCH_PREFIX and builds the command for program "wenlo"
// with argument "acp". The prefix is split on whitespace: its first word becomes the program, and
// its other words go before the agent's program and arguments. For example, "  firejail\t--quiet
// " gives program "firejail" and args {"--quiet","wenlo","acp"}, so tabs and outer blanks are
// dropped. A prefix that is set but holds no word is a Protocol error rather than a launch without
// a prefix.
TEST(AgentCommand, LaunchPrefixWordsGoFirst) {
    struct Case {
        // Optional because an unset variable and a set but empty one must behave differently: only
        // the first launches plainly.
        std::optional<std::string> prefix;
        std::string program;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "wenlo", {"acp"}, ""},
        {"env X=1", "env", {"X=1", "wenlo", "acp"}, ""},
        {"  firejail\t--quiet  ", "firejail", {"--quiet", "wenlo", "acp"}, ""},
        {"", "", {}, "ZORV_ACP_LAUNCH_PREFIX is set but empty; refusing to launch an uncontained worker"},
        {" \t ", "", {}, "ZORV_ACP_LAUNCH_PREFIX is set but empty; refusing to launch an uncontained worker"},
    };
    for (const auto& c : cases) {
        // The trace names each case by its prefix, or by "<unset>" when the prefix is absent.
        SCOPED_TRACE(c.prefix.value_or("<unset>"));
        Vars env;
        if (c.prefix) env["ZORV_ACP_LAUNCH_PREFIX"] = *c.prefix;
        auto cmd = build_agent_command("wenlo", {"acp"}, lookup(env));
        // An empty expected error marks a case that must build a command.
        if (!c.error.empty()) {
            ASSERT_FALSE(cmd);
            EXPECT_EQ(cmd.error().kind, AcpErrorKind::Protocol);
            EXPECT_EQ(cmd.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->program, c.program);
        EXPECT_EQ(cmd->args, c.args);
    }
}

// Traced cases: "/usr/bin/Codex.EXE" is still Codex, so the directory, the upper case and the
// ".EXE" suffix do not stop the match. "hermes-agent" gains an extra variable, but "hermesx" gains
// none. The skill arguments append "--" only when it is not already present, then "--skill" and
// the work directory joined with ".agents/skills".
TEST(AgentCommand, AdapterKindsAndPeltoArguments) {
    EXPECT_EQ(adapter_family("claudecode"), AdapterFamily::Claude);
    EXPECT_EQ(adapter_family("/usr/bin/Codex.EXE"), AdapterFamily::Codex);
    EXPECT_EQ(adapter_family("zorv-agent"), AdapterFamily::Other);
    EXPECT_EQ(adapter_family("wenlo"), AdapterFamily::Other);
    EXPECT_EQ(adapter_extra_env("hermes-agent"), (EnvList{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
    EXPECT_TRUE(adapter_extra_env("hermesx").empty());

    std::vector<std::string> args{"--model", "x"};
    // Worked case: {"--model","x"} has no "--" yet, so one is added before the skill flag.
    add_pelto_skill_args(args, "/work/dir");
    EXPECT_EQ(args, (std::vector<std::string>{"--model", "x", "--", "--skill", "/work/dir/.agents/skills"}));
    args = {"--", "y"};
    // Here the existing "--" is reused, so no second one appears.
    add_pelto_skill_args(args, "/w");
    EXPECT_EQ(args, (std::vector<std::string>{"--", "y", "--skill", "/w/.agents/skills"}));
}

// The merge folds the CODEX_CONFIG entries in order, then the parent value, key by key. Trace of
// case one: b goes 1→3 from the later entry, and c goes 2→9 from the parent, so the parent is
// applied last. Keys come out sorted. sandbox_workspace_write.network_access is forced to true,
// even over false, and its sibling keys are kept. Each error names its source: the first entry is
// the persona value, later entries are the generated value, and then comes the parent.
TEST(CodexConfig, MergesSortsAndExplains) {
    struct Case {
        std::vector<std::string> entries;
        std::optional<std::string> parent;
        std::string expected;  // the value, or the error text
        // Defaults to true, so the success cases leave it out.
        bool ok = true;
    };
    const Case cases[] = {
        {{R"({"a":{"b":1,"c":2}})", R"({"a":{"b":3}})"}, R"({"a":{"c":9}})",
         R"({"a":{"b":3,"c":9},"sandbox_workspace_write":{"network_access":true}})"},
        {{R"({"sandbox_workspace_write":{"x":1,"network_access":false},"z":0})"}, std::nullopt,
         R"({"sandbox_workspace_write":{"network_access":true,"x":1},"z":0})"},
        {{R"({"sandbox_workspace_write":3})"}, std::nullopt,
         "CODEX_CONFIG sandbox_workspace_write is not an object (got 3); cannot set network_access=true", false},
        {{R"({})"}, "[]", "CODEX_CONFIG in parent environment is valid JSON but not an object", false},
        {{R"({})"}, "{", "CODEX_CONFIG in parent environment is not valid JSON: ", false},
        {{"nope"}, std::nullopt, "CODEX_CONFIG persona value is not valid JSON: ", false},
        {{R"({})", "nope"}, std::nullopt, "CODEX_CONFIG generated value is not valid JSON: ", false},
        {{R"([1])"}, std::nullopt, "CODEX_CONFIG persona value is valid JSON but not an object", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // An unrelated entry comes first, so the merge has to pick the CODEX_CONFIG entries out by
        // name.
        EnvList entries{{"OTHER", "1"}};
        for (const auto& e : c.entries) entries.emplace_back("CODEX_CONFIG", e);
        auto merged = merge_codex_config(entries, c.parent, true);
        if (c.ok) {
            ASSERT_TRUE(merged) << merged.error().text;
            // A successful merge yields an optional string, so value_or("") turns a missing value
            // into a mismatch.
            EXPECT_EQ(merged->value_or(""), c.expected);
        } else {
            ASSERT_FALSE(merged);
            // Parse errors end with the JSON parser's own message, which the cases do not pin
            // down, so only the prefix is compared.
            EXPECT_TRUE(merged.error().text.starts_with(c.expected)) << merged.error().text;
        }
    }
    // With the merge switched off, it succeeds with no value even though both inputs are invalid:
    // nothing is parsed.
    auto off = merge_codex_config({{"CODEX_CONFIG", "nope"}}, "[]", false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
}

// compose_launch_env returns ops that are applied over the harness environment, plus optional
// token and device leases. The arguments traced here are the program, the launch entries, the
// CODEX_CONFIG merge flag, the environment lookup and the two brokers, where null means no broker.
TEST(LaunchEnvironment, ComposedOverTheHarnessEnvironment) {
    const Vars harness{{"HOME", "/home/h"},
                       {"SHARED", "inherited"},
                       {"PATH", "/usr/bin"},
                       {"GIT_AUTHOR_NAME", "Someone"},
                       {"GIT_CONFIG_PARAMETERS", "'x.y'='z'"},
                       {"NOSTR_PRIVATE_KEY", "k"},
                       {"ZORV_ACP_LAUNCH_PREFIX", "env X=1"},
                       {"ZORV_BOT_TOKEN", "t"},
                       {"ZORV_ACCESS_TOKEN", "t"},
                       {"ZORV_ACP_API_TOKEN", "t"},
                       {"ZORV_API_TOKEN", "t"},
                       {"ZORV_ACP_PRIVATE_KEY", "k"},
                       {"ZORV_TOKEN_BROKER_URL", "stale"},
                       {"ZORV_DEVICE_BROKER_SECRET", "stale"}};
    // SHARED collides with an inherited value, and PATH does too. The GIT_CONFIG_COUNT entry is
    // what makes the inherited git identity and config parameters go (see the no_git case below).
    const EnvList entries{{"SHARED", "from-launch"}, {"FRESH", "from-launch"}, {"GIT_CONFIG_COUNT", "0"},
                          {"PATH", "/helpers:/usr/bin"}, {"ZORV_PRIVATE_KEY", "hex"}};

    // Program "hermes" gets the hermes extra variable, while "wenlo" below does not.
    auto plain = compose_launch_env("hermes", entries, false, {}, lookup(harness), nullptr, nullptr);
    ASSERT_TRUE(plain);
    // Applying the ops over the harness gives the child's full environment, as a spawn would see
    // it.
    const Vars child = apply_env_ops(harness, plain->ops);
    // For SHARED the inherited value beats the launch entry, yet for PATH the launch entry wins.
    EXPECT_EQ(child.at("SHARED"), "inherited");
    EXPECT_EQ(child.at("FRESH"), "from-launch");
    EXPECT_EQ(child.at("PATH"), "/helpers:/usr/bin");
    EXPECT_EQ(child.at("HERMES_ACP_SKIP_CONFIGURED_MCP"), "1");
    EXPECT_EQ(child.at("ZORV_DISABLE_STORED_SESSION"), "1");
    EXPECT_EQ(child.at("ZORV_PRIVATE_KEY"), "hex");
    // Without a broker the key's alias stays inherited; the token names and their aliases never do.
    EXPECT_EQ(child.at("ZORV_ACP_PRIVATE_KEY"), "k");
    // These go even with no broker present, including the stale broker variables and the launch
    // prefix itself.
    for (const char* gone : {"GIT_AUTHOR_NAME", "GIT_CONFIG_PARAMETERS", "NOSTR_PRIVATE_KEY", "ZORV_ACP_LAUNCH_PREFIX",
                             "ZORV_BOT_TOKEN", "ZORV_ACCESS_TOKEN", "ZORV_ACP_API_TOKEN", "ZORV_API_TOKEN",
                             "ZORV_TOKEN_BROKER_URL", "ZORV_DEVICE_BROKER_SECRET"})
        EXPECT_FALSE(child.contains(gone)) << gone;
    EXPECT_FALSE(plain->token_lease);

    // The doubles count issued and live leases, and by default they accept.
    auto token = token_broker_double();
    auto device = device_broker_double();
    auto brokered = compose_launch_env("wenlo", entries, false, {}, lookup(harness), token.get(), device.get());
    ASSERT_TRUE(brokered);
    const Vars with_brokers = apply_env_ops(harness, brokered->ops);
    // With a broker the private key and its alias are both removed, and the broker variables
    // replace the stale inherited ones.
    EXPECT_FALSE(with_brokers.contains("ZORV_PRIVATE_KEY"));
    EXPECT_FALSE(with_brokers.contains("ZORV_ACP_PRIVATE_KEY"));
    EXPECT_FALSE(with_brokers.contains("HERMES_ACP_SKIP_CONFIGURED_MCP"));
    EXPECT_EQ(with_brokers.at("ZORV_TOKEN_BROKER_URL"), "http://127.0.0.1:4100");
    EXPECT_EQ(with_brokers.at("ZORV_TOKEN_BROKER_SECRET"), "secret-1");
    EXPECT_EQ(with_brokers.at("ZORV_DEVICE_BROKER_URL"), "http://127.0.0.1:4200");
    // Each compose holds one lease from each broker inside its result.
    EXPECT_EQ(token->live(), 1u);
    EXPECT_EQ(device->live(), 1u);
    // Resetting a lease releases it at once, so a secret lives exactly as long as the launch
    // result's lease.
    brokered->token_lease.reset();
    brokered->device_lease.reset();
    EXPECT_EQ(token->live(), 0u);
    EXPECT_EQ(device->live(), 0u);

    // Without a launch entry GIT_CONFIG_COUNT the inherited author stays.
    auto no_git = compose_launch_env("wenlo", {{"A", "1"}}, false, {}, lookup(harness), nullptr, nullptr);
    ASSERT_TRUE(no_git);
    // A single plain entry without GIT_CONFIG_COUNT leaves the inherited git identity in place.
    EXPECT_EQ(apply_env_ops(harness, no_git->ops).at("GIT_AUTHOR_NAME"), "Someone");
}

// With the merge on, the two CODEX_CONFIG entries and the parent's value are replaced by one
// merged value that overrides the inherited one. Trace: {"a":{"b":1}}, then
// {"sandbox_workspace_write":{}}, then the parent's {"a":{"c":9}} give a.b=1, a.c=9 and
// network_access=true.
TEST(LaunchEnvironment, CodexMergeReplacesTheEntriesAndReadsTheParent) {
    const Vars harness{{"CODEX_CONFIG", R"({"a":{"c":9}})"}};
    const EnvList entries{{"CODEX_CONFIG", R"({"a":{"b":1}})"}, {"CODEX_CONFIG", R"({"sandbox_workspace_write":{}})"}};
    auto merged = compose_launch_env("codex-acp", entries, true, {}, lookup(harness), nullptr, nullptr);
    ASSERT_TRUE(merged);
    EXPECT_EQ(apply_env_ops(harness, merged->ops).at("CODEX_CONFIG"),
              R"({"a":{"b":1,"c":9},"sandbox_workspace_write":{"network_access":true}})");
    // Switched off: an ordinary entry, and the inherited value wins.
    auto off = compose_launch_env("codex-acp", entries, false, {}, lookup(harness), nullptr, nullptr);
    ASSERT_TRUE(off);
    EXPECT_EQ(apply_env_ops(harness, off->ops).at("CODEX_CONFIG"), R"({"a":{"c":9}})");
    // The entries are valid here; the parent "[]" alone fails the compose, with the merge's own
    // error text.
    auto bad = compose_launch_env("codex-acp", entries, true, {}, lookup({{"CODEX_CONFIG", "[]"}}), nullptr, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "CODEX_CONFIG in parent environment is valid JSON but not an object");
}

TEST(LaunchEnvironment, RefusedLeasesFailTheLaunchAndReleaseWhatWasTaken) {
    const std::string refusal = "token broker has 256 live spawn secrets; refusing another agent spawn";
    // The argument 0 gives a double that refuses every lease; its refusal text is the same as the
    // real broker's.
    auto full_token = token_broker_double(0);
    auto r = compose_launch_env("wenlo", {}, false, {}, lookup({}), full_token.get(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcpError::protocol(refusal));

    auto token = token_broker_double();
    auto full_device = device_broker_double(0);
    // Here the token lease is granted before the device broker refuses.
    r = compose_launch_env("wenlo", {}, false, {}, lookup({}), token.get(), full_device.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcpError::protocol(refusal));
    // One lease was issued and none stays live, so a failure releases the lease already taken.
    EXPECT_EQ(token->issued(), 1u);
    EXPECT_EQ(token->live(), 0u);

    // A failed merge takes nothing from the brokers.
    r = compose_launch_env("codex", {{"CODEX_CONFIG", "x"}}, true, {}, lookup({}), token.get(), nullptr);
    ASSERT_FALSE(r);
    // The issued count is unchanged, so the merge is checked before any lease is requested.
    EXPECT_EQ(token->issued(), 1u);
}

}  // namespace
}  // namespace zorv::acp
