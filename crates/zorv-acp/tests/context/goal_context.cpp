// The goal context: its text for each kind of thread (goldens), its budget, the notices and the
// choice of a turn's goal section, and the goal tree fetch with its rate-limited warning.
#include "support/context_support.hpp"

#include <zorv/acp/context/goal_fetch.hpp>
#include <zorv/acp/context/goal_render.hpp>

namespace zorv::acp::test {
namespace {

using core::GoalNode;
using core::GoalStatus;
using core::GoalTree;

// Checks the goal context a turn receives. This covers the rendered text for the whole tree and
// for threads linked at different depths or not at all, the cuts to line and byte budgets, and the
// notices that tell a session its goals changed, were turned off or are gone. It also covers the
// choice of a turn's goal section. The fetch tests read a goal tree through a fake relay, where
// only the first returned event counts. They also check that fetch warnings are rate-limited per
// channel, using a table that starts over when full. sample_tree and the golden lines built from
// it are shared by the rendering tests.
const std::string kGoalContextCh = kChannelA.to_string();
// 64-character ids used as thread roots; T9 is linked to no goal.
const std::string T1(64, '1'), T2(64, '2'), T4(64, '4'), T5(64, '5'), T9(64, '9');
// 64-character assignee key, printed in full in the g2 line.
const std::string kAlice(64, 'a');

// Builds a node with the given placement and status. Assignees, threads and note stay empty unless
// set afterwards.
GoalNode goal(std::string id, std::optional<std::string> parent, std::string title, GoalStatus status,
              std::int64_t order = 0) {
    GoalNode g;
    g.id = std::move(id);
    g.parent = std::move(parent);
    g.title = std::move(title);
    g.status = status;
    g.order = order;
    return g;
}

// Ship v2 > (Build the API > (Auth endpoints, Rate limits), Write docs).
GoalTree sample_tree() {
    // order sets the sibling order: g2 (order 1) renders before g3 (order 2), and g4 before g5.
    GoalTree t;
    t.nodes.push_back(goal("g1", std::nullopt, "Ship v2", GoalStatus::in_progress));
    auto api = goal("g2", "g1", "Build the API", GoalStatus::in_progress, 1);
    api.assignees = {kAlice};
    api.threads = {T2};
    // The line break and indent collapse to one space in kG2's note line.
    api.note = "REST first\n  then gRPC";
    t.nodes.push_back(api);
    // The angle brackets and ampersand come out escaped in kG3.
    t.nodes.push_back(goal("g3", "g1", "Write <docs> & guides", GoalStatus::open, 2));
    auto auth = goal("g4", "g2", "Auth endpoints", GoalStatus::done, 1);
    auth.threads = {T4};
    t.nodes.push_back(auth);
    auto rate = goal("g5", "g2", "Rate limits", GoalStatus::open, 2);
    rate.threads = {T5};
    t.nodes.push_back(rate);
    return t;
}

// g1 counts all four goals below it and one done (g4), giving 1/4. Indentation by layer is added
// in the goldens, not in these lines.
const std::string kG1 = "L1 [in_progress] Ship v2 (id: g1) \u2014 1/4 sub-goals done\n";
// g2 counts its two sub-goals with g4 done, giving 1/2. Its note goes on its own line, indented
// four spaces.
const std::string kG2 = "L2 [in_progress] Build the API (id: g2) \u2014 1/2 sub-goals done \u2014 assignees: " + kAlice +
                        " \u2014 threads: 1\n    note: REST first then gRPC\n";
const std::string kG3 = "L2 [open] Write &lt;docs&gt; &amp; guides (id: g3)\n";
const std::string kG4 = "L3 [done] Auth endpoints (id: g4) \u2014 threads: 1\n";
const std::string kG5 = "L3 [open] Rate limits (id: g5) \u2014 threads: 1\n";
const std::string kHint = "--title \"<one-line goal>\"";
const std::string kOthers = "\nOther goals off this path (read-only; stay out of their scope; say so if you see a gap):\n";

TEST(GoalContextText, Preamble) {
    const auto p = goals_preamble();
    // The exact byte size pins the preamble, so any edit to its text must update this number.
    EXPECT_EQ(p.size(), 1227u);
    EXPECT_TRUE(p.starts_with("Goals for this conversation. Layer 1 is its single top goal;"));
    EXPECT_TRUE(p.ends_with("never rebuild the tree by hand.\n"));
}

TEST(GoalContextText, Goldens) {
    const std::string pre(goals_preamble());
    const auto tree = sample_tree();
    struct Case {
        std::string_view name;
        std::optional<std::string> thread;
        std::string text;
    } cases[] = {
        {"whole tree",
         std::nullopt,
         pre + "\nNext commands:\n- Add a goal (layer 2 or below): zorv goals add --channel " + kGoalContextCh +
             " --parent <goal id> " + kHint + "\n\n" + kG1 + "  " + kG2 + "    " + kG4 + "    " + kG5 + "  " + kG3},
        {"unlinked thread",
         T9,
         pre + "\nThis thread (root " + T9 + ") is not linked to a goal.\nNext commands:\n" +
             "- New goal for this thread: zorv goals add --channel " + kGoalContextCh + " --parent <goal id> " + kHint +
             " --thread " + T9 + "\n- Link an existing goal: zorv goals link --channel " + kGoalContextCh +
             " --node <goal id> --thread " + T9 + "\n\n" + kG1 + "  " + kG2 + "    " + kG4 + "    " + kG5 + "  " + kG3},
        {"deep goal with goals off its path",
         T5,
         pre + "\nThis thread works on goal g5 (layer 3).\nNext commands:\n- Start: zorv goals start --channel " + kGoalContextCh +
             " --node g5\n- Add sub-goal: zorv goals add --channel " + kGoalContextCh + " --parent g5 " + kHint +
             "\n\nPath from layer 1:\n" + kG1 + "  " + kG2 + "\nThis thread's goal and its sub-goals:\n" + kG5 + kOthers +
             kG4 + kG3},
        {"done goal",
         T4,
         pre + "\nThis thread works on goal g4 (layer 3).\n\nPath from layer 1:\n" + kG1 + "  " + kG2 +
             "\nThis thread's goal and its sub-goals:\n" + kG4 + kOthers + kG5 + kG3},
        {"in-progress goal with sub-goals",
         T2,
         pre + "\nThis thread works on goal g2 (layer 2).\nNext commands:\n- Finish: zorv goals done --channel " + kGoalContextCh +
             " --node g2 --note \"<what was delivered>\"\n- Add sub-goal: zorv goals add --channel " + kGoalContextCh +
             " --parent g2 " + kHint + "\n\nPath from layer 1:\n" + kG1 + "\nThis thread's goal and its sub-goals:\n" +
             kG2 + "  " + kG4 + "  " + kG5 + kOthers + kG3},
    };
    // Each case renders the same tree for a different thread. With no thread, the output is the
    // whole tree with the add command. T9 is linked to nothing. T5 and T4 are layer-3 goals, so
    // their sibling and the g3 branch are listed off the path. T2 lists its sub-goals under it.
    // Done goal g4 gets no Next commands.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_goal_context(tree, kChannelA, c.thread), c.text);
    }

