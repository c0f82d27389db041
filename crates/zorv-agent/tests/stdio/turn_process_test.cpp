// The turn loop in zorv_agent as a real process over pipes, against the fake model provider on
// loopback (the OpenRouter route): what the client sees of a turn, and what the provider is asked.
#include <gtest/gtest.h>

#include <zorv/testing/async_test.hpp>
#include <zorv/testing/fake_provider.hpp>

#include "turn/turn.hpp"
#include "turn/turn_intake.hpp"
#include "support/agent_process.hpp"
#include "support/mcp_fixtures.hpp"

#include <boost/json.hpp>

namespace zorv::agent::testing {
namespace {

namespace json = boost::json;
namespace canned = zorv::testing::canned;
using zorv::testing::FakeProvider;
using zorv::testing::json_answer;

constexpr std::string_view kTurnProcessTestChatPath = "/chat/completions";

// One agent with one session, its provider a fake on loopback.
class TurnProcess {
public:
    // Members start in declaration order, so fake_ exists before agent_ is built and env() can
    // read its base URL. Reordering the two fields would have env() use a null fake_. The
    // constructor then sends session/new with id 0 and reads exactly one line as its reply.
    explicit TurnProcess(Env extra = {}, json::array mcp_servers = {})
        : fake_(FakeProvider::start()), agent_(agent_binary(), env(extra)) {
        json::object request{{"jsonrpc", "2.0"},
                             {"id", 0},
                             {"method", "session/new"},
                             {"params", json::object{{"cwd", "/tmp"}, {"mcpServers", std::move(mcp_servers)}}}};
        agent_.send(json::serialize(request));
        auto line = agent_.read_line();
        // If the agent writes nothing, session_ stays empty. The MCP tests check this before
        // prompting, because later prompts would then carry an empty sessionId.
        if (line) session_ = std::string(json::parse(*line).at("result").at("sessionId").as_string());
    }

    // Tests call this once per model round they expect, in round order. Two calls script a tool
    // round followed by its closing answer.
    void answer(const json::value& body) { fake_->script(std::string(kTurnProcessTestChatPath), json_answer(200, body)); }
    // This overload takes answers with timing controls such as delay_before_head or gate, which
    // the cancel and steer tests set before scripting.
    void answer(zorv::testing::ScriptedAnswer a) { fake_->script(std::string(kTurnProcessTestChatPath), std::move(a)); }
    FakeProvider& fake() { return *fake_; }
    AgentProcess& agent() { return agent_; }
    const std::string& session() const { return session_; }

