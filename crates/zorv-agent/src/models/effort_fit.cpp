// The configured reasoning effort fitted to a model's capability profile.
#include <zorv/agent/models/model_capabilities.hpp>

#include "config/agent_log.hpp"

namespace zorv::agent {

using detail::Level;
using detail::log_record;

// Resolves the model's profile and returns the supported effort that nearest_supported_effort
// picks for the request.
Effort openai_effort_for_model(const CapabilityResolver& resolve, std::string_view provider, std::string_view model,
                               Effort requested) {
    const CapabilityProfile profile = resolve(provider, model);
    return nearest_supported_effort(model, requested, {profile.supported_efforts.begin(), profile.supported_efforts.end()});
}

// With policy None the request is returned as it is, without checking it against the profile.
Effort databricks_v2_effort_for_model(const CapabilityResolver& resolve, Effort requested, std::string_view model) {
    auto profile = resolve("databricks_v2", model);
    using N = NormalizationPolicy;
    if (profile.normalization_policy == N::None) return requested;
    // Under this policy only Max is clamped, to XHigh, with a warning. Every other request falls
    // through to nearest_supported_effort, like the other policies.
    if (profile.normalization_policy == N::OpenAiClampMaxToXHigh && requested == Effort::Max) {
        log_record(Level::Warn, "zorv_agent::config",
                   "ZORV_AGENT_THINKING_EFFORT=max not confirmed for this DatabricksV2 model; clamping to xhigh",
                   {{"requested", "max"}, {"resolved", "xhigh"}, {"model", std::string(model)}});
        return Effort::XHigh;
    }
    return nearest_supported_effort(model, requested, {profile.supported_efforts.begin(), profile.supported_efforts.end()});
}

}  // namespace zorv::agent
