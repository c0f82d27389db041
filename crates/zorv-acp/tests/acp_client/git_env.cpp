// The agents' git setup: entries and their order, identity modes, inherited entries, errors, the
// helper directory's modes and removal, and what real git reads from the composed environment.
#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/acp/acp_client/git_env.hpp>

#include <zorv/testing/process_driver.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace zorv::acp {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class GitEnv : public ::testing::Test {
protected:
    TempDir dir;
    // The program is a tiny shell script, and temp_dir is the test directory, so the helper
    // directories made by each setup can be found and counted there.
    GitSetupSources sources() const {
        GitSetupSources s;
        s.program = dir.file("zorv_acp_copy", "#!/bin/sh\nexit 0\n");
        s.temp_dir = dir.path();
        return s;
    }
    // Returns the first match, or "<absent>" when the name is missing.
    static std::string value_of(const EnvList& env, std::string_view name) {
        for (const auto& [n, v] : env)
            if (n == name) return v;
        return "<absent>";
    }
    // The git entries as key=value lines.
    static std::vector<std::string> git_entries(const EnvList& env) {
        std::vector<std::string> out;
        // Entries follow git's GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n scheme for n below the count.
        // If the count is missing, stoul gets "<absent>" and throws.
        const auto count = std::stoul(value_of(env, "GIT_CONFIG_COUNT"));
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(value_of(env, "GIT_CONFIG_KEY_" + std::to_string(i)) + "=" +
                          value_of(env, "GIT_CONFIG_VALUE_" + std::to_string(i)));
        return out;
    }
    // lstat inspects a link itself rather than its target. The result is -1 when the path is
    // missing, else only the permission bits.
    static int mode_of(const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return -1;
        return static_cast<int>(st.st_mode & 0777);
    }
};

// With no ZORV_GIT_IDENTITY, agent mode applies. The first, empty helper entry precedes the bot's
// helper. The display name is cleaned, the email is the public key hex at "zorv" for this loopback
// relay, commits and tags are signed through git-sign-nostr, and the key sits in the helper
// directory.
TEST_F(GitEnv, KeyIdentityInAgentMode) {
    Config config = make_config({"--relay-url", "ws://127.0.0.1:3000"}, {{"ZORV_PRIVATE_KEY", kKey1}});
    // PATH and GIT_CONFIG_COUNT are names the setup reserves, so they are replaced; KEEP is not.
    config.agent_env = {{"KEEP", "1"}, {"PATH", "/old"}, {"GIT_CONFIG_COUNT", "9"}};
    // The zero-width space and angle brackets are stripped and the spaces collapsed, giving "Build
    // Bot x".
    auto setup = prepare_git_env(config, lookup({{"PATH", "/usr/bin:/bin"}, {"ZORV_ACP_DISPLAY_NAME", "Build \u200b Bot <x>"}}),
                                 sources());
    ASSERT_TRUE(setup) << setup.error().message;
    const fs::path helper = setup->helper_dir->path();
    const std::string key_file = (helper / ".nostr-key").string();
    const std::string hex = kPub1;
    EXPECT_EQ(git_entries(setup->env),
              (std::vector<std::string>{"credential.http://127.0.0.1:3000/git.helper=",
                                        "credential.http://127.0.0.1:3000/git.helper=nostr",
                                        "credential.http://127.0.0.1:3000/git.useHttpPath=true",
                                        "user.name=Build Bot x", "user.email=" + hex + "@zorv", "gpg.format=x509",
                                        "gpg.x509.program=git-sign-nostr", "commit.gpgSign=true", "tag.gpgSign=true",
                                        "user.signingkey=" + hex, "nostr.keyfile=" + key_file}));
    std::vector<std::string> names;
    for (const auto& [n, v] : setup->env)
        if (!n.starts_with("GIT_CONFIG_KEY_") && !n.starts_with("GIT_CONFIG_VALUE_")) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"GIT_CONFIG_COUNT", "PATH", "GIT_TERMINAL_PROMPT", "ZORV_PRIVATE_KEY",
                                               "ZORV_RELAY_URL", "ZORV_GIT_IDENTITY"}));
    // The helper directory goes before the lookup's PATH; the config's own "/old" is dropped.
    EXPECT_EQ(value_of(setup->env, "PATH"), helper.string() + ":/usr/bin:/bin");
    EXPECT_EQ(value_of(setup->env, "ZORV_PRIVATE_KEY"), kKey1);
    EXPECT_EQ(value_of(setup->env, "ZORV_GIT_IDENTITY"), "agent");
    // The reserved entries of the configuration are replaced; the others stay first.
    EXPECT_EQ(config.agent_env.front(), (std::pair<std::string, std::string>{"KEEP", "1"}));
    // The sizes show agent_env is KEEP followed by every setup entry.
    EXPECT_EQ(config.agent_env.size(), 1 + setup->env.size());

    EXPECT_EQ(mode_of(helper), 0700);
    EXPECT_EQ(mode_of(key_file), 0600);
    // The helpers are the program itself under git's names, not copies of it.
    EXPECT_TRUE(fs::equivalent(helper / "git-credential-nostr", sources().program));
    EXPECT_TRUE(fs::equivalent(helper / "git-sign-nostr", sources().program));
    // On the same file system the helper is a hard link to the program, not a symlink.
    EXPECT_FALSE(fs::is_symlink(helper / "git-sign-nostr"));  // same file system: a hard link
    std::ifstream key(key_file);
    std::string text((std::istreambuf_iterator<char>(key)), {});
    EXPECT_EQ(text, kKey1);

    // Assigning a failure destroys the setup, which removes the helper directory and its key file
    // but leaves the linked program in place.
    setup = platform::fail("released");
    EXPECT_FALSE(fs::exists(helper));
    EXPECT_TRUE(fs::exists(sources().program));
}

