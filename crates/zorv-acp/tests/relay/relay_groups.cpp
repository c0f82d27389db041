// The relay's own identity (NIP-11) and the readers of its group events: channel discovery, the
// channel information lookup and its cache, admin and member lists, and the relay-key check on
// who authored them.
#include "support/relay_http_support.hpp"

#include <zorv/acp/relay/relay_identity.hpp>

#include <fmt/format.h>

#include <cctype>

namespace zorv::acp::test {
namespace {

// Tests the HTTP readers of relay group events, and the relay's NIP-11 identity, against a fake
// relay from RelayHttpFixture. Discovery posts two /query requests: member lists naming the bot
// (kind 39002), then metadata (kind 39000) for the ids those lists hold. Its result can seed the
// shared caches through attach_shared_caches. Admin lists (39001), member lists and channel info
// each read one /query reply, and lookup_channel_info checks the cache before fetching with a
// retry under a time limit. A client whose relay-key cell holds the relay's key drops group events
// by other authors; identity fetches fill that cell and are repeated once per new connection
// generation.
const std::string kA = kChannelA.to_string();
const std::string kB = kChannelB.to_string();
// A third channel, used where the relay holds no usable description of it.
const platform::Uuid kChannelC = uuid_of("cccccccc-0000-4000-8000-000000000003");
const std::string kC = kChannelC.to_string();

// Dereferences the parse result without checking it, so each case text must be valid JSON holding
// an array.
json::array tags_of(std::string_view text) { return json::parse(text)->as_array(); }

TEST(ChannelTypeFromTags, ReadsMarksAndTheLastTypeTag) {
    // The rules these pairs pin: the last "t" tag picks the type, and a last one that is unknown,
    // miscased, valueless or non-string falls back to "stream". A "hidden" mark gives "dm"
    // whatever the "t" tag says. A "private" mark, whatever its value, turns "stream" into
    // "private" but leaves "dm" alone. Entries that are not arrays, and empty arrays, are skipped.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"([["t","dm"]])", "dm"},
        {R"([["hidden"],["t","stream"]])", "dm"},
        {R"([["private"],["t","dm"]])", "dm"},
        {R"([["t","private"]])", "private"},
        {R"([["private","no"],["t","stream"]])", "private"},
        {R"([["t","Private"]])", "stream"},
        {R"([["t","dm"],["t"]])", "stream"},
        {R"([["t","dm"],["t",5]])", "stream"},
        {R"([["t","private"],["t","dm"]])", "dm"},
        {R"([[],7,["hidden"]])", "dm"},
        {R"([])", "stream"},
    };
    for (const auto& [tags, type] : cases) EXPECT_EQ(channel_type_from_tags(tags_of(tags)), type) << tags;
}

// ChannelInfo is built positionally here. The fourth field follows whether the last "goals" tag
// says "off", and the fifth is set by any "group_chat" tag whatever its value, "no" included.
TEST(ParseChannelInfoTags, LastTagOfANameWins) {
    struct Case {
        std::string_view tags;
        ChannelInfo info;
    } cases[] = {
        {R"([])", {"unknown", "stream", std::nullopt, false, false, std::nullopt}},
        {R"([["name","Ops"],["about","  hello \n"],["t","private"],["group_chat","no"],["goals","off"]])",
         {"Ops", "private", "hello", true, true, std::nullopt}},
        {R"([["name","Ops"],["name"],["about","x"],["about","   "]])", {"unknown", "stream", std::nullopt, false, false, std::nullopt}},
        {R"([["name",""],["goals","off"],["goals","on"]])", {"", "stream", std::nullopt, false, false, std::nullopt}},
        {R"([["goals","off"],["goals"],["goals","off"]])", {"unknown", "stream", std::nullopt, true, false, std::nullopt}},
    };
    // Case three shows a valueless "name" tag reset the name to "unknown", and an "about" that
    // trims to nothing gives no about at all. Case four shows an empty name is kept as "", and a
    // later "goals","on" clears the flag.
    for (const auto& k : cases) EXPECT_EQ(parse_channel_info_tags(tags_of(k.tags)), k.info) << k.tags;
}

class Groups : public RelayHttpFixture {
public:
    void SetUp() override { start_relay(); }

