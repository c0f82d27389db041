// The conversation context fetch against the fake relay: the exact requests of each window, what
// comes back, the reply count of long threads, the history budget, and the retry and limits in
// real time.
#include "support/context_support.hpp"

#include <zorv/acp/context/conversation_context.hpp>
#include <zorv/acp/pool/runtime.hpp>

namespace zorv::acp::test {
namespace {

// The channel id as a string, for h tags and expected filters.
const std::string kCh = kChannelA.to_string();

class ConversationContextTest : public ContextTest {
public:
    // Defaults are a window of 12, Recent mode and no widening, with the bot's public key in the
    // last field.
    ContextFetchRequest request(ContextTarget target, std::uint32_t limit = 12,
                                ContextHistoryMode mode = ContextHistoryMode::Recent, bool widen = false) {
        return ContextFetchRequest{kChannelA, std::move(target), limit, mode, widen, {}, bot_key().public_key()};
    }
    std::optional<ConversationContext> fetch(ContextFetchRequest r) {
        return run(fetch_conversation_context(client(), std::move(r)));
    }

    // Top-level messages of the channel, one second apart from `at`.
    std::vector<nostr::Event> store_messages(int n, std::int64_t at = 1000, std::string content = "hi") {
        std::vector<nostr::Event> out;
        // Kind 9 messages tagged for the channel, each one second after the previous.
        for (int i = 0; i < n; ++i) out.push_back(make_event(9, at + i, {{"h", kCh}}, content));
        relay->add_events(out);
        return out;
    }
    nostr::Event store_root() {
        // Dated 500, before the replies at 600 and later, so the root is always the oldest event.
        auto root = make_event(9, 500, {{"h", kCh}}, "the root");
        relay->add_event(root);
        return root;
    }
    std::vector<nostr::Event> store_replies(const nostr::Event& root, int n, const nostr::SecretKey& key = user_key()) {
        std::vector<nostr::Event> out;
        for (int i = 0; i < n; ++i)
            out.push_back(make_event(9, 600 + i, {{"h", kCh}, {"e", root.id.to_hex(), "", "root"}},
                                     "reply " + std::to_string(i), key));
        relay->add_events(out);
        return out;
    }
};

TEST_F(ConversationContextTest, DirectMessageWindow) {
    // Twelve messages with a window of 12: a full window is marked truncated with a total of 13,
    // one more than it holds.
    store_messages(12);
    auto full = fetch(request(ContextTarget::dm()));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kind, ContextKind::History);
    EXPECT_TRUE(full->truncated);
    EXPECT_EQ(full->total, 13u);
    EXPECT_EQ(full->events.size(), 12u);
    EXPECT_EQ(full->events.front().content, "hi");
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 1u);
    // Direct messages ask for exactly the window, with no top_level flag.
    EXPECT_EQ(body_json(sent[0]), *json::parse(R"([{"kinds":[9,40002],"#h":[")" + kCh + R"("],"limit":12}])"));

    // With a window of 13 the 12 messages are not cut, and the total is the real count of 12.
    auto few = fetch(request(ContextTarget::dm(), 13));
    ASSERT_TRUE(few);
    EXPECT_FALSE(few->truncated);
    EXPECT_EQ(few->total, 12u);
}

TEST_F(ConversationContextTest, MainTimelineRequestsAndTopLevelOnly) {
    auto top = store_messages(3);
    auto root = top[0];
    store_replies(root, 2);
    // Requested limits: Recent asks window+1 (12→13), widened asks 2×window+1 (12→25). Small mode
    // and a widened 150 both ask 200.
    struct Case {
        std::uint32_t limit;
        ContextHistoryMode mode;
        bool widen;
        int asked;
    } cases[] = {
        {12, ContextHistoryMode::Recent, false, 13},
        {12, ContextHistoryMode::Recent, true, 25},
        {12, ContextHistoryMode::Small, false, 200},
        {150, ContextHistoryMode::Recent, true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const auto before = requests("/query").size();
        auto context = fetch(request(ContextTarget::main(), c.limit, c.mode, c.widen));
        auto sent = requests("/query");
        ASSERT_EQ(sent.size(), before + 1);
        // The raw body is compared, so the key order #h, kinds, limit, top_level is part of what
        // is pinned.
        EXPECT_EQ(sent.back().body, R"([{"#h":[")" + kCh + R"("],"kinds":[9,40002],"limit":)" + std::to_string(c.asked) +
                                        R"(,"top_level":true}])");
        ASSERT_TRUE(context);
        EXPECT_EQ(context->kind, ContextKind::History);
        EXPECT_EQ(context->events.size(), 3u);  // the thread's replies are not on the main timeline
        EXPECT_FALSE(context->truncated);
    }

    // A window of 2 over 3 messages is cut; the total names at least the window asked for.
    auto cut = fetch(request(ContextTarget::main(), 2));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->events.size(), 2u);
    // Three is the window of 2 plus one, which happens to equal the number stored.
    EXPECT_EQ(cut->total, 3u);

    // Only reactions: no context and no second request.
    relay->script_http(testing::HttpMatch{"/query", 9, std::nullopt}, 1,
                       testing::HttpScript::with_body("[" + nostr::to_json(make_event(7, 1, {{"h", kCh}}, "+")) + "]"));
    const auto before = requests("/query").size();
    EXPECT_FALSE(fetch(request(ContextTarget::main())));
    EXPECT_EQ(requests("/query").size(), before + 1);
}

TEST_F(ConversationContextTest, ThreadFiltersAndTheReplyCount) {
    auto root = store_root();
    store_replies(root, 3);
    const std::string r = root.id.to_hex();
    // Window 5 over a root and three replies: nothing is cut and the total is 4.
    auto within = fetch(request(ContextTarget::thread(r), 5));
    ASSERT_TRUE(within);
    EXPECT_EQ(within->kind, ContextKind::Thread);
    EXPECT_TRUE(within->root_included);
    EXPECT_EQ(within->events.front().content, "the root");
    EXPECT_EQ(within->total, 4u);
    EXPECT_FALSE(within->truncated);
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 1u);
    // Three filters go in one query: the root by id, the replies by e and h tags at window+1
    // (5→6), and the bot's own latest reply at limit 1.
    EXPECT_EQ(body_json(sent[0]),
              *json::parse(R"([{"ids":[")" + r + R"("]},{"kinds":[9,40002],"#e":[")" + r + R"("],"#h":[")" + kCh +
                           R"("],"limit":6},{"kinds":[9,40002],"#e":[")" + r + R"("],"#h":[")" + kCh + R"("],"authors":[")" +
                           bot_hex() + R"("],"limit":1}])"));
    EXPECT_TRUE(requests("/count").empty());  // the reply stayed within the window

    // Over the window: the count is asked for, with the replies' filter at limit 0.
    auto counted = fetch(request(ContextTarget::thread(r), 2));
    ASSERT_TRUE(counted);
    EXPECT_TRUE(counted->truncated);
    EXPECT_EQ(counted->events.size(), 3u);  // the root and the newest two
    EXPECT_EQ(counted->total, 4u);
    auto count = requests("/count");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(body_json(count[0]),
              *json::parse(R"([{"kinds":[9,40002],"#e":[")" + r + R"("],"#h":[")" + kCh + R"("],"limit":0}])"));

    // A relay counting 40 replies: 41 with the root.
    relay->script_http(testing::HttpMatch{"/count", std::nullopt, std::nullopt}, 1,
                       testing::HttpScript::with_body(R"({"count":40})"));
    // The relay's count of 40 replies plus the root gives 41.
    EXPECT_EQ(fetch(request(ContextTarget::thread(r), 2))->total, 41u);
    // Counts that are no count leave the parsed total, without a record.
    for (std::string bad : {R"({"count":-1})", R"({"count":2.5})", R"({})", R"([40])"}) {
        SCOPED_TRACE(bad);
        relay->script_http(testing::HttpMatch{"/count", std::nullopt, std::nullopt}, 1, testing::HttpScript::with_body(bad));
        EXPECT_EQ(fetch(request(ContextTarget::thread(r), 2))->total, 4u);
    }
    EXPECT_TRUE(records(kPoolTarget).empty());

    // The widened window doubles the replies asked for.
    fetch(request(ContextTarget::thread(r), 2, ContextHistoryMode::Recent, true));
    // Widening a window of 2 asks for 2×2+1 = 5 replies.
    EXPECT_EQ(body_json(requests("/query").back()).as_array().at(1).at("limit"), 5);
}

TEST_F(ConversationContextTest, NothingIsAskedForWithoutAWindowOrATarget) {
    struct Case {
        ContextTarget target;
        std::uint32_t limit;
        std::string_view warning;  // empty: none
    } cases[] = {
        {ContextTarget::none(), 12, ""},
        {ContextTarget::main(), 0, ""},
        {ContextTarget::thread(std::string(64, 'a')), 0, ""},
        {ContextTarget::thread(std::string(63, 'a')), 12, "invalid root_event_id"},
        {ContextTarget::thread(std::string(65, 'a')), 12, "invalid root_event_id"},
        {ContextTarget::thread(std::string(63, 'a') + "g"), 12, "invalid root_event_id"},
        {ContextTarget::thread(std::string(62, 'a') + "\u00e9"), 12, "invalid root_event_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.root);
        logs.clear();
        EXPECT_FALSE(fetch(request(c.target, c.limit)));
        auto warned = records(kPoolTarget);
        if (c.warning.empty()) {
            EXPECT_TRUE(warned.empty());
        } else {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].message,
                      "invalid root_event_id (expected 64 hex chars) \u2014 skipping thread context fetch");
            EXPECT_EQ(warned[0].field("channel_id"), kCh);
        }
    }
    // Across every case above, no HTTP request reaches the relay.
    EXPECT_TRUE(relay->http_requests().empty());

    // An upper-case root passes and is asked for in lower case.
    auto root = store_root();
    store_replies(root, 1);
    std::string upper = root.id.to_hex();
    // An upper-case root id is accepted, and the ids filter below carries it in lower case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto context = fetch(request(ContextTarget::thread(upper)));
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->root_included);
    EXPECT_EQ(body_json(requests("/query").back()).as_array().at(0).at("ids").at(0), root.id.to_hex().c_str());
}