    // A thread on the layer-1 goal: nothing above it and no goals off its path.
    auto linked = tree;
    // Linking T1 to the top goal adds a thread count to its line and leaves the path list empty.
    linked.nodes[0].threads = {T1};
    const std::string g1_linked = "L1 [in_progress] Ship v2 (id: g1) \u2014 1/4 sub-goals done \u2014 threads: 1\n";
    EXPECT_EQ(render_goal_context(linked, kChannelA, T1),
              pre + "\nThis thread works on goal g1 (layer 1).\nNext commands:\n- Finish: zorv goals done --channel " + kGoalContextCh +
                  " --node g1 --note \"<what was delivered>\"\n- Add sub-goal: zorv goals add --channel " + kGoalContextCh +
                  " --parent g1 " + kHint + "\n\nPath from layer 1:\n\nThis thread's goal and its sub-goals:\n" + g1_linked +
                  "  " + kG2 + "    " + kG4 + "    " + kG5 + "  " + kG3);

    // An empty tree has no top goal, so there is no context at all.
    EXPECT_EQ(render_goal_context(GoalTree{}, kChannelA, std::nullopt), std::nullopt);
}

TEST(GoalContextText, LinesAndCuts) {
    GoalTree tree;
    tree.nodes.push_back(goal("g1", std::nullopt, "top", GoalStatus::open));
    // The title is one character over the 300 cut.
    auto long_one = goal("g2", "g1", std::string(301, 'T'), GoalStatus::dropped);
    long_one.note = std::string(2100, 'n');
    long_one.threads = {T2, T4};
    tree.nodes.push_back(long_one);
    // At limit 300, both title and note are cut to 300 characters plus an ellipsis, and the two
    // threads are counted.
    EXPECT_EQ(render_goal_line(tree, 2, tree.nodes[1], 300),
              "L2 [dropped] " + std::string(300, 'T') + "\u2026 (id: g2) \u2014 threads: 2\n    note: " +
                  std::string(300, 'n') + "\u2026");
    // Raising the limit to 2000 lengthens only the note, by 2000 - 300 = 1700 bytes, so the
    // title's cut does not follow the limit.
    EXPECT_EQ(render_goal_line(tree, 2, tree.nodes[1], 2000).size(),
              render_goal_line(tree, 2, tree.nodes[1], 300).size() + 1700);
    // The thread's own goal keeps 2000 characters of its note.
    auto text = *render_goal_context(tree, kChannelA, T2);
    EXPECT_NE(text.find("note: " + std::string(2000, 'n') + "\u2026"), std::string::npos);
    // A dropped goal has no commands, not even their heading.
    EXPECT_EQ(text.find("Next commands:"), std::string::npos);

    // Any run of whitespace, including the em space and the tab, becomes one space, and the ends
    // are trimmed.
    EXPECT_EQ(one_line_text("  two\n lines\u2003and\ttabs  ", 300), "two lines and tabs");
    // The cut counts characters before escaping: three of the five are kept and the ellipsis
    // follows, and only then is < escaped.
    EXPECT_EQ(one_line_text("<\u00e9\u00e9\u00e9>", 3), "&lt;\u00e9\u00e9\u2026");
    // A text exactly at the limit gets no ellipsis.
    EXPECT_EQ(one_line_text("abc", 3), "abc");
}

// A list item that would take the text past 12,000 bytes ends its list with a count of the rest;
// later lists are cut the same way.
TEST(GoalContextText, BudgetCutsEachList) {
    // 122 goals: root, mid linked to T1, 60 siblings of mid and 60 children of mid. Each sibling
    // and child has a 250-character note, which puts the text well over the budget.
    GoalTree tree;
    tree.nodes.push_back(goal("root", std::nullopt, "top", GoalStatus::in_progress));
    tree.nodes.push_back(goal("mid", "root", "middle", GoalStatus::open, 0));
    tree.nodes[1].threads = {T1};
    for (int i = 0; i < 60; ++i) {
        auto g = goal("a" + std::to_string(100 + i), "root", "sibling " + std::to_string(i), GoalStatus::open, 1 + i);
        g.note = std::string(250, 'x');
        tree.nodes.push_back(g);
        auto c = goal("c" + std::to_string(100 + i), "mid", "child " + std::to_string(i), GoalStatus::open, i);
        c.note = std::string(250, 'y');
        tree.nodes.push_back(c);
    }
    const std::string cut_tail = " more goals not shown; run `zorv goals get --channel " + kGoalContextCh + "`\n";
    auto whole = *render_goal_context(tree, kChannelA, std::nullopt);
    EXPECT_TRUE(whole.ends_with(cut_tail));
    // Everything before the last count line fits in kGoalContextBudget.
    EXPECT_LE(whole.size() - whole.substr(whole.rfind("\u2026 ")).size(), kGoalContextBudget);
    // Listed plus counted is every goal.
    std::size_t listed = 0;
    // Lines at layers 1, 2 and 3 follow a newline with zero, two or four spaces. The three
    // searches never count the same line, because each pattern has a different character after the
    // newline.
    for (std::size_t at = 0; (at = whole.find("\nL", at)) != std::string::npos; ++at) ++listed;
    for (std::size_t at = 0; (at = whole.find("\n  L", at)) != std::string::npos; ++at) ++listed;
    for (std::size_t at = 0; (at = whole.find("\n    L", at)) != std::string::npos; ++at) ++listed;
    // The count of hidden goals follows the last ellipsis and space.
    const auto tail_at = whole.rfind("\u2026 ") + std::string("\u2026 ").size();
    const auto counted = std::stoul(whole.substr(tail_at));
    // Each of the 122 nodes is either listed or counted.
    EXPECT_EQ(listed + counted, tree.nodes.size());

    // In a thread both the sub-goal list and the list off the path are cut, each with its line.
    auto thread = *render_goal_context(tree, kChannelA, T1);
    std::size_t cut_lines = 0;
    for (std::size_t at = 0; (at = thread.find(cut_tail, at)) != std::string::npos; ++at) ++cut_lines;
    // One cut line for mid's children and one for the siblings off the path.
    EXPECT_EQ(cut_lines, 2u);
    EXPECT_NE(thread.find(kOthers), std::string::npos);
}

TEST(GoalNotices, ChangeTable) {
    const std::string R = "rendered";
    // Fields in order: tree fingerprint, thread root, rendered text, goals off.
    auto ctx = [](std::optional<std::string> fp, std::optional<std::string> root, std::optional<std::string> rendered,
                  bool off = false) { return GoalContext{std::move(fp), std::move(root), std::move(rendered), off}; };
    // A record of delivered goals, holding the tree fingerprint and the thread roots shown; a
    // nullopt root matches a context without a thread.
    auto shown = [](std::optional<std::string> fp, std::set<std::optional<std::string>> roots) {
        return DeliveredGoals{std::move(fp), std::move(roots), true};
    };
    // A changed or replaced tree puts its notice before the rendered text, with a blank line
    // between.
    const std::string changed = std::string(GOALS_CHANGED) + "\n\n" + R;
    const std::string replace = std::string(GOALS_REPLACE) + "\n\n" + R;
    struct Case {
        std::string_view name;
        std::optional<DeliveredGoals> delivered;
        bool earlier;
        GoalContext current;
        std::optional<std::string> notice;
    } cases[] = {
        {"off after goals", shown("A", {}), false, ctx(std::nullopt, std::nullopt, std::nullopt, true), std::string(GOALS_OFF)},
        {"gone after goals", shown("A", {}), false, ctx(std::nullopt, std::nullopt, std::nullopt), std::string(GOALS_GONE)},
        {"gone, none shown", shown(std::nullopt, {}), true, ctx(std::nullopt, std::nullopt, std::nullopt, true), std::nullopt},
        {"same tree, thread shown", shown("A", {T1}), false, ctx("A", T1, R), std::nullopt},
        {"same tree, main shown", shown("A", {std::nullopt}), false, ctx("A", std::nullopt, R), std::nullopt},
        {"same tree, new thread", shown("A", {T1}), false, ctx("A", T2, R), R},
        {"first tree after none", shown(std::nullopt, {}), false, ctx("A", T1, R), R},
        {"other tree", shown("A", {T1}), false, ctx("B", T1, R), changed},
        {"no record, off, earlier possible", std::nullopt, true, ctx(std::nullopt, T1, std::nullopt, true), std::string(GOALS_OFF)},
        {"no record, off, never had goals", std::nullopt, false, ctx(std::nullopt, T1, std::nullopt, true), std::nullopt},
        {"no record, replace", std::nullopt, true, ctx("A", T1, R), replace},
        {"no record, first", std::nullopt, false, ctx("A", T1, R), R},
    };
    // A matching fingerprint with the thread already shown gives nothing, and a new thread on the
    // same tree gives the plain text. Another fingerprint gives the changed notice. With no
    // record, earlier decides between the replace framing and plain text, and between the off
    // notice and silence.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(goal_change_notice(c.delivered, c.earlier, c.current), c.notice);
    }

