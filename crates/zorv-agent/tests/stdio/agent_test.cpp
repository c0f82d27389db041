// In-process pieces of the agent: framing, the outbound queue, runs and their cancel flag, the
// combined system prompt and the entry's small helpers.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/permission.hpp>
#include <zorv/agent/stdio/stdio.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>

#include <atomic>
#include <future>
#include <regex>

#include <boost/json.hpp>

namespace zorv::agent {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

// ---- framing ----

TEST(ParseFrame, KeepsTheLastOfRepeatedKeysAndNamesThePosition) {
    // Of two values under the same key, parse_frame keeps the later one, so this frame reads as a
    // = 2.
    auto v = parse_frame(R"({"a":1,"a":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("a"), 2);
    // A key with no value fails to parse; the error carries the "jsonrpc: parse: " prefix and a
    // column, which the next two checks require.
    auto bad = parse_frame(R"({"a":})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("jsonrpc: parse: ")) << bad.error();
    EXPECT_NE(bad.error().find("column"), std::string::npos) << bad.error();
    // Two top-level values in one frame are refused, so a frame must hold exactly one JSON value.
    EXPECT_FALSE(parse_frame("{} {}"));
}

TEST(ParseFrame, ANumberIdIsWrittenBackWithItsOwnText) {
    struct Case {
        std::string_view frame;
        // The exact text the reply must carry for this id: a number id comes back as written, e.g.
        // 1e2 stays "1e2" rather than becoming 100.
        std::string_view id;  // as the answer writes it
    };
    const Case cases[] = {
        {R"({"id":1e2,"x":1})", "1e2"},
        {R"({"\u0069d":-0})", "-0"},
        {R"({"id":1,"id":1.50})", "1.50"},  // the last of repeated names, as the value
        {R"({"id":12})", "12"},
        {R"({"id":"1e2"})", R"("1e2")"},
        {R"({"id":{"n":1E2}})", R"({"n":100.0})"},  // only a number id keeps its text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        auto v = parse_frame(c.frame);
        ASSERT_TRUE(v) << v.error();
        // The keys are serialized sorted, so the expected text has a fixed order of id, jsonrpc,
        // result whatever order the response was built in.
        EXPECT_EQ(serialize_sorted(build_result_response(v->at("id"), nullptr)),
                  R"({"id":)" + std::string(c.id) + R"(,"jsonrpc":"2.0","result":null})");
    }
}

// ---- state, runs and the outbound queue ----

struct Harness {
    // One request thread, so a handler that blocks it holds up every other coroutine in these
    // tests.
    platform::Runtime rt{1};
    std::shared_ptr<AgentState> state = std::make_shared<AgentState>();
    OutboundSender tx;
    OutboundReceiver rx;

    explicit Harness(RunTurn run) {
        // The bounded queue: OutboundQueue.SixtyFifthSendWaitsForTheWriter shows that 64 messages
        // fit before a send must wait.
        auto [t, r] = OutboundChannel::bounded(kOutboundCapacity);
        tx = std::move(t);
        rx = std::move(r);
        state->config.model = "m";
        state->hooks.run_turn = std::move(run);
        state->executor = rt.executor();
        state->permissions = create_permission_broker(1, std::chrono::seconds(1));
    }
    std::string add_session() {
        Session s;
        s.id = "ses_test";
        // Each session gets an unraised cancel flag; .first is the flag itself, which
        // FinishServingRaisesEveryCancelFlag later subscribes to.
        s.cancel.emplace(CancelFlag::make(false).first);
        std::lock_guard lock(state->store.mutex);
        state->store.sessions.emplace(s.id, std::move(s));
        return "ses_test";
    }
    std::string next() {
        auto m = rx.recv_blocking();
        // A closed channel yields "<closed>" instead of an empty optional, so a missing message
        // fails an equality check readably.
        return m ? serialize_sorted(*m) : "<closed>";
    }
};

TEST(PromptRun, CancelHandledBeforeTheRunOpensStillCancelsIt) {
    Harness h([](std::vector<ContentBlock>, TurnContext& ctx) -> asio::awaitable<RunOutcome> {
        // The run reports "cancelled" only if it finds the flag raised, so the reply's stopReason
        // shows whether the earlier cancel reached it.
        co_return ctx.cancelled() ? StopReason::Cancelled : StopReason::EndTurn;
    });
    h.add_session();
    const json::value params = json::parse(R"({"sessionId":"ses_test","prompt":[{"type":"text","text":"x"}]})");
    // The dispatcher has counted the prompt as pending when the cancel is handled; its task opens
    // the run only afterwards.
    {
        std::lock_guard lock(h.state->store.mutex);
        // Counts the prompt as pending by hand, as the dispatcher does, so cancel_session meets a
        // session with a prompt on its way but no open run.
        ++h.state->store.sessions.at("ses_test").prompts_pending;
    }
    h.rt.block_on(cancel_session(json::parse(R"({"sessionId":"ses_test"})"), *h.state));
    h.rt.block_on(handle_session_prompt(h.state, h.tx, json::value(1), params, true));
    // Each run first announces itself with a message carrying activeRunId; the prompt's reply
    // follows.
    EXPECT_NE(h.next().find("activeRunId"), std::string::npos);
    EXPECT_EQ(h.next(), R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})");

    // The recorded cancel does not outlive that prompt; the dispatcher path counts and clears it.
    h.rt.block_on([&]() -> asio::awaitable<void> {
        // Through the dispatcher the prompt is counted and then settled, so after it ends
        // prompts_pending is back to 0 and no cancel is left recorded.
        co_await dispatch_request("session/prompt", json::value(2), params, h.state, h.tx);
    });
    EXPECT_NE(h.next().find("activeRunId"), std::string::npos);
    EXPECT_EQ(h.next(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
    std::lock_guard lock(h.state->store.mutex);
    EXPECT_EQ(h.state->store.sessions.at("ses_test").prompts_pending, 0u);
    EXPECT_FALSE(h.state->store.sessions.at("ses_test").cancel_pending);
}

TEST(PromptRun, FailedRunStillStoresItsStateBack) {
    Harness h([](std::vector<ContentBlock>, TurnContext& ctx) -> asio::awaitable<RunOutcome> {
        // The run changes its conversation and usage and then fails; the checks below show these
        // changes survive the failure.
        ctx.conversation.history.push_back(UserMessage{"hi"});
        ctx.conversation.first_prompt_text = "hi";
        ctx.conversation.handoff_count = 2;
        ctx.run_usage.output = UsageCount::known(4);
        co_return std::unexpected(AgentError{AgentError::Kind::LlmContextExceeded, "too big"});
    });
    h.add_session();
    h.rt.block_on(handle_session_prompt(h.state, h.tx, json::value(3),
                                        json::parse(R"({"sessionId":"ses_test","prompt":[]})"), false));
    EXPECT_NE(h.next().find("activeRunId"), std::string::npos);
    // The usage message with the run's 4 output tokens goes out before the error reply.
    EXPECT_NE(h.next().find(R"("accumulatedOutputTokens":4)"), std::string::npos);
    // LlmContextExceeded becomes code -32000 with its message prefixed "llm context exceeded: ".
    EXPECT_EQ(h.next(), R"({"error":{"code":-32000,"message":"llm context exceeded: too big"},"id":3,"jsonrpc":"2.0"})");
    std::lock_guard lock(h.state->store.mutex);
    const Session& s = h.state->store.sessions.at("ses_test");
    // Even after a failed run, the in-flight mark, run id and steering are all cleared.
    EXPECT_FALSE(s.run_in_flight);
    EXPECT_FALSE(s.active_run_id);
    EXPECT_FALSE(s.steering);
    EXPECT_EQ(s.conversation.history.size(), 1u);
    EXPECT_EQ(s.conversation.first_prompt_text, "hi");
    EXPECT_EQ(s.conversation.handoff_count, 2u);
    EXPECT_EQ(s.usage.output.value(), 4u);
}

TEST(PromptRun, FinishServingRaisesEveryCancelFlagAndEndsEveryPermissionExchange) {
    // No run hook is needed: nothing here starts a run.
    Harness h(nullptr);
    h.add_session();
    auto rx = [&] {
        std::lock_guard lock(h.state->store.mutex);
        return h.state->store.sessions.at("ses_test").cancel->subscribe();
    }();
    // Registered before finish_serving, so this exchange is already waiting when serving ends.
    auto waiting = register_pending_permission(h.state->permissions);
    finish_serving(*h.state);
    EXPECT_TRUE(rx.get());
    // No answer can come any more: the exchange ends without one instead of waiting out its time.
    EXPECT_EQ(h.rt.block_on(waiting.answer()), std::nullopt);
    // An exchange registered after finish_serving also ends at once with no answer.
    EXPECT_EQ(h.rt.block_on(register_pending_permission(h.state->permissions).answer()), std::nullopt);
}

TEST(OutboundQueue, SendAfterTheWriterEndedIsDropped) {
    platform::Runtime rt{1};
    auto [tx, rx] = OutboundChannel::bounded(kOutboundCapacity);
    { auto gone = std::move(rx); }
    rt.block_on([&]() -> asio::awaitable<void> {
        // 100 sends exceed the 64 places, so finishing this loop shows sends with no receiver are
        // dropped instead of waiting.
        for (int i = 0; i < 100; ++i) co_await send_outbound_message(tx, json::value(i));
    });
    SUCCEED();
}

TEST(OutboundQueue, SixtyFifthSendWaitsForTheWriter) {
    platform::Runtime rt{2};
    auto [tx, rx] = OutboundChannel::bounded(kOutboundCapacity);
    rt.block_on([&]() -> asio::awaitable<void> {
        // Fills all 64 places while no one reads.
        for (int i = 0; i < 64; ++i) co_await send_outbound_message(tx, json::value(i));
    });
    auto ex = rt.executor();
    auto blocked = platform::spawn(ex, send_outbound_message(tx, json::value(64)));
    const bool waited = rt.block_on([&]() -> asio::awaitable<bool> {
        // Races the 65th send against a 100 ms deadline; index 1 means the deadline won, so the
        // send was still waiting.
        auto r = co_await platform::select(blocked.join_branch(),
                                           platform::deadline_after(platform::system_clock(), std::chrono::milliseconds(100)));
        co_return r.index() == 1;
    });
    EXPECT_TRUE(waited);
    // Taking one message frees a place, so the waiting send can finish and the queue holds 64
    // again.
    EXPECT_EQ(rx.try_recv(), json::value(0));
    rt.block_on(blocked.join());
    EXPECT_EQ(rx.size(), 64u);
}

TEST(Ids, RandomHexIds) {
    auto a = random_hex_id();
    auto b = random_hex_id();
    ASSERT_TRUE(a && b);
    // Each id is 16 lowercase hex characters, and two calls give different ids.
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{16}")));
    EXPECT_NE(*a, *b);
}

// ---- session/new ----

TEST(SessionNew, ReadingTheWorkingTreeLeavesTheRequestThreadsFree) {
    // One request thread: work that blocks it would hold up every other request.
    Harness h(nullptr);
    std::promise<void> release;
    // Shared so the hook lambda can hold its own copy of the future and block on it.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> reading{false};
    h.state->hooks.discover_skills = [&, released](const std::string& cwd) {
        reading = true;
        // Holds session/new inside the working-tree read until the test releases it.
        released.wait();
        return std::pair<std::string, std::vector<Skill>>{"from " + cwd, {}};
    };
    const json::value new_params = json::parse(R"({"cwd":"/work","mcpServers":[]})");
    const json::value init_params = json::parse(R"({"protocolVersion":1})");
    auto request = [&](std::string method, json::value id, json::value params) {
        // Each request runs as its own task on the single request thread, with method, id and
        // params copied into the task.
        platform::spawn(h.rt.executor(), [&h, method, id, params]() -> asio::awaitable<void> {
            co_await dispatch_request(method, id, params, h.state, h.tx);
        });
    };
    auto next_within = [&](std::chrono::seconds limit) -> std::string {
        auto got = platform::select_blocking(h.rx.recv_branch(), platform::deadline_after(platform::system_clock(), limit));
        // The deadline winning, or a closed channel, both give "<nothing>".
        if (got.index() != 0 || !std::get<0>(got)) return "<nothing>";
        return serialize_sorted(*std::get<0>(got));
    };

    request("session/new", json::value(1), new_params);
    // Waits until session/new is actually blocked in the read before sending the next request.
    ASSERT_TRUE(zorv::testing::eventually([&] { return reading.load(); }, std::chrono::seconds(30)));
    request("initialize", json::value(2), init_params);
    // initialize must be answered while session/new is still held; if the read blocked the request
    // thread, nothing would arrive.
    const std::string first = next_within(std::chrono::seconds(30));
    // Released only after the first answer is taken, so session/new can only finish after
    // initialize.
    release.set_value();
    EXPECT_TRUE(first.starts_with(R"({"id":2,"jsonrpc":"2.0","result":{"agentCapabilities")")) << first;
    EXPECT_TRUE(next_within(std::chrono::seconds(30)).starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"models")"));
}

// ---- combined system prompt ----

TEST(CombinedSystemPrompt, BaseAdditionsAndReplySection) {
    AgentConfig cfg;
    cfg.system_prompt = "configured";
    // No session prompt, or one of only whitespace, falls back to the configured prompt.
    EXPECT_EQ(*build_combined_system_prompt(std::nullopt, cfg, ""), "configured");
    EXPECT_EQ(*build_combined_system_prompt(" \t\n", cfg, ""), "configured");
    // A non-blank session prompt replaces the configured one and is kept untrimmed.
    EXPECT_EQ(*build_combined_system_prompt("  mine  ", cfg, ""), "  mine  ");
    // Hints follow the prompt after one blank line.
    EXPECT_EQ(*build_combined_system_prompt("mine", cfg, "hints"), "mine\n\nhints");
    EXPECT_EQ(kReplyDeliverySection.size(), 586u);
    cfg.require_reply = true;
    // With require_reply, the 586-byte section plus 2 separator bytes are added: "mine" gives 4 +
    // 588 bytes.
    EXPECT_EQ(build_combined_system_prompt("mine", cfg, "")->size(), 4u + 588u);
    // 523700 + 588 = 524288 bytes, exactly 512KB, is allowed; one byte more gives 524289 and the
    // error names that size.
    EXPECT_EQ(build_combined_system_prompt(std::string(523700, 'a'), cfg, "")->size(), 524288u);
    EXPECT_EQ(build_combined_system_prompt(std::string(523701, 'a'), cfg, "").error(),
              "session/new: combined system prompt exceeds 512KB limit (524289 bytes)");
}

TEST(Permissions, IdsAndOutcomes) {
    EXPECT_EQ(parse_permission_id(json::value("perm-12")), 12u);
    // Ids must be "perm-" followed by plain decimal digits: no leading zero, sign, suffix, empty
    // number or other case.
    for (const char* bad : {"perm-012", "perm-", "perm--1", "perm-+1", "Perm-1", "perm-1x"})
        EXPECT_EQ(parse_permission_id(json::value(bad)), std::nullopt) << bad;
    // A JSON number is not a permission id, even one with the right value.
    EXPECT_EQ(parse_permission_id(json::value(12)), std::nullopt);
    // Only a "selected" outcome with "allow_once" approves; extra fields are ignored, and
    // rejection, cancellation and null all deny.
    EXPECT_TRUE(parse_permission_outcome(json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow_once","x":1}})")));
    EXPECT_FALSE(parse_permission_outcome(json::parse(R"({"outcome":{"outcome":"selected","optionId":"reject_once"}})")));
    EXPECT_FALSE(parse_permission_outcome(json::parse(R"({"outcome":{"outcome":"cancelled"}})")));
    EXPECT_FALSE(parse_permission_outcome(nullptr));

    auto broker = create_permission_broker(0, std::chrono::seconds(1));
    // A limit of 0 pending exchanges is raised to 1.
    EXPECT_EQ(broker->table.max_pending(), 1u);
    {
        auto pending = register_pending_permission(broker);
        EXPECT_EQ(pending.id_text(), "perm-0");
        route_client_response(*broker, json::value("perm-0"), json::value(42));
        // The first response for perm-0 answers it; the second is dropped without replacing it.
        route_client_response(*broker, json::value("perm-0"), json::value(43));  // late: dropped
        platform::Runtime rt{1};
        auto got = rt.block_on(pending.answer());
        EXPECT_EQ(got, json::value(42));
    }
    // The entry leaves the table once its pending exchange goes out of scope.
    EXPECT_EQ(broker->table.size(), 0u);
}

}  // namespace
}  // namespace zorv::agent

namespace zorv::agent {
namespace {

// ---- model resolution ----

struct Models {
    platform::Runtime rt{2};
    AgentState state;
    std::atomic<int> discoveries{0};

