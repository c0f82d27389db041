// The stop: the race before `loop_started` and the orderly stop after it (the built harness with
// real signals), the orderly stop on a record the test fills (grace windows, late and checked-out
// agents, a woken pool nobody took, respawned agents, presence and a relay task that will not end)
// on a clock the test moves, and the token-reissue exit. After every path no agent process and no
// grandchild is left.
#include "support/service_fixture.hpp"

#include <zorv/acp/lib.hpp>

#include <csignal>

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;
using namespace std::string_view_literals;

// ---- the built harness ----

TEST(StopProcess, AnInterruptBeforeTheLoopStartedEndsAtOnceWithZero) {
    // Both signals must take the same early path, and each pass builds a fresh rig, so the relay
    // script, agents and pid log of the first signal never leak into the second.
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        ServiceRig rig;
        // Eight silent upgrade answers keep the relay's upgrade from ever completing, so the
        // service waits before its loop and the signal lands in that window.
        rig.relay->script_upgrades(std::vector<zorv::testing::UpgradeAnswer>(8, zorv::testing::UpgradeAnswer::silent()));
        // Two agents are asked for, yet four pids are expected below, so each agent accounts for
        // two recorded pids and both must be gone.
        ProcessDriver harness(kHarnessProgram, rig.process_env(), rig.service_args({"--agents", "2"}));
        // The pool is up and the relay's upgrade is what the loop waits for.
        harness.signal_on_stderr("agent_pool_ready agents=2", signal);
        auto outcome = harness.finish(std::chrono::seconds(60));
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        // That wait line belongs to the orderly stop, so its absence shows the early path ended
        // without running it.
        EXPECT_EQ(outcome.err.find("shutdown: waiting for in-flight prompts"), std::string::npos) << outcome.err;
        const auto pids = rig.agent_pids();
        EXPECT_EQ(pids.size(), 4u);
        // all_gone_within checks every recorded pid, so one process left by the dropped loop fails
        // the case.
        EXPECT_TRUE(ProcessDriver::all_gone_within(pids)) << "an agent of the dropped loop outlived the process";
    }
}

// The agents' git helper folder holds the bot's key: a stop at any moment of start-up, or after
// it, takes the folder along.
TEST(StopProcess, EveryStopRemovesTheGitHelperFolder) {
    // One stop moment: the stderr line that triggers SIGTERM, and whether the relay must stay
    // silent to hold the service at that point.
    struct Case {
        std::string_view moment;
        std::string_view line;  // SIGTERM once the harness has logged it
        bool relay_silent;
    };
    const Case cases[] = {
        {"agents initialising", "zorv-acp starting: ", false},
        {"relay upgrade awaited", "agent_pool_ready agents=2", true},
        {"loop running", "main loop running", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        // The agents answer `initialize` only after a while: start-up is still under way.
        ServiceRig rig(R"({"grandchild": {"seconds": 300}, "initialize": {"delayMs": 1500}})");
        rig.add_channels({kChannel1});
        // Only the upgrade case silences the relay; the others let start-up run on, up to or past
        // the loop.
        if (c.relay_silent)
            rig.relay->script_upgrades(std::vector<zorv::testing::UpgradeAnswer>(8, zorv::testing::UpgradeAnswer::silent()));
        // NO_COLOR keeps escape codes out of stderr so the awaited lines match as plain text; the
        // debug level lets debug-level lines reach stderr.
        ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_LOG", "zorv_acp=debug"}, {"NO_COLOR", "1"}}),
                              rig.service_args({"--agents", "2"}));
        harness.signal_on_stderr(std::string(c.line), SIGTERM);
        auto outcome = harness.finish(std::chrono::seconds(90));
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        std::vector<std::string> left;
        // Any entry in the rig's folder with the zorv-acp-git- prefix is a helper folder that
        // outlived the stop.
        for (const auto& entry : std::filesystem::directory_iterator(rig.dir.path()))
            if (entry.path().filename().string().starts_with("zorv-acp-git-")) left.push_back(entry.path().string());
        // GoogleTest builds the message only when the check fails, so front() is reached only when
        // at least one entry was found.
        EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
        EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids()));
    }
}

