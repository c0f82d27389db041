// The tool step against the fake MCP server as a real child, with a client that reads the
// outbound queue and answers permission requests: notification order, routing, permission
// outcomes and their texts, the request cap, the parallel limit, timeouts and cancellation.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/permission.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "turn/tool_step.hpp"
#include "support/mcp_fixtures.hpp"

namespace zorv::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::fake_server;
using testing::ScratchDir;

// Generous: the machine running the tests may be busy.
constexpr auto kWait = std::chrono::milliseconds(30000);

// What the client does with a permission request: the answer's payload (null for an error
// answer), or nothing to leave it unanswered.
using Answer = std::function<std::optional<json::value>(const json::object& request)>;

// Builds a permission answer. outcome("selected", "allow_once") gives
// {"outcome":{"outcome":"selected","optionId":"allow_once"}}. An empty option leaves optionId out,
// as in outcome("cancelled").
json::value outcome(std::string_view kind, std::string_view option = "") {
    json::object o{{"outcome", kind}};
    if (!option.empty()) o["optionId"] = option;
    return json::object{{"outcome", std::move(o)}};
}
const Answer kAllow = [](const json::object&) { return std::optional<json::value>(outcome("selected", "allow_once")); };

// A tool call as the model sends it; arguments default to an empty object.
ToolCall call(std::string id, std::string name, json::object args = {}) {
    ToolCall c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.arguments = std::move(args);
    return c;
}

// One line per message: "tool_call a", "in_progress a", "completed a: <text> <isError>", "failed a: <text>",
// "permission perm-0 a".
std::string describe(const json::value& m) {
    const auto& o = m.as_object();
    if (o.contains("method") && o.at("method") == "session/request_permission") {
        const auto& p = o.at("params").as_object();
        // Protocol 1 puts toolCall directly in params, while protocol 2 nests it under subject.
        const json::value& tc = p.contains("toolCall") ? p.at("toolCall") : p.at("subject").at("toolCall");
        return "permission " + std::string(o.at("id").as_string()) + " " + std::string(tc.at("toolCallId").as_string());
    }
    // Any other message is a session update whose params.update names the kind and the call.
    const auto& u = o.at("params").at("update").as_object();
    const std::string kind(u.at("sessionUpdate").as_string());
    const std::string id(u.at("toolCallId").as_string());
    if (kind == "tool_call") return "tool_call " + id;
    const std::string status(u.at("status").as_string());
    // The completed line takes the first content block's text and adds " (error)" when
    // rawOutput.isError is true.
    if (status == "completed")
        return "completed " + id + ": " + std::string(u.at("content").at(0).at("content").at("text").as_string()) +
               (u.at("rawOutput").at("isError").as_bool() ? " (error)" : "");
    if (status == "failed") return "failed " + id + ": " + std::string(u.at("rawOutput").at("error").as_string());
    return status + " " + id;
}

std::string tool_text(const ChatMessage& m) { return join_part_texts(std::get<ToolMessage>(m).content); }

// Runs run_tool_step on a three-thread runtime against fake MCP servers. A client thread drains
// the outbound queue, records one line per message and answers permission requests through
// answer_. Time moves only when a test advances clock_.
class ToolStepTest : public ::testing::Test {
protected:
    // The outbound queue holds 64 messages unless a test restarts the client with another
    // capacity.
    void SetUp() override { start_client(64); }
    void TearDown() override { stop_client(); }

