// The `zorv` stand-in as a real process against the fake relay on loopback: what it posts, the
// exit code of every kind of failure, and its own fail-at-step knob.
#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/process_driver.hpp>

#include <zorv/platform/nostr.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zorv::testing::Env;
using zorv::testing::FakeRelay;
using zorv::testing::FakeRelayOptions;
using zorv::testing::Outcome;
using zorv::testing::ProcessDriver;
using zorv::testing::RelayAuth;
namespace nostr = zorv::platform::nostr;

// The `zorv` binary is run from the build tree, so these tests need it built first.
const std::string kCliProgram = std::string(ZORV_BINARY_DIR) + "/testing/zorv-cli/bin/zorv";
// The channel is a UUID on purpose: the "channel not a uuid" case shows a plain name is refused.
constexpr std::string_view kCliChannel = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// The thread id and the mention are 64-character hex strings, each made of one repeated digit.
const std::string kCliThread(64, 'a');
const std::string kCliMention(64, 'b');

// Each call returns a new random key; tests that need one identity call it once and reuse the
// result.
nostr::SecretKey cli_bot_key() { return *nostr::SecretKey::generate(); }

// Stdin is written only when `input` is non-empty. The process gets 60 s to finish.
Outcome run_cli(const Env& env, std::vector<std::string> args, const std::string& input = {}) {
    ProcessDriver cli(kCliProgram, env, std::move(args));
    if (!input.empty()) cli.write_raw(input);
    return cli.finish(60s);
}

// Passing "-" as content makes the CLI read the text from stdin, as the first test shows.
std::vector<std::string> send_args(std::string content = "hello") {
    return {"messages", "send", "--channel", std::string(kCliChannel), "--content", std::move(content)};
}

// Only kind 9 events count, so any other event the relay stores does not affect these counts.
std::vector<nostr::Event> channel_messages(const FakeRelay& relay) {
    std::vector<nostr::Event> out;
    for (auto& e : relay.stored_events())
        if (e.kind == 9) out.push_back(e);
    return out;
}

TEST(ZorvCli, KeyModePostsASignedThreadReplyWithMentionsAndStdinContent) {
    auto relay = FakeRelay::start();
    const auto key = cli_bot_key();
    const Env env{{"ZORV_RELAY_URL", relay->ws_url()}, {"ZORV_PRIVATE_KEY", std::string(key.to_nsec().expose())}};
    auto args = send_args("-");
    for (const auto& a : {"--reply-in-thread", kCliThread.c_str(), "--mention", kCliMention.c_str()}) args.emplace_back(a);
    // The stdin text has an empty line and a trailing newline, and the stored content must keep
    // both byte for byte.
    const auto out = run_cli(env, args, "first\n\nsecond\n");
    ASSERT_EQ(out.exit_code, 0) << out.err;

    const auto stored = channel_messages(*relay);
    ASSERT_EQ(stored.size(), 1u);
    const auto& ev = stored[0];
    EXPECT_TRUE(ev.verify());
    EXPECT_EQ(ev.pubkey, key.public_key());
    EXPECT_EQ(ev.content, "first\n\nsecond\n");
    EXPECT_EQ(ev.first_tag_value("h"), std::optional<std::string_view>(kCliChannel));
    EXPECT_EQ(ev.first_tag_value("p"), std::optional<std::string_view>(kCliMention));
    bool in_thread = false;
    // The thread is found through an `e` tag with at least four entries whose second entry is the
    // thread id, not through the first `e` tag alone.
    for (const auto& t : ev.tags) in_thread |= t.size() >= 4 && t[0] == "e" && t[1] == kCliThread;
    EXPECT_TRUE(in_thread);
    EXPECT_NE(out.out.find(ev.id.to_hex()), std::string::npos);
    const auto requests = relay->http_requests();
    // Exactly one HTTP request, with an empty refusal, means the post succeeded on the first
    // attempt.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].refusal, "");
}

