// The goal context text and the goal notices.
#include <zorv/acp/context/goal_render.hpp>
#include <zorv/acp/config/layer0_goals.hpp>

#include "text_words.hpp"

#include <zorv/acp/embedded_prompts.hpp>

#include <zorv/platform/unicode.hpp>

#include <unordered_map>
#include <vector>

namespace zorv::acp {

namespace uni = platform::unicode;
using core::GoalNode;
using core::GoalStatus;
using core::GoalTree;

namespace {

using Progress = std::pair<std::size_t, std::size_t>;  // (done, total) of a goal's descendants

// Every goal's progress from one walk of the tree: a goal's descendants are the entries after it
// up to the next one at its layer or above.
std::unordered_map<const GoalNode*, Progress> progress_index(const GoalTree& tree) {
    const auto walk = core::walk_goal_tree(tree);
    // done_before[i] counts the done goals among the first i walk entries. The done count inside
    // any span is then one subtraction.
    std::vector<std::size_t> done_before(walk.size() + 1, 0);
    for (std::size_t i = 0; i < walk.size(); ++i)
        done_before[i + 1] = done_before[i] + (walk[i].goal->status == GoalStatus::done ? 1 : 0);
    std::unordered_map<const GoalNode*, Progress> out;
    out.reserve(walk.size());
    std::vector<std::size_t> open;
    auto close = [&](std::size_t start, std::size_t end) {
        // The span runs from start + 1 to end, excluding the goal itself. For example, in the walk
        // A(L1), B(L2, done), C(L3), D(L2), A closes at end 4 with 1 done out of 3.
        out.emplace(walk[start].goal, Progress{done_before[end] - done_before[start + 1], end - start - 1});
    };
    for (std::size_t i = 0; i < walk.size(); ++i) {
        // A later entry at the same layer or higher ends every open goal at that layer or deeper.
        // In the example, D closes C and then B.
        while (!open.empty() && walk[open.back()].layer >= walk[i].layer) {
            close(open.back(), i);
            open.pop_back();
        }
        open.push_back(i);
    }
    while (!open.empty()) {
        close(open.back(), walk.size());
        open.pop_back();
    }
    return out;
}

// Produces for example "L2 [open] Title (id: x) — 1/3 sub-goals done — assignees: a, b — threads:
// 2". The progress part is left out when the goal has no descendants. A non-blank note goes on its
// own indented line, cut to note_limit.
std::string goal_line(std::size_t layer, const GoalNode& goal, std::size_t note_limit, Progress progress) {
    std::string line = "L" + std::to_string(layer) + " [" + std::string(core::goal_status_name(goal.status)) + "] " +
                       one_line_text(goal.title, kGoalTitleChars) + " (id: " + goal.id + ")";
    if (progress.second > 0)
        line += " \u2014 " + std::to_string(progress.first) + "/" + std::to_string(progress.second) + " sub-goals done";
    if (!goal.assignees.empty()) {
        line += " \u2014 assignees: ";
        for (std::size_t i = 0; i < goal.assignees.size(); ++i) {
            if (i > 0) line += ", ";
            line += goal.assignees[i];
        }
    }
    if (!goal.threads.empty()) line += " \u2014 threads: " + std::to_string(goal.threads.size());
    if (!uni::trim(goal.note).empty()) line += "\n    note: " + one_line_text(goal.note, note_limit);
    return line;
}

// indent is a count of spaces before the line. note_limit caps the note's length in code points.
struct ListItem {
    std::size_t layer;
    const GoalNode* goal;
    std::size_t indent;
    std::size_t note_limit;
};

// Accumulates one block of text across several lists. The shared size budget covers everything in
// out_, including the preamble and headers written straight into it.
class GoalTextWriter {
public:
    GoalTextWriter(const GoalTree& tree, std::string channel) : tree_(tree), channel_(std::move(channel)) {}

    std::string& out() { return out_; }
    const std::string& channel() const { return channel_; }