    void start_servers(std::vector<McpServerStdio> servers) {
        // Blocks until the servers have started. The step later reaches them through mcp_.
        auto started = rt_.block_on(start_session_mcp_servers(config_, "/tmp", servers, clock_));
        ASSERT_TRUE(started) << started.error().message;
        mcp_ = started->manager;
    }
    // capacity bounds the outbound queue, so once it is full the step has to wait for the client
    // to read. The thread polls every millisecond until stop_ is set.
    void start_client(std::size_t capacity) {
        auto [tx, rx] = OutboundChannel::bounded(capacity);
        tx_.emplace(std::move(tx));
        stop_ = false;
        client_ = std::thread([this, rx = std::move(rx)]() mutable {
            while (!stop_) {
                // While paused, the thread takes nothing and keeps raising pause_seen_, which
                // tells a test that no message is in hand.
                if (paused_) {
                    pause_seen_ = true;
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                pause_seen_ = false;
                // busy_ goes up before the take and down after handling. A message taken off the
                // queue therefore still counts as unread until it is recorded and answered.
                busy_ = true;
                auto m = rx.try_recv();
                if (m) on_message(std::move(*m));
                busy_ = false;
                if (!m) std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stop_client() {
        stop_ = true;
        if (client_.joinable()) client_.join();
    }
    // on_seen_ runs on the client thread before the line is stored, so a test can act on a message
    // the moment it arrives. Only requests, which carry an id, are answered, and a nullopt from
    // answer_ leaves the request open.
    void on_message(json::value m) {
        const auto& o = m.as_object();
        const bool request = o.contains("id");
        std::string line = describe(m);
        if (on_seen_) on_seen_(line);
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(line);
            if (request) requests_.push_back(m);
        }
        if (!request) return;
        // broker_ is the same broker that input() hands to the step, so the answer reaches the
        // waiting call.
        if (auto payload = answer_(o)) route_client_response(*broker_, o.at("id"), std::move(*payload));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<json::value> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts the recorded lines that start with prefix.
    std::size_t count_seen(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& l : seen()) n += l.starts_with(prefix);
        return n;
    }

    // Built fresh for each run from the fixture fields, so a test can change protocol_,
    // max_parallel_, tool_timeout_, broker_ or cancel_ before running.
    ToolStepInput input() {
        ToolStepInput in;
        in.session_id = "ses_1";
        in.protocol_version = protocol_;
        in.max_parallel_tools = max_parallel_;
        in.tool_timeout = tool_timeout_;
        in.mcp = mcp_;
        in.skills = skills_;
        in.outbound = *tx_;
        in.permissions = broker_;
        in.cancel = cancel_.second;
        in.clock = &clock_;
        in.executor = rt_.executor();
        return in;
    }
    // Runs the step, then waits until the client has read all it sent.
    ToolStepOutcome run(std::vector<ToolCall> calls) {
        // The step may return while its last updates are still queued. Waiting for every slot to
        // be free and the client to be idle makes seen() complete.
        const auto r = zorv::testing::run_within(rt_, run_tool_step(input(), std::move(calls), history_));
        EXPECT_TRUE(zorv::testing::eventually([&] { return tx_->free_slots() == tx_->capacity() && !busy_; }, kWait));
        return r;
    }
    // Runs the step on a thread of its own, for tests that act while it runs.
    std::thread run_async(std::vector<ToolCall> calls, std::atomic<int>& result) {
        return std::thread([this, calls = std::move(calls), &result]() mutable {
            result = static_cast<int>(run(std::move(calls)));
        });
    }

    // A skill made by hand, without discovery. It has no supporting files, so loading sk reads
    // only its SKILL.md.
    void write_skill() {
        skill_dir_.write("SKILL.md", "---\nname: sk\n---\nskill body\n");
        Skill s;
        s.name = "sk";
        s.path = skill_dir_.file("SKILL.md");
        skills_ = {s};
    }

    platform::Runtime rt_{3};
    ScratchDir skill_dir_;
    platform::ManualClock clock_;
    AgentConfig config_;
    std::shared_ptr<McpManager> mcp_;
    std::vector<Skill> skills_;
    // Allows at most 32 permission requests open at once, each given 330 s on clock_ before it
    // times out.
    std::shared_ptr<PermissionBroker> broker_ = create_permission_broker(32, 330s, clock_);
    // The sender half raises the flag, and the receiver half goes into each step's input.
    std::pair<CancelFlag::Sender, CancelFlag::Receiver> cancel_ = CancelFlag::make(false);
    std::uint32_t protocol_ = 2;
    std::uint64_t max_parallel_ = 8;
    // Far longer than any clock advance in tests that do not set their own timeout.
    std::chrono::seconds tool_timeout_{1260};
    std::vector<ChatMessage> history_;
    Answer answer_ = kAllow;
    std::function<void(const std::string&)> on_seen_;

    std::optional<OutboundSender> tx_;
    std::thread client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> pause_seen_{false};  // the client thread is in its pause: it takes nothing more
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<json::value> requests_;
    // Captures log records for the fixture's lifetime, so tests can look for debug and warning
    // lines.
    platform::log::CaptureSink logs_;
};

// Holds every thread of the process's blocking pool until released, as file work stuck in the
// kernel would: jobs posted later (a built-in tool's reads) wait behind these, which are more
// than the pool has threads.
class StuckBlockingPool {
public:
    // Posts twice as many waiting jobs as the larger of 4 and the hardware thread count; with 8
    // hardware threads that is 16 jobs. Each job holds a copy of the shared future and waits on
    // it.
    StuckBlockingPool() {
        const unsigned jobs = 2 * std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < jobs; ++i) platform::blocking_pool().post([released = released_] { released.wait(); });
    }
    ~StuckBlockingPool() { release(); }
    // exchange lets only the first call set the promise, since a second set_value would throw. The
    // destructor calls this too, so an explicit release earlier is harmless.
    void release() {
        if (!released_flag_.exchange(true)) release_.set_value();
    }

private:
    std::promise<void> release_;
    // A shared_future can be copied into every job and waited on by all of them at once.
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> released_flag_{false};
};

// Calls are announced in the model's order. Calls that need no server, load_skill or an unknown
// name, finish right there, before the next call is announced. MCP calls wait for permission and
// run afterwards. History holds one result per call in the model's order, however they finish.
// s___Stop is refused as unknown even though the server lists _Stop.
TEST_F(ToolStepTest, AnnouncesEveryCallFirstAndRecordsResultsInTheModelsOrder) {
    start_servers({fake_server("s", {"--tools", "echo,slow,_Stop"})});
    std::vector<ToolCall> calls = {
        call("a", "s__slow", {{"ms", 150}}),
        call("k", "load_skill", {{"name", "x"}}),
        call("u", "nope"),
        call("h", "s___Stop"),
        call("b", "s__echo", {{"v", 1}}),
    };
    EXPECT_EQ(run(calls), ToolStepOutcome::Continue);

    const auto lines = seen();
    // The first 9 lines are the announcing pass. The slow and echo calls' permissions and results
    // follow in an order that depends on timing.
    ASSERT_GE(lines.size(), 9u);
    const std::vector<std::string> announcing(lines.begin(), lines.begin() + 9);
    EXPECT_EQ(announcing, (std::vector<std::string>{
                              "tool_call a",
                              "tool_call k",
                              "in_progress k",
                              "completed k: load_skill: skill x not found. Available: [] (error)",
                              "tool_call u",
                              "failed u: unknown tool: nope",
                              "tool_call h",
                              "failed h: unknown tool: s___Stop",
                              "tool_call b",
                          }));
    // Only the two MCP calls ask for permission.
    EXPECT_EQ(count_seen("permission"), 2u);
    EXPECT_EQ(count_seen("completed a: "), 1u);
    EXPECT_EQ(count_seen("completed b: {\"v\":1}"), 1u);

    ASSERT_EQ(history_.size(), 5u);
    const std::string reflect(kReflectionHint);
    // Error results have the reflection hint appended after a newline. A successful result is kept
    // as the tool gave it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", ""},  // the slow tool's own text
        {"k", "load_skill: skill x not found. Available: []\n" + reflect},
        {"u", "unknown tool: nope\n" + reflect},
        {"h", "unknown tool: s___Stop\n" + reflect},
        {"b", "{\"v\":1}"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = std::get<ToolMessage>(history_[i]);
        EXPECT_EQ(r.tool_call_id, expected[i].first);
        if (!expected[i].second.empty()) {
            EXPECT_EQ(tool_text(history_[i]), expected[i].second);
        }
    }
    EXPECT_FALSE(std::get<ToolMessage>(history_[0]).is_error);

    // An empty list of calls sends nothing and adds nothing to history.
    history_.clear();
    EXPECT_EQ(run({}), ToolStepOutcome::Continue);
    EXPECT_TRUE(history_.empty());
}

// Anything other than selecting allow_once is a denial: reject_once, a cancelled outcome, an error
// answer, or an outcome that is a string instead of an object. Protocol 1 sends the call under
// toolCall with kind "other". Protocol 2 sends a title and puts the call under subject, without
// kind.
TEST_F(ToolStepTest, PermissionAnswersAndRequestShapes) {
    start_servers({fake_server("s", {"--tools", "echo"})});
    struct Case {
        std::string name;
        std::optional<json::value> payload;
        std::uint32_t protocol;
        std::vector<std::string> updates;  // after the request
    };
    const std::string denied(kPermissionDenied);
    const std::vector<Case> cases = {
        {"allow, version 2", outcome("selected", "allow_once"), 2, {"in_progress c", "completed c: {\"x\":1}"}},
        {"allow, version 1", outcome("selected", "allow_once"), 1, {"in_progress c", "completed c: {\"x\":1}"}},
        {"reject", outcome("selected", "reject_once"), 2, {"failed c: " + denied}},
        {"cancelled outcome", outcome("cancelled"), 2, {"failed c: " + denied}},
        {"error answer", json::value(nullptr), 2, {"failed c: " + denied}},
        {"malformed", json::value(json::object{{"outcome", "selected"}}), 2, {"failed c: " + denied}},
    };
    // The broker lives across cases, so request ids count up: perm-0 in the first case, perm-1 in
    // the second, and so on.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            seen_.clear();
            requests_.clear();
        }
        history_.clear();
        protocol_ = c.protocol;
        answer_ = [&](const json::object&) { return c.payload; };
        EXPECT_EQ(run({call("c", "s__echo", {{"x", 1}})}), ToolStepOutcome::Continue);
        std::vector<std::string> expected = {"tool_call c", "permission perm-" + std::to_string(i) + " c"};
        expected.insert(expected.end(), c.updates.begin(), c.updates.end());
        EXPECT_EQ(seen(), expected);

        const auto reqs = requests();
        ASSERT_EQ(reqs.size(), 1u);
        const json::value options = json::parse(
            R"([{"optionId":"allow_once","name":"Allow","kind":"allow_once"},{"optionId":"reject_once","name":"Deny","kind":"reject_once"}])");
        const json::value params =
            c.protocol < 2
                ? json::value{{"sessionId", "ses_1"},
                              {"toolCall", {{"toolCallId", "c"}, {"title", "s__echo"}, {"kind", "other"}, {"rawInput", {{"x", 1}}}}},
                              {"options", options}}
                : json::value{{"sessionId", "ses_1"},
                              {"title", "s__echo"},
                              {"subject", {{"type", "tool_call"}, {"toolCall", {{"toolCallId", "c"}, {"title", "s__echo"}, {"rawInput", {{"x", 1}}}}}}},
                              {"options", options}};
        EXPECT_EQ(reqs[0].at("params"), params);
        EXPECT_EQ(reqs[0].at("jsonrpc"), "2.0");
        // A denied call has a single update after the request and ends as an error.
        EXPECT_EQ(std::get<ToolMessage>(history_.at(0)).is_error, c.updates.size() == 1);
    }
}

TEST_F(ToolStepTest, UnansweredRequestTimesOutAndTheLateAnswerIsOnlyLogged) {
    start_servers({fake_server("s", {"--tools", "echo"})});
    // A broker that gives each request only 1 s.
    broker_ = create_permission_broker(32, 1s, clock_);
    answer_ = [](const json::object&) { return std::nullopt; };
    std::atomic<int> result{-1};
    auto step = run_async({call("c", "s__echo")}, result);
    ASSERT_TRUE(zorv::testing::eventually([&] { return count_seen("permission") == 1; }, kWait));
    // Waits until the broker's timer is set on clock_, so that the 1 s advance passes its
    // deadline.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(1s);
    step.join();
    EXPECT_EQ(result, static_cast<int>(ToolStepOutcome::Continue));
    EXPECT_EQ(seen().back(), "failed c: " + std::string(kPermissionTimedOut));
    // The timed-out entry is gone from the table, so the late answer below finds nothing to
    // complete.
    EXPECT_EQ(broker_->table.size(), 0u);

    route_client_response(*broker_, json::value("perm-0"), outcome("selected", "allow_once"));
    EXPECT_TRUE(logs_.contains(platform::log::Level::Debug, "permission", "ignoring unknown/late permission id \"perm-0\""));
    // These ids are not recognized: a leading zero, a sign, no digits, and 2^64, which overflows
    // 64 bits.
    for (const auto* bad : {"perm-00", "perm-+1", "perm-", "perm-18446744073709551616"}) {
        route_client_response(*broker_, json::value(bad), nullptr);
        EXPECT_TRUE(logs_.contains(platform::log::Level::Debug, "permission",
                                   "ignoring response with unrecognized id \"" + std::string(bad) + "\""));
    }
}

// Raising the flag ends the wait for permission. The call fails as cancelled, the step returns
// Cancelled, and the request is withdrawn, so a later answer is only logged.
TEST_F(ToolStepTest, CancelWhileAPermissionRequestIsOutstanding) {
    start_servers({fake_server("s", {"--tools", "echo"})});
    answer_ = [](const json::object&) { return std::nullopt; };
    std::atomic<int> result{-1};
    auto step = run_async({call("c", "s__echo")}, result);
    ASSERT_TRUE(zorv::testing::eventually([&] { return count_seen("permission") == 1; }, kWait));
    cancel_.first.send(true);
    step.join();
    EXPECT_EQ(result, static_cast<int>(ToolStepOutcome::Cancelled));
    EXPECT_EQ(seen().back(), "failed c: cancelled");
    route_client_response(*broker_, json::value("perm-0"), outcome("selected", "allow_once"));
    EXPECT_TRUE(logs_.contains(platform::log::Level::Debug, "permission", "ignoring unknown/late permission id \"perm-0\""));
}

// 33 calls run with a parallel limit of 40, so only the broker's cap of 32 holds one back. 32
// requests reach the client and the 33rd waits.
TEST_F(ToolStepTest, TheRequestOverTheCapWaitsForASlot) {
    start_servers({fake_server("s", {"--tools", "echo"})});
    max_parallel_ = 40;
    std::atomic<bool> hold{true};
    answer_ = [&](const json::object&) -> std::optional<json::value> {
        if (hold) return std::nullopt;
        return outcome("selected", "reject_once");
    };
    std::vector<ToolCall> calls;
    for (int i = 0; i < 33; ++i) calls.push_back(call("c" + std::to_string(i), "s__echo"));
    std::atomic<int> result{-1};
    auto step = run_async(calls, result);
    ASSERT_TRUE(zorv::testing::eventually([&] { return count_seen("permission") == 32; }, kWait));
    // A short wait shows that the 33rd request is held back, not merely late.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_seen("permission"), 32u);

    // Ending one exchange lets the waiting one through; the rest are then answered as they come.
    hold = false;
    const auto first = requests().front();
    // Rejecting the first request frees a slot for the 33rd.
    route_client_response(*broker_, first.at("id"), outcome("selected", "reject_once"));
    ASSERT_TRUE(zorv::testing::eventually([&] { return count_seen("permission") == 33; }, kWait));
    // The list still includes the first request, so this loop answers it a second time.
    for (const auto& r : requests()) route_client_response(*broker_, r.at("id"), outcome("selected", "reject_once"));
    step.join();
    EXPECT_EQ(count_seen("failed c"), 33u);
    EXPECT_EQ(seen().back().substr(0, 7), "failed ");
    EXPECT_EQ(history_.size(), 33u);
}

// With one permit, the lines after the three announcements come in groups of three: permission,
// in_progress, completed. That makes 3 + 3 × 3 = 12 lines. Permission ids count 0, 1, 2 in the
// order the calls ran, and echo with no arguments returns {}.
TEST_F(ToolStepTest, OneAtATimeWithAParallelLimitOfOne) {
    start_servers({fake_server("s", {"--tools", "echo"})});
    max_parallel_ = 1;
    EXPECT_EQ(run({call("a", "s__echo"), call("b", "s__echo"), call("c", "s__echo")}), ToolStepOutcome::Continue);
    // All three announced first; then each call whole before the next starts, in whichever order
    // the worker threads took their permits.
    const auto got = seen();
    ASSERT_EQ(got.size(), 12u) << ::testing::PrintToString(got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              (std::vector<std::string>{"tool_call a", "tool_call b", "tool_call c"}));
    std::set<std::string> ran;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string& permission = got[3 + 3 * k];
        const std::string prefix = "permission perm-" + std::to_string(k) + " ";
        ASSERT_TRUE(permission.starts_with(prefix)) << ::testing::PrintToString(got);
        const std::string id = permission.substr(prefix.size());
        EXPECT_EQ(got[4 + 3 * k], "in_progress " + id) << ::testing::PrintToString(got);
        EXPECT_EQ(got[5 + 3 * k], "completed " + id + ": {}") << ::testing::PrintToString(got);
        ran.insert(id);
    }
    EXPECT_EQ(ran, (std::set<std::string>{"a", "b", "c"}));
}

