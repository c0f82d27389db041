// Project hints (AGENTS.md files from the repository root down to the working directory, and from
// HOME) and skills (folders with a SKILL.md front matter) found when a session opens, rendered
// into the system prompt's additional instructions; and the `load_skill` tool's definition.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/platform/clock.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorv::agent {

inline constexpr std::size_t kMaxProjectHintsBytes = 131072;
// Of a SKILL.md, discovery reads no more than this: its front matter must close within it.
inline constexpr std::size_t kMaxSkillFrontMatterBytes = 65536;

// A working tree is outside input: however large or deep its skill folders, or wherever their
// links lead, discovery ends soon. Each skill's walk looks at a bounded number of entries down
// to a bounded depth; the whole discovery stops at its deadline with what it has found.
struct DiscoveryLimits {
    std::size_t skill_entries = 1000;
    std::size_t skill_depth = 8;
    platform::Clock::duration time = std::chrono::seconds(5);
};

// One discovery's limits, with its deadline fixed when it starts.
class DiscoveryBudget {
public:
    DiscoveryBudget(platform::Clock& clock, const DiscoveryLimits& limits);
    bool expired() const;
    const DiscoveryLimits& limits() const { return limits_; }

private:
    platform::Clock* clock_;
    DiscoveryLimits limits_;
    std::optional<platform::Clock::time_point> deadline_;
};

// The instructions text (possibly empty) and the skills in discovery order. Never fails: whatever
// cannot be read is left out. `home` stands for the HOME variable. Blocks on the file system:
// callers that serve requests run it on the blocking pool.
std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd, const std::optional<std::string>& home,
                                                           platform::Clock& clock = platform::system_clock(),
                                                           const DiscoveryLimits& limits = {});
// With HOME from the environment (ignored when unset or not UTF-8).
std::pair<std::string, std::vector<Skill>> discover_skills(const std::string& cwd, platform::Clock& clock);

// The folders whose AGENTS.md are read, in order.
std::vector<std::filesystem::path> hint_folders(const std::filesystem::path& cwd, const std::optional<std::string>& home);
// The AGENTS.md texts of `folders`, joined, within the cap; no file is read past the room left.
std::string read_project_hints(const std::vector<std::filesystem::path>& folders, std::size_t cap = kMaxProjectHintsBytes);

void scan_skill_dir(const std::filesystem::path& folder, std::set<std::string>& seen, std::vector<Skill>& skills,
                    DiscoveryBudget& budget);
// The supporting files of the skill in `skill_dir`, within the budget. A link that resolves
// outside the skill's folder is left out, and so is all it leads to.
std::vector<std::filesystem::path> collect_skill_files(const std::filesystem::path& skill_dir, DiscoveryBudget& budget);

// True when `base`'s components begin `p`'s.
bool lies_under(const std::filesystem::path& p, const std::filesystem::path& base);

std::string render_instructions(const std::string& hints, const std::vector<Skill>& skills);

ToolDefinition load_skill_tool_definition();

// The start of a file as UTF-8 text: at most `limit` bytes, cut on a character boundary.
struct FileText {
    std::string text;
    bool whole = true;  // false: the file goes on past `text`
};
// Opens without blocking and refuses anything but a regular file (a FIFO, a device, a folder),
// so that no file a working tree holds can stall or flood the reader. The error is the reason
// in the platform's words.
std::expected<FileText, std::string> read_utf8_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace zorv::agent
