// Stands in until the capability manifest's lookup is in this tree: no thinking members.
#include "config_thinking.hpp"

namespace zorv::agent {

ThinkingConfig anthropic_thinking_config(std::string_view, std::string_view, Effort, std::uint32_t) { return {}; }

}  // namespace zorv::agent
