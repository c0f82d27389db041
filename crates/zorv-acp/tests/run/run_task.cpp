// The `run` path in process: the runtime's MCP entry, owner and settings, the time limit, the task
// reader's limits, the start-up with broker and device doubles, and the configuration phase's races.
#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/acp/run/run_task.hpp>

#include <zorv/platform/crypto.hpp>
#include <csignal>
#include <zorv/platform/log.hpp>
#include <zorv/platform/nostr.hpp>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;
namespace nostr = platform::nostr;

// A fixed secret key used as the bot's owner. The dereference assumes the hex parses, and every
// attested case relies on it.
const auto kOwner = *nostr::SecretKey::from_hex("32dc9122289de8d8b04003bcaab45d4189b2cc95186729e0cf2fcd197734ce92");

// Builds an owner attestation tag. It hashes "nostr:agent-auth:" plus the agent's public key hex
// and a trailing colon with SHA-256, signs the digest as an event id with the owner's key, and
// returns the JSON array ["auth", owner pubkey hex, "", signature hex].
std::string attestation(const nostr::SecretKey& owner, const nostr::PublicKey& agent) {
    const auto digest = platform::sha256("nostr:agent-auth:" + agent.to_hex() + ":");
    const auto sig = *nostr::sign_id(owner, nostr::EventId::from_bytes(digest));
    return R"(["auth",")" + owner.public_key().to_hex() + R"(","",")" + sig.to_hex() + R"("])";
}

