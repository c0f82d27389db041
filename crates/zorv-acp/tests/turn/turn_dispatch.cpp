// Dispatch and steering end to end: fake agents as real children in real pool slots, turns started
// by dispatch through the real turn runner, the fake relay for their context. The test plays the
// main loop: it settles completions and steer acknowledgements with the queue operations and
// dispatches again.
#include "turn/turn_fixture.hpp"

#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/queue/dispatch.hpp>
#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/acp/queue/steering.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zorv::acp::turn_test {
namespace {

const SessionScope kDispatchConversation = ConversationScope{kChannel};
const SessionScope kDispatchMain = MainScope{kChannel};
SessionScope dispatch_thread(char c) { return ThreadScope{kChannel, std::string(64, c)}; }

class TurnDispatch : public TurnTest {
public:
    // How many run ids the turns have read from their agents; with a limit, whether that many came.
    std::size_t run_ids_read() const {
        std::size_t n = 0;
        for (const auto& r : logs.records())
            if (r.message.starts_with("session_info_update: activeRunId=")) ++n;
        return n;
    }
    bool run_ids_read(std::size_t count, std::chrono::milliseconds limit) const {
        return eventually([&] { return run_ids_read() >= count; }, limit);
    }
    void SetUp() override {
        TurnTest::SetUp();
        std::tie(ack_tx, ack_rx) = SteerAckChannel::unbounded();
    }

    // An agent whose k-th prompt reports a run id, then waits for the file "<name>-<k>".
    PooledAgent gated_agent(std::string_view name, std::size_t index, std::string_view extra = "") {
        std::string prompts;
        for (int k = 1; k <= 6; ++k) {
            prompts += (k > 1 ? "," : "") + fmt::format(
                R"({{"steps":[{{"update":{{"sessionUpdate":"session_info_update","_meta":{{"wenlo":{{"activeRunId":"run_{}"}}}}}}}},)"
                R"({{"waitFile":"{}"}}]}})",
                k, gate(fmt::format("{}-{}", name, k)));
        }
        std::string members = R"("prompts":[)" + prompts + "]";
        if (!extra.empty()) members += "," + std::string(extra);
        return start_agent(members, generic_agent(), index);
    }