TEST(StopProcess, AnInterruptAfterTheLoopStartedStopsInOrder) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        ServiceRig rig;
        rig.add_channels({kChannel1});
        ProcessDriver harness(kHarnessProgram, rig.process_env({{"ZORV_LOG", "zorv_acp=debug"}, {"NO_COLOR", "1"}}),
                              rig.service_args({"--agents", "2"}));
        harness.signal_on_stderr("main loop running", signal);
        auto outcome = harness.finish(std::chrono::seconds(90));
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        // Only lines ending in one of the stop messages are kept, in stderr order, so the
        // comparison below checks presence, order and the absence of repeats at once.
        std::vector<std::string> stop_lines;
        std::istringstream in(outcome.err);
        for (std::string line; std::getline(in, line);)
            for (std::string_view wanted : {"shutting down", "shutdown: waiting for in-flight prompts",
                                            "reaped idle agent on shutdown agent=0", "reaped idle agent on shutdown agent=1",
                                            "presence set to offline", "zorv-acp stopped"})
                if (line.ends_with(wanted)) stop_lines.emplace_back(wanted);
        EXPECT_EQ(stop_lines, (std::vector<std::string>{"shutting down", "shutdown: waiting for in-flight prompts",
                                                        "reaped idle agent on shutdown agent=0",
                                                        "reaped idle agent on shutdown agent=1", "presence set to offline",
                                                        "zorv-acp stopped"}))
            << outcome.err;
        // Published events are seen on the relay side, so they are polled for up to 10 s; two are
        // expected, and the later one must carry offline.
        ASSERT_TRUE(eventually([&] { return rig.published(20001).size() == 2; }, 10s));
        EXPECT_EQ(rig.published(20001).back().content, "offline");
        const auto pids = rig.agent_pids();
        EXPECT_EQ(pids.size(), 4u);
        EXPECT_TRUE(ProcessDriver::all_gone_within(pids));
    }
}

// Each case pairs an agent scenario, extra arguments, a relay script run before start and the
// expected prefix of the single Error line.
TEST(StopProcess, EachStartUpErrorEndsWithOneAndNoAgentLeft) {
    struct Case {
        std::string_view name;
        std::string_view scenario;
        std::vector<std::string> extra;
        std::function<void(ServiceRig&)> script;
        std::string error;  // the beginning of the Error line
    };
    // The folder outlives the loop because nul_rules is used both as an argument and inside the
    // expected message.
    TempDir dir;
    // NULs in a table header, which once tripped an assertion inside the TOML reader.
    const std::string nul_rules = dir.file("rules.toml", "[[\n\0\0\0s]]\nname = \"x\"\n"sv);
    const Case cases[] = {
        {"relay connect", kIdleAgent, {},
         [](ServiceRig& rig) { rig.relay->script_upgrades({zorv::testing::UpgradeAnswer::with_status(403)}); },
         "Error: relay connect error: "},
        {"channel discovery", kIdleAgent, {},
         [](ServiceRig& rig) {
             // Channel discovery's query gets a 500 answer while the relay connection itself
             // succeeds.
             rig.relay->script_http("/query", {zorv::testing::HttpScript::with_status(500, R"({"error":"down"})")});
         },
         "Error: channel discovery error: "},
        {"subscription rules", kIdleAgent, {"--subscribe", "config", "--config", "/nonexistent/zorv-rules.toml"},
         [](ServiceRig&) {}, "Error: "},
        {"subscription rules with a NUL", kIdleAgent, {"--subscribe", "config", "--config", nul_rules},
         [](ServiceRig&) {},
         "Error: config file error: TOML parse error at line 2, column 1: " + nul_rules +
             " holds the control character U+0000, which TOML does not allow"},
        {"every agent", R"({"grandchild": {"seconds": 300}, "initialize": {"error": {"code": 1, "message": "no"}}})", {},
         [](ServiceRig&) {}, "Error: all 2 agents failed to start — cannot continue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ServiceRig rig(c.scenario);
        // The script runs before the process starts, so the relay answers the first request as
        // primed.
        c.script(rig);
        auto args = rig.service_args({"--agents", "2"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessDriver harness(kHarnessProgram, rig.process_env(), args);
        auto outcome = harness.finish(std::chrono::seconds(90));
        EXPECT_EQ(outcome.exit_code, 1);
        // Exactly one Error line is allowed; its details vary by case, so only its beginning is
        // compared.
        std::size_t error_lines = 0;
        std::string error_line;
        std::istringstream in(outcome.err);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("Error: ")) {
                ++error_lines;
                error_line = line;
            }
        EXPECT_EQ(error_lines, 1u) << outcome.err;
        EXPECT_TRUE(error_line.starts_with(c.error)) << error_line;
        // In every case both agents were started before the failure, so the check that they are
        // gone is meaningful.
        EXPECT_EQ(rig.agents_started(), 2u);
        EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids()));
    }
}