// Table-driven check of what assemble_runtime derives from the CLI arguments and the environment
// lookup: the MCP server entry and its environment, the owner held by the author gate, whether an
// owner key is set, and the logged owner source.
TEST(RuntimeAssembly, McpEntryOwnerAndSettings) {
    const auto bot = *nostr::PublicKey::from_hex(kPub1);
    const std::string good_tag = attestation(kOwner, bot);
    const std::string owner_hex = kOwner.public_key().to_hex();
    // Each case gives the expected MCP server name, or none; the environment variable names
    // expected before PATH; the owner in the gate's cache; whether owner_pubkey is set; and a log
    // record that must be present.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        Vars env;
        std::optional<std::string> mcp_name;
        std::vector<std::string> env_names;
        std::optional<std::string> owner;
        bool owner_key;
        std::string log;  // a record that must be there
    };
    // The configured owner is 64 characters with an uppercase prefix. The cases that keep it
    // expect configured_lower, so --agent-owner is stored in lowercase.
    const std::string configured = "ABCDEF" + std::string(58, 'a');
    const std::string configured_lower = "abcdef" + std::string(58, 'a');
    // Reading the cases: the executable path loses its directory and extension ("memory-server");
    // "/opt/.." yields the fallback name "mcp"; a valid tag overrides --agent-owner with the
    // signer's key; token mode exports only ZORV_RELAY_URL; a malformed tag ("[1,2,3]") falls back
    // to the configured owner; and without --mcp-command no server is listed.
    const Case cases[] = {
        {"no mcp", {}, {}, std::nullopt, {}, std::nullopt, false, ""},
        {"exe stem", {"--mcp-command", "/opt/bin/memory-server.exe"}, {{"ZORV_ACP_DISPLAY_NAME", "Bot"}}, "memory-server",
         {"ZORV_RELAY_URL", "ZORV_PRIVATE_KEY", "ZORV_ACP_DISPLAY_NAME"}, std::nullopt, false, ""},
        {"dot dot", {"--mcp-command", "/opt/.."}, {{"ZORV_AUTH_TAG", ""}}, "mcp", {"ZORV_RELAY_URL", "ZORV_PRIVATE_KEY"},
         std::nullopt, false, ""},
        {"attested owner wins", {"--mcp-command", "srv", "--agent-owner", configured}, {{"ZORV_AUTH_TAG", good_tag}}, "srv",
         {"ZORV_RELAY_URL", "ZORV_PRIVATE_KEY", "ZORV_AUTH_TAG"}, owner_hex, true, "owner resolved from ZORV_AUTH_TAG: " + owner_hex},
        {"token mode", {"--mcp-command", "srv", "--agent-owner", configured}, {}, "srv",
         {"ZORV_RELAY_URL"}, configured_lower, true, ""},
        {"bad tag falls back", {"--agent-owner", configured}, {{"ZORV_AUTH_TAG", "[1,2,3]"}}, std::nullopt, {}, configured_lower,
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::CaptureSink sink;
        Config config = make_config(c.args);
        // PATH appears twice here. The expected names end with a single PATH whose value is "/b",
        // so the later entry wins. CODEX_CONFIG is never in the expected list, so it is not
        // forwarded to the MCP server.
        config.agent_env = {{"CODEX_CONFIG", "{}"}, {"PATH", "/a"}, {"PATH", "/b"}};
        // Token mode swaps the key identity for a bot-token cell. That is why no ZORV_PRIVATE_KEY
        // is expected and the nsec check below is skipped.
        if (c.name == "token mode") {
            auto cell = new_bot_token_cell(pf::SecretString(std::string("tok")), 0);
            config.identity = TokenIdentity{cell.cell, cell.generation, {}};
        }
        auto rt = assemble_runtime(config, relay_api_for(config), {}, true, lookup(c.env));
        ASSERT_TRUE(rt) << rt.error().message;
        if (!c.mcp_name) {
            EXPECT_TRUE(rt->mcp_servers.empty());
        } else {
            ASSERT_EQ(rt->mcp_servers.size(), 1u);
            EXPECT_EQ(rt->mcp_servers[0].name, *c.mcp_name);
            std::vector<std::string> names;
            // Collects the names in order, because the comparison below also checks their order,
            // not just which names are present.
            for (const auto& [n, v] : rt->mcp_servers[0].env) names.push_back(n);
            auto expected = c.env_names;
            expected.push_back("PATH");
            EXPECT_EQ(names, expected);
            EXPECT_EQ(rt->mcp_servers[0].env.back().second, "/b");
            if (c.name != "token mode") {
                // In key mode the second entry is ZORV_PRIVATE_KEY, as the expected order shows,
                // and it carries the secret key in its bech32 "nsec1" form.
                EXPECT_TRUE(rt->mcp_servers[0].env[1].second.starts_with("nsec1"));
            }
        }
        EXPECT_EQ(rt->author_gate.owner_cache->owner, c.owner);
        EXPECT_EQ(rt->owner_pubkey.has_value(), c.owner_key);
        if (!c.log.empty()) {
            EXPECT_EQ(sink.find("zorv_acp", c.log).size(), 2u);  // the gate and the key each ask
        }
        // A tag that fails verification must not be silent: at least one warning with this prefix
        // is expected before the fallback to the configured owner.
        if (c.name == "bad tag falls back") {
            bool warned = false;
            for (const auto& r : sink.records()) warned = warned || r.message.starts_with("ZORV_AUTH_TAG verification failed: ");
            EXPECT_TRUE(warned);
        }
        EXPECT_FALSE(rt->task_thread_rules_enabled);
        EXPECT_TRUE(rt->base_prompt && rt->base_prompt->ends_with("channel reply.\n"));
        // owner_auth_tag is set whenever ZORV_AUTH_TAG is non-empty, even when verification failed
        // ("bad tag falls back"). The empty tag in "dot dot" counts as absent.
        EXPECT_EQ(rt->owner_auth_tag.has_value(), c.env.contains("ZORV_AUTH_TAG") && !c.env.at("ZORV_AUTH_TAG").empty());
    }
}

// The process working directory is switched to a directory whose name holds the byte 0xff. It is
// restored before any assertion, so a failing ASSERT cannot leave later tests running inside the
// temp dir.
TEST(RuntimeAssembly, WorkingDirectoryMustBeUtf8) {
    TempDir dir;
    const auto bad = dir.path() / "bad\xff";
    std::filesystem::create_directories(bad);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(bad);
    const Config config = make_config({});
    auto rt = assemble_runtime(config, relay_api_for(config), {}, true, lookup({}));
    std::filesystem::current_path(before);
    ASSERT_FALSE(rt);
    // The message shows the path lossily decoded, with the invalid byte replaced by U+FFFD.
    EXPECT_EQ(rt.error().message,
              "current working directory is not valid UTF-8: " + (dir.path() / "bad\ufffd").string());
}