    nostr::Event enqueue(const SessionScope& scope, std::int64_t at, std::string text,
                         MultipleEventHandling mode = MultipleEventHandling::Queue) {
        auto e = message(at, {}, std::move(text));
        clock.advance(1ms);
        auto outcome = queue.enqueue_inbound_event({e, kChannel, e.pubkey.to_hex(), "mention", std::nullopt}, scope);
        try_native_steer(outcome, mode, std::nullopt, state, queue, ack_tx, rt.executor());
        return e;
    }
    std::vector<DispatchedTurn> dispatch() {
        return dispatch_batches(state, queue, *runtime, last_dispatch, std::nullopt, turn_starter(runtime));
    }
    // Settles the next completion as the main loop does: the agent back in its slot, the scope
    // completed after a turn that ran, the batch handed back to the queue otherwise.
    std::optional<TurnCompletion> settle(std::chrono::milliseconds limit = 60s) {
        std::optional<TurnCompletion> done = std::exchange(early_, std::nullopt);
        if (!done) eventually([&] { return (done = state.result_receiver.try_recv()).has_value(); }, limit);
        if (!done) return done;
        std::optional<SessionScope> scope;
        for (auto it = state.in_flight_turns.begin(); it != state.in_flight_turns.end(); ++it)
            if (it->second.turn_id == done->turn_id) {
                scope = it->second.scope;
                state.in_flight_turns.erase(it);
                break;
            }
        if (!scope) throw std::runtime_error("a completion for no turn in flight");
        if (done->batch) {
            const bool steered = done->batch->steered.value_or(false);
            if (std::holds_alternative<turn_outcome::Cancelled>(done->outcome)) queue.park_batch_events(*done->batch, steered);
            else queue.requeue_preserve(*done->batch);
            queue.release_in_flight(*scope);
        } else {
            queue.mark_complete(*scope);
        }
        return_agent(state, std::move(done->agent));
        return done;
    }
    // Waits for `effect`, or until the turn has ended without it (its completion kept for settle).
    bool seen_before_the_end(const std::function<bool()>& effect, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                if (effect()) return true;
                if (!early_) early_ = state.result_receiver.try_recv();
                return early_.has_value();
            },
            limit);
    }
    std::optional<SteerAckReport> ack(std::chrono::milliseconds limit = 30s) {
        std::optional<SteerAckReport> got;
        eventually([&] { return (got = ack_rx.try_recv()).has_value(); }, limit);
        if (!got) return got;
        const auto s = settle_steer_ack(got->ack);
        if (s.drop_withheld) queue.remove_queued_event(got->scope, got->event_id);
        if (s.release_withheld) queue.release_native_steer(got->scope, got->event_id);
        if (s.signal_fallback) signal_in_flight_task(state, got->scope, ControlSignal::of(ControlSignalKind::Steer));
        return got;
    }
    std::vector<pf::log::Record> claims() const { return logs.find("zorv_acp", "agent_claimed"); }
    std::vector<std::string> queued_ids(const SessionScope& scope) const {
        std::vector<std::string> out;
        if (const auto* q = queue.queue_of(scope))
            for (const auto& e : *q) out.push_back(e.event.id.to_hex());
        return out;
    }

    std::optional<TurnCompletion> early_;
    EventQueue queue{DedupMode::Queue, clock};
    DispatchState state = new_dispatch_state(rt.executor(), {});
    pf::Clock::time_point last_dispatch{};
    SteerAckChannel::Sender ack_tx;
    SteerAckChannel::Receiver ack_rx;
};

