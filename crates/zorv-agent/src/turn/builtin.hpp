// The built-in tool `load_skill`: a skill's SKILL.md (front matter removed, supporting files
// listed) or one of its supporting files, read from disk when called.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/records.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

inline constexpr std::string_view kLoadSkillToolName = "load_skill";
inline constexpr std::size_t kMaxLoadSkillBytes = 32768;

// Never fails: every problem is an error result. The result's tool call id is left empty. File
// reads run on the blocking pool.
boost::asio::awaitable<ToolResult> load_skill(boost::json::value arguments, std::vector<Skill> skills);

// SKILL.md without its front matter ("---\n" … "\n---" and one following line feed).
std::string strip_front_matter(std::string text);

}  // namespace zorv::agent
