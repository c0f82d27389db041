// Sibling verification against the fake relay over loopback HTTP: the profile query, the owner
// attestations a profile carries, what is remembered and for how long (relay failures 10 s, answers
// 300 s, 256 authors), the attestation conditions for an event and for the present moment, the
// respond-to rule and the turns' author check.
#include "admission/admission_fixture.hpp"

namespace zorv::acp::test {
namespace {

using Kind = SiblingVerdict::Kind;

// Uppercases every character of text. This yields a hex key that differs from the lowercase one
// only in case.
std::string upper_sibling(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Runs is_owner_or_sibling against the fake relay for an expected owner of owner_key. The helpers
// read a stored verdict kind under the cache's mutex and count debug lines.
class Siblings : public AdmissionFixture {
public:
    // Holds the expected owner and the sibling verdict map; the tests read and clear
    // sibling_verdict_cache directly.
    OwnerCache cache{hex_of(owner_key())};

    // By default the act is a kind-9 event at kStart, and attestation conditions are judged
    // against that act.
    bool check(const nostr::SecretKey& author, AttestedAct act = {9, kStart}) {
        return run(is_owner_or_sibling(hex_of(author), cache, client(), act));
    }
    // The string overload accepts authors that are not a lowercase key, such as a capitalised key
    // or "author-0".
    bool check(std::string author, AttestedAct act = {9, kStart}) {
        return run(is_owner_or_sibling(std::move(author), cache, client(), act));
    }
    // nullopt means no verdict is stored for this author.
    std::optional<Kind> cached(const std::string& author) {
        std::lock_guard lock(cache.mutex);
        auto it = cache.sibling_verdict_cache.find(author);
        if (it == cache.sibling_verdict_cache.end()) return std::nullopt;
        return it->second.kind;
    }
    // Counts Debug records under zorv_acp whose message starts with prefix. An empty prefix counts
    // every debug line.
    std::size_t debug_lines(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : logs.records())
            n += r.target == "zorv_acp" && r.level == platform::log::Level::Debug && r.message.starts_with(prefix);
        return n;
    }
};

// Each case publishes a kind-0 profile for its own agent key, so no cached verdict crosses cases.
// It then checks that exactly one profile query goes out, the verdict, the failure lines in order,
// and that a second check is answered from the cache.
TEST_F(Siblings, AsksForTheProfileOnceAndReadsItsAttestations) {
    const auto& owner = owner_key();
    struct Case {
        const char* name;
        char agent;
        std::function<nostr::Tags(const nostr::PublicKey&)> tags;
        bool sibling;
        std::vector<std::string> failures;  // the debug failure lines, in order
    };
    // Expected when an owner attestation signed for a different agent is checked against this
    // agent's key.
    const std::string bad_signature = "invalid input: signature verification failed: signature failed verification";
    const std::vector<Case> cases = {
        {"valid attestation", '1', [&](auto& a) { return nostr::Tags{{"name", "x"}, attestation(owner, a)}; }, true, {}},
        {"another owner's attestation is no candidate", '2',
         [&](auto& a) { return nostr::Tags{attestation(stranger_key(), a)}; }, false, {}},
        {"the owner's attestation of another agent", '3',
         [&](auto&) { return nostr::Tags{attestation(owner, stranger_key().public_key())}; }, false, {bad_signature}},
        {"the second of two verifies", '4',
         [&](auto& a) { return nostr::Tags{attestation(owner, sibling_key().public_key()), attestation(owner, a)}; }, true,
         {bad_signature}},
        {"five elements, then a valid one", '6',
         [&](auto& a) {
             // The five-element copy fails the length check and is logged. The valid tag after it
             // still makes the agent a sibling.
             auto five = attestation(owner, a);
             five.push_back("extra");
             return nostr::Tags{five, attestation(owner, a)};
         },
         true, {"invalid input: auth tag must have 4 elements, got 5"}},
        {"owner in capitals", '7',
         [&](auto& a) {
             // tag[1] carries the owner pubkey. In capitals it fails the lowercase-hex rule, and
             // no other tag rescues it.
             auto tag = attestation(owner, a);
             tag[1] = upper_sibling(tag[1]);
             return nostr::Tags{tag};
         },
         false, {"invalid input: owner pubkey must be 64 lowercase hex chars, got " + upper_sibling(hex_of(owner))}},
        {"no auth tag", '8', [&](auto&) { return nostr::Tags{{"name", "x"}}; }, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const auto agent = key_of(c.agent);
        relay->add_event(profile_of(agent, c.tags(agent.public_key())));
        // queries(before) returns only the queries sent after this count.
        const auto before = queries().size();
        EXPECT_EQ(check(agent), c.sibling);
        const auto sent = queries(before);
        ASSERT_EQ(sent.size(), 1u);
        // The exact filter sent: kind 0, this one author, limit 1.
        EXPECT_EQ(sent[0], json::parse(R"([{"kinds":[0],"authors":[")" + hex_of(agent) + R"("],"limit":1}])").value());
        std::vector<std::string> failures;
        for (const auto& r : logs.records())
            if (r.message.starts_with("NIP-OA auth tag verification failed: ")) {
                // 37 is the length of the prefix "NIP-OA auth tag verification failed: ", so only
                // the reason is kept.
                failures.push_back(r.message.substr(37));
                EXPECT_EQ(r.field("author"), hex_of(agent));
            }
        EXPECT_EQ(failures, c.failures);
        // The success line is logged only for a verified sibling and carries the expected owner.
        const auto successes = logs.find("zorv_acp", "sibling verified via NIP-OA");
        ASSERT_EQ(successes.size(), c.sibling ? 1u : 0u);
        if (c.sibling) {
            EXPECT_EQ(successes[0].field("expected_owner"), hex_of(owner));
        }
        // Answered from memory now.
        EXPECT_EQ(check(agent), c.sibling);
        EXPECT_EQ(queries().size(), before + 1);
    }
}

// The owner passes without any query and stores no verdict. The owner's key in capitals counts as
// a different author, and it is the one query sent.
TEST_F(Siblings, OwnerAndNoOwnerNeedNoQuery) {
    EXPECT_TRUE(check(owner_key()));
    EXPECT_TRUE(cache.sibling_verdict_cache.empty());
    // The owner's key in capitals is someone else: asked about, and no attestation makes it a sibling.
    EXPECT_FALSE(check(upper_sibling(hex_of(owner_key()))));
    EXPECT_EQ(queries().size(), 1u);

    // With no owner configured, no sibling can be verified. OwnerOnly refuses everyone, Allowlist
    // admits the listed key and Anyone admits all, but only outside DMs; with the DM flag set, all
    // three modes refuse.
    OwnerCache none{std::nullopt};
    std::set<std::string> allowlist{hex_of(sibling_key())};
    for (auto mode : {RespondToMode::OwnerOnly, RespondToMode::Allowlist, RespondToMode::Anyone}) {
        const bool expected = mode != RespondToMode::OwnerOnly;
        EXPECT_EQ(run(author_allowed(mode, allowlist, none, hex_of(sibling_key()), client(), false, {9, kStart})), expected);
        EXPECT_FALSE(run(author_allowed(mode, allowlist, none, hex_of(sibling_key()), client(), true, {9, kStart})));
    }
    // None of the six calls sends a query, and no verdict is stored.
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_TRUE(none.sibling_verdict_cache.empty());
}

// Outside DMs, Allowlist adds the listed user and Anyone adds the stranger to the owner and
// sibling. In DMs only the owner and sibling pass, and Nobody refuses all four.
TEST_F(Siblings, RespondToRuleByModeAndChannelKind) {
    relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key())}));
    const std::set<std::string> allowlist{hex_of(user_key())};
    using M = RespondToMode;
    struct Case {
        M mode;
        bool is_dm;
        bool owner, sibling, listed, stranger;
    };
    const Case cases[] = {
        {M::OwnerOnly, false, true, true, false, false}, {M::OwnerOnly, true, true, true, false, false},
        {M::Allowlist, false, true, true, true, false},  {M::Allowlist, true, true, true, false, false},
        {M::Anyone, false, true, true, true, true},      {M::Anyone, true, true, true, false, false},
        {M::Nobody, false, false, false, false, false},  {M::Nobody, true, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(display_text(c.mode)) + (c.is_dm ? " dm" : " channel"));
        auto allowed = [&](const nostr::SecretKey& key) {
            return run(author_allowed(c.mode, allowlist, cache, hex_of(key), client(), c.is_dm, {9, kStart}));
        };
        EXPECT_EQ(allowed(owner_key()), c.owner);
        EXPECT_EQ(allowed(sibling_key()), c.sibling);
        EXPECT_EQ(allowed(user_key()), c.listed);
        EXPECT_EQ(allowed(stranger_key()), c.stranger);
    }
}

