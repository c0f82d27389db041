// The channel's project from its announcements (paged fetch, the derivation's rules) and the
// channel roster (its three lookups, the profiles, the sorted and escaped text).
#include "support/context_support.hpp"

#include <zorv/acp/context/projects.hpp>
#include <zorv/acp/context/roster.hpp>

namespace zorv::acp::test {
namespace {

// Tests that derive a channel's project from kind 30621 and kind 30617 announcements, and that
// build the channel roster's text. The projects half feeds hand-built JSON announcements to
// collect_projects and its helpers, then checks the paged relay fetch and its logged failure. The
// roster half checks the sorting and escaping in render_channel_roster, profile parsing and
// participant building. It then checks that fetch_channel_roster runs its members, admins and
// profile lookups in that order, and what it renders when a lookup fails.
const std::string kProjectsRosterCh = kChannelA.to_string();
const std::string kProjectsRosterOther = kChannelB.to_string();
// Three distinct 64-character lower-case hex keys; the cases compare them with upper-case and
// padded variants to show that keys are normalised before matching.
const std::string kOwner(64, 'a');
const std::string kMaint(64, 'b');
const std::string kStranger(64, 'c');

// ---- projects ----

json::value announcement(json::value kind, std::string pubkey, std::vector<std::vector<std::string>> tags) {
    // Each tag becomes a JSON array of strings, the shape the collectors read.
    json::array t;
    for (auto& tag : tags) {
        json::array a;
        for (auto& s : tag) a.emplace_back(json::string(s));
        t.push_back(std::move(a));
    }
    // kind is passed through as any JSON value, so a case can give it as a string and see the
    // announcement rejected.
    return json::object{{"kind", std::move(kind)}, {"pubkey", json::string(pubkey)}, {"tags", std::move(t)}};
}
// Tags come in this order: extra, then d=slug, then one maintainers tag. extra defaults to a
// single zorv-channel tag for channel A, so passing extra replaces that tag instead of adding to
// it.
json::value repo(std::string pubkey, std::string slug, std::vector<std::string> maintainers = {},
                 std::vector<std::vector<std::string>> extra = {{"zorv-channel", kProjectsRosterCh}}) {
    std::vector<std::vector<std::string>> tags = extra;
    tags.push_back({"d", slug});
    if (!maintainers.empty()) {
        // The tag name goes first, so {kMaint} becomes ["maintainers", kMaint]; an empty list adds
        // no maintainers tag at all.
        maintainers.insert(maintainers.begin(), "maintainers");
        tags.push_back(maintainers);
    }
    return announcement(30617, std::move(pubkey), std::move(tags));
}
// Same extra-first tag order as repo(). The name is "The " plus the slug, and the a tag is added
// only when a_tag is non-empty.
json::value project(std::string pubkey, std::string slug, std::string a_tag,
                    std::vector<std::vector<std::string>> extra = {{"zorv-channel", kProjectsRosterCh}}) {
    std::vector<std::vector<std::string>> tags = extra;
    tags.push_back({"d", slug});
    tags.push_back({"name", "The " + slug});
    if (!a_tag.empty()) tags.push_back({"a", a_tag});
    return announcement(30621, std::move(pubkey), std::move(tags));
}
// Forms the address kind:key:slug; a_of(kOwner, "web") is "30617:" + kOwner + ":web", and the slug
// may itself contain colons.
std::string a_of(const std::string& key, const std::string& slug) { return "30617:" + key + ":" + slug; }

TEST(Projects, ChannelProjectRules) {
    // The third and fourth fields follow the project's author and its own kind-30621 address, and
    // the last two follow the repository's owner and slug, as the maintainer case below shows.
    const ProjectContext expected{"The site", "site", kOwner, "30621:" + kOwner + ":site", kOwner, "web"};
    std::string upper = kOwner;
    // Every character becomes 'A', which matches kOwner's 'a' only if the key comparison ignores
    // case.
    for (auto& ch : upper) ch = 'A';
    // Each case gives project announcements, repository announcements and the expected result;
    // nullopt means no project is derived.
    struct Case {
        std::string_view name;
        std::vector<json::value> projects;
        std::vector<json::value> repos;
        std::optional<ProjectContext> got;
    } cases[] = {
        {"owner's repository", {project(kOwner, "site", a_of(kOwner, "web"))}, {repo(kOwner, "web")}, expected},
        {"no a tag", {project(kOwner, "site", "")}, {repo(kOwner, "web")}, std::nullopt},
        {"key in upper case", {project(kOwner, "site", "30617:" + upper + ":web")}, {repo(kOwner, "web")}, expected},
        {"maintainer in upper case",
         {project(kMaint, "site", a_of(kOwner, "web"))},
         {repo(kOwner, "web", {std::string(64, 'B')})},
         ProjectContext{"The site", "site", kMaint, "30621:" + kMaint + ":site", kOwner, "web"}},
        {"author neither owner nor maintainer", {project(kStranger, "site", a_of(kOwner, "web"))}, {repo(kOwner, "web", {kMaint})},
         std::nullopt},
        {"repository's first channel is another",
         {project(kOwner, "site", a_of(kOwner, "web"))},
         {repo(kOwner, "web", {}, {{"zorv-channel", kProjectsRosterOther}, {"zorv-channel", kProjectsRosterCh}})},
         std::nullopt},
        {"project names the channel in a later tag",
         {project(kOwner, "site", a_of(kOwner, "web"), {{"zorv-channel", kProjectsRosterOther}, {"zorv-channel", kProjectsRosterCh}})},
         {repo(kOwner, "web")},
         expected},
        {"the later repository's maintainers count",
         {project(kMaint, "site", a_of(kOwner, "web"))},
         {repo(kOwner, "web", {kMaint}), repo(kOwner, "web", {kStranger})},
         std::nullopt},
        {"two projects", {project(kOwner, "site", a_of(kOwner, "web")), project(kOwner, "docs", a_of(kOwner, "web"))},
         {repo(kOwner, "web")}, std::nullopt},
        {"slug with colons",
         {project(kOwner, "site", a_of(kOwner, "web:v2:x"))},
         {repo(kOwner, "web:v2:x")},
         ProjectContext{"The site", "site", kOwner, "30621:" + kOwner + ":site", kOwner, "web:v2:x"}},
        {"slug with colons, no such repository", {project(kOwner, "site", a_of(kOwner, "web:v2"))}, {repo(kOwner, "web")},
         std::nullopt},
        {"kind as a string",
         {announcement("30621", kOwner, {{"zorv-channel", kProjectsRosterCh}, {"d", "site"}, {"a", a_of(kOwner, "web")}})},
         {repo(kOwner, "web")},
         std::nullopt},
        {"repository kind as a string",
         {project(kOwner, "site", a_of(kOwner, "web"))},
         {announcement("30617", kOwner, {{"zorv-channel", kProjectsRosterCh}, {"d", "web"}})},
         std::nullopt},
        {"unlisted repository",
         {project(kOwner, "site", a_of(kOwner, "web"))},
         {repo(kOwner, "web", {}, {{"zorv-channel", kProjectsRosterCh}, {"zorv-visibility", "unlisted"}})},
         std::nullopt},
        {"unlisted project",
         {project(kOwner, "site", a_of(kOwner, "web"), {{"zorv-channel", kProjectsRosterCh}, {"zorv-visibility", "unlisted"}})},
         {repo(kOwner, "web")},
         std::nullopt},
        {"an unlisted second project does not count",
         {project(kOwner, "site", a_of(kOwner, "web")),
          project(kOwner, "docs", a_of(kOwner, "web"), {{"zorv-channel", kProjectsRosterCh}, {"zorv-visibility", "unlisted"}})},
         {repo(kOwner, "web")},
         expected},
    };
    // The cases pin these rules. The project needs an a tag naming a repository in this channel,
    // and its author must be the repository owner or a listed maintainer, in any case. The
    // repository's first zorv-channel tag decides, while a project's later tag still counts. A
    // later repository announcement replaces earlier maintainers. Exactly one listed project is
    // required, kinds must be numeric, and unlisted announcements are dropped.
    for (const auto& c : cases) {
        // Labels any failure with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect_projects(c.projects, c.repos, kProjectsRosterCh), c.got);
    }

    // A blank name falls back to the slug; trimmed slugs and keys.
    auto blank = announcement(30621, "  " + kOwner + " ", {{"zorv-channel", kProjectsRosterCh}, {"d", " site "}, {"name", "  "}, {"a", a_of(kOwner, "web")}});
    // The author key and slug carry surrounding spaces and the name is blank. The project is still
    // found, named by the trimmed slug, with the trimmed key as owner.
    auto got = collect_projects({blank}, {repo(kOwner, "web")}, kProjectsRosterCh);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "site");
    EXPECT_EQ(got->owner, kOwner);