// The first argument is read as seconds and the second as milliseconds, and the smaller wins. For
// example, 60 s against 5000 ms gives 5 s, and 1500 ms keeps its half second as 1 s + 500,000,000
// ns.
TEST(RunTimeLimit, SmallerOfTheTwo) {
    EXPECT_EQ(run_time_limit(60, 5000), 5s);
    EXPECT_EQ(run_time_limit(60, 600000), 60s);
    EXPECT_EQ(run_time_limit(60, 1500), 1s + 500'000'000ns);
    // A maximal seconds value must not overflow when converted; 2500 ms still wins.
    EXPECT_EQ(run_time_limit(std::numeric_limits<std::uint64_t>::max(), 2500), 2500ms);
    // With both limits maximal the result stays huge (over a year) instead of wrapping to a small
    // or negative duration.
    EXPECT_GT(run_time_limit(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
              std::chrono::hours(24 * 365));
}

// "-" makes read_task_input read the given descriptor. The pipe's write end stays open until the
// end of the test, so the reader never sees EOF and only the timer or the interrupt channel can
// end it.
TEST(TaskInput, ReaderLimitsAndInterrupt) {
    pf::ManualClock clock;
    pf::Runtime rt{2};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        SCOPED_TRACE("no data for the whole limit");
        auto [tx, rx] = pf::OneShot<std::int32_t>::make();
        auto task = start(rt, read_task_input("-", rx, clock, 10s, fds[0]));
        // Waits until the reader's one timer is registered, then advances the manual clock by the
        // full 10 s limit, so the read ends with task_input_timeout.
        advance_when_waiting(clock, 1, 10s);
        auto input = finish(task);
        ASSERT_TRUE(std::holds_alternative<TaskInputError>(input));
        EXPECT_EQ(std::get<TaskInputError>(input).code, "task_input_timeout");
    }
    {
        SCOPED_TRACE("interrupt first");
        auto [tx, rx] = pf::OneShot<std::int32_t>::make();
        auto task = start(rt, read_task_input("-", rx, clock, 10s, fds[0]));
        // Sends the interrupt only once the timer exists, so the interrupt arrives while the read
        // is already waiting, before any timeout.
        EXPECT_TRUE(clock.wait_for_timers(1));
        tx.send(130);
        auto input = finish(task);
        ASSERT_TRUE(std::holds_alternative<TaskInterrupted>(input));
        EXPECT_EQ(std::get<TaskInterrupted>(input).code, 130);
    }
    {
        SCOPED_TRACE("closed interrupt channel");
        auto [tx, rx] = pf::OneShot<std::int32_t>::make();
        { auto gone = std::move(tx); }
        auto input = run(rt, read_task_input("-", rx, clock, 10s, fds[0]));
        ASSERT_TRUE(std::holds_alternative<TaskInterrupted>(input));
        EXPECT_FALSE(std::get<TaskInterrupted>(input).code);
    }
    ::close(fds[1]);
    ::close(fds[0]);
}

TEST(InterruptWatcher, AFailedListenSendsNothing) {
    pf::Runtime rt{2};
    log::CaptureSink sink;
    auto [tx, rx] = pf::OneShot<std::int32_t>::make();
    auto [haste_tx, haste_rx] = pf::OneShot<std::monostate>::make();
    // 100000 is not a valid signal number, so setting up the listeners fails.
    std::vector<std::pair<int, std::int32_t>> bad{{SIGINT, 130}, {100000, 1}};
    auto watcher = start(rt, forward_signals(std::move(tx), std::move(haste_tx), std::move(bad)));
    // The watcher runs on runtime threads, so the test polls the real clock, up to 30 s, for its
    // single log record.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (sink.records().empty() && std::chrono::steady_clock::now() < until) ::usleep(2000);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_TRUE(sink.records()[0].message.starts_with("cannot listen for the interrupt; the run goes on until its deadline: "));
    // Neither a code nor a closed channel: the run would go on.
    EXPECT_FALSE(rx.recv_branch().try_take());
    watcher.cancel();
    EXPECT_FALSE(watcher.join_blocking());
}

// SIGUSR2 is blocked on this thread, so the pthread_kill below leaves it pending instead of
// delivering it. take_held_signal must consume it and map it to its code, 7. The old mask is
// restored at the end; a signal still pending at that point would be delivered with SIGUSR2's
// default action, which terminates the process.
TEST(InterruptWatcher, AHeldSignalIsTakenOnceWithoutWaiting) {
    sigset_t usr2, previous;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &previous), 0);
    const std::vector<std::pair<int, std::int32_t>> watched{{SIGUSR1, 1}, {SIGUSR2, 7}};
    EXPECT_EQ(take_held_signal(watched), std::nullopt);
    ::pthread_kill(::pthread_self(), SIGUSR2);
    EXPECT_EQ(take_held_signal(watched), 7);
    // The second call returns nothing, which shows the pending signal was taken, not just
    // observed.
    EXPECT_EQ(take_held_signal(watched), std::nullopt);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The agent path does not exist. A Cancelled result in the first case therefore shows that
