// The entry point's first two environment steps (credential aliases, taking the goal and settings
// variables out of the environment so children never see them) and the one-line title text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

struct TakenGoalEnv {
    std::optional<std::string> agent_goal;
    std::optional<std::string> owner_goal;
    std::optional<std::string> layer0_goals_file;
    std::optional<std::string> live_settings_file;
};

// Both run on the main thread before any other thread exists: they change the process environment.
void apply_env_aliases();
void take_goal_env();

// Copies of what take_goal_env kept; all absent when it never ran.
TakenGoalEnv copy_taken_goal_env();

// Names of goal variables that take_goal_env removed without keeping, their values not being UTF-8.
// The entry point warns about them once logging is installed.
std::vector<std::string> taken_goal_env_rejected();

// White space runs collapsed to one blank, control characters dropped, at most 80 characters;
// none when nothing is left.
std::optional<std::string> collapse_whitespace(std::string_view text);

}  // namespace zorv::acp
