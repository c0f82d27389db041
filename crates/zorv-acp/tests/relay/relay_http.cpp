// The relay HTTP client against the fake relay's HTTP side: the authorization of both modes, the
// retry matrix and its texts, the query, count and event endpoints, and exhaustive paging.
#include "support/relay_http_support.hpp"

#include <zorv/testing/test_device_key.hpp>

#include <zorv/platform/crypto.hpp>

#include <fmt/format.h>

#include <array>
#include <set>

namespace zorv::acp::test {
namespace {

using RelayHttp = RelayHttpFixture;

// Runs relay_query to completion on the fixture. With no filters the body is "[]", which is the
// body the key-mode test hashes into the payload tag.
RelayResult<json::value> query(RelayHttp& f, const RelayHttpClient& c, std::vector<RelayFilter> filters = {}) {
    return f.run(relay_query(c, std::move(filters)));
}

// A device key of the test's own: its tag is one the fake relay verifies.
struct FixedDeviceTagger : DeviceTagSigner {
    // Kept as a member so the test can read key_text() afterwards and compare it with the device
    // tag found on every attempt.
    zorv::testing::TestDeviceKey key;
    // Hands each unsigned NIP-98 event to the test key, so the relay sees a device tag it can
    // verify; the key-mode test expects this tag on both the first attempt and the retried one.
    platform::Result<nostr::UnsignedEvent> attach_device_tag(const nostr::UnsignedEvent& event) const override {
        return key.tagged(event);
    }
};

// One scripted 503 is followed by the relay's own 200, so the call makes exactly two attempts, and
// each must carry a newly built and signed event.
TEST_F(RelayHttp, KeyModeSignsEveryAttemptAfresh) {
    start_relay();
    relay->script_http("/query", {HttpScript::with_status(503)});
    auto c = client();
    // The four-element attestation is expected in x-auth-tag, on every attempt, as the JSON array
    // text of those elements.
    c.auth_tag = owner_attestation_header({"auth", std::string(64, 'a'), "kind=9", std::string(128, 'f')});
    auto tagger = std::make_shared<FixedDeviceTagger>();
    c.device_tagger = tagger;
    // Only the pause before the second attempt is moved over: the device tag's own limit runs on
    // this clock too, and a loaded machine's slow tag must not be taken for a stuck one.
    auto job = platform::spawn(rt.executor(), relay_query(c, {}));
    // Waits for the first attempt to reach the relay before looking at timers; until then the
    // retry pause may not be pending yet.
    ASSERT_TRUE(eventually([&] { return requests("/query").size() == 1; }));
    // Requiring exactly one pending deadline, within 1s of now, means the retry pause is the only
    // timer when the clock moves, so advancing by 1s fires nothing else on this clock.
    ASSERT_TRUE(eventually([&] {
        const auto waits = clock.pending_deadlines();
        return waits.size() == 1 && waits[0] - clock.now() <= 1s;
    }));
    clock.advance(1s);
    auto done = job.join_blocking();
    // done is the join result and *done the relay call's result; both must be successes.
    ASSERT_TRUE(done && *done);

    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].refusal, "");  // the relay's own NIP-98 checks passed, the device tag's too
    EXPECT_EQ(sent[1].device_tag, std::optional<std::string>(""));
    std::vector<std::string> nonces;
    for (const auto& r : sent) {
        auto event = nip98_event(r);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, 27235);
        EXPECT_EQ(event->pubkey, bot_key().public_key());
        // The tags are checked by position in the order u, method, nonce, payload, device, so any
        // change to the order the client builds them in fails here.
        ASSERT_EQ(event->tags.size(), 5u);
        EXPECT_EQ(event->tags[0], (nostr::Tag{"u", relay->http_url() + "/query"}));
        EXPECT_EQ(event->tags[1], (nostr::Tag{"method", "POST"}));
        EXPECT_EQ(event->tags[2][0], "nonce");
        EXPECT_TRUE(platform::Uuid::parse(event->tags[2][1]));
        // The payload tag is the hex SHA-256 of the exact body bytes, here the two characters
        // "[]".
        EXPECT_EQ(event->tags[3], (nostr::Tag{"payload", platform::hex_encode(platform::sha256(std::string_view("[]")))}));
        EXPECT_EQ(event->tags[4].at(0), "device");
        EXPECT_EQ(event->tags[4].at(1), tagger->key.key_text());
        nonces.push_back(event->tags[2][1]);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("x-auth-tag"), R"(["auth",")" + std::string(64, 'a') + R"(","kind=9",")" + std::string(128, 'f') + "\"]");
        EXPECT_EQ(r.body, "[]");
    }
    // Equal nonces would mean the first signed event was sent again on the retry instead of being
    // rebuilt.
    EXPECT_NE(nonces[0], nonces[1]);
    // Standard padded base64 of the event keyed id, pubkey, created_at, kind, tags, content, sig.
    auto header = std::string(*sent[0].header("Authorization"));
    // The header must equal the base64 of nostr::to_json of the decoded event, so the field order
    // of that serialization is part of what is checked.
    EXPECT_EQ(header, "Nostr " + platform::base64_encode(nostr::to_json(*nip98_event(sent[0]))));
}

