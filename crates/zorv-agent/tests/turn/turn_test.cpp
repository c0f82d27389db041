// run_turn in-process with scripted model calls: rounds and their notifications, the stop reasons,
// the recoveries, steering and the end-of-turn reminder, handoffs, cancellation and the keepalive
// on a clock the test moves, and the "llm" span of the model request.
#include <gtest/gtest.h>

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>

#include "config/agent_log.hpp"
#include "turn/handoff.hpp"
#include "turn/turn.hpp"
#include "turn/turn_intake.hpp"

#include <deque>
#include <mutex>

#include <boost/json.hpp>

namespace zorv::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using platform::log::CaptureSink;

// A step whose model call waits on never_, which no test sends on, so the request stays open until
// the turn is cancelled around it.
struct Hang {};
// Answers once the test opens the gate.
struct Gated {
    // Returned only after a value arrives on gate_: an AgentError becomes the call's error, a
    // response becomes its result.
    std::variant<LlmResponse, AgentError> answer;
};
using Step = std::variant<LlmResponse, AgentError, Hang, Gated>;

// A plain reply with no tool calls; the stop reason defaults to EndTurn so most steps end the
// turn.
LlmResponse says(std::string text, LlmStopReason stop = LlmStopReason::EndTurn) {
    LlmResponse r;
    r.text = std::move(text);
    r.stop_reason = stop;
    return r;
}
// Builds n calls with ids "c0" through "c(n-1)", all named "t", with empty text and a ToolUse stop
// by default. For example, calls(65) yields ids c0 to c64, and the cap test later expects c63 as
// the last one kept.
LlmResponse calls(std::size_t n, LlmStopReason stop = LlmStopReason::ToolUse) {
    LlmResponse r = says("", stop);
    for (std::size_t i = 0; i < n; ++i) r.tool_calls.push_back(ToolCall{"c" + std::to_string(i), "t", {}, {}});
    return r;
}
ContentBlock text_block(std::string t) { return ContentBlock{ContentBlock::Kind::Text, std::move(t), ""}; }

// Counts the tool results recorded in a history, which is how the tests see how many calls
// actually ran.
std::size_t count_tool_messages(const std::vector<ChatMessage>& h) {
    return static_cast<std::size_t>(std::count_if(h.begin(), h.end(), [](const ChatMessage& m) { return std::holds_alternative<ToolMessage>(m); }));
}
// Walks backwards so the newest user message wins, such as a steer appended after the prompt;
// returns nullptr when the history has none.
const UserMessage* last_user(const std::vector<ChatMessage>& h) {
    for (auto it = h.rbegin(); it != h.rend(); ++it)
        if (auto* u = std::get_if<UserMessage>(&*it)) return u;
    return nullptr;
}

// Sets up one session "s" in the store. The session holds the steering and cancel senders and ctx_
// holds their receivers, and the model and summary hooks are routed to scripted members so each
// test decides what every request returns.
class TurnTest : public zorv::testing::AsyncTest {
protected:
    TurnTest() {
        state_ = std::make_shared<AgentState>();
        state_->executor = ex();
        state_->clock = &clock_;
        state_->config.base_url = "https://api.anthropic.com";
        // Tool definitions are ignored; only the history is recorded, which is what the tests
        // inspect through request().
        state_->hooks.call_model = [this](TurnContext&, const std::vector<ChatMessage>& history,
                                          const std::vector<ToolDefinition>&) { return model(history); };
        state_->hooks.summarize = [this](TurnContext&, std::string_view instructions, std::string_view input) {
            return summary(std::string(instructions), std::string(input));
        };
        // The steer sender sits in the session, where the dispatcher and the tests' steer helpers
        // find it, while run_turn reads the receiver through ctx_.steering.
        auto [steer_tx, steer_rx] = SteerChannel::unbounded();
        auto [cancel_tx, cancel_rx] = CancelFlag::make(false);
        Session s;
        s.id = "s";
        s.steering = std::move(steer_tx);
        // Copied before the move below, so both the session and the fixture's cancel_ can raise
        // the flag.
        s.cancel = cancel_tx;
        cancel_ = std::move(cancel_tx);
        state_->store.sessions.emplace("s", std::move(s));
        auto [out_tx, out_rx] = OutboundChannel::unbounded();
        out_ = std::move(out_rx);
        ctx_.state = state_;
        ctx_.session_id = "s";
        ctx_.run_id = "run_1";
        ctx_.model = "m";
        ctx_.outbound = std::move(out_tx);
        ctx_.cancel = std::move(cancel_rx);
        ctx_.steering = std::move(steer_rx);
    }