TEST_F(ConversationContextTest, HistoryBudget) {
    // At 266 tokens each, Small mode keeps 30 of 40: 7,980 estimated tokens fit and 31 messages
    // would not.
    store_messages(40, 1000, std::string(1000, 'x'));  // 266 estimated tokens each
    auto kept = fetch(request(ContextTarget::main(), 12, ContextHistoryMode::Small));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->events.size(), 30u);
    EXPECT_TRUE(kept->truncated);
    EXPECT_EQ(kept->total, 40u);

    // A direct-message window is never cut to a budget.
    auto dm = fetch(request(ContextTarget::dm(), 50, ContextHistoryMode::Small));
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->events.size(), 40u);
    EXPECT_FALSE(dm->truncated);
}

TEST_F(ConversationContextTest, BudgetKeepsEverythingThatFits) {
    // Twenty such messages, about 5,320 estimated tokens, fit every mode with nothing cut.
    store_messages(20, 1000, std::string(1000, 'x'));
    for (auto mode : {ContextHistoryMode::Small, ContextHistoryMode::Medium, ContextHistoryMode::Large}) {
        auto kept = fetch(request(ContextTarget::main(), 12, mode));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->events.size(), 20u);
        EXPECT_FALSE(kept->truncated);
    }
}

// In real time: the pause before the one retry, and the limits of the query and of the count.
TEST_F(ConversationContextTest, RetryOnceHalfASecondLater) {
    // An empty direct-message window is asked for again, without a log record.
    relay->script_http(testing::HttpMatch{"/query", 9, std::nullopt}, 1, testing::HttpScript::with_body("[]"));
    // Stored after scripting, so the first query sees an empty reply and the retry about half a
    // second later finds the two messages.
    store_messages(2);
    auto dm = fetch(request(ContextTarget::dm()));
    ASSERT_TRUE(dm);
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1].at - sent[0].at, 490ms);
    EXPECT_TRUE(records(kPoolTarget).empty());

    // A failed main-timeline query warns and is asked once more.
    relay->script_http(testing::HttpMatch{"/query", 9, std::nullopt}, 2, testing::HttpScript::with_status(500));
    EXPECT_FALSE(fetch(request(ContextTarget::main())));
    auto warned = records(kPoolTarget);
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].message, "main timeline context fetch failed: HTTP error: POST " + relay->http_url() +
                                     "/query returned HTTP 500 Internal Server Error \u2014 will retry");
    EXPECT_EQ(warned[1].message, warned[0].message);
    EXPECT_EQ(requests("/query").size(), 4u);
}

