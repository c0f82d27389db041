// Dispatcher mode against the fake relay: every verdict of the gate, the lookups with their caches
// at 59 and 60 s, the failure memory, the capacity rules under the manual clock, the mention cap,
// and reading the profile answer.
#include "admission/admission_fixture.hpp"

namespace zorv::acp::test {
namespace {

using V = DispatcherVerdict;
using P = ProfileClass;

// The channel that every role list in SetUp is filed under, that every test message names in its h
// tag, and that verdict() hands the gate as the channel.
const platform::Uuid kRoom = uuid_of("50000000-0000-4000-8000-0000000000aa");

// Pads the decimal text of n with leading zeros to 64 characters, so 17 becomes 62 zeros followed
// by "17"; different n give different key-shaped strings.
std::string key_hex(int n) {
    auto text = std::to_string(n);
    return std::string(64 - text.size(), '0') + text;
}

// Runs the dispatcher gate and its lookups against the fake relay with the people and profiles
// seeded in SetUp; state holds the lookup caches and the failure memory, which each test either
// reuses or replaces.
class Dispatcher : public AdmissionFixture {
public:
    // The roles and profiles seeded here decide the verdict and the query count of each case in
    // VerdictsInEveryBranch.
    void SetUp() override {
        AdmissionFixture::SetUp();
        // Starts with no channel policies, so the gate falls back to the role lists and the owner.
        state = new_dispatcher_state({}, upper(hex_of(owner_key())));
        // Keys already lower-case hex; the owner was given in capitals and is kept lower-cased.
        add_people(39002, kRoom, {{hex_of(sibling_key()), "bot"}, {hex_of(stranger_key()), "member"}, {hex_of(owner_key()), "member"}});
        // The stranger holds "member" in one list and "moderator" in this one, and the lookups
        // accept neither, so it lands in no set; the user is the only admin.
        add_people(39001, kRoom, {{hex_of(user_key()), "admin"}, {hex_of(stranger_key()), "moderator"}});
        // The owner and the user get profiles without an attestation, which classify as
        // Unattested.
        relay->add_event(profile_of(owner_key(), {{"name", "owner"}}));
        relay->add_event(profile_of(user_key(), {{"name", "admin"}}));
        // The sibling's profile carries the owner's attestation of the sibling's own public key,
        // which classifies as Attested.
        relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key())}));
    }
    // Upper-cases a copy; the cast to unsigned char keeps std::toupper defined for bytes above
    // 127. The tests use it to show that keys and authors are compared without regard to case.
    static std::string upper(std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    // author stands in for the effective author that the gate checks; when it is absent, the
    // signer's hex pubkey is used, and the drop log's author field reports the same value.
    V verdict(const nostr::Event& event, std::optional<std::string> author = std::nullopt) {
        const auto who = author.value_or(event.pubkey.to_hex());
        return run(dispatcher_gate(inbound(event, kRoom), kRoom, who, bot_hex(), hex_of(relay_secret()), *state, client()));
    }
    // The h tag for kRoom comes first and the extra tags follow it; kind 9 with a fixed time and
    // content is the ordinary human message, and other kinds are passed in to test the kind check.
    nostr::Event message(const nostr::SecretKey& key, nostr::Tags extra = {}, std::uint16_t kind = 9) {
        nostr::Tags tags{{"h", kRoom.to_string()}};
        tags.insert(tags.end(), extra.begin(), extra.end());
        return make_event(kind, kStart, std::move(tags), "can someone help?", key);
    }
    // Held by shared pointer so a test can swap in a fresh state; the gate and the lookups receive
    // it by reference.
    std::shared_ptr<DispatcherLookupState> state;
};

