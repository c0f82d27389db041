// The fake relay's own promises: filters answer as a relay does, stored events are served then
// pushed live, and frames sent before AUTH are flagged.
#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/async_test.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/websocket.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace {

using namespace zorv::testing;
namespace nostr = zorv::platform::nostr;
namespace json = boost::json;

// Every event made here has content "x", so two events differ only by kind, time, tags or key.
nostr::Event signed_event(std::uint16_t kind, std::int64_t at, nostr::Tags tags, const nostr::SecretKey& key) {
    nostr::UnsignedEvent draft{key.public_key(), at, kind, std::move(tags), "x"};
    return *nostr::sign_event(std::move(draft), key);
}

json::object filter(std::string_view text) { return zorv::platform::json::parse(text)->as_object(); }

// One kind-9 event at created_at 1000 is tried against many filters. since and until are
// inclusive, and all fields in one filter must match. A list such as kinds or ids matches when any
// entry does. ids are compared whole, so neither a short "00" nor the real id with an extra "0"
// matches.
TEST(FakeRelayFilters, MatchAsARelayDoes) {
    auto key = *nostr::SecretKey::generate();
    auto e = signed_event(9, 1000, {{"h", "chan"}, {"p", "bob"}, {"e", "root"}}, key);
    const std::string author = key.public_key().to_hex();
    std::string upper_author = author;
    // The conversion goes through unsigned char, since std::toupper on a negative char is
    // undefined.
    for (auto& c : upper_author) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string near_id = e.id.to_hex();
    // Only the last hex digit changes, '0' to '1' and anything else to '0', so near_id always
    // differs from the real id.
    near_id.back() = near_id.back() == '0' ? '1' : '0';
    struct Case {
        std::string filter;
        bool matches;
    } cases[] = {
        {R"({})", true},
        {R"({"kinds":[9,7]})", true},
        {R"({"kinds":[7]})", false},
        {R"({"#h":["chan"],"#p":["bob"]})", true},
        {R"({"#h":["other"]})", false},
        {R"({"#e":["root"]})", true},
        {R"({"since":1000,"until":1000})", true},
        {R"({"since":1001})", false},
        {R"({"until":999})", false},
        {R"({"authors":[")" + author + R"("]})", true},
        {R"({"ids":[")" + e.id.to_hex() + R"("]})", true},
        {R"({"ids":["00"]})", false},
        {R"({"ids":[")" + near_id + R"("]})", false},
        {R"({"ids":[")" + near_id + R"(",")" + e.id.to_hex() + R"("]})", true},
        {R"({"ids":[")" + e.id.to_hex() + R"(0"]})", false},
        {R"({"authors":[")" + upper_author + R"("]})", false},  // ids and keys are lower-case hex
        {R"({"top_level":true})", true},   // an unmarked `e` tag is no thread reply
        {R"({"top_level":false})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(filter_matches(filter(c.filter), e), c.matches);
    }
}

// A top_level filter drops events with an e tag marked "reply" or "root" and keeps one marked
// "mention". Tag filters also work on long names such as zorv-channel, which the reply event
// lacks.
TEST(FakeRelayFilters, TopLevelAndLongTagNames) {
    auto key = *nostr::SecretKey::generate();
    auto plain = signed_event(9, 1, {{"h", "c"}, {"zorv-channel", "c"}}, key);
    auto reply = signed_event(9, 2, {{"h", "c"}, {"e", std::string(64, 'a'), "", "reply"}}, key);
    auto rooted = signed_event(9, 3, {{"h", "c"}, {"e", std::string(64, 'a'), "", "root"}}, key);
    auto mention = signed_event(9, 4, {{"h", "c"}, {"e", std::string(64, 'a'), "", "mention"}}, key);
    const auto top = filter(R"({"top_level":true})");
    EXPECT_TRUE(filter_matches(top, plain));
    EXPECT_FALSE(filter_matches(top, reply));
    EXPECT_FALSE(filter_matches(top, rooted));
    EXPECT_TRUE(filter_matches(top, mention));
    EXPECT_TRUE(filter_matches(filter(R"({"#zorv-channel":["c"]})"), plain));
    EXPECT_FALSE(filter_matches(filter(R"({"#zorv-channel":["d"]})"), plain));
    EXPECT_FALSE(filter_matches(filter(R"({"#zorv-channel":["c"]})"), reply));
}

// Five events sit at 100 to 104; limit 2 keeps 103 and 104 and returns them oldest first.
TEST(FakeRelayFilters, LimitKeepsTheNewestAndAnswersOldestFirst) {
    auto key = *nostr::SecretKey::generate();
    std::vector<nostr::Event> stored;
    for (int i = 0; i < 5; ++i) stored.push_back(signed_event(1, 100 + i, {}, key));
    auto got = query_events(stored, {filter(R"({"limit":2})")});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].created_at, 103);
    EXPECT_EQ(got[1].created_at, 104);
}

TEST(FakeRelayFilters, ADeletionHidesOnlyItsOwnAuthorsEvents) {
    auto bot = *nostr::SecretKey::generate();
    auto other = *nostr::SecretKey::generate();
    auto mine = signed_event(7, 1, {{"e", std::string(64, 'a')}}, bot);
    auto theirs = signed_event(7, 2, {{"e", std::string(64, 'a')}}, other);
    std::vector<nostr::Event> stored{mine, theirs};
    // The bot's deletion names both reactions; only its own goes.
    stored.push_back(signed_event(5, 3, {{"e", mine.id.to_hex()}, {"e", theirs.id.to_hex()}}, bot));
    const auto reactions = filter(R"({"kinds":[7]})");
    // Both query_events and query_http_events apply the deletion.
    for (const auto& got : {query_events(stored, {reactions}), query_http_events(stored, {reactions})}) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, theirs.id);
    }
    // The deletion itself stays queryable.
    EXPECT_EQ(query_http_events(stored, {filter(R"({"kinds":[5]})")}).size(), 1u);
}

// With Token auth the coroutine never authenticates, so its one REQ is the single violation, yet
// the relay still answers it. It sends the stored event, then EOSE, then pushes an event added
// afterwards live on the same subscription.
TEST(FakeRelay, ServesStoredThenLiveAndFlagsReqBeforeAuth) {
    FakeRelayOptions options;
    options.auth = RelayAuth::Token;
    auto relay = FakeRelay::start(options);
    auto key = *nostr::SecretKey::generate();
    relay->add_event(signed_event(9, 10, {{"h", "a"}}, key));
    zorv::platform::Runtime rt(2);
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto ws = co_await zorv::platform::WebSocketConnection::connect(relay->ws_url());
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        (void)co_await ws->send(R"(["REQ","s",{"#h":["a"]}])");
        auto first = co_await ws->receive();
        EXPECT_TRUE(first && first->data.starts_with(R"(["EVENT","s",)"));
        auto eose = co_await ws->receive();
        EXPECT_TRUE(eose && eose->data == R"(["EOSE","s"])");
        relay->add_event(signed_event(9, 11, {{"h", "a"}}, key));
        auto live = co_await ws->receive();
        EXPECT_TRUE(live && live->data.find("\"created_at\":11") != std::string::npos);
    });
    EXPECT_EQ(relay->violations().size(), 1u);
    EXPECT_EQ(relay->texts("REQ").size(), 1u);
}

// A kind refusal closes only the REQs that list its kind, as many times as it was given, and a
// refused subscription is not served later events.
TEST(FakeRelay, RefusesTheRequestsOfAKindWithClosed) {
    FakeRelayOptions options;
    options.auth = RelayAuth::Token;
    auto relay = FakeRelay::start(options);
    // With a count of 2, m1 and m2 are closed, and m3 is the first REQ for 44100 to be served. c
    // does not list that kind and uses up no refusal.
    relay->refuse_req_for_kind(44100, "blocked: not today", 2);
    auto key = *nostr::SecretKey::generate();
    zorv::platform::Runtime rt(2);
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto ws = co_await zorv::platform::WebSocketConnection::connect(relay->ws_url());
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        // Each step reads the very next frame. With nothing stored, an open subscription answers
        // EOSE at once. m1 is closed even though its first filter asks only for kind 9.
        const std::pair<std::string, std::string> steps[] = {
            {R"(["REQ","m1",{"kinds":[9]},{"kinds":[44101,44100]}])", R"(["CLOSED","m1","blocked: not today"])"},
            {R"(["REQ","c",{"kinds":[9]}])", R"(["EOSE","c"])"},
            {R"(["REQ","m2",{"kinds":[44100]}])", R"(["CLOSED","m2","blocked: not today"])"},
            {R"(["REQ","m3",{"kinds":[44100]}])", R"(["EOSE","m3"])"},
        };
        for (const auto& [req, answer] : steps) {
            (void)co_await ws->send(req);
            auto got = co_await ws->receive();
            EXPECT_TRUE(got && got->data == answer) << req;
        }
        // The next frame must be m3's EVENT; c does not match kind 44100.
        relay->add_event(signed_event(44100, 12, {}, key));
        auto live = co_await ws->receive();
        EXPECT_TRUE(live && live->data.starts_with(R"(["EVENT","m3",)")) << (live ? live->data : "nothing");
    });
    // The refused REQs are still counted among the four.
    EXPECT_EQ(relay->texts("REQ").size(), 4u);
}

// The cases run in order against one relay. The second reuses nonce n1, already accepted in the
// first, and is refused as a replay; every other NIP-98 case takes a fresh nonce. Each request is
// a POST of "[]" to /query, so the u, method and payload tags are checked against that. The stale
// case is dated 120 seconds back.
TEST(FakeRelayHttp, RefusesAuthorizationsARelayWouldRefuse) {
    FakeRelayOptions options;
    options.tokens = {"good"};
    auto relay = FakeRelay::start(options);
    auto key = *nostr::SecretKey::generate();
    const std::string url = relay->http_url() + "/query";
    const std::string body = "[]";
    const auto now = zorv::platform::unix_seconds(zorv::platform::system_clock());
    // The payload tag is computed from payload_body, while the request always sends body, so
    // passing "[{}]" gives a mismatch.
    auto nip98 = [&](std::string u, std::string method, std::string payload_body, std::int64_t at, std::string nonce) {
        nostr::HttpAuthRequest r{std::move(u), std::move(method), std::move(nonce), std::move(payload_body), {}};
        return nostr::nip98_authorization_header(*nostr::sign_event(nostr::nip98_auth_event(key.public_key(), r, at), key));
    };
    auto wrong_kind = [&] {
        // The draft carries NIP-98-style tags but has kind 1, which is the refusal expected for
        // it.
        nostr::UnsignedEvent draft{key.public_key(), now, 1, {{"u", url}, {"method", "POST"}, {"nonce", "k"}}, ""};
        return nostr::nip98_authorization_header(*nostr::sign_event(std::move(draft), key));
    };
    struct Case {
        std::string authorization;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {nip98(url, "POST", body, now, "n1"), ""},
        {nip98(url, "POST", body, now, "n1"), "nonce replayed"},
        {nip98(relay->http_url() + "/count", "POST", body, now, "n2"), "u tag does not name " + url},
        {nip98(url, "GET", body, now, "n3"), "method tag mismatch"},
        {nip98(url, "POST", "[{}]", now, "n4"), "payload tag mismatch"},
        {nip98(url, "POST", body, now - 120, "n5"), "authorization event is stale"},
        {wrong_kind(), "authorization event has kind 1"},
        {"Nostr " + zorv::platform::base64_encode(std::string_view(R"({"pubkey":"x","id":"y"})")), "authorization event keys out of order"},
        {"Bearer good", ""},
        {"Bearer bad", "bearer token not accepted"},
        {"Basic abc", "unknown authorization scheme"},
        {"", "authorization missing"},
    };
    zorv::platform::Runtime rt(2);
    auto http = *zorv::platform::HttpClient::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        zorv::platform::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers.add("Authorization", c.authorization);
        request.body = body;
        auto response = rt.block_on(http.send(std::move(request)));
        ASSERT_TRUE(response);
        // An empty refusal means 200 and any refusal means 401; the logged reason must equal the
        // expected text exactly.
        EXPECT_EQ(response->status, c.refusal.empty() ? 200u : 401u);
        EXPECT_EQ(relay->http_requests().back().refusal, c.refusal);
    }

    // The NIP-11 document names the relay's key; no authorization is asked for it.
    zorv::platform::HttpRequest get;
    get.url = relay->http_url() + "/info";
    get.headers.add("Accept", "application/nostr+json");
    auto document = rt.block_on(http.send(std::move(get)));
    ASSERT_TRUE(document);
    // self is compared as a JSON value against the hex string of the relay's key.
    EXPECT_EQ(zorv::platform::json::parse(document->body)->as_object().at("self"), relay->relay_key().public_key().to_hex().c_str());
}

// Six events are stored two per second: 100, 100, 101, 101, 102, 102. The first page, newest
// first, is 102, 102, 101, and the cursor is that 101 event. until is inclusive, so 101 is asked
// for again. With before_id set to the cursor, the second page must return three events, none of
// them from the first page: the other 101 event and both 100 events.
TEST(FakeRelayHttp, PagesNewestFirstWithTheCursor) {
    auto key = *nostr::SecretKey::generate();
    std::vector<nostr::Event> stored;
    for (int i = 0; i < 6; ++i) stored.push_back(signed_event(1, 100 + i / 2, {{"n", std::to_string(i)}}, key));
    auto first = query_http_events(stored, {filter(R"({"limit":3})")});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].created_at, 102);
    EXPECT_EQ(first[2].created_at, 101);
    const auto cursor = first[2];
    auto rest = query_http_events(stored, {filter(R"({"limit":3,"until":101,"before_id":")" + cursor.id.to_hex() + R"("})")});
    ASSERT_EQ(rest.size(), 3u);
    for (const auto& e : rest)
        for (const auto& seen : first) EXPECT_NE(e.id, seen.id);
}

// Predicate scripts answer the first N matching requests, then the relay answers; /count ignores
// the limit; the failure knob's error status and cut body.
TEST(FakeRelayHttp, PredicateScriptsCountAndInjectedFailures) {
    auto relay = FakeRelay::start();
    auto key = *nostr::SecretKey::generate();
    for (int i = 0; i < 3; ++i) relay->add_event(signed_event(9, 10 + i, {{"h", "c"}}, key));
    // This script matches /query requests for kind 9 with an h tag of c; the first two such
    // requests get the scripted non-array body.
    relay->script_http(HttpMatch{"/query", 9, std::pair<std::string, std::string>{"h", "c"}}, 2,
                       HttpScript::with_body(R"({"not":"an array"})"));
    // A filter that lists 7 among other kinds, as the later [1,7] request does, still meets this
    // script.
    relay->script_http(HttpMatch{"/query", 7, std::nullopt}, 1, HttpScript::with_status(503));
    zorv::platform::Runtime rt(2);
    zorv::platform::HttpClientOptions options;
    auto http = *zorv::platform::HttpClient::create(options);
    auto post = [&](std::string path, std::string body) {
        zorv::platform::HttpRequest request;
        request.method = "POST";
        request.url = relay->http_url() + path;
        request.headers.add("Authorization", "Bearer t");
        request.body = std::move(body);
        return rt.block_on(http.send(std::move(request)));
    };
    const std::string nine = R"([{"kinds":[9],"#h":["c"],"limit":1}])";
    for (int i = 0; i < 2; ++i) {
        auto scripted = post("/query", nine);
        ASSERT_TRUE(scripted);
        EXPECT_EQ(scripted->body, R"({"not":"an array"})");
    }
    auto own = post("/query", nine);
    ASSERT_TRUE(own);
    // After the two scripted answers the relay answers itself, and limit 1 cuts the three stored
    // events to one.
    EXPECT_EQ(zorv::platform::json::parse(own->body)->as_array().size(), 1u);
    auto other = post("/query", R"([{"kinds":[1,7]}])");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 503u);
    auto counted = post("/count", R"([{"kinds":[9],"#h":["c"],"limit":0}])");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, R"({"count":3})");

    // Naming the step after the current count makes the next request the one that fails.
    // ErrorStatus answers 500; CutBody leaves the client with no response.
    relay->fail_at(FailAt{relay->steps() + 1, FailAt::Kind::ErrorStatus});
    auto error = post("/query", nine);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 500u);
    relay->fail_at(FailAt{relay->steps() + 1, FailAt::Kind::CutBody});
    EXPECT_FALSE(post("/query", nine));
}

// A gated request gets the relay's own answer once the test opens its gate; a relay that stops
// does not wait for a gate still shut.
TEST(FakeRelayHttp, AGatedRequestWaitsForItsGate) {
    auto relay = FakeRelay::start();
    // The first two /count requests are held, each until the gate of its name opens; the "never"
    // gate is never opened here.
    relay->script_http("/count", {HttpScript::gated("open later"), HttpScript::gated("never")});
    zorv::platform::Runtime rt(2);
    auto http = *zorv::platform::HttpClient::create();
    auto count = [&] {
        zorv::platform::HttpRequest request;
        request.method = "POST";
        request.url = relay->http_url() + "/count";
        request.headers.add("Authorization", "Bearer t");
        request.body = R"([{"kinds":[9]}])";
        // The request is spawned rather than blocked on, so the test can look at the relay while
        // the request waits.
        return zorv::platform::spawn(rt.executor(), http.send(std::move(request)));
    };
    auto arrived = [&](std::size_t n) {
        // A request is logged on arrival, before its gate opens, which lets the test wait for it
        // here.
        return zorv::testing::eventually([&] { return relay->http_requests().size() == n; });
    };
    auto first = count();
    ASSERT_TRUE(arrived(1));
    EXPECT_FALSE(first.finished());
    relay->open_gate("open later");
    auto answered = first.join_blocking();
    ASSERT_TRUE(answered.has_value() && *answered);
    // Once the gate opens, the relay's own count answers; nothing was stored, so the count is 0.
    EXPECT_EQ((*answered)->body, R"({"count":0})");

    auto second = count();
    ASSERT_TRUE(arrived(2));
    relay->stop();
    auto cut = second.join_blocking();
    // The task finishes, but with no response, because stop cut the held request.
    ASSERT_TRUE(cut.has_value());
    EXPECT_FALSE(*cut);
}

// A post enters the log only with its event stored. Held between its arrival and its storing, it
// shows in neither; a reader that trusts the log (reads it, then the store) never misses the event.
TEST(FakeRelayHttp, APostInTheLogIsAlreadyStored) {
    std::promise<void> reached, release;
    auto released = release.get_future().share();
    auto relay = FakeRelay::start();
    // The hook runs on the relay's side after arrival and before storing. Only /events posts are
    // held, by signalling reached and then waiting on released.
    relay->set_before_store_answer([&reached, released](const RelayHttpRequest& r) {
        if (r.target != "/events") return;
        reached.set_value();
        released.wait();
    });
    auto key = *nostr::SecretKey::generate();
    const auto event = signed_event(7, 100, {{"e", std::string(64, 'a')}}, key);
    // Counts the /events log entries whose event is not in the store; any nonzero result breaks
    // the promise under test.
    auto logged_but_not_stored = [&] {
        const auto log = relay->http_requests();
        const auto stored = relay->stored_events();
        const bool kept = std::any_of(stored.begin(), stored.end(), [&](const nostr::Event& e) { return e.id == event.id; });
        return std::count_if(log.begin(), log.end(), [&](const RelayHttpRequest& r) { return r.target == "/events" && !kept; });
    };

    zorv::platform::Runtime rt(2);
    auto http = *zorv::platform::HttpClient::create();
    zorv::platform::HttpRequest request;
    request.method = "POST";
    request.url = relay->http_url() + "/events";
    request.headers.add("Authorization", "Bearer t");
    request.body = nostr::to_json(event);
    auto posting = zorv::platform::spawn(rt.executor(), http.send(std::move(request)));
    // The relay's thread waits in the hook: it is let go on every way out of the test.
    bool let_go = false;
    auto let_go_once = [&] {
        // std::exchange makes the release happen only once, since a second set_value on the
        // promise would throw.
        if (!std::exchange(let_go, true)) release.set_value();
    };
    struct Guard {
        std::function<void()> fn;
        ~Guard() { fn(); }
    } guard{let_go_once};
    // The wait is bounded at 30 seconds, so a hook that is never reached fails the test instead of
    // hanging it.
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(logged_but_not_stored(), 0);

    let_go_once();
    auto answered = posting.join_blocking();
    ASSERT_TRUE(answered.has_value() && *answered);
    EXPECT_EQ((*answered)->status, 200u);
    ASSERT_EQ(relay->http_requests().size(), 1u);
    EXPECT_EQ(relay->stored_events().size(), 1u);
    EXPECT_EQ(logged_but_not_stored(), 0);
}

// A client that keeps its connection open after a request must not hold the relay's stop.
TEST(FakeRelayHttp, StopDoesNotWaitForAnIdleKeptAliveConnection) {
    namespace asio = boost::asio;
    auto relay = FakeRelay::start();
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // A raw socket lets the test control the connection and leave it open.
    socket.connect({asio::ip::make_address("127.0.0.1"), relay->port()});
    const std::string request = "GET /.well-known/nostr.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::streambuf head;
    // Reading to the end of the answer's headers shows the request was answered and the connection
    // is now idle.
    asio::read_until(socket, head, "\r\n\r\n");
    auto stopping = std::async(std::launch::async, [&] { relay->stop(); });
    // Only a hang guard: a stop that waited for the connection would wait for as long as it is open.
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The socket is closed before the last wait, so a stop that did wait on the connection still
    // ends, and the test fails instead of hanging.
    socket.close();
    stopping.wait();
}

// A stop gives the loop two seconds; a request still being answered then is abandoned with the
// loop, and the relay's teardown must survive it (AddressSanitizer sees a use after free if not).
TEST(FakeRelayHttp, StopAbandonsARequestStillBeingAnswered) {
    namespace asio = boost::asio;
    auto relay = FakeRelay::start();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // This replaces the relay's answering; the handler signals entered and then blocks until the
    // test releases it.
    relay->set_http_handler([&entered, released](const RelayHttpRequest&) {
        entered.set_value();
        released.wait();
        return RelayHttpAnswer{200, {}, "late"};
    });
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), relay->port()});
    // The request is only sent, never read, so its answer is left to be abandoned.
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    entered.get_future().wait();
    // Signalled from the stop's own thread just before stop, so the sleep below starts no earlier
    // than the stop does.
    std::promise<void> stop_called;
    auto stopping = std::async(std::launch::async, [&] {
        stop_called.set_value();
        relay->stop();
    });
    // Held past the stop's two seconds, so the answer is still on its way when the loop stops; a
    // slower start of the stop only lets the answer finish in time, which passes too.
    stop_called.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    release.set_value();
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stopping.wait();
    // Destroys the relay while the client socket is still open, which is the teardown this test
    // exercises.
    relay.reset();
    socket.close();
}

}  // namespace
