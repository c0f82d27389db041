// Token mode as the built harness runs it against the fake relay: a token refused at start-up ends
// the process at once with 78; one revoked while the service runs ends it with 78 after the
// orderly stop, or after 10 s when an in-flight prompt holds the stop; and, as wired by start-up,
// the principal, the token broker and the agents' broker environment.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/file_secret_store.hpp>
#include <zorv/testing/raw_tcp.hpp>

#include <sstream>

namespace zorv::acp {
namespace {

using namespace testing;
using zorv::testing::HttpScript;
using zorv::testing::Verdict;

// Scenario for the fake agent asking for a grandchild that lives 300 s, so the later checks that
// every agent pid is gone show the exit took the agent's whole tree down rather than waiting for
// it.
constexpr std::string_view kTokenScenario = R"({"grandchild": {"seconds": 300}})";
// Each prompt is held and a cancel is ignored, so a prompt in flight never finishes on its own and
// any stop that waits for prompts stays blocked.
constexpr std::string_view kHeldPromptScenario =
    R"({"grandchild": {"seconds": 300}, "prompts": [{"hold": true, "onCancel": "ignore"}]})";

// Logging at debug with colour off keeps stderr as plain lines for `lines_with` to match; removing
// the private key leaves the bot token as the only credential, so the harness starts in token
// mode.
zorv::testing::Env token_env(const ServiceRig& rig, std::string token) {
    auto env = rig.process_env({{"ZORV_LOG", "zorv_acp=debug"}, {"NO_COLOR", "1"}});
    env.erase("ZORV_PRIVATE_KEY");
    env["ZORV_BOT_TOKEN"] = std::move(token);
    return env;
}

// Returns every line of `text` that contains `needle`, in order; empty text gives an empty vector,
// which lets callers assert a message appeared exactly once.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// The relay refuses the token from now on: the next connection's AUTH is refused as revoked.
void revoke(ServiceRig& rig, const std::string& token) {
    rig.relay->revoke_token(token);
    rig.relay->script_auth({Verdict::refuse("auth-required: token_revoked")});
    // Dropping the connections comes last, after the revocation and the scripted refusal are in
    // place, so the reconnect that follows meets the refusal.
    rig.relay->drop_all();
}

// The relay knows only `zbt_other` and `/auth/me` answers 401, so `zbt_refused` fails the start-up
// check before any relay connection or agent exists.
TEST(TokenExitProcess, ATokenRefusedAtStartUpEndsAtOnceWith78) {
    ServiceRig rig(kTokenScenario, token_relay_options({"zbt_other"}));
    rig.relay->script_http("/auth/me", {HttpScript::with_status(401, R"({"code":"invalid_token"})")});
    ProcessDriver harness(kHarnessProgram, token_env(rig, "zbt_refused"), rig.service_args());
    auto outcome = harness.finish(std::chrono::seconds(60));
    EXPECT_EQ(outcome.exit_code, 78) << outcome.err;
    // Exactly one report line, carrying both the HTTP status and the relay's error code in its
    // text.
    const auto reported = lines_with(outcome.err, "bot token is no longer usable");
    ASSERT_EQ(reported.size(), 1u) << outcome.err;
    EXPECT_NE(reported[0].find("bot token is no longer usable (GET /auth/me rejected the bot token: HTTP 401 "
                               "invalid_token); exiting for Desktop to reissue it"),
              std::string::npos);
    // The exit code is a field on that same report line.
    EXPECT_NE(reported[0].find("exit_code=78"), std::string::npos) << reported[0];
    // The refusal is reported only through its own message, never as a generic `Error: ` line.
    EXPECT_TRUE(lines_with(outcome.err, "Error: ").empty()) << outcome.err;
    // Zero connections and zero agents show the exit came before the relay and the pool were
    // started.
    EXPECT_EQ(rig.relay->connections(), 0u);
    EXPECT_EQ(rig.agents_started(), 0u);
}

TEST(TokenExitProcess, ARevokedTokenWhileRunningStopsInOrderThenExits78) {
    ServiceRig rig(kTokenScenario, token_relay_options({"zbt_live"}));
    rig.add_channels({kChannel1});
    // A device key on the machine, which token mode leaves alone.
    ASSERT_TRUE(auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE,
                                                auth::FileSecretStore(rig.dir.path() / "zorv" / "device-keys")));
    // `LOCALAPPDATA` is pointed at the rig directory so the device key created above sits where
    // the harness would look for it.
    auto harness_env = token_env(rig, "zbt_live");
    harness_env["LOCALAPPDATA"] = rig.dir.path().string();
    ProcessDriver harness(kHarnessProgram, harness_env, rig.service_args({"--agents", "1"}));
    ASSERT_TRUE(harness.wait_stderr("main loop running")) << harness.stderr_text();
    // No stderr line mentions a device, so token mode neither logged nor touched that key.
    EXPECT_TRUE(lines_with(harness.stderr_text(), "device").empty()) << harness.stderr_text();
    // Wired by start-up: the principal, the token broker, and the agent's broker pair.
    const auto me = rig.relay->http_requests().front();
    // The first HTTP request is the `/auth/me` principal check, sent with the bot token as a
    // bearer.
    EXPECT_EQ(me.target, "/auth/me");
    EXPECT_EQ(me.header("Authorization"), std::optional<std::string_view>("Bearer zbt_live"));
    // The first relay AUTH frame carries the bot token unchanged.
    EXPECT_EQ(rig.relay->texts("AUTH").at(0), R"(["AUTH",{"token":"zbt_live"}])");
    const auto broker_line = lines_with(harness.stderr_text(), "token broker listening");
    ASSERT_EQ(broker_line.size(), 1u);
    // Waiting for the agent makes its recorded start environment available to read.
    ASSERT_TRUE(rig.wait_agents(1));
    const auto env = rig.agent_records("start").at(0).at("env").as_object();
    const std::string url(env.at("ZORV_TOKEN_BROKER_URL").as_string());
    // The URL logged by the broker must match, quoted, the URL handed to the agent.
    EXPECT_NE(broker_line[0].find("url=\"" + url + "\""), std::string::npos) << broker_line[0];
    EXPECT_EQ(env.at("ZORV_TOKEN_BROKER_SECRET").as_string().size(), 64u);
    // Agents get the broker URL and secret but never the bot token itself.
    EXPECT_FALSE(env.contains("ZORV_BOT_TOKEN"));
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    const auto reply = zorv::testing::raw_exchange(
        port, "GET /token HTTP/1.1\r\nAuthorization: Bearer " + std::string(env.at("ZORV_TOKEN_BROKER_SECRET").as_string()) +
                  "\r\n\r\n");
    ASSERT_TRUE(reply);
    // The body right after the header end is the JSON token object, naming the live token and an
    // expiry.
    EXPECT_NE(reply->find("\r\n\r\n{\"token\":\"zbt_live\",\"expires_at\":"), std::string::npos) << *reply;