// Once the server has the call, moving the clock 1 s ends it with the timeout text. The server is
// killed and left with a dead() record.
TEST_F(ToolStepTest, ToolTimeoutKillsTheServer) {
    ScratchDir dir;
    start_servers({fake_server("s", {"--tools", "hang", "--record", dir.record_dir("s")})});
    tool_timeout_ = 1s;
    std::atomic<int> result{-1};
    auto step = run_async({call("c", "s__hang")}, result);
    // The record folder shows when the server has read the call, so the clock moves only after the
    // call is under way.
    ASSERT_TRUE(testing::wait_for_lines(dir, "s/received", "tools/call hang", 1));
    clock_.advance(1s);
    step.join();
    const std::string text = "tool: timeout after 1s. The command took too long. Try a faster approach.";
    EXPECT_EQ(seen().back(), "failed c: " + text);
    EXPECT_EQ(tool_text(history_.at(0)), text + "\n" + std::string(kReflectionHint));
    EXPECT_NE(mcp_->servers[0]->load()->dead(), nullptr);
}

// Cancels while b hangs and a is done. a keeps its result, b ends as cancelled, and the drain
// finishes without logging its timeout warning.
TEST_F(ToolStepTest, CancelWhileCallsRunKeepsFinishedResults) {
    ScratchDir dir;
    start_servers({fake_server("s", {"--tools", "echo,hang", "--record", dir.record_dir("s")})});
    std::atomic<int> result{-1};
    auto step = run_async({call("a", "s__echo"), call("b", "s__hang")}, result);
    ASSERT_TRUE(testing::wait_for_lines(dir, "s/received", "tools/call hang", 1));
    ASSERT_TRUE(zorv::testing::eventually([&] { return count_seen("completed a") == 1; }, kWait));
    cancel_.first.send(true);
    step.join();
    EXPECT_EQ(result, static_cast<int>(ToolStepOutcome::Cancelled));
    EXPECT_EQ(tool_text(history_.at(0)), "{}");
    EXPECT_EQ(tool_text(history_.at(1)), "cancelled\n" + std::string(kReflectionHint));
    EXPECT_EQ(count_seen("failed b: cancelled"), 1u);
    EXPECT_TRUE(logs_.find("zorv_agent::agent", "cancel drain timed out; aborting remaining tasks").empty());
}