// An empty body is still signed. Its payload tag is the well-known SHA-256 of zero bytes, and the
// empty refusal shows the authorization passed, so the 400 comes from the content.
TEST_F(RelayHttp, EmptyBodyIsHashedAndAuthorizedLikeAnyOther) {
    start_relay();
    auto posted = run(nip98_post(client(), "/events", ""));
    // A 400 is final: a single request is made, and the error names the method, the full URL and
    // the status line.
    EXPECT_EQ(relay_error_display(posted.error()), "HTTP error: POST " + relay->http_url() + "/events returned HTTP 400 Bad Request");
    auto sent = requests("/events");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].refusal, "");
    EXPECT_EQ(nip98_event(sent[0])->tags[3][1], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// In token mode the Authorization header comes from the credentials' token cell, and the test
// shows it being read again for an attempt made after the token changes.
TEST_F(RelayHttp, TokenModeSendsTheCurrentBearerToken) {
    FakeRelayOptions o;
    o.tokens = {"tok-1", "tok-2"};
    start_relay(o);
    auto credentials = token_credentials("tok-1");
    auto c = client(credentials);
    ASSERT_TRUE(query(*this, c));
    // With no auth_tag set, the header is absent altogether, not sent empty.
    EXPECT_FALSE(requests("/query")[0].header("x-auth-tag"));  // never an empty header

    // A token refreshed while a call retries is used by the next attempt.
    relay->script_http("/query", {HttpScript::with_status(429)});
    // Replacing the token through credentials changes what copy sends, so the clone uses the same
    // token cell; only its auth_tag is set differently.
    auto copy = clone_relay_http_client(c);
    copy.auth_tag = R"(["auth","o","c","s"])";
    std::atomic<bool> replaced = false;
    auto job = platform::spawn(rt.executor(), relay_query(copy, {}));
    // Two requests in total: the earlier successful query, plus this call's first attempt, which
    // gets the 429.
    ASSERT_TRUE(eventually([&] { return requests("/query").size() == 2; }));
    // Waiting for the retry timer puts the token replacement strictly between the 429 attempt and
    // the next one.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // The replacement is made against the generation held in the credentials; it must report
    // success, or the third request would still carry tok-1.
    replaced = credentials.token->cell->replace(*credentials.token->generation, 0, platform::SecretString(std::string("tok-2")), 0);
    // Moves the manual clock along until the job ends, which releases the pending retry pause.
    ASSERT_TRUE(drive(clock, [&] { return job.finished(); }));
    EXPECT_TRUE(replaced);
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer tok-2");
    EXPECT_EQ(sent[2].header("x-auth-tag"), R"(["auth","o","c","s"])");
    EXPECT_EQ(sent[2].refusal, "");
}

// A token-style identity with no secret and no token gives an empty Authorization header; the
// relay's 401 is final, so only one request is sent.
TEST_F(RelayHttp, WithoutASecretKeyTheAuthorizationIsEmptyAndTheRelayRefuses) {
    start_relay();
    BotCredentials no_secret{std::nullopt, core::SigningIdentity::token(bot_key().public_key())};
    auto got = query(*this, client(no_secret));
    EXPECT_EQ(relay_error_display(got.error()), "HTTP error: POST " + relay->http_url() + "/query returned HTTP 401 Unauthorized");
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "");
}