// A token-reissue exit while agents run ends the process with 78 and takes the agents' groups.
TEST(StopProcess, ATokenReissueExitLeavesNoAgent) {
    TempDir dir;
    const std::string log_path = (dir.path() / "agent.log").string();
    const std::string scenario = dir.file("scenario.json", kIdleAgent);
    // The lambda runs in a forked child; outcome carries that child's exit status.
    ProcessDriver child([&] {
        // The fork inherits what earlier tests of this binary left in the exit's process-wide
        // state; the exit under test is the one of a service that registered nothing.
        reset_token_exit_request();
        reset_exit_signal_slot();
        set_process_exit_hook({});
        pf::Runtime rt{2};
        std::vector<AgentProcess> agents;
        for (int i = 0; i < 2; ++i) {
            auto agent = spawn_agent_process(rt.executor(), fake_agent_launch(kFakeAgent, scenario, log_path));
            // Exit code 3 marks a spawn failure, distinct from 78 and from the 4 below.
            if (!agent) ::_exit(3);
            agents.push_back(std::move(*agent));
        }
        // Each pass recounts grandchild events over the whole log, every 5 ms for at most 30 s, so
        // the exit fires only once both agent trees are complete.
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::size_t grandchildren = 0;
        while (grandchildren < 2 && std::chrono::steady_clock::now() < until) {
            grandchildren = 0;
            for (const auto& r : read_log(log_path)) grandchildren += r.at("event") == "grandchild";
            ::usleep(5000);
        }
        // The call is expected not to return; if it did, _exit(4) would show up as exit code 4
        // instead of 78.
        exit_for_token_reissue("the refresh found the token revoked");
        ::_exit(4);
    });
    auto outcome = child.finish(std::chrono::seconds(60));
    EXPECT_EQ(outcome.exit_code, 78);
    std::vector<pid_t> pids;
    // Two agents, each logging a start and a grandchild event, give the four pids checked below.
    for (const auto& r : read_log(log_path))
        if (r.at("event") == "start" || r.at("event") == "grandchild")
            pids.push_back(static_cast<pid_t>(r.at("pid").to_number<std::int64_t>()));
    EXPECT_EQ(pids.size(), 4u);
    EXPECT_TRUE(ProcessDriver::all_gone_within(pids));
}

// ---- the orderly stop on a filled record ----

class OrderlyStop : public ::testing::Test {
protected:
    // The clock starts at the real wall time but moves only when the test advances it, so grace
    // windows and sleeps in the stop elapse on demand.
    pf::ManualClock clock{pf::system_clock().wall_now()};
    pf::Runtime rt{2};
    ServiceRig rig;
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};

    // The token-exit request and the exit signal slot are process-wide, so each test clears them
    // for the next one in this binary.
    void TearDown() override {
        reset_token_exit_request();
        reset_exit_signal_slot();
    }

    PooledAgent agent(std::size_t index) { return rig.pooled_agent(rt.executor(), clock, index); }
    // The shutdown signal starts unraised; presence is off via --no-presence unless asked for, and
    // the given slots become the dispatch pool.
    std::unique_ptr<LoopState> state(std::vector<AgentSlot> slots, bool presence = false) {
        auto [tx, rx] = ShutdownSignal::make(false);
        auto [started_tx, started_rx] = LoopStarted::make();
        auto config = rig.config(presence ? std::vector<std::string>{} : std::vector<std::string>{"--no-presence"});
        auto st = std::make_unique<LoopState>(rt.executor(), clock, std::move(config), rx, tx, std::move(started_tx));
        st->dispatch.emplace(new_dispatch_state(rt.executor(), std::move(slots)));
        return st;
    }
    // Runs the stop while moving the clock whenever it sits on a timer.
    void stop(LoopState& st) {
        auto task = pf::spawn(rt.executor(), shut_down_service(st));
        const auto until = std::chrono::steady_clock::now() + 60s;
        // The loop polls every 10 ms of real time and moves the clock 500 ms while the stop runs;
        // 60 s allow at most 6000 polls, about 3000 s of clock time, so a 24 h sleep can only end
        // by being aborted, never by being waited out.
        while (!task.finished() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            if (!task.finished()) clock.advance(500ms);
        }
        ASSERT_TRUE(task.finished()) << "the stop did not end";
        auto outcome = task.join_blocking();
        // A value means the stop's coroutine ended without an error.
        ASSERT_TRUE(outcome.has_value());
    }
    // Each log record with the message yields its agent field, or "?" if it has none, in log
    // order.
    std::vector<std::string> agent_fields(std::string_view message) const {
        std::vector<std::string> out;
        for (const auto& r : logs.find("zorv_acp", message)) out.push_back(r.field("agent").value_or("?"));
        return out;
    }
};