// With the client paused and the queue full, a's final update cannot be queued after cancel. As
// the clock moves, the drain runs out of time and logs its warning once. Unpausing lets the queue
// empty; a's failure is then sent once and the step returns.
TEST_F(ToolStepTest, DrainTimesOutOnATaskThatCannotFinish) {
    ScratchDir dir;
    start_servers({fake_server("s", {"--tools", "hang", "--record", dir.record_dir("s")})});
    tool_timeout_ = std::chrono::seconds(1000000);  // far beyond the clock moves below
    std::atomic<int> result{-1};
    auto step = run_async({call("a", "s__hang")}, result);
    ASSERT_TRUE(testing::wait_for_lines(dir, "s/received", "tools/call hang", 1));
    // A client that stopped reading: the task's final update cannot be queued. The thread may be
    // about to take one more message as the pause is set, which would leave a free place.
    paused_ = true;
    ASSERT_TRUE(zorv::testing::eventually([&] { return pause_seen_.load(); }, kWait));
    const json::value filler = build_session_update(
        "ses_1", json::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "filler"}, {"status", "in_progress"}});
    // Fills every free place left in the queue.
    while (tx_->try_send(filler)) {
    }
    cancel_.first.send(true);
    const std::string_view warning = "cancel drain timed out; aborting remaining tasks";
    ASSERT_TRUE(zorv::testing::eventually([&] {
        // Moves the clock a second at each poll until the drain's timer runs out.
        clock_.advance(1s);
        return !logs_.find("zorv_agent::agent", warning).empty();
    }, kWait));
    paused_ = false;
    step.join();
    EXPECT_EQ(result, static_cast<int>(ToolStepOutcome::Cancelled));
    EXPECT_EQ(logs_.find("zorv_agent::agent", warning).size(), 1u);
    EXPECT_EQ(seen().back(), "failed a: cancelled");
    std::string all;
    for (const auto& line : seen()) all += line + " | ";
    EXPECT_EQ(count_seen("failed a"), 1u) << all;
    EXPECT_EQ(tool_text(history_.at(0)), "cancelled\n" + std::string(kReflectionHint));
}