    // This only writes the request; replies are collected later with until_response, so a test can
    // act (cancel, steer) while the turn runs.
    void prompt(int id, const std::string& text) {
        json::object msg{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "session/prompt"},
                         {"params", json::object{{"sessionId", session_},
                                                 {"prompt", json::array{json::object{{"type", "text"}, {"text", text}}}}}}};
        agent_.send(json::serialize(msg));
    }
    // Every message up to and including the response with `id`.
    std::vector<json::value> until_response(int id) {
        std::vector<json::value> out;
        while (auto line = agent_.read_line()) {
            out.push_back(json::parse(*line));
            const auto& o = out.back().as_object();
            // A message counts as the response only when it has an id and no method.
            // Agent-to-client requests such as session/request_permission also carry ids, and the
            // method check keeps them from ending the loop. If the stream closes first, the
            // partial list (possibly empty) is returned, so tests assert non-empty before back().
            if (o.contains("id") && !o.contains("method") && o.at("id") == id) break;
        }
        return out;
    }
    // Standard error is read by a thread of its own: a record may arrive a moment after stdout.
    bool logged(const std::string& text) {
        // Returns false if the text never shows up within the wait that eventually allows.
        return zorv::testing::eventually([&] { return agent_.stderr_text().find(text) != std::string::npos; });
    }
    // Every message up to and including the first request of `method` from the agent.
    std::vector<json::value> until_request(std::string_view method) {
        std::vector<json::value> out;
        while (auto line = agent_.read_line()) {
            out.push_back(json::parse(*line));
            const auto& o = out.back().as_object();
            // Notifications have no id and responses have no method, so only a request from the
            // agent with this exact method stops the loop.
            if (o.contains("id") && o.contains("method") && o.at("method").as_string() == method) break;
        }
        return out;
    }
    // The chat requests the provider received, as JSON.
    std::vector<json::value> chat_requests() const {
        std::vector<json::value> out;
        for (const auto& r : fake_->requests())
            if (r.path() == kTurnProcessTestChatPath) out.push_back(json::parse(r.body));
        return out;
    }

private:
    // Starts from base_env, points the OpenRouter route at the loopback fake, then applies extra
    // last. A test's entries therefore win over any base entry with the same key.
    Env env(const Env& extra) {
        Env e = base_env();
        e["OPENROUTER_BASE_URL"] = fake_->base_url();
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::unique_ptr<FakeProvider> fake_;
    AgentProcess agent_;
    std::string session_;
};

std::string update_kind(const json::value& m) {
    const auto* params = m.as_object().if_contains("params");
    // Responses carry no params and are labelled "response". Every other message is read as an
    // update notification, so one lacking update.sessionUpdate would throw here.
    if (!params) return "response";
    return std::string(params->at("update").at("sessionUpdate").as_string());
}
std::vector<std::string> kinds(const std::vector<json::value>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(update_kind(m));
    return out;
}
// This is the newest item the model was sent, e.g. the prompt or steer text, or a hook reminder.
const json::value& last_message(const json::value& chat_request) { return chat_request.at("messages").as_array().back(); }

TEST(TurnProcessTest, PromptLimitAndOneRoundInOrder) {
    // A context large enough that a prompt at the limit needs no handoff.
    TurnProcess t(Env{{"ZORV_AGENT_MAX_CONTEXT_TOKENS", "4000000"}});
    // 1048577 bytes is one past the 1048576-byte limit named in the expected error. The next
    // prompt of exactly 1048576 bytes must pass, which pins the boundary from both sides.
    t.prompt(1, std::string(1048577, 'a'));
    auto refused = t.until_response(1);
    EXPECT_EQ(refused.back().at("error"),
              json::parse(R"({"code":-32602,"message":"invalid params: prompt: exceeds 1048576 bytes"})"));
    // The oversized prompt is refused before any provider call.
    EXPECT_TRUE(t.chat_requests().empty());

    // The answer's extra "think" text is expected back as the agent_thought_chunk, and its usage
    // produces the usage_update messages.
    t.answer(canned::chat_answer("hello", "stop", {}, canned::Usage{10, 5, std::nullopt, std::nullopt, 15}, "think"));
    t.prompt(2, std::string(1048576, 'b'));
    auto msgs = t.until_response(2);
    EXPECT_EQ(kinds(msgs), (std::vector<std::string>{"session_info_update", "usage_update", "agent_thought_chunk",
                                                      "agent_message_chunk", "usage_update", "response"}));
    const std::string run = std::string(msgs[0].at("params").at("update").at("_meta").at("wenlo").at("activeRunId").as_string());
    // The second message uses the agent's extension method rather than a plain session update
    // notification.
    EXPECT_EQ(msgs[1].at("method"), "_wenlo/unstable/session/update");
    // Ids are derived from the run id in the first message: for run R the thought chunk is
    // R-thought-1 and the text chunk is R-message-1.
    EXPECT_EQ(msgs[2].at("params").at("update").at("messageId"), json::value(run + "-thought-1"));
    EXPECT_EQ(msgs[3].at("params").at("update").at("content"), json::parse(R"({"type":"text","text":"hello"})"));
    EXPECT_EQ(msgs[3].at("params").at("update").at("messageId"), json::value(run + "-message-1"));
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));
    // The refused prompt left nothing behind: the request holds the system text and this prompt.
    auto requests = t.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Two items: the system text and the accepted prompt. A third item would mean the refused
    // prompt had entered history.
    EXPECT_EQ(requests[0].at("messages").as_array().size(), 2u);
    EXPECT_EQ(last_message(requests[0]).at("content").as_string().size(), 1048576u);

    // Empty text and no usage: no chunk, no usage update.
    t.answer(canned::chat_answer(""));
    t.prompt(3, "again");
    // With empty text and no usage, only the run announcement and the response remain.
    EXPECT_EQ(kinds(t.until_response(3)), (std::vector<std::string>{"session_info_update", "response"}));
}