// spawning was never attempted; otherwise the outcome would be agent_spawn_failed, as in the
// second case.
TEST(IsolatedExecution, CancelBeatsEverythingElse) {
    pf::ManualClock clock;
    pf::Runtime rt{2};
    HarnessRuntime runtime;
    AgentLaunch launch;
    launch.agent_command = "/nonexistent/agent";
    {
        SCOPED_TRACE("raised before the start: nothing is spawned");
        auto [tx, rx] = pf::OneShot<std::monostate>::make();
        tx.send(std::monostate{});
        auto out = run(rt, run_isolated_execution(rt.executor(), 5s, launch, runtime, "p", std::move(rx), clock));
        EXPECT_EQ(out.kind, IsolatedOutcome::Kind::Cancelled);
    }
    {
        SCOPED_TRACE("no agent");
        auto [tx, rx] = pf::OneShot<std::monostate>::make();
        auto out = run(rt, run_isolated_execution(rt.executor(), 5s, launch, runtime, "p", std::move(rx), clock));
        EXPECT_EQ(out, (IsolatedOutcome{IsolatedOutcome::Kind::Failed, "agent_spawn_failed"}));
    }
    {
        // With the cancel signal already raised when the session is prepared, the turn ends as
        // Cancelled. The pipe agent receives nothing, and the session slot stays empty.
        SCOPED_TRACE("cancel and deadline both ready");
        PipeAgent far;
        PooledAgent agent(far.connect(rt.executor(), clock));
        auto [tx, rx] = pf::OneShot<std::monostate>::make();
        tx.send(std::monostate{});
        std::optional<std::string> slot;
        auto turn = run_moving(rt, prepare_isolated_session(agent, runtime, "p", 5s, rx, clock.now(), slot));
        EXPECT_EQ(turn.kind, IsolatedTurnOutcome::Kind::Cancelled);
        EXPECT_TRUE(far.silent());
        EXPECT_FALSE(slot);
    }
}

// Counts each call. The token broker either fails with "bind failed" or returns a fixed address.
// The device key exists only when has_key is set. The device broker always fails, which exercises
// the path where the adapter signs without it.
class FakeServices final : public RunStartupServices {
public:
    bool token_fails = false;
    bool has_key = false;
    int token_started = 0, keys_opened = 0, device_started = 0;
    asio::awaitable<pf::Result<std::string>> start_token_broker(const TokenIdentity&) override {
        ++token_started;
        if (token_fails) co_return pf::fail("bind failed");
        co_return std::string("127.0.0.1:1");
    }
    asio::awaitable<std::shared_ptr<const DeviceTagSigner>> open_device_key() override {
        ++keys_opened;
        co_return has_key ? std::make_shared<Tagger>() : nullptr;
    }
    asio::awaitable<pf::Result<std::string>> start_device_broker(std::shared_ptr<const DeviceTagSigner>, std::string,
                                                                 std::string) override {
        ++device_started;
        co_return pf::fail("address in use");
    }

private:
    // Returns the event unchanged, so having a key adds no device tag.
    struct Tagger final : DeviceTagSigner {
        pf::Result<nostr::UnsignedEvent> attach_device_tag(const nostr::UnsignedEvent& e) const override { return e; }
    };
};

