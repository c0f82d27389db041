// The Anthropic thinking settings from the configured effort and the model's capability profile,
// and the effort names of a catalog entry.
#include <gtest/gtest.h>

#include "llm/config_thinking.hpp"
#include "llm/anthropic.hpp"
#include "support/llm_fixtures.hpp"

#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::agent {
namespace {

namespace json = boost::json;
using namespace testing;

// Builds one exact_records entry for the anthropic provider. The model id serves as both raw id
// and registry label, so resolve_in can match the record by that name; the wire route and
// normalization fields get fixed values.
json::object record(std::string_view model, std::string_view mode, json::array efforts) {
    return json::object{{"provider", "anthropic"},           {"raw_model_id", model},
                        {"registry_label", model},           {"thinking_mode", mode},
                        {"supported_efforts", std::move(efforts)}, {"databricks_v2_wire_route", "not-applicable"},
                        {"normalization_policy", "none"}};
}

// A small manifest: one model per thinking mode; anything else falls back to "none".
const Manifest& fixture_manifest() {
    // The static lambda runs once, on the first call. Every test then shares the same parsed
    // manifest object.
    static const Manifest m = [] {
        const json::object none_state{{"thinking_mode", "none"},
                                      {"supported_efforts", json::array{}},
                                      {"databricks_v2_wire_route", "not-applicable"},
                                      {"normalization_policy", "none"}};
        json::object fallbacks;
        // Every provider key, "_default" included, maps both blank and unknown concrete models to
        // the no-thinking state. A name absent from exact_records, such as "unknown-model" below,
        // therefore resolves to mode "none".
        for (auto key : {"anthropic", "openai", "databricks", "databricks_v2", "openrouter", "_default"})
            fallbacks[key] = json::object{{"blank", none_state}, {"concrete_unknown", none_state}};
        const json::value doc = json::object{
            {"family_tokens", json::array{}},
            {"label_family_tokens", json::array{}},
            {"family_rules", json::array{}},
            {"databricks_v2_known_models", json::array{}},
            {"exact_records", json::array{record("adaptive-lmh", "adaptive", {"low", "medium", "high"}),
                                          record("adaptive-open", "adaptive", {}),
                                          record("budget", "manual-budget", {"low", "medium", "high"}),
                                          record("plain", "none", {"low"}),
                                          record("omit", "omit-fields", {"low"})}},
            {"provider_fallbacks", std::move(fallbacks)}};
        // The document goes through the real parse_manifest path from its compact text. A parse
        // failure throws, so no test runs on a manifest that failed to load.
        auto parsed = parse_manifest(platform::json::write_compact(doc));
        if (!parsed) throw std::runtime_error(parsed.error().message);
        return std::move(*parsed);
    }();
    return m;
}

// An absent object prints as "-", the value the cases below use for "field not present". A present
// object is compared in sorted key order.
std::string text_of(const std::optional<json::object>& o) { return o ? sorted(*o) : "-"; }

constexpr std::string_view kClamp =
    "ZORV_AGENT_THINKING_EFFORT is not available for this model; clamping to highest supported level";
constexpr std::string_view kTooSmall =
    "ZORV_AGENT_THINKING_EFFORT: max_output_tokens too small to fit thinking budget + answer headroom; omitting thinking fields";
constexpr std::string_view kUnverified =
    "ZORV_AGENT_THINKING_EFFORT is unsupported for this unverified Anthropic model; omitting thinking fields";

TEST(ThinkingConfig, ByThinkingMode) {
    struct Case {
        std::string_view model;
        Effort effort;
        std::uint32_t max_tokens;
        std::string thinking;
        std::string output_config;
        std::string_view warning;  // empty: none
    };
    const std::string adaptive = R"({"display":"summarized","type":"adaptive"})";
    // Builds the expected enabled-thinking object for a given budget, with its keys already in
    // sorted order.
    auto budget = [](int n) { return R"({"budget_tokens":)" + std::to_string(n) + R"(,"display":"summarized","type":"enabled"})"; };
    // On adaptive models, Max and XHigh clamp to the highest listed effort with a warning, and
    // Minimal rises to low without one. With an empty list, None becomes low and Max passes
    // through even at 10 tokens. Budget cases match max_tokens minus 1024, capped at 32768 for
    // High: 8000 gives 6976, 2048 gives 1024, and 2047 is too small.
    const Case cases[] = {
        {"adaptive-lmh", Effort::Max, 64000, adaptive, R"({"effort":"high"})", kClamp},
        {"adaptive-lmh", Effort::XHigh, 64000, adaptive, R"({"effort":"high"})", kClamp},
        {"adaptive-lmh", Effort::Medium, 64000, adaptive, R"({"effort":"medium"})", ""},
        {"adaptive-lmh", Effort::Minimal, 64000, adaptive, R"({"effort":"low"})", ""},
        {"adaptive-open", Effort::None, 64000, adaptive, R"({"effort":"low"})", ""},
        {"adaptive-open", Effort::Max, 10, adaptive, R"({"effort":"max"})", ""},
        {"budget", Effort::High, 64000, budget(32768), "-", ""},
        {"budget", Effort::High, 8000, budget(6976), "-", ""},
        {"budget", Effort::High, 2048, budget(1024), "-", ""},
        {"budget", Effort::High, 2047, "-", "-", kTooSmall},
        {"budget", Effort::Low, 4096, budget(1024), "-", ""},
        {"budget", Effort::Medium, 100, "-", "-", kTooSmall},
        {"budget", Effort::Minimal, 64000, "-", "-", kTooSmall},
        {"budget", Effort::Max, 4294967295u, budget(32768), "-", ""},
        {"plain", Effort::None, 64000, "-", "-", ""},
        {"plain", Effort::Low, 64000, "-", "-", kUnverified},
        {"omit", Effort::High, 64000, "-", "-", kUnverified},
        {"unknown-model", Effort::High, 64000, "-", "-", kUnverified},
    };
    // The trace names model, effort word and token limit, so a failing row can be found among the
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::string(effort_word(c.effort)) + " " + std::to_string(c.max_tokens));
        // A fresh sink for each iteration means only this case's records are counted.
        platform::log::CaptureSink sink;
        // The model is looked up in the fixture under the anthropic provider; names not in
        // exact_records take the fallback state.
        const auto profile = resolve_in(fixture_manifest(), "anthropic", c.model);
        const auto config = anthropic_thinking_config(profile, c.model, c.effort, c.max_tokens);
        EXPECT_EQ(text_of(config.thinking), c.thinking);
        EXPECT_EQ(text_of(config.output_config), c.output_config);
        const auto records = sink.records();
        // An empty expected warning means the call must log nothing at all, not merely no warning.
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        // A warning case must log exactly one record, at Warn level, under the config target.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::log::Level::Warn);
        EXPECT_EQ(records[0].target, "zorv_agent::config");
        EXPECT_EQ(records[0].message, c.warning);
        // Each warning carries the model name as a structured field.
        EXPECT_EQ(records[0].field("model"), c.model);
    }
}