// For each relay failure, the first check refuses and stores RelayFailed without logging a debug
// line. At 9 s the check is still refused from memory with no new query; at 10 s the relay is
// asked again and the real sibling passes.
TEST_F(Siblings, RelayFailuresAreRememberedTenSecondsAndNeverAsVerdicts) {
    const auto sibling = hex_of(sibling_key());
    relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key())}));
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool past_limit;
    };
    const Case cases[] = {
        {"slower than 2 s", [&] { relay->script_http("/query", {HttpScript::delayed(120s)}); }, true},
        {"error status", [&] { relay->script_http("/query", {HttpScript::with_status(500, "{}")}); }, false},
        {"body not JSON", [&] { relay->fail_at({relay->steps() + 1, FailAt::Kind::Garbage}); }, false},
        {"reply not an array", [&] { relay->script_http("/query", {HttpScript::with_body(R"({"events":[]})")}); }, false},
        {"connection dropped", [&] { relay->fail_at({relay->steps() + 1, FailAt::Kind::Drop}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        { std::lock_guard lock(cache.mutex); cache.sibling_verdict_cache.clear(); }
        // Arms the failure for the next relay request only; the later query succeeds.
        c.fail();
        const auto before = queries().size();
        // The 120 s reply is cut off at the 2 s limit by run_past_limit instead of being awaited.
        const bool first = c.past_limit ? run_past_limit(is_owner_or_sibling(sibling, cache, client(), {9, kStart}), 2s)
                                        : check(sibling_key());
        EXPECT_FALSE(first);
        EXPECT_EQ(cached(sibling), Kind::RelayFailed);
        EXPECT_EQ(debug_lines(""), 0u);  // a relay failure is not logged here
        // Within 10 s the relay is not asked again.
        clock.advance(9s);
        EXPECT_FALSE(check(sibling_key()));
        EXPECT_EQ(queries().size(), before + 1);
        // After 10 s it is, and the genuine sibling passes.
        clock.advance(1s);
        EXPECT_TRUE(check(sibling_key()));
        EXPECT_EQ(queries().size(), before + 2);
        EXPECT_EQ(cached(sibling), Kind::Sibling);
        clock.advance(300s);
    }
}

// A verdict stays fresh through 299 s; at 300 s the author is asked again. Withdrawing the
// attestation yields NotSibling, and a stranger with no profile is cached as NotSibling for the
// same span.
TEST_F(Siblings, AnswersAreFreshForThreeHundredSecondsThenAskedAgain) {
    const auto sibling = hex_of(sibling_key());
    // Dated kStart - 60, so the profile without the attestation, added later at kStart, is the
    // newer one.
    relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key())}, kStart - 60));
    EXPECT_TRUE(check(sibling_key()));
    clock.advance(299s);
    EXPECT_TRUE(check(sibling_key()));
    EXPECT_EQ(queries().size(), 1u);
    // The attestation is withdrawn: a newer profile without it.
    relay->add_event(profile_of(sibling_key(), {{"name", "plain"}}, kStart));
    // 300 s have now passed since the first check, so the verdict is stale.
    clock.advance(1s);
    EXPECT_FALSE(check(sibling_key()));
    EXPECT_EQ(queries().size(), 2u);
    EXPECT_EQ(cached(sibling), Kind::NotSibling);

    // An empty answer is a verdict too: kept for 300 s.
    EXPECT_FALSE(check(stranger_key()));
    clock.advance(299s);
    EXPECT_FALSE(check(stranger_key()));
    EXPECT_EQ(queries().size(), 3u);
    clock.advance(1s);
    EXPECT_FALSE(check(stranger_key()));
    EXPECT_EQ(queries().size(), 4u);
    EXPECT_EQ(cached(hex_of(stranger_key())), Kind::NotSibling);
}