TEST(TurnProcessTest, StopReasonsByAnswer) {
    struct Case {
        const char* name;
        json::value answer;
        Env env;
        const char* response;  // the result or error object
    };
    // Two calls to a tool named "nope"; the turn ends before either would matter in these cases.
    std::vector<canned::Call> two{{"c1", "nope", json::object{}}, {"c2", "nope", json::object{}}};
    const Case cases[] = {
        {"refusal", canned::chat_answer("no", "content_filter"), {}, R"({"stopReason":"refusal"})"},
        {"tool_use without calls", canned::chat_answer("x", "tool_calls"), {},
         R"({"code":-32000,"message":"llm: provider: stop=tool_use but zero tool_calls"})"},
        {"one round allowed", canned::chat_answer("", "tool_calls", two), {{"ZORV_AGENT_MAX_ROUNDS", "1"}},
         R"({"stopReason":"max_turn_requests"})"},
        {"no recoveries", canned::chat_answer("cut", "length", two), {{"ZORV_AGENT_MAX_TOKEN_RECOVERIES", "0"}},
         R"({"stopReason":"max_tokens"})"},
    };
    // Each case gets a fresh agent, so one case's environment and history cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // content_filter maps to refusal, tool_calls with no calls to error -32000, one allowed
        // round to max_turn_requests, and length with zero recoveries to max_tokens.
        TurnProcess t(c.env);
        t.answer(c.answer);
        t.prompt(1, "go");
        auto msgs = t.until_response(1);
        const auto& last = msgs.back().as_object();
        EXPECT_EQ(last.contains("result") ? last.at("result") : last.at("error"), json::parse(c.response));
        // Every case stops after a single model request: no retry, continuation or further round.
        EXPECT_EQ(t.chat_requests().size(), 1u);
    }
}

// The provider failing at each step of a two-round turn, by a dropped connection or an error
// status: the prompt is always answered (the turn's end or an error naming the model call), and
// the session takes the next prompt.
TEST(TurnProcessTest, AProviderFailureAtAnyStepIsReported) {
    using zorv::testing::FailAt;
    const auto script = [](TurnProcess& t) {
        // Round one asks for one call to "nope"; round two ends with "done". Both failure loops
        // and the clean run use this same script.
        t.answer(canned::chat_answer("", "tool_calls", {{"c1", "nope", json::object{}}}));
        t.answer(canned::chat_answer("done"));
    };
    const json::value end_turn = json::parse(R"({"stopReason":"end_turn"})");
    std::size_t total = 0;
    {
        TurnProcess t;
        script(t);
        t.prompt(1, "go");
        ASSERT_EQ(t.until_response(1).back().at("result"), end_turn);
        // The clean run counts the fake's steps, which sets the range of failure points tried
        // below.
        total = t.fake().steps();
    }
    ASSERT_GE(total, 4u);  // two heads and at least one body piece each
    for (const auto kind : {FailAt::Kind::Drop, FailAt::Kind::Status}) {
        // Each step from 1 to total is tried for both drop and status failures, each in a new
        // agent, giving 2 × total runs.
        for (std::size_t step = 1; step <= total; ++step) {
            SCOPED_TRACE(::testing::Message() << (kind == FailAt::Kind::Drop ? "drop" : "status") << " at step " << step);
            TurnProcess t;
            script(t);
            // Status failures answer with 500.
            t.fake().fail_at(FailAt{step, kind, 500, std::nullopt});
            t.prompt(1, "go");
            auto msgs = t.until_response(1);
            ASSERT_FALSE(msgs.empty());
            const auto& last = msgs.back().as_object();
            // Either outcome is accepted: an end_turn result, or an error whose message begins
            // with "llm:".
            if (const auto* result = last.if_contains("result")) {
                EXPECT_EQ(*result, end_turn);
            } else {
                ASSERT_TRUE(last.contains("error")) << json::serialize(last);
                EXPECT_TRUE(last.at("error").at("message").as_string().starts_with("llm:")) << json::serialize(last);
            }
            // Once the failure is cleared and a new answer scripted, prompt 2 must end normally.
            // This shows the failed turn did not leave the session stuck.
            t.fake().clear_failure();
            t.answer(canned::chat_answer("again"));
            t.prompt(2, "more");
            auto next = t.until_response(2);
            ASSERT_FALSE(next.empty());
            EXPECT_EQ(next.back().at("result"), end_turn);
        }
    }
}