    // Only the kind-30621 announcement with a numeric kind counts as a project; the repository and
    // the string-kind one both land in others.
    auto split = partition_project_announcements({project(kOwner, "p", ""), repo(kOwner, "r"), announcement("30621", kOwner, {})});
    EXPECT_EQ(split.projects.size(), 1u);
    EXPECT_EQ(split.others.size(), 2u);

    // Values from every maintainers tag are concatenated in order and kept verbatim, case and
    // leading space included; the table is keyed by author and slug.
    auto maintainers = collect_project_maintainers(
        {announcement(30617, kOwner, {{"zorv-channel", kProjectsRosterCh}, {"d", "web"}, {"maintainers", "AB", " cd"}, {"maintainers", "ef"}})},
        kProjectsRosterCh);
    EXPECT_EQ(maintainers.at({kOwner, "web"}), (std::vector<std::string>{"AB", " cd", "ef"}));

    // The first zorv-channel tag decides; the author key's case; the later entry wins.
    std::string shouted = kOwner;
    // Upper-cases the hex letters of the owner key.
    for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto table = collect_project_maintainers(
        {announcement(30617, kOwner, {{"zorv-channel", kProjectsRosterOther}, {"zorv-channel", kProjectsRosterCh}, {"d", "web"}, {"maintainers", "x"}}),
         announcement(30617, shouted, {{"zorv-channel", kProjectsRosterCh}, {"d", "web"}, {"maintainers", "first"}}),
         announcement(30617, kOwner, {{"zorv-channel", kProjectsRosterCh}, {"d", "web"}, {"maintainers", "Later"}})},
        kProjectsRosterCh);
    // One entry remains. The announcement whose first channel tag is the other channel is skipped,
    // and the upper-case and lower-case keys merge under the lower-case one.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at({kOwner, "web"}), (std::vector<std::string>{"Later"}));
}

// Gives the fetch tests the relay, client and log helpers of ContextTest.
class ProjectFetch : public ContextTest {};

TEST_F(ProjectFetch, EveryPageWithinOneLimit) {
    std::vector<nostr::Event> stored;
    // created_at advances once every three events (1000, 1000, 1000, 1001, …), so the page
    // boundary falls among events sharing a timestamp.
    for (int i = 0; i < 501; ++i)
        stored.push_back(make_event(30621, 1000 + i / 3, {{"zorv-channel", kProjectsRosterCh}, {"d", "p" + std::to_string(i)}}, ""));
    // A repository announcement and a project in the other channel, neither of which the project
    // filter returns.
    stored.push_back(make_event(30617, 5, {{"zorv-channel", kProjectsRosterCh}, {"d", "web"}}, ""));
    stored.push_back(make_event(30621, 5, {{"zorv-channel", kProjectsRosterOther}, {"d", "elsewhere"}}, ""));
    relay->add_events(stored);
    // The first query asks for at most 500 events, so 501 matches take two queries.
    auto projects = run(fetch_project_home(client(), project_announcement_filter(30621, kChannelA), kChannelA));
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->size(), 501u);
    auto sent = requests("/query");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(body_json(sent[0]), *json::parse(R"([{"kinds":[30621],"#zorv-channel":[")" + kProjectsRosterCh + R"("],"limit":500}])"));
    // Element 499 ends the first page, and the second query resumes from its created_at as until
    // and its id as before_id.
    const auto& last = (*projects)[499].as_object();
    auto second = body_json(sent[1]).as_array().at(0).as_object();
    EXPECT_EQ(second.at("until"), last.at("created_at"));
    EXPECT_EQ(second.at("before_id"), last.at("id"));
    auto repos = run(fetch_project_home(client(), project_announcement_filter(30617, kChannelA), kChannelA));
    ASSERT_TRUE(repos);
    EXPECT_EQ(repos->size(), 1u);
    // A successful fetch writes nothing to the pool log.
    EXPECT_TRUE(records(kPoolTarget).empty());

    // One reply of a JSON object instead of an array fails the repository fetch. It gives a false
    // result and one debug record carrying the channel id and a retry note.
    relay->script_http(::zorv::testing::HttpMatch{"/query", 30617, std::nullopt}, 1, ::zorv::testing::HttpScript::with_body("{}"));
    EXPECT_FALSE(run(fetch_project_home(client(), project_announcement_filter(30617, kChannelA), kChannelA)));
    auto failed = records(kPoolTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, platform::log::Level::Debug);
    EXPECT_EQ(failed[0].message, "project home fetch failed: HTTP error: query response is not an array \u2014 will retry");
    EXPECT_EQ(failed[0].field("channel_id"), kProjectsRosterCh);
}

// ---- roster ----

std::string hex_of(char fill) { return key_of(fill).public_key().to_hex(); }

TEST(Roster, TextIsSortedAndEscaped) {
    const std::string own = bot_hex();
    // Each entry is key, role, name, about and the agent flag. The cases cover messy whitespace,
    // escaping, long about text, blank and absent names, and names that differ only in case.
    std::vector<RosterParticipant> people{
        {hex_of('5'), "member", "zed", std::nullopt, false},
        {hex_of('4'), "member", std::nullopt, std::nullopt, true},
        {own, "bot", "Me  \n self", "  multi\nline   about  ", true},
        {hex_of('3'), "admin", "Ada <ops> & co", std::nullopt, false},
        {hex_of('2'), "owner", "Zoe", std::string(250, 'd'), false},
        {hex_of('6'), "member", "Bob", std::nullopt, false},
        {hex_of('7'), "member", "bob", std::nullopt, false},
        {hex_of('8'), "member", " \t", std::nullopt, false},
    };
    std::string upper_own = own;
    for (auto& ch : upper_own) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The own key is passed upper-cased and still matches, so the bot's line is marked "you" and
    // shows the key as stored.
    const auto text = render_channel_roster(people, upper_own);
    // Unnamed first (an absent name before a blank one); equal names by key.
    const bool six_first = hex_of('6') < hex_of('7');
    const std::string bob1_key = six_first ? hex_of('6') : hex_of('7'), bob1 = six_first ? "Bob" : "bob";
    const std::string bob2_key = six_first ? hex_of('7') : hex_of('6'), bob2 = six_first ? "bob" : "Bob";
    // Owner first, then admin, then the unnamed entries, then the other names in lower-case order.
    // Names and about text are whitespace-collapsed, about is cut to 200 characters after a dash,
    // and &, < and > are escaped.
    const std::string expected =
        "Members of this channel (8). Address an agent with its exact name and pass its pubkey with `--mention`."
        "\n- Zoe (owner, human) pubkey=" + hex_of('2') + " \u2014 " + std::string(200, 'd') +
        "\n- Ada &lt;ops&gt; &amp; co (admin, human) pubkey=" + hex_of('3') +
        "\n- (unnamed) (member, agent) pubkey=" + hex_of('4') + "\n- (unnamed) (member, human) pubkey=" + hex_of('8') +
        "\n- " + bob1 + " (member, human) pubkey=" + bob1_key + "\n- " + bob2 + " (member, human) pubkey=" + bob2_key +
        "\n- Me self (bot, agent, you) pubkey=" + own + " \u2014 multi line about\n- zed (member, human) pubkey=" +
        hex_of('5');
    EXPECT_EQ(text, expected);

    // The order key is rank, lower-cased name, then key; the owner Zoe gets rank 0 and the name
    // "zoe".
    EXPECT_EQ(roster_order_key(people[4]), (RosterOrderKey{0, "zoe", hex_of('2')}));
    // The unnamed agent gets rank 2 and an empty name.
    EXPECT_EQ(roster_sort_key(people[1]), (RosterOrderKey{2, "", hex_of('4')}));
    // Tabs, newlines and the no-break space U+00A0 all collapse to single spaces, and the ends are
    // trimmed.
    EXPECT_EQ(collapse_roster_whitespace(" a \n\t b\u00a0c "), "a b c");
    // first_chars counts characters, not bytes: two of three two-byte é are kept whole, and a
    // limit past the end returns the input unchanged.
    EXPECT_EQ(first_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Roster, ProfilesAndParticipants) {
    auto profile = [](std::string pubkey, json::value content, json::array tags = {}) {
        // Non-string content is serialised to a JSON string, so passing a string stands for raw
        // content that may not be JSON.
        json::value c = content.is_string() ? content : json::value(json::write_compact(content));
        return json::object{{"pubkey", json::string(pubkey)}, {"content", c}, {"tags", std::move(tags)}};
    };
    // Builds a tag of n entries starting with "auth"; of those checked below, only the four-entry
    // tag sets the profile's last field.
    auto tag = [](std::size_t n) {
        json::array t;
        t.emplace_back("auth");
        for (std::size_t i = 1; i < n; ++i) t.emplace_back("x");
        return t;
    };
    // The entries cover a blank display_name falling back to name, an upper-case key, a later
    // duplicate key, whitespace-only names, non-JSON content, array content and a numeric pubkey.
    json::array reply{
        profile(std::string(64, 'A'), json::object{{"display_name", " "}, {"name", " Al "}, {"about", " hi "}}, json::array{tag(4)}),
        profile(std::string(64, 'b'), json::object{{"display_name", "Bee"}, {"name", "ignored"}}, json::array{tag(3)}),
        profile(std::string(64, 'c'), json::object{{"name", "  "}}, json::array{tag(5)}),
        profile(std::string(64, 'd'), json::value("not json")),
        profile(std::string(64, 'e'), json::array{1, 2}),
        json::object{{"pubkey", 5}, {"content", "{}"}},
        profile(std::string(64, 'b'), json::object{{"name", "Later"}}),
    };
    auto profiles = parse_roster_profiles(reply);
    // Four profiles survive. Non-JSON content and the numeric pubkey are dropped, the duplicate b
    // key keeps its later entry, and array content yields an empty profile.
    EXPECT_EQ(profiles.size(), 4u);
    // The upper-case key is stored lower-cased, and name and about are trimmed.
    EXPECT_EQ(profiles.at(std::string(64, 'a')), (RosterProfile{"Al", "hi", true}));
    EXPECT_EQ(profiles.at(std::string(64, 'b')), (RosterProfile{"Later", std::nullopt, false}));
    EXPECT_EQ(profiles.at(std::string(64, 'c')), (RosterProfile{std::nullopt, std::nullopt, false}));
    EXPECT_EQ(profiles.at(std::string(64, 'e')), (RosterProfile{}));
    // A reply that is not an array gives no profiles.
    EXPECT_TRUE(parse_roster_profiles(json::object{}).empty());

    const std::vector<ChannelMember> members{{std::string(64, 'a'), "member"}, {std::string(64, 'f'), "bot"},
                                             {std::string(64, 'b'), "member"}};
    // The admin map overrides b's member role with owner. f has no profile, so it has no name, yet
    // it is still an agent through its bot role.
    auto participants = build_roster_participants(members, profiles, {{std::string(64, 'b'), "owner"}});
    EXPECT_EQ(participants[0], (RosterParticipant{std::string(64, 'a'), "member", "Al", "hi", true}));
    EXPECT_EQ(participants[1], (RosterParticipant{std::string(64, 'f'), "bot", std::nullopt, std::nullopt, true}));
    EXPECT_EQ(participants[2], (RosterParticipant{std::string(64, 'b'), "owner", "Later", std::nullopt, false}));
    // A key off the curve is left out of the profile query.
    EXPECT_EQ(member_public_keys({{hex_of('1'), "member"}, {std::string(64, 'f'), "member"}}),
              (std::vector<std::string>{hex_of('1')}));
}

class RosterFetch : public ContextTest {
public:
    void store_members(nostr::Tags tags) {
        // The d tag naming the channel goes ahead of the caller's p tags, and the event is signed
        // with the relay's key as kind 39002.
        tags.insert(tags.begin(), {"d", kProjectsRosterCh});
        relay->add_event(relay->sign_as_relay(39002, 10, std::move(tags)));
    }
    ChannelRoster fetch() { return run(fetch_channel_roster(client(), kChannelA, bot_hex())); }
};

TEST_F(RosterFetch, ThreeLookupsInOrder) {
    // The bot's p tag carries a role; the all-'f' key is a member but is left out of the profile
    // query.
    store_members({{"p", hex_of('2')}, {"p", bot_hex(), "bot"}, {"p", std::string(64, 'f')}});
    // The admins event gives key 2 the owner role in place of its member role.
    relay->add_event(relay->sign_as_relay(39001, 10, {{"d", kProjectsRosterCh}, {"p", hex_of('2'), "owner"}}));
    relay->add_event(make_event(0, 10, {}, R"({"name":"Olga"})", key_of('2')));
    auto roster = fetch();
    EXPECT_TRUE(roster.complete);
    ASSERT_TRUE(roster.text);
    EXPECT_EQ(*roster.text, "Members of this channel (3). Address an agent with its exact name and pass its pubkey with "
                            "`--mention`.\n- Olga (owner, human) pubkey=" + hex_of('2') +
                                "\n- (unnamed) (bot, agent, you) pubkey=" + bot_hex() + "\n- (unnamed) (member, human) pubkey=" +
                                std::string(64, 'f'));
    auto sent = requests("/query");
    // Members, then admins, both by d tag, then profiles for the member keys that qualify.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(body_json(sent[0]), *json::parse(R"([{"kinds":[39002],"#d":[")" + kProjectsRosterCh + R"("]}])"));
    EXPECT_EQ(body_json(sent[1]), *json::parse(R"([{"kinds":[39001],"#d":[")" + kProjectsRosterCh + R"("]}])"));
    EXPECT_EQ(body_json(sent[2]), *json::parse(R"([{"kinds":[0],"authors":[")" + hex_of('2') + R"(",")" + bot_hex() + R"("]}])"));
}

TEST_F(RosterFetch, WithoutAdminsOrProfilesTheRosterIsIncomplete) {
    store_members({{"p", hex_of('2')}});
    relay->add_event(make_event(0, 10, {}, R"({"name":"Olga"})", key_of('2')));
    // Failing the admins lookup once still renders the members without roles and marks the roster
    // incomplete.
    relay->script_http(::zorv::testing::HttpMatch{"/query", 39001, std::nullopt}, 1, ::zorv::testing::HttpScript::with_status(500));
    auto no_admins = fetch();
    EXPECT_FALSE(no_admins.complete);
    EXPECT_NE(no_admins.text->find("- Olga (member, human)"), std::string::npos);
    // Failing the profile lookup drops names; each fallback logs one debug record carrying the
    // channel id.
    relay->script_http(::zorv::testing::HttpMatch{"/query", 0, std::nullopt}, 1, ::zorv::testing::HttpScript::with_status(500));
    auto no_profiles = fetch();
    EXPECT_FALSE(no_profiles.complete);
    EXPECT_NE(no_profiles.text->find("- (unnamed) (member, human)"), std::string::npos);
    auto logged = records(kDispatcherTarget);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].message, "roster admins lookup unavailable \u2014 rendering without roles");
    EXPECT_EQ(logged[1].message, "roster profile lookup unavailable \u2014 rendering without names");
    for (const auto& r : logged) {
        EXPECT_EQ(r.level, platform::log::Level::Debug);
        EXPECT_EQ(r.field("channel_id"), kProjectsRosterCh);
    }
}

TEST_F(RosterFetch, NoMembersNoRoster) {
    // With no members event stored, only the first query is sent, nothing is logged and there is
    // no text.
    auto nobody = fetch();
    EXPECT_FALSE(nobody.text);
    EXPECT_TRUE(records(kDispatcherTarget).empty());
    EXPECT_EQ(requests("/query").size(), 1u);

    // A failed members lookup also gives no text, but unlike an empty result it logs the HTTP
    // error.
    relay->script_http(::zorv::testing::HttpMatch{"/query", 39002, std::nullopt}, 1, ::zorv::testing::HttpScript::with_status(404));
    EXPECT_FALSE(fetch().text);
    auto logged = records(kDispatcherTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "roster members lookup failed: HTTP error: POST " + relay->http_url() +
                                     "/query returned HTTP 404 Not Found");
}

}  // namespace
}  // namespace zorv::acp::test
