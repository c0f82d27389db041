// Reactions against the fake relay over loopback HTTP, in real time: the events and the query as
// the relay receives them, each failure's record, the chunked turn tasks and the turn's cleanup.
#include "support/relay_http_support.hpp"

#include <zorv/acp/pool/pool_reactions.hpp>
#include <zorv/testing/async_test.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace zorv::acp::test {
namespace {

using ::zorv::testing::FailAt;
using Level = platform::log::Level;

std::string target_id(int n) {
    auto text = std::to_string(n);
    return std::string(64 - text.size(), 'a') + text;
}

std::string eyes() { return std::string(kQueuedEmoji); }
std::string balloon() { return std::string(kWorkingEmoji); }

class Reactions : public ::testing::Test {
public:
    void SetUp() override { start_relay(); }

    void start_relay(FakeRelayOptions options = {}) { relay = FakeRelay::start(std::move(options)); }

    RelayHttpClient client(BotCredentials credentials = key_credentials()) {
        // Far beyond the reactions' own limits, so that a run ended by them is told apart.
        platform::HttpClientOptions o;
        o.connect_timeout = 60s;
        o.request_timeout = 60s;
        // No idle connections: the relay's stop then need not wait for them.
        o.max_idle_per_host = 0;
        return RelayHttpClient{relay_http_base_url(relay->http_url()),
                               std::nullopt,
                               credentials.token,
                               credentials.identity,
                               *platform::HttpClient::create(o),
                               std::make_shared<RelayKeyCell>(),
                               nullptr,
                               &platform::system_clock()};
    }

    void run(boost::asio::awaitable<void> task) { ::zorv::testing::run_within(rt, std::move(task)); }

    std::vector<RelayHttpRequest> requests(std::string_view target) const {
        std::vector<RelayHttpRequest> out;
        for (auto& r : relay->http_requests())
            if (r.target == target) out.push_back(r);
        return out;
    }
    // The events posted, as the relay received them.
    std::vector<nostr::Event> posted(std::optional<std::uint16_t> kind = std::nullopt) const {
        std::vector<nostr::Event> out;
        for (auto& r : requests("/events"))
            if (auto e = nostr::parse_event(r.body); e && (!kind || e->kind == *kind)) out.push_back(*e);
        return out;
    }
    // Reaction records (target zorv_acp::pool) whose message starts with "reaction".
    std::vector<platform::log::Record> reaction_logs() const { return logs_starting(logs, kPoolTarget, "reaction"); }

    platform::Runtime rt{3};
    platform::log::CaptureSink logs;
    std::unique_ptr<FakeRelay> relay;
};

TEST_F(Reactions, PublishesTheReactionAndItsDeletionInKeyAndTokenMode) {
    for (bool token_mode : {false, true}) {
        SCOPED_TRACE(token_mode ? "token" : "key");
        start_relay();
        logs.clear();
        auto c = client(token_mode ? token_credentials("tok") : key_credentials());
        const auto target = target_id(1);
        run(react_to_event(c, target, eyes()));

        auto reactions = posted(7);
        ASSERT_EQ(reactions.size(), 1u);
        const auto& reaction = reactions[0];
        EXPECT_EQ(reaction.content, "\xF0\x9F\x91\x80");
        EXPECT_EQ(reaction.tags, (nostr::Tags{{"e", target}}));
        EXPECT_EQ(reaction.pubkey, bot_key().public_key());
        EXPECT_TRUE(reaction.id_matches());
        auto add_request = requests("/events").at(0);
        if (token_mode) {
            EXPECT_TRUE(reaction.sig.is_zero());
            EXPECT_EQ(add_request.header("Authorization"), "Bearer tok");
        } else {
            EXPECT_TRUE(reaction.verify());
            EXPECT_TRUE(add_request.header("Authorization")->starts_with("Nostr "));
        }

        run(withdraw_reaction(c, target, eyes()));
        auto queries = requests("/query");
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].body, R"([{"authors":[")" + bot_hex() + R"("],"kinds":[7],"#e":[")" + target + R"("]}])");
        auto deletions = posted(5);
        ASSERT_EQ(deletions.size(), 1u);
        EXPECT_EQ(deletions[0].content, "");
        EXPECT_EQ(deletions[0].tags, (nostr::Tags{{"e", reaction.id.to_hex()}}));
        EXPECT_EQ(token_mode, deletions[0].sig.is_zero());
        EXPECT_TRUE(token_mode || deletions[0].verify());
        EXPECT_TRUE(reaction_logs().empty()) << reaction_logs().front().message;
        relay->stop();
    }
}