    // Blocks the test thread until the session's model list is resolved.
    std::expected<json::array, AgentError> resolve() { return rt.block_on(resolve_session_models(state)); }
};

TEST(ModelResolution, ConfiguredModelForPlainProviders) {
    Models m;
    m.state.config.provider = Provider::OpenRouter;
    m.state.config.model = "m";
    // A provider without a catalog lists only the configured model, with its name the same as its
    // id.
    EXPECT_EQ(json::serialize(*m.resolve()), R"([{"modelId":"m","name":"m"}])");
}

TEST(ModelResolution, ChatGptCatalogFailureKeepsTheConfiguredModel) {
    Models m;
    m.state.config.provider = Provider::OpenAiSubscription;
    m.state.config.model = "gpt-5";
    m.state.hooks.catalogs.chatgpt_models = []() -> asio::awaitable<std::expected<json::array, std::string>> {
        co_return std::unexpected(std::string("ChatGPT model catalog HTTP 503"));
    };
    platform::log::CaptureSink sink;
    // A failed catalog still resolves to the configured model, and logs exactly one warning that
    // carries the failure as its error field.
    EXPECT_EQ(json::serialize(*m.resolve()), R"([{"modelId":"gpt-5","name":"gpt-5"}])");
    auto warn = sink.find("zorv_agent", "ChatGPT catalog unavailable; retaining configured model");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"), "ChatGPT model catalog HTTP 503");
}

TEST(ModelResolution, DatabricksRejectionRefusesOnlyWithAStaticToken) {
    Models m;
    m.state.config.provider = Provider::Databricks;
    m.state.config.model = " dbrx ";
    m.state.hooks.catalogs.discover_databricks_models =
        []() -> asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>> {
        co_return std::unexpected(AgentError::llm_auth("Databricks rejected the configured credential"));
    };
    m.state.config.api_key = platform::SecretString(std::string_view("dapi"));
    auto refused = m.resolve();
    ASSERT_FALSE(refused);
    // With a static token, a rejected credential refuses the session with code -32001 rather than
    // falling back.
    EXPECT_EQ(agent_error_code(refused.error()), -32001);

    m.state.config.api_key.clear();
    platform::log::CaptureSink sink;
    // With no token the rejection falls back to the configured model, trimmed from " dbrx " to
    // "dbrx".
    EXPECT_EQ(json::serialize(*m.resolve()), R"([{"modelId":"dbrx","name":"dbrx"}])");
    auto warn = sink.find("zorv_agent", "Databricks OAuth model catalog unavailable; using filter-aware fallback");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("filter_active"), "false");