    // Group events signed by the relay (or by `key`).
    nostr::Event group(std::uint16_t kind, std::int64_t at, nostr::Tags tags, const nostr::SecretKey* key = nullptr) {
        // With no key, the relay signs with its own key, which is what the relay-key check
        // accepts.
        if (!key) return relay->sign_as_relay(kind, at, std::move(tags));
        return make_event(kind, at, std::move(tags), "", *key);
    }
    // A client that knows the relay's key.
    RelayHttpClient knowing_client() {
        auto c = client();
        // Sets the cell so that authorship is checked; a bare client() leaves it unknown and
        // accepts every author.
        c.relay_key->set(relay->relay_key().public_key().to_hex());
        return c;
    }
};

TEST_F(Groups, DiscoveryReadsMembershipThenMetadata) {
    // Event 11 mixes ids: the non-UUID one is skipped, the braced form of C is read as C, and A
    // repeats A from event 10. Event 12 names another user, so B's membership there does not
    // count. B's later event with "archived","true" drops B, while C's "archived","yes" does not
    // drop C.
    const auto bot = bot_hex();
    relay->add_events({
        // Member lists naming the bot: A, B and C (A twice), and a d tag that is no UUID.
        group(39002, 10, {{"d", kA}, {"p", bot}}),
        group(39002, 11, {{"d", "not-a-uuid"}, {"d", kB}, {"d", "{" + kC + "}"}, {"d", kA}, {"p", bot}}),
        group(39002, 12, {{"d", kB}, {"p", user_key().public_key().to_hex()}}),  // not the bot's
        // Metadata: A described, B archived by one event of two, C without metadata.
        group(39000, 20, {{"d", kA}, {"name", "Alpha"}, {"about", "  first  "}, {"hidden"}, {"group_chat"}}),
        group(39000, 21, {{"d", kB}, {"name", "Beta"}}),
        group(39000, 22, {{"d", kB}, {"archived", "true"}}),
        group(39000, 23, {{"d", kC}, {"archived", "yes"}, {"name", ""}, {"d", "zz"}}),
    });
    // On A, the "hidden" mark gives "dm", "about" is trimmed, and the bare "group_chat" tag sets
    // the last field. C gets the same values as a default DiscoveredChannel.
    auto found = run(discover_channels_with(knowing_client()));
    ASSERT_TRUE(found) << relay_error_display(found.error());
    DiscoveredChannels expected{
        {kChannelA, {"Alpha", "dm", "first", true}},
        {kChannelC, {"unknown", "unknown", std::nullopt, false}},
    };
    EXPECT_EQ(*found, expected);
    EXPECT_TRUE(logs.contains(platform::log::Level::Debug, kRelayTarget, "discovered 2 channel(s)"));
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"([{"kinds":[39002],"#p":[")" + bot + R"("]}])");
    // The ids in reply order (newest member list first), duplicates kept.
    EXPECT_EQ(sent[1].body, R"([{"kinds":[39000],"#d":[")" + kB + R"(",")" + kC + R"(",")" + kA + R"(",")" + kA + R"("]}])");

    // Only channels the relay described enter the cache, named or not.
    found->emplace(kChannelB, DiscoveredChannel{"unknown", "stream", std::nullopt, false});
    // B is added by hand with type "stream" and enters the cache. C's "unknown" type keeps it out.
    // A's group_chat flag lands in the fifth ChannelInfo field, with the fourth left false.
    auto context = attach_shared_caches(client(), *found);
    EXPECT_EQ(context.channel_info_cache->entries.size(), 2u);
    EXPECT_EQ(context.channel_info_cache->entries.at(kChannelA), (ChannelInfo{"Alpha", "dm", "first", false, true, std::nullopt}));
    EXPECT_EQ(context.channel_info_cache->entries.at(kChannelB).channel_type, "stream");
    EXPECT_FALSE(context.channel_info_cache->entries.contains(kChannelC));
    EXPECT_TRUE(context.project_context_cache->entries.empty());
}

TEST_F(Groups, DiscoveryWithoutChannelsOrWithABadReply) {
    // No member list names the bot, so the metadata query is never sent: one request in all.
    auto none = run(discover_channels_with(client()));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(requests("/query").size(), 1u);
    EXPECT_TRUE(logs.contains(platform::log::Level::Debug, kRelayTarget, "discovered 0 channel(s)"));

    relay->script_http("/query", {HttpScript::with_body(R"({"events":[]})")});
    auto object = run(discover_channels_with(client()));
    // A member reply that is a JSON object, not an array, fails the whole discovery with this
    // text.
    EXPECT_EQ(relay_error_display(object.error()), "HTTP error: expected JSON array from /query (members)");

    relay->script_http("/query", {HttpScript::with_status(404)});
    auto refused = run(discover_channels_with(client()));
    EXPECT_EQ(relay_error_display(refused.error()),
              "HTTP error: POST " + relay->http_url() + "/query returned HTTP 404 Not Found");

    // A malformed metadata reply only leaves the defaults.
    relay->add_event(group(39002, 10, {{"d", kA}, {"p", bot_hex()}}));
    // The first script entry lets the member query be answered with no delay. The second gives the
    // metadata query a non-array body, which is not an error here.
    relay->script_http("/query", {HttpScript::delayed(0ms), HttpScript::with_body("{}")});
    auto defaults = run(discover_channels_with(client()));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->at(kChannelA), DiscoveredChannel{});
}

TEST_F(Groups, DiscoveryReportsAFailureAtEitherOfItsQueries) {
    relay->add_events({group(39002, 10, {{"d", kA}, {"p", bot_hex()}}), group(39000, 11, {{"d", kA}, {"name", "Alpha"}})});
    using ::zorv::testing::FailAt;
    for (auto kind : {FailAt::Kind::Close, FailAt::Kind::Drop, FailAt::Kind::Garbage}) {
        for (std::size_t step = 1; step <= 2; ++step) {
            SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " step " << step);
            // Each failure kind is placed at the next relay step and then at the one after, so
            // both the member query and the metadata query are hit. Each case must surface as an
            // Http error with a message.
            relay->fail_at({relay->steps() + step, kind});
            auto found = run(discover_channels_with(client()));
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().kind, RelayError::Kind::Http);
            EXPECT_FALSE(found.error().text.empty());
            relay->clear_failure();
        }
    }
    // Once the failure is cleared, the same events discover normally, so no failure leaves state
    // behind.
    auto found = run(discover_channels_with(client()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at(kChannelA).name, "Alpha");
}

