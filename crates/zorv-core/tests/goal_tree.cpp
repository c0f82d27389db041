/*
 * Tests the goal tree library: its JSON reader and writer, the validator and the read-only queries
 * over a tree. Small helpers build nodes and trees in memory. The JSON tests check the exact bytes
 * written, which texts are refused and the 65536-byte limit on both reading and writing. The
 * validation tests pin each error message and the order the checks run in. The query tests cover
 * sibling order, walks, progress counts, paths, layers, subtrees and thread lookup, including
 * trees that never passed validation.
 */
#include <zorv/core/goal_tree.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace zorv::core;

namespace {

// Sixty-four lowercase hex digits, the form the validator accepts for assignees, thread ids and
// updated_by; the "upper assignee" and "bad thread" cases show what it refuses.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// Sets only id, parent and title. Every other field keeps the GoalNode default, which the writer
// renders as status "open" and order 0 and otherwise leaves out of the text.
GoalNode goal(std::string id, std::optional<std::string> parent, std::string title = "T") {
    GoalNode n;
    n.id = std::move(id);
    n.parent = std::move(parent);
    n.title = std::move(title);
    return n;
}

// Version 1 is the version these tests treat as supported; the validator rejects version 2.
GoalTree tree_of(std::vector<GoalNode> nodes) { return GoalTree{1, std::move(nodes)}; }

// A chain g1 <- g2 <- ... <- gN.
GoalTree chain(std::size_t layers) {
    // Nothing sets the version here, so this relies on GoalTree's default version passing
    // validation, as LayerLimit shows with chain(128).
    GoalTree t;
    for (std::size_t i = 1; i <= layers; ++i) {
        // g1 is the only goal without a parent, and each gi hangs under g(i-1), so gi sits at
        // layer i; chain(3) is g1 <- g2 <- g3.
        t.nodes.push_back(goal("g" + std::to_string(i), i == 1 ? std::nullopt : std::optional("g" + std::to_string(i - 1))));
    }
    return t;
}

// Gives "" on success, so one EXPECT_EQ can check either acceptance or the exact error text.
std::string validation_message(const GoalTree& t) {
    auto r = validate_goal_tree(t);
    return r ? std::string() : to_string(r.error());
}

// Turns the pointer lists returned by the queries into ids, keeping their order, so results
// compare as plain strings.
std::vector<std::string> ids(const std::vector<const GoalNode*>& goals) {
    std::vector<std::string> out;
    for (const auto* g : goals) out.push_back(g->id);
    return out;
}

}  // namespace

// Keys are written in a fixed order (id, parent, title, status, order), parent is written as null
// when unset, and fields left at their defaults are omitted. A text without "nodes", even with
// spaces around it, reads as an empty list, and the writer still emits "nodes":[].
TEST(GoalTreeJson, MinimalRoundTripIsByteExact) {
    const std::string text = R"({"v":1,"nodes":[{"id":"g","parent":null,"title":"T","status":"open","order":0}]})";
    auto tree = parse_goal_tree(text);
    ASSERT_TRUE(tree) << to_string(tree.error());
    EXPECT_EQ(*serialize_goal_tree(*tree), text);

    auto empty = parse_goal_tree(R"( {"v":1} )");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->nodes.empty());
    EXPECT_EQ(*serialize_goal_tree(*empty), R"({"v":1,"nodes":[]})");
}

