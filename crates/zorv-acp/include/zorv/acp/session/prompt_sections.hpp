// The text shape of the standing sections of a system prompt and of a prompt message (base,
// workspace, instructions, goals, core memory, huddle, canvas, roster, goal context), their
// composition chain, the MCP servers' origin entries, and the per-turn standing settings.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/config/context_history.hpp>
#include <zorv/acp/config/live_settings.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

struct HarnessRuntime;

using OptText = std::optional<std::string>;

std::string wrap_tagged_text(std::string_view tag, std::string_view body);
std::string wrap_section(std::string_view tag, std::string_view label, std::string_view text);

std::string render_workspace_section(std::string_view cwd);
OptText compose_agent_instructions(std::string_view cwd, const OptText& base, const OptText& agent_instructions);
OptText append_team_instructions_section(OptText prompt, const OptText& text);
OptText append_huddle_instructions_section(OptText prompt, const OptText& text);
OptText append_channel_canvas_section(OptText prompt, const OptText& text);
OptText append_channel_roster_section(OptText prompt, const OptText& text);
OptText join_prompt_text(OptText prompt, const OptText& addition);
OptText append_core_memory_section(OptText prompt, const OptText& section);
OptText append_goal_context_section(OptText prompt, const OptText& goals);

struct StandingSections {
    OptText base;
    OptText agent_instructions;
    OptText team_instructions;
    OptText extra;
    OptText core_memory;
    OptText huddle_instructions;
    OptText channel_canvas;
    OptText channel_roster;
};
std::vector<std::string> render_standing_sections(const StandingSections& sections);
// Modes 0 and 1: the rendered sections, a blank line, the text; mode 2 and above: the text.
std::string prepend_standing_sections(std::uint8_t mode, const StandingSections& sections, std::string text);

std::vector<McpServer> mcp_servers_with_origin_env(const std::vector<McpServer>& servers,
                                                   const std::optional<platform::Uuid>& channel_id,
                                                   const OptText& channel_type, const OptText& session_title);

// Sets `currentValue` of the first option whose configId (else id) is `option_id`.
void set_config_option_value(platform::json::value& options, std::string_view option_id, std::string_view value);

struct TurnSettings {
    OptText base_prompt;
    LiveTexts live_texts;
    ContextHistoryMode context_history = ContextHistoryMode::Recent;
};
// From the live settings (else the configured values) and the runtime's base prompt, which keeps its
// whole projects section only in a project's home channel.
TurnSettings resolve_turn_settings(const HarnessRuntime& runtime, bool is_project_home);

}  // namespace zorv::acp