    revoke(rig, "zbt_live");
    // 90 s covers the orderly stop; the single `zorv-acp stopped` line shows it ran to its end
    // before the exit.
    auto outcome = harness.finish(std::chrono::seconds(90));
    EXPECT_EQ(outcome.exit_code, 78) << outcome.err;
    EXPECT_EQ(lines_with(outcome.err, "bot token is no longer usable").size(), 1u) << outcome.err;
    EXPECT_EQ(lines_with(outcome.err, "zorv-acp stopped").size(), 1u) << outcome.err;
    EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids()));
}

TEST(TokenExitProcess, AStopHeldByAnEndlessPromptEndsWith78AfterTenSeconds) {
    ServiceRig rig(kHeldPromptScenario, token_relay_options({"zbt_live"}));
    rig.add_channels({kChannel1});
    ProcessDriver harness(kHarnessProgram, token_env(rig, "zbt_live"), rig.service_args({"--agents", "1"}));
    ASSERT_TRUE(harness.wait_stderr("main loop running")) << harness.stderr_text();
    // A live subscription must exist first, so the event is delivered to the running service
    // rather than missed.
    ASSERT_TRUE(eventually([&] { return !rig.relay->live_subscriptions().empty(); }, 60s));
    // A kind 9 event stamped with the current Unix seconds, tagged with the channel (`h`) and
    // `kPub1` (`p`).
    rig.relay->add_event(test::make_event(9, std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count(),
                                          {{"h", kChannel1.to_string()}, {"p", kPub1}}, "please look"));
    // Revoking only once the fake agent has logged a `session/prompt` guarantees a prompt is in
    // flight when the stop begins.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& line : received_lines(rig.log_path))
                if (line.find("\"method\":\"session/prompt\"") != std::string::npos) return true;
            return false;
        },
        60s));
    revoke(rig, "zbt_live");
    // Elapsed time is measured from the revocation, not from harness start.
    const auto revoked_at = std::chrono::steady_clock::now();
    auto outcome = harness.finish(std::chrono::seconds(90));
    const auto took = std::chrono::steady_clock::now() - revoked_at;
    EXPECT_EQ(outcome.exit_code, 78) << outcome.err;
    EXPECT_EQ(lines_with(outcome.err, "bot token is no longer usable").size(), 1u) << outcome.err;
    // The stop was still waiting for the prompt (its grace is 30 s) when the watchdog ended it.
    EXPECT_EQ(lines_with(outcome.err, "shutdown: waiting for in-flight prompts").size(), 1u) << outcome.err;
    // No `stopped` line: the orderly stop never finished.
    EXPECT_TRUE(lines_with(outcome.err, "zorv-acp stopped").empty()) << outcome.err;
    // Ending well under the 30 s prompt grace shows the exit came from the 10 s limit, not from
    // the grace running out.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids()));
}