// A one-message queue and a stuck blocking pool: when the client sees k announced it raises the
// flag, so load_skill's read never starts. k and a fail as cancelled. b is never announced, but it
// still gets a cancelled result in history.
TEST_F(ToolStepTest, CancelBeforeAnnouncingLeavesLaterCallsUnannounced) {
    stop_client();
    start_client(1);  // one message at a time: the flag is set while the step waits to queue the next
    write_skill();
    start_servers({fake_server("s", {"--tools", "echo"})});
    StuckBlockingPool stuck;  // the skill's file cannot be read before the flag is set
    on_seen_ = [&](const std::string& line) {
        if (line == "tool_call k") cancel_.first.send(true);
    };
    EXPECT_EQ(run({call("a", "s__echo"), call("k", "load_skill", {{"name", "sk"}}), call("b", "s__echo")}),
              ToolStepOutcome::Cancelled);
    // seen() may lag behind the step's return, so this waits for all five lines.
    ASSERT_TRUE(zorv::testing::eventually([&] { return seen().size() == 5; }, kWait));
    // A built-in call under a raised flag ends as an MCP call would.
    EXPECT_EQ(seen(), (std::vector<std::string>{"tool_call a", "tool_call k", "in_progress k", "failed k: cancelled",
                                                "failed a: cancelled"}));
    ASSERT_EQ(history_.size(), 3u);
    EXPECT_EQ(tool_text(history_[0]), "cancelled\n" + std::string(kReflectionHint));
    EXPECT_EQ(tool_text(history_[1]), "cancelled\n" + std::string(kReflectionHint));
    EXPECT_EQ(tool_text(history_[2]), "cancelled\n" + std::string(kReflectionHint));

    // Set before the step: nothing is announced.
    history_.clear();
    EXPECT_EQ(run({call("a", "s__echo")}), ToolStepOutcome::Cancelled);
    // With the flag already raised, the call still gets a cancelled result in history.
    EXPECT_EQ(history_.size(), 1u);
    EXPECT_EQ(seen().size(), 5u);
}

