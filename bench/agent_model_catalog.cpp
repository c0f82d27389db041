// Databricks model discovery off the wire: one 2 MiB catalog page read as JSON, its entries taken
// by the entry rules (labels from the manifest included) and filtered, and the merge and sort of
// 2,000 entries of the two catalogs.
#include <benchmark/benchmark.h>

#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/platform/json.hpp>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace zorv::agent;

constexpr std::size_t kPageBytes = 2 * 1024 * 1024;

// Entries shaped like a workspace's: curated names, custom endpoints, embeddings, timestamps as
// numbers and texts; as many as fit 2 MiB.
std::string endpoint_page_text() {
    const char* names[] = {"databricks-gpt-5-4-mini", "databricks-claude-opus-4-7", "team-llama-endpoint",
                           "text-embedding-large", "databricks-bge-small", "databricks-kimi-k2-7"};
    json::array endpoints;
    std::size_t bytes = 64;
    for (std::size_t i = 0; bytes < kPageBytes - 256; ++i) {
        json::object e{{"name", std::string(names[i % std::size(names)]) + "-" + std::to_string(i)},
                       {"task", "llm/v1/chat"},
                       {"description", std::string(120, 'd')}};
        if (i % 3 == 0) e["created_timestamp"] = std::int64_t(1'700'000'000'000) + std::int64_t(i);
        else if (i % 3 == 1) e["created_timestamp"] = std::to_string(1'700'000'000'000 + i);
        bytes += zorv::platform::json::write_compact(e).size() + 1;
        endpoints.push_back(std::move(e));
    }
    return zorv::platform::json::write_compact(json::object{{"endpoints", std::move(endpoints)}, {"next_page_token", "t"}});
}

void BM_ParseAndFilterCatalogPage(benchmark::State& state) {
    (void)model_manifest();  // the one-time load stays out of the figure
    const std::string text = endpoint_page_text();
    const std::optional<std::vector<std::string>> filter = std::vector<std::string>{"databricks-*", "*-endpoint-*"};
    std::size_t kept = 0;
    for (auto _ : state) {
        auto value = zorv::platform::json::parse(text);
        auto page = parse_endpoint_page(*value);
        std::vector<CatalogModel> models;
        models.reserve(page->items.size());
        for (auto& e : page->items) models.push_back(std::move(e.model));
        kept = filter_models(std::move(models), filter).size();
        benchmark::DoNotOptimize(kept);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["page_bytes"] = static_cast<double>(text.size());
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ParseAndFilterCatalogPage)->Unit(benchmark::kMillisecond);

void BM_MergeAndSort2000Entries(benchmark::State& state) {
    (void)model_manifest();
    std::vector<EndpointModel> endpoints;
    std::vector<CatalogModel> services;
    for (std::size_t i = 0; i < 1000; ++i) {
        const std::string id = "endpoint-" + std::to_string((i * 7919) % 1000);
        std::optional<std::int64_t> created;
        if (i % 4 != 0) created = std::int64_t((i * 104729) % 500);  // ties and undated entries
        endpoints.push_back(EndpointModel{CatalogModel{id, "Label " + id}, created});
        services.push_back(CatalogModel{"cat.schema.model-" + std::to_string((i * 6007) % 1000), "Service"});
    }
    for (auto _ : state) {
        auto merged = merge_databricks_v2_models(endpoints, services, std::nullopt, true);
        benchmark::DoNotOptimize(merged.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2000));
}
BENCHMARK(BM_MergeAndSort2000Entries)->Unit(benchmark::kMicrosecond);

}  // namespace
