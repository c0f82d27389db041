// A conversation's goal context as text: the rules, the part of the goal tree that concerns the
// turn's thread and the `zorv goals` commands to edit it, within 12,000 bytes; the notices that
// tell a live session its goals changed, went away or were turned off; and the choice of the one
// goal section a turn sends. All pure.
#pragma once

#include <zorv/acp/pool/goal_context.hpp>
#include <zorv/core/goal_tree.hpp>

#include <zorv/platform/uuid.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::acp {

inline constexpr std::size_t kGoalContextBudget = 12'000;
inline constexpr std::size_t kGoalTitleChars = 300;
inline constexpr std::size_t kGoalNoteChars = 300;
inline constexpr std::size_t kThreadGoalNoteChars = 2000;

inline constexpr std::string_view GOALS_OFF =
    "Goals are turned off for this conversation. Earlier goal context and goal rules no longer apply here; do not "
    "use `zorv goals` in it.";
inline constexpr std::string_view GOALS_GONE =
    "This conversation no longer has goals; earlier goal context no longer applies.";
inline constexpr std::string_view GOALS_CHANGED = "The goals changed. This replaces every earlier goal context.";
inline constexpr std::string_view GOALS_REPLACE = "These goals replace any earlier goal context.";
inline constexpr std::string_view TITLE_HINT = "--title \"<one-line goal>\"";
std::string_view goals_preamble();  // GOALS_PREAMBLE, 1227 bytes, ending with a line feed

GoalContext build_goal_context(const core::GoalTree& tree, const platform::Uuid& channel,
                               const std::optional<std::string>& thread_root);
GoalContext goals_off_context(const std::optional<std::string>& thread_root);

// None when the tree has no layer-1 goal.
std::optional<std::string> render_goal_context(const core::GoalTree& tree, const platform::Uuid& channel,
                                               const std::optional<std::string>& thread_root);

// What the command lines are for: the whole tree, a thread without a goal, or a goal.
struct ThreadRootTarget {
    std::string_view root;
};
using GoalCommandTarget = std::variant<std::monostate, ThreadRootTarget, const core::GoalNode*>;
void render_goal_commands(std::string& out, const platform::Uuid& channel, const GoalCommandTarget& target);

std::string render_goal_line(const core::GoalTree& tree, std::size_t layer, const core::GoalNode& goal,
                             std::size_t note_limit);
// Words joined by single spaces, cut to `max_chars` characters with "…" after a cut, XML-escaped.
std::string one_line_text(std::string_view text, std::size_t max_chars);

std::optional<std::string> goal_change_notice(const std::optional<DeliveredGoals>& delivered,
                                              bool earlier_context_possible, const GoalContext& current);
std::optional<std::string> goals_gone_notice(bool goals_shown, bool section_sent, const GoalContext& current);
std::optional<std::string> frame_goal_update(const std::optional<std::string>& goals, bool replace_earlier);

// ---- the one goal section of a turn ----

// The goal context the session's system prompt was opened with, and what was shown of it since.
struct OpenGoalFlags {
    bool goals_shown = false;
    bool section_sent = false;
    friend bool operator==(const OpenGoalFlags&, const OpenGoalFlags&) = default;
};

struct GoalSectionInputs {
    std::optional<GoalContext> turn;   // for the thread the turn answers in; none: goals off or no tree
    std::optional<GoalContext> scope;  // for the scope's own thread, from the same fetch
    bool record = false;               // the scope has a delivery record; the fields below are its
    std::optional<OpenGoalFlags> open_goal_context;
    std::optional<DeliveredGoals> delivered;
    bool reattached = false;
    bool goals_delivered = false;
    bool system_prompt_current = false;  // the session's system prompt holds the current goals text
};

struct GoalSection {
    std::optional<std::string> text;  // unwrapped; `append_goal_context_section` frames it
    // The open goal context's flags after this turn, when they change.
    std::optional<OpenGoalFlags> open_flags;
};
GoalSection choose_goal_section(const GoalSectionInputs& in);

}  // namespace zorv::acp