// load_skill reads on the blocking pool. With the pool stuck, the call can end only at the 3 s
// tool timeout or on cancel. Each case gets a new flag, because a raised flag stays raised.
TEST_F(ToolStepTest, AStuckLoadSkillEndsAtTheToolTimeoutOrOnCancel) {
    write_skill();
    tool_timeout_ = 3s;
    struct Case {
        std::string name;
        bool cancel;  // or let the time run out
        std::string last;
        ToolStepOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"timeout", false, "failed k: tool: timeout after 3s. The command took too long. Try a faster approach.",
         ToolStepOutcome::Continue},
        {"cancel", true, "failed k: cancelled", ToolStepOutcome::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            seen_.clear();
        }
        history_.clear();
        cancel_ = CancelFlag::make(false);
        StuckBlockingPool stuck;
        std::atomic<int> result{-1};
        auto step = run_async({call("k", "load_skill", {{"name", "sk"}})}, result);
        ASSERT_TRUE(zorv::testing::eventually([&] { return count_seen("in_progress k") == 1; }, kWait));
        if (c.cancel) cancel_.first.send(true);
        // In the timeout case, each poll moves the clock a second until the 3 s run out.
        const bool ended = zorv::testing::eventually([&] {
            if (!c.cancel) clock_.advance(1s);
            return result != -1;
        }, kWait);
        // Frees the pool before join so that the stuck read can finish.
        stuck.release();
        step.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(result, static_cast<int>(c.outcome));
        EXPECT_EQ(seen().back(), c.last);
        ASSERT_EQ(history_.size(), 1u);
        // The history text is the failure text after "failed k: ", followed by the reflection
        // hint.
        EXPECT_EQ(tool_text(history_[0]), c.last.substr(std::string("failed k: ").size()) + "\n" + std::string(kReflectionHint));
    }
}

