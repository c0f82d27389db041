// The drain of agents at home, with fake agents writing between their turns: at most 1024 lines
// per slot and tick, permission answers by the option rule and unknown requests refused (each in
// its wire form), `last_activity` renewed only by activity, and a failure parked for the next
// prompt while the other slots are drained on.
#include "service/idle_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace idle_test;

// Drain tests whose agents sit at home and write lines between turns, which the drain must then
// read.
class IdleDrain : public IdleRig {
protected:
    // The agents wait for this file before they write their between-turn steps.
    std::string go = (rig.dir.path() / "go").string();

    // A scenario whose agents write `steps` between turns once the test says go.
    std::string between(std::string_view steps) const {
        // `steps` is spliced in as raw JSON, so it must be one or more comma-separated objects.
        return fmt::format(R"({{"grandchild": {{"seconds": 300}}, "between": [{{"waitFile": "{}"}}, {}]}})", go, steps);
    }
    LoopState& pool_of(std::size_t agents) {
        std::vector<AgentSlot> slots(agents);
        for (std::size_t i = 0; i < agents; ++i) slots[i].emplace(agent(i));
        return state(std::move(slots));
    }
    // Lets the agents write, and waits until slot `i` has queued `n` lines.
    void wait_lines(LoopState& s, std::size_t i, std::size_t n) {
        // Creating "go" releases every agent's writes. The wait then ensures at least `n` lines
        // are queued on the slot before draining.
        rig.dir.file("go");
        auto& lines = s.dispatch->slots[i]->process.stdout_lines;
        ASSERT_TRUE(eventually([&] { return lines.size() >= n; }, 30s)) << lines.size() << " lines";
    }
    // Waits until the agents have been sent `n` lines that hold `needle`.
    bool sent_within(std::string_view needle, std::size_t n) const {
        return eventually([&] { return sent(needle).size() >= n; }, 30s);
    }
    // The lines the agents were sent that hold `needle`.
    std::vector<std::string> sent(std::string_view needle) const {
        std::vector<std::string> out;
        for (auto& line : received_lines(rig.log_path))
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
};

// The agent writes 1502 lines: 1500 burst lines, then the request, then the notification. One
// drain takes 1024, so the request is still unread after it.
TEST_F(IdleDrain, TakesAtMost1024LinesPerTickAndRefusesUnknownRequests) {
    scenario(between(R"({"burst": 1500}, {"request": "x/ping", "id": 77}, {"notify": "x/ping"})"));
    LoopState& s = pool_of(1);
    wait_lines(s, 0, 1024);
    auto& lines = s.dispatch->slots[0]->process.stdout_lines;

    rt.block_on(drain_idle_slots(s));
    EXPECT_TRUE(sent("x/ping").empty()) << "the request came after the first 1024 lines";
    // 1502 - 1024 = 478 lines left; the wait allows for lines still arriving from the pipe.
    ASSERT_TRUE(eventually([&] { return lines.size() == 1500 + 2 - 1024; }, 30s)) << lines.size();

    rt.block_on(drain_idle_slots(s));
    ASSERT_TRUE(sent_within("x/ping", 1));
    // Only the request, which has an id, gets a method-not-found error; the notification is logged
    // but not answered.
    EXPECT_EQ(sent("x/ping"),
              std::vector<std::string>{R"({"error":{"code":-32601,"message":"Method not found: x/ping"},"id":77,"jsonrpc":"2.0"})"})
        << "one answer to the request, none to the notification";
    EXPECT_EQ(logs.find("acp::wire", "ignoring unknown method: x/ping").size(), 2u);
    EXPECT_EQ(lines.size(), 0u);
    EXPECT_EQ(s.last_activity, clock.now());
}

TEST_F(IdleDrain, PermissionRequestsAreAnsweredByTheOptionsAlone) {
    struct Case {
        std::string_view name;
        std::string_view options;
        // `failure` is the protocol error text expected to be parked on the process.
        std::string answer;  // empty: none is written and the failure is parked
        std::string failure;
    };
    // An allow_once option with an id is chosen wherever it stands. A reject_once option without
    // an id is answered with "reject". An allow_once option without an id, an empty list, or
    // options that are not a list park a failure and answer nothing.
    const Case cases[] = {
        {"allow_once wins wherever it stands",
         R"([{"kind": "reject_once", "optionId": "no-1"}, {"kind": "allow_once", "optionId": "yes-2"}])",
         R"({"id":"p1","jsonrpc":"2.0","result":{"outcome":{"optionId":"yes-2","outcome":"selected"}}})", ""},
        {"reject_once without its id", R"([{"kind": "allow_always", "optionId": "a"}, {"kind": "reject_once"}])",
         R"({"id":"p1","jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})", ""},
        {"allow_once without its id", R"([{"kind": "allow_once"}, {"kind": "reject_once", "optionId": "no"}])", "",
         "allow_once option missing optionId"},
        {"no options", "[]", "", "no suitable permission option found (neither allow_once nor reject_once)"},
        {"options that are no list", R"({"kind": "allow_once"})", "", "permission request missing options"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Each round removes "go" and the received log and clears the logs, so the next scenario's
        // agent waits again and old lines are not counted.
        std::filesystem::remove(go);
        std::filesystem::remove(rig.log_path);
        logs.clear();
        scenario(between(fmt::format(R"({{"permission": {}, "id": "p1", "noWait": true}}, {{"request": "x/after", "id": 9}})",
                                     c.options)));
        LoopState& s = pool_of(1);
        wait_lines(s, 0, 2);
        const auto start = clock.now();
        // Moves the clock so a renewal shows as now and a skipped one as `start`.
        clock.advance(5s);
        rt.block_on(drain_idle_slots(s));
        // The second drain shows that a slot with a parked failure is not drained again.
        rt.block_on(drain_idle_slots(s));
        AgentProcess& process = s.dispatch->slots[0]->process;
        // The warning's text is built from the same protocol error the drain parks.
        const auto warnings = logs.find("zorv_acp::acp", "agent output between turns: " +
                                                             acp_error_display(AcpError::protocol(c.failure)) +
                                                             "; replacing it at its next turn");
        if (!c.answer.empty()) {
            ASSERT_TRUE(sent_within("x/after", 1));
            EXPECT_EQ(sent(R"("id":"p1")"), std::vector<std::string>{c.answer});
            EXPECT_EQ(sent("x/after").size(), 1u);
            EXPECT_FALSE(process.deferred_error);
            EXPECT_FALSE(process.pending_permission_id);
            EXPECT_EQ(s.last_activity, clock.now()) << "a permission request is activity";
        } else {
            EXPECT_TRUE(sent(R"("id":"p1")").empty());
            // The x/after line stays queued because draining stopped at the failure.
            EXPECT_EQ(process.stdout_lines.size(), 1u) << "a slot with a parked failure is not drained";
            EXPECT_TRUE(sent("x/after").empty());
            ASSERT_TRUE(process.deferred_error);
            EXPECT_EQ(process.deferred_error->text, c.failure);
            EXPECT_EQ(warnings.size(), 1u);
            EXPECT_EQ(s.last_activity, start) << "a failed slot adds no activity";
        }
        rt.block_on(reap_pool_agents(*s.dispatch));
    }
}

// The counter file hands the first agent started the empty permission list and the second an
// x/other request.
TEST_F(IdleDrain, AParkedFailureFailsTheNextPromptWhileTheOtherSlotsAreDrained) {
    const std::string counter = (rig.dir.path() / "starts").string();
    scenario(fmt::format(R"({{"grandchild": {{"seconds": 300}}, "perStart": {{"counter": "{}", "scenarios": [{}, {}]}}}})",
                         counter, between(R"({"permission": [], "id": "p1"})"),
                         between(R"({"request": "x/other", "id": 3})")));
    LoopState& s = pool_of(2);
    wait_lines(s, 0, 1);
    wait_lines(s, 1, 1);
    rt.block_on(drain_idle_slots(s));
    // Slot 0 failed, yet slot 1 was still drained in the same call.
    EXPECT_TRUE(sent_within("x/other", 1)) << "the slot after the failed one was drained";
    AgentProcess& failed = s.dispatch->slots[0]->process;
    ASSERT_TRUE(failed.deferred_error);

    const auto before = received_lines(rig.log_path).size();
    // The prompt fails with the parked error before anything is written, and taking the error
    // clears it.
    auto prompt = rt.block_on(send_prompt(failed, 30s, 60s, "sess-1", "hello"));
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().text, "no suitable permission option found (neither allow_once nor reject_once)");
    EXPECT_FALSE(failed.deferred_error) << "the prompt took the failure";
    EXPECT_EQ(received_lines(rig.log_path).size(), before) << "nothing was sent to the agent";
}

