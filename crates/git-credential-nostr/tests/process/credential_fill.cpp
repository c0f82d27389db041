// `git credential fill` with `git-credential-zorv` as the real git's helper: the token from the
// environment, the token broker (the scripted fake) or zorv.tokenfile, for the relay's host with and
// without its port, and nothing for another host or protocol.
#include "support/helper_process.hpp"

#include <zorv/testing/fake_broker.hpp>

#include <gtest/gtest.h>

namespace zorv::git_credential {
namespace {

using namespace test;
using zorv::testing::BrokerReply;
using zorv::testing::FakeBroker;

// Runs the real git's credential fill with the zorv helper linked in as credential.helper, over a
// table of environments that each either yield the exact answer or a silent decline. A second test
// checks that a broker refusal reaches git's stderr and is not retried, and a third that the Nostr
// helper gives nothing to a git without the authtype capability. Every test builds its own
// GitSandbox. Every request comes from fill_request, whose closing blank line ends the request as
// git's credential protocol expects.
std::string fill_request(std::string_view protocol, std::string_view host) {
    return "protocol=" + std::string(protocol) + "\nhost=" + std::string(host) + "\n\n";
}

TEST(GitCredentialFill, AnswersTheRelaysHostWithTheBotToken) {
    GitSandbox box;
    box.git_ok({"config", "credential.helper", box.links()("git-credential-zorv")});
    // The file holds two leading spaces and a trailing newline, yet the expected password is plain
    // file-token, so the helper trims the content.
    const std::string token_file = box.home().file("token", "  file-token\n");
    FakeBroker broker;
    broker.set_default(BrokerReply::http(200, R"({"token":"brokered-token","expires_at":null})"));
    // The URL has a user part, a mixed-case host and the default port 443; the cases expect a
    // match for both relay.example and relay.example:443.
    const Env relay = {{"ZORV_RELAY_URL", "wss://bot@Relay.Example:443/ws"}};

    struct Case {
        std::string name;
        Env env;
        bool token_file;
        std::string protocol, host;
        std::optional<std::string> password;  // none: declined
    };
    // Builds each case's environment as the relay URL plus that case's extra variables.
    auto with = [&](Env extra) {
        Env e = relay;
        e.insert(extra.begin(), extra.end());
        return e;
    };
    // In the second case a token file is configured as well, yet env-token is expected, so the
    // environment wins over zorv.tokenfile.
    const std::vector<Case> cases = {
        {"environment, bare host", with({{"ZORV_BOT_TOKEN", "env-token"}}), false, "https", "relay.example",
         "env-token"},
        {"environment, with :443", with({{"ZORV_BOT_TOKEN", "env-token"}}), true, "https", "relay.example:443",
         "env-token"},
        {"access token", with({{"ZORV_ACCESS_TOKEN", "access-token"}}), false, "https", "relay.example",
         "access-token"},
        {"token broker", with({{"ZORV_TOKEN_BROKER_URL", broker.url()}, {"ZORV_TOKEN_BROKER_SECRET", "s3"}}), false,
         "https", "relay.example", "brokered-token"},
        {"token file", relay, true, "https", "relay.example", "file-token"},
        {"another host", with({{"ZORV_BOT_TOKEN", "env-token"}}), false, "https", "other.example", std::nullopt},
        {"plain http to a wss relay", with({{"ZORV_BOT_TOKEN", "env-token"}}), false, "http", "relay.example",
         std::nullopt},
        {"no token anywhere", relay, false, "https", "relay.example", std::nullopt},
        {"zorv.host without a relay URL", {{"ZORV_BOT_TOKEN", "env-token"}}, false, "https", "git.example",
         "env-token"},
    };
    // zorv.host is set once for every case; the last case has no relay URL and still gets the
    // token for git.example, this value in lower case.
    box.git_ok({"config", "zorv.host", "Git.Example"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // git config --unset exits nonzero when the key is already absent, so its result is left
        // unchecked.
        if (c.token_file) box.git_ok({"config", "zorv.tokenfile", token_file});
        else box.git({"config", "--unset", "zorv.tokenfile"});
        auto out = box.git({"credential", "fill"}, fill_request(c.protocol, c.host), c.env);
        if (c.password) {
            EXPECT_EQ(out.exit_code, 0) << out.err;
            EXPECT_EQ(out.out, "protocol=" + c.protocol + "\nhost=" + c.host + "\nusername=token\npassword=" +
                                   *c.password + "\n");
        } else {
            // Nothing from the helper, and git may not ask the terminal.
            EXPECT_NE(out.exit_code, 0);
            EXPECT_EQ(out.out.find("password="), std::string::npos) << out.out;
            // The helper's name in git's stderr would mean it printed an error rather than simply
            // giving no answer.
            EXPECT_EQ(out.err.find("git-credential-zorv"), std::string::npos) << out.err;
        }
    }
    // Only the token broker case ever reaches the broker, because every other case has a token
    // elsewhere or no broker URL; its one request carries the secret as a bearer token.
    const auto requests = broker.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].bytes.find("\r\nAuthorization: Bearer s3\r\n"), std::string::npos);
}

// A 401 from the broker is an error rather than a decline, so git exits nonzero and shows the
// helper's prefixed message.
TEST(GitCredentialFill, AFailingSourceIsReportedToGit) {
    GitSandbox box;
    box.git_ok({"config", "credential.helper", box.links()("git-credential-zorv")});
    FakeBroker broker;
    broker.set_default(BrokerReply::http(401));
    auto out = box.git({"credential", "fill"}, fill_request("https", "relay.example"),
                       {{"ZORV_RELAY_URL", "wss://relay.example"},
                        {"ZORV_TOKEN_BROKER_URL", broker.url()},
                        {"ZORV_TOKEN_BROKER_SECRET", "released"}});
    EXPECT_NE(out.exit_code, 0);
    EXPECT_NE(out.err.find("git-credential-zorv: token broker returned HTTP 401"), std::string::npos) << out.err;
    EXPECT_EQ(broker.requests().size(), 1u);  // a refusal is not tried again
}

// git 2.39 announces no authtype capability, so the Nostr helper can only answer with its empty line.
TEST(GitCredentialFill, TheNostrHelperStaysOutOfAnOldGitsWay) {
    GitSandbox box;
    box.git_ok({"config", "credential.helper", box.links()("git-credential-nostr")});
    // useHttpPath makes git send the path the Nostr helper needs, so the empty answer here comes
    // from the missing capability alone.
    box.git_ok({"config", "credential.useHttpPath", "true"});
    auto out = box.git({"credential", "fill"}, "protocol=https\nhost=git.example\npath=org/repo.git\n\n",
                       {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)}});
    EXPECT_NE(out.exit_code, 0);
    // No credential line comes back, and with no terminal to ask, git fails.
    EXPECT_EQ(out.out.find("credential="), std::string::npos) << out.out;
}

}  // namespace
}  // namespace zorv::git_credential