    // Records the history and pops the next step under one lock, so steps are matched to requests
    // in order. n is the 1-based count of requests so far. With no step left, the call fails with
    // "script ended", which keeps a turn that asks for more than was scripted from hanging.
    asio::awaitable<std::expected<LlmResponse, AgentError>> model(const std::vector<ChatMessage>& history) {
        std::optional<Step> step;
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(history);
            n = requests_.size();
            if (!script_.empty()) {
                step = std::move(script_.front());
                script_.pop_front();
            }
        }
        // Runs after the lock is released and before the step is answered. A steer sent here
        // therefore arrives while the request is still in flight.
        if (on_request_) on_request_(n);
        if (!step) co_return std::unexpected(AgentError::llm("script ended"));
        if (std::holds_alternative<Hang>(*step)) {
            co_await never_.second.recv();
            co_return std::unexpected(AgentError::llm("released"));
        }
        if (auto* g = std::get_if<Gated>(&*step)) {
            co_await gate_.second.recv();
            if (auto* e = std::get_if<AgentError>(&g->answer)) co_return std::unexpected(*e);
            co_return std::get<LlmResponse>(g->answer);
        }
        if (auto* e = std::get_if<AgentError>(&*step)) co_return std::unexpected(*e);
        co_return std::get<LlmResponse>(*step);
    }

    // Same pattern as model, but with its own script. An empty summary script fails every summary
    // with "summary failed", which the overflow test relies on.
    asio::awaitable<std::expected<std::string, AgentError>> summary(std::string instructions, std::string input) {
        std::optional<std::variant<std::string, AgentError, Hang>> step;
        {
            std::lock_guard lock(mutex_);
            summaries_.push_back({std::move(instructions), std::move(input)});
            if (!summary_script_.empty()) {
                step = std::move(summary_script_.front());
                summary_script_.pop_front();
            }
        }
        if (!step) co_return std::unexpected(AgentError::llm("summary failed"));
        if (std::holds_alternative<Hang>(*step)) {
            co_await never_.second.recv();
            co_return std::unexpected(AgentError::llm("released"));
        }
        if (auto* e = std::get_if<AgentError>(&*step)) co_return std::unexpected(*e);
        co_return std::get<std::string>(*step);
    }

    // Appends to the script rather than replacing it, so a step left over from an earlier turn is
    // consumed first.
    void script(std::vector<Step> steps) {
        std::lock_guard lock(mutex_);
        for (auto& s : steps) script_.push_back(std::move(s));
    }
    std::size_t request_count() {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    // Returns a copy taken under the lock; at() throws if request i was never made.
    std::vector<ChatMessage> request(std::size_t i) {
        std::lock_guard lock(mutex_);
        return requests_.at(i);
    }
    // Runs the turn to completion before returning, so the turn cannot be acted on while it runs.
    RunOutcome turn(std::vector<ContentBlock> prompt) { return run(run_turn(std::move(prompt), ctx_)); }
    RunOutcome turn(std::string text) { return turn(std::vector<ContentBlock>{text_block(std::move(text))}); }
    // Spawns the turn instead, so the test can advance the clock, cancel, or wait on side effects
    // while it runs; finish() collects the outcome.
    platform::JoinHandle<RunOutcome> start_turn(std::string text) {
        return platform::spawn(ex(), run_turn({text_block(std::move(text))}, ctx_));
    }
    RunOutcome finish(const platform::JoinHandle<RunOutcome>& h) { return run(h.join()); }
    // Drains only what is queued now; calling it again returns just the messages sent since.
    std::vector<json::value> sent() {
        std::vector<json::value> out;
        while (auto m = out_.try_recv()) out.push_back(std::move(*m));
        return out;
    }
    AgentConfig& config() { return state_->config; }
    std::vector<ChatMessage>& history() { return ctx_.conversation.history; }

    // The state's clock; keepalive timers fire only when the test calls advance.
    platform::ManualClock clock_;
    std::shared_ptr<AgentState> state_;
    TurnContext ctx_;
    OutboundReceiver out_;
    std::optional<CancelFlag::Sender> cancel_;
    std::mutex mutex_;
    std::deque<Step> script_;
    std::vector<std::vector<ChatMessage>> requests_;
    std::deque<std::variant<std::string, AgentError, Hang>> summary_script_;
    std::vector<std::pair<std::string, std::string>> summaries_;
    std::function<void(std::size_t)> on_request_;
    // Channel pair that Hang steps wait on; since nothing sends on it, they wait until cancelled.
    std::pair<platform::Channel<int>::Sender, platform::Channel<int>::Receiver> never_ = platform::Channel<int>::unbounded();
    // Gated steps and SteerRule's held start both wait here; each try_send on the sender releases
    // one waiter.
    std::pair<platform::Channel<int>::Sender, platform::Channel<int>::Receiver> gate_ = platform::Channel<int>::unbounded();
};

// ---- turn start ----