// Each case starts from empty caches, so the expected query count is the full cost of reaching
// that verdict.
TEST_F(Dispatcher, VerdictsInEveryBranch) {
    // Builds a per-channel policy from a set of human keys and a set of AI keys.
    auto policy_of = [](std::set<std::string> humans, std::set<std::string> ais) {
        return std::make_shared<const DispatcherChannelPolicy>(DispatcherChannelPolicy{std::move(humans), std::move(ais)});
    };
    const auto owner = hex_of(owner_key()), admin = hex_of(user_key()), agent = hex_of(sibling_key()),
               stranger = hex_of(stranger_key());
    // Sixteen mentions besides the author is exactly the cap, which still allows; the next test
    // shows that seventeen are refused.
    nostr::Tags many;
    for (int i = 1; i <= 16; ++i) many.push_back({"p", key_hex(i)});
    struct Case {
        const char* name;
        nostr::Event event;
        std::optional<std::string> author;
        DispatcherPolicyMap policies;
        V verdict;
        std::size_t queries;  // relay queries of this case (caches are emptied before each)
    };
    // The first six verdicts expect zero queries, so self-authorship, a relay signature, a
    // workflow tag, a foreign author and the kind are all checked before any lookup. A policy that
    // lists the author as an AI allows with one query, and a humans list that omits an admin
    // refuses with one.
    const std::vector<Case> cases = {
        {"the bot's own message", message(bot_key()), std::nullopt, {}, V::SelfAuthored, 0},
        {"the bot as effective author, in capitals", message(user_key()), upper(bot_hex()), {}, V::SelfAuthored, 0},
        {"signed by the relay", message(relay_secret()), std::nullopt, {}, V::NotHumanStreamMessage, 0},
        {"a workflow tag", message(user_key(), {{"zorv:workflow", "false"}}), std::nullopt, {}, V::NotHumanStreamMessage, 0},
        {"attributed to someone else", message(user_key()), owner, {}, V::NotHumanStreamMessage, 0},
        {"not kind 9", message(user_key(), {}, 40003), std::nullopt, {}, V::NotHumanStreamMessage, 0},
        {"a channel admin", message(user_key()), std::nullopt, {}, V::Allow, 3},
        {"the owner, no admin needed", message(owner_key()), std::nullopt, {}, V::Allow, 2},
        {"a member who is no admin", message(stranger_key()), std::nullopt, {}, V::NotTrusted, 2},
        {"an agent of the channel", message(sibling_key()), std::nullopt, {{kRoom.to_string(), policy_of({agent}, {})}},
         V::AuthorIsAgent, 1},
        {"humans list excludes the admin", message(user_key()), std::nullopt, {{kRoom.to_string(), policy_of({owner}, {})}},
         V::NotTrusted, 1},
        {"empty humans list: admins trusted", message(user_key()), std::nullopt,
         {{kRoom.to_string(), policy_of({}, {stranger})}}, V::Allow, 3},
        {"listed AI skips trust and profile", message(sibling_key()), std::nullopt,
         {{kRoom.to_string(), policy_of({owner}, {agent})}}, V::Allow, 1},
        {"listed AI naming a channel agent", message(stranger_key(), {{"p", agent}}), std::nullopt,
         {{kRoom.to_string(), policy_of({}, {stranger})}}, V::AlreadyAssigned, 1},
        {"trusted human without profile", message(stranger_key()), std::nullopt,
         {{kRoom.to_string(), policy_of({stranger}, {})}}, V::NotTrusted, 2},
        {"trusted human whose profile is attested", message(key_of('9')), std::nullopt,
         {{kRoom.to_string(), policy_of({hex_of(key_of('9'))}, {})}}, V::AuthorIsAgent, 2},
        {"naming a channel agent", message(user_key(), {{"p", upper(agent)}}), std::nullopt, {}, V::AlreadyAssigned, 3},
        {"naming an attested agent", message(user_key(), {{"p", hex_of(key_of('9'))}}), std::nullopt, {}, V::AlreadyAssigned,
         4},
        {"naming a person", message(user_key(), {{"p", owner}}), std::nullopt, {}, V::Allow, 4},
        {"naming only the bot and itself", message(user_key(), {{"p", upper(bot_hex())}, {"p", admin}}), std::nullopt, {},
         V::Allow, 3},
        {"sixteen others", message(user_key(), many), std::nullopt, {}, V::Allow, 4},
    };
    // A key in no role list whose profile the owner attests: a policy can list it as a trusted
    // human, yet it turns out to be an agent, and naming it marks a message as already assigned.
    relay->add_event(profile_of(key_of('9'), {attestation(owner_key(), key_of('9').public_key())}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state per case empties every cache and the failure memory; here the owner is given
        // in lower case.
        state = new_dispatcher_state(c.policies, hex_of(owner_key()));
        // Cleared so that the drop lines counted below belong to this case alone.
        logs.clear();
        const auto before = queries().size();
        EXPECT_EQ(verdict(c.event, c.author), c.verdict);
        EXPECT_EQ(queries().size() - before, c.queries);
        // Each refused verdict logs exactly one Debug drop line with the verdict, the effective
        // author as it was passed (in capitals for the capitals case) and the channel; Allow logs
        // none.
        const auto drops = logs.find(kDispatcherTarget, "dispatcher gate — dropping event");
        if (c.verdict == V::Allow) {
            EXPECT_TRUE(drops.empty());
        } else {
            ASSERT_EQ(drops.size(), 1u);
            EXPECT_EQ(drops[0].level, platform::log::Level::Debug);
            EXPECT_EQ(drops[0].field("verdict"), std::string(to_string(c.verdict)));
            EXPECT_EQ(drops[0].field("author"), c.author.value_or(c.event.pubkey.to_hex()));
            EXPECT_EQ(drops[0].field("channel_id"), kRoom.to_string());
        }
    }
}

// Neither the author nor the bot counts against the cap: 17 other keys exceed the cap of 16, so
// the gate returns LookupFailed and logs a warning.
TEST_F(Dispatcher, SeventeenOtherMentionsAreTooManyToClassify) {
    nostr::Tags tags{{"p", bot_hex()}, {"p", hex_of(user_key())}};
    for (int i = 1; i <= 17; ++i) tags.push_back({"p", key_hex(i)});
    tags.push_back({"p", upper(key_hex(17))});  // the same key twice counts once
    // A malformed value is not a key and is skipped.
    tags.push_back({"p", "not-a-key"});
    // 19 is the bot, the author and the 17 padded keys; the repeat and the malformed value add
    // nothing.
    EXPECT_EQ(mentioned_pubkeys(message(user_key(), tags)).size(), 19u);
    EXPECT_EQ(verdict(message(user_key(), tags)), V::LookupFailed);
    // The warning counts only the 17 others, not the author or the bot.
    const auto warned = logs.find(kDispatcherTarget, "dispatcher gate — too many mentions to classify; dropping event");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
    EXPECT_EQ(warned[0].field("mentions"), "17");
    EXPECT_EQ(warned[0].field("cap"), "16");
    EXPECT_EQ(warned[0].field("channel_id"), kRoom.to_string());
}

// A cached role set answers for 59 s after its fetch and is fetched again at 60 s; the same rule
// holds for both lookups.
TEST_F(Dispatcher, ChannelSetsAreFreshForSixtySeconds) {
    using Lookup = std::function<std::optional<std::unordered_set<std::string>>()>;
    const std::pair<const char*, Lookup> lookups[] = {
        {"bots", [&] { return run(lookup_channel_bots(*state, kRoom, client())); }},
        {"admins", [&] { return run(lookup_channel_admins(*state, kRoom, client())); }},
    };
    for (const auto& [name, lookup] : lookups) {
        SCOPED_TRACE(name);
        const auto before = queries().size();
        const auto first = lookup();
        ASSERT_TRUE(first);
        // Roles are exact: "member" and "moderator" count for neither.
        EXPECT_EQ(*first, std::string_view(name) == "bots" ? std::unordered_set<std::string>{hex_of(sibling_key())}
                                                           : std::unordered_set<std::string>{hex_of(user_key())});
        // At 59 s the cached set still answers, and the query count stays at one.
        clock.advance(59s);
        EXPECT_EQ(lookup(), first);
        EXPECT_EQ(queries().size(), before + 1);
        // At exactly 60 s the entry is stale, so a second query goes out and returns the same set.
        clock.advance(1s);
        EXPECT_EQ(lookup(), first);
        EXPECT_EQ(queries().size(), before + 2);
    }
    // Roles differing in case or by a character are neither bots nor admins.
    const auto room2 = uuid_of("50000000-0000-4000-8000-0000000000bb");
    // Only the exact lower-case "bot" counts, so key 3 is the only bot.
    add_people(39002, room2, {{key_hex(1), "Bot"}, {key_hex(2), "bots"}, {key_hex(3), "bot"}});
    // The admins set takes "owner" as well as the exact "admin"; "Admin" and "admin " with a
    // trailing space miss, which leaves key 2.
    add_people(39001, room2, {{key_hex(1), "Admin"}, {key_hex(2), "owner"}, {key_hex(3), "admin "}});
    EXPECT_EQ(run(lookup_channel_bots(*state, room2, client())), std::unordered_set<std::string>{key_hex(3)});
    EXPECT_EQ(run(lookup_channel_admins(*state, room2, client())), std::unordered_set<std::string>{key_hex(2)});
}

// A failed lookup is remembered under its own key for ten seconds. A retry at 9 s is refused
// without a query, another key for the same channel still queries, and at 10 s the lookup is sent
// again.
TEST_F(Dispatcher, FailuresAreRememberedPerLookupForTenSeconds) {
    // One scripted 500 answer for the next /query; the later queries here get the relay's normal
    // answers.
    relay->script_http("/query", {HttpScript::with_status(500, "down")});
    EXPECT_FALSE(run(lookup_channel_admins(*state, kRoom, client())));
    const auto failed = logs_starting(logs, kDispatcherTarget, "dispatcher admins lookup failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "dispatcher admins lookup failed: HTTP error: POST " + relay->http_url() + "/query returned HTTP 500 Internal Server Error");
    EXPECT_EQ(failed[0].field("channel_id"), kRoom.to_string());
    // Nine seconds later the admins key is still marked as failed, so the lookup returns nothing
    // and logs the key it refused.
    clock.advance(9s);
    EXPECT_FALSE(run(lookup_channel_admins(*state, kRoom, client())));
    const auto refused = logs.find(kDispatcherTarget, "dispatcher lookup recently failed — not retrying yet");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("key"), "Admins(" + kRoom.to_string() + ")");
    EXPECT_EQ(refused[0].field("channel_id"), kRoom.to_string());
    EXPECT_EQ(queries().size(), 1u);
    // The bots of the same channel are another key.
    EXPECT_TRUE(run(lookup_channel_bots(*state, kRoom, client())));
    EXPECT_EQ(queries().size(), 2u);
    // Ten seconds after the failure the memory no longer refuses, and the lookup queries again.
    clock.advance(1s);
    EXPECT_TRUE(run(lookup_channel_admins(*state, kRoom, client())));
    EXPECT_EQ(queries().size(), 3u);

    // A relay slower than 2 s: the timed-out line and a failure entry, no answer.
    logs.clear();
    // The answer is held for 120 s, far past the 2 s limit. The 60 s jump makes the bots set
    // cached at 9 s stale (61 s old), so a query is sent and times out.
    relay->script_http("/query", {HttpScript::delayed(120s)});
    clock.advance(60s);
    EXPECT_FALSE(run_past_limit(lookup_channel_bots(*state, kRoom, client()), 2s));
    EXPECT_EQ(logs.find(kDispatcherTarget, "dispatcher members lookup timed out").size(), 1u);
    EXPECT_TRUE(recently_failed(*state, DispatcherLookupKey::bots(kRoom), clock.now()));
    // An old cached set is not used after a failure.
    EXPECT_FALSE(run(lookup_channel_bots(*state, kRoom, client())));

    // Profiles: one of three failed 5 s ago, two are cached; the whole lookup is refused.
    state = new_dispatcher_state({}, std::nullopt);
    ASSERT_TRUE(run(lookup_profiles(*state, {hex_of(owner_key()), hex_of(user_key())}, client())));
    // Marks the sibling's profile as failed now; five seconds later it is still inside the
    // ten-second window.
    record_profile_failures(*state, {hex_of(sibling_key())}, clock.now());
    clock.advance(5s);
    logs.clear();
    const auto before = queries().size();
    EXPECT_FALSE(run(lookup_profiles(*state, {hex_of(owner_key()), hex_of(sibling_key()), hex_of(user_key())}, client())));
    EXPECT_EQ(queries().size(), before);
    const auto refused_profiles = logs.find(kDispatcherTarget, "dispatcher profile lookup recently failed — not retrying yet");
    ASSERT_EQ(refused_profiles.size(), 1u);
    // count is the number of requested keys that failed recently, here only the sibling.
    EXPECT_EQ(refused_profiles[0].field("count"), "1");
    // A timed-out profile query remembers every key it asked for.
    relay->script_http("/query", {HttpScript::delayed(120s)});
    // This is ten seconds after the sibling's failure, so the lookup is no longer refused; the
    // query is sent and then times out.
    clock.advance(5s);
    EXPECT_FALSE(run_past_limit(lookup_profiles(*state, {hex_of(stranger_key()), hex_of(sibling_key())}, client()), 2s));
    const auto timed_out = logs.find(kDispatcherTarget, "dispatcher profile lookup timed out");
    ASSERT_EQ(timed_out.size(), 1u);
    // Both keys that were asked for are counted and recorded as failed, not only the one that had
    // failed before.
    EXPECT_EQ(timed_out[0].field("count"), "2");
    EXPECT_TRUE(recently_failed(*state, DispatcherLookupKey::profile(hex_of(stranger_key())), clock.now()));
}

// Profiles are fetched with one filter that drops duplicates; they stay cached for 299 s and are
// fetched again at 300 s, for only the keys that expired.
TEST_F(Dispatcher, ProfilesAreAskedForInOneQueryAndKeptFiveMinutes) {
    // No keys gives an empty map and no query.
    EXPECT_EQ(run(lookup_profiles(*state, {}, client())), (std::map<std::string, P>{}));
    // Keys that are no keys: NoProfile, no request, kept.
    EXPECT_EQ(run(lookup_profiles(*state, {"zz", "abc"}, client())), (std::map<std::string, P>{{"zz", P::NoProfile}, {"abc", P::NoProfile}}));
    EXPECT_EQ(queries().size(), 0u);
    // The owner is listed twice but appears once in the answer and once in the authors filter; the
    // stranger has no profile on the relay and maps to NoProfile.
    const std::vector<std::string> keys{hex_of(owner_key()), hex_of(sibling_key()), hex_of(stranger_key()), hex_of(owner_key())};
    const std::map<std::string, P> classes{
        {hex_of(owner_key()), P::Unattested}, {hex_of(sibling_key()), P::Attested}, {hex_of(stranger_key()), P::NoProfile}};
    EXPECT_EQ(run(lookup_profiles(*state, keys, client())), classes);
    const auto sent = queries();
    ASSERT_EQ(sent.size(), 1u);
    // The filter holds exactly two fields, kinds and authors, with the authors in first-seen
    // order.
    const auto& filter = sent[0].as_array().at(0).as_object();
    EXPECT_EQ(filter.size(), 2u);
    EXPECT_EQ(filter.at("kinds"), json::parse("[0]").value());
    EXPECT_EQ(filter.at("authors"), json::parse(R"([")" + hex_of(owner_key()) + R"(",")" + hex_of(sibling_key()) + R"(",")" +
                                                hex_of(stranger_key()) + R"("])")
                                        .value());
    // At 299 s every key is still cached, so there is no second query.
    clock.advance(299s);
    EXPECT_EQ(run(lookup_profiles(*state, keys, client())), classes);
    EXPECT_EQ(queries().size(), 1u);
    // At 300 s the entries are stale. The second query names only the sibling, because "zz" is not
    // a key and is answered NoProfile without asking.
    clock.advance(1s);
    EXPECT_EQ(run(lookup_profiles(*state, {hex_of(sibling_key()), "zz"}, client())),
              (std::map<std::string, P>{{hex_of(sibling_key()), P::Attested}, {"zz", P::NoProfile}}));
    ASSERT_EQ(queries().size(), 2u);
    EXPECT_EQ(queries()[1].as_array().at(0).as_object().at("authors"),
              json::parse(R"([")" + hex_of(sibling_key()) + R"("])").value());
}