TEST_F(Groups, GroupEventsOfOtherAuthorsCountOnlyWhileTheRelayKeyIsUnknown) {
    // A second key, whose events make up the forged part of each list.
    const auto stranger = key_of('9');
    const auto bot = bot_hex();
    relay->add_events({
        group(39002, 10, {{"d", kA}, {"p", bot}}),
        group(39002, 11, {{"d", kB}, {"p", bot}}, &stranger),
        group(39000, 20, {{"d", kA}, {"name", "Alpha"}}),
        group(39000, 21, {{"d", kB}, {"name", "Forged"}, {"t", "dm"}}, &stranger),
        group(39000, 30, {{"d", kA}, {"name", "Forged A"}}, &stranger),
        group(39001, 40, {{"d", kA}, {"p", bot, "admin"}}),
        group(39001, 41, {{"d", kA}, {"p", stranger.public_key().to_hex(), "admin"}}, &stranger),
        group(39002, 42, {{"d", kA}, {"p", stranger.public_key().to_hex()}}, &stranger),
    });
    // An all-zero signature by the relay's key proves nothing either.
    auto zero = relay->sign_as_relay(39000, 50, {{"d", kA}, {"name", "Zero"}});
    // Only the signature is zeroed, so the event still names the relay's key as author but cannot
    // verify.
    zero.sig = nostr::Signature{};
    relay->add_event(zero);

    auto trusting = client();
    // With the cell empty, the stranger's member list and metadata are taken, so B shows up with
    // the forged name. The acceptance notice is logged once for the whole discovery.
    auto any = run(discover_channels_with(trusting));
    ASSERT_TRUE(any);
    EXPECT_EQ(any->size(), 2u);
    EXPECT_EQ(any->at(kChannelB).name, "Forged");
    EXPECT_EQ(logs.find(kRelayTarget, "relay key unknown — group metadata accepted from any author").size(), 1u);

    auto knowing = knowing_client();
    auto only_relay = run(discover_channels_with(knowing));
    ASSERT_TRUE(only_relay);
    // Knowing the key, B drops out because its only member list is the stranger's, and A keeps
    // "stream" from the relay's own metadata.
    EXPECT_EQ(*only_relay, (DiscoveredChannels{{kChannelA, {"Alpha", "stream", std::nullopt, false}}}));
    auto admins = run(fetch_channel_admins(knowing, kChannelA));
    // The stranger's newer admin list at 41 and member list at 42 lose to the relay's events at 40
    // and 10. The bot's role-less p tag in event 10 reads as "member".
    EXPECT_EQ(*admins, (std::map<std::string, std::string>{{bot, "admin"}}));
    auto members = run(fetch_channel_members(knowing, kChannelA));
    EXPECT_EQ(*members, (std::vector<ChannelMember>{{bot, "member"}}));
    // Newest relay-signed metadata of A is "Alpha": the forged and zero-signed ones are skipped.
    relay->script_http("/query", {});
    auto info = run(fetch_channel_info(knowing, kChannelA));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Alpha");

    // One warning per channel, naming the channel and the author.
    auto warned = logs.find(kRelayTarget, "group metadata from a key other than the relay's — ignored");
    // Discovery, both list reads and the info fetch together leave only two warnings, even though
    // A has several forged events; B's comes first.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].field("channel"), kB);
    EXPECT_EQ(warned[0].field("pubkey"), stranger.public_key().to_hex());
    EXPECT_EQ(warned[1].field("channel"), kA);
}