TEST_F(TurnTest, PromptLimitAndUnsupportedBlocksRecordNothing) {
    // Each case either expects acceptance (error left empty) or the exact formatted error it must
    // produce.
    struct Case {
        const char* name;
        std::vector<ContentBlock> prompt;
        std::string error;  // empty: accepted
    };
    // The two blocks join to 1048576 bytes (the first_prompt_text check below shows one byte added
    // by joining), so the limit is measured on the joined text; the next case is one byte over.
    const Case cases[] = {
        {"exactly the limit", {text_block(std::string(1048575, 'a')), text_block("")}, ""},
        {"one byte more", {text_block(std::string(1048576, 'a')), text_block("")}, "invalid params: prompt: exceeds 1048576 bytes"},
        {"an image", {text_block("hi"), ContentBlock{ContentBlock::Kind::Unsupported, "", ""}},
         "invalid params: prompt: unsupported content block (only text and resource_link are advertised)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset the conversation so each case starts with an empty history and no first prompt.
        ctx_.conversation = Conversation{};
        script({says("ok")});
        // A rejected prompt must never reach the model, so the request count is compared
        // afterwards.
        const std::size_t before = request_count();
        auto out = turn(c.prompt);
        if (c.error.empty()) {
            ASSERT_TRUE(out);
            EXPECT_EQ(*out, StopReason::EndTurn);
            EXPECT_EQ(ctx_.conversation.first_prompt_text->size(), 1048576u);
            continue;
        }
        ASSERT_FALSE(out);
        EXPECT_EQ(fmt_agent_error(out.error()), c.error);
        EXPECT_TRUE(history().empty());
        EXPECT_FALSE(ctx_.conversation.first_prompt_text);
        EXPECT_EQ(request_count(), before);
        // A rejected case leaves its "ok" step unused; clearing it keeps it from answering the
        // next case.
        std::lock_guard lock(mutex_);
        script_.clear();
    }
}

// ---- one round ----

TEST_F(TurnTest, RoundNotificationsInOrder) {
    LlmResponse r = says("hello");
    r.reasoning = "think";
    // Only the input count (10) is checked below; it surfaces as known in run_usage.
    r.usage = TokenUsage{10, 0, 0, 5, 15};
    r.served_model = "m-1";
    LlmResponse quiet = says("");
    // The quiet response answers the second turn, which checks that nothing is sent for it.
    script({r, quiet});
    ASSERT_EQ(turn("hi"), RunOutcome(StopReason::EndTurn));
    auto msgs = sent();
    // Three notifications in order: the pricing identity, the thought chunk, then the message
    // chunk.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].at("method"), "_wenlo/unstable/session/update");
    // The authority is the host of the configured base_url, and the model is served_model ("m-1"),
    // not the requested "m".
    EXPECT_EQ(msgs[0].at("params").at("update").at("pricingIdentity"),
              json::parse(R"({"authority":"api.anthropic.com","model":"m-1"})"));
    // Message ids combine the run id, the kind and the round number, here round 1.
    EXPECT_EQ(msgs[1], json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":
        {"sessionUpdate":"agent_thought_chunk","messageId":"run_1-thought-1","content":{"type":"text","text":"think"}}}})"));
    EXPECT_EQ(msgs[2].at("params").at("update").at("messageId"), "run_1-message-1");
    EXPECT_EQ(ctx_.run_usage.input, UsageCount::known(10));

    // Empty text, no reasoning, no usage: nothing is sent.
    ASSERT_EQ(turn("again"), RunOutcome(StopReason::EndTurn));
    EXPECT_TRUE(sent().empty());
    // A round without usage leaves the run's input count absent instead of carrying over 10.
    EXPECT_TRUE(ctx_.run_usage.input.is_absent());
}