// Where the temporary directory lies on another file system than the program, the helpers are
// symbolic links to it; releasing the directory leaves the program alone.
TEST_F(GitEnv, AcrossFileSystemsTheHelpersLinkSymbolically) {
    // Runs only when /dev/shm exists and lies on a different device than the test directory.
    struct stat shm {}, here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system for the temporary directory";
    Config config = make_config({"--relay-url", "ws://127.0.0.1:3000"}, {{"ZORV_PRIVATE_KEY", kKey1}});
    auto from = sources();
    from.temp_dir = "/dev/shm";
    auto setup = prepare_git_env(config, lookup({}), from);
    ASSERT_TRUE(setup) << setup.error().message;
    const fs::path helper = setup->helper_dir->path() / "git-credential-nostr";
    EXPECT_TRUE(fs::is_symlink(helper));
    EXPECT_TRUE(fs::equivalent(helper, from.program));
    setup = platform::fail("released");
    EXPECT_TRUE(fs::exists(from.program));
}

TEST_F(GitEnv, UserModeAndInheritedEntries) {
    Config config = make_config({"--relay-url", "wss://10.0.0.5:7000/ws/?x=1#f"});
    const Vars env{{"ZORV_GIT_IDENTITY", "user"},
                   {"GIT_CONFIG_COUNT", "+3"},
                   {"GIT_CONFIG_KEY_0", "User.Name"},
                   {"GIT_CONFIG_VALUE_0", "Me"},
                   {"GIT_CONFIG_KEY_1", "includeIf.gitdir:~/w/.path"},
                   {"GIT_CONFIG_VALUE_1", "~/w.inc"},
                   {"GIT_CONFIG_KEY_2", "core.editor"},
                   {"GIT_CONFIG_VALUE_2", "vi"}};
    auto setup = prepare_git_env(config, lookup(env), sources());
    ASSERT_TRUE(setup) << setup.error().message;
    const std::string key_file = (setup->helper_dir->path() / ".nostr-key").string();
    // In user mode only the inherited core.editor survives, ahead of the credential entries, and
    // there are no identity or signing entries. The key file is still written, but no signing
    // helper.
    EXPECT_EQ(git_entries(setup->env),
              (std::vector<std::string>{"core.editor=vi", "credential.https://10.0.0.5:7000/ws/git.helper=",
                                        "credential.https://10.0.0.5:7000/ws/git.helper=nostr",
                                        "credential.https://10.0.0.5:7000/ws/git.useHttpPath=true",
                                        "nostr.keyfile=" + key_file}));
    EXPECT_FALSE(fs::exists(setup->helper_dir->path() / "git-sign-nostr"));
    EXPECT_TRUE(fs::exists(key_file));

    // In agent mode the inherited entries stay, ahead of the bot's own, and the email names the host.
    Config again = make_config({"--relay-url", "wss://10.0.0.5:7000/ws/?x=1#f"});
    // Removing ZORV_GIT_IDENTITY switches the same inheritance to agent mode.
    Vars agent_env = env;
    agent_env.erase("ZORV_GIT_IDENTITY");
    auto agent = prepare_git_env(again, lookup(agent_env), sources());
    ASSERT_TRUE(agent);
    const auto entries = git_entries(agent->env);
    // In agent mode the inherited entries keep their order and come before the bot's own.
    EXPECT_EQ(entries[0], "User.Name=Me");
    EXPECT_EQ(entries[1], "includeIf.gitdir:~/w/.path=~/w.inc");
    // For a relay host other than loopback, the email domain is the host itself.
    EXPECT_NE(std::ranges::find(entries, "user.email=" + std::string(kPub1) + "@10.0.0.5"), entries.end());
}