TEST_F(TurnDispatch, AffinityLoadAndCompletionHandTheAgentBack) {
    state.slots.emplace_back(gated_agent("a0", 0));
    state.slots.emplace_back(gated_agent("a1", 1));

    // Equal loads: the lower slot; the second scope goes to the other agent, both turns running.
    enqueue(kDispatchConversation, 1'748'779'200, "first");
    ASSERT_EQ(dispatch().size(), 1u);
    enqueue(kDispatchMain, 1'748'779'201, "second");
    ASSERT_EQ(dispatch().size(), 1u);
    ASSERT_EQ(claims().size(), 2u);
    EXPECT_EQ(claims()[0].field("agent"), "0");
    EXPECT_EQ(claims()[1].field("agent"), "1");
    ASSERT_TRUE(agent_received("session/prompt", 2));
    // Every slot out: a new scope waits at the front, the one in flight is not taken again.
    const auto waiting = enqueue(dispatch_thread('c'), 1'748'779'202, "third");
    EXPECT_TRUE(dispatch().empty());
    EXPECT_FALSE(logs.find("zorv_acp", "pool_exhausted").empty());
    EXPECT_EQ(queued_ids(dispatch_thread('c')), std::vector<std::string>{waiting.id.to_hex()});

    // The first turn's end hands agent 0 back; the waiting scope takes it (agent 0 now holds two
    // sessions, agent 1 one).
    release("a0-1");
    auto done = settle();
    ASSERT_TRUE(done);
    EXPECT_EQ(outcome_of(*done), "ok");
    ASSERT_EQ(dispatch().size(), 1u);
    EXPECT_EQ(claims().back().field("agent"), "0");
    release("a0-2");
    ASSERT_TRUE(settle());
    release("a1-1");
    ASSERT_TRUE(settle());
    ASSERT_TRUE(state.slots[0] && state.slots[1]);
    EXPECT_EQ(state.slots[0]->session_tables.scope_sessions.size(), 2u);
    EXPECT_EQ(state.slots[1]->session_tables.scope_sessions.size(), 1u);

    // Affinity wins over load: the conversation goes back to the busier agent 0 and its session.
    enqueue(kDispatchConversation, 1'748'779'203, "fourth");
    ASSERT_EQ(dispatch().size(), 1u);
    EXPECT_EQ(claims().back().field("agent"), "0");
    EXPECT_EQ(claims().back().field("affinity_hit"), "true");
    release("a0-3");
    ASSERT_TRUE(settle());
    const auto news = agent_requests("session/new");
    EXPECT_EQ(news.size(), 3u);  // the fourth turn reused its session
    EXPECT_EQ(prompts().size(), 4u);
    EXPECT_FALSE(queue.has_dispatchable_work());
}

// In steer mode a second message reaches the running turn as a steer; in interrupt mode a third
// stops the turn, its work parked for the next prompt.
TEST_F(TurnDispatch, SteerReachesTheRunningTurnThenInterruptMerges) {
    state.slots.emplace_back(gated_agent("s", 0, R"("methods":{"_wenlo/unstable/session/steer":{"result":{"runId":"run_1","messageId":"m"}}})"));
    const auto first = enqueue(kDispatchConversation, 1'748'779'200, "first");
    ASSERT_EQ(dispatch().size(), 1u);
    ASSERT_TRUE(agent_received("session/prompt", 1));
    // The run id arrives right after the prompt; the turn must have read it before a steer is built.
    ASSERT_TRUE(run_ids_read(1, 30s));
    const auto second = enqueue(kDispatchConversation, 1'748'779'201, "second", MultipleEventHandling::Steer);
    ASSERT_TRUE(agent_received("_wenlo/unstable/session/steer", 1));
    const auto steer = agent_requests("_wenlo/unstable/session/steer")[0];
    EXPECT_EQ(steer.at("params").at("prompt").as_array()[0].at("text").as_string(),
              steer_text(kChannel, second, "mention"));
    EXPECT_EQ(steer.at("params").at("expectedRunId").as_string(), "run_1");
    auto report = ack();
    ASSERT_TRUE(report && report->ack);
    EXPECT_EQ(report->ack->kind, SteerAckKind::Accepted);
    EXPECT_EQ(report->event_id, second.id.to_hex());
    EXPECT_TRUE(queued_ids(kDispatchConversation).empty());  // delivered: removed

    // In interrupt mode the next message stops the turn; its work comes back for the next prompt.
    const auto third = enqueue(kDispatchConversation, 1'748'779'202, "third", MultipleEventHandling::Interrupt);
    EXPECT_TRUE(log_has(pf::log::Level::Info, "zorv_acp", "control signal sent to in-flight task (scope-exact)"));
    ASSERT_TRUE(agent_received("session/cancel", 1));
    auto done = settle();
    ASSERT_TRUE(done);
    EXPECT_EQ(outcome_of(*done), "cancelled");
    EXPECT_EQ(queued_ids(kDispatchConversation), std::vector<std::string>{third.id.to_hex()});
    EXPECT_TRUE(queue.parked_of(kDispatchConversation));

    ASSERT_EQ(dispatch().size(), 1u);
    ASSERT_TRUE(agent_received("session/prompt", 2));
    const auto text = prompts().back();
    std::string all;
    for (const auto& t : text) all += t;
    // The interrupted work comes first under its own tag, the new message after it.
    const auto parked_at = all.find("<previous-request-interrupted-before-completion>");
    const auto new_at = all.find("<new-request-supersedes-previous>");
    ASSERT_NE(parked_at, std::string::npos) << all;
    ASSERT_NE(new_at, std::string::npos) << all;
    EXPECT_LT(parked_at, new_at);
    EXPECT_NE(all.find(first.id.to_hex()), std::string::npos);
    EXPECT_NE(all.find(third.id.to_hex()), std::string::npos);
    release("s-2");
    ASSERT_TRUE(settle());
}

// The fake agent fails (exit, closed stdout, stall, garbage) at every step of a steered turn.
TEST_F(TurnDispatch, FailureAtEveryStepOfASteeredTurnLosesNothing) {
    std::set<std::string> seen;  // how the handed-over steers ended, over the whole loop
    for (const char* action : {"exit", "close_stdout", "stall", "garbage"}) {
        for (int step = 3; step <= 11; ++step) {
            SCOPED_TRACE(fmt::format("{} at step {}", action, step));
            state = new_dispatch_state(rt.executor(), {});
            const std::string name = fmt::format("f-{}-{}", action, step);
            const SessionScope scope = kDispatchConversation;
            queue.purge_channel(kChannel);
            state.slots.emplace_back(gated_agent(
                name, 0,
                fmt::format(R"("methods":{{"_wenlo/unstable/session/steer":{{"result":{{"runId":"run_1","messageId":"m"}}}}}},)"
                            R"("failAt":{{"step":{},"action":"{}"}})",
                            step, action)));
            const std::size_t prompts_before = agent_requests("session/prompt").size();
            const std::size_t runs_before = run_ids_read();
            const auto first = enqueue(scope, 1'748'779'200, "first");
            ASSERT_EQ(dispatch().size(), 1u);
            seen_before_the_end([&] { return agent_requests("session/prompt").size() >= prompts_before + 1; }, 5s);
            // Where the agent fails before it names its run, the steer finds none: both are cases.
            seen_before_the_end([&] { return run_ids_read() >= runs_before + 1; }, 3s);
            const auto second = enqueue(scope, 1'748'779'201, "second", MultipleEventHandling::Steer);
            const bool handed = !queue.withheld_of(scope) ? false
                                                                         : !queue.withheld_of(scope)->empty();
            release(name + "-1");
            // A stalled agent is found out by the turn's idle limit (600 s) on the manual clock:
            // small steps while a slow agent may still answer, then larger ones.
            std::optional<TurnCompletion> done;
            for (int i = 0; i < 200 && !done; ++i) {
                done = settle(150ms);
                if (!done) clock.advance(i < 20 ? 5s : 60s);
            }
            ASSERT_TRUE(done);
            std::optional<SteerAckReport> report;
            if (handed) {
                report = ack();
                ASSERT_TRUE(report) << "a handed-over steer with no report";
                EXPECT_FALSE(ack_rx.try_recv()) << "a second report";
                seen.insert(report->ack && report->ack->kind == SteerAckKind::Accepted ? "accepted" : "unanswered");
            }
            // Every message was delivered, or waits in the queue; the steered one is never withheld.
            const bool ok = outcome_of(*done) == "ok";
            const auto ids = queued_ids(scope);
            auto queued = [&](const nostr::Event& e) { return std::ranges::find(ids, e.id.to_hex()) != ids.end(); };
            const auto* parked = queue.parked_of(scope);
            auto parked_has = [&](const nostr::Event& e) {
                return parked && std::ranges::any_of(*parked, [&](const BatchEntry& b) { return b.event.id == e.id; });
            };
            EXPECT_TRUE(ok || queued(first) || parked_has(first)) << outcome_detail(*done);
            const bool steer_accepted = report && report->ack && report->ack->kind == SteerAckKind::Accepted;
            EXPECT_TRUE(steer_accepted || queued(second) || parked_has(second)) << outcome_detail(*done);
            EXPECT_TRUE(!queue.withheld_of(scope) || queue.withheld_of(scope)->empty());
            EXPECT_FALSE(queue.is_in_flight(scope));
            state.slots.clear();
        }
    }
    // The loop reaches both ends of a steer: accepted, and ended with its turn.
    EXPECT_TRUE(seen.contains("accepted"));
    EXPECT_TRUE(seen.contains("unanswered"));
}

}  // namespace
}  // namespace zorv::acp::turn_test