TEST_F(Groups, AdminAndMemberListsComeFromTheNewestEvent) {
    // k1 and k2 are well-formed 64-character hex keys; upper is a valid key in capitals, which the
    // lists report in lower case.
    const std::string k1(64, 'a'), k2(64, 'b'), upper(64, 'C');
    struct Case {
        std::string name;
        std::string reply;  // the /query reply
        std::map<std::string, std::string> admins;
        std::vector<ChannelMember> members;
    };
    // The doubled braces are fmt escapes for the literal braces of the JSON object.
    auto event = [](int at, std::string tags) { return fmt::format(R"({{"created_at":{},"tags":{}}})", at, tags); };
    const Case cases[] = {
        {"newest wins wherever it stands",
         "[" + event(200, R"([["p",")" + k1 + R"(","owner"]])") + "," + event(100, R"([["p",")" + k2 + R"(","x"]])") + "]",
         {{k1, "owner"}},
         {{k1, "owner"}}},
        {"a tie goes to the later element",
         "[" + event(5, R"([["p",")" + k1 + R"("]])") + "," + event(5, R"([["p",")" + k2 + R"(","mod"]])") + "]",
         {{k2, "mod"}},
         {{k2, "mod"}}},
        {"keys lower-cased, roles defaulted, first member wins, last admin wins",
         "[" + event(1, R"([["p",")" + upper + R"("],["p",")" + k1 + R"(","","x"],["p",")" + k1 + R"(","admin"],["p",")" + k2 +
                            R"(",7,"mod"]])") +
             "]",
         {{k1, "admin"}, {k2, "mod"}},
         {{std::string(64, 'c'), "member"}, {k1, "member"}, {k2, "mod"}}},
        {"bad keys and tags are ignored",
         "[" + event(1, R"([["p",")" + std::string(63, 'a') + R"(","x"],["p",")" + std::string(65, 'a') + R"(","x"],["p","g)" +
                            std::string(63, 'a') + R"(","x"],["P",")" + k1 + R"(","x"],["p"],"p"])") +
             "]",
         {},
         {}},
        {"created_at that is no unsigned integer counts as 0",
         "[" + event(1, R"([["p",")" + k1 + R"(","a"]])") + R"(,{"created_at":-5,"tags":[["p",")" + k2 + R"(","b"]]})" + "]",
         {{k1, "a"}},
         {{k1, "a"}}},
        {"an object", R"({"tags":[]})", {}, {}},
        {"an empty array", "[]", {}, {}},
        {"newest without tags", "[" + event(1, R"([["p",")" + k1 + R"(","a"]])") + R"(,{"created_at":9}])", {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Two replies, because each case runs the admin read and then the member read.
        relay->script_http("/query", {HttpScript::with_body(k.reply), HttpScript::with_body(k.reply)});
        auto admins = run(fetch_channel_admins(client(), kChannelA));
        auto members = run(fetch_channel_members(client(), kChannelA));
        ASSERT_TRUE(admins && members);
        EXPECT_EQ(*admins, k.admins);
        EXPECT_EQ(*members, k.members);
    }
    auto sent = requests("/query");
    // These come from the first case, admins first: kind 39001 for admins and 39002 for members,
    // both filtered by the channel's d tag.
    EXPECT_EQ(sent[0].body, R"([{"kinds":[39001],"#d":[")" + kA + R"("]}])");
    EXPECT_EQ(sent[1].body, R"([{"kinds":[39002],"#d":[")" + kA + R"("]}])");

    relay->script_http("/query", {HttpScript::with_status(500)});
    auto failed = run(fetch_channel_members(client(), kChannelA));
    EXPECT_EQ(relay_error_display(failed.error()),
              "HTTP error: POST " + relay->http_url() + "/query returned HTTP 500 Internal Server Error");
}

// The first event of the reply, as the relay ordered it; shapes without one give nothing, silently.
TEST_F(Groups, ChannelInfoFromTheFirstEventOnly) {
    // Nothing here waits between attempts, so the clock stays put: no limit can pass while a
    // loaded machine is still answering.
    auto older = group(39000, 10, {{"d", kA}, {"name", "Older"}, {"t", "private"}});
    // Newer by created_at, yet the reply lists it second, which decides which event is read.
    auto newer = group(39000, 20, {{"d", kA}, {"name", "Newer"}});
    relay->script_http("/query", {HttpScript::with_body("[" + nostr::to_json(older) + "," + nostr::to_json(newer) + "]")});
    auto info = ::zorv::testing::run_within(rt, fetch_channel_info(client(), kChannelA));
    // "Older" wins because the first element of the reply is used, unlike the lists, which pick
    // the newest. Its "private" type tag is read too.
    EXPECT_EQ(info, (ChannelInfo{"Older", "private", std::nullopt, false, false, std::nullopt}));
    EXPECT_EQ(requests("/query").back().body, R"([{"kinds":[39000],"#d":[")" + kA + R"("]}])");
    // A non-array body, an empty array, object tags, a non-object element and an element without
    // tags each give no information.
    for (std::string body : {R"({"events":[]})", "[]", R"([{"tags":{}}])", R"([5])", R"([{"id":"x"}])"}) {
        SCOPED_TRACE(body);
        relay->script_http("/query", {HttpScript::with_body(body)});
        EXPECT_FALSE(::zorv::testing::run_within(rt, fetch_channel_info(client(), kChannelA)));
    }
    // These shapes end silently; unlike the HTTP failures tested below, they write nothing under
    // the pool target.
    for (const auto& r : logs.records()) EXPECT_NE(r.target, kPoolTarget) << r.message;
}

// Channel information with the real clock: its limit and retry pause are short.
class ChannelLookup : public Groups {
public:
    // Starts the relay itself rather than through start_relay, so its waits run on the system
    // clock.
    void SetUp() override { relay = FakeRelay::start({}); }  // on the system clock too
    RelayHttpClient real_time_client() {
        auto c = client();
        c.clock = &platform::system_clock();
        return c;
    }
    std::optional<ChannelInfo> lookup(const ChannelLookupContext& context, const platform::Uuid& channel) {
        // Blocks the calling thread on the lookup instead of using the fixture's run helper.
        return rt.block_on(lookup_channel_info(context, channel));
    }
};

TEST_F(ChannelLookup, CacheFirstThenTwoFetchesHalfASecondApart) {
    // B is cached with type "unknown", and like C in discovery it is left out of the cache, so its
    // lookup still fetches.
    auto context = attach_shared_caches(real_time_client(), std::map<platform::Uuid, ChannelInfo>{
                                                                {kChannelA, {"Cached", "private", std::nullopt, true, false, std::nullopt}},
                                                                {kChannelB, {"unknown", "unknown", std::nullopt, false, false, std::nullopt}}});
    EXPECT_EQ(lookup(context, kChannelA), (ChannelInfo{"Cached", "private", std::nullopt, true, false, std::nullopt}));
    EXPECT_TRUE(requests("/query").empty());

    // B was left out of the cache; the relay knows nothing of it the first time, then describes it.
    relay->script_http("/query", {HttpScript::with_body("[]")});
    relay->add_event(group(39000, 10, {{"d", kB}, {"name", "Beta"}, {"t", "dm"}}));
    auto beta = lookup(context, kChannelB);
    EXPECT_EQ(beta, (ChannelInfo{"Beta", "dm", std::nullopt, false, false, std::nullopt}));
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 2u);
    // The pause between the two fetches is half a second, checked with 10 ms of slack for timer
    // rounding.
    EXPECT_GE(sent[1].at - sent[0].at, 490ms);
    EXPECT_EQ(sent[0].body, R"([{"kinds":[39000],"#d":[")" + kB + R"("]}])");
    EXPECT_EQ(context.channel_info_cache->entries.at(kChannelB), *beta);
    // The fetched value was stored, so this lookup is served from the cache and sends nothing.
    EXPECT_EQ(lookup(context, kChannelB), beta);
    EXPECT_EQ(requests("/query").size(), 2u);

    // C is never described: two fetches each time, nothing stored.
    for (int round = 1; round <= 2; ++round) {
        EXPECT_FALSE(lookup(context, kChannelC));
        // Each lookup of C makes both fetches: 4 requests after the first round and 6 after the
        // second.
        EXPECT_EQ(requests("/query").size(), 2u + 2u * round);
    }
    EXPECT_FALSE(context.channel_info_cache->entries.contains(kChannelC));
}

TEST_F(ChannelLookup, FetchFailuresAreLoggedAtDebug) {
    auto c = real_time_client();
    relay->script_http("/query", {HttpScript::with_status(404)});
    EXPECT_FALSE(rt.block_on(fetch_channel_info(c, kChannelA)));
    // The debug record carries the whole relay error text after its prefix, and the channel id as
    // a separate field.
    auto failed = logs.find(kPoolTarget, "channel info fetch failed: HTTP error: POST " + relay->http_url() +
                                             "/query returned HTTP 404 Not Found");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("channel_id"), kA);

    // The 3 s limit covers the retries: a relay that answers 503, then holds the retry, runs out of
    // it 3 s after the start (with a limit for each attempt, the retry would still be waited for).
    platform::ManualClock manual{platform::system_clock().wall_now()};
    c.clock = &manual;
    // The 503 is retried, and the retry is never answered, so only the overall limit can end the
    // fetch.
    relay->script_http("/query", {HttpScript::with_status(503), HttpScript::held()});
    auto fetch = platform::spawn(rt.executor(), fetch_channel_info(c, kChannelA));
    // Ended before the clock it waits on goes, whatever fails below.
    struct Ended {
        platform::JoinHandle<std::optional<ChannelInfo>>& job;
        ~Ended() {
            job.cancel();
            (void)job.join_blocking();
        }
    } ended{fetch};
    // The 503 is in: the limit runs, and so does the pause before the retry.
    ASSERT_TRUE(eventually([&] {
        const auto waits = manual.pending_deadlines();
        // Two deadlines are pending: the pause before the retry, at most 1 s away, and the overall
        // limit, exactly 3 s from now.
        return waits.size() == 2 && waits[0] - manual.now() <= 1s && waits[1] - manual.now() == 3s;
    }));
    manual.advance(1s);
    // Three requests in all: one for the 404, which was not retried, then the 503 and its retry.
    ASSERT_TRUE(eventually([&] { return requests("/query").size() == 3; }));
    EXPECT_FALSE(fetch.finished());
    // 1 s plus 2 s reaches the 3 s limit counted from the start, while the held retry is still
    // unanswered.
    manual.advance(2s);
    ASSERT_TRUE(eventually([&] { return fetch.finished(); })) << "the fetch outlasted its limit";
    auto fetched = fetch.join_blocking();
    // The join yields a value, so the fetch ended on its own limit rather than being cancelled,
    // and that value is an empty result.
    ASSERT_TRUE(fetched.has_value());
    EXPECT_FALSE(*fetched);
    auto timed_out = logs.find(kPoolTarget, "channel info fetch timed out");
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].field("channel_id"), kA);
}