// Usage and session-info updates and a response no request waits for do not renew `last_activity`;
// a tool call or a message chunk does. The stray response is logged once.
TEST_F(IdleDrain, OnlyActivityRenewsLastActivity) {
    struct Case {
        std::string_view name;
        std::string_view steps;
        std::size_t lines;
        bool activity;
        std::size_t stray_responses;
    };
    const Case cases[] = {
        {"usage and session information",
         R"({"update": {"sessionUpdate": "usage_update", "used": 10, "size": 100}},
            {"update": {"sessionUpdate": "session_info_update", "title": "t"}},
            {"respond": {"jsonrpc": "2.0", "id": 41, "result": {}}})",
         3, false, 1},
        {"a tool call", R"({"update": {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "ls", "status": "pending"}})",
         1, true, 0},
        {"a message chunk",
         R"({"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "still here"}}})", 1,
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::filesystem::remove(go);
        logs.clear();
        scenario(between(c.steps));
        LoopState& s = pool_of(1);
        wait_lines(s, 0, c.lines);
        const auto start = clock.now();
        clock.advance(5s);
        rt.block_on(drain_idle_slots(s));
        EXPECT_EQ(s.last_activity, c.activity ? clock.now() : start);
        EXPECT_EQ(s.dispatch->slots[0]->process.stdout_lines.size(), 0u);
        EXPECT_EQ(logs.find("acp::wire", "ignoring a response no request is waiting for").size(), c.stray_responses);
        rt.block_on(reap_pool_agents(*s.dispatch));
    }

    // A pool asleep (no agents) or with every agent out: nothing changes.
    for (const std::size_t slots : {0u, 2u}) {
        LoopState& s = state(std::vector<AgentSlot>(slots));
        const auto start = clock.now();
        clock.advance(5s);
        rt.block_on(drain_idle_slots(s));
        EXPECT_EQ(s.last_activity, start);
    }
}

}  // namespace
}  // namespace zorv::acp
