// The goals of one conversation (kind 40110 content): the records, their JSON form, the
// validation rules, and the read-only queries the turn's goal context is built from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::core {

enum class GoalStatus { open, in_progress, done, dropped };

std::string_view goal_status_name(GoalStatus status);

struct GoalNode {
    std::string id;
    std::optional<std::string> parent;
    std::string title;
    std::string note;
    GoalStatus status = GoalStatus::open;
    std::vector<std::string> assignees;
    std::vector<std::string> threads;
    std::int64_t order = 0;
    std::optional<std::string> updated_by;
    std::optional<std::uint64_t> updated_at;

    friend bool operator==(const GoalNode&, const GoalNode&) = default;
};

struct GoalTree {
    std::uint32_t v = 1;
    std::vector<GoalNode> nodes;

    friend bool operator==(const GoalTree&, const GoalTree&) = default;
};

struct GoalTreeError {
    enum class Kind { InvalidJson, Invalid };
    Kind kind;
    std::string message;  // the reader's description (InvalidJson) or the validation message

    friend bool operator==(const GoalTreeError&, const GoalTreeError&) = default;
};

std::string to_string(const GoalTreeError& error);

inline constexpr std::size_t kGoalTreeMaxBytes = 65536;
inline constexpr std::size_t kGoalTreeMaxNodes = 500;
inline constexpr std::size_t kGoalTreeMaxLayers = 128;

std::expected<GoalTree, GoalTreeError> parse_goal_tree(std::string_view text);
std::expected<std::string, GoalTreeError> serialize_goal_tree(const GoalTree& tree);
std::expected<void, GoalTreeError> validate_goal_tree(const GoalTree& tree);

// Queries. Results point into the tree and stay valid while it lives unchanged. Every query
// terminates with a bounded result even on a tree that was never validated: a walk lists each
// goal at most once, even where ids repeat.
struct GoalWalkEntry {
    std::size_t layer;
    const GoalNode* goal;
};

const GoalNode* find_root_goal(const GoalTree& tree);
const GoalNode* goal_for_thread(const GoalTree& tree, std::string_view thread_id);
std::vector<const GoalNode*> goal_path(const GoalTree& tree, std::string_view id);
bool goal_exists(const GoalTree& tree, std::string_view id);
// The goal's layer (the length of its path), none when no goal has the id.
std::optional<std::size_t> goal_layer(const GoalTree& tree, std::string_view id);
std::vector<GoalWalkEntry> walk_goal_tree(const GoalTree& tree);
std::vector<GoalWalkEntry> goal_subtree(const GoalTree& tree, std::string_view id);
std::vector<const GoalNode*> child_goals(const GoalTree& tree, std::string_view id);
// (done, total) over every goal below the given one that the walk lists.
std::pair<std::size_t, std::size_t> subgoal_progress(const GoalTree& tree, std::string_view id);

}  // namespace zorv::core