TEST_F(ConversationContextTest, ThreadQueryHeldTwiceGivesNothingAfterItsTwoLimits) {
    auto root = store_root();
    store_replies(root, 1);
    relay->script_http(testing::HttpMatch{"/query", 9, std::nullopt}, 2, testing::HttpScript::held());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(request(ContextTarget::thread(root.id.to_hex()))));
    // The lower bound covers two held attempts and the pause between them; after the second no
    // more is asked.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 6400ms);
    auto warned = records(kPoolTarget);
    ASSERT_EQ(warned.size(), 2u);
    for (const auto& w : warned) {
        EXPECT_EQ(w.level, platform::log::Level::Warn);
        EXPECT_EQ(w.message, "thread context fetch timed out \u2014 will retry");
        EXPECT_EQ(w.field("channel_id"), kCh);
        EXPECT_EQ(w.field("root"), root.id.to_hex());
    }
}

// Window 2 asks for three replies, so three plus the root give 4. When the count request is held,
// that parsed total stands and only a Debug record is written.
TEST_F(ConversationContextTest, ACountPastItsLimitLeavesTheParsedTotal) {
    auto root = store_root();
    store_replies(root, 4);
    relay->script_http(testing::HttpMatch{"/count", std::nullopt, std::nullopt}, 1, testing::HttpScript::held());
    auto context = fetch(request(ContextTarget::thread(root.id.to_hex()), 2));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->total, 4u);  // the three replies received and the root
    auto debug = records(kPoolTarget);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, platform::log::Level::Debug);
    EXPECT_EQ(debug[0].message, "thread context count timed out; using sentinel minimum");
}

// The turn's branch reads its window and key from the runtime.
TEST_F(ConversationContextTest, BranchTakesTheRuntimesWindow) {
    store_messages(3);
    HarnessRuntime runtime;
    runtime.relay_api = client();
    // The runtime's context_message_limit sets the window. At 0 the branch gives nothing and sends
    // no second query.
    runtime.context_message_limit = 2;
    auto context = run(context_fetch_branch(runtime, kChannelA, ContextTarget::main(), ContextHistoryMode::Recent, false, {}));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->events.size(), 2u);
    runtime.context_message_limit = 0;
    EXPECT_FALSE(run(context_fetch_branch(runtime, kChannelA, ContextTarget::main(), ContextHistoryMode::Recent, false, {})));
    EXPECT_EQ(requests("/query").size(), 1u);
}

}  // namespace
}  // namespace zorv::acp::test