TEST_F(TurnTest, EndingsByResponse) {
    // Each case is one scripted response, the outcome it must give, and how many assistant
    // messages end up in history.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        RunOutcome expected;
        std::size_t assistants;  // Assistant messages recorded
    };
    // Errors and a ToolUse stop without any calls record no assistant message. An Other stop ends
    // the turn like EndTurn does. An image error with no images in history to remove is passed
    // through unchanged.
    const Case cases[] = {
        {"end turn", {says("done")}, StopReason::EndTurn, 1},
        {"other counts as end", {says("done", LlmStopReason::Other)}, StopReason::EndTurn, 1},
        {"refusal", {says("no", LlmStopReason::Refusal)}, StopReason::Refusal, 1},
        {"tool_use without calls", {says("x", LlmStopReason::ToolUse)},
         std::unexpected(AgentError::llm("provider: stop=tool_use but zero tool_calls")), 0},
        {"provider error", {AgentError{AgentError::Kind::LlmAuth, "denied"}},
         std::unexpected(AgentError{AgentError::Kind::LlmAuth, "denied"}), 0},
        {"images refused, none to remove", {AgentError{AgentError::Kind::UnsupportedImageInput, "no images"}},
         std::unexpected(AgentError{AgentError::Kind::UnsupportedImageInput, "no images"}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx_.conversation = Conversation{};
        script(c.steps);
        EXPECT_EQ(turn("go"), c.expected);
        EXPECT_EQ(std::count_if(history().begin(), history().end(),
                                [](const ChatMessage& m) { return std::holds_alternative<AssistantMessage>(m); }),
                  static_cast<std::ptrdiff_t>(c.assistants));
    }
}

TEST_F(TurnTest, ToolCallsCappedAt64AndRoundLimit) {
    // Captures log records so the single cap warning can be counted.
    CaptureSink sink;
    script({calls(65), says("done")});
    ASSERT_EQ(turn("go"), RunOutcome(StopReason::EndTurn));
    EXPECT_EQ(sink.find("zorv_agent::agent", "capping tool_calls 65 -> 64").size(), 1u);
    // History is the prompt at [0], the assistant at [1], then 64 tool results at [2] through
    // [65], the last answering c63.
    const auto& a = std::get<AssistantMessage>(history()[1]);
    EXPECT_EQ(a.tool_calls.size(), 64u);
    EXPECT_EQ(count_tool_messages(history()), 64u);
    EXPECT_EQ(std::get<ToolMessage>(history()[65]).tool_call_id, "c63");
    // The second request carries 1 prompt + 1 assistant + 64 results = 66 messages.
    EXPECT_EQ(request(1).size(), 66u);

    // One round allowed: the calls run, then no second request.
    config().max_rounds = 1;
    ctx_.conversation = Conversation{};
    script({calls(2)});
    const std::size_t before = request_count();
    EXPECT_EQ(turn("go"), RunOutcome(StopReason::MaxTurnRequests));
    EXPECT_EQ(request_count(), before + 1);
    EXPECT_EQ(count_tool_messages(history()), 2u);
}

// ---- recoveries ----

TEST_F(TurnTest, OutputLimitRecovery) {
    // Budget 0 and budget 2. Each scripted response hits the output limit while carrying three
    // calls, and there are budget + 1 of them, so the last one exhausts the budget.
    for (std::uint32_t budget : {0u, 2u}) {
        SCOPED_TRACE(budget);
        CaptureSink sink;
        config().max_token_recoveries = budget;
        ctx_.conversation = Conversation{};
        const std::size_t before = request_count();
        std::vector<Step> steps;
        for (std::uint32_t i = 0; i <= budget; ++i) {
            LlmResponse r = calls(3, LlmStopReason::MaxTokens);
            r.text = "part" + std::to_string(i);
            steps.push_back(r);
        }
        script(steps);
        // For budget 2 this means three requests, two "asking model to continue" logs and one
        // exhausted log. For budget 0 it means one request, no continue log, and still the
        // exhausted log.
        EXPECT_EQ(turn("go"), RunOutcome(StopReason::MaxTokens));
        EXPECT_EQ(request_count(), before + budget + 1);
        // Calls from a response cut off by the token limit are never run.
        EXPECT_EQ(count_tool_messages(history()), 0u);
        if (budget > 0) {
            // next[1] keeps the partial text of the cut response without its calls, and the
            // continuation text follows it as the newest user message.
            const auto next = request(before + 1);
            EXPECT_EQ(std::get<AssistantMessage>(next[1]).content, "part0");
            EXPECT_TRUE(std::get<AssistantMessage>(next[1]).tool_calls.empty());
            EXPECT_EQ(std::get<UserMessage>(next.back()).text, kContinuationText);
            // Pins the continuation text's length so any edit to it is noticed.
            EXPECT_EQ(kContinuationText.size(), 391u);
        }
        EXPECT_EQ(sink.find("zorv_agent::agent", "provider hit output token limit; asking model to continue in smaller steps").size(), budget);
        EXPECT_EQ(sink.find("zorv_agent::agent", "provider repeatedly hit output token limit; recovery budget exhausted").size(), 1u);
    }
}

TEST_F(TurnTest, ImageRecoveryRemovesImagesAndContinues) {
    // A tool result that carries an image, which the first scripted error refuses.
    history() = {UserMessage{"look"}, AssistantMessage{"", {ToolCall{"c", "t", {}, {}}}, std::nullopt},
                 ToolMessage{"c", {ImagePart{"AAAA", "image/png"}}, false}};
    // The failed request used the only round, so the turn ends with MaxTurnRequests and the "ok"
    // step stays in the script.
    config().max_rounds = 1;  // the failed round still counts
    script({AgentError{AgentError::Kind::UnsupportedImageInput, "no images"}, says("ok")});
    EXPECT_EQ(turn("again"), RunOutcome(StopReason::MaxTurnRequests));
    config().max_rounds = 0;
    // This appends a second "ok"; the next turn consumes the one left over from above.
    script({says("ok")});
    EXPECT_EQ(turn("more"), RunOutcome(StopReason::EndTurn));
    // request(1) is the retry, made in the second turn; its tool result at index 2 is now an error
    // holding only the removal note.
    const auto second = request(1);
    const auto& t = std::get<ToolMessage>(second[2]);
    EXPECT_TRUE(t.is_error);
    EXPECT_EQ(t.content, (std::vector<ContentPart>{TextPart{std::string(kImageRemovedNote)}}));
}

TEST_F(TurnTest, ContextOverflowForcesShrinkingHandoffs) {
    const AgentError overflow{AgentError::Kind::LlmContextExceeded, "too long"};
    {
        // Every summary fails: 50000, 25000, 12500, then the provider's error.
        CaptureSink sink;
        // One model request overflows. Each forced handoff halves its byte budget from 100000, and
        // every summary fails on the empty summary script, so the handoff is attempted three times
        // before the provider's error is returned.
        script({overflow});
        EXPECT_EQ(turn(std::string(100000, 'a')), RunOutcome(std::unexpected(overflow)));
        for (const char* budget : {"50000", "25000", "12500"})
            EXPECT_EQ(sink.find("zorv_agent::handoff", std::string("forced handoff at ") + budget + " bytes did not run; shrinking further").size(), 1u);
        EXPECT_EQ(sink.find("zorv_agent::handoff", "context recovery budget spent (3 attempts this turn); surfacing provider error").size(), 1u);
        // summaries_ counts across blocks; the next block expects it to stay at 3.
        EXPECT_EQ(summaries_.size(), 3u);
    }
    {
        CaptureSink sink;
        ctx_.conversation = Conversation{};
        script({overflow});
        // An 8000-byte history would halve to 4000 bytes, below the 4096 floor, so no summary is
        // attempted and the error surfaces at once.
        EXPECT_EQ(turn(std::string(8000, 'a')), RunOutcome(std::unexpected(overflow)));
        EXPECT_EQ(sink.find("zorv_agent::handoff", "context recovery would shrink the handoff prompt to 4000 bytes, below the 4096-byte floor (history 8000 bytes); surfacing provider error").size(), 1u);
        EXPECT_EQ(summaries_.size(), 3u);
    }
    {
        // Done handoffs give the round back: three of them, then a fourth overflow surfaces.
        ctx_.conversation = Conversation{};
        // With only one round allowed, the turn survives three overflows only because each
        // successful handoff gives its round back.
        config().max_rounds = 1;
        summary_script_ = {std::string("s1"), std::string("s2"), std::string("s3")};
        script({overflow, overflow, overflow, overflow});
        EXPECT_EQ(turn(std::string(100000, 'a')), RunOutcome(std::unexpected(overflow)));
        EXPECT_EQ(ctx_.conversation.handoff_count, 3u);
        // Restores the round limit used by later tests on this fixture.
        config().max_rounds = 0;
    }
}

// ---- end of turn ----

TEST_F(TurnTest, ReplyReminderAtMostTwiceAndCappedByRejections) {
    struct Case {
        std::uint32_t max_rejections;
        std::size_t requests;
    };
    // With 3 rejections allowed the reminder is sent twice (three requests), with 1 it is sent
    // once, and with 0 the first answer stands.
    for (const Case c : {Case{3, 3}, Case{1, 2}, Case{0, 1}}) {
        SCOPED_TRACE(c.max_rejections);
        // The reminder only runs when a reply is required.
        config().require_reply = true;
        config().stop_max_rejections = c.max_rejections;
        ctx_.conversation = Conversation{};
        const std::size_t before = request_count();
        script({says("a"), says("b"), says("c")});
        EXPECT_EQ(turn("go"), RunOutcome(StopReason::EndTurn));
        EXPECT_EQ(request_count() - before, c.requests);
        // With a single request there is no reminder to inspect.
        if (c.requests < 2) continue;
        const auto second = request(before + 1);
        // The reminder appears after the first answer as a synthetic Stop hook call at index 2,
        // with its result at index 3.
        const auto& call = std::get<AssistantMessage>(second[2]).tool_calls.at(0);
        EXPECT_EQ(call.name, "zorv-agent___Stop");
        EXPECT_TRUE(call.id.starts_with("zorv_hook__Stop_zorv-agent_"));
        const auto& result = std::get<ToolMessage>(second[3]);
        // The hook result is the serialized JSON object of hook, server and reminder text,
        // compared byte for byte.
        EXPECT_EQ(std::get<TextPart>(result.content.at(0)).text,
                  json::serialize(json::object{{"hook", "_Stop"}, {"server", "zorv-agent"}, {"text", kReplyReminder}}));
    }
}

// ---- steering ----

TEST_F(TurnTest, SteerMessagesJoinBeforeTheNextRequest) {
    CaptureSink sink;
    // Sends through the session's sender the way the dispatcher does; returns false when the
    // session has no sender or the queue refuses the message.
    auto steer = [&](std::vector<ContentBlock> blocks) {
        std::lock_guard lock(state_->store.mutex);
        auto& s = state_->store.sessions.at("s");
        return s.steering && s.steering->try_send(std::move(blocks));
    };
    // Three steers are queued before the turn. The first is kept verbatim, including its spaces.
    // The whitespace-only one is dropped as empty, and the unsupported block is dropped with its
    // rendering error logged.
    ASSERT_TRUE(steer({text_block(" hi ")}));
    ASSERT_TRUE(steer({text_block("   ")}));
    ASSERT_TRUE(steer({ContentBlock{ContentBlock::Kind::Unsupported, "", ""}}));
    // A steer accepted while the last request runs is answered by one more round.
    on_request_ = [&](std::size_t n) {
        // Steers during the first request, so the turn must run a second round to answer it.
        if (n == 1) steer({text_block("late")});
    };
    script({says("first"), says("second")});
    EXPECT_EQ(turn("go"), RunOutcome(StopReason::EndTurn));
    ASSERT_EQ(request_count(), 2u);
    auto first = request(0);
    // Only the prompt and the one valid steer reach the first request.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(std::get<UserMessage>(first[1]).text, " hi ");
    EXPECT_EQ(last_user(request(1))->text, "late");
    EXPECT_EQ(sink.find("zorv_agent::agent", "dropping empty steer message").size(), 1u);
    EXPECT_EQ(sink.find("zorv_agent::agent",
                        "dropping unrenderable steer message: invalid params: prompt: unsupported content block (only "
                        "text and resource_link are advertised)")
                  .size(),
              1u);
    // Closed: the next steer is refused, not lost.
    EXPECT_FALSE(steer({text_block("after")}));
}

// Prompts, steers and cancels through the dispatcher into the real turn loop, on the fixture's
// session "s". A run can be held at its start (before the turn loop) or by a gated model step.
class SteerRule : public TurnTest {
protected:
    // tx_ shares the fixture's outbound sender, so replies from dispatched requests land in out_.
    // The run_turn hook can hold a run on gate_ before the real turn loop begins.
    SteerRule() {
        tx_ = ctx_.outbound;
        state_->hooks.run_turn = [this](std::vector<ContentBlock> prompt, TurnContext& ctx) -> asio::awaitable<RunOutcome> {
            if (hold_start_) co_await gate_.second.recv();
            co_return co_await run_turn(std::move(prompt), ctx);
        };
    }

    // Every request targets session "s". The dispatch runs to completion here; answers are read
    // later through answer_to.
    void dispatch(std::string method, int id, json::object params) {
        params["sessionId"] = "s";
        run(dispatch_request(std::move(method), json::value(id), json::value(std::move(params)), state_, tx_));
    }
    // The answer to request `id`; every message read on the way is kept in `seen_`.
    json::value answer_to(int id) {
        // An earlier wait may already have drained this answer into seen_, so that is checked
        // before polling.
        for (const auto& m : seen_)
            if (m.as_object().contains("id") && m.at("id") == id) return m;
        json::value found;
        EXPECT_TRUE(zorv::testing::eventually([&] {
            while (auto m = out_.try_recv()) {
                seen_.push_back(std::move(*m));
                const auto& o = seen_.back().as_object();
                if (o.contains("id") && o.at("id") == id) found = seen_.back();
            }
            return !found.is_null();
        })) << "no answer to request " << id;
        return found;
    }
    // Waits until the prompt has registered a run on the session and returns its id.
    std::string active_run() {
        std::string id;
        EXPECT_TRUE(zorv::testing::eventually([&] {
            std::lock_guard lock(state_->store.mutex);
            const auto& run = state_->store.sessions.at("s").active_run_id;
            if (run) id = *run;
            return run.has_value();
        }));
        return id;
    }
    // Reads the session's stored conversation, not ctx_, because dispatched runs use their own
    // turn context.
    bool history_has(const std::string& text) {
        std::lock_guard lock(state_->store.mutex);
        const auto& h = state_->store.sessions.at("s").conversation.history;
        return std::ranges::any_of(h, [&](const ChatMessage& m) {
            const auto* u = std::get_if<UserMessage>(&m);
            return u && u->text == text;
        });
    }

    OutboundSender tx_;
    std::vector<json::value> seen_;
    // Read by the run_turn hook: when true, the run waits for one gate_ value before the turn
    // loop.
    bool hold_start_ = false;
};

// A prompt array holding a single text block, as sent by a client.
json::array text_prompt(std::string text) { return json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}; }