    // Tree A in one thread, then another, then back; then tree B forgets the threads shown.
    std::optional<DeliveredGoals> delivered;
    // Each turn computes the notice from the record so far, then merges the current context into
    // the record.
    auto turn = [&](std::string fp, std::optional<std::string> root) {
        const auto current = ctx(fp, root, R);
        auto notice = goal_change_notice(delivered, false, current);
        delivered = merge_delivered_goals(delivered, current);
        return notice;
    };
    EXPECT_EQ(turn("A", T1), R);
    EXPECT_EQ(turn("A", T2), R);
    // T1 was recorded in the first turn, so returning to it gives no notice.
    EXPECT_EQ(turn("A", T1), std::nullopt);
    EXPECT_EQ(turn("B", T1), changed);
    // The new fingerprint leaves only the current thread in the shown set.
    EXPECT_EQ(delivered->thread_roots, (std::set<std::optional<std::string>>{T1}));
    EXPECT_TRUE(delivered->delivered);

    // The gone notice comes only with both flags true. The off notice comes for an off context
    // when the first flag holds. A context with rendered goals gives no notice.
    EXPECT_EQ(goals_gone_notice(true, true, ctx(std::nullopt, std::nullopt, std::nullopt)), std::string(GOALS_GONE));
    EXPECT_EQ(goals_gone_notice(true, false, ctx(std::nullopt, std::nullopt, std::nullopt)), std::nullopt);
    EXPECT_EQ(goals_gone_notice(true, false, goals_off_context(T1)), std::string(GOALS_OFF));
    EXPECT_EQ(goals_gone_notice(false, true, goals_off_context(T1)), std::nullopt);
    EXPECT_EQ(goals_gone_notice(true, true, ctx("A", T1, R)), std::nullopt);