TEST(GoalTreeJson, FullNodeRoundTripsAndUnknownKeysAreSkipped) {
    GoalNode top = goal("top", std::nullopt, "Ship \"it\"\u00e9\x01");
    top.note = "line1\nline2";
    top.status = GoalStatus::in_progress;
    top.assignees = {kHexA};
    top.threads = {kHexB};
    // A negative order is allowed and is written with its sign.
    top.order = -3;
    top.updated_by = kHexA;
    // This is 2^64-1, the largest value the unsigned field can hold, so the round trip proves the
    // full range survives.
    top.updated_at = 18446744073709551615ull;
    GoalNode child = goal("c_1-x", "top");
    child.status = GoalStatus::dropped;
    const GoalTree tree = tree_of({top, child});

    auto text = serialize_goal_tree(tree);
    ASSERT_TRUE(text);
    // When set, note, assignees, threads, updated_by and updated_at appear in this order, around
    // status and order. The child node omits all of them.
    EXPECT_EQ(*text,
              "{\"v\":1,\"nodes\":[{\"id\":\"top\",\"parent\":null,\"title\":\"Ship \\\"it\\\"\u00e9\\u0001\","
              "\"note\":\"line1\\nline2\",\"status\":\"in_progress\",\"assignees\":[\"" + kHexA +
              "\"],\"threads\":[\"" + kHexB + "\"],\"order\":-3,\"updated_by\":\"" + kHexA +
              "\",\"updated_at\":18446744073709551615},{\"id\":\"c_1-x\",\"parent\":\"top\",\"title\":\"T\","
              "\"status\":\"dropped\",\"order\":0}]}");
    auto back = parse_goal_tree(*text);
    ASSERT_TRUE(back) << to_string(back.error());
    // Reading the written text back gives a tree equal to the original, so no field is lost or
    // changed on the way.
    EXPECT_EQ(*back, tree);

    // Unknown keys are skipped at the top level and inside nodes, whatever nested value they hold.
    // A missing parent and null updated_by or updated_at read as unset, so the node equals a plain
    // goal("g").
    auto extra = parse_goal_tree(
        R"({"v":1,"x":[1,{"y":null}],"nodes":[{"id":"g","title":"T","extra":{"a":[]},"updated_by":null,"updated_at":null}]})");
    ASSERT_TRUE(extra) << to_string(extra.error());
    EXPECT_EQ(extra->nodes[0], goal("g", std::nullopt));
}

// Every case must fail as InvalidJson with the common prefix. The cases include repeated keys,
// non-integer numbers, order above the int64 maximum 9223372036854775807, a negative updated_at,
// an unknown status and a null note. They also include a missing id or title, a null node list, a
// v that is negative, a string or 2^32, a missing v, a non-object top level, trailing text and
// truncated text.
TEST(GoalTreeJson, UnreadableTextsAreInvalidJson) {
    const char* cases[] = {
        R"({"v":1,"v":1})",
        R"({"v":1,"nodes":[{"id":"g","id":"h","title":"T"}]})",
        R"({"v":1,"nodes":[{"id":"g","title":"T","order":1.5}]})",
        R"({"v":1,"nodes":[{"id":"g","title":"T","order":1e2}]})",
        R"({"v":1,"nodes":[{"id":"g","title":"T","order":9223372036854775808}]})",
        R"({"v":1,"nodes":[{"id":"g","title":"T","updated_at":-1}]})",
        R"({"v":1,"nodes":[{"id":"g","title":"T","status":"closed"}]})",
        R"({"v":1,"nodes":[{"id":"g","title":"T","note":null}]})",
        R"({"v":1,"nodes":[{"title":"T"}]})",
        R"({"v":1,"nodes":[{"id":"g"}]})",
        R"({"v":1,"nodes":null})",
        R"({"v":-1})",
        R"({"v":"1"})",
        R"({"v":4294967296})",
        R"({"nodes":[]})",
        R"([1])",
        R"({"v":1} x)",
        R"({"v":1)",
    };
    for (const char* text : cases) {
        // Labels any failure with the text that caused it.
        SCOPED_TRACE(text);
        auto r = parse_goal_tree(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, GoalTreeError::Kind::InvalidJson);
        EXPECT_TRUE(to_string(r.error()).starts_with("goal tree is not valid JSON: ")) << to_string(r.error());
    }
}

// The head is 25 bytes, so 65509 padding bytes plus the closing "} make exactly 65536, and that is
// accepted. One more byte is refused with kind Invalid rather than InvalidJson, so the size check
// happens before the JSON is read.
TEST(GoalTreeJson, SizeLimitComesBeforeReading) {
    const std::string head = R"({"v":1,"nodes":[],"pad":")";
    std::string text = head + std::string(65536 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), 65536u);
    EXPECT_TRUE(parse_goal_tree(text));
    // The extra byte goes inside the padding string, so the JSON stays well formed and only the
    // length (65537) differs.
    text.insert(head.size(), "x");
    auto r = parse_goal_tree(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "goal tree exceeds 65536 bytes");
    EXPECT_EQ(r.error().kind, GoalTreeError::Kind::Invalid);
}

// Each note is exactly at the 4000-character validation limit, yet the 20 notes alone come to
// 80000 bytes, so the writer has to refuse the result on size.
TEST(GoalTreeJson, WriterRefusesTextOverTheLimit) {
    GoalTree t = tree_of({goal("g", std::nullopt)});
    for (int i = 0; i < 20; ++i) {
        GoalNode n = goal("n" + std::to_string(i), "g");
        n.note = std::string(4000, 'x');
        t.nodes.push_back(n);
    }
    auto r = serialize_goal_tree(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "goal tree exceeds 65536 bytes");
}