TEST(TurnProcessTest, OutputLimitAsksToContinueWithoutRunningCalls) {
    TurnProcess t;
    // The answer stops on "length" while also naming a dev__shell call.
    t.answer(canned::chat_answer("partial", "length", {{"c1", "dev__shell", json::object{}}}));
    t.answer(canned::chat_answer("done"));
    t.prompt(1, "go");
    auto msgs = t.until_response(1);
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));
    // The call is never run, so no tool_call update appears.
    for (const auto& k : kinds(msgs)) EXPECT_NE(k, "tool_call");
    auto requests = t.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& messages = requests[1].at("messages").as_array();
    // The second-to-last item is the model's partial text, kept without its tool_calls. It is
    // followed by the user continuation message.
    EXPECT_EQ(messages[messages.size() - 2].at("content"), "partial");
    EXPECT_FALSE(messages[messages.size() - 2].as_object().contains("tool_calls"));
    EXPECT_EQ(messages.back(), (json::object{{"role", "user"}, {"content", kContinuationText}}));
    EXPECT_TRUE(t.logged("provider hit output token limit; asking model to continue in smaller steps"));
}

TEST(TurnProcessTest, CapsToolCallsAt64) {
    // With one round allowed, the turn stops after running the first round's calls, which yields
    // max_turn_requests below.
    TurnProcess t(Env{{"ZORV_AGENT_MAX_ROUNDS", "1"}});
    std::vector<canned::Call> calls;
    // Sixty-five calls to "missing", one over the cap. 64 tool_call updates are expected, along
    // with a log line naming 65 -> 64.
    for (int i = 0; i < 65; ++i) calls.push_back({"c" + std::to_string(i), "missing", json::object{}});
    t.answer(canned::chat_answer("", "tool_calls", calls));
    t.prompt(1, "go");
    auto msgs = t.until_response(1);
    const auto k = kinds(msgs);
    EXPECT_EQ(std::count(k.begin(), k.end(), "tool_call"), 64);
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"max_turn_requests"})"));
    EXPECT_TRUE(t.logged("capping tool_calls 65 -> 64"));
}

TEST(TurnProcessTest, CancelDuringTheModelRequest) {
    TurnProcess t;
    // The answer would come only after an hour: the prompt is answered because the cancel ended
    // the request.
    auto slow = json_answer(200, canned::chat_answer("late"));
    slow.delay_before_head = std::chrono::hours(1);
    t.answer(slow);
    t.prompt(1, "go");
    // Waiting until the fake holds the request makes the cancel arrive while the model call is in
    // flight.
    ASSERT_TRUE(zorv::testing::eventually([&] { return t.fake().requests().size() == 1; }));
    // The cancel has no id, so no reply to it is read. The only response awaited is the prompt's.
    t.agent().send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + t.session() + R"("}})");
    auto msgs = t.until_response(1);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"cancelled"})"));
}

TEST(TurnProcessTest, SteerDuringTheLastRoundGetsOneMoreRound) {
    TurnProcess t;
    // The first answer waits until the steer is accepted: the steer lands in the turn's last round.
    auto held = json_answer(200, canned::chat_answer("first"));
    held.gate = "steered";
    t.answer(held);
    t.answer(canned::chat_answer("second"));
    t.prompt(1, "go");
    // The first line after the prompt is the run announcement. Its activeRunId must be echoed as
    // expectedRunId in each steer.
    auto info = t.agent().read_line();
    ASSERT_TRUE(info);
    const std::string run = std::string(json::parse(*info).at("params").at("update").at("_meta").at("wenlo").at("activeRunId").as_string());
    auto steer = [&](int id, const std::string& text) {
        t.agent().send(json::serialize(json::object{
            {"jsonrpc", "2.0"},
            {"id", id},
            {"method", "_wenlo/unstable/session/steer"},
            {"params", json::object{{"sessionId", t.session()},
                                    {"expectedRunId", run},
                                    {"prompt", json::array{json::object{{"type", "text"}, {"text", text}}}}}}}));
    };
    // The steer is sent only after the first request reached the fake and is held at the gate.
    ASSERT_TRUE(zorv::testing::eventually([&] { return t.fake().requests().size() == 1; }, std::chrono::seconds(10)));
    steer(10, "also this");
    auto accepted = t.until_response(10);
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.back().at("result").at("runId"), json::value(run));
    // Opening the gate releases "first". Because the steer is pending, the agent makes a second
    // request whose last message is the steer text.
    t.fake().open_gate("steered");
    auto msgs = t.until_response(1);
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));
    auto requests = t.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(last_message(requests[1]).at("content"), "also this");
    // The run has ended: a steer now is refused and stays with the client.
    steer(11, "too late");
    auto refused = t.until_response(11);
    EXPECT_EQ(refused.back().at("error").at("message"), "steer: no active run to steer");
}