TEST(RunStartup, BrokersDeviceKeyAndFailures) {
    pf::Runtime rt{2};
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        SCOPED_TRACE("key mode with a device key whose broker cannot bind");
        log::CaptureSink sink;
        FakeServices services;
        services.has_key = true;
        auto prepared = run_moving(rt, prepare_run_runtime(make_config({}), services));
        ASSERT_TRUE(prepared);
        // Key mode never starts the token broker. The device broker's failure is logged once and
        // is not fatal.
        EXPECT_EQ(services.token_started, 0);
        EXPECT_EQ(services.device_started, 1);
        EXPECT_EQ(sink.find("zorv_acp::run_task", "device broker failed to start; the adapter signs without it: address in use")
                      .size(),
                  1u);
        EXPECT_TRUE(prepared->runtime.base_prompt->ends_with("channel reply.\n"));
        EXPECT_FALSE(prepared->launch.observer);
        const auto& api = prepared->runtime.relay_api;
        ASSERT_TRUE(api);
        EXPECT_EQ(api->base_url, relay_http_base_url(prepared->config.relay_url));
        EXPECT_FALSE(api->token);
        // With no token and no auth tag, the relay API signs as the configured key, kPub1.
        EXPECT_EQ(api->identity.public_key().to_hex(), kPub1);
        EXPECT_EQ(api->auth_tag, std::nullopt);
        ASSERT_TRUE(prepared->runtime.channel_state);
        EXPECT_EQ(prepared->runtime.channel_state->client.base_url, api->base_url);
        EXPECT_TRUE(prepared->runtime.channel_state->channel_info_cache->entries.empty());
    }
    {
        SCOPED_TRACE("the owner auth tag comes from the environment");
        ::setenv("ZORV_AUTH_TAG", "[\"auth\"]", 1);
        FakeServices services;
        auto prepared = run_moving(rt, prepare_run_runtime(make_config({}), services));
        ::unsetenv("ZORV_AUTH_TAG");
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared->runtime.relay_api->auth_tag, "[\"auth\"]");
    }
    {
        SCOPED_TRACE("token mode");
        Config config = make_config({});
        auto cell = new_bot_token_cell(pf::SecretString(std::string("tok")), 0);
        config.identity = TokenIdentity{cell.cell, cell.generation, {}};
        FakeServices services;
        auto prepared = run_moving(rt, prepare_run_runtime(config, services));
        ASSERT_TRUE(prepared);
        // Token mode starts the broker once and never opens a device key.
        EXPECT_EQ(services.token_started, 1);
        EXPECT_EQ(services.keys_opened, 0);
        ASSERT_TRUE(prepared->runtime.relay_api && prepared->runtime.relay_api->token);
        EXPECT_EQ(prepared->runtime.relay_api->token->cell, cell.cell);  // shared, so a refresh reaches it
        services.token_fails = true;
        // The same configuration with a failing token broker turns into runtime_setup_failed with
        // code 1.
        auto failed = run_moving(rt, prepare_run_runtime(config, services));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().error, "runtime_setup_failed");
        EXPECT_EQ(failed.error().code, 1);
    }
    {
        SCOPED_TRACE("the default services in key mode");
        log::CaptureSink sink;
        // With TMPDIR pointing at an empty directory, the real services find no device key and log
        // this once.
        auto services = default_run_startup_services();
        auto prepared = run_moving(rt, prepare_run_runtime(make_config({}), *services));
        ASSERT_TRUE(prepared);
        EXPECT_EQ(sink.find("zorv_acp::device", "no device key on this machine yet; signing without one").size(), 1u);
    }
    ::unsetenv("TMPDIR");
}

// Delays configuration resolution by the given time on the manual clock, then returns the default
// config.
asio::awaitable<pf::Result<Config>> slow_config(pf::Clock& clock, pf::Clock::duration delay) {
    co_await pf::sleep_for(clock, delay);
    co_return make_config({});
}

asio::awaitable<void> interrupt_after(pf::Clock& clock, std::optional<pf::Clock::duration> after, InterruptSender tx) {
    // With no interrupt, the coroutine only sleeps and returns after 1000 hours. This keeps the
    // sender alive, because dropping it would close the channel, and a closed channel counts as an
    // interrupt without a code.
    if (!after) {
        co_await pf::sleep_for(clock, std::chrono::hours(1000));
        co_return;
    }
    co_await pf::sleep_for(clock, *after);
    tx.send(130);
}

