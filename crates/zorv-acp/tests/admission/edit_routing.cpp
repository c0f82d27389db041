// Edit routing and failure notices against the fake relay: the original's query as the relay gets
// it, every answer that is refused with its warning, the reply positions, and notices arriving at
// /events with their thread tags, or lost with theirs.
#include "admission/admission_fixture.hpp"

#include <zorv/acp/admission/edit_routing.hpp>
#include <zorv/acp/admission/failure_notice.hpp>

namespace zorv::acp::test {
namespace {

// Runs edit routing and failure notices against the fake relay; posted() and routing_warnings()
// read back what the relay received and what was logged.
class EditRouting : public AdmissionFixture {
public:
    // An ordinary message in the given channel that mentions the sibling. It is created 100 s
    // before kStart so that it predates any edit, and the extra tags follow the h and p tags.
    nostr::Event original(nostr::Tags extra = {}, const nostr::SecretKey& key = user_key(),
                          const platform::Uuid& channel = kChannelA, std::uint16_t kind = 9) {
        nostr::Tags tags{{"h", channel.to_string()}, {"p", hex_of(sibling_key())}};
        tags.insert(tags.end(), extra.begin(), extra.end());
        return make_event(kind, kStart - 100, std::move(tags), "the first wording", key);
    }
    // A kind 40003 message, which route_edit treats as an edit; it points at target through its e
    // tag and mentions the bot.
    nostr::Event edit_of(const std::string& target, const nostr::SecretKey& key = user_key()) {
        return make_event(40003, kStart, {{"h", kChannelA.to_string()}, {"e", target}, {"p", bot_hex()}}, "better wording", key);
    }
    // Routes in kChannelA only, which the fetch filter uses as its h value.
    std::optional<EditRoute> route(const nostr::Event& edit) { return run(route_edit(edit, client(), kChannelA)); }
    // Every event body sent to /events, in order, parsed back.
    std::vector<nostr::Event> posted() const {
        std::vector<nostr::Event> out;
        for (const auto& r : relay->http_requests())
            if (r.target == "/events") out.push_back(*nostr::parse_event(r.body));
        return out;
    }
    std::vector<platform::log::Record> routing_warnings() const {
        std::vector<platform::log::Record> out;
        for (const auto& r : logs.records())
            if (r.target == kEditRoutingTarget) out.push_back(r);
        return out;
    }
};

// Keeps a message's e tags in their order; these tags decide where a notice sits in a thread.
nostr::Tags e_tags(const nostr::Event& event) {
    nostr::Tags out;
    for (const auto& t : event.tags)
        if (t[0] == "e") out.push_back(t);
    return out;
}

// An edit is resolved by fetching its target by id, limited to kinds 9 and 40002, to the channel
// and to one result. The route carries the original's p mentions and no thread, because the
// original is top-level.
TEST_F(EditRouting, FetchesTheOriginalWithTheExactFilter) {
    const auto top = original();
    relay->add_event(top);
    const auto edit = edit_of(top.id.to_hex(), stranger_key());  // someone else's message is routed too
    auto routed = route(edit);
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->id, top.id.to_hex());
    // The mentions are the original's (the sibling), not the edit's p tag that names the bot.
    EXPECT_EQ(routed->thread_ref, (ThreadRef{{hex_of(sibling_key())}, std::nullopt, std::nullopt}));
    ASSERT_EQ(queries().size(), 1u);
    EXPECT_EQ(queries()[0], json::parse(R"([{"ids":[")" + top.id.to_hex() + R"("],"kinds":[9,40002],"#h":[")" +
                                        kChannelA.to_string() + R"("],"limit":1}])")
                                .value());
    EXPECT_TRUE(routing_warnings().empty());

    // Not an edit, or an edit without a usable target: nothing is asked.
    EXPECT_FALSE(route(original()));
    // An edit whose e values are a short string and an empty tag has no usable target.
    EXPECT_FALSE(route(make_event(40003, kStart, {{"e", "abc"}, {"e"}}, "x")));
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_TRUE(routing_warnings().empty());
}