// Each case breaks one rule, mostly on node "a" of an otherwise valid two-node tree, and the test
// pins the exact message. Which message wins shows the check order: version first, then node
// count, then the checks on each goal, then the checks on the whole tree.
TEST(GoalTreeValidation, MessagesInCheckOrder) {
    struct Case {
        const char* name;
        GoalTree tree;
        std::string message;
    };
    // Applies `change` to node "a" only, leaving the root valid.
    auto with = [](auto change) {
        GoalTree t = tree_of({goal("top", std::nullopt), goal("a", "top")});
        change(t.nodes[1]);
        return t;
    };
    // The root plus 500 children makes 501 nodes, one more than the 500 allowed.
    GoalTree many;
    many.nodes.push_back(goal("top", std::nullopt));
    for (int i = 0; i < 500; ++i) many.nodes.push_back(goal("n" + std::to_string(i), "top"));

    // Ids must be non-empty, at most 64 characters and free of spaces and quotes, and the message
    // quotes a bad id with JSON escaping. A title that is blank after trimming whitespace (U+3000
    // included) counts as empty. Assignees must be lowercase hex and unique within a goal. A
    // thread id repeated in one goal is reported as linked to more than one goal. A goal that is
    // its own parent gets the depth-or-cycle message.
    const std::vector<Case> cases = {
        {"version", GoalTree{2, {}}, "unsupported goal tree version 2"},
        {"too many", many, "goal tree exceeds 500 nodes"},
        {"id with space", with([](GoalNode& n) { n.id = "a b"; }), "invalid goal id \"a b\""},
        {"empty id", with([](GoalNode& n) { n.id = ""; }), "invalid goal id \"\""},
        {"long id", with([](GoalNode& n) { n.id = std::string(65, 'x'); }), "invalid goal id \"" + std::string(65, 'x') + "\""},
        {"id quote", with([](GoalNode& n) { n.id = "a\"\\"; }), "invalid goal id \"a\\\"\\\\\""},
        {"duplicate id", with([](GoalNode& n) { n.id = "top"; }), "duplicate goal id top"},
        {"line feed title", with([](GoalNode& n) { n.title = "\n"; }), "goal title must not be empty"},
        {"white title", with([](GoalNode& n) { n.title = " \u3000\t"; }), "goal title must not be empty"},
        {"two lines", with([](GoalNode& n) { n.title = "a\nb"; }), "goal title must be a single line"},
        {"carriage return", with([](GoalNode& n) { n.title = "a\rb"; }), "goal title must be a single line"},
        {"long title", with([](GoalNode& n) { n.title = std::string(201, 'x'); }), "goal title exceeds 200 characters"},
        {"long note", with([](GoalNode& n) { n.note = std::string(4001, 'x'); }), "goal note exceeds 4000 characters"},
        {"assignees", with([](GoalNode& n) { n.assignees.assign(17, kHexA); }), "goal has more than 16 assignees"},
        {"threads", with([](GoalNode& n) { n.threads.assign(33, kHexA); }), "goal has more than 32 linked threads"},
        {"upper assignee", with([](GoalNode& n) { n.assignees = {std::string(64, 'A')}; }),
         "invalid assignee \"" + std::string(64, 'A') + "\""},
        {"repeated assignee", with([](GoalNode& n) { n.assignees = {kHexA, kHexA}; }), "invalid assignee \"" + kHexA + "\""},
        {"bad thread", with([](GoalNode& n) { n.threads = {"abc"}; }), "invalid thread id \"abc\""},
        {"thread twice in a goal", with([](GoalNode& n) { n.threads = {kHexB, kHexB}; }),
         "thread " + kHexB + " is linked to more than one goal"},
        {"updated_by", with([](GoalNode& n) { n.updated_by = "x"; }), "invalid updated_by pubkey"},
        {"two tops", with([](GoalNode& n) { n.parent.reset(); }), "goal tree must have exactly one layer 1 goal (found 2)"},
        {"unknown parent", with([](GoalNode& n) { n.parent = "nope"; }), "goal a has unknown parent nope"},
        {"self parent", with([](GoalNode& n) { n.parent = "a"; }), "goal a is deeper than layer 128 or part of a cycle"},
        {"only a cycle", tree_of({goal("a", "b"), goal("b", "a")}), "goal tree must have exactly one layer 1 goal (found 0)"},
        // Per-goal checks run before the whole-tree ones.
        {"bad id beats two tops", tree_of({goal("a", std::nullopt), goal("b", std::nullopt), goal("c d", std::nullopt)}),
         "invalid goal id \"c d\""},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validation_message(c.tree), c.message);
    }
}