// A client made from a live relay connection: its URL, attestation, mode and relay-key cell.
TEST(RelayHttpFromHandle, SharesTheConnectionsSettingsAndRelayKey) {
    platform::Runtime rt(2);
    platform::log::CaptureSink logs;
    auto relay = FakeRelay::start(nip42_relay());
    relay->add_events({relay->sign_as_relay(39002, 10, {{"d", kA}, {"p", bot_hex()}}),
                       relay->sign_as_relay(39000, 11, {{"d", kA}, {"name", "Alpha"}})});
    // A four-string auth tag; the client must carry it serialized as a JSON array.
    const nostr::Tag attestation{"auth", std::string(64, 'a'), "kind=9", std::string(128, 'f')};
    std::optional<RelayHandle> handle;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        // A trailing slash on the WebSocket URL still yields the relay's plain HTTP base URL
        // below.
        auto h = co_await connect_relay_initial(relay->ws_url() + "/", bot_hex(), attestation, key_credentials());
        if (h) handle.emplace(std::move(*h));
    });
    ASSERT_TRUE(handle);

    auto client = make_relay_http_client(*handle);
    EXPECT_EQ(client.base_url, relay->http_url());
    EXPECT_EQ(client.auth_tag, R"(["auth",")" + std::string(64, 'a') + R"(","kind=9",")" + std::string(128, 'f') + "\"]");
    EXPECT_FALSE(client.token);
    // The client and the handle share one relay-key cell, which is what lets the next step work.
    EXPECT_EQ(client.relay_key, handle->relay_key);

    // A completed NIP-11 fetch through one client is seen by every other client of the handle.
    auto outcome = rt.block_on(fetch_relay_nip11(std::nullopt, clone_relay_http_client(client), "startup"));
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(make_relay_http_client(*handle).relay_key->get(), relay->relay_key().public_key().to_hex());

    auto found = rt.block_on(discover_channels(*handle));
    ASSERT_TRUE(found);
    // With the key now known, only relay-signed events count, and the channel is found with type
    // "stream".
    EXPECT_EQ(*found, (DiscoveredChannels{{kChannelA, {"Alpha", "stream", std::nullopt, false}}}));
    auto sent = relay->http_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().refusal, "");
    // The last request was not refused and carried the attestation in the x-auth-tag header.
    EXPECT_EQ(sent.back().header("x-auth-tag"), client.auth_tag);
    rt.block_on(shutdown_relay(std::move(*handle)));
}

