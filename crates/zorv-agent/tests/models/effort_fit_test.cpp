// The configured effort fitted to a model's capability profile.
#include <gtest/gtest.h>

#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::agent {
namespace {

TEST(Effort, DatabricksV2AndAnthropicRules) {
    using N = NormalizationPolicy;
    // Static storage keeps the array alive for every profile the resolvers build later.
    static constexpr Effort kSupported[] = {Effort::Low, Effort::High, Effort::Max};
    // Returns a resolver that ignores both names and always gives this profile, varying only its
    // normalisation policy.
    auto resolver = [](N policy) {
        return [policy](std::string_view, std::string_view) {
            CapabilityProfile profile;
            profile.supported_efforts = kSupported;
            profile.normalization_policy = policy;
            return profile;
        };
    };
    // Captures log records from here on, so the clamp warning can be counted.
    platform::log::CaptureSink sink;
    // Under the clamp policy Max becomes XHigh and exactly one warning is logged.
    EXPECT_EQ(databricks_v2_effort_for_model(resolver(N::OpenAiClampMaxToXHigh), Effort::Max, "m"), Effort::XHigh);
    EXPECT_EQ(sink.find("zorv_agent::config",
                        "ZORV_AGENT_THINKING_EFFORT=max not confirmed for this DatabricksV2 model; clamping to xhigh")
                  .size(),
              1u);
    EXPECT_EQ(databricks_v2_effort_for_model(resolver(N::None), Effort::Max, "m"), Effort::Max);
    // Medium is not among the supported efforts; the standard policy raises it to High.
    EXPECT_EQ(databricks_v2_effort_for_model(resolver(N::OpenAiStandard), Effort::Medium, "m"), Effort::High);
    // Minimal is dropped to no effort, while Low passes through.
    EXPECT_EQ(drop_unsupported_low_effort(Effort::Minimal), std::nullopt);
    EXPECT_EQ(drop_unsupported_low_effort(Effort::Low), Effort::Low);
    EXPECT_EQ(drop_unsupported_low_effort(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zorv::agent
