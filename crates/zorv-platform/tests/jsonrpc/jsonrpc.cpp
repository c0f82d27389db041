/*
 * Tests the JSON-RPC helpers: builders for request, notification and response envelopes; classify,
 * which sorts a parsed message into a Request, Notification, Response or Invalid; and
 * PendingTable, which matches responses to waiting requests by id. The table reads a clock, a
 * ManualClock in most tests, so deadlines pass only when the clock is advanced. The table also
 * hands out a capped number of slots in the order they were asked for. A PendingRequest reports
 * through a reply branch that can be polled with try_take or awaited, and dropping it removes its
 * entry.
 */
#include <zorv/platform/async.hpp>
#include <zorv/platform/jsonrpc.hpp>

#include <gtest/gtest.h>

using namespace zorv::platform;
using namespace std::chrono_literals;

namespace {

// Only used with text that parses.
json::value parse(std::string_view text) { return *json::parse(text); }

TEST(JsonRpcEnvelopes, MembersOfEachKind) {
    // Every builder adds "jsonrpc":"2.0". params is left out when not given but written as null
    // when nullptr is passed, and notifications carry no id.
    EXPECT_EQ(json::write_sorted(jsonrpc::request(0, "initialize", json::object{})),
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{}})");
    EXPECT_EQ(json::write_sorted(jsonrpc::request("perm-1", "ping")), R"({"id":"perm-1","jsonrpc":"2.0","method":"ping"})");
    EXPECT_EQ(json::write_sorted(jsonrpc::notification("n", nullptr)), R"({"jsonrpc":"2.0","method":"n","params":null})");
    EXPECT_EQ(json::write_sorted(jsonrpc::notification("n")), R"({"jsonrpc":"2.0","method":"n"})");
    EXPECT_EQ(json::write_sorted(jsonrpc::result_response(nullptr, nullptr)), R"({"id":null,"jsonrpc":"2.0","result":null})");
    EXPECT_EQ(json::write_sorted(jsonrpc::error_response(7, jsonrpc::kMethodNotFound, "nope")),
              R"({"error":{"code":-32601,"message":"nope"},"id":7,"jsonrpc":"2.0"})");
}

TEST(JsonRpcClassify, EveryShape) {
    using K = jsonrpc::ResponseKind;
    struct Case {
        std::string_view text;
        std::string_view expect;  // what classify gives, in short
        bool require_version = true;
    };
    // A "method" string makes a request when an id is present, even a null one, and a notification
    // when there is none; missing params read as null. With an id and no method string, the
    // response kind is error when an "error" member exists, even null or beside a result. It is
    // result when only a result exists, empty when neither does, and malformed when method is not
    // a string. An Invalid keeps the id when one is found, and null otherwise.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", "request initialize id=null params=null"},
        {R"({"jsonrpc":"2.0","id":3,"method":"m","params":[1]})", "request m id=3 params=[1]"},
        {R"({"jsonrpc":"2.0","method":"x","params":{}})", "notification x params={}"},
        {R"({"jsonrpc":"2.0","id":"perm-1","result":{"a":1}})", "response id=\"perm-1\" result {\"a\":1}"},
        {R"({"jsonrpc":"2.0","id":1})", "response id=1 empty null"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"a":1},"error":{}})", "response id=1 error {}"},
        {R"({"jsonrpc":"2.0","id":1,"error":null})", "response id=1 error null"},
        {R"({"jsonrpc":"2.0","id":4,"method":17})", "response id=4 malformed null"},
        {R"({"jsonrpc":"2.0","id":4,"method":17,"result":1})", "response id=4 malformed null"},
        {R"({"jsonrpc":"1.0","id":7,"method":"initialize"})", "invalid -32600 jsonrpc: missing or invalid version id=7"},
        {R"({"jsonrpc":2.0,"id":"q"})", "invalid -32600 jsonrpc: missing or invalid version id=\"q\""},
        {R"({"id":7,"method":"initialize"})", "invalid -32600 jsonrpc: missing or invalid version id=7"},
        {R"([1])", "invalid -32600 jsonrpc: missing or invalid version id=null"},
        {R"("text")", "invalid -32600 jsonrpc: missing or invalid version id=null"},
        {R"({"jsonrpc":"2.0"})", "invalid -32600 jsonrpc: missing method and id id=null"},
        {R"({"jsonrpc":"2.0","params":{}})", "invalid -32600 jsonrpc: missing method and id id=null"},
        // Peers that leave the version out.
        {R"({"id":7,"method":"initialize"})", "request initialize id=7 params=null", false},
        {R"({"id":0,"result":5})", "response id=0 result 5", false},
        {R"({"jsonrpc":"1.0","method":"n"})", "notification n params=null", false},
    };
    auto describe = [](const jsonrpc::Message& m) -> std::string {
        if (auto* r = std::get_if<jsonrpc::Request>(&m))
            return "request " + r->method + " id=" + json::write_compact(r->id) + " params=" + json::write_compact(r->params);
        if (auto* n = std::get_if<jsonrpc::Notification>(&m))
            return "notification " + n->method + " params=" + json::write_compact(n->params);
        if (auto* r = std::get_if<jsonrpc::Response>(&m)) {
            // Indexed by ResponseKind, whose first and last values the static_assert below pins.
            const char* kinds[] = {"result", "error", "empty", "malformed"};
            return "response id=" + json::write_compact(r->id) + " " + kinds[static_cast<int>(r->kind)] + " " +
                   json::write_compact(r->value);
        }
        const auto& i = std::get<jsonrpc::Invalid>(m);
        return "invalid " + std::to_string(i.code) + " " + i.message + " id=" + json::write_compact(i.id);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        jsonrpc::ClassifyOptions options;
        // With require_version false a missing or different version is accepted, as the last three
        // cases show.
        options.require_version = c.require_version;
        const json::value message = parse(c.text);
        EXPECT_EQ(describe(jsonrpc::classify(message, options)), c.expect);
        // Taken apart instead of copied: the same message.
        EXPECT_EQ(describe(jsonrpc::classify(parse(c.text), options)), c.expect);
    }
    static_assert(static_cast<int>(K::Result) == 0 && static_cast<int>(K::Malformed) == 3);
}

