// The goal tree reader on arbitrary bytes, then validation and every query. Whatever reads back
// must write and read again unchanged; a tree that validates must answer the queries consistently,
// and one that does not must still get bounded answers.
#include <zorv/core/goal_tree.hpp>

#include "fuzz_support.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace zorv::core;

namespace {

using zorv::fuzz::check;

// A walk lists each goal at most once, but a path looks each ancestor up by a scan, and along a
// cycle (raw trees are full of them) a query costs hundreds of scans: only some ids get the full set.
constexpr std::size_t kQueriedIds = 8;
constexpr std::size_t kQueriedRawIds = 2;

void query(const GoalTree& tree, std::string_view id, bool valid) {
    const auto path = goal_path(tree, id);
    const auto layer = goal_layer(tree, id);
    const auto subtree = goal_subtree(tree, id);
    const auto children = child_goals(tree, id);
    const auto [done, total] = subgoal_progress(tree, id);
    const bool exists = goal_exists(tree, id);

    check(path.size() <= kGoalTreeMaxLayers + 1);
    check(exists == !path.empty());
    check(layer.has_value() == exists && (!layer || *layer == path.size()));
    check(subtree.size() <= tree.nodes.size());
    check(done <= total && total == (subtree.empty() ? 0 : subtree.size() - 1));
    check(std::ranges::is_sorted(children, [](const GoalNode* a, const GoalNode* b) {
        return a->order != b->order ? a->order < b->order : a->id < b->id;
    }));
    if (exists) check(path.back()->id == id && !subtree.empty() && subtree.front().goal->id == id);
    if (valid && exists) {
        check(path.size() <= kGoalTreeMaxLayers && !path.front()->parent);
        for (std::size_t i = 1; i < path.size(); ++i) check(path[i]->parent && *path[i]->parent == path[i - 1]->id);
        check(subtree.front().layer == path.size());
        for (const auto& entry : subtree) check(entry.layer >= path.size());
    }
}

// Runs every query on the tree; `valid` says whether it passed validation.
void exercise(const GoalTree& tree, bool valid, std::size_t ids) {
    const auto walk = walk_goal_tree(tree);
    const GoalNode* root = find_root_goal(tree);
    check(walk.size() <= tree.nodes.size());
    check(walk.empty() || (root && walk.front().goal == root && walk.front().layer == 1));
    for (const auto& entry : walk) check(entry.layer >= 1 && entry.layer <= kGoalTreeMaxLayers);
    if (valid) {
        // One top goal with every goal hanging below it: the walk lists each goal once.
        check(tree.nodes.empty() ? root == nullptr : root != nullptr);
        check(walk.size() == tree.nodes.size());
        for (const auto& node : tree.nodes) {
            for (const auto& thread : node.threads) check(goal_for_thread(tree, thread) == &node);
        }
    }

    std::size_t queried = 0;
    for (const auto& node : tree.nodes) {
        if (queried++ == ids) break;
        query(tree, node.id, valid);
        if (node.parent) query(tree, *node.parent, valid);
        for (const auto& thread : node.threads) (void)goal_for_thread(tree, thread);
    }
    query(tree, "", valid);
}

// The queries promise bounded answers on trees that never saw validation (repeated ids, cycles,
// several tops), which the reader never hands out: build such a tree straight from the bytes,
// two per goal, over a few short ids so that repeats and cycles are common. Only inputs that are
// no JSON object take this way, so the reader's inputs keep their speed.
constexpr std::size_t kRawNodes = 128;

GoalTree raw_tree(std::string_view bytes) {
    GoalTree tree;
    for (std::size_t i = 0; i + 1 < bytes.size() && tree.nodes.size() < kRawNodes; i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        GoalNode node;
        node.id = std::string(1, static_cast<char>('a' + a % 8));
        if (b % 9 != 8) node.parent = std::string(1, static_cast<char>('a' + b % 8));
        node.title.push_back('T');
        node.status = static_cast<GoalStatus>((a >> 3) % 4);
        node.order = (b >> 4) - 8;
        tree.nodes.push_back(std::move(node));
    }
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);

    if (text.empty() || text.front() != '{') {
        const GoalTree raw = raw_tree(text);
        exercise(raw, validate_goal_tree(raw).has_value(), kQueriedRawIds);
    }

    auto parsed = parse_goal_tree(text);
    if (!parsed) {
        (void)to_string(parsed.error());
        return 0;
    }
    const GoalTree& tree = *parsed;
    // The reader validates: what it hands out passes validation and writes back unless too large.
    check(validate_goal_tree(tree).has_value());
    if (auto written = serialize_goal_tree(tree)) {
        auto again = parse_goal_tree(*written);
        check(again && *again == tree);
        check(*serialize_goal_tree(*again) == *written);
    } else {
        check(to_string(written.error()) == "goal tree exceeds 65536 bytes");
    }
    exercise(tree, true, kQueriedIds);
    return 0;
}