// Two attestations: kind 9 before until, and kind 40003 with no time bound. Kind 9 at until - 1
// counts, but at until it does not, because the bound is strict. Kind 40003 counts even 5000 s
// later, and kinds 7 and 46010 match neither.
TEST_F(Siblings, AttestationConditionsBoundWhichEventsCount) {
    const std::int64_t until = kStart + 1000;
    const auto window = "kind=9&created_at<" + std::to_string(until);
    relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key(), window),
                                                attestation(owner_key(), sibling_key().public_key(), "kind=40003")}));
    struct Case {
        std::uint16_t kind;
        std::int64_t created_at;
        bool counts;
    };
    const Case cases[] = {
        {9, until - 1, true}, {9, until, false},         {40003, until + 5000, true},
        {7, until - 1, false}, {46010, kStart, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " at " + std::to_string(c.created_at));
        auto event = make_event(c.kind, c.created_at, {{"h", kChannelA.to_string()}}, "hi", sibling_key());
        EXPECT_EQ(check(sibling_key(), attested_event(event)), c.counts);
    }
    // Every event is judged against the one cached profile verdict.
    EXPECT_EQ(queries().size(), 1u);  // one verdict judged against each event
}

// check_author_for_turn judges conditions at the clock's now, kStart, and returns the author's hex
// or nullopt. Agent 7 fails because kStart < kStart is false.
TEST_F(Siblings, TurnsJudgeAttestationsAtThePresentMoment) {
    struct Case {
        char agent;
        std::string conditions;
        bool passes;
    };
    const Case cases[] = {
        {'1', "", true},
        {'2', "created_at<" + std::to_string(kStart - 1), false},  // expired
        {'3', "created_at>" + std::to_string(kStart + 100), false},  // not yet valid
        {'4', "created_at>" + std::to_string(kStart - 100) + "&created_at<" + std::to_string(kStart + 100), true},
        {'6', "kind=9", true},  // kinds bound events, not the author
        {'7', "kind=9&created_at<" + std::to_string(kStart), false},
    };
    AuthorPolicy policy;
    policy.owner_cache = std::make_shared<OwnerCache>(hex_of(owner_key()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        const auto agent = key_of(c.agent);
        relay->add_event(profile_of(agent, {attestation(owner_key(), agent.public_key(), c.conditions)}));
        auto passed = run(check_author_for_turn(policy, hex_of(agent), client(), true));
        EXPECT_EQ(passed, c.passes ? std::optional<std::string>(hex_of(agent)) : std::nullopt);
    }
    // An attestation that was valid expires while its verdict is still fresh.
    clock.advance(150s);
    EXPECT_FALSE(run(check_author_for_turn(policy, hex_of(key_of('4')), client(), true)));
    EXPECT_EQ(queries().size(), std::size(cases));
}

TEST_F(Siblings, TurnChecksRunAtOnce) {
    relay->add_event(profile_of(sibling_key(), {attestation(owner_key(), sibling_key().public_key())}));
    AuthorPolicy policy;
    policy.owner_cache = std::make_shared<OwnerCache>(hex_of(owner_key()));
    // The stranger appears twice; the result is a set, and the stranger is asked about only once.
    const std::vector<std::string> authors{hex_of(stranger_key()), hex_of(owner_key()), hex_of(sibling_key()),
                                           hex_of(stranger_key())};
    EXPECT_EQ(run(check_authors_for_turn(policy, authors, client(), false)),
              (std::set<std::string>{hex_of(owner_key()), hex_of(sibling_key())}));

    // Both unknown authors are asked about before either answer comes: the checks run at once.
    policy.owner_cache = std::make_shared<OwnerCache>(hex_of(owner_key()));
    relay->script_http("/query", {HttpScript::delayed(120s), HttpScript::delayed(120s)});
    const auto before = queries().size();
    auto job = start(check_authors_for_turn(policy, authors, client(), false));
    // Two queries, one each for the stranger and the sibling, reach the relay before either is
    // answered.
    EXPECT_TRUE(eventually([&] { return queries().size() == before + 2; }, 30s));
    // One timer per pending query; advancing 2 s ends both at their limit, so only the owner is
    // admitted.
    EXPECT_TRUE(clock.wait_for_timers(2, 30s));
    clock.advance(2s);
    EXPECT_EQ(finish(job), std::set<std::string>{hex_of(owner_key())});
}

// 256 verdicts fill the map. Storing the 257th empties it first, leaving only the new entry.
TEST_F(Siblings, TheTwoHundredFiftySeventhAuthorEmptiesTheMap) {
    for (int i = 0; i < 256; ++i)
        store_sibling_verdict(cache, "author-" + std::to_string(i), SiblingVerdict{Kind::NotSibling, {}, clock.now()});
    EXPECT_EQ(cache.sibling_verdict_cache.size(), 256u);
    EXPECT_FALSE(check(stranger_key()));
    ASSERT_EQ(cache.sibling_verdict_cache.size(), 1u);
    EXPECT_EQ(cached(hex_of(stranger_key())), Kind::NotSibling);
    // A former entry is asked about again.
    EXPECT_FALSE(check(std::string("author-0")));
    EXPECT_EQ(cache.sibling_verdict_cache.size(), 2u);
}

}  // namespace
}  // namespace zorv::acp::test