// Builds a Result response for the id, with 1 as the default result.
jsonrpc::Response answer(json::value id, json::value result = 1) {
    return jsonrpc::Response{std::move(id), jsonrpc::ResponseKind::Result, std::move(result)};
}

// The reply if one is there now; nullopt while the request still waits.
std::optional<jsonrpc::Reply> ready(const jsonrpc::PendingRequest& p) { return p.reply_branch().try_take(); }

TEST(JsonRpcPending, AnswersFindTheirRequestByExactId) {
    ManualClock clock;
    jsonrpc::PendingTable table(clock);
    // Ids match by exact JSON value: the string "0", 0.0 and null all miss the integer 0, and
    // "perm-00" misses "perm-0". An unsigned 0 does match a signed 0.
    auto zero = table.add(0);
    auto text = table.add("perm-0");
    // Not the integer 0: its text, a floating point zero, null.
    for (const char* other : {R"("0")", "0.0", "null", R"("perm-00")"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(table.complete(answer(parse(other))));
    }
    EXPECT_FALSE(ready(zero));
    // complete returns true only when it finds and fills a waiting entry, which it then removes;
    // size counts the entries still waiting.
    EXPECT_TRUE(table.complete(answer(std::uint64_t{0}, "zero")));
    EXPECT_TRUE(table.complete(answer("perm-0", "text")));
    EXPECT_EQ(ready(zero)->value().value, json::value("zero"));
    EXPECT_EQ(ready(text)->value().value, json::value("text"));
    EXPECT_FALSE(table.complete(answer(0)));     // a second answer finds nothing
    EXPECT_EQ(table.size(), 0u);

    // Dropping a request removes its entry; the late answer is refused.
    { auto gone = table.add(5); }
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.complete(answer(5)));

    // An id that cannot be answered, or one pending already, fails its request at once.
    auto bad = table.add(-1);
    EXPECT_EQ(ready(bad)->error().reason, "request id -1 is neither an integer from 0 up nor a string");
    auto first = table.add(9);
    auto again = table.add(9);
    EXPECT_EQ(ready(again)->error().reason, "request id 9 is pending already");
    // Refusing the duplicate leaves the first request with id 9 still waiting.
    EXPECT_FALSE(ready(first));
}

TEST(JsonRpcPending, ClosingFailsEveryWaiterAtOnceAndEveryLaterRequest) {
    // Two runtime threads run the five waiters spawned on the executor; close must wake each of
    // them with a Closed error carrying the reason.
    Runtime rt(2);
    ManualClock clock;
    jsonrpc::PendingTable table(clock);
    std::vector<JoinHandle<jsonrpc::Reply>> waiters;
    std::vector<jsonrpc::PendingRequest> requests;
    for (std::uint64_t i = 0; i < 5; ++i) requests.push_back(table.add(table.next_number()));
    for (auto& r : requests) waiters.push_back(spawn(rt.executor(), r.wait()));
    table.close("line over 1024 bytes");
    for (auto& w : waiters) {
        auto reply = rt.block_on(w.join());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, jsonrpc::WaitError::Kind::Closed);
        EXPECT_EQ(reply.error().reason, "line over 1024 bytes");
    }
    // A second close keeps the first reason, and a request added after closing fails at once with
    // that reason. next_number went on counting, so after five numbers the sixth is 5.
    table.close("second reason");
    auto later = table.add(table.next_number());
    EXPECT_EQ(later.id(), json::value(5));
    EXPECT_EQ(ready(later)->error().reason, "line over 1024 bytes");
    EXPECT_TRUE(table.is_closed());
}