// A token identity gets helper "zorv", no key file and no ZORV_PRIVATE_KEY, even though the config
// was built with a key.
TEST_F(GitEnv, TokenIdentityHasNoKey) {
    Config config = make_config({"--relay-url", "ws://127.0.0.1:3000"}, {{"ZORV_PRIVATE_KEY", kKey1}});
    // A token identity as the bot-token configuration builds it.
    auto cell = new_bot_token_cell(platform::SecretString(std::string("tok")), 0);
    // The principal is left empty here; the real-git test below fills it.
    config.identity = TokenIdentity{cell.cell, cell.generation, {}};
    auto setup = prepare_git_env(config, lookup({}), sources());
    ASSERT_TRUE(setup) << setup.error().message;
    const auto entries = git_entries(setup->env);
    EXPECT_EQ(entries[1], "credential.http://127.0.0.1:3000/git.helper=zorv");
    EXPECT_EQ(entries.size(), 5u);
    EXPECT_TRUE(fs::exists(setup->helper_dir->path() / "git-credential-zorv"));
    EXPECT_FALSE(fs::exists(setup->helper_dir->path() / ".nostr-key"));
    EXPECT_EQ(value_of(setup->env, "ZORV_PRIVATE_KEY"), "<absent>");
}

// Cases: the identity is compared case-sensitively, so "Agent" fails. Invalid UTF-8 is shown as a
// placeholder. Only known relay schemes pass. A count of 1025 is rejected. A declared entry with
// no key fails. "-1" fails where "+3" passed. After each failure no helper directory remains.
TEST_F(GitEnv, FailuresExplainAndLeaveNoDirectory) {
    struct Case {
        std::string relay;
        Vars env;
        std::string error;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:3000", {{"ZORV_GIT_IDENTITY", "Agent"}}, "ZORV_GIT_IDENTITY must be `agent` or `user`, got \"Agent\""},
        {"ws://127.0.0.1:3000", {{"ZORV_GIT_IDENTITY", "\xff"}}, "ZORV_GIT_IDENTITY must be `agent` or `user`, got <non-UTF-8>"},
        {"ftp://127.0.0.1:3000", {}, "unsupported Git relay URL scheme"},
        {"ws://127.0.0.1:3000", {{"GIT_CONFIG_COUNT", "1025"}}, "too many inherited Git config entries"},
        {"ws://127.0.0.1:3000", {{"GIT_CONFIG_COUNT", "1"}}, "environment variable not found: GIT_CONFIG_KEY_0"},
        {"ws://127.0.0.1:3000", {{"GIT_CONFIG_COUNT", "-1"}}, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Config config = make_config({"--relay-url", c.relay});
        auto setup = prepare_git_env(config, lookup(c.env), sources());
        ASSERT_FALSE(setup);
        EXPECT_EQ(setup.error().message, c.error);
        std::size_t left = 0;
        // Counts the entries whose names carry the helper directory prefix.
        for (const auto& e : fs::directory_iterator(dir.path())) left += e.path().filename().string().starts_with("zorv-acp-git-");
        EXPECT_EQ(left, 0u);
    }
}

