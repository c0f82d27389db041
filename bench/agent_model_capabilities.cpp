// Capability lookup: `resolve` over a mix of exact records, family rules, fallbacks and Unity
// Catalog names, and the one-time parse and validation of the embedded manifest.
#include <benchmark/benchmark.h>

#include <zorv/agent/models/databricks_label_grammar.hpp>
#include <zorv/agent/models/model_capabilities.hpp>

#include <string_view>
#include <utility>

namespace {

using zorv::agent::resolve;

constexpr std::pair<std::string_view, std::string_view> kInputs[] = {
    {"databricks_v2", "databricks-claude-opus-4-7"},           // exact records
    {"databricks-v2", "DATABRICKS-KIMI-K2-7-CODE"},
    {"databricks_v2", "databricks-gpt-oss-20b"},
    {"openai", "gpt-5.5-pro"},                                  // family rules
    {"OpenAI-Compat", "GPT-5.4-mini"},
    {"anthropic", "claude-opus-4-7-thinking"},
    {"anthropic", "claude-sonnet-4-6"},
    {"databricks_v2", "databricks-claude-opus-4-9"},
    {"databricks", "databricks-gpt-5-1-codex"},
    {"openai", "gpt-5o"},                                       // fallbacks
    {"openrouter", "anthropic/claude-opus-4-7"},
    {"ollama", "llama3"},
    {"anthropic", "   "},
    {"databricks_v2", "cat.sch.wenlo-claude-opus-6"},          // Unity Catalog names
    {"databricks_v2", "cat.sch.gpt-5-mini"},
    {"databricks_v2", "main.default.my-llama-endpoint"},
};

void BM_ResolveMixed(benchmark::State& state) {
    (void)zorv::agent::model_manifest();  // the one-time load stays out of the figure
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [provider, model] = kInputs[i];
        benchmark::DoNotOptimize(resolve(provider, model));
        if (++i == std::size(kInputs)) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveMixed)->Iterations(1'000'000)->Unit(benchmark::kNanosecond);

void BM_DatabricksRegistryLabel(benchmark::State& state) {
    (void)zorv::agent::model_manifest();
    constexpr std::string_view ids[] = {"databricks-gpt-5-5", "acme-gpt-5-4", "databricks-gpt-5-4-pro-mini",
                                        "databricks-qwen3-next-80b-a3b-instruct", "my-endpoint"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorv::agent::databricks_registry_label(ids[i]));
        if (++i == std::size(ids)) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatabricksRegistryLabel)->Unit(benchmark::kNanosecond);

// What the first `model_manifest` call costs: parse of the embedded text and validation.
void BM_ManifestLoadAndValidate(benchmark::State& state) {
    for (auto _ : state) {
        auto manifest = zorv::agent::load_model_manifest();
        if (!manifest) state.SkipWithError(manifest.error().message.c_str());
        benchmark::DoNotOptimize(manifest);
    }
}
BENCHMARK(BM_ManifestLoadAndValidate)->Unit(benchmark::kMicrosecond);

}  // namespace
