// One thread turn on a new session, run again with a failure at each step of its exchange with the
// agent (exit, closed output, stall, garbage) and with the relay (a stalled request, an error
// status, a dropped connection): every run ends in exactly one completion whose outcome is the one
// that failure calls for, the batch comes back when the turn did not finish, and the reactions the
// turn put on come off again (or their failure is logged).
#include "turn/turn_fixture.hpp"

namespace zorv::acp::turn_test {
namespace {

using Level = pf::log::Level;
using zorv::testing::FailAt;

class TurnFailures : public TurnTest {
public:
    // A fresh relay holding the channel's records, and a runtime that reaches it.
    void fresh_relay() {
        relay = zorv::testing::FakeRelay::start({});
        runtime = make_runtime();
        runtime->idle_timeout = 600s;
        runtime->max_turn_duration = 3600s;
        const std::string ch = kChannel.to_string();
        channel_metadata("design");
        relay->add_event(core_engram("I keep the release notes", 10));
        relay->add_event(make_event(40100, 10, {{"h", ch}}, "# Plan"));
        relay->add_event(relay->sign_as_relay(39002, 10, {{"d", ch}, {"p", bot_hex(), "bot"}}));
        relay->add_event(make_event(0, 10, {}, R"({"name":"Olga"})", owner_key()));
        root = message(100, {}, "Kickoff");
    }
    nostr::Event root;

    struct Run {
        TurnCompletion done;
        nostr::Event event;
    };
    // One turn over one queued reply; the manual clock is moved on whenever the turn waits on it.
    std::optional<Run> run_once(std::string_view agent_members) {
        const auto e = message(101, {{"e", root.id.to_hex(), "", "root"}}, "please");
        acp::testing::run(rt, add_reaction(client(), e.id.to_hex()));
        auto agent = start_agent(agent_members);
        auto turn = start_turn(std::move(agent), batch_of(ThreadScope{kChannel, root.id.to_hex()}, {e}));
        std::optional<TurnCompletion> done;
        const bool finished = drive(
            clock,
            [&] {
                if (!done) done = rx.try_recv();
                return done.has_value();
            },
            // Steps of 30 s pass any limit at once: the turn must have sat still a good while first,
            // or a loaded machine's slow answer would be taken for a stall.
            30s, 120000ms, 100ms);
        if (!finished) {
            std::string trail;
            for (const auto& r : logs.records()) trail += r.target + ": " + r.message + "\n";
            ADD_FAILURE() << "no completion\n" << trail;
            turn.task.cancel();
            return std::nullopt;
        }
        turn.task.join_blocking();
        // Exactly one.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(rx.try_recv().has_value());
        return Run{std::move(*done), e};
    }
    // The turn's reactions are gone, or a failure to withdraw them was logged.
    void expect_reactions_withdrawn(const nostr::Event& e) {
        auto gone = [&] { return bot_reactions(e.id.to_hex()).empty(); };
        auto removal_failed = [&] {
            for (const auto& r : logs.records())
                if (r.target == kPoolTarget &&
                    (r.message.starts_with("reaction remove: query") || r.message.starts_with("reaction remove timed out") ||
                     r.message.starts_with("reaction remove failed")))
                    return true;
            return false;
        };
        EXPECT_TRUE(eventually([&] { return gone() || removal_failed(); }, 30s)) << "a reaction stayed without a record";
    }
};

constexpr std::string_view kPrompt =
    R"("prompts":[{"steps":[{"wenloUpdate":{"sessionUpdate":"usage_update","used":10,"size":100,)"
    R"("accumulatedInputTokens":40,"accumulatedOutputTokens":9}}],"stopReason":"end_turn"}])";

TEST_F(TurnFailures, AnAgentFailingAtEachStepEndsTheTurnOnce) {
    struct Action {
        std::string_view name;
        std::set<std::string> outcomes;  // what a failure at some step may end in
    };
    const Action actions[] = {
        {"exit", {"exited", "error"}},
        {"close_stdout", {"exited", "error"}},
        {"stall", {"idle_timeout", "hard_timeout", "error", "cancelled", "cancel_drain_timeout"}},
        {"garbage", {"error", "exited"}},
    };
    int runs = 0;
    for (const auto& action : actions) {
        // Steps 1 and 2 are the start's `initialize`; the turn's exchange begins at 3.
        for (int step = 3;; ++step) {
            SCOPED_TRACE(std::string(action.name) + " at " + std::to_string(step));
            ASSERT_LT(step, 30) << "the failure never stopped firing";
            fresh_relay();
            log_path = (dir.path() / ("fail-" + std::to_string(++runs) + ".log")).string();
            logs.clear();
            auto run = run_once(std::string(kPrompt) + R"(,"failAt":{"step":)" + std::to_string(step) +
                                R"(,"action":")" + std::string(action.name) + R"("})");
            ASSERT_TRUE(run);
            bool fired = false;
            for (const auto& record : read_log(log_path))
                if (const auto* o = record.if_object(); o && o->if_contains("event") && o->at("event") == "fail") fired = true;
            const std::string outcome = outcome_of(run->done);
            if (!fired) {
                // Past the exchange: the turn ran as usual.
                EXPECT_EQ(outcome, "ok");
                expect_reactions_withdrawn(run->event);
                break;
            }
            // Garbage in place of the agent's last message leaves the result unread, like a
            // stall; a failure after the prompt's answer changes nothing.
            if (outcome != "ok") {
                EXPECT_TRUE(action.outcomes.contains(outcome) ||
                            (action.name == "garbage" && outcome == "idle_timeout"))
                    << outcome << ": " << outcome_detail(run->done);
                EXPECT_TRUE(run->done.batch.has_value());  // --dedup queue
            }
            expect_reactions_withdrawn(run->event);
        }
    }
}

TEST_F(TurnFailures, TheRelayFailingAtEachRequestEndsTheTurnOnce) {
    const FailAt::Kind kinds[] = {FailAt::Kind::Stall, FailAt::Kind::ErrorStatus, FailAt::Kind::Drop};
    int runs = 0;
    for (const auto kind : kinds) {
        for (std::size_t step = 1;; ++step) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " at " + std::to_string(step));
            ASSERT_LT(step, 60u) << "the failure never stopped firing";
            fresh_relay();
            relay->fail_at(FailAt{step, kind});
            log_path = (dir.path() / ("relay-" + std::to_string(++runs) + ".log")).string();
            logs.clear();
            auto run = run_once(kPrompt);
            ASSERT_TRUE(run);
            // Every relay call has its retry or its fallback: the turn itself goes through.
            EXPECT_EQ(outcome_of(run->done), "ok") << outcome_detail(run->done);
            expect_reactions_withdrawn(run->event);
            const bool fired = relay->http_requests().size() >= step;
            if (!fired) break;
        }
    }
}

}  // namespace
}  // namespace zorv::acp::turn_test