// Each failure ends its operation with one record, at its level, naming the target and emoji.
TEST_F(Reactions, EachFailureEndsInItsRecord) {
    const auto reaction_body = [](std::string id, std::string content) {
        return R"([{"id":")" + id + R"(","content":")" + content + R"("}])";
    };
    struct Case {
        std::string name;
        std::string target;
        std::string emoji;
        bool add;  // else withdraw
        std::vector<std::pair<std::string, std::vector<HttpScript>>> scripts;
        Level level;
        std::string message;  // the record's message starts with it
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"short id", std::string(63, 'a'), eyes(), true, {}, Level::Debug, "reaction add: invalid event ID: ", 0},
        {"non-hex id", std::string(63, 'a') + "g", eyes(), true, {}, Level::Debug, "reaction add: invalid event ID: ", 0},
        {"long emoji", target_id(1), std::string(65, 'x'), true, {}, Level::Warn, "reaction add: build failed: ", 0},
        {"slow add", target_id(1), eyes(), true, {{"/events", {HttpScript::held()}}}, Level::Debug,
         "reaction add timed out", 1},
        {"refused add", target_id(1), eyes(), true, {{"/events", {HttpScript::with_status(400, "bad")}}}, Level::Debug,
         "reaction add failed: ", 1},
        {"query refused", target_id(1), eyes(), false, {{"/query", {HttpScript::with_status(400, "bad")}}},
         Level::Debug, "reaction remove: query failed: ", 1},
        {"slow query", target_id(1), eyes(), false, {{"/query", {HttpScript::held()}}}, Level::Debug,
         "reaction remove: query timed out", 1},
        {"object reply", target_id(1), eyes(), false, {{"/query", {HttpScript::with_body("{}")}}}, Level::Debug,
         "reaction remove: no reaction event found", 1},
        {"empty reply", target_id(1), eyes(), false, {{"/query", {HttpScript::with_body("[]")}}}, Level::Debug,
         "reaction remove: no reaction event found", 1},
        {"other emoji", target_id(1), eyes(), false, {{"/query", {HttpScript::with_body(reaction_body(target_id(9), "+"))}}},
         Level::Debug, "reaction remove: no reaction event found", 1},
        {"bad reaction id", target_id(1), eyes(), false, {{"/query", {HttpScript::with_body(reaction_body("xyz", eyes()))}}},
         Level::Debug, "reaction remove: invalid reaction event ID: ", 1},
        {"refused deletion", target_id(1), eyes(), false,
         {{"/query", {HttpScript::with_body(reaction_body(target_id(9), eyes()))}}, {"/events", {HttpScript::with_status(400, "no")}}},
         Level::Debug, "reaction remove failed: ", 2},
        {"slow deletion", target_id(1), eyes(), false,
         {{"/query", {HttpScript::with_body(reaction_body(target_id(9), eyes()))}}, {"/events", {HttpScript::held()}}},
         Level::Debug, "reaction remove timed out", 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        start_relay();
        logs.clear();
        for (const auto& [path, scripts] : k.scripts) relay->script_http(path, scripts);
        const auto c = client();
        if (k.add) run(react_to_event(c, k.target, k.emoji));
        else run(withdraw_reaction(c, k.target, k.emoji));

        auto records = reaction_logs();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].message.starts_with(k.message)) << records[0].message;
        EXPECT_EQ(records[0].level, k.level);
        ASSERT_EQ(records[0].fields.size(), 2u);
        EXPECT_EQ(records[0].fields[0].name, "event_id");
        EXPECT_EQ(records[0].fields[0].value, k.target);
        EXPECT_EQ(records[0].fields[1].name, "emoji");
        EXPECT_EQ(records[0].fields[1].value, k.emoji);
        // A held request that timed out is known to have been sent, not to have arrived.
        EXPECT_TRUE(eventually([&] { return relay->http_requests().size() == k.requests; }))
            << relay->http_requests().size() << " requests";
        relay->stop();
    }
}