// Each row lists the statuses scripted for one call, followed by the relay's own 200. Four 503s
// give four requests and an error, so one call makes at most four attempts; 429, 502, 503 and 504
// are retried, while 500, 404, 301, 599 and 204 each end the call after one request.
TEST_F(RelayHttp, RetriesTransientStatusesOnly) {
    start_relay();
    struct Case {
        std::vector<unsigned> statuses;  // scripted, then the relay's own 200
        std::size_t requests;
        std::string error;  // after "POST <url> returned HTTP "
    } cases[] = {
        {{503, 503, 503, 503}, 4, "503 Service Unavailable"},
        {{503}, 2, ""},
        {{429, 502, 504}, 4, ""},
        {{500}, 1, "500 Internal Server Error"},
        {{404}, 1, "404 Not Found"},
        {{301}, 1, "301 Moved Permanently"},
        {{599}, 1, "599 <unknown status code>"},
        {{204}, 1, "success"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.statuses.front());
        const auto before = requests("/count").size();
        std::vector<HttpScript> scripts;
        // A 204 is scripted with an empty body, as a no-content reply has none; the other statuses
        // get "{}".
        for (auto s : k.statuses) scripts.push_back(HttpScript::with_status(s, s == 204 ? "" : "{}"));
        relay->script_http("/count", scripts);
        auto posted = run(nip98_post(client(), "/count", "[]"));
        // Only this case's requests are counted, since the relay's request history is kept across
        // the cases.
        EXPECT_EQ(requests("/count").size() - before, k.requests);
        // Both "" and "success" mean the call succeeded; "success" marks the 204 row, which ends
        // without any retry.
        if (k.error.empty() || k.error == "success") {
            EXPECT_TRUE(posted);
        } else {
            ASSERT_FALSE(posted);
            EXPECT_EQ(relay_error_display(posted.error()), "HTTP error: POST " + relay->http_url() + "/count returned HTTP " + k.error);
        }
        // Clears scripts left unused, such as the extra 200-less entries, so they cannot answer
        // the next case.
        relay->script_http("/count", {});
    }
}

// The base pauses are 0.5, 1 and 2 s, scaled by a factor that depends on the wall clock's
// sub-second part. At a fraction of zero they print as 0.4, 0.8 and 1.6; just under one second, as
// 0.4, 0.9 and 1.8, with one decimal shown.
TEST_F(RelayHttp, RetriesAreLoggedWithTheirJitteredWaits) {
    start_relay();
    const auto url = relay->http_url() + "/count";
    struct Case {
        std::chrono::nanoseconds wall_fraction;
        std::array<const char*, 3> waits;  // 0.5, 1 and 2 s × the factor
    } cases[] = {{0ns, {"0.4", "0.8", "1.6"}}, {999'999'999ns, {"0.4", "0.9", "1.8"}}};
    for (const auto& k : cases) {
        logs.clear();
        clock.set_wall_now(platform::ManualClock::kDefaultWallStart + k.wall_fraction);
        relay->script_http("/count", std::vector<HttpScript>(4, HttpScript::with_status(503)));
        ASSERT_FALSE(run(nip98_post(client(), "/count", "[]")));
        // All four 503 replies are logged as retriable, including the last one, after which no
        // retry follows.
        EXPECT_EQ(logs.find(kRelayTarget, "POST " + url + " returned retriable HTTP 503 Service Unavailable").size(), 4u);
        // The attempt number in a retry message counts retries from 1 to 3, not requests.
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(logs.find(kRelayTarget, fmt::format("retrying POST {} (attempt {}) in {}s", url, n, k.waits[n - 1])).size(),
                      1u)
                << n;
    }
}

