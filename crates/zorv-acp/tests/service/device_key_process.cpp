// Key mode as the built harness runs it with the machine's key store: a key file under
// LOCALAPPDATA makes every NIP-42 answer and NIP-98 request carry a device tag that the fake relay
// verifies (and nothing it publishes carry one); no key is one info line, no key directory one
// warning; and the agent status check's verdicts, of which only an enforced binding to another
// device stops the start with 77.
#include "support/service_fixture.hpp"

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/file_secret_store.hpp>

#include <csignal>
#include <sstream>

namespace zorv::acp {
namespace {

using namespace testing;
using zorv::testing::HttpScript;

// Counts the lines of `text` that hold `needle` anywhere, not only at their start, so each
// expectation can demand exactly one matching record rather than at least one; for example "a
// device\nb\nx device" with needle "device" gives 2.
std::size_t count_lines(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    std::istringstream in(text);
    // The comparison's bool adds 0 or 1 per line, and a last line without a newline still counts
    // because getline returns it.
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
}

// The key of this machine, made in `home` as the store makes it.
std::string make_device_key(const std::filesystem::path& home) {
    // Makes the key under `home`, which the harness reads through LOCALAPPDATA, so that the
    // process finds a key instead of starting without one.
    auto key = auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE,
                                               auth::FileSecretStore(home / "zorv" / "device-keys"));
    // A store failure throws and fails the test before the harness runs, so a run without a key
    // cannot pass for the key case.
    if (!key) throw std::runtime_error(auth::to_string(key.error()));
    return auth::device_key_text(*key);
}

// Debug records plus NO_COLOR keep stderr plain text, so the exact-substring line counts can match
// records whole; with nullopt LOCALAPPDATA stays as process_env leaves it.
zorv::testing::Env key_mode_env(const ServiceRig& rig, std::optional<std::string> local_app_data) {
    auto env = rig.process_env({{"ZORV_LOG", "zorv_acp=debug"}, {"NO_COLOR", "1"}});
    if (local_app_data) env["LOCALAPPDATA"] = *local_app_data;
    return env;
}

// Runs the harness until its loop runs, then stops it with SIGTERM.
zorv::testing::Outcome run_until_started(const ServiceRig& rig, const zorv::testing::Env& env) {
    ProcessDriver harness(kHarnessProgram, env, rig.service_args({"--agents", "1"}));
    // SIGTERM is sent only after the loop reports running, so exit code 0 means start-up finished;
    // a run that stops with 77 ends before this line is ever written.
    harness.signal_on_stderr("main loop running", SIGTERM);
    return harness.finish(std::chrono::seconds(90));
}

TEST(DeviceKeyProcess, AKeyFileTagsEveryAuthenticationAndNothingPublished) {
    ServiceRig rig;
    rig.add_channels({kChannel1});
    const std::string text = make_device_key(rig.dir.path());
    auto outcome = run_until_started(rig, key_mode_env(rig, rig.dir.path().string()));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(count_lines(outcome.err, "device key opened device=\"" + text + "\" kind=\"software\""), 1u) << outcome.err;
    EXPECT_EQ(count_lines(outcome.err, "device broker listening"), 1u) << outcome.err;

    const auto auths = rig.relay->auth_device_tags();
    ASSERT_FALSE(auths.empty());
    // The fake relay reports a verified device tag as an empty string, so optional("") means
    // present and verified, while nullopt means no tag was sent.
    for (const auto& tag : auths) EXPECT_EQ(tag, std::optional<std::string>("")) << tag.value_or("(none)");
    std::size_t nip98 = 0;
    bool status_checked = false;
    for (const auto& r : rig.relay->http_requests()) {
        // Only requests with a Nostr Authorization header are NIP-98 and counted; any other
        // request is skipped.
        if (!r.header("Authorization").value_or("").starts_with("Nostr ")) continue;
        ++nip98;
        EXPECT_EQ(r.device_tag, std::optional<std::string>("")) << r.target;
        status_checked = status_checked || r.target == "/agents/" + std::string(kPub1) + "/status";
    }
    // More than one, so the status check alone cannot satisfy the count.
    EXPECT_GT(nip98, 1u);
    EXPECT_TRUE(status_checked);
    // Kind 20001 is the presence the service publishes, and none of its tags may be a device tag.
    const auto presence = rig.published(20001);
    ASSERT_FALSE(presence.empty());
    for (const auto& e : presence)
        for (const auto& tag : e.tags) EXPECT_NE(tag.at(0), "device");
}

TEST(DeviceKeyProcess, NoKeyIsOneInfoLineAndNoKeyDirectoryOneWarning) {
    {
        ServiceRig rig;
        TempDir empty;
        auto outcome = run_until_started(rig, key_mode_env(rig, empty.path().string()));
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        // With no key, "device" appears on exactly one stderr line, so neither a key-opened nor a
        // broker record is written.
        EXPECT_EQ(count_lines(outcome.err, "device"), 1u) << outcome.err;
        EXPECT_EQ(count_lines(outcome.err, " INFO zorv_acp::device: no device key on this machine yet; signing without one"), 1u)
            << outcome.err;
        for (const auto& tag : rig.relay->auth_device_tags()) EXPECT_EQ(tag, std::nullopt);
        // The first HTTP request going to "/" shows that the agent status path was not requested.
        EXPECT_EQ(rig.relay->http_requests().front().target, "/");  // no status check without a key
    }
    {
        ServiceRig rig;
        auto env = key_mode_env(rig, std::nullopt);
        // With LOCALAPPDATA unset and HOME removed, the store has no local data directory, which
        // is the reason the warning names.
        env.erase("HOME");
        auto outcome = run_until_started(rig, env);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_EQ(count_lines(outcome.err, " WARN zorv_acp::device: device key unavailable; signing without it: device key "
                                           "store: no local data directory"),
                  1u)
            << outcome.err;
        EXPECT_EQ(count_lines(outcome.err, "device"), 1u) << outcome.err;
    }
}

TEST(DeviceKeyProcess, OnlyAnEnforcedBindingToAnotherDeviceStopsTheStartWith77) {
    struct Case {
        std::string name;
        std::function<void(FakeRelay&)> script;
        std::string line;  // the record the check leaves
        int code;
    };
    const std::string path = "/agents/" + std::string(kPub1) + "/status";
    // Each case changes one detail: only a 403 carrying the wrong_host marker with lowercase
    // "enforce" stops; "Enforce", "warn", a body that is not JSON (logged as mode "unnamed"), a
    // 403 without the marker, a 500 and a held request all start anyway.
    const Case cases[] = {
        {"enforce",
         [](FakeRelay& r) {
             r.set_agent_status(403, R"j({"error":"bound (wrong_host)","admission":"enforce","message":"key of host-b"})j");
         },
         "ERROR zorv_acp: not starting: this agent is bound to another device (key of host-b) agent=\"" + std::string(kPub1) +
             "\" exit_code=77",
         77},
        {"Enforce", [](FakeRelay& r) { r.set_agent_status(403, R"j({"error":"(wrong_host)","admission":"Enforce"})j"); },
         "the relay reports this agent bound to another device; starting anyway (not enforced) mode=\"Enforce\"", 0},
        {"warn", [](FakeRelay& r) { r.set_agent_status(403, R"j({"error":"(wrong_host)","admission":"warn"})j"); },
         "the relay reports this agent bound to another device; starting anyway (not enforced) mode=\"warn\"", 0},
        {"no JSON", [](FakeRelay& r) { r.set_agent_status(403, "denied (wrong_host)"); },
         "the relay reports this agent bound to another device; starting anyway (not enforced) mode=\"unnamed\"", 0},
        {"403 without the marker", [](FakeRelay& r) { r.set_agent_status(403, R"({"admission":"enforce"})"); },
         "agent status check was not answered; starting anyway status=403", 0},
        {"500", [](FakeRelay& r) { r.set_agent_status(500, "{}"); },
         "agent status check was not answered; starting anyway status=500", 0},
        {"silence", [&](FakeRelay& r) { r.script_http(path, {HttpScript::held()}); },
         "agent status check failed; starting anyway: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        // Every case needs a key, since without one the status check is never made.
        make_device_key(rig.dir.path());
        // Scripted before the harness starts, so the first status request gets this answer.
        c.script(*rig.relay);
        auto outcome = run_until_started(rig, key_mode_env(rig, rig.dir.path().string()));
        EXPECT_EQ(outcome.exit_code, c.code) << outcome.err;
        EXPECT_EQ(count_lines(outcome.err, c.line), 1u) << outcome.err;
        if (c.name == "silence") {
            // The held request ends only through the check's own 3 s timeout, which is logged
            // once.
            EXPECT_EQ(count_lines(outcome.err, "timed out after 3s"), 1u) << outcome.err;
        }
        if (c.code == 77) {
            // Besides the log record, stderr holds the plain "zorv-acp: not starting" line on a
            // line of its own.
            EXPECT_NE(outcome.err.find("\nzorv-acp: not starting: this agent is bound to another device\n"), std::string::npos);
            EXPECT_EQ(count_lines(outcome.err, "device broker listening"), 0u);
            // No relay connection and no agent started: the stop comes before the service
            // connects.
            EXPECT_EQ(rig.relay->connections(), 0u);
            EXPECT_EQ(rig.agents_started(), 0u);
        } else {
            EXPECT_EQ(count_lines(outcome.err, "device broker listening"), 1u) << outcome.err;
            EXPECT_EQ(rig.agents_started(), 1u);
        }
    }
}

}  // namespace
}  // namespace zorv::acp
