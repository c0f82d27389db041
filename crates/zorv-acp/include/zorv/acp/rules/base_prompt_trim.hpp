// Replacing or removing one "## " section of a prompt text, found by its heading line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

// The section under `heading` (from its heading line up to the next line that starts a level-two
// heading) replaced by `replacement`, or removed without one. A replacement is followed by two line
// feeds when text follows the section, by one at the end. The heading must start its line; trailing
// white space on that line is ignored. Without such a line the text comes back unchanged (and a
// debug record says so).
std::string trim_base_prompt(std::string text, std::string_view heading,
                             std::optional<std::string_view> replacement = std::nullopt);

}  // namespace zorv::acp
