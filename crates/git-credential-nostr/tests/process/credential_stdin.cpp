// The credential helpers fed their requests by hand, as processes: the request-reading rules seen
// through `git-credential-zorv`, and `git-credential-nostr`'s whole handshake, which git 2.39 cannot
// drive: its silences, its errors in their order, and the credential event it answers with.
#include "support/helper_process.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/testing/fake_broker.hpp>

#include <gtest/gtest.h>

namespace zorv::git_credential {
namespace {

using namespace test;
using zorv::testing::BrokerReply;
using zorv::testing::FakeBroker;

// Drives the two credential helpers directly as processes, writing each request to standard input
// and checking exit code, standard output and standard error exactly. The token helper's table
// pins how a request is read: its line endings, the blank line that ends it, repeated keys, and
// which operations answer. The Nostr helper's tables pin the order of its checks and their
// messages. read_answer turns that helper's answer into lines plus a verified event so tags can be
// compared. The broker tests script replies and failures with FakeBroker and count its requests
// and connections. kTokenReply is the token helper's whole answer for the token tok.
const std::string kTokenReply = "username=token\npassword=tok\n\n";

TEST(TokenHelperByStdin, ReadsRequestsAsGitWritesThem) {
    GitSandbox box(LinkKind::Symbolic);
    const Env env = {{"ZORV_RELAY_URL", "https://relay.example"}, {"ZORV_BOT_TOKEN", "tok"}};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    // Every case expects exit 0 and empty stderr, and an empty expected output is a decline. A
    // request may end at a blank line or at end of input, and CR LF is accepted. A lone final CR
    // stays in the host, so it no longer matches. Lines after the blank line are ignored, and a
    // blank first line ends the request before any key. A later '=' stays in the value. The last
    // host given is the one used. Only get or no operation answers, while store, erase and GET are
    // quietly accepted.
    const std::vector<Case> cases = {
        {"plain", {"get"}, "protocol=https\nhost=relay.example\n\n", kTokenReply},
        {"no operation", {}, "protocol=https\nhost=relay.example\n", kTokenReply},
        {"CR LF", {"get"}, "protocol=https\r\nhost=relay.example\r\n\r\n", kTokenReply},
        {"a final CR stays", {"get"}, "protocol=https\nhost=relay.example\r", ""},
        {"last host wins", {"get"}, "host=other.example\nprotocol=https\nhost=relay.example\n", kTokenReply},
        {"nothing after the empty line", {"get"}, "protocol=https\n\nhost=relay.example\n", ""},
        {"an empty first line", {"get"}, "\nprotocol=https\nhost=relay.example\n", ""},
        {"= in a value", {"get"}, "protocol=https\nhost=relay.example=x\n", ""},
        {"store", {"store"}, "protocol=https\nhost=relay.example\n", ""},
        {"erase", {"erase"}, "protocol=https\nhost=relay.example\n", ""},
        {"upper-case GET", {"GET"}, "protocol=https\nhost=relay.example\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = box.helper("git-credential-zorv", {c.args, c.input}, env);
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(out.out, c.out);
        EXPECT_EQ(out.err, "");
    }
    // store and erase run nothing: not even a broken token file is looked at.
    const std::string dir_path = box.home().path().string();
    // The home directory is given as the token file; with no ZORV_BOT_TOKEN a get falls through to
    // it and exits 1 with a message naming that path.
    box.git_ok({"config", "zorv.tokenfile", dir_path});
    auto failing = box.helper("git-credential-zorv", {{"get"}, "protocol=https\nhost=relay.example\n"},
                              {{"ZORV_RELAY_URL", "https://relay.example"}});
    EXPECT_EQ(failing.exit_code, 1);
    EXPECT_EQ(failing.err, "git-credential-zorv: tokenfile " + dir_path + " is not a small regular file\n");
    EXPECT_EQ(failing.out, "");
    EXPECT_EQ(box.helper("git-credential-zorv", {{"store"}, "protocol=https\nhost=relay.example\n"},
                         {{"ZORV_RELAY_URL", "https://relay.example"}})
                  .exit_code,
              0);
}

// Builds a request for a fixed repository path, with the authtype capability unless asked not to;
// extra goes after the path line, and no blank line is added, so the request ends at end of input.
std::string nostr_request(std::string_view extra, bool capability = true) {
    std::string r = capability ? "capability[]=authtype\n" : "";
    return r + "protocol=https\nhost=git.example\npath=org/repo.git/info/refs\n" + std::string(extra);
}
// A Nostr challenge as git forwards it from the server, asking for GET with the method quoted.
const std::string kChallenge = "wwwauth[]=Nostr realm=\"git\", method=\"GET\"\n";

TEST(NostrHelperByStdin, SilencesAndErrorsInTheirOrder) {
    GitSandbox box;
    const Env key = {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)}};
    struct Case {
        std::string name;
        std::string input;
        Env env;
        int code;
        std::string out, err;
    };
    // Read top to bottom, the table fixes the order of checks. Without the capability the helper
    // prints a lone blank line and exits 0, even on empty input. With it, but with no usable Nostr
    // challenge, it prints nothing. Only after that are protocol, host, path, key, auth tag and
    // URL checked, and each failure exits 1. The scheme must be exactly Nostr, and the method must
    // be quoted and usable. Only the first Nostr challenge counts, so an unquoted first one hides
    // a good second.
    const std::vector<Case> cases = {
        {"no capability", nostr_request(kChallenge, false), key, 0, "\n", ""},
        {"no capability, nothing else", "", {}, 0, "\n", ""},
        {"no challenge", nostr_request("wwwauth[]=Basic realm=\"x\"\n"), key, 0, "", ""},
        {"lower-case scheme", nostr_request("wwwauth[]=nostr method=\"GET\"\n"), key, 0, "", ""},
        {"unusable method", nostr_request("wwwauth[]=Nostr method=\"DELETE\"\n"), key, 0, "", ""},
        {"the first challenge only",
         nostr_request("wwwauth[]=Nostr method=GET\nwwwauth[]=Nostr method=\"GET\"\n"), key, 0, "", ""},
        {"no protocol and no host", "capability[]=authtype\n" + kChallenge, key, 1, "",
         "error: missing protocol in credential request\n"},
        {"no host", "capability[]=authtype\nprotocol=https\npath=r\n" + kChallenge, key, 1, "",
         "error: missing host in credential request\n"},
        {"no path", "capability[]=authtype\nprotocol=https\nhost=h\n" + kChallenge, key, 1, "",
         "error: credential.useHttpPath must be true for NIP-98 auth\n"},
        {"no key", nostr_request(kChallenge), {}, 1, "",
         "error: no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile\n"},
        {"a key with a trailing space", nostr_request(kChallenge), {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret) + " "}},
         1, "", ""},
        {"a bad auth tag", nostr_request(kChallenge),
         {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)}, {"ZORV_AUTH_TAG", R"(["auth","a","b"])"}}, 1, "",
         "error: invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]\n"},
        {"a URL that does not parse",
         "capability[]=authtype\nprotocol=https\nhost=bad host\npath=r\n" + kChallenge, key, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = box.helper("git-credential-nostr", {{"get"}, c.input}, c.env);
        EXPECT_EQ(out.exit_code, c.code) << out.err;
        EXPECT_EQ(out.out, c.out);
        // Cases with an empty expected error leave stderr unchecked; the key and URL messages are
        // checked only by their prefix below.
        if (!c.err.empty()) {
            EXPECT_EQ(out.err, c.err);
        }
    }
    // Run with no operation argument, the helper still reaches the key and URL checks.
    auto bad_key = box.helper("git-credential-nostr", {{}, nostr_request(kChallenge)},
                              {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret) + " "}});
    EXPECT_TRUE(bad_key.err.starts_with("error: invalid nostr private key: ")) << bad_key.err;
    auto bad_url = box.helper("git-credential-nostr",
                              {{}, "capability[]=authtype\nprotocol=https\nhost=bad host\npath=r\n" + kChallenge}, key);
    // The URL in the message is joined from protocol, host and path, so the space in the host
    // appears as sent.
    EXPECT_TRUE(bad_url.err.starts_with("error: invalid URL https://bad host/r: ")) << bad_url.err;
}