TEST_F(SteerRule, OnlyARunThatEndsItsTurnAnswersAnAcceptedSteer) {
    // No token recoveries, so the max-tokens case ends on its first response instead of retrying.
    config().max_token_recoveries = 0;
    enum class End { Release, Cancel };
    struct Case {
        const char* name;
        std::optional<Step> held;  // none: held before the turn loop starts
        json::array prompt;
        End end;
        const char* answer;  // the stop reason, or the error's text
        bool answered;
    };
    const Case cases[] = {
        {"the turn ends", Gated{says("first")}, text_prompt("go"), End::Release, "end_turn", true},
        {"cancelled", Hang{}, text_prompt("go"), End::Cancel, "cancelled", false},
        {"an error", Gated{AgentError::llm("provider down")}, text_prompt("go"), End::Release, "llm: provider down", false},
        {"max tokens", Gated{says("cut", LlmStopReason::MaxTokens)}, text_prompt("go"), End::Release, "max_tokens", false},
        {"a refusal", Gated{says("no", LlmStopReason::Refusal)}, text_prompt("go"), End::Release, "refusal", false},
        {"a refused prompt", std::nullopt, json::array{json::object{{"type", "image"}, {"data", ""}, {"mimeType", "image/png"}}},
         End::Release, "invalid params: prompt: unsupported content block (only text and resource_link are advertised)", false},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSink sink;
        const std::string steer_text = std::string("steer: ") + c.name;
        // Cases without a held step are held before the loop, which is where the refused prompt is
        // rejected once released.
        hold_start_ = !c.held;
        // The held step answers the first request; "second" is only used if the steer gets its own
        // round.
        if (c.held) script({*c.held, says("second")});
        const std::size_t requests_before = request_count();

        const int prompt_id = ++id;
        dispatch("session/prompt", prompt_id, json::object{{"prompt", c.prompt}});
        const std::string run_id = active_run();
        // Waiting for the first request to be in flight makes the steer arrive during it.
        if (c.held) {
            ASSERT_TRUE(zorv::testing::eventually([&] { return request_count() == requests_before + 1; }));
        }
        const int steer_id = ++id;
        dispatch("_wenlo/unstable/session/steer", steer_id, json::object{{"expectedRunId", run_id}, {"prompt", text_prompt(steer_text)}});
        ASSERT_EQ(answer_to(steer_id).at("result").at("runId"), json::value(run_id)) << "the steer is accepted";
        // One gate_ value releases either the held start or the Gated step, whichever this case
        // waits on.
        if (c.end == End::Cancel)
            dispatch("session/cancel", ++id, {});
        else
            gate_.first.try_send(1);

        const json::value answer = answer_to(prompt_id);
        const auto& o = answer.as_object();
        // A run that stops returns result.stopReason; one that fails returns error.message. Both
        // are compared to the same expected text.
        EXPECT_EQ(o.contains("result") ? o.at("result").at("stopReason") : o.at("error").at("message"), json::value(c.answer));
        EXPECT_EQ(history_has(steer_text), c.answered);
        // The count field is 1 because exactly one steer was accepted.
        const auto warnings = sink.find("zorv_agent::agent", "run ended before answering 1 steered message(s); the client sends them again");
        if (c.answered) {
            EXPECT_EQ(request_count(), requests_before + 2) << "the steer takes one more pass";
            EXPECT_EQ(last_user(request(requests_before + 1))->text, steer_text);
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
            EXPECT_EQ(warnings[0].field("session_id"), "s");
            EXPECT_EQ(warnings[0].field("run_id"), run_id);
            EXPECT_EQ(warnings[0].field("count"), "1");
        }
        // The run's queue is closed: a steer now is refused and stays with the client.
        const int late_id = ++id;
        dispatch("_wenlo/unstable/session/steer", late_id, json::object{{"expectedRunId", run_id}, {"prompt", text_prompt("late")}});
        EXPECT_EQ(answer_to(late_id).at("error").at("message"), "steer: no active run to steer");
        // Clears the unused "second" step, so the next case's script starts with its own held
        // step.
        std::lock_guard lock(mutex_);
        script_.clear();
    }
}