TEST(ThinkingConfig, WarningFields) {
    platform::log::CaptureSink sink;
    // Each of the three calls logs one warning, in call order: clamp, too small, unverified.
    anthropic_thinking_config(resolve_in(fixture_manifest(), "anthropic", "adaptive-lmh"), "adaptive-lmh", Effort::Max, 9000);
    anthropic_thinking_config(resolve_in(fixture_manifest(), "anthropic", "budget"), "budget", Effort::High, 2047);
    anthropic_thinking_config(resolve_in(fixture_manifest(), "anthropic", "plain"), "plain", Effort::Medium, 9000);
    const auto r = sink.records();
    ASSERT_EQ(r.size(), 3u);
    // The clamp warning names both the requested and the resulting effort words.
    EXPECT_EQ(r[0].field("requested"), "max");
    EXPECT_EQ(r[0].field("clamped"), "high");
    // Fields compare as strings. A headroom of 1023 is 2047 minus 1024, while the 2048-token case
    // above still fits its 1024 budget.
    EXPECT_EQ(r[1].field("max_output_tokens"), "2047");
    EXPECT_EQ(r[1].field("level_budget"), "32768");
    EXPECT_EQ(r[1].field("headroom"), "1023");
    // The unverified warning for the plain model still reports the requested effort.
    EXPECT_EQ(r[2].field("requested"), "medium");
}

// The request builder asks the embedded manifest, under the capability provider it is given.
TEST(ThinkingConfig, InTheAnthropicRequest) {
    // Passing false turns caching off, so the system prompt stays a plain string in the expected
    // bodies.
    auto config = test_config(false);
    config.max_output_tokens = 8000;
    auto thinking_of = [&](std::string_view model, std::optional<Effort> effort) {
        // The call uses an empty system prompt, no history and no tools. "databricks_v2" is the
        // capability provider under which the embedded manifest is asked.
        auto body = build_anthropic_request(config, "", {}, {}, model, effort, "databricks_v2");
        // Messages are removed so that only the top-level fields, thinking and output_config among
        // them, are compared.
        body.erase("messages");
        return sorted(body);
    };
    // A budget of 6976 is 8000 minus 1024, the same result as the fixture's 8000-token
    // manual-budget case.
    EXPECT_EQ(thinking_of("databricks-claude-opus-4-5", Effort::High),
              R"({"max_tokens":8000,"model":"databricks-claude-opus-4-5","system":"","thinking":{"budget_tokens":6976,"display":"summarized","type":"enabled"}})");
    // XHigh is clamped to high for this adaptive model, and thinking is the adaptive object.
    EXPECT_EQ(thinking_of("databricks-claude-sonnet-4-6", Effort::XHigh),
              R"({"max_tokens":8000,"model":"databricks-claude-sonnet-4-6","output_config":{"effort":"high"},"system":"","thinking":{"display":"summarized","type":"adaptive"}})");
    // With no effort configured, neither thinking nor output_config appears in the body.
    EXPECT_EQ(thinking_of("databricks-claude-sonnet-4-6", std::nullopt), R"({"max_tokens":8000,"model":"databricks-claude-sonnet-4-6","system":""})");
}

TEST(CollectReasoningEfforts, KeepsNonEmptyStringsInOrder) {
    const auto levels = parse_json(
        R"([{"effort":"low"},{"effort":""},{"description":"x"},3,{"effort":"high"},{"effort":7},{"effort":"low"},{"effort":null}])");
    // Only non-empty string "effort" values are kept. Empty strings, numbers, null, non-object
    // items and objects without the key are skipped. Duplicates such as the second "low" stay in
    // their place.
    EXPECT_EQ(collect_reasoning_efforts(levels.as_array()), (std::vector<std::string>{"low", "high", "low"}));
    // An empty array gives an empty result.
    EXPECT_TRUE(collect_reasoning_efforts({}).empty());
}

}  // namespace
}  // namespace zorv::agent