// classify_profile_events maps each usable pubkey, lower-cased, to whether any of its events
// carries a well-formed attestation of that same key; an answer that is not an array yields an
// empty map.
TEST_F(Dispatcher, ProfileAnswersAreClassified) {
    const auto agent = sibling_key();
    const auto good = attestation(owner_key(), agent.public_key());
    auto event_json = [](const nostr::Event& e) { return json::parse(nostr::to_json(e)).value(); };
    auto with_pubkey = [&](json::value v, std::string pubkey) {
        v.as_object()["pubkey"] = json::string(pubkey);
        return v;
    };
    // An attestation tag missing its last element, which no longer counts.
    auto three = good;
    three.pop_back();
    // The same tag with its name in capitals, which doesn't count either.
    auto capital = good;
    capital[0] = "AUTH";
    const auto attested = event_json(profile_of(agent, {good}));
    const auto plain = event_json(profile_of(agent, {{"name", "x"}}));
    struct Case {
        const char* name;
        json::value answer;
        std::map<std::string, bool> classes;
    };
    const std::string lower = hex_of(agent);
    // The order of events doesn't matter: one attested event makes a key true even when a plain
    // one follows. Rewriting the pubkey to the user's leaves the tags attesting the agent, so the
    // user is listed as not attested. Entries without a key-shaped string pubkey, and entries that
    // are not objects, are skipped. Tags that are not an array leave the key listed as false.
    const std::vector<Case> cases = {
        {"not an array", json::parse("{}").value(), {}},
        {"attested then plain", json::array{attested, plain}, {{lower, true}}},
        {"plain then attested", json::array{plain, attested}, {{lower, true}}},
        {"pubkey in capitals", json::array{with_pubkey(attested, upper(lower))}, {{lower, true}}},
        {"three-element auth tag", json::array{event_json(profile_of(agent, {three}))}, {{lower, false}}},
        {"AUTH in capitals", json::array{event_json(profile_of(agent, {capital}))}, {{lower, false}}},
        {"attested for another key", json::array{with_pubkey(attested, hex_of(user_key()))}, {{hex_of(user_key()), false}}},
        {"no usable pubkey", json::array{with_pubkey(attested, "xyz"), json::parse(R"({"tags":[]})").value(), 5}, {}},
        {"tags not an array", json::array{with_pubkey(json::parse(R"({"tags":{}})").value(), lower)}, {{lower, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_profile_events(c.answer), c.classes);
    }
}

TEST_F(Dispatcher, CapacityRulesEmptyTheTables) {
    const auto now = clock.now();
    {
        std::lock_guard lock(state->admins_cache.mutex);
        // substr(52) keeps the last 12 characters, so i = 5 gives a UUID ending in 000000000005,
        // and 256 distinct channels fill the admins cache.
        for (int i = 0; i < 256; ++i)
            state->admins_cache.entries[uuid_of("a0000000-0000-4000-8000-" + key_hex(i).substr(52))] = {{}, now};
    }
    // The cache is full, so adding kRoom empties it first and leaves a single entry.
    ASSERT_TRUE(run(lookup_channel_admins(*state, kRoom, client())));
    EXPECT_EQ(state->admins_cache.entries.size(), 1u);
    EXPECT_TRUE(state->admins_cache.entries.contains(kRoom));

    {
        std::lock_guard lock(state->profile_cache.mutex);
        for (int i = 0; i < 250; ++i) state->profile_cache.entries["cached-" + std::to_string(i)] = {now, P::NoProfile};
    }
    std::vector<std::string> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back(key_hex(i));
    // 250 cached entries plus 7 new ones would be 257, above 256, so the table is emptied and
    // holds only the seven new keys.
    ASSERT_TRUE(run(lookup_profiles(*state, seven, client())));
    EXPECT_EQ(state->profile_cache.entries.size(), 7u);

    // Failures: the entries 10 s old or older are pruned first; the map is emptied only when full.
    for (int i = 0; i < 20; ++i) record_failure(*state, DispatcherLookupKey::profile("old-" + std::to_string(i)), clock.now());
    clock.advance(5s);
    for (int i = 0; i < 236; ++i) record_failure(*state, DispatcherLookupKey::profile("new-" + std::to_string(i)), clock.now());
    EXPECT_EQ(state->failures.entries.size(), 256u);
    clock.advance(5s);
    // At t+10 the 20 old entries are ten seconds old and are pruned: 256 − 20 + 1 = 237.
    record_failure(*state, DispatcherLookupKey::admins(kRoom), clock.now());
    EXPECT_EQ(state->failures.entries.size(), 237u);
    record_failure(*state, DispatcherLookupKey::bots(kRoom), clock.now());
    // One bots entry and two profile entries bring the map to 240; sixteen more fill it again to
    // 256.
    record_profile_failures(*state, {"a", "b"}, clock.now());
    EXPECT_EQ(state->failures.entries.size(), 240u);
    for (int i = 0; i < 16; ++i) record_failure(*state, DispatcherLookupKey::profile("more-" + std::to_string(i)), clock.now());
    EXPECT_EQ(state->failures.entries.size(), 256u);
    // The map is full again with nothing old enough to prune, since the oldest entries are only 5
    // s old, so it is emptied and keeps only this entry.
    record_failure(*state, DispatcherLookupKey::bots(kChannelB), clock.now());
    EXPECT_EQ(state->failures.entries.size(), 1u);
    // A key prints as its kind, with a profile key quoted and a channel bare.
    EXPECT_EQ(to_string(DispatcherLookupKey::profile("k")), "Profile(\"k\")");
    EXPECT_EQ(to_string(DispatcherLookupKey::bots(kRoom)), "Bots(" + kRoom.to_string() + ")");
}

}  // namespace
}  // namespace zorv::acp::test