// Setup-listener mode keeps the token fresh through the same refresher, and a refused token ends
// it at once with 78 (no stop is registered there).
TEST(TokenExitProcess, SetupModeRefreshesTheTokenAndARefusalEndsItAt78) {
    // Each pass builds a fresh rig, so the refused case's scripted 401 never leaks into the
    // exchanged case.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "exchanged");
        ServiceRig rig(kTokenScenario, token_relay_options({"zbt_live"}));
        if (refused) rig.relay->script_http("/auth/token/exchange", {HttpScript::with_status(401, R"({"code":"token_revoked"})")});
        auto env = token_env(rig, "zbt_live");
        // A setup payload in the environment puts the harness in setup-listener mode.
        env["ZORV_ACP_SETUP_PAYLOAD"] = R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[]})";
        // An expiry 60 s away makes the refresher exchange the token within the test's 60 s wait.
        const auto soon = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 60;
        auto args = rig.service_args({"--bot-token-expires-at", std::to_string(soon)});
        ProcessDriver harness(kHarnessProgram, env, args);
        if (refused) {
            auto outcome = harness.finish(std::chrono::seconds(60));
            EXPECT_EQ(outcome.exit_code, 78) << outcome.err;
            // The message quotes the exchange's HTTP status and error code; `continue` skips the
            // checks that need a successful exchange.
            EXPECT_EQ(lines_with(outcome.err, "bot token is no longer usable (HTTP 401 token_revoked)").size(), 1u) << outcome.err;
            continue;
        }
        // A second AUTH frame means the service reconnected after refreshing.
        ASSERT_TRUE(eventually([&] { return rig.relay->texts("AUTH").size() >= 2; }, 60s)) << harness.stderr_text();
        ASSERT_FALSE(rig.relay->minted_tokens().empty());
        // That second AUTH carries the token the relay minted during the exchange, not the
        // original one.
        EXPECT_EQ(rig.relay->texts("AUTH")[1], R"(["AUTH",{"token":")" + rig.relay->minted_tokens()[0] + R"("}])");
    }
}

}  // namespace
}  // namespace zorv::acp