// run_task_entry writes its record to out[1], and the test reads it back from out[0]. stdin is
// in[0]; in[1] is never written or closed early, so stdin never reaches EOF. A value of -1 marks a
// descriptor that is already closed.
class RunEntry : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    void SetUp() override {
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(in), 0);
    }
    void TearDown() override {
        for (int fd : {out[0], out[1], in[0], in[1]})
            if (fd >= 0) ::close(fd);
    }
    // Builds dependencies with key-mode environment (kKey1), configuration resolution delayed by
    // resolve_delay, and an interrupt sent after `interrupt`, or never. The haste sender is
    // ignored.
    RunEntryDeps deps(pf::Clock::duration resolve_delay, std::optional<pf::Clock::duration> interrupt) {
        RunEntryDeps d;
        d.clock = &clock;
        d.stdin_fd = in[0];
        d.stdout_fd = out[1];
        d.env = lookup({{"ZORV_PRIVATE_KEY", kKey1}});
        d.resolve_config = [this, resolve_delay](CliArgs) { return slow_config(clock, resolve_delay); };
        d.interrupt_watcher = [this, interrupt](InterruptSender tx, HasteSender) {
            return interrupt_after(clock, interrupt, std::move(tx));
        };
        return d;
    }
    std::string output() {
        ::close(out[1]);
        out[1] = -1;
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
};

TEST_F(RunEntry, InterruptDuringConfigurationWins) {
    // Resolution takes 30 s and the interrupt comes at 2 s. Three sleeps are pending (2 s, 10 s,
    // 30 s); advancing 2 s fires only the interrupt. The run exits 130 with a cancelled record
    // whose taskId is null, because no task was read.
    auto task = start(rt, run_task_entry({"run", "--task", "-"}, deps(30s, 2s)));
    advance_when_waiting(clock, {2s, 10s, 30s}, 2s);
    EXPECT_EQ(finish(task), 130);
    EXPECT_EQ(output(), R"({"version":1,"taskId":null,"status":"cancelled"})" "\n");
}

TEST_F(RunEntry, SlowConfigurationTimesOut) {
    // Resolution takes 11 s and there is no interrupt. Advancing 10 s once three timers are
    // pending reaches the configuration limit before the resolution finishes, so the run exits 2
    // with configuration_timeout.
    auto task = start(rt, run_task_entry({"run", "--task", "-"}, deps(11s, std::nullopt)));
    advance_when_waiting(clock, 3, 10s);
    EXPECT_EQ(finish(task), 2);
    EXPECT_EQ(output(), R"({"version":1,"taskId":null,"status":"invalid","error":"configuration_timeout"})" "\n");
}

// Resolves immediately, so no configuration timer is involved.
asio::awaitable<pf::Result<Config>> given_config(Config config) { co_return config; }

// A signal that came before the record but that no worker had taken yet when the execution ended by
// itself (still held back in the process) makes the run cancelled with its code; it changes no ending
// that the execution did not reach.
TEST_F(RunEntry, ASignalStillHeldWhenTheExecutionEndsWins) {
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    struct Case {
        std::string name;
        std::optional<std::int32_t> held;
        std::string pubkey;
        std::string expected;
        int code;
    };
    const Case cases[] = {
        {"nothing held", std::nullopt, kPub1,
         R"({"version":1,"taskId":"t-1","status":"completed","stopReason":"end_turn"})", 0},
        {"SIGTERM held", 143, kPub1, R"({"version":1,"taskId":"t-1","status":"cancelled"})", 143},
        {"held, another bot's task", 143, std::string(64, 'b'),
         R"({"version":1,"taskId":"t-1","status":"invalid","error":"agent_identity_mismatch"})", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The task names kPub1, the configured key's public key, as the agent in the matching
        // cases. The string of 'b's causes an identity mismatch.
        const std::string task = R"({"version":1,"taskId":"t-1","agentPubkey":")" + c.pubkey +
                                 R"(","prompt":"go","maxDurationMs":60000})";
        auto d = deps(0s, std::nullopt);
        d.resolve_config = [](CliArgs) { return given_config(make_config({"--agent-command", kFakeAgent})); };
        // FakeServices defaults to no device key, so no device broker is started.
        d.services = std::make_shared<FakeServices>();
        int looked = 0;
        // Records how often the run asks for a held signal. The run asks once after an execution
        // that ended by itself, and never when the task is rejected (exit code 2) before
        // executing.
        d.held_interrupt = [&looked, held = c.held] {
            ++looked;
            return held;
        };
        auto entry = start(rt, run_task_entry({"run", "--task", tmp.file("task.json", task)}, std::move(d)));
        EXPECT_EQ(finish(entry), c.code);
        EXPECT_EQ(output(), c.expected + "\n");
        EXPECT_EQ(looked, c.code == 2 ? 0 : 1);
        ::close(out[0]);
        ASSERT_EQ(::pipe(out), 0);
    }
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace zorv::acp