    // Items while the text stays within the budget; then one line counting the rest.
    void list(const std::vector<ListItem>& items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            std::string line(item.indent, ' ');
            line += goal_line(item.layer, *item.goal, item.note_limit, progress_of(*item.goal));
            // The line that would exceed the budget is not written and is counted among the rest.
            // With 10 items stopping at index 7, the notice reads "3 more goals".
            if (out_.size() + line.size() > kGoalContextBudget) {
                out_ += "\u2026 " + std::to_string(items.size() - i) + " more goals not shown; run `zorv goals get --channel " +
                        channel_ + "`\n";
                return;
            }
            out_ += line;
            out_ += '\n';
        }
    }

    void whole_tree() {
        std::vector<ListItem> items;
        for (const auto& e : core::walk_goal_tree(tree_))
            items.push_back({e.layer, e.goal, 2 * (e.layer - 1), kGoalNoteChars});
        list(items);
    }

private:
    Progress progress_of(const GoalNode& goal) {
        // The index is built on the first line written and then reused for every later list in
        // this writer.
        if (!index_) index_ = progress_index(tree_);
        if (auto it = index_->find(&goal); it != index_->end()) return it->second;
        return core::subgoal_progress(tree_, goal.id);  // a goal the walk from the top does not reach
    }

    const GoalTree& tree_;
    std::string channel_;
    std::string out_;
    std::optional<std::unordered_map<const GoalNode*, Progress>> index_;
};

bool same_tree(const std::optional<std::string>& delivered, const std::optional<std::string>& current) {
    return delivered == current;  // both absent, or both present and byte-equal
}

std::string with_header(std::string_view header, const std::string& body) {
    std::string out(header);
    out += "\n\n";
    out += body;
    return out;
}

}  // namespace

std::string_view goals_preamble() { return prompts::goals_preamble; }

// The words are joined, then truncated by code points, with "…" appended only if something was
// cut. XML escaping comes last, so escape sequences do not count against max_chars.
std::string one_line_text(std::string_view text, std::size_t max_chars) {
    const std::string words = context_detail::join_words(text);
    const auto kept = uni::truncate_code_points(words, max_chars);
    std::string out(kept);
    if (kept.size() < words.size()) out += "\u2026";
    return escape_xml_text(out);
}

// Computes progress directly for this one goal, without the index GoalTextWriter builds.
std::string render_goal_line(const GoalTree& tree, std::size_t layer, const GoalNode& goal, std::size_t note_limit) {
    return goal_line(layer, goal, note_limit, core::subgoal_progress(tree, goal.id));
}

// A goal target lists commands only when the goal is open, offering Start, or in progress,
// offering Finish. Both also offer Add sub-goal. Any other status writes nothing, not even the
// header. A thread root target offers add-with-thread and link. The remaining target gets the
// generic add command.
void render_goal_commands(std::string& out, const platform::Uuid& channel, const GoalCommandTarget& target) {
    const std::string ch = channel.to_string();
    const std::string hint(TITLE_HINT);
    if (const auto* goal = std::get_if<const GoalNode*>(&target)) {
        const GoalNode& g = **goal;
        if (g.status != GoalStatus::open && g.status != GoalStatus::in_progress) return;
        out += "Next commands:\n";
        if (g.status == GoalStatus::open) out += "- Start: zorv goals start --channel " + ch + " --node " + g.id + "\n";
        else
            out += "- Finish: zorv goals done --channel " + ch + " --node " + g.id +
                   " --note \"<what was delivered>\"\n";
        out += "- Add sub-goal: zorv goals add --channel " + ch + " --parent " + g.id + " " + hint + "\n";
        return;
    }
    out += "Next commands:\n";
    if (const auto* thread = std::get_if<ThreadRootTarget>(&target)) {
        const std::string t(thread->root);
        out += "- New goal for this thread: zorv goals add --channel " + ch + " --parent <goal id> " + hint +
               " --thread " + t + "\n";
        out += "- Link an existing goal: zorv goals link --channel " + ch + " --node <goal id> --thread " + t + "\n";
        return;
    }
    out += "- Add a goal (layer 2 or below): zorv goals add --channel " + ch + " --parent <goal id> " + hint + "\n";
}