// Each way the fetched original can be rejected leaves no route and exactly one Warn line naming
// the edit id and the target id.
TEST_F(EditRouting, EveryRefusalHasItsWarning) {
    const auto top = original();
    relay->add_event(top);
    // The same kind of message posted to kChannelB; the fetch's h filter excludes it, so the relay
    // returns nothing.
    const auto elsewhere = original({}, user_key(), kChannelB);
    relay->add_event(elsewhere);
    auto forged = top;
    // Flipping one bit of the signature keeps the id but breaks verification.
    forged.sig.bytes[0] ^= 1;
    // A different event whose extra tag changes its id, so returning it for the target's id fails
    // the id check.
    const auto other = original({{"x", "1"}});
    auto as_array = [](std::vector<nostr::Event> events) {
        std::string out = "[";
        for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + nostr::to_json(events[i]);
        return out + "]";
    };
    struct Case {
        const char* name;
        std::string target;
        std::function<void()> script;
        bool routed;
        std::string warning;  // the message after "edit routing: "
    };
    const std::vector<Case> cases = {
        {"in another channel", elsewhere.id.to_hex(), [] {}, false, "original event was not returned"},
        {"null", top.id.to_hex(), [&] { relay->script_http("/query", {HttpScript::with_body("null")}); }, false,
         "original event was not returned"},
        {"an object", top.id.to_hex(), [&] { relay->script_http("/query", {HttpScript::with_body(nostr::to_json(top))}); },
         false, "original event was not returned"},
        {"empty", std::string(64, '7'), [] {}, false, "original event was not returned"},
        {"not an event", top.id.to_hex(), [&] { relay->script_http("/query", {HttpScript::with_body(R"([{"id":1}])")}); },
         false, "malformed original event: "},
        {"another event", top.id.to_hex(), [&] { relay->script_http("/query", {HttpScript::with_body(as_array({other}))}); },
         false, "original event failed id/signature verification"},
        {"forged", top.id.to_hex(), [&] { relay->script_http("/query", {HttpScript::with_body(as_array({forged}))}); },
         false, "original event failed id/signature verification"},
        {"two events, the first counts", top.id.to_hex(),
         [&] { relay->script_http("/query", {HttpScript::with_body(as_array({top, other}))}); }, true, ""},
        {"error status", top.id.to_hex(), [&] { relay->script_http("/query", {HttpScript::with_status(500, "boom")}); },
         false, "original event fetch failed: HTTP error: POST " + relay->http_url() + "/query returned HTTP 500 Internal Server Error"},
    };
    // Each script changes only the next /query answer; the unscripted cases get the fake relay's
    // own answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        c.script();
        const auto edit = edit_of(c.target);
        EXPECT_EQ(route(edit).has_value(), c.routed);
        const auto warnings = routing_warnings();
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
        // A prefix match, because the malformed-event warning ends with the parser's error text.
        EXPECT_TRUE(warnings[0].message.starts_with("edit routing: " + c.warning)) << warnings[0].message;
        EXPECT_EQ(warnings[0].field("edit_event_id"), edit.id.to_hex());
        EXPECT_EQ(warnings[0].field("target_event_id"), c.target);
    }

    // Slower than 2 s: timed out, even though the answer comes later.
    logs.clear();
    // Held for 120 s against the 2 s limit: route_edit gives up and logs the timeout instead of
    // waiting.
    relay->script_http("/query", {HttpScript::delayed(120s)});
    EXPECT_FALSE(run_past_limit(route_edit(edit_of(top.id.to_hex()), client(), kChannelA), 2s));
    const auto warnings = routing_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "edit routing: original event fetch timed out");
}