// ---- cancellation and keepalive ----

TEST_F(TurnTest, CancelDuringRequestAndKeepaliveTiming) {
    // The request hangs, so only keepalives and cancellation can happen while it is open.
    script({Hang{}});
    auto h = start_turn("go");
    ASSERT_TRUE(zorv::testing::eventually([&] { return request_count() == 1; }));
    // Waiting for the timer to be armed makes sure the advance below is seen by it.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(29s);
    // Real time passes here so that an early keepalive at 29 seconds would have a chance to show
    // up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(out_.size(), 0u);
    clock_.advance(1s);
    ASSERT_TRUE(zorv::testing::eventually([&] { return out_.size() == 1; }));
    // The timer re-arms after each keepalive, so the second one comes 30 seconds after the first.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(30s);
    ASSERT_TRUE(zorv::testing::eventually([&] { return out_.size() == 2; }));
    for (const auto& m : sent()) EXPECT_EQ(m, json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"keepalive"}}})"));
    cancel_->send(true);
    // Cancelling ends the hanging request's turn with Cancelled.
    EXPECT_EQ(finish(h), RunOutcome(StopReason::Cancelled));
    // Cancelled before the turn: the loop head ends it without a request.
    EXPECT_EQ(turn("again"), RunOutcome(StopReason::Cancelled));
    EXPECT_EQ(request_count(), 1u);
}