TEST_F(RelayHttp, TimeoutsAndRefusedConnectionsAreRetried) {
    start_relay();
    // Held replies never answer, so every attempt ends at the 150ms client limit, and the final
    // error reports that limit.
    relay->script_http("/query", std::vector<HttpScript>(4, HttpScript::held()));
    auto slow = query(*this, client(key_credentials(), std::nullopt, 150ms));
    EXPECT_EQ(relay_error_display(slow.error()),
              "HTTP error: request to " + relay->http_url() + "/query timed out after 150ms");
    // The client's time-outs do not tell when the relay read each attempt.
    EXPECT_TRUE(eventually([&] { return requests("/query").size() == 4; })) << requests("/query").size() << " requests";
    // There is one network-error record per attempt, four in all, the same count as for retried
    // statuses.
    EXPECT_EQ(logs_starting(logs, kRelayTarget, "POST " + relay->http_url() + "/query network error: request to").size(), 4u);

    // Nothing listens on this port, so each connect is refused; refused connects are retried like
    // time-outs, giving three retry records for four attempts.
    const auto port = closed_port();
    const auto base = "http://127.0.0.1:" + std::to_string(port);
    auto refused = query(*this, client(key_credentials(), base));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("connect to 127.0.0.1:" + std::to_string(port) + " failed")) << refused.error().text;
    EXPECT_EQ(logs_starting(logs, kRelayTarget, "retrying POST " + base + "/query (attempt").size(), 3u);
}

TEST_F(RelayHttp, FailureAtEveryStepOfARetriedCallIsReported) {
    // A call whose first attempt is refused (503), then answered: fail each of its steps in turn.
    for (auto kind : {::zorv::testing::FailAt::Kind::Close, ::zorv::testing::FailAt::Kind::Drop, ::zorv::testing::FailAt::Kind::Garbage,
                      ::zorv::testing::FailAt::Kind::Oversize}) {
        // Step 1 is the exchange answered with 503 and step 2 the retried exchange. Either failing
        // must surface as an error, and the relay is restarted for each pair so request history
        // and failure points start fresh.
        for (std::size_t step = 1; step <= 2; ++step) {
            SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " step " << step);
            start_relay();
            relay->script_http("/query", {HttpScript::with_status(503)});
            relay->fail_at({step, kind});
            auto got = query(*this, client());
            if (kind == ::zorv::testing::FailAt::Kind::Garbage || kind == ::zorv::testing::FailAt::Kind::Oversize) {
                ASSERT_FALSE(got);  // an answer of 200 whose body is unusable
                EXPECT_TRUE(got.error().text.starts_with(kind == ::zorv::testing::FailAt::Kind::Garbage ? "error decoding response body: "
                                                                                                : "response body from "))
                    << got.error().text;
            } else {
                // A connection lost mid-exchange is neither a time-out nor a connect failure.
                ASSERT_FALSE(got);
                // The check is for an "HTTP error: " prefix only, since the rest of the text
                // depends on how the connection was lost.
                EXPECT_EQ(relay_error_display(got.error()).rfind("HTTP error: ", 0), 0u);
            }
            relay->stop();
        }
    }
    // A stalled answer ends at the request limit and is retried.
    start_relay();
    relay->fail_at({1, ::zorv::testing::FailAt::Kind::Stall});
    // With a 300ms limit, the stalled first attempt times out and the second, which has no failure
    // set, succeeds.
    EXPECT_TRUE(query(*this, client(key_credentials(), std::nullopt, 300ms)));
    EXPECT_EQ(requests("/query").size(), 2u);
}

