/*
 * Turns a requested thinking effort into the Anthropic thinking and output_config fields for a
 * model's capability profile. The profile's thinking mode picks the adaptive path, the manual
 * budget path, or no fields with a warning. Levels or budgets the model cannot take are clamped or
 * dropped and logged. It also gathers the effort names from a list of reasoning levels.
 */
#include "config_thinking.hpp"

#include "config/agent_log.hpp"
#include "llm/json_access.hpp"

#include <zorv/agent/models/model_capabilities.hpp>

#include <algorithm>

namespace zorv::agent {

namespace {

using detail::Level;
using detail::log_record;

constexpr std::string_view kConfigTarget = "zorv_agent::config";

// Fixed token budgets per level; the trailing 0 covers values outside the enum.
std::uint32_t level_budget(Effort e) {
    switch (e) {
    case Effort::None:
    case Effort::Minimal: return 0;
    case Effort::Low: return 1024;
    case Effort::Medium: return 8192;
    case Effort::High:
    case Effort::XHigh:
    case Effort::Max: return 32768;
    }
    return 0;
}

// Adaptive models take no "none" or "minimal": the lowest they are sent is "low".
std::string_view adaptive_effort_name(Effort e) {
    return e == Effort::None || e == Effort::Minimal ? "low" : effort_word(e);
}

ThinkingConfig adaptive_config(const CapabilityProfile& profile, std::string_view model, Effort requested) {
    Effort chosen = requested;
    const auto& supported = profile.supported_efforts;
    // Walks supported_efforts from its end and stops at the first level not above the request. An
    // equal level keeps the request silently, and a lower one clamps with a warning. If every
    // listed level is above the request, or the list is empty, the request is sent as it stands.
    for (auto it = supported.rbegin(); it != supported.rend(); ++it) {
        if (*it > requested) continue;
        if (*it < requested) {
            chosen = *it;
            log_record(Level::Warn, kConfigTarget,
                       "ZORV_AGENT_THINKING_EFFORT is not available for this model; clamping to highest supported level",
                       {{"model", model}, {"requested", effort_word(requested)}, {"clamped", effort_word(chosen)}});
        }
        break;
    }
    ThinkingConfig out;
    out.thinking.emplace();
    (*out.thinking)["type"] = "adaptive";
    (*out.thinking)["display"] = "summarized";
    out.output_config.emplace();
    (*out.output_config)["effort"] = adaptive_effort_name(chosen);
    return out;
}

ThinkingConfig manual_budget_config(std::string_view model, Effort requested, std::uint32_t max_output_tokens) {
    const std::uint32_t wanted = level_budget(requested);
    // Reserves kThinkingAnswerHeadroom tokens for the answer, flooring at zero rather than
    // wrapping when the limit is smaller.
    const std::uint32_t headroom = max_output_tokens < kThinkingAnswerHeadroom ? 0 : max_output_tokens - kThinkingAnswerHeadroom;
    const std::uint32_t budget = std::min(wanted, headroom);
    ThinkingConfig out;
    // When even the clamped budget is under the minimum, the returned config has neither field, so
    // the request carries no thinking at all.
    if (budget < kMinThinkingBudget) {
        log_record(Level::Warn, kConfigTarget,
                   "ZORV_AGENT_THINKING_EFFORT: max_output_tokens too small to fit thinking budget + answer headroom; "
                   "omitting thinking fields",
                   {{"max_output_tokens", max_output_tokens},
                    {"level_budget", wanted},
                    {"headroom", headroom},
                    {"model", model}});
        return out;
    }
    out.thinking.emplace();
    (*out.thinking)["type"] = "enabled";
    (*out.thinking)["budget_tokens"] = budget;
    (*out.thinking)["display"] = "summarized";
    return out;
}

}  // namespace

ThinkingConfig anthropic_thinking_config(const CapabilityProfile& profile, std::string_view model, Effort effort,
                                         std::uint32_t max_output_tokens) {
    switch (profile.thinking_mode) {
    case ThinkingMode::Adaptive: return adaptive_config(profile, model, effort);
    case ThinkingMode::ManualBudget: return manual_budget_config(model, effort, max_output_tokens);
    case ThinkingMode::None:
    case ThinkingMode::OmitFields: break;
    }
    // Unsupported modes give an empty config; the warning appears only when some effort above None
    // was asked for.
    if (effort != Effort::None)
        log_record(Level::Warn, kConfigTarget,
                   "ZORV_AGENT_THINKING_EFFORT is unsupported for this unverified Anthropic model; omitting thinking fields",
                   {{"model", model}, {"requested", effort_word(effort)}});
    return {};
}

ThinkingConfig anthropic_thinking_config(std::string_view provider, std::string_view model, Effort effort,
                                         std::uint32_t max_output_tokens) {
    // Looks up the profile for this provider and model, then applies the same rules.
    return anthropic_thinking_config(resolve(provider, model), model, effort, max_output_tokens);
}

std::vector<std::string> collect_reasoning_efforts(const boost::json::array& levels) {
    std::vector<std::string> out;
    for (const auto& level : levels) {
        // Entries with no string "effort" or with an empty one are skipped; the rest keep their
        // list order.
        const auto effort = llm::string_of(llm::member(level, "effort"));
        if (effort && !effort->empty()) out.emplace_back(*effort);
    }
    return out;
}

}  // namespace zorv::agent