TEST(JsonRpcPending, EachRequestHasItsOwnLimit) {
    ManualClock clock;
    jsonrpc::PendingTable table(clock);
    auto short_one = table.add(1, jsonrpc::Limit(60s));
    auto long_one = table.add(2, jsonrpc::Limit(600s));
    auto unlimited = table.add(3);
    // Neither a default Limit nor Clock::duration::max ever expires: after a hundred years both
    // requests still wait.
    auto far = table.add(4, jsonrpc::Limit(Clock::duration::max()));
    clock.advance(59s);
    EXPECT_FALSE(ready(short_one));
    // The deadline is reached at exactly 60s and not before, and the error carries the limit that
    // ran out.
    clock.advance(1s);
    auto r = ready(short_one);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind, jsonrpc::WaitError::Kind::TimedOut);
    EXPECT_EQ(r->error().limit, 60s);
    EXPECT_FALSE(ready(long_one));
    // An answer that is there when the deadline also is wins.
    clock.advance(540s);
    // At 600s the long request's deadline is due too, but complete runs before its reply is looked
    // at, so it gets the answer.
    EXPECT_TRUE(table.complete(answer(2)));
    EXPECT_TRUE(ready(long_one)->has_value());
    clock.advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(ready(unlimited));
    EXPECT_FALSE(ready(far));
}

TEST(JsonRpcPending, SlotsCapTheRequestsOutstandingInTheOrderTheyAsked) {
    ManualClock clock;
    // The second argument caps the slots; 0 is raised to 1.
    jsonrpc::PendingTable table(clock, 2);
    EXPECT_EQ(table.max_pending(), 2u);
    EXPECT_EQ(jsonrpc::PendingTable(clock, 0).max_pending(), 1u);
    // try_take on a fresh branch takes a free slot at once; these two take both slots.
    auto a = table.slot_branch().try_take();
    auto b = table.slot_branch().try_take();
    ASSERT_TRUE(a && b);
    // Three ask in turn while none is free; each look both asks and checks.
    auto first = table.slot_branch();
    auto second = table.slot_branch();
    auto third = table.slot_branch();
    EXPECT_FALSE(first.try_take());
    EXPECT_FALSE(second.try_take());
    EXPECT_FALSE(third.try_take());
    // A request that holds a slot gives it back when dropped; it goes to the first asker only.
    { auto r = table.add(1, jsonrpc::Limit(), std::move(*a)); }
    EXPECT_FALSE(third.try_take());
    EXPECT_FALSE(second.try_take());
    auto s1 = first.try_take();
    EXPECT_TRUE(s1);
    // The second gives up: the third is next.
    { auto gone = std::move(second); }
    // Once second has left the queue, freeing b grants the slot to third.
    b.reset();
    auto s3 = third.try_take();
    EXPECT_TRUE(s3);
    s1.reset();
    s3.reset();
    // With both slots back, two fresh askers take them again.
    auto c = table.slot_branch().try_take();
    auto d = table.slot_branch().try_take();
    EXPECT_TRUE(c && d);
}

TEST(JsonRpcPending, AWaitingSlotIsGrantedWhenOneIsGivenBack) {
    Runtime rt(2);
    ManualClock clock;
    // One slot exists and is held, so the first select can only end by its 10ms deadline,
    // alternative index 1.
    jsonrpc::PendingTable table(clock, 1);
    auto held = table.slot_branch().try_take();
    ASSERT_TRUE(held);
    auto timed_out = rt.block_on([&]() -> asio::awaitable<bool> {
        auto r = co_await select(table.slot_branch(), deadline_after(system_clock(), 10ms));
        co_return r.index() == 1;
    });
    EXPECT_TRUE(timed_out);
    auto waiter = spawn(rt.executor(), [&]() -> asio::awaitable<bool> {
        auto r = co_await select(table.slot_branch());
        co_return static_cast<bool>(std::get<0>(r));
    });
    // The slot is freed after a pause, and the waiter must end up holding it.
    std::this_thread::sleep_for(10ms);
    held.reset();
    EXPECT_TRUE(rt.block_on(waiter.join()));
}

}  // namespace