// Checks the exact limits are accepted: a 200-character title, 200 é characters (400 bytes,
// counted as 200), a 4000-character note, 16 distinct assignees and 32 distinct thread ids.
TEST(GoalTreeValidation, AcceptedEdges) {
    GoalNode g = goal("g", std::nullopt, std::string(200, 'x'));
    EXPECT_EQ(validation_message(tree_of({g})), "");
    g.title.clear();
    for (int i = 0; i < 200; ++i) g.title += "\u00e9";  // multi-byte characters count once
    g.note = std::string(4000, 'n');
    g.assignees.assign(16, "");
    // 63 'a' plus one distinct hex digit gives 16 different valid lowercase ids.
    for (int i = 0; i < 16; ++i) g.assignees[i] = std::string(63, 'a') + "0123456789abcdef"[i];
    g.threads.assign(32, "");
    // 62 'c' plus the two digits "00" to "31" gives 32 different 64-digit hex ids.
    for (int i = 0; i < 32; ++i) g.threads[i] = std::string(62, 'c') + (i < 10 ? "0" : "") + std::to_string(i);
    GoalNode other = goal("h", "g");
    other.assignees = {g.assignees[0]};  // the same assignee in two goals is fine
    EXPECT_EQ(validation_message(tree_of({g, other})), "");
}

TEST(GoalTreeValidation, LayerLimit) {
    // The deepest goal, g128, sits at layer 128 and is accepted; in chain(129), g129 is the first
    // goal past the limit and is the one named in the message.
    EXPECT_EQ(validation_message(chain(128)), "");
    EXPECT_EQ(validation_message(chain(129)), "goal g129 is deeper than layer 128 or part of a cycle");
}

// Children are sorted by order, then by id: c (order -1) comes first, then a, ab and b, which
// share order 2 and are compared as strings. The walk is depth-first, so b1 follows its parent b.
TEST(GoalTreeQueries, SiblingOrderAndProgress) {
    GoalTree t = tree_of({goal("top", std::nullopt), goal("b", "top"), goal("c", "top"), goal("a", "top"),
                          goal("ab", "top"), goal("b1", "b")});
    t.nodes[1].order = 2;
    t.nodes[2].order = -1;
    t.nodes[3].order = 2;
    t.nodes[4].order = 2;
    t.nodes[1].status = GoalStatus::done;
    t.nodes[2].status = GoalStatus::dropped;
    t.nodes[5].status = GoalStatus::done;
    ASSERT_TRUE(validate_goal_tree(t));

    EXPECT_EQ(ids(child_goals(t, "top")), (std::vector<std::string>{"c", "a", "ab", "b"}));
    EXPECT_TRUE(child_goals(t, "nope").empty());
    std::vector<std::pair<std::size_t, std::string>> walk;
    for (const auto& e : walk_goal_tree(t)) walk.emplace_back(e.layer, e.goal->id);
    EXPECT_EQ(walk, (std::vector<std::pair<std::size_t, std::string>>{
                        {1, "top"}, {2, "c"}, {2, "a"}, {2, "ab"}, {2, "b"}, {3, "b1"}}));
    // The count covers all descendants, not just direct children: top has 5 (b, c, a, ab, b1), of
    // which b and b1 are done. The dropped c still counts toward the total.
    EXPECT_EQ(subgoal_progress(t, "top"), (std::pair<std::size_t, std::size_t>{2, 5}));
    // A leaf and an unknown id both give 0 of 0.
    EXPECT_EQ(subgoal_progress(t, "b1"), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_EQ(subgoal_progress(t, "nope"), (std::pair<std::size_t, std::size_t>{0, 0}));

    GoalTree three = tree_of({goal("top", std::nullopt), goal("x", "top"), goal("y", "top"), goal("z", "top")});
    three.nodes[1].status = GoalStatus::done;
    three.nodes[3].status = GoalStatus::dropped;
    // The dropped z still counts toward the total: 1 of 3 done.
    EXPECT_EQ(subgoal_progress(three, "top"), (std::pair<std::size_t, std::size_t>{1, 3}));
}

TEST(GoalTreeQueries, PathsLayersAndThreads) {
    // A four-layer chain g1 to g4, with kHexA linked to g2.
    GoalTree t = chain(3);
    t.nodes.push_back(goal("g4", "g3"));
    t.nodes[1].threads = {kHexA};
    EXPECT_EQ(find_root_goal(t)->id, "g1");
    // The path runs from the root down to the goal itself, both included.
    EXPECT_EQ(ids(goal_path(t, "g3")), (std::vector<std::string>{"g1", "g2", "g3"}));
    EXPECT_EQ(ids(goal_path(t, "g1")), (std::vector<std::string>{"g1"}));
    // Ids are matched case-sensitively: "G1" finds nothing.
    EXPECT_TRUE(goal_path(t, "G1").empty());
    EXPECT_FALSE(goal_exists(t, "nope"));
    EXPECT_TRUE(goal_exists(t, "g4"));
    EXPECT_EQ(goal_layer(t, "g4"), 4u);
    EXPECT_EQ(goal_layer(t, "nope"), std::nullopt);
    // The subtree starts with the goal itself at its absolute layer (3 for g3), followed by its
    // descendants.
    auto sub = goal_subtree(t, "g3");
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub[0].layer, 3u);
    EXPECT_EQ(sub[1].layer, 4u);
    EXPECT_EQ(sub[1].goal->id, "g4");
    // Thread ids match regardless of case (64 'A' finds kHexA), and the result points into the
    // tree's own node vector.
    EXPECT_EQ(goal_for_thread(t, std::string(64, 'A')), &t.nodes[1]);
    EXPECT_EQ(goal_for_thread(t, kHexB), nullptr);

    // An empty tree and a cycle with no root both walk to nothing, and an empty tree has no root.
    EXPECT_TRUE(walk_goal_tree(GoalTree{}).empty());
    EXPECT_TRUE(walk_goal_tree(tree_of({goal("a", "b"), goal("b", "a")})).empty());
    EXPECT_EQ(find_root_goal(GoalTree{}), nullptr);
}

