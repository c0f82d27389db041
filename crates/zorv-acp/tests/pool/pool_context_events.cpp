// Turn context records from relay replies: times, windows, de-duplication, the bot's last word,
// known and delivered messages, profile names and channel tags.
#include <zorv/acp/pool/pool_context_events.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::acp {
namespace {

namespace json = platform::json;
namespace nostr = platform::nostr;

// Dereferences the parse result unchecked, so every literal passed here must be valid JSON.
json::value parse(std::string_view text) { return *json::parse(text); }

// The bot's key. kOwn is the same hex as text, for use as a message author.
const nostr::PublicKey kOwnKey = *nostr::PublicKey::from_hex(std::string(64, 'b'));
const std::string kOwn(64, 'b');
const std::string kUser(64, 'c');

// One message element: id "m<n>", author, created_at n.
json::object message(int n, const std::string& author = kUser) {
    // created_at equals n, so sorting by time orders the messages by n.
    return json::object{{"id", "m" + std::to_string(n)}, {"pubkey", author}, {"created_at", n}, {"content", "t" + std::to_string(n)}};
}
// Wraps the elements in a JSON array, the shape of a relay reply.
json::value reply(std::vector<json::object> elements) {
    json::array a;
    for (auto& e : elements) a.emplace_back(std::move(e));
    return a;
}
// An absent record yields an empty list, which is how the cases write "no record".
std::vector<std::string> ids_of(const std::optional<ContextEvents>& context) {
    std::vector<std::string> out;
    if (context)
        for (const auto& e : context->events) out.push_back(e.id);
    return out;
}
// Both bounds are inclusive: messages(1, 12) gives m1 to m12.
std::vector<json::object> messages(int first, int last) {
    std::vector<json::object> out;
    for (int i = first; i <= last; ++i) out.push_back(message(i));
    return out;
}

// Integer seconds become UTC text with an offset. Years past 9999 carry a plus and years before
// 0000 a minus. Beyond the last representable year, in either direction, the raw number text is
// kept. Integers outside 64 bits, fractions, exponents and non-string non-numbers give "unknown",
// while a string is kept verbatim.
TEST(ContextEventFromJson, TimeTexts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"-86401", "1969-12-30T23:59:59+00:00"},
        {"0", "1970-01-01T00:00:00+00:00"},
        {"1700000000", "2023-11-14T22:13:20+00:00"},
        {"253402300800", "+10000-01-01T00:00:00+00:00"},
        {"-62167219200", "0000-01-01T00:00:00+00:00"},
        {"-62167219201", "-0001-12-31T23:59:59+00:00"},
        {"8210298412799", "+262143-12-31T23:59:59+00:00"},
        {"8210298412800", "8210298412800"},
        {"-8334632851200", "-262144-01-01T00:00:00+00:00"},
        {"-8334632851201", "-8334632851201"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "unknown"},
        {"1.5", "unknown"},
        {"1e3", "unknown"},
        {R"("yesterday")", "yesterday"},
        {"true", "unknown"},
        {"null", "unknown"},
        {"[1]", "unknown"},
    };
    for (const auto& [at, text] : cases) {
        auto event = context_event_from_json(parse(std::string(R"({"content":"x","created_at":)") + std::string(at) + "}"));
        ASSERT_TRUE(event) << at;
        EXPECT_EQ(event->created_at, text) << at;
    }
    // A missing created_at also reads as "unknown".
    EXPECT_EQ(context_event_from_json(parse(R"({"content":"x"})"))->created_at, "unknown");
}

// A non-string id becomes empty and a non-string pubkey "unknown". The element must be an object
// whose content is a string, otherwise there is no event.
TEST(ContextEventFromJson, FieldsAndFallbacks) {
    EXPECT_EQ(context_event_from_json(parse(R"({"id":"e1","pubkey":"p1","created_at":0,"content":"hi"})")),
              (ContextEvent{"e1", "p1", "1970-01-01T00:00:00+00:00", "hi"}));
    EXPECT_EQ(context_event_from_json(parse(R"({"id":7,"pubkey":null,"content":""})")),
              (ContextEvent{"", "unknown", "unknown", ""}));
    for (auto text : {R"({"id":"e1"})", R"({"content":5})", R"({"content":null})", R"(["content","x"])", R"("x")"})
        EXPECT_FALSE(context_event_from_json(parse(text))) << text;
}

