// A conversation's goal context as one turn built it, and the summary a scope's session keeps of
// the goal contexts it has been shown.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace zorv::acp {

struct GoalContext {
    std::optional<std::string> tree_fingerprint;  // absent when the tree has no layer-1 goal
    std::optional<std::string> thread_root;       // absent on the main timeline and in DMs
    std::optional<std::string> rendered;
    bool goals_off = false;
    friend bool operator==(const GoalContext&, const GoalContext&) = default;
};

// What a session has been shown of the goals: the tree last shown, the thread roots (an absent
// root included) shown with it, and whether any goal context with a tree went out at all.
struct DeliveredGoals {
    std::optional<std::string> tree_fingerprint;
    std::set<std::optional<std::string>> thread_roots;
    bool delivered = false;
    friend bool operator==(const DeliveredGoals&, const DeliveredGoals&) = default;
};

// Same tree: the threads shown so far are kept; another tree starts them afresh. The delivered
// flag never goes back to false.
DeliveredGoals merge_delivered_goals(const std::optional<DeliveredGoals>& delivered, const GoalContext& current);

}  // namespace zorv::acp