TEST(ZorvCli, TokenModePostsTheUnsignedEventUnderTheBearerToken) {
    FakeRelayOptions options;
    options.auth = RelayAuth::Token;
    options.tokens = {"good-token"};
    auto relay = FakeRelay::start(options);
    const auto principal = cli_bot_key().public_key().to_hex();
    Env env{{"ZORV_RELAY_URL", relay->ws_url()}, {"ZORV_BOT_TOKEN", "good-token"}, {"ZORV_BOT_PUBKEY", principal}};
    auto out = run_cli(env, send_args());
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const auto stored = channel_messages(*relay);
    ASSERT_EQ(stored.size(), 1u);
    // In token mode the event arrives with an all-zero signature. The relay takes its identity
    // from ZORV_BOT_PUBKEY, and the check below confirms this.
    EXPECT_TRUE(stored[0].sig.is_zero());
    EXPECT_EQ(stored[0].pubkey.to_hex(), principal);

    env["ZORV_BOT_TOKEN"] = "stale-token";
    out = run_cli(env, send_args());
    // A token the relay does not accept exits 3, the auth code, and adds nothing to the store.
    EXPECT_EQ(out.exit_code, 3) << out.err;
    EXPECT_EQ(channel_messages(*relay).size(), 1u);
}

TEST(ZorvCli, UserAndAuthErrorsPostNothing) {
    auto relay = FakeRelay::start();
    const auto key = cli_bot_key();
    const Env keyed{{"ZORV_RELAY_URL", relay->ws_url()}, {"ZORV_PRIVATE_KEY", std::string(key.expose_hex().expose())}};
    struct Case {
        std::string name;
        Env env;
        std::vector<std::string> args;
        int code;
    };
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Usage errors exit 1, and missing or bad credentials exit 3. The content-too-large case uses
    // 70000 bytes.
    const std::vector<Case> cases = {
        {"unknown command", keyed, {"messages", "get"}, 1},
        {"no channel", keyed, {"messages", "send", "--content", "x"}, 1},
        {"channel not a uuid", keyed, {"messages", "send", "--channel", "general", "--content", "x"}, 1},
        {"no content", keyed, {"messages", "send", "--channel", std::string(kCliChannel)}, 1},
        {"blank content", keyed, send_args(" \n"), 1},
        {"bad thread id", keyed, with(send_args(), {"--reply-in-thread", "abc"}), 1},
        {"bad mention", keyed, with(send_args(), {"--mention", "@Ana"}), 1},
        {"unknown option", keyed, with(send_args(), {"--quote", kCliThread}), 1},
        {"content too large", keyed, send_args(std::string(70000, 'x')), 1},
        {"no relay url", {{"ZORV_PRIVATE_KEY", std::string(key.expose_hex().expose())}}, send_args(), 1},
        {"no key", {{"ZORV_RELAY_URL", relay->ws_url()}}, send_args(), 3},
        {"bad key", {{"ZORV_RELAY_URL", relay->ws_url()}, {"ZORV_PRIVATE_KEY", "nsec1nope"}}, send_args(), 3},
        {"token without principal", {{"ZORV_RELAY_URL", relay->ws_url()}, {"ZORV_BOT_TOKEN", "t"}}, send_args(), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run_cli(c.env, c.args);
        EXPECT_EQ(out.exit_code, c.code) << out.err;
        // Every failure must print "error: " on stderr, whatever its exit code.
        EXPECT_NE(out.err.find("error: "), std::string::npos);
    }
    EXPECT_TRUE(channel_messages(*relay).empty());
}

TEST(ZorvCli, RelayFailuresAreNetworkErrorsWithinTheTimeLimit) {
    using Kind = zorv::testing::FailAt::Kind;
    const auto key = cli_bot_key();
    // Each fault is injected at the relay's first exchange, and the CLI timeout is cut to 500 ms
    // so that the Stall case still finishes quickly with exit 2.
    for (const auto kind : {Kind::Close, Kind::Drop, Kind::Stall, Kind::Garbage, Kind::Oversize, Kind::ErrorStatus, Kind::CutBody}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto relay = FakeRelay::start();
        relay->fail_at({1, kind});
        const Env env{{"ZORV_RELAY_URL", relay->ws_url()},
                      {"ZORV_PRIVATE_KEY", std::string(key.expose_hex().expose())},
                      {"ZORV_CLI_TIMEOUT_MS", "500"}};
        const auto out = run_cli(env, send_args());
        EXPECT_EQ(out.exit_code, 2) << out.err;
    }
    // Nothing listening at all.
    auto relay = FakeRelay::start();
    // The URL is saved before `stop()`, so the last run targets an address where nothing is
    // listening.
    const std::string gone = relay->ws_url();
    relay->stop();
    const auto out = run_cli({{"ZORV_RELAY_URL", gone}, {"ZORV_PRIVATE_KEY", std::string(key.expose_hex().expose())}}, send_args());
    EXPECT_EQ(out.exit_code, 2) << out.err;
}

TEST(ZorvCli, FailAtEveryStepReportsThatStepsCode) {
    const auto key = cli_bot_key();
    struct Case {
        int step;
        int code;
        std::size_t stored;  // the answer lost at step 4 comes after the relay stored the event
    };
    // The cases pair each step with its exit code and stored count: step 1 gives 1, step 2 gives
    // 3, steps 3 and 4 give 2, and step 5 gives 0. One event is stored from step 4 on.
    for (const auto c : {Case{1, 1, 0}, Case{2, 3, 0}, Case{3, 2, 0}, Case{4, 2, 1}, Case{5, 0, 1}}) {
        SCOPED_TRACE(c.step);
        auto relay = FakeRelay::start();
        const Env env{{"ZORV_RELAY_URL", relay->ws_url()},
                      {"ZORV_PRIVATE_KEY", std::string(key.expose_hex().expose())},
                      {"ZORV_CLI_FAIL_AT", std::to_string(c.step)}};
        const auto out = run_cli(env, send_args());
        EXPECT_EQ(out.exit_code, c.code) << out.err;
        EXPECT_EQ(channel_messages(*relay).size(), c.stored);
    }
}

TEST(ZorvCli, FailOnceLetsTheNextCallThrough) {
    auto relay = FakeRelay::start();
    // The marker path includes the process id so parallel test processes do not share it. It is
    // removed before the runs and after them so that every run of the test starts the same way.
    const auto once = std::filesystem::temp_directory_path() / ("zorv-cli-once-" + std::to_string(::getpid()));
    std::filesystem::remove(once);
    const Env env{{"ZORV_RELAY_URL", relay->ws_url()},
                  {"ZORV_PRIVATE_KEY", std::string(cli_bot_key().expose_hex().expose())},
                  {"ZORV_CLI_FAIL_AT", "3"},
                  {"ZORV_CLI_FAIL_ONCE", once.string()}};
    // With the once-file set, the injected failure at step 3 happens on the first run only; the
    // second run posts normally, which leaves exactly one stored event.
    EXPECT_EQ(run_cli(env, send_args()).exit_code, 2);
    EXPECT_EQ(run_cli(env, send_args()).exit_code, 0);
    EXPECT_EQ(channel_messages(*relay).size(), 1u);
    std::filesystem::remove(once);
}

TEST(ZorvCli, HangKnobKeepsTheProcessWaitingUntilKilled) {
    auto relay = FakeRelay::start();
    const Env env{{"ZORV_RELAY_URL", relay->ws_url()},
                  {"ZORV_PRIVATE_KEY", std::string(cli_bot_key().expose_hex().expose())},
                  {"ZORV_CLI_FAIL_AT", "3:hang"}};
    ProcessDriver cli(kCliProgram, env, send_args());
    // With "3:hang" the process is still running after 300 ms, and the relay has seen no HTTP
    // request at all.
    EXPECT_FALSE(cli.wait_exit(300ms).has_value());
    EXPECT_TRUE(relay->http_requests().empty());
}

}  // namespace