    // frame_goal_update adds the replace notice when its flag holds; with no text, it gives
    // nothing.
    EXPECT_EQ(frame_goal_update(std::nullopt, true), std::nullopt);
    EXPECT_EQ(frame_goal_update(R, true), replace);
    EXPECT_EQ(frame_goal_update(R, false), R);
}

// A goal tree event whose content has no `nodes` (here misspelt) is a valid tree without goals: it
// gives no goal context, and a session that was shown goals hears that they are gone.
TEST(GoalNotices, ATreeWithoutNodesIsATreeWithoutGoals) {
    // The inner content spells the list key `nodks`.
    const auto reply = platform::json::parse(
        R"([{"content":"{\"v\": 1, \"nodks\": [{\"id\": \"g1\", \"parent\": null, \"title\": \"Top\"}]}"}])");
    ASSERT_TRUE(reply);
    auto head = goal_tree_head(*reply);
    // The head is read and parsed rather than rejected, yet it holds no goals.
    ASSERT_TRUE(head && *head);
    EXPECT_TRUE((*head)->nodes.empty());

    const auto built = build_goal_context(**head, kChannelA, T1);
    // No fingerprint and no text, and goals not off: the context of a tree without goals.
    EXPECT_EQ(built, (GoalContext{std::nullopt, T1, std::nullopt, false}));
    const DeliveredGoals shown{core::serialize_goal_tree(sample_tree()).value(), {T1}, true};
    // A session shown goals before gets the gone notice; with no record and no earlier goals, it
    // gets nothing.
    EXPECT_EQ(goal_change_notice(shown, true, built), std::string(GOALS_GONE));
    EXPECT_EQ(goal_change_notice(std::nullopt, false, built), std::nullopt);
}