TEST_F(RelayHttp, QueryCountAndEventEndpoints) {
    start_relay();
    const auto a = make_event(9, 100, {{"h", kChannelA.to_string()}}, "a");
    const auto b = make_event(9, 200, {{"h", kChannelA.to_string()}}, "b");
    relay->add_events({a, b, make_event(7, 300, {})});
    auto c = client();

    RelayFilter f;
    f.kinds = std::vector<std::uint32_t>{9};
    f.tags['h'] = {kChannelA.to_string()};
    f.limit = 5;
    auto got = query(*this, c, {f});
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->is_array());
    ASSERT_EQ(got->as_array().size(), 2u);
    // Results come newest first: b at created_at 200 comes before a at 100, and the kind-7 event
    // is filtered out.
    EXPECT_EQ(got->as_array()[0].as_object().at("content"), "b");
    // Serialization puts kinds first, then the tag filter under "#h", then limit, and leaves unset
    // fields out.
    EXPECT_EQ(requests("/query").back().body,
              R"([{"kinds":[9],"#h":[")" + kChannelA.to_string() + R"("],"limit":5}])");

    // The count is over both filters together: two kind-9 events and an empty filter matching all
    // three give 3, the union rather than the sum of 5.
    auto counted = run(relay_count(c, {f, RelayFilter{}}));
    EXPECT_EQ(json::write_compact(*counted), R"({"count":3})");
    EXPECT_EQ(requests("/count").back().body, R"([{"kinds":[9],"#h":[")" + kChannelA.to_string() + R"("],"limit":5},{}])");

    // relay_query_json sends raw objects as they are, including keys such as top_level that
    // RelayFilter does not have.
    std::vector<json::object> raw{json::parse(R"({"kinds":[7],"top_level":true})")->as_object()};
    auto by_json = run(relay_query_json(c, raw));
    EXPECT_EQ(by_json->as_array().size(), 1u);
    EXPECT_EQ(requests("/query").back().body, R"([{"kinds":[7],"top_level":true}])");

    // Posted events are stored and readable at once.
    const auto posted_event = make_event(1, 400, {}, "posted", bot_key());
    auto posted = run(relay_post_event(c, posted_event));
    EXPECT_EQ(json::write_compact(*posted), R"({"ok":true})");
    // The posted body is exactly nostr::to_json of the event, and the relay stores it as sent.
    EXPECT_EQ(requests("/events").back().body, nostr::to_json(posted_event));
    EXPECT_EQ(relay->stored_events().back(), posted_event);

    struct Reply {
        std::string body;
        std::string post;   // relay_post_event: JSON, or "error: <text>"
        std::string query;  // relay_query
    } replies[] = {
        {"", "null", "error: error decoding response body: "},
        {R"({"ok":false})", R"({"ok":false})", R"({"ok":false})"},
        {"not json", "error: error decoding response body: ", "error: error decoding response body: "},
        // Text that is not valid Unicode costs only itself.
        {R"([{"content":"a\ud800b"}])", "[{\"content\":\"a\uFFFDb\"}]", "[{\"content\":\"a\uFFFDb\"}]"},
        {"[{\"content\":\"a\xff" "b\"}]", "[{\"content\":\"a\uFFFDb\"}]", "[{\"content\":\"a\uFFFDb\"}]"},
    };
    for (const auto& r : replies) {
        SCOPED_TRACE(r.body);
        logs.clear();
        relay->script_http("/events", {HttpScript::with_body(r.body)});
        relay->script_http("/query", {HttpScript::with_body(r.body)});
        // Each pair is a call's result and the expected text; a text starting with "error: " means
        // a failure whose message starts with the rest of that text.
        for (auto [got_reply, expected] : {std::pair{run(relay_post_event(c, posted_event)), r.post}, {query(*this, c), r.query}}) {
            if (expected.starts_with("error: ")) {
                ASSERT_FALSE(got_reply);
                EXPECT_EQ(got_reply.error().kind, RelayError::Kind::Http);
                // substr(7) drops the "error: " marker so that only the client's message prefix is
                // compared.
                EXPECT_TRUE(got_reply.error().text.starts_with(expected.substr(7))) << got_reply.error().text;
                EXPECT_FALSE(got_reply.error().text.empty());
            } else {
                ASSERT_TRUE(got_reply);
                EXPECT_EQ(json::write_compact(*got_reply), expected);
            }
        }
        // What still cannot be read is a warning; what was replaced, a debug record naming where.
        const auto unreadable = logs_starting(logs, kRelayTarget, "relay reply cannot be read: ");
        const auto replaced = logs.find(kRelayTarget, "relay reply read with U+FFFD in place of text that is not valid Unicode");
        // An empty body is no event reply: only the query reads it.
        const std::size_t unreadable_wanted = r.body == "not json" ? 2 : r.body.empty() ? 1 : 0;
        EXPECT_EQ(unreadable.size(), unreadable_wanted);
        // Only the two invalid-Unicode bodies start with "[{". Both calls read each of them, so
        // two replacement records are expected.
        EXPECT_EQ(replaced.size(), r.body.starts_with("[{") ? 2u : 0u);
        for (const auto& record : replaced) EXPECT_FALSE(record.field("replaced").value_or("").empty());
    }
}

// A page of `n` events (ids counting from `first`) at created_at `at`, as a /query reply.
std::string page_of(std::size_t n, std::size_t first, std::int64_t at = 1000) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) body += ',';
        // Ids are the index as 64 zero-padded hex digits, so first=0 and n=2 give ids ending in 0
        // and 1, both at created_at at.
        body += fmt::format(R"({{"id":"{:064x}","created_at":{},"kind":1}})", first + i, at);
    }
    return body + "]";
}