// The fake server fails on the fourth or fifth message it reads, the first or second tools/call,
// in each of the modes exit, close, stall and garbage. Each call still ends with exactly one
// completed or failed update and one result, in the model's order, and the step continues.
TEST_F(ToolStepTest, AServerFailingAtAnyStepOfTheCallsLeavesOneResultPerCall) {
    tool_timeout_ = 5s;
    // Messages the server reads: initialize, initialized, tools/list, then the two calls.
    for (const std::string mode : {"exit", "close", "stall", "garbage"}) {
        for (int step_at : {4, 5}) {
            SCOPED_TRACE(mode + " at " + std::to_string(step_at));
            {
                std::lock_guard lock(mutex_);
                seen_.clear();
            }
            history_.clear();
            // Each case starts its own server with its own failure point.
            start_servers({fake_server("s", {"--tools", "echo", "--fail-at", std::to_string(step_at) + ":" + mode})});
            std::atomic<int> result{-1};
            auto step = run_async({call("a", "s__echo"), call("b", "s__echo")}, result);
            // Moves time on until the tool timeout has ended whatever stalls.
            const bool finished = zorv::testing::eventually([&] {
                // Advances a second per poll, so a stall ends once the 5 s tool timeout has
                // passed.
                clock_.advance(1s);
                return result != -1;
            }, kWait);
            step.join();
            ASSERT_TRUE(finished);
            EXPECT_EQ(result, static_cast<int>(ToolStepOutcome::Continue));
            ASSERT_EQ(history_.size(), 2u);
            for (const std::string id : {"a", "b"}) {
                EXPECT_EQ(count_seen("completed " + id) + count_seen("failed " + id), 1u) << id;
            }
            EXPECT_EQ(std::get<ToolMessage>(history_[0]).tool_call_id, "a");
            EXPECT_EQ(std::get<ToolMessage>(history_[1]).tool_call_id, "b");
        }
    }
}

// Any "__" counts, including one inside a run of three underscores. Single underscores never do.
TEST(ContainsDoubleUnderscore, AnywhereInTheName) {
    for (const auto* yes : {"__", "a__b", "__a", "a__", "a___b"}) EXPECT_TRUE(contains_double_underscore(yes)) << yes;
    for (const auto* no : {"", "_", "a_b_c", "_a_"}) EXPECT_FALSE(contains_double_underscore(no)) << no;
}

}  // namespace
}  // namespace zorv::agent