// edit_route_key decides where a reply goes. A non-edit uses its own p tags and root/reply e tags
// and ignores any route. A routed edit uses the original's mentions, and a top-level original
// makes the target both root and parent. An edit without a route keeps its own mentions and gets
// no thread.
TEST_F(EditRouting, RepliesGoWhereTheOriginalStands) {
    const std::string root(64, '1'), parent(64, '2'), target(64, '3');
    const auto plain = make_event(9, kStart, {{"p", "m1"}}, "x");
    const auto reply = make_event(9, kStart, {{"e", root, "", "root"}, {"e", parent, "", "reply"}, {"p", "m2"}}, "x");
    const auto edit = make_event(40003, kStart, {{"e", target}, {"p", "m3"}}, "x");
    const EditRoute top_level{target, ThreadRef{{"m4"}, std::nullopt, std::nullopt}};
    const EditRoute in_thread{target, ThreadRef{{"m5"}, root, parent}};
    struct Case {
        const char* name;
        const nostr::Event* event;
        std::optional<EditRoute> route;
        ThreadRef position;
    };
    const Case cases[] = {
        {"top-level message", &plain, std::nullopt, {{"m1"}, std::nullopt, std::nullopt}},
        {"reply in a thread", &reply, std::nullopt, {{"m2"}, root, parent}},
        {"edit of a top-level message", &edit, top_level, {{"m4"}, target, target}},
        {"edit of a reply", &edit, in_thread, {{"m5"}, root, parent}},
        {"edit without route", &edit, std::nullopt, {{"m3"}, std::nullopt, std::nullopt}},
        {"a route on a plain message", &plain, top_level, {{"m1"}, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit_route_key(*c.event, c.route), c.position);
    }
}

// A failure notice is posted as kind 9 by the bot with the h tag first. Its e tags place it in the
// last event's thread, and the original is fetched when an edit arrived without a route.
TEST_F(EditRouting, FailureNoticesArriveInTheirThread) {
    const auto top = original();
    const auto root = original({}, sibling_key());
    const auto in_thread = make_event(9, kStart - 50,
                                      {{"h", kChannelA.to_string()}, {"e", root.id.to_hex(), "", "root"},
                                       {"e", top.id.to_hex(), "", "reply"}},
                                      "a reply", user_key());
    relay->add_events({top, root, in_thread});
    const auto id = [](const nostr::Event& e) { return e.id.to_hex(); };
    // Wraps an event as the last queued event of kChannelA, together with the route admission
    // found, if any.
    auto queued = [](nostr::Event event, std::optional<EditRoute> route = std::nullopt) {
        QueuedEvent q;
        q.event = std::move(event);
        q.edit_original = std::move(route);
        q.channel_id = kChannelA;
        return q;
    };
    struct Case {
        const char* name;
        QueuedEvent last;
        nostr::Tags e_tags;
        std::size_t queries;  // the original fetched by the notice task
        std::string routing_warning;
    };
    // A route from admission with an empty ThreadRef still yields a single reply tag to the
    // original. An edit of a reply that the notice routes itself gets the reply's root and parent.
    // A missing original costs one query and a warning, and the notice is still posted, without e
    // tags.
    const std::vector<Case> cases = {
        {"top-level message", queued(top), {}, 0, ""},
        {"reply in a thread", queued(in_thread), {{"e", id(root), "", "root"}, {"e", id(top), "", "reply"}}, 0, ""},
        {"edit routed at admission", queued(edit_of(id(top)), EditRoute{id(top), ThreadRef{}}),
         {{"e", id(top), "", "reply"}}, 0, ""},
        {"edit of a reply, routed by the notice", queued(edit_of(id(in_thread))),
         {{"e", id(root), "", "root"}, {"e", id(top), "", "reply"}}, 1, ""},
        {"edit whose original is gone", queued(edit_of(std::string(64, '9'))), {}, 1,
         "edit routing: original event was not returned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const auto before_queries = queries().size();
        const auto before = posted().size();
        // The notice content is the reason text passed in, unchanged.
        run(deliver_failure_notice(c.last, kChannelA, "turn exceeded its maximum duration", client()));
        const auto all = posted();
        ASSERT_EQ(all.size(), before + 1);
        const auto& notice = all.back();
        EXPECT_EQ(notice.kind, 9);
        EXPECT_EQ(notice.pubkey, bot_key().public_key());
        EXPECT_EQ(notice.content, "turn exceeded its maximum duration");
        EXPECT_TRUE(notice.verify());
        EXPECT_EQ(notice.tags.front(), (nostr::Tag{"h", kChannelA.to_string()}));
        EXPECT_EQ(e_tags(notice), c.e_tags);
        EXPECT_EQ(queries().size(), before_queries + c.queries);
        // None of these deliveries times out.
        EXPECT_TRUE(logs.find(kPoolTarget, "failure notice timed out").empty());
        if (!c.routing_warning.empty()) {
            EXPECT_EQ(routing_warnings().at(0).message, c.routing_warning);
        }
    }
    // The relay answers after 5 s, or refuses: the notice is lost with one warning.
    logs.clear();
    // Held past the 5 s limit: the notice is dropped with one Warn line naming the channel.
    relay->script_http("/events", {HttpScript::delayed(120s)});
    run_past_limit(deliver_failure_notice(queued(top), kChannelA, "lost", client()), 5s);
    auto timed_out = logs.find(kPoolTarget, "failure notice timed out");
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].level, platform::log::Level::Warn);
    EXPECT_EQ(timed_out[0].field("channel"), kChannelA.to_string());
    // A 400 answer ends in one failure line that carries the HTTP error.
    relay->script_http("/events", {HttpScript::with_status(400, R"({"error":"invalid"})")});
    run(deliver_failure_notice(queued(top), kChannelA, "refused", client()));
    auto failed = logs.records();
    std::erase_if(failed, [](auto& r) { return !r.message.starts_with("failure notice failed: "); });
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "failure notice failed: HTTP error: POST " + relay->http_url() + "/events returned HTTP 400 Bad Request");
    EXPECT_EQ(failed[0].field("channel"), kChannelA.to_string());
}

// With token credentials the notice is still posted with the bot's pubkey, but with a zero
// signature and with the token sent as a bearer header.
TEST_F(EditRouting, TokenModeNoticesAreUnsignedDrafts) {
    const auto top = original();
    QueuedEvent last;
    last.event = top;
    run(deliver_failure_notice(last, kChannelA, "in token mode", client(token_credentials("tok"))));
    const auto all = posted();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].sig.is_zero());
    EXPECT_EQ(all[0].pubkey, bot_key().public_key());
    EXPECT_EQ(relay->http_requests().back().header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace zorv::acp::test
