// Project hints (AGENTS.md files from the repository root down to the working directory, and from
// HOME) and skills (folders with a SKILL.md front matter) found when a session opens, rendered
// into the system prompt's additional instructions; and the `load_skill` tool's definition.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/records.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorv::agent {

inline constexpr std::size_t kMaxProjectHintsBytes = 131072;

// The instructions text (possibly empty) and the skills in discovery order. Never fails: whatever
// cannot be read is left out. `home` stands for the HOME variable.
std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd, const std::optional<std::string>& home);
// With HOME from the environment (ignored when unset or not UTF-8).
std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd);

// The folders whose AGENTS.md are read, in order.
std::vector<std::filesystem::path> hint_folders(const std::filesystem::path& cwd, const std::optional<std::string>& home);
// The AGENTS.md texts of `folders`, joined, within the cap.
std::string read_project_hints(const std::vector<std::filesystem::path>& folders, std::size_t cap = kMaxProjectHintsBytes);

void scan_skill_dir(const std::filesystem::path& folder, std::set<std::string>& seen, std::vector<Skill>& skills);
void collect_skill_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files,
                         std::set<std::filesystem::path>& walked);

std::string render_instructions(const std::string& hints, const std::vector<Skill>& skills);

ToolDefinition load_skill_tool_definition();

// The whole file as UTF-8 text, or the reason it cannot be (the platform's error text).
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace zorv::agent