TEST(GoalTreeQueries, UnvalidatedTreesStayBounded) {
    const GoalTree cycle = tree_of({goal("a", "b"), goal("b", "a")});
    // The upward climb through the a <-> b cycle stops after 129 entries, one more than the
    // 128-layer limit in the validation messages.
    EXPECT_EQ(goal_path(cycle, "a").size(), 129u);
    auto sub = goal_subtree(cycle, "a");
    ASSERT_EQ(sub.size(), 1u);
    // In the cycle, a's layer comes out as 129, and nothing below it is listed.
    EXPECT_EQ(sub[0].layer, 129u);

    // Where ids repeat, a goal is reachable under every goal sharing its parent's id, and through
    // cycles; each one is still listed once, so the walk stays linear in the tree's size.
    auto walked = [](const GoalTree& t) {
        std::vector<std::pair<std::size_t, const GoalNode*>> out;
        for (const auto& e : walk_goal_tree(t)) out.emplace_back(e.layer, e.goal);
        return out;
    };
    // The second "a" has the parent id "a", which matches both itself and the first node. The walk
    // still lists each node once, at layers 1 and 2.
    const GoalTree repeated = tree_of({goal("a", std::nullopt), goal("a", "a")});
    EXPECT_EQ(walked(repeated), (std::vector<std::pair<std::size_t, const GoalNode*>>{{1, &repeated.nodes[0]},
                                                                                   {2, &repeated.nodes[1]}}));
    // The two inner "a" nodes and "b" all hang under id "a"; every node still appears exactly
    // once, giving 4 entries.
    const GoalTree branching = tree_of({goal("a", std::nullopt), goal("a", "a"), goal("a", "a"), goal("b", "a")});
    EXPECT_EQ(walk_goal_tree(branching).size(), 4u);
    // Ids that repeat at every layer: formerly 2^k paths, now each of the 400 goals once.
    GoalTree wide = tree_of({goal("r", std::nullopt)});
    for (int layer = 0; layer < 200; ++layer) {
        const std::string parent = layer == 0 ? "r" : "l" + std::to_string(layer - 1);
        for (int copy = 0; copy < 2; ++copy) wide.nodes.push_back(goal("l" + std::to_string(layer), parent));
    }
    const auto entries = walk_goal_tree(wide);
    // The walk stops at layer kGoalTreeMaxLayers, so it holds the root plus two goals on each
    // layer from 2 to that limit; with a limit of 128 that is 1 + 2 × 127 = 255.
    EXPECT_EQ(entries.size(), 1u + 2 * (kGoalTreeMaxLayers - 1));
    EXPECT_EQ(std::ranges::max(entries, {}, &GoalWalkEntry::layer).layer, kGoalTreeMaxLayers);
    // No goal is done, and the total equals every walked entry except the root.
    EXPECT_EQ(subgoal_progress(wide, "r"), (std::pair<std::size_t, std::size_t>{0, entries.size() - 1}));
}
