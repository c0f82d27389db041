// The merge of a turn's goal context into what its session has been shown.
#include <zorv/acp/pool/goal_context.hpp>

namespace zorv::acp {

DeliveredGoals merge_delivered_goals(const std::optional<DeliveredGoals>& delivered, const GoalContext& current) {
    DeliveredGoals out;
    // Both absent, or both present and byte-equal, is the same tree.
    if (delivered && delivered->tree_fingerprint == current.tree_fingerprint) {
        out = *delivered;
    } else {
        out.tree_fingerprint = current.tree_fingerprint;
        out.delivered = delivered && delivered->delivered;
    }
    out.thread_roots.insert(current.thread_root);
    if (current.tree_fingerprint) out.delivered = true;
    return out;
}

}  // namespace zorv::acp