std::optional<std::string> render_goal_context(const GoalTree& tree, const platform::Uuid& channel,
                                               const std::optional<std::string>& thread_root) {
    // A tree without a root goal renders nothing.
    if (!core::find_root_goal(tree)) return std::nullopt;
    GoalTextWriter w(tree, channel.to_string());
    auto& out = w.out();
    out.reserve(kGoalContextBudget + 512);
    out += goals_preamble();
    // With no thread, or a thread linked to no goal, the whole tree is listed after the commands.
    if (!thread_root) {
        out += '\n';
        render_goal_commands(out, channel, std::monostate{});
        out += '\n';
        w.whole_tree();
        return std::move(out);
    }
    const GoalNode* goal = core::goal_for_thread(tree, *thread_root);
    if (!goal) {
        out += "\nThis thread (root " + *thread_root + ") is not linked to a goal.\n";
        render_goal_commands(out, channel, ThreadRootTarget{*thread_root});
        out += '\n';
        w.whole_tree();
        return std::move(out);
    }
    const auto path = core::goal_path(tree, goal->id);
    // The layer is the path length from layer 1. A path of root, middle, goal gives layer 3; an
    // empty path counts as layer 1.
    const std::size_t layer = path.empty() ? 1 : path.size();
    out += "\nThis thread works on goal " + goal->id + " (layer " + std::to_string(layer) + ").\n";
    render_goal_commands(out, channel, goal);

    out += "\nPath from layer 1:\n";
    std::vector<ListItem> above;
    // Every path entry except the thread's goal itself, at layer k + 1 with two spaces of indent
    // per step.
    for (std::size_t k = 0; k + 1 < path.size(); ++k) above.push_back({k + 1, path[k], 2 * k, kGoalNoteChars});
    w.list(above);

    out += "\nThis thread's goal and its sub-goals:\n";
    std::vector<ListItem> below;
    for (const auto& e : core::goal_subtree(tree, goal->id)) {
        const bool own = e.goal == goal;
        // Indent counts from the thread goal's own layer. Only the thread goal gets the longer
        // kThreadGoalNoteChars note limit.
        below.push_back({e.layer, e.goal, e.layer > layer ? 2 * (e.layer - layer) : 0,
                         own ? kThreadGoalNoteChars : kGoalNoteChars});
    }
    w.list(below);

    std::vector<ListItem> others;
    // Walks up the path from the deepest link and lists each parent's other children at their
    // layer. For a path R, M, G, it lists M's other children at layer 3, then R's other children
    // at layer 2.
    for (std::size_t i = path.size(); i-- > 1;) {
        const GoalNode* parent = path[i - 1];
        for (const GoalNode* child : core::child_goals(tree, parent->id))
            if (child != path[i]) others.push_back({i + 1, child, 0, kGoalNoteChars});
    }
    if (!others.empty()) {
        out += "\nOther goals off this path (read-only; stay out of their scope; say so if you see a gap):\n";
        w.list(others);
    }
    return std::move(out);
}

// The fingerprint is the serialized tree. If serialization fails, the whole-tree rendering is used
// in its place. A tree without a root leaves the fingerprint absent, and rendered is also absent
// in that case.
GoalContext build_goal_context(const GoalTree& tree, const platform::Uuid& channel,
                               const std::optional<std::string>& thread_root) {
    GoalContext out;
    if (core::find_root_goal(tree)) {
        if (auto serialized = core::serialize_goal_tree(tree)) out.tree_fingerprint = std::move(*serialized);
        else out.tree_fingerprint = render_goal_context(tree, channel, std::nullopt);
    }
    out.thread_root = thread_root;
    out.rendered = render_goal_context(tree, channel, thread_root);
    return out;
}