// A non-array reply, an empty array, or any element that is not a usable event gives no record.
TEST(ParseSortedEvents, DirectWindow) {
    EXPECT_FALSE(parse_sorted_events(parse("{}"), 10));
    EXPECT_FALSE(parse_sorted_events(parse("[]"), 10));
    EXPECT_FALSE(parse_sorted_events(parse(R"([{"id":"x"},5])"), 10));

    // Exactly `limit` messages counts as truncated, with one more in the total.
    auto full = parse_sorted_events(reply({message(3), message(1), message(2)}), 3);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kind, ContextKind::History);
    EXPECT_TRUE(full->truncated);
    EXPECT_EQ(full->total, 4u);
    EXPECT_EQ(ids_of(full), (std::vector<std::string>{"m1", "m2", "m3"}));

    // Unusable times sort first; equal times keep the reply's order.
    auto loose = parse_sorted_events(parse(R"([{"id":"a","created_at":5,"content":""},{"id":"b","created_at":-3,"content":""},
        {"id":"c","created_at":"x","content":""},{"id":"d","created_at":5,"content":""},{"id":"e","content":""}])"), 10);
    ASSERT_TRUE(loose);
    EXPECT_FALSE(loose->truncated);
    EXPECT_EQ(loose->total, 5u);
    EXPECT_EQ(ids_of(loose), (std::vector<std::string>{"b", "c", "e", "a", "d"}));
}

TEST(ParseContextEvents, Windows) {
    struct Case {
        std::string name;
        std::vector<json::object> elements;
        std::string root;
        std::uint32_t max_events;
        bool keep_known;
        std::uint32_t window;
        IdSet known;
        std::vector<std::string> ids;  // empty: no record
        bool truncated;
        std::uint64_t total;
        bool over_window;
    };
    // Appends `more` to `list`, to place a root, a duplicate or a bot message after or before
    // plain messages.
    auto with = [](std::vector<json::object> list, std::vector<json::object> more) {
        list.insert(list.end(), more.begin(), more.end());
        return list;
    };
    // For example, in the first row twelve messages exceed the window of 10, so over_window is
    // set. The newest five (max 5) are kept, marked truncated with total 12. In "nothing kept",
    // max 0 leaves no record, yet over_window is still reported.
    const std::vector<Case> cases = {
        {"twelve in a window of ten", messages(1, 12), "", 5, false, 10, {}, {"m8", "m9", "m10", "m11", "m12"}, true, 12, true},
        {"fits", messages(1, 4), "", 5, false, 10, {}, {"m1", "m2", "m3", "m4"}, false, 4, false},
        {"more new than max", messages(1, 6), "", 5, false, 10, {}, {"m2", "m3", "m4", "m5", "m6"}, true, 6, false},
        {"root newest is first", with(messages(1, 3), {message(99)}), "m99", 5, false, 10, {},
         {"m99", "m1", "m2", "m3"}, false, 4, false},
        {"duplicates: first wins",
         with(messages(1, 2), {json::object{{"id", "m1"}, {"pubkey", kUser}, {"created_at", 50}, {"content", "again"}}}), "", 5,
         false, 10, {}, {"m1", "m2"}, false, 2, false},
        {"two without id", {json::object{{"created_at", 1}, {"content", "a"}}, json::object{{"created_at", 2}, {"content", "b"}}},
         "", 5, false, 10, {}, {""}, false, 1, false},
        {"keep known, max 0", {message(1), message(2, kOwn), message(3), message(4), message(9)}, "m9", 0, true, 10,
         {"m1", "m3"}, {"m9", "m1", "m3"}, true, 5, false},
        {"keep known, fresh over max", messages(1, 6), "", 2, true, 10, {"m1", "m2"}, {"m1", "m2", "m5", "m6"}, true, 6, false},
        {"keep known, within bounds", messages(1, 3), "", 5, true, 10, {"m1"}, {"m1", "m2", "m3"}, false, 3, false},
        {"known dropped without keep_known", messages(1, 6), "", 2, false, 10, {"m5", "m6"}, {"m5", "m6"}, true, 6, false},
        {"bot's last word replaces the oldest new one", with({message(1, kOwn)}, messages(2, 8)), "", 3, false, 10, {},
         {"m1", "m7", "m8"}, true, 8, false},
        {"bot key in upper case", with({message(1, std::string(64, 'B'))}, messages(2, 8)), "", 3, false, 10, {},
         {"m1", "m7", "m8"}, true, 8, false},
        {"bot's last word already kept", with(messages(1, 7), {message(8, kOwn)}), "", 3, false, 10, {}, {"m6", "m7", "m8"}, true,
         8, false},
        {"bot's known last word not added", with({message(1, kOwn)}, messages(2, 8)), "", 3, false, 10, {"m1"},
         {"m6", "m7", "m8"}, true, 8, false},
        {"nothing kept", messages(1, 12), "", 0, false, 10, {}, {}, false, 0, true},
    };
    // Where no record comes back, the row must expect no ids, and the other fields are not
    // checked.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto parsed = parse_context_events(reply(k.elements), k.root, k.max_events, kOwnKey, k.keep_known, k.window, k.known);
        EXPECT_EQ(ids_of(parsed.context), k.ids);
        EXPECT_EQ(parsed.over_window, k.over_window);
        if (!parsed.context) {
            EXPECT_TRUE(k.ids.empty());
            continue;
        }
        EXPECT_EQ(parsed.context->truncated, k.truncated);
        EXPECT_EQ(parsed.context->total, k.total);
        // A root makes the kind Thread. root_included holds exactly when the first kept id is the
        // root.
        EXPECT_EQ(parsed.context->kind, k.root.empty() ? ContextKind::History : ContextKind::Thread);
        EXPECT_EQ(parsed.context->root_included, !k.root.empty() && k.ids.front() == k.root);
    }
}

