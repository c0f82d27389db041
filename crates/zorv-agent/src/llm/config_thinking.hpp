// The configured reasoning effort as Anthropic extended-thinking settings, fitted to the model's
// capability profile, and the effort names of a catalog entry's reasoning levels.
#pragma once

#include <zorv/agent/config/config.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zorv::agent {


// The `thinking` and `output_config` members of a Messages request; either may be absent.
struct ThinkingConfig {
    std::optional<boost::json::object> thinking;
    std::optional<boost::json::object> output_config;
};

inline constexpr std::uint32_t kThinkingAnswerHeadroom = 1024;
inline constexpr std::uint32_t kMinThinkingBudget = 1024;

// Looks the model up with `resolve(provider, model)`. Warns (zorv_agent::config) whenever it
// lowers or drops what was asked for.
ThinkingConfig anthropic_thinking_config(std::string_view provider, std::string_view model, Effort effort,
                                         std::uint32_t max_output_tokens);
ThinkingConfig anthropic_thinking_config(const CapabilityProfile& profile, std::string_view model, Effort effort,
                                         std::uint32_t max_output_tokens);

// The non-empty string `effort` members of the list's objects, in order, duplicates kept.
std::vector<std::string> collect_reasoning_efforts(const boost::json::array& levels);

}  // namespace zorv::agent
