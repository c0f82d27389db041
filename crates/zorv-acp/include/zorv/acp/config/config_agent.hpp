// Recognising the agent adapter from its command text, the arguments it is started with, and the
// Codex adapters' network setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::acp {

// The normalised last path component: trimmed, `\` read as `/`, lower-cased ASCII, a final
// .exe/.cmd/.bat removed, blanks and underscores made hyphens ("C:\Tools\Claude_Code.EXE" -> "claude-code").
std::string agent_program_name(std::string_view command);

// The arguments cleaned of blank entries, with the adapter's default or its lone "acp" dropped.
std::vector<std::string> effective_agent_args(std::string_view command, const std::vector<std::string>& args);

inline constexpr std::string_view kCodexConfigName = "CODEX_CONFIG";
inline constexpr std::string_view kCodexNetworkConfig = R"({"sandbox_workspace_write":{"network_access":true}})";

// The CODEX_CONFIG entry for the Codex adapters, none for other agents or an unusable relay URL.
std::optional<std::pair<std::string, std::string>> codex_network_env_entry(std::string_view agent_command,
                                                                            std::string_view relay_url);

}  // namespace zorv::acp