TEST(GoalNotices, BuildAndTheTurnsSection) {
    const auto tree = sample_tree();
    auto built = build_goal_context(tree, kChannelA, T5);
    // The fingerprint is the serialized tree, so any change to a node changes it.
    EXPECT_EQ(built.tree_fingerprint, core::serialize_goal_tree(tree).value());
    EXPECT_EQ(built.thread_root, T5);
    EXPECT_EQ(built.rendered, render_goal_context(tree, kChannelA, T5));
    EXPECT_FALSE(built.goals_off);
    // A tree without a top goal gives neither a fingerprint nor text.
    auto no_top = build_goal_context(GoalTree{}, kChannelA, T5);
    EXPECT_FALSE(no_top.tree_fingerprint);
    EXPECT_FALSE(no_top.rendered);
    EXPECT_EQ(goals_off_context(T5), (GoalContext{std::nullopt, T5, std::nullopt, true}));

    const GoalContext turn{"A", T1, "R", false};
    const GoalContext gone{std::nullopt, T1, std::nullopt, false};
    struct Case {
        std::string_view name;
        GoalSectionInputs in;
        std::optional<std::string> text;
        std::optional<OpenGoalFlags> flags;
    } cases[] = {
        {"no goal context", {std::nullopt, turn, true, OpenGoalFlags{}, std::nullopt, false, false, true}, std::nullopt,
         std::nullopt},
        {"system prompt current, same thread", {turn, turn, true, OpenGoalFlags{}, std::nullopt, false, false, true},
         std::nullopt, std::nullopt},
        {"system prompt current, goals gone", {gone, gone, true, OpenGoalFlags{true, true}, std::nullopt, false, false, true},
         std::string(GOALS_GONE), OpenGoalFlags{true, true}},
        {"another thread than the scope's", {turn, GoalContext{"A", T2, "S", false}, true, OpenGoalFlags{}, std::nullopt,
                                             false, false, true},
         std::string("R"), OpenGoalFlags{true, true}},
        {"reattached session", {turn, std::nullopt, true, std::nullopt, std::nullopt, true, false, false},
         std::string(GOALS_REPLACE) + "\n\nR", std::nullopt},
        {"goals delivered before", {turn, std::nullopt, true, std::nullopt, std::nullopt, false, true, false},
         std::string(GOALS_REPLACE) + "\n\nR", std::nullopt},
        {"no record", {turn, std::nullopt, false, OpenGoalFlags{}, DeliveredGoals{"A", {T1}, true}, true, true, false},
         std::string("R"), std::nullopt},
        {"shown already", {turn, std::nullopt, true, OpenGoalFlags{}, DeliveredGoals{"A", {T1}, true}, false, true, false},
         std::nullopt, std::nullopt},
    };
    // choose_goal_section gives the turn's text and any open-goal flags. The cases cover a missing
    // goal context, a current system prompt, a thread other than the scope's, a reattached session
    // and earlier delivery records.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto section = choose_goal_section(c.in);
        EXPECT_EQ(section.text, c.text);
        EXPECT_EQ(section.open_flags, c.flags);
    }
}