TEST_F(OrderlyStop, TurnsGetTheirGraceThenTheRestIsAbortedAndNoTreeOutlivesIt) {
    for (const bool kill_hangs : {false, true}) {
        SCOPED_TRACE(kill_hangs ? "a kill cut short by the deadline" : "kills that finish");
        // Both passes share the fixture's sink, so the first pass's records are dropped.
        logs.clear();
        // Only slot 0 holds an agent, idle in the pool; agents 1 and 2 are held by the turn tasks
        // below.
        std::vector<AgentSlot> slots(3);
        slots[0].emplace(agent(0));
        auto st = state(std::move(slots));
        DispatchState& pool = *st->dispatch;
        if (kill_hangs)
            st->kill_agent = [this](AgentProcess&) -> asio::awaitable<void> { co_await pf::sleep_for(clock, 24h); };
        // Slot 1's turn never ends; slot 2's hands its agent back 10 s into the grace.
        pool.turn_tasks->spawn([held = std::make_shared<PooledAgent>(agent(1)), this]() -> asio::awaitable<void> {
            // The captured agent stays held as long as this task lives, so it is released only
            // when the task is aborted after the grace.
            co_await pf::sleep_for(clock, 24h);
        });
        pool.turn_tasks->spawn([returning = std::make_shared<PooledAgent>(agent(2)), sender = pool.result_sender,
                                this]() mutable -> asio::awaitable<void> {
            // Ten seconds falls within the grace, so agent 2 comes back as a completion and is
            // reaped as checked-out.
            co_await pf::sleep_for(clock, 10s);
            TurnCompletion done{std::move(*returning), "turn-2", TurnOrigin::heartbeat(), std::nullopt, turn_outcome::Ok{}};
            co_await sender.send(std::move(done));
        });
        // The pids are read before the stop, so they cover every process of all three agents.
        const auto pids = rig.agent_pids();
        stop(*st);
        EXPECT_TRUE(in_order(messages(logs), {"shutdown: waiting for in-flight prompts",
                                              "grace period expired, aborting remaining tasks",
                                              "reaped idle agent on shutdown", "zorv-acp stopped"}));
        // With a hung kill no checked-out reap is logged, yet the all-gone check below must still
        // pass.
        EXPECT_EQ(agent_fields("reaped checked-out agent on shutdown"),
                  kill_hangs ? std::vector<std::string>{} : std::vector<std::string>{"2"});
        EXPECT_EQ(agent_fields("reaped idle agent on shutdown"), std::vector<std::string>{"0"});
        EXPECT_TRUE(ProcessDriver::all_gone_within(pids)) << "an agent given up after the grace kept its tree";
        // Removing the agents' log keeps the second pass's pid list from holding the first pass's
        // processes.
        std::filesystem::remove(rig.log_path);
    }
}