// ---- the relay's identity ----

class RelayIdentityFetch : public RelayHttpFixture {
public:
    void SetUp() override { start_relay(); }
    Nip11Outcome fetch(std::optional<std::string> previous, const RelayHttpClient& c) {
        // Every fetch here passes "listener" as context, which the failure warning must repeat.
        return run(fetch_relay_nip11(std::move(previous), c, "listener"));
    }
};

TEST_F(RelayIdentityFetch, ReadsSelfFromSlashThenInfo) {
    const auto self = relay->relay_key().public_key().to_hex();
    std::string upper = self;
    // Upper-cases the relay's own key for the case that checks a capitalized self is accepted and
    // stored in lower case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string url = relay->http_url();
    const std::string prev(64, 'e');
    struct Case {
        std::string name;
        // The first script answers GET / and the second GET /info; an empty script lets the relay
        // serve its own document.
        std::vector<HttpScript> root, info;  // empty: the relay's own document
        std::optional<std::string> key;
        bool completed;
        std::string error;  // of the warning, after "failed to fetch a usable NIP-11 document: "
        std::size_t gets = 2;
    } cases[] = {
        {"document at /", {}, {}, self, true, "", 1},
        {"404 then /info", {HttpScript::with_status(404)}, {}, self, true, ""},
        {"upper-case self", {HttpScript::with_body(R"({"self":")" + upper + R"("})")}, {}, self, true, "", 1},
        {"no self at /, /info fails", {HttpScript::with_body(R"({"name":"r"})")}, {HttpScript::with_status(500)}, std::nullopt, true, ""},
        {"array body", {HttpScript::with_body("[]")}, {HttpScript::with_body("7")}, std::nullopt, true, ""},
        {"both fail",
         {HttpScript::with_status(404)},
         {HttpScript::with_body(R"({"self":null})")},
         prev,
         false,
         "GET " + url + "/ returned HTTP 404 Not Found; GET " + url + "/info returned a non-string NIP-11 self key", 2},
        {"bad keys",
         {HttpScript::with_body(R"({"self":")" + std::string(63, 'a') + R"("})")},
         {HttpScript::with_body(R"({"self":")" + std::string(66, 'a') + R"("})")},
         prev,
         false,
         "GET " + url + "/ returned an invalid NIP-11 self key: Odd number of digits; GET " + url +
             "/info returned an invalid NIP-11 self key: Invalid string length", 2},
        {"bad character, empty 204",
         {HttpScript::with_body(R"({"self":"a)" + std::string(62, 'b') + R"(x"})")},
         {HttpScript::with_status(204)},
         prev,
         false,
         "GET " + url + "/ returned an invalid NIP-11 self key: Invalid character 'x' at position 63; GET " + url +
             "/info returned invalid NIP-11 JSON: ", 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        logs.clear();
        relay->script_http("/", k.root);
        relay->script_http("/info", k.info);
        const auto before = relay->http_requests().size();
        auto c = client();
        // A marker value, so the check below can tell whether the fetch wrote the cell.
        c.relay_key->set("previous cell value");
        auto got = fetch(prev, c);
        EXPECT_EQ(got.identity, k.key);
        EXPECT_EQ(got.completed, k.completed);
        // A completed fetch overwrites the cell, clearing it when no key was found; a failed one
        // leaves the marker and returns the previous identity.
        EXPECT_EQ(c.relay_key->get(), k.completed ? k.key : std::optional<std::string>("previous cell value"));
        auto sent = relay->http_requests();
        EXPECT_EQ(sent.size() - before, k.gets);
        for (std::size_t i = before; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].method, "GET");
            EXPECT_EQ(sent[i].header("Accept"), "application/nostr+json");
            // Identity reads are plain GETs asking for the nostr+json media type, with no
            // Authorization header.
            EXPECT_FALSE(sent[i].header("Authorization"));
        }
        auto failed = logs.find(kLibTarget, "failed to refresh relay NIP-11 identity");
        auto no_self = logs.find(kLibTarget, "relay NIP-11 document has no `self` key — workflow attribution remains fail-closed");
        if (!k.error.empty()) {
            ASSERT_EQ(failed.size(), 1u);
            // The warning joins both attempts' errors with "; ". starts_with allows the JSON
            // parser's own message to follow.
            EXPECT_TRUE(failed[0].field("error")->starts_with("failed to fetch a usable NIP-11 document: " + k.error))
                << *failed[0].field("error");
            EXPECT_EQ(failed[0].field("context"), "listener");
            EXPECT_EQ(failed[0].field("retaining_previous_identity"), "true");
        } else {
            EXPECT_TRUE(failed.empty());
        }
        // The no-self notice is logged only when a fetch completed without a key, so never
        // alongside the failure warning.
        EXPECT_EQ(no_self.size(), k.completed && !k.key ? 1u : 0u);
    }
}