class GoalTreeFetch : public ContextTest {
public:
    // A goal tree event for the channel's h tag, created at at (100 by default).
    nostr::Event tree_event(std::string content, const platform::Uuid& channel, std::int64_t at = 100) {
        return make_event(kGoalTreeKind, at, {{"h", channel.to_string()}}, std::move(content));
    }
};

TEST_F(GoalTreeFetch, ReadsTheFirstEventsTree) {
    const auto tree = sample_tree();
    relay->add_event(tree_event(*core::serialize_goal_tree(tree), kChannelA, 200));
    auto got = run(fetch_goal_tree(client(), kChannelA));
    // The tree read back equals the one stored.
    EXPECT_EQ(got, tree);
    // The query asks for goal trees tagged with the channel, limited to one event.
    EXPECT_EQ(body_json(requests("/query").back()),
              *json::parse(R"([{"kinds":[40110],"#h":[")" + kGoalContextCh + R"("],"limit":1}])"));

    // Only the first element counts, and its signature is not looked at.
    const auto first = broken_signature(tree_event("{not json", kChannelA));
    const auto second = tree_event(*core::serialize_goal_tree(tree), kChannelA);
    // Answers one goal tree query with both events, in this order.
    relay->script_http(::zorv::testing::HttpMatch{"/query", kGoalTreeKind, std::nullopt}, 1,
                       ::zorv::testing::HttpScript::with_body(json::write_compact(events_json({first, second}))));
    // The broken first event gives no tree, even though the second event is valid.
    EXPECT_FALSE(run(fetch_goal_tree(client(), kChannelA)));
    auto warned = records(kGoalsFetchTarget);
    ASSERT_EQ(warned.size(), 1u);
    // That parse failure is the only record.
    EXPECT_TRUE(warned[0].message.starts_with("unreadable goal tree head: goal tree is not valid JSON: ")) << warned[0].message;

    // Other shapes give nothing, silently.
    for (std::string body : {R"({"events":[]})", "[]", R"([{"content":5}])", R"([7])"}) {
        SCOPED_TRACE(body);
        relay->script_http(::zorv::testing::HttpMatch{"/query", kGoalTreeKind, std::nullopt}, 1, ::zorv::testing::HttpScript::with_body(body));
        // A non-array, an empty array, non-string content and a non-object element each give no
        // tree and log nothing.
        EXPECT_FALSE(run(fetch_goal_tree(client(), kChannelA)));
    }
    // Still only the one earlier warning.
    EXPECT_EQ(records(kGoalsFetchTarget).size(), 1u);
}

// The warning for a channel is logged at warn once in 600 s, at debug between; each channel has its own.
TEST_F(GoalTreeFetch, WarningsOncePerChannelEveryTenMinutes) {
    // Uses the manual clock, so manual.advance can step across the 600 s window exactly.
    manual_relay();
    const auto ch1 = uuid_of("e1000000-0000-4000-8000-000000000001");
    const auto ch2 = uuid_of("e2000000-0000-4000-8000-000000000002");
    // Content of [] is not a tree object, so each fetch fails and logs.
    relay->add_event(tree_event("[]", ch1));
    relay->add_event(tree_event("[]", ch2));
    auto fetch = [&](const platform::Uuid& ch) { EXPECT_FALSE(run(fetch_goal_tree(client(), ch))); };
    auto levels = [&](const platform::Uuid& ch) {
        std::vector<platform::log::Level> out;
        for (const auto& r : records(kGoalsFetchTarget))
            if (r.field("channel") == ch.to_string()) out.push_back(r.level);
        return out;
    };
    using L = platform::log::Level;
    fetch(ch1);
    fetch(ch2);
    manual.advance(599s);
    fetch(ch1);
    manual.advance(1s);
    fetch(ch1);
    // ch1 warns at 0 s, drops to debug at 599 s, and warns again at 600 s once the window has
    // passed. ch2's single fetch warns on its own.
    EXPECT_EQ(levels(ch1), (std::vector<L>{L::Warn, L::Debug, L::Warn}));
    EXPECT_EQ(levels(ch2), (std::vector<L>{L::Warn}));
    const auto all = records(kGoalsFetchTarget);
    // The first warning ends with the note about repeats being logged at debug.
    EXPECT_TRUE(all[0].message.ends_with("; this turn has no goal context (repeats are logged at debug for 10 minutes)"));
}

// A table of 1024 channels still remembers them all; the next channel empties it, and a channel
// warned a moment ago is then warned again.
TEST(GoalWarnings, TableStartsAfreshWhenFull) {
    // The clock never moves, so only a reset of the table can bring back a warning.
    platform::ManualClock clock;
    platform::log::CaptureSink logs;
    GoalWarningTable table;
    auto channel = [](int i) {
        char text[40];
        std::snprintf(text, sizeof text, "d%07d-0000-4000-8000-000000000000", i);
        return uuid_of(text);
    };
    using L = platform::log::Level;
    table.warn(clock, channel(0), "r");
    for (int i = 1; i <= 1023; ++i) table.warn(clock, channel(i), "r");
    // 1024 channels (0 to 1023) fit, so channel 0 is still remembered and drops to debug.
    table.warn(clock, channel(0), "r");
    EXPECT_EQ(logs.records().back().level, L::Debug);
    // A 1025th channel empties the table.
    table.warn(clock, channel(1024), "r");
    table.warn(clock, channel(0), "r");
    EXPECT_EQ(logs.records().back().level, L::Warn);
    table.warn(clock, channel(1), "r");  // forgotten too
    EXPECT_EQ(logs.records().back().level, L::Warn);
}

TEST_F(GoalTreeFetch, TimesOutAfterTwoSeconds) {
    const auto ch = uuid_of("e3000000-0000-4000-8000-000000000003");
    // The held reply never answers, so only the fetch's own 2 s limit ends it.
    relay->script_http(::zorv::testing::HttpMatch{"/query", kGoalTreeKind, std::nullopt}, 1, ::zorv::testing::HttpScript::held());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(fetch_goal_tree(client(), ch)));
    // 1900 ms leaves some slack for timing while still showing that the limit was waited out.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    ASSERT_EQ(records(kGoalsFetchTarget).size(), 1u);
    EXPECT_EQ(records(kGoalsFetchTarget)[0].message,
              "goal tree fetch timed out after 2s; this turn has no goal context (repeats are logged at debug for 10 "
              "minutes)");
}

}  // namespace
}  // namespace zorv::acp::test