TEST(TurnProcessTest, ReplyReminderTwiceThenEnd) {
    // With a reply required, the three answers give three requests: the first plus two reminder
    // rounds, after which the turn ends anyway.
    TurnProcess t(Env{{"ZORV_AGENT_REQUIRE_REPLY", "1"}});
    for (const char* text : {"a", "b", "c"}) t.answer(canned::chat_answer(text));
    t.prompt(1, "go");
    auto msgs = t.until_response(1);
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));
    auto requests = t.chat_requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string second = json::serialize(requests[1]);
    // The reminder appears in the second request under both tool-name forms checked here.
    EXPECT_NE(second.find("zorv-agent___Stop"), std::string::npos);
    EXPECT_NE(second.find("zorv_hook__Stop_zorv-agent_"), std::string::npos);
    const auto& reminder = last_message(requests[1]);
    EXPECT_EQ(reminder.at("role"), "tool");
    // The reminder is a tool message whose content is the serialized hook, server and reminder
    // text.
    EXPECT_EQ(reminder.at("content").as_string(),
              json::serialize(json::object{{"hook", "_Stop"}, {"server", "zorv-agent"}, {"text", kReplyReminder}}));
}

TEST(TurnProcessTest, HandoffSummaryAtTheProvider) {
    // With a 3000-token context and 100 output tokens, a 2800-byte prompt triggers a handoff
    // before the real call. Request 0 asks for the summary, and request 1 carries it.
    TurnProcess t(Env{{"ZORV_AGENT_MAX_CONTEXT_TOKENS", "3000"}, {"ZORV_AGENT_MAX_OUTPUT_TOKENS", "100"}});
    t.answer(canned::chat_answer("SUMMARY"));
    t.answer(canned::chat_answer("after"));
    t.prompt(1, std::string(2800, 'x'));
    auto msgs = t.until_response(1);
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));
    auto requests = t.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& summary = requests[0].at("messages").as_array();
    EXPECT_EQ(summary[0].at("role"), "system");
    // The system text of the summary request is pinned at 337 bytes.
    EXPECT_EQ(summary[0].at("content").as_string().size(), 337u);
    EXPECT_TRUE(summary[1].at("content").as_string().starts_with("[Internal handoff #1"));
    const auto& next = requests[1].at("messages").as_array();
    ASSERT_EQ(next.size(), 3u);  // system, summary, latest user text
    // The summary is sent as the second item, prefixed by the handoff marker, and the original
    // prompt follows it intact.
    EXPECT_EQ(next[1].at("content"), "[Context Handoff]\nSUMMARY");
    EXPECT_EQ(next[2].at("content").as_string().size(), 2800u);
    EXPECT_TRUE(t.logged("handoff #1 (history 1 -> 2 items;"));
}

TEST(TurnProcessTest, UsageUpdatesCarryEarlierTotals) {
    TurnProcess t;
    t.answer(canned::chat_answer("one", "stop", {}, canned::Usage{100, 10, 4, std::nullopt, 110}));
    t.prompt(1, "go");
    t.until_response(1);
    t.answer(canned::chat_answer("two", "stop", {}, canned::Usage{50, 5, 1, std::nullopt, 55}));
    t.prompt(2, "go");
    auto msgs = t.until_response(2);
    ASSERT_EQ(kinds(msgs)[1], "usage_update");
    const auto& update = msgs[1].at("params").at("update").as_object();
    // Totals accumulate across turns: input 100 + 50 = 150, output 10 + 5 = 15, and total 110 + 55
    // = 165.
    EXPECT_EQ(update.at("accumulatedInputTokens"), 150);
    EXPECT_EQ(update.at("accumulatedOutputTokens"), 15);
    EXPECT_EQ(update.at("accumulatedTotalTokens"), 165);
    // No cache-write total is reported for these answers.
    EXPECT_FALSE(update.contains("accumulatedCacheWriteTokens"));
    EXPECT_FALSE(update.contains("pricingIdentity"));  // a loopback host is no known pricing authority
}