// 1,100 matching events, 110 per second over 5000 to 5009, are fetched in pages of 500, so three
// requests return 500, 500 and 100. The short third page ends the paging, and the "y" event is
// never matched.
TEST_F(RelayHttp, QueryPagePagesThroughTheStore) {
    start_relay();
    // 1,100 events over ten distinct times: pages end in the middle of a second.
    std::vector<nostr::Event> stored;
    for (int i = 0; i < 1100; ++i) stored.push_back(make_event(1, 5000 + i / 110, {{"t", "x"}}, std::to_string(i)));
    relay->add_events(stored);
    relay->add_event(make_event(1, 9999, {{"t", "y"}}));
    // The caller's limit of 3 would have capped the result. It is overwritten along with until and
    // before_id, so all 1,100 events come back.
    auto got = run(query_page(client(), json::parse(R"({"#t":["x"],"limit":3,"until":999999,"before_id":"zz"})")->as_object()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1100u);
    std::set<std::string> ids;
    for (const auto& e : *got) ids.insert(std::string(e.as_object().at("id").as_string()));
    // 1,100 distinct ids show that no event sharing a second at a page edge was repeated or
    // skipped.
    EXPECT_EQ(ids.size(), 1100u);

    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 3u);
    auto filter_of = [](const RelayHttpRequest& r) { return json::parse(r.body)->as_array().at(0).as_object(); };
    // The caller's limit, until and before_id are replaced from the first page on.
    EXPECT_EQ(filter_of(sent[0]).at("limit"), 500);
    // The 500th event is the cursor: the second request asks for events up to its created_at,
    // before its id.
    const auto& cursor = (*got)[499].as_object();
    EXPECT_EQ(filter_of(sent[1]).at("until"), cursor.at("created_at"));
    EXPECT_EQ(filter_of(sent[1]).at("before_id"), cursor.at("id"));
    EXPECT_EQ(filter_of(sent[2]).at("limit"), 500);
}

// Paging stops on a short page and on an empty one. Twenty full pages make 10000 events, after
// which a 21st request asks for limit 1: an empty reply gives exactly the bound, and any event
// there is an error.
TEST_F(RelayHttp, QueryPageBoundsAndCursorChecks) {
    start_relay();
    struct Case {
        std::string name;
        std::vector<std::string> pages;
        std::string result;  // "N events" or the error text
        std::vector<int> limits;
    };
    std::vector<std::string> twenty;
    for (std::size_t p = 0; p < 20; ++p) twenty.push_back(page_of(500, p * 500));
    auto with = [&](std::string last) {
        auto pages = twenty;
        pages.push_back(std::move(last));
        return pages;
    };
    // Builds a full page of 499 valid events plus the given element as the 500th, so the paging
    // code reads its cursor from that element and its checks are applied to it.
    auto full_page_ending = [](std::string last) {
        auto body = page_of(499, 0);
        body.pop_back();
        return body + "," + last + "]";
    };
    // Twenty requests of 500 each, then a final request of 1 that only tests whether the bound was
    // passed.
    std::vector<int> limits21(20, 500);
    limits21.push_back(1);
    const Case cases[] = {
        {"short first page", {page_of(499, 0)}, "499 events", {500}},
        {"full then empty", {page_of(500, 0), "[]"}, "500 events", {500, 500}},
        {"exactly the bound", with("[]"), "10000 events", limits21},
        {"one past the bound", with(page_of(1, 99999)), "query exceeded the exhaustive 10000-event bound", limits21},
        {"an object", {R"({"events":[]})"}, "query response is not an array", {500}},
        {"fractional created_at", {full_page_ending(R"({"id":")" + std::string(64, 'a') + R"(","created_at":10.5})")},
         "query page event lacks created_at", {500}},
        {"created_at as text", {full_page_ending(R"({"id":")" + std::string(64, 'a') + R"(","created_at":"10"})")},
         "query page event lacks created_at", {500}},
        {"negative created_at", {full_page_ending(R"({"id":")" + std::string(64, 'a') + R"(","created_at":-1})")},
         "query page event lacks created_at", {500}},
        {"not an object", {full_page_ending("7")}, "query page event lacks created_at", {500}},
        {"63-character id", {full_page_ending(R"({"id":")" + std::string(63, 'a') + R"(","created_at":10})")},
         "query page event has invalid id", {500}},
        {"id with a g", {full_page_ending(R"({"id":"g)" + std::string(63, 'a') + R"(","created_at":10})")},
         "query page event has invalid id", {500}},
        {"upper-case id", {full_page_ending(R"({"id":")" + std::string(64, 'A') + R"(","created_at":10})"), "[]"}, "500 events",
         {500, 500}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<HttpScript> scripts;
        for (const auto& p : k.pages) scripts.push_back(HttpScript::with_body(p));
        relay->script_http("/query", scripts);
        const auto before = requests("/query").size();
        // An empty filter is used; the request count and the limits are checked only for requests
        // made after this case's own starting count.
        auto got = run(query_page(client(), json::object{}));
        if (got) {
            EXPECT_EQ(std::to_string(got->size()) + " events", k.result);
        } else {
            EXPECT_EQ(got.error().text, k.result);
        }
        auto sent = requests("/query");
        ASSERT_EQ(sent.size() - before, k.limits.size());
        for (std::size_t i = 0; i < k.limits.size(); ++i)
            EXPECT_EQ(json::parse(sent[before + i].body)->as_array().at(0).as_object().at("limit"), k.limits[i]) << i;
        // An upper-case id passes the check and is sent back as before_id unchanged, not lowered.
        if (k.name == "upper-case id") {
            EXPECT_EQ(json::parse(sent[before + 1].body)->as_array().at(0).as_object().at("before_id"),
                      json::value(std::string(64, 'A')));
        }
    }
}

}  // namespace
}  // namespace zorv::acp::test
