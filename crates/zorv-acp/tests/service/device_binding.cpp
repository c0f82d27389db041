// Key-mode start-up with a device key while the fake relay fails once at step n of the binding check
// and the connection (the status request, the upgrade, the challenge, the AUTH with its device tag,
// its OK), and with every answer the status check can get: only a 403 carrying "(wrong_host)" with
// `admission` "enforce" stops the start with the exit-77 flag; everything else is a warning and a
// normal start, or the connection's own retry or error. The clock moves whenever start-up waits, and
// no wait outlasts its limit.
#include "support/relay_support.hpp"
#include "support/service_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace testing;
using zorv::testing::FailAt;
using zorv::testing::HttpScript;

class DeviceBindingStart : public ::testing::Test {
protected:
    pf::ManualClock clock{pf::system_clock().wall_now()};
    pf::Runtime rt{2};

    void TearDown() override { reset_device_binding_exit_request(); }

    struct Run {
        bool started = false;
        bool refused = false;  // the exit-77 flag
        std::optional<std::string> error;
        std::size_t relay_steps = 0;
        pf::Clock::duration waited{};
        std::optional<std::string> status_device_tag;  // as the relay judged the status request's tag
    };

    bool drive(const std::function<bool()>& done) { return test::drive(clock, done, 500ms, 120s); }

    // `answered`: the relay answers the status request, so the clock stays still until start-up
    // has read that answer (it then refuses, or goes on to the connection); moving it earlier
    // could run out the check's limit while a loaded machine is still reading the reply.
    Run run_once(const std::function<void(FakeRelay&)>& script, bool answered = false) {
        reset_device_binding_exit_request();
        ServiceRig rig(kIdleAgent, bot_relay_options(clock));
        rig.add_channels({kChannel1});
        script(*rig.relay);
        auto startup = std::make_shared<ScriptedStartup>();
        startup->device_key = true;
        ServiceDeps deps = test_deps(startup, std::make_shared<ScriptedHooks>(), {}, &clock);
        deps.relay.clock = &clock;
        CapturedFd err(rig.dir, "stderr");
        deps.stderr_fd = err.fd();
        const auto t0 = clock.now();
        auto loop = start_loop(rt, rig.config({"--lazy-pool"}), std::move(deps));
        Run out;
        if (answered) {
            EXPECT_TRUE(eventually([&] {
                return device_binding_exit_requested() || rig.relay->connections() > 0 || loop.task.finished();
            }, 60s)) << "the status answer was never read";
        }
        auto started = loop.started.recv_branch();
        std::optional<std::optional<std::monostate>> fired;
        EXPECT_TRUE(drive([&] {
            if (!fired) fired = started.try_take();
            return (fired && *fired) || loop.task.finished();
        })) << "start-up hung";
        out.started = fired && *fired;
        out.waited = clock.now() - t0;
        out.relay_steps = rig.relay->steps();
        for (const auto& r : rig.relay->http_requests())
            if (r.target.ends_with("/status")) out.status_device_tag = r.device_tag;
        if (out.started) loop.stop.send(true);
        EXPECT_TRUE(drive([&] { return loop.task.finished(); })) << "the stop hung";
        auto outcome = loop.task.join_blocking();
        if (outcome && !*outcome) out.error = outcome->error().message;
        out.refused = device_binding_exit_requested();
        return out;
    }
};

TEST_F(DeviceBindingStart, OnlyAnEnforcedWrongHostAnswerStopsTheStart) {
    const std::string path = "/agents/" + std::string(kPub1) + "/status";
    struct Case {
        std::string name;
        std::function<void(FakeRelay&)> script;
        bool refused;
    };
    const Case cases[] = {
        {"enforce", [](FakeRelay& r) { r.set_agent_status(403, R"j({"error":"(wrong_host)","admission":"enforce"})j"); }, true},
        {"Enforce", [](FakeRelay& r) { r.set_agent_status(403, R"j({"error":"(wrong_host)","admission":"Enforce"})j"); }, false},
        {"no JSON", [](FakeRelay& r) { r.set_agent_status(403, "(wrong_host)"); }, false},
        {"no marker", [](FakeRelay& r) { r.set_agent_status(403, R"({"admission":"enforce"})"); }, false},
        {"200", [](FakeRelay&) {}, false},
        {"silence", [&](FakeRelay& r) { r.script_http(path, {HttpScript::held()}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = run_once(c.script, c.name != "silence");
        EXPECT_EQ(run.refused, c.refused);
        EXPECT_EQ(run.started, !c.refused);
        EXPECT_FALSE(run.error) << *run.error;
        if (c.name != "silence") {
            EXPECT_EQ(run.status_device_tag, std::optional<std::string>(""));
        }
        EXPECT_LT(run.waited, 30s);
    }
}

TEST_F(DeviceBindingStart, AFailureAtEachStepOfTheCheckAndTheConnectionIsAWarningOrARetry) {
    const Run clean = run_once([](FakeRelay&) {});
    ASSERT_TRUE(clean.started);
    ASSERT_GE(clean.relay_steps, 5u);
    for (std::size_t step = 1; step <= 5; ++step)
        for (const auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall, FailAt::Kind::Garbage,
                                FailAt::Kind::ErrorStatus}) {
            SCOPED_TRACE("relay step " + std::to_string(step) + " kind " + std::to_string(static_cast<int>(kind)));
            const Run run = run_once([&](FakeRelay& r) { r.fail_at(FailAt{step, kind}); });
            EXPECT_FALSE(run.refused);
            if (!run.started) {
                // The connection's own verdict on a frame that is not JSON.
                ASSERT_TRUE(run.error);
                EXPECT_TRUE(run.error->starts_with("relay connect error: ")) << *run.error;
            }
            EXPECT_LT(run.waited, 120s);
        }
}

}  // namespace
}  // namespace zorv::acp