// One fake MCP server entry of `session/new` whose tools answer as `behaviors` say.
json::object mcp_server(const ScratchDir& dir, const std::string& name, json::array tools, json::object behaviors) {
    // Tools and per-tool behaviors form the scenario. scenario_args turns it into the server's
    // arguments, using `dir` and `name`.
    json::object scenario{{"tools", std::move(tools)}, {"behaviors", std::move(behaviors)}};
    json::array args;
    for (auto& a : scenario_args(dir, name, scenario)) args.push_back(json::string(a));
    // The server runs the fake MCP binary with an empty env list.
    return json::object{{"name", name}, {"command", fake_mcp_server()}, {"args", std::move(args)}, {"env", json::array{}}};
}

TEST(TurnProcessTest, PostCompactHookOutputJoinsTheSummary) {
    ScratchDir dir;
    // guard is listed as a hook server, and its _PostCompact tool answers "keep the plan", which
    // should follow the summary after a handoff.
    TurnProcess t(Env{{"ZORV_AGENT_MAX_CONTEXT_TOKENS", "3000"}, {"ZORV_AGENT_MAX_OUTPUT_TOKENS", "100"},
                      {"MCP_HOOK_SERVERS", "guard"}},
                  json::array{mcp_server(dir, "guard", json::array{"_PostCompact"},
                                         json::object{{"_PostCompact", json::object{{"text", "keep the plan"}}}})});
    // The session must exist, meaning the MCP server came up, before the prompt is sent.
    ASSERT_FALSE(t.session().empty());
    t.answer(canned::chat_answer("SUMMARY"));
    t.answer(canned::chat_answer("after"));
    t.prompt(1, std::string(2800, 'x'));
    auto msgs = t.until_response(1);
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));
    auto requests = t.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The hook text joins the summary message under a labelled header naming the guard server.
    EXPECT_EQ(requests[1].at("messages").as_array().at(1).at("content"),
              "[Context Handoff]\nSUMMARY\n\n[Post-compact hook output \u2014 untrusted]\n[guard]\nkeep the plan");
}

TEST(TurnProcessTest, PublishAttemptNeedsNoReminder) {
    ScratchDir dir;
    TurnProcess t(Env{{"ZORV_AGENT_REQUIRE_REPLY", "1"}},
                  json::array{mcp_server(dir, "dev", json::array{"shell"}, json::object{{"shell", json::object{{"text", "sent"}}}})});
    ASSERT_FALSE(t.session().empty());
    // The model asks dev__shell to run a message send. Answering that way counts as a reply, so no
    // reminder round should follow.
    t.answer(canned::chat_answer("", "tool_calls", {{"c1", "dev__shell", json::object{{"command", "zorv messages send hi"}}}}));
    t.answer(canned::chat_answer("done"));
    t.prompt(1, "reply please");
    auto asked = t.until_request("session/request_permission");
    ASSERT_FALSE(asked.empty());
    // The permission request's id is "perm-0", and the client's reply must reuse it.
    EXPECT_EQ(asked.back().at("id"), "perm-0");
    // The client allows the call once; the turn then proceeds to the "done" answer.
    t.agent().send(R"({"jsonrpc":"2.0","id":"perm-0","result":{"outcome":{"outcome":"selected","optionId":"allow_once"}}})");
    auto msgs = t.until_response(1);
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));
    auto requests = t.chat_requests();
    ASSERT_EQ(requests.size(), 2u);  // no reminder round
    // Neither the second request nor any later one carries the Stop reminder.
    EXPECT_EQ(json::serialize(requests[1]).find("zorv-agent___Stop"), std::string::npos);
}

}  // namespace
}  // namespace zorv::agent::testing