// Every malformed reply gives no record and no window overflow.
TEST(ParseContextEvents, MalformedReplies) {
    for (auto text : {"{}", "null", "[]", R"([1,"x",[],{"id":"m1"}])"}) {
        auto parsed = parse_context_events(parse(text), "", 5, kOwnKey, false, 10, {});
        EXPECT_FALSE(parsed.context) << text;
        EXPECT_FALSE(parsed.over_window) << text;
    }
    // A root without any other message, and a main timeline where an element names the root id.
    auto alone = parse_context_events(reply({message(1)}), "m1", 5, kOwnKey, false, 10, {});
    ASSERT_TRUE(alone.context);
    EXPECT_TRUE(alone.context->root_included);
    EXPECT_EQ(alone.context->total, 1u);
    // m1 exists, but with no root requested root_included stays false.
    auto main = parse_context_events(reply({message(1)}), "", 5, kOwnKey, false, 10, {});
    EXPECT_FALSE(main.context->root_included);
}

// Drops entries whose ids were delivered or are in the batch, and keeps an empty id. Dropping
// delivered entries marks the result truncated, while batch drops do not. Total, kind and
// root_included are carried over even when the root itself is dropped.
TEST(FilterKnownEntries, DropsDeliveredAndBatchMessages) {
    ContextEvents context{ContextKind::Thread, true, false, 9,
                          {{"root", "p", "t", "r"}, {"d1", "p", "t", "a"}, {"b1", "p", "t", "b"}, {"", "p", "t", "c"}, {"n1", "p", "t", "d"}}};
    // No input context, or nothing left after filtering, gives no record.
    EXPECT_FALSE(filter_known_entries(std::nullopt, {"d1"}, {}));

    auto only_batch = filter_known_entries(context, {}, {"b1"});
    EXPECT_EQ(ids_of(only_batch), (std::vector<std::string>{"root", "d1", "", "n1"}));
    EXPECT_FALSE(only_batch->truncated);

    auto delivered = filter_known_entries(context, {"d1", "root"}, {"b1"});
    EXPECT_EQ(ids_of(delivered), (std::vector<std::string>{"", "n1"}));
    EXPECT_TRUE(delivered->truncated);
    EXPECT_TRUE(delivered->root_included);
    EXPECT_EQ(delivered->total, 9u);
    EXPECT_EQ(delivered->kind, ContextKind::Thread);

    ContextEvents all_known{ContextKind::History, false, false, 2, {{"d1", "p", "t", "a"}, {"b1", "p", "t", "b"}}};
    EXPECT_FALSE(filter_known_entries(all_known, {"d1"}, {"b1"}));
}