// ---- handoff ----

TEST_F(TurnTest, PreflightHandoffReplacesHistory) {
    config().max_context_tokens = 1000;  // threshold 900
    // The 950-byte assistant message puts the history over the 900-token threshold before the
    // first request, so the handoff runs first.
    history() = {UserMessage{"old"}, AssistantMessage{std::string(950, 'x'), {}, std::nullopt}};
    summary_script_ = {std::string("SUMMARY")};
    script({says("ok")});
    EXPECT_EQ(turn("latest"), RunOutcome(StopReason::EndTurn));
    ASSERT_EQ(summaries_.size(), 1u);
    // Pins the length of the handoff instructions passed to the summary hook.
    EXPECT_EQ(summaries_[0].first.size(), 337u);
    EXPECT_TRUE(summaries_[0].second.starts_with("[Internal handoff #1 \u2014 context reset]\n\n# Original Task\nlatest"));
    const auto first = request(0);
    // The first request holds only the summary and the new prompt; "old" and the long answer are
    // gone.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(std::get<UserMessage>(first[0]).text, "[Context Handoff]\nSUMMARY");
    EXPECT_EQ(std::get<UserMessage>(first[1]).text, "latest");
    EXPECT_EQ(ctx_.conversation.handoff_count, 1u);
}

// A handoff or a truncation in the middle of a turn keeps every user text of that turn: its prompt
// and the messages steered into it may still wait for their answers.
TEST_F(TurnTest, NeitherHandoffNorTruncationDropsTheRunningTurnsMessages) {
    // Same steer path as above, but for a single text block.
    auto steer = [&](std::string text) {
        std::lock_guard lock(state_->store.mutex);
        auto& s = state_->store.sessions.at("s");
        return s.steering && s.steering->try_send(std::vector<ContentBlock>{text_block(std::move(text))});
    };
    // Collects user texts in order, which is what both blocks below compare.
    auto users = [](const std::vector<ChatMessage>& h) {
        std::vector<std::string> out;
        for (const auto& m : h)
            if (const auto* u = std::get_if<UserMessage>(&m)) out.push_back(u->text);
        return out;
    };
    const std::string big(950, 'x');
    {
        CaptureSink sink;
        config().max_context_tokens = 1000;
        history() = {UserMessage{"old"}, AssistantMessage{big, {}, std::nullopt}};
        summary_script_ = {std::string("SUMMARY")};
        // Queued before the turn, so it joins the same turn as "question one" and must survive the
        // handoff.
        ASSERT_TRUE(steer("question two"));
        script({says("ok")});
        EXPECT_EQ(turn("question one"), RunOutcome(StopReason::EndTurn));
        EXPECT_EQ(users(request(0)), (std::vector<std::string>{"[Context Handoff]\nSUMMARY", "question one", "question two"}));
        EXPECT_EQ(sink.find("zorv_agent::handoff", "handoff keeps the running turn's 2 user messages after the summary").size(), 1u);
    }
    {
        // The first round's answer grows the history past the budget; the second round truncates.
        config().max_context_tokens = 1000000;
        config().max_handoffs = 0;
        config().max_history_bytes = 100;
        history() = {UserMessage{"old"}, AssistantMessage{big, {}, std::nullopt}};
        // The earlier turn closed the session's steer queue, so a fresh channel replaces both
        // ends.
        auto [steer_tx, steer_rx] = SteerChannel::unbounded();  // the first turn closed its queue
        {
            std::lock_guard lock(state_->store.mutex);
            state_->store.sessions.at("s").steering = std::move(steer_tx);
        }
        ctx_.steering = std::move(steer_rx);
        const std::size_t before = request_count();
        on_request_ = [&](std::size_t n) {
            // Steers during the second request, forcing a third round whose history is checked
            // below.
            if (n == before + 2) steer("question four");
        };
        ASSERT_TRUE(steer("question three"));
        LlmResponse first = calls(1);
        // The long text plus one call makes the history grow past the byte limit after round one.
        first.text = big;
        script({first, says("ok"), says("done")});
        EXPECT_EQ(turn("question"), RunOutcome(StopReason::EndTurn));
        ASSERT_EQ(request_count(), before + 3);
        // Truncation drops "old" but keeps the prompt and both steers of the running turn.
        EXPECT_EQ(users(request(before + 2)), (std::vector<std::string>{"question", "question three", "question four"}));
        // Cleared because the hook captures locals of this test.
        on_request_ = nullptr;
    }
}