// The Nostr helper's answer as lines, plus the event decoded from its credential line; event keeps
// its default value when decoding or verification fails.
struct Answer {
    std::vector<std::string> lines;
    nostr::Event event;
};

// Expects six lines with the credential at index 2. It skips the eleven characters of credential=,
// base64-decodes the rest and parses it as a signed event whose signature is verified. A short or
// different answer records a failure and returns with a default event, so callers that compare
// tags fail instead of reading past the lines.
Answer read_answer(const std::string& out) {
    Answer a;
    a.lines = lines_of(out);
    EXPECT_EQ(a.lines.size(), 6u) << out;  // the last one empty
    if (a.lines.size() < 3 || !a.lines[2].starts_with("credential=")) return a;
    const auto json = platform::base64_decode(a.lines[2].substr(11)).value();
    auto event = nostr::parse_and_verify_event(std::string(json.begin(), json.end()));
    EXPECT_TRUE(event) << (event ? "" : event.error().message);
    if (event) a.event = *event;
    return a;
}

TEST(NostrHelperByStdin, AnswersWithASignedHttpAuthEvent) {
    GitSandbox box;
    // The key sits between newlines in the file and still loads, whereas a key from the
    // environment with one trailing space is refused.
    const std::string key_file = box.home().file("k", "\n" + std::string(kBotSecret) + "\n");
    box.git_ok({"config", "nostr.keyfile", key_file});
    const auto oa = attestation_for(kBotPk, "");
    box.git_ok({"config", "nostr.authtag", auth_tag_json(oa)});
    // Seconds since the epoch before the run, a lower bound for the event's created_at.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto out = box.helper("git-credential-nostr",
                          {{"get"}, nostr_request(kChallenge) + "path=org/repo.git/git-upload-pack\n"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    // The keyfile permission warning is the only thing on stderr, and the exit is 0, so the
    // skipped check does not stop the answer.
    EXPECT_EQ(out.err, "warning: cannot check keyfile permissions on this platform (" + key_file + ")\n");
    const auto answer = read_answer(out.out);
    ASSERT_EQ(answer.lines.size(), 6u);
    EXPECT_EQ(answer.lines[0], "capability[]=authtype");
    EXPECT_EQ(answer.lines[1], "authtype=Nostr");
    EXPECT_EQ(answer.lines[3], "ephemeral=true");
    EXPECT_EQ(answer.lines[4], "quit=true");
    EXPECT_EQ(answer.lines[5], "");
    const auto& e = answer.event;
    EXPECT_EQ(e.kind, 27235);
    EXPECT_EQ(e.content, "");
    EXPECT_EQ(e.pubkey.to_hex(), kBotPk);
    EXPECT_GE(e.created_at, before);
    // The tags are u, method and auth in that order; auth is built from the attestation's owner,
    // conditions and signature, as configured through nostr.authtag.
    EXPECT_EQ(e.tags, (nostr::Tags{{"u", "https://git.example/org/repo.git"},
                                   {"method", "GET"},
                                   {"auth", oa.owner, oa.conditions, oa.signature}}));
}

TEST(NostrHelperByStdin, TheDeviceBrokersTagComesLast) {
    GitSandbox box;
    FakeBroker broker;
    // A key and a signature of fixed lengths made from repeated characters; the broker's tag is
    // expected in the event exactly as returned.
    const std::string tag_key = "02" + std::string(64, 'b');
    const std::string tag_sig(128, 'c');
    broker.set_default(BrokerReply::http(200, R"({"tag":["device",")" + tag_key + R"(",")" + tag_sig + R"("]})"));
    Env env = {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)},
               {"ZORV_DEVICE_BROKER_URL", broker.url()},
               {"ZORV_DEVICE_BROKER_SECRET", "dev-secret"},
               {"ZORV_DISABLE_STORED_SESSION", "1"}};
    // A POST challenge, so the method tag reads POST.
    auto out = box.helper("git-credential-nostr", {{"get"}, nostr_request("wwwauth[]=Nostr method=\"POST\"\n")}, env);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    const auto answer = read_answer(out.out);
    EXPECT_EQ(answer.event.tags, (nostr::Tags{{"u", "https://git.example/org/repo.git"},
                                              {"method", "POST"},
                                              {"device", tag_key, tag_sig}}));
    // The broker was asked with the event as it stood before signing.
    ASSERT_EQ(broker.requests().size(), 1u);
    const std::string request = broker.requests()[0].bytes;
    EXPECT_TRUE(request.starts_with("POST /device-tag HTTP/1.1\r\n"));
    EXPECT_NE(request.find("\r\nAuthorization: Bearer dev-secret\r\n"), std::string::npos);
    EXPECT_NE(request.find(R"("tags":[["u","https://git.example/org/repo.git"],["method","POST"]])"), std::string::npos);

    // A broker that refuses: a warning, and the credential without the tag.
    broker.set_default(BrokerReply::http(401));
    auto refused = box.helper("git-credential-nostr", {{"get"}, nostr_request(kChallenge)}, env);
    ASSERT_EQ(refused.exit_code, 0);
    EXPECT_EQ(refused.err,
              "warning: device broker: token broker returned HTTP 401; sending without the device signature\n");
    // Only u and method remain, with no device tag.
    EXPECT_EQ(read_answer(refused.out).event.tags.size(), 2u);

    // Without ZORV_DISABLE_STORED_SESSION the broker is not used at all.
    env.erase("ZORV_DISABLE_STORED_SESSION");
    auto unused = box.helper("git-credential-nostr", {{"get"}, nostr_request(kChallenge)}, env);
    EXPECT_EQ(unused.exit_code, 0);
    EXPECT_EQ(unused.err, "");
    // The count stays at two, from the first run and the refused run, so this run sent the broker
    // nothing.
    EXPECT_EQ(broker.requests().size(), 2u);
}

// The brokers failing at every step of their exchange, in each way that does not simply outwait the
// helpers' limits: the token helper either gets the token on its one retry or reports the failure,
// and the Nostr helper always answers, without the tag and with a warning.
TEST(HelpersByStdin, ABrokerFailingAtAnyStep) {
    GitSandbox box;
    // Each failure kind is injected at each of four steps, with fresh brokers per step so their
    // counts start at zero.
    for (auto failure : {FakeBroker::Failure::Drop, FakeBroker::Failure::Garbage}) {
        for (std::size_t step = 1; step <= 4; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + (failure == FakeBroker::Failure::Drop ? " drop" : " garbage"));
            FakeBroker tokens;
            tokens.set_default(BrokerReply::http(200, R"({"token":"tok"})"));
            tokens.fail_at(step, failure);
            auto token = box.helper("git-credential-zorv", {{"get"}, "protocol=https\nhost=relay.example\n\n"},
                                    {{"ZORV_RELAY_URL", "wss://relay.example"},
                                     {"ZORV_TOKEN_BROKER_URL", tokens.url()},
                                     {"ZORV_TOKEN_BROKER_SECRET", "s"}});
            // Either outcome is accepted for the token helper: a success must have taken a second
            // connection, and a failure must be exit 1 with one of two messages and no output.
            if (token.exit_code == 0) {
                EXPECT_EQ(token.out, kTokenReply);
                EXPECT_EQ(tokens.connections(), 2u);
            } else {
                EXPECT_EQ(token.exit_code, 1);
                EXPECT_EQ(token.out, "");
                EXPECT_TRUE(token.err.starts_with("git-credential-zorv: invalid token broker response: ") ||
                            token.err.starts_with("git-credential-zorv: token broker unreachable: "))
                    << token.err;
            }

            FakeBroker device;
            device.set_default(BrokerReply::http(200, R"({"tag":["device","02aa","bb"]})"));
            device.fail_at(step, failure);
            auto tagged = box.helper("git-credential-nostr", {{"get"}, nostr_request(kChallenge)},
                                     {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)},
                                      {"ZORV_DEVICE_BROKER_URL", device.url()},
                                      {"ZORV_DEVICE_BROKER_SECRET", "d"},
                                      {"ZORV_DISABLE_STORED_SESSION", "1"}});
            EXPECT_EQ(tagged.exit_code, 0);
            EXPECT_TRUE(tagged.err.starts_with("warning: device broker: ")) << tagged.err;
            EXPECT_TRUE(tagged.err.ends_with("; sending without the device signature\n")) << tagged.err;
            EXPECT_EQ(read_answer(tagged.out).event.tags.size(), 2u);
            // The Nostr helper gives up on the device broker after one connection and does not
            // retry.
            EXPECT_EQ(device.connections(), 1u);
        }
    }
}

}  // namespace
}  // namespace zorv::git_credential