// Keys come from window authors, the batch event's author and its p tags. Upper case and
// surrounding whitespace are normalized. "unknown", a 63-character key, a non-hex key and a
// repeated mention are dropped.
TEST(CollectProfilePubkeys, AuthorsMentionsAndWindowAuthors) {
    const auto author = *nostr::SecretKey::from_hex(std::string(63, 'c') + "1");
    const std::string mention(64, 'd');
    nostr::UnsignedEvent draft{author.public_key(), 1, 9,
                               {{"p", "  " + std::string(64, 'E') + "\n"}, {"p", std::string(63, 'f')}, {"p", std::string(63, 'a') + "g"},
                                {"p", mention}, {"p", mention}},
                               "hi"};
    // The draft is signed with the test key, so the author's key is only known through
    // public_key().
    const std::vector<BatchEntry> events{{*nostr::sign_event(std::move(draft), author), "rule", std::nullopt, {}}};
    const ContextEvents context{ContextKind::History, false, false, 3,
                                {{"m1", "unknown", "t", "x"}, {"m2", std::string(64, 'B'), "t", "y"}, {"m3", mention, "t", "z"}}};
    EXPECT_EQ(collect_profile_pubkeys(events, context),
              (std::vector<std::string>{std::string(64, 'b'), mention, author.public_key().to_hex(), std::string(64, 'e')}));
    EXPECT_EQ(collect_profile_pubkeys({}, std::nullopt), std::vector<std::string>{});
}

// display_name wins over name, and a null display_name yields no name. nip05 is attested only with
// a four-element auth tag. Keys that differ only in case merge, with the later entry and the last
// duplicate JSON key winning. Entries with an unparseable content or a non-string pubkey are
// dropped, while array content keeps an empty entry.
TEST(ParseProfileNames, NamesAndAttestation) {
    const std::string a(64, 'a'), upper_a(64, 'A');
    auto names = parse_profile_names(parse(R"([
        {"pubkey":")" + std::string(64, 'c') + R"(","content":"{\"display_name\":null,\"name\":\"Carl\"}"},
        {"pubkey":")" + std::string(64, 'd') + R"(","content":"{\"name\":\"Dora\",\"nip05\":\"d@x.org\"}",
         "tags":[["auth","a","b","c"]]},
        {"pubkey":")" + std::string(64, 'e') + R"(","content":"{\"display_name\":\"Eve\",\"name\":\"E\"}",
         "tags":[["auth","a","b"],["x","a","b","c"]]},
        {"pubkey":")" + a + R"(","content":"{\"name\":\"first\"}"},
        {"pubkey":")" + upper_a + R"(","content":"{\"name\":\"second\",\"name\":\"last\"}"},
        {"pubkey":"f","content":"not json"},
        {"pubkey":5,"content":"{}"},
        {"pubkey":"g","content":"[1]"}
    ])"));
    ASSERT_TRUE(names);
    const std::map<std::string, ProfileName> expected = {
        {std::string(64, 'c'), {std::nullopt, std::nullopt, false}},
        {std::string(64, 'd'), {"Dora", "d@x.org", true}},
        {std::string(64, 'e'), {"Eve", std::nullopt, false}},
        {a, {"last", std::nullopt, false}},
        {"g", {std::nullopt, std::nullopt, false}},
    };
    EXPECT_EQ(*names, expected);
    // A non-array reply, an empty one, or one with no usable entry gives no result.
    for (auto text : {"{}", "[]", R"([{"pubkey":"x","content":"{"}])"}) EXPECT_FALSE(parse_profile_names(parse(text))) << text;
}

TEST(ParseChannelInfoTags, ExactGoalsValueAndBlankAbout) {
    // The goals value must match exactly, so "OFF" sets nothing and both flags stay false. A
    // whitespace-only about counts as absent, and the t tag supplies "dm".
    auto info = parse_channel_info_tags(parse(R"([["goals","OFF"],["about","   "],["t","dm"]])").as_array());
    EXPECT_EQ(info, (ChannelInfo{"unknown", "dm", std::nullopt, false, false, std::nullopt}));
}

}  // namespace
}  // namespace zorv::acp