TEST_F(RelayIdentityFetch, RefreshRuleFetchesOncePerNewGeneration) {
    const auto self = relay->relay_key().public_key().to_hex();
    auto c = client();
    relay->script_http("/", {HttpScript::with_status(503)});
    relay->script_http("/info", {HttpScript::with_status(503)});
    // Both endpoints answer 503, so this start-up fetch finds no key and stamps no generation.
    auto identity = run(refresh_relay_identity(c, relay->ws_url(), std::string(64, 'b'), "startup"));
    EXPECT_FALSE(identity.fetched_generation);
    EXPECT_FALSE(identity.relay_pubkey);
    EXPECT_EQ(identity.relay_url, relay->ws_url());
    EXPECT_EQ(identity.bot_pubkey, std::string(64, 'b'));
    EXPECT_FALSE(identity.dispatcher);
    // There was no earlier identity to fall back on, so the warning reports "false".
    EXPECT_EQ(logs.find(kLibTarget, "failed to refresh relay NIP-11 identity")[0].field("retaining_previous_identity"), "false");

    // A failed start-up fetch is tried again for the first event, even on the first connection.
    struct Step {
        std::uint64_t generation;
        std::size_t requests;  // total GETs after the step
        std::optional<std::uint64_t> stamped;
    } steps[] = {{0, 3, 0}, {0, 3, 0}, {3, 4, 3}, {2, 4, 3}, {3, 4, 3}};
    for (const auto& s : steps) {
        run(refresh_relay_identity_for_event(identity, s.generation, c));
        EXPECT_EQ(relay->http_requests().size(), s.requests) << s.generation;
        EXPECT_EQ(identity.fetched_generation, s.stamped);
        EXPECT_EQ(identity.relay_pubkey, self);
    }
    // An unreachable relay keeps the key and stamps nothing.
    relay->script_http("/", {HttpScript::with_status(500)});
    relay->script_http("/info", {HttpScript::with_status(500)});
    // The newer generation triggers a fetch, and with both endpoints failing, the stamp, the
    // stored key and the cell all keep their values.
    run(refresh_relay_identity_for_event(identity, 4, c));
    EXPECT_EQ(identity.fetched_generation, 3u);
    EXPECT_EQ(identity.relay_pubkey, self);
    EXPECT_EQ(c.relay_key->get(), self);

    // The 500 replies were used up by the attempt above, so this fetch gets the relay's own
    // document and stamps generation 0.
    auto fresh = run(refresh_relay_identity(c, "wss://r/", std::string(64, 'b'), "setup startup"));
    EXPECT_EQ(fresh.fetched_generation, 0u);
    EXPECT_EQ(fresh.relay_pubkey, self);
}

}  // namespace
}  // namespace zorv::acp::test