TEST_F(Reactions, WithdrawsOnlyTheFirstMatchingReaction) {
    auto first = make_event(7, 100, {{"e", target_id(1)}}, eyes(), bot_key());
    auto second = make_event(7, 200, {{"e", target_id(1)}}, eyes(), bot_key());
    auto plus = make_event(7, 300, {{"e", target_id(1)}}, "+", bot_key());
    relay->script_http("/query", {HttpScript::with_body("[" + nostr::to_json(plus) + "," + nostr::to_json(first) + "," +
                                                        nostr::to_json(second) + "]")});
    run(withdraw_reaction(client(), target_id(1), eyes()));
    auto deletions = posted(5);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].tags, (nostr::Tags{{"e", first.id.to_hex()}}));
}

// The main loop's purge goes on past a failed id, one id after the other.
TEST_F(Reactions, PurgeWithdrawsEveryIdInTurnPastAFailure) {
    const std::vector<std::string> ids = {target_id(1), target_id(2), target_id(3)};
    for (const auto& id : ids) run(add_reaction(client(), id));
    ASSERT_EQ(posted(7).size(), 3u);
    relay->script_http("/query", {HttpScript::held()});
    run(remove_reactions(client(), ids));

    auto queries = requests("/query");
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_GE(queries[1].at, queries[0].at + 900ms);
    auto deletion_requests = requests("/events");
    ASSERT_EQ(deletion_requests.size(), 5u);
    EXPECT_GT(deletion_requests[3].at, queries[1].at);
    EXPECT_LT(deletion_requests[3].at, queries[2].at);
    EXPECT_GT(deletion_requests[4].at, queries[2].at);
    auto deletions = posted(5);
    ASSERT_EQ(deletions.size(), 2u);
    auto reactions = posted(7);
    EXPECT_EQ(deletions[0].tags, (nostr::Tags{{"e", reactions[1].id.to_hex()}}));
    EXPECT_EQ(deletions[1].tags, (nostr::Tags{{"e", reactions[2].id.to_hex()}}));
    EXPECT_EQ(logs_starting(logs, kPoolTarget, "reaction remove: query timed out").size(), 1u);
}

// 25 ids go in chunks of 10, 10 and 5; a chunk starts only after every add of the one before has
// ended, also when one of them was held past its limit.
TEST_F(Reactions, TurnReactionsGoInChunksOfTen) {
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) ids.push_back(target_id(i));
    relay->script_http("/events", {HttpScript::gated("late add")});
    run(add_reactions_in_chunks(client(), ids));

    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < ids.size(); ++i) index[ids[i]] = i;
    auto adds = requests("/events");
    ASSERT_EQ(adds.size(), 25u);
    std::vector<std::chrono::steady_clock::time_point> first(3, std::chrono::steady_clock::time_point::max()), last(3);
    for (const auto& r : adds) {
        auto event = nostr::parse_event(r.body);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->content, balloon());
        const auto chunk = index.at(std::string(*event->first_tag_value("e"))) / 10;
        first[chunk] = std::min(first[chunk], r.at);
        last[chunk] = std::max(last[chunk], r.at);
    }
    EXPECT_GE(first[1], last[0]);
    EXPECT_GE(first[2], last[1]);
    // The held add was the first chunk's first arrival: the second chunk waited for its 500 ms
    // limit (less the time its request took to arrive).
    EXPECT_GE(first[1] - first[0], 250ms);
    EXPECT_EQ(logs_starting(logs, kPoolTarget, "reaction add timed out").size(), 1u);

    logs.clear();
    // The held reaction is stored once the relay lets it through, after its add gave up.
    relay->open_gate("late add");
    ASSERT_TRUE(eventually([&] { return relay->stored_events().size() == 25; }));
    run(remove_reactions_in_chunks(client(), ids));
    EXPECT_EQ(requests("/query").size(), 25u);  // one lookup serves both emoji of an id
    auto deletions = posted(5);
    EXPECT_EQ(deletions.size(), 25u);
    EXPECT_EQ(logs_starting(logs, kPoolTarget, "reaction remove: no reaction event found").size(), 25u);
    for (const auto& r : logs_starting(logs, kPoolTarget, "reaction remove: no reaction event found"))
        EXPECT_EQ(r.field("emoji"), eyes());
}