// After a turn's first handoff, one that would keep more than the threshold only erases the turn's
// calls, round after round, and the model redoes them.
TEST_F(TurnTest, AHandoffThatCannotShrinkTheHistoryRunsOncePerTurn) {
    CaptureSink sink;
    config().max_context_tokens = 1000;  // threshold 900
    summary_script_ = {std::string("SUMMARY"), std::string("SUMMARY"), std::string("SUMMARY")};
    script({calls(1), calls(1), says("done")});
    // The prompt alone is over the 900 threshold, so any handoff has to keep more than the
    // threshold.
    const std::string prompt(950, 'q');
    EXPECT_EQ(turn(prompt), RunOutcome(StopReason::EndTurn));
    // Only the first handoff calls the summary; the other two scripted summaries go unused.
    EXPECT_EQ(summaries_.size(), 1u);
    ASSERT_EQ(request_count(), 3u);
    const auto last = request(2);
    ASSERT_EQ(last.size(), 6u);
    EXPECT_EQ(std::get<UserMessage>(last[0]).text, "[Context Handoff]\nSUMMARY");
    EXPECT_EQ(std::get<UserMessage>(last[1]).text, prompt);
    EXPECT_TRUE(std::holds_alternative<AssistantMessage>(last[2]));
    EXPECT_TRUE(std::holds_alternative<ToolMessage>(last[3]));
    auto warn = sink.find("zorv_agent::handoff",
                          "handoff skipped: what it keeps of the running turn is over the threshold; truncating");
    // One skip warning for each of the two later rounds; kept_tokens reports the 950-token prompt
    // against the threshold.
    ASSERT_EQ(warn.size(), 2u);
    EXPECT_EQ(warn[0].field("kept_tokens"), "950");
    EXPECT_EQ(warn[0].field("threshold_tokens"), "900");
    EXPECT_EQ(ctx_.conversation.handoff_count, 1u);
}

TEST_F(TurnTest, HandoffFailuresAndCap) {
    config().max_context_tokens = 1000;
    const std::vector<ChatMessage> start{UserMessage{"old"}, AssistantMessage{std::string(950, 'x'), {}, std::nullopt}};
    {
        // A blank summary fails the handoff: the history stays (truncation runs instead).
        CaptureSink sink;
        // Whitespace-only summary text counts as empty, so the handoff fails and the history is
        // not replaced.
        history() = start;
        summary_script_ = {std::string(" \n ")};
        script({says("ok")});
        EXPECT_EQ(turn("n"), RunOutcome(StopReason::EndTurn));
        // The request still carries "old", the long answer and the prompt "n".
        EXPECT_EQ(request(0).size(), 3u);
        EXPECT_EQ(sink.find("zorv_agent::handoff", "handoff returned empty summary; truncating").size(), 1u);
    }
    {
        // Cancelled during the summary: the history is exactly as it was.
        history() = start;
        summary_script_ = {Hang{}};
        auto h = start_turn("n");
        // summaries_ counts across blocks, so 2 means this block's summary has started and is
        // hanging.
        ASSERT_TRUE(zorv::testing::eventually([&] {
            std::lock_guard lock(mutex_);
            return summaries_.size() == 2;
        }));
        cancel_->send(true);
        EXPECT_EQ(finish(h), RunOutcome(StopReason::Cancelled));
        auto expected = start;
        expected.push_back(UserMessage{"n"});
        // The prompt was recorded, but nothing was removed or summarised.
        EXPECT_EQ(history(), expected);
        // Clears the flag so the next block's turn is not cancelled at the loop head.
        cancel_->send(false);
        ctx_.cancel->get();
    }
    {
        CaptureSink sink;
        // With no handoffs allowed, the preflight check goes straight to truncation and logs why.
        config().max_handoffs = 0;
        history() = start;
        script({says("ok")});
        EXPECT_EQ(turn("n"), RunOutcome(StopReason::EndTurn));
        auto warn = sink.find("zorv_agent::handoff", "handoff cap reached; using truncation");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("reason"), "preflight");
        EXPECT_EQ(warn[0].field("threshold_tokens"), "900");
    }
}

// ---- the llm span ----

TEST_F(TurnTest, ModelRequestRecordsCarryTheSession) {
    CaptureSink sink;
    // Replaces the scripted model with one that logs, yields for 1 ms of real time, and logs
    // again. This checks that the session field survives a suspension inside the request.
    state_->hooks.call_model = [](TurnContext&, const std::vector<ChatMessage>&,
                                  const std::vector<ToolDefinition>&) -> asio::awaitable<std::expected<LlmResponse, AgentError>> {
        detail::log_record(detail::Level::Info, "zorv_agent::llm", "inside the request");
        co_await platform::sleep_for(platform::system_clock(), 1ms);
        detail::log_record(detail::Level::Info, "zorv_agent::llm", "after a wait");
        // 65 calls make the cap warning fire after the request, outside the llm span.
        co_return calls(65);
    };
    // Another task logging meanwhile on the same runtime never carries the field.
    auto other = platform::spawn(ex(), []() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            detail::log_record(detail::Level::Info, "other", "elsewhere");
            co_await platform::sleep_for(platform::system_clock(), 1ms);
        }
    });
    // One round, so the 64 kept calls run and no second request is made.
    config().max_rounds = 1;
    EXPECT_EQ(turn("go"), RunOutcome(StopReason::MaxTurnRequests));
    run(other.join());
    for (const char* message : {"inside the request", "after a wait"}) {
        auto r = sink.find("zorv_agent::llm", message);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].field("session_id"), "s");
    }
    for (const auto& r : sink.find("other", "elsewhere")) EXPECT_FALSE(r.field("session_id"));
    auto capped = sink.find("zorv_agent::agent", "capping tool_calls 65 -> 64");
    ASSERT_EQ(capped.size(), 1u);
    // The cap warning comes after the request returns, so it carries no session_id.
    EXPECT_FALSE(capped[0].field("session_id"));
}

}  // namespace
}  // namespace zorv::agent