TEST_F(OrderlyStop, WhatOthersHandedBackIsReapedAndEveryBoundedWaitGivesUp) {
    // The pool is empty and presence is on, so only what other channels hand back reaches the
    // stop.
    auto st = state({}, true);
    // A completion that came after the last turn ended; a woken pool nobody took in; a respawned agent.
    st->dispatch->result_sender.try_send(
        TurnCompletion{agent(4), "turn-4", TurnOrigin::heartbeat(), std::nullopt, turn_outcome::Ok{}});
    // The capacity-1 channel holds one woken pool with agent 0, which the stop must drain; its
    // agent is reaped without an idle-reap line.
    auto [wake_tx, wake_rx] = PoolWakeChannel::bounded(1);
    std::vector<AgentSlot> woken(1);
    woken[0].emplace(agent(0));
    wake_tx.try_send(PoolWakeResult{1, std::variant<DispatchState, std::string>(
                                           std::in_place_index<0>, new_dispatch_state(rt.executor(), std::move(woken)))});
    st->wake_tx.emplace(wake_tx);
    st->wake_rx.emplace(std::move(wake_rx));
    auto [respawn_tx, respawn_rx] = new_respawn_channel(3);
    // One respawn result for agent 2 waits in the channel for the stop to reap.
    send_respawn_result(respawn_tx, 2, agent(2));
    st->respawn_tx.emplace(respawn_tx);
    st->respawn_rx.emplace(std::move(respawn_rx));
    // A wake task and a respawn task that never end by themselves.
    st->wake_tasks = std::make_unique<pf::TaskSet>(rt.executor());
    // These 24 h sleeps never end alone, so the stop must give up on them after its bounded waits.
    st->wake_tasks->spawn([this]() -> asio::awaitable<void> { co_await pf::sleep_for(clock, 24h); });
    st->background = std::make_unique<pf::TaskSet>(rt.executor());
    st->background->spawn([this]() -> asio::awaitable<void> { co_await pf::sleep_for(clock, 24h); });
    // Presence that cannot be queued (nobody reads a full command queue), and a relay task that
    // does not end.
    auto [presence_tx, presence_rx] = pf::Channel<RelayCommand>::bounded(1);
    RelayCommandSender presence_commands(presence_tx);
    // The single slot is now full and nothing reads it, so the offline presence command cannot be
    // queued and times out.
    ASSERT_TRUE(presence_commands.try_send(relay_cmd::Reconnect{}));
    st->presence.emplace(PresenceContext{presence_commands, std::nullopt, bot_credentials(st->config.identity).identity});
    auto [relay_tx, relay_rx] = pf::Channel<RelayCommand>::bounded(kRelayCommandCapacity);
    RelayEnvironment env;
    env.clock = &clock;
    auto endless = pf::spawn(rt.executor(), [this]() -> asio::awaitable<void> { co_await pf::sleep_for(clock, 24h); });
    st->relay.emplace(RelayHandle{std::nullopt, {}, endless, {}, RelayCommandSender(relay_tx), *pf::HttpClient::create(),
                                  bot_credentials(st->config.identity), rig.relay->ws_url(), env});
    const auto pids = rig.agent_pids();

    stop(*st);
    EXPECT_TRUE(in_order(messages(logs), {"wake task did not drain within grace period — aborting",
                                          "shutdown: waiting for in-flight prompts", "reaped late-arriving agent on shutdown",
                                          "reaped respawned agent on shutdown", "offline presence timed out",
                                          "relay background task did not finish in 5s — aborting", "zorv-acp stopped"}));
    EXPECT_EQ(agent_fields("reaped late-arriving agent on shutdown"), std::vector<std::string>{"4"});
    EXPECT_EQ(agent_fields("reaped respawned agent on shutdown"), std::vector<std::string>{"2"});
    EXPECT_TRUE(logs.find("zorv_acp", "reaped idle agent on shutdown").empty());  // the woken pool goes silently
    // The background set is empty afterwards, so the endless respawn task was aborted.
    EXPECT_TRUE(st->background->empty());
    EXPECT_TRUE(ProcessDriver::all_gone_within(pids));
    EXPECT_TRUE(endless.finished());
}

TEST_F(OrderlyStop, PresenceAfterTheRelayTaskWentReadsConnectionClosed) {
    auto st = state({}, true);
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(4);
    { auto gone = std::move(rx); }
    st->presence.emplace(PresenceContext{RelayCommandSender(tx), std::nullopt, bot_credentials(st->config.identity).identity});
    stop(*st);
    EXPECT_TRUE(in_order(messages(logs), {"shutdown: waiting for in-flight prompts",
                                          "failed to set offline presence: Connection closed", "zorv-acp stopped"}));
    EXPECT_TRUE(logs.find("zorv_acp", "presence set to offline").empty());
}

// A token-reissue exit while the service runs raises the stop signal; the loop stops in order.
TEST_F(OrderlyStop, ATokenReissueExitStopsARunningLoop) {
    ServiceDeps deps = test_deps(std::make_shared<ScriptedStartup>(), std::make_shared<ScriptedHooks>());
    auto run = start_loop(rt, rig.config(), deps);
    // Waiting until the loop has started makes the exit take the orderly path, not the early one.
    ASSERT_TRUE(run.wait_started());
    // The exit raises this registered stop handle, which ends the loop.
    register_exit_handle(run.stop);
    exit_for_token_reissue("token_revoked");
    EXPECT_TRUE(run.result().has_value());
    // The request stays recorded after the stop, so the exit code can be chosen from it later.
    EXPECT_TRUE(token_exit_requested());
    EXPECT_TRUE(logs.contains(log::Level::Info, "zorv_acp", "zorv-acp stopped"));
    EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids()));
}

}  // namespace
}  // namespace zorv::acp