// A turn that ends at once: its withdrawal waits for its own adds, so their reactions are found,
// and the queued-message reactions go with them, both from a single lookup per message.
TEST_F(Reactions, CleanupWaitsForTheTurnsAddsBeforeItQueries) {
    const std::vector<std::string> ids = {target_id(1), target_id(2), target_id(3)};
    for (const auto& id : ids) run(add_reaction(client(), id));
    // The turn's adds are held at the relay until all three have arrived, well within their limit.
    relay->script_http("/events", std::vector<HttpScript>(3, HttpScript::gated("adds")));
    platform::JoinHandle<void> withdrawal;
    {
        ReactionCleanup cleanup(ids, client(), rt.executor());
        EXPECT_TRUE(cleanup.holds_client());
        cleanup.start_adds();
        withdrawal = cleanup.release();
        EXPECT_FALSE(cleanup.release());  // once
    }
    ASSERT_TRUE(withdrawal);
    ASSERT_TRUE(::zorv::testing::eventually([&] { return requests("/events").size() == 6; }, 10s));
    EXPECT_TRUE(requests("/query").empty()) << "the withdrawal did not wait for the adds";
    relay->open_gate("adds");
    ASSERT_TRUE(::zorv::testing::eventually([&] { return withdrawal.finished(); }, 10s));
    auto deletions = posted(5);
    auto reactions = posted(7);
    ASSERT_EQ(reactions.size(), 6u);
    ASSERT_EQ(deletions.size(), 6u);
    std::set<std::string> deleted, reacted;
    for (auto& d : deletions) deleted.insert(std::string(*d.first_tag_value("e")));
    for (auto& r : reactions) reacted.insert(r.id.to_hex());
    EXPECT_EQ(deleted, reacted);
    EXPECT_EQ(requests("/query").size(), ids.size());
    for (auto& q : requests("/query"))
        for (auto& r : requests("/events"))
            if (nostr::parse_event(r.body)->kind == 7) {
                EXPECT_GT(q.at, r.at);
            }
}

TEST_F(Reactions, CleanupStartsOnceAndOnlyWithTargetsAndAnExecutor) {
    {
        ReactionCleanup none({}, client(), rt.executor());
        EXPECT_FALSE(none.holds_client());
        EXPECT_FALSE(none.release());
    }
    {
        ReactionCleanup no_executor;
        EXPECT_FALSE(no_executor.release());
    }
    // Dropping releases; a moved-from record starts nothing of its own.
    {
        ReactionCleanup cleanup({target_id(1)}, client(), rt.executor());
        ReactionCleanup moved = std::move(cleanup);
        EXPECT_FALSE(cleanup.release());  // NOLINT(bugprone-use-after-move)
    }
    EXPECT_TRUE(eventually([&] { return logs_starting(logs, kPoolTarget, "reaction remove").size() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(requests("/query").size(), 1u);
}

// A failure at every HTTP step of an add and its withdrawal: each run ends in bounded time, and
// either the reaction was withdrawn or a failure was reported.
TEST_F(Reactions, FailureAtEveryStepIsReported) {
    for (auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Stall, FailAt::Kind::Garbage}) {
        for (std::size_t step = 1; step <= 3; ++step) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " step " + std::to_string(step));
            start_relay();
            logs.clear();
            relay->fail_at({step, kind});
            const auto c = client();
            const auto started = std::chrono::steady_clock::now();
            run(react_to_event(c, target_id(1), balloon()));
            run(withdraw_reaction(c, target_id(1), balloon()));
            EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the reactions' limits, not the client's
            const bool withdrawn = !posted(5).empty() && relay->stored_events().size() == 2;
            const auto records = reaction_logs();
            if (withdrawn) EXPECT_TRUE(records.empty()) << records.front().message;
            else EXPECT_FALSE(records.empty());
            for (const auto& r : records) EXPECT_EQ(r.level, Level::Debug) << r.message;
            relay->stop();
        }
    }
}

}  // namespace
}  // namespace zorv::acp::test