// A helper directory whose owner no longer holds its lock is a crashed harness's, key and all: the
// next set-up removes it. A held one, and anything that is not a directory of ours, stays.
TEST_F(GitEnv, StaleHelperDirectoriesAreRemovedLiveOnesKept) {
    const fs::path dead = dir.path() / "zorv-acp-git-dead01";
    const fs::path live = dir.path() / "zorv-acp-git-live01";
    const fs::path elsewhere = dir.path() / "elsewhere";
    for (const auto& d : {dead, live, elsewhere}) {
        fs::create_directories(d);
        std::ofstream(d / ".nostr-key") << kKey1;
    }
    fs::create_directory_symlink(elsewhere, dir.path() / "zorv-acp-git-link01");
    std::ofstream(dir.path() / "zorv-acp-git-file01") << "not a directory";
    // An exclusive flock on "live" marks it owned; "dead" has no holder.
    const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    Config config = make_config({"--relay-url", "ws://127.0.0.1:3000"});
    auto setup = prepare_git_env(config, lookup({{"PATH", "/usr/bin"}}), sources());
    ASSERT_TRUE(setup) << setup.error().message;
    // Only the unlocked directory of ours goes; the symlink, the plain file and the target outside
    // the prefix stay.
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live / ".nostr-key"));
    EXPECT_TRUE(fs::exists(elsewhere / ".nostr-key"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "zorv-acp-git-link01"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "zorv-acp-git-file01"));
    ::close(held);

    // Its own directory is held while the setup lives, so another start leaves it alone.
    const fs::path own = setup->helper_dir->path();
    const int probe = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // The lock probe fails because the setup itself holds its own directory's lock.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    Config second = make_config({"--relay-url", "ws://127.0.0.1:3000"});
    // The second setup spares the held directory but removes "live", whose lock was closed above.
    auto other = prepare_git_env(second, lookup({{"PATH", "/usr/bin"}}), sources());
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_TRUE(fs::exists(own / ".nostr-key"));
    EXPECT_FALSE(fs::exists(live));  // its holder let go above
    // Releasing the helper directory removes it immediately.
    setup->helper_dir.reset();
    EXPECT_FALSE(fs::exists(own));
    ::close(probe);
}

// The cleaning drops zero-width characters, quotes and angle brackets, collapses the spaces,
// yields nullopt when nothing is left, and cuts long names to 80 characters. Keys compare
// case-insensitively in the section and last part, but case-sensitively in the middle subsection,
// as git does.
TEST(GitDisplayName, CleanedOrReplacedByTheNpub) {
    EXPECT_EQ(clean_git_display_name("Build \u200b Bot <x>"), "Build Bot x");
    EXPECT_EQ(clean_git_display_name("\" <> "), std::nullopt);
    EXPECT_EQ(clean_git_display_name("   "), std::nullopt);
    EXPECT_EQ(clean_git_display_name(std::string(100, 'a'))->size(), 80u);
    EXPECT_TRUE(is_git_include_key("Include.Path"));
    EXPECT_FALSE(is_git_include_key("include.x.path"));
    EXPECT_TRUE(git_config_keys_equal("User.Name", "user.name"));
    EXPECT_FALSE(git_config_keys_equal("a.B.c", "a.b.c"));
}

// Runs the system git against the composed child environment. HOME points at the temp directory
// and GIT_CONFIG_NOSYSTEM is set, so only config from the environment counts.
TEST_F(GitEnv, RealGitReadsTheComposedEnvironment) {
    struct Case {
        bool token;
        std::string helper;
    };
    for (const Case& c : {Case{false, "nostr"}, Case{true, "zorv"}}) {
        SCOPED_TRACE(c.helper);
        Config config = make_config({"--relay-url", "ws://127.0.0.1:3000"});
        if (c.token) {
            auto cell = new_bot_token_cell(platform::SecretString(std::string("tok")), 0);
            auto principal = platform::nostr::PublicKey::from_hex(kPub1);
            TokenIdentity t{cell.cell, cell.generation, {}};
            // The principal comes from kPub1, so the token mode's committer identity matches the
            // key mode's.
            std::copy(principal->bytes.begin(), principal->bytes.end(), t.principal_id.begin());
            config.identity = t;
        }
        const Vars harness{{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        auto setup = prepare_git_env(config, lookup(harness), sources());
        ASSERT_TRUE(setup) << setup.error().message;
        // The setup's entries become the launch entries; their GIT_CONFIG_COUNT makes the compose
        // drop inherited git variables.
        auto composed = compose_launch_env("git", config.agent_env, false, {}, lookup(harness), nullptr, nullptr);
        ASSERT_TRUE(composed);
        const Vars child = apply_env_ops(harness, composed->ops);
        {
            zorv::testing::ProcessDriver git("/usr/bin/git", child,
                                             {"config", "--get", "credential.http://127.0.0.1:3000/git.helper"});
            auto out = git.finish(10s);
            EXPECT_EQ(out.exit_code, 0) << out.err;
            EXPECT_EQ(out.out, c.helper + "\n");
        }
        zorv::testing::ProcessDriver var("/usr/bin/git", child, {"var", "GIT_COMMITTER_IDENT"});
        auto out = var.finish(10s);
        EXPECT_EQ(out.exit_code, 0) << out.err;
        auto npub = platform::nostr::to_npub(*platform::nostr::PublicKey::from_hex(kPub1));
        // With no display name set, the npub stands in as the committer name.
        EXPECT_TRUE(out.out.starts_with(npub + " <" + std::string(kPub1) + "@zorv> ")) << out.out;
    }
}

}  // namespace
}  // namespace zorv::acp