// Nothing is rendered, and goals_off lets the notices tell that goals were switched off from goals
// having disappeared.
GoalContext goals_off_context(const std::optional<std::string>& thread_root) {
    GoalContext out;
    out.thread_root = thread_root;
    out.goals_off = true;
    return out;
}

// If goals were delivered before and nothing renders now, this returns the off or gone notice, or
// nothing if no tree was delivered either. For the same tree it stays silent for a thread root
// already delivered and re-sends the text for a new one. For a changed tree it returns the text,
// with the changed header when a tree had been delivered. With no prior delivery, the text gets
// the replace header when earlier context may exist.
std::optional<std::string> goal_change_notice(const std::optional<DeliveredGoals>& delivered,
                                              bool earlier_context_possible, const GoalContext& current) {
    if (delivered) {
        if (!current.rendered) {
            if (!delivered->tree_fingerprint) return std::nullopt;
            return std::string(current.goals_off ? GOALS_OFF : GOALS_GONE);
        }
        if (same_tree(delivered->tree_fingerprint, current.tree_fingerprint)) {
            if (delivered->thread_roots.contains(current.thread_root)) return std::nullopt;
            return current.rendered;
        }
        if (!delivered->tree_fingerprint) return current.rendered;
        return with_header(GOALS_CHANGED, *current.rendered);
    }
    if (!current.rendered) {
        if (current.goals_off && earlier_context_possible) return std::string(GOALS_OFF);
        return std::nullopt;
    }
    if (earlier_context_possible) return with_header(GOALS_REPLACE, *current.rendered);
    return current.rendered;
}

// Speaks only when goals had been shown and nothing renders now: off takes precedence, and gone is
// used only if a section had been sent.
std::optional<std::string> goals_gone_notice(bool goals_shown, bool section_sent, const GoalContext& current) {
    if (!goals_shown || current.rendered) return std::nullopt;
    if (current.goals_off) return std::string(GOALS_OFF);
    if (section_sent) return std::string(GOALS_GONE);
    return std::nullopt;
}

// Adds the replace header when earlier goal text must be superseded; otherwise the text passes
// through unchanged.
std::optional<std::string> frame_goal_update(const std::optional<std::string>& goals, bool replace_earlier) {
    if (!goals) return std::nullopt;
    if (replace_earlier) return with_header(GOALS_REPLACE, *goals);
    return goals;
}

// The prior-state flags are used only when there is a record carrying them. An up-to-date system
// prompt for the same thread root needs only the gone notice; any other case goes through the full
// change notice.
GoalSection choose_goal_section(const GoalSectionInputs& in) {
    GoalSection out;
    if (!in.turn) return out;
    const GoalContext& turn = *in.turn;
    const OpenGoalFlags flags = in.record && in.open_goal_context ? *in.open_goal_context : OpenGoalFlags{};
    bool from_change_notice = false;
    if (in.scope && in.system_prompt_current && turn.thread_root == in.scope->thread_root) {
        out.text = goals_gone_notice(flags.goals_shown, flags.section_sent, turn);
    } else {
        // Without a record, no delivery is assumed and no earlier context is possible.
        const bool earlier = in.record && (in.reattached || in.goals_delivered);
        const std::optional<DeliveredGoals> delivered = in.record ? in.delivered : std::nullopt;
        out.text = goal_change_notice(delivered, earlier, turn);
        from_change_notice = true;
    }
    // The flags are updated only when a text is produced. section_sent becomes true, and
    // goals_shown is set only when a change notice carried rendered goals.
    if (out.text && in.record && in.open_goal_context) {
        OpenGoalFlags next = flags;
        next.goals_shown = next.goals_shown || (from_change_notice && turn.rendered.has_value());
        next.section_sent = true;
        out.open_flags = next;
    }
    return out;
}

}  // namespace zorv::acp
