// The base prompt every agent session receives ahead of its persona instructions: the standard
// text, its short forms, the closing session-model or task-session section, and its composition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zorv/acp/config/cli_enums.hpp>

namespace zorv::acp {

struct Config;

inline constexpr std::string_view kAgentCreationHeading = "## Conversational Agent Creation";
inline constexpr std::string_view kProjectsHeading = "## Projects";
inline constexpr std::string_view kEngineeringDisciplineHeading = "## Engineering Discipline";
inline constexpr std::string_view kWorkingInRepoHeading = "## Working in the Repo";

// The platform orientation the harness carries; ends with one line feed.
std::string_view standard_base_prompt();
// The whole "## Conversational Agent Creation" section in short, always used in place of the standard one.
std::string_view agent_creation_short_form();
// The whole "## Projects" section in short, for turns outside a project's home channel.
std::string_view projects_short_form();
// "## Session Model" for the session policy; ends with a line feed.
std::string_view session_model_section(SessionPolicy policy);
// Closes the base prompt of a one-shot task run; begins with two line feeds, ends with one.
std::string_view task_session_text();

// The agent-creation short form in place, and without code work the engineering sections removed.
std::string prepare_base_prompt(std::string base, bool code_work);

// The base prompt stored in the runtime: none under `--no-base-prompt`; else the configured or
// standard text, prepared, and closed by the task-session text (one-shot task run) or by the
// session-model section of the configured policy.
std::optional<std::string> compose_base_prompt(const Config& config, bool one_shot_task);

}  // namespace zorv::acp