    m.state.config.databricks_model_filter = std::vector<std::string>{"db*"};
    // With a model filter set, the fallback lists no models.
    EXPECT_EQ(json::serialize(*m.resolve()), "[]");
}

TEST(ModelResolution, OneDiscoveryFillsTheCacheForConcurrentSessions) {
    Models m;
    m.state.config.provider = Provider::DatabricksV2;
    m.state.hooks.catalogs.discover_databricks_models =
        [&m]() -> asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>> {
        ++m.discoveries;
        // The 50 ms wait keeps the first discovery open while the second resolution starts.
        co_await platform::sleep_for(platform::system_clock(), std::chrono::milliseconds(50));
        co_return std::vector<CatalogModel>{{"a", "A"}, {"b", "B"}};
    };
    auto both = m.rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto one = platform::spawn(ex, [&]() -> asio::awaitable<std::string> {
            co_return json::serialize(*co_await resolve_session_models(m.state));
        });
        auto two = platform::spawn(ex, [&]() -> asio::awaitable<std::string> {
            co_return json::serialize(*co_await resolve_session_models(m.state));
        });
        std::vector<std::string> out;
        out.push_back(co_await one.join());
        out.push_back(co_await two.join());
        co_return out;
    });
    const std::string expected = R"([{"modelId":"a","name":"A"},{"modelId":"b","name":"B"}])";
    // Both sessions get the discovered list, with each entry's name taken from the catalog's
    // label.
    EXPECT_EQ(both, (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(m.discoveries.load(), 1);
    EXPECT_EQ(json::serialize(*m.resolve()), expected);
    // A later resolution is served from the cache: the counter stays at one discovery.
    EXPECT_EQ(m.discoveries.load(), 1);
}

}  // namespace
}  // namespace zorv::agent
