// The DatabricksV2 model list: two catalog listings merged, or the manifest's known models.
#include <zorv/agent/models/databricks_label_grammar.hpp>
#include <zorv/agent/models/databricks_models.hpp>
#include <zorv/agent/models/model_capabilities.hpp>

#include <algorithm>
#include <unordered_set>

namespace zorv::agent {

// When no manifest is given, the global one is used. An id without a label shows the id itself, so
// "x" becomes "x (default catalog)".
std::vector<CatalogModel> default_catalog_models(const std::vector<std::string>& ids, const Manifest* manifest) {
    std::vector<CatalogModel> out;
    for (const auto& id : ids) {
        auto label = manifest ? databricks_registry_label_in(*manifest, id) : databricks_registry_label(id);
        out.push_back(CatalogModel{id, label.value_or(id) + " (default catalog)"});
    }
    return out;
}

// Endpoints come before model services, and the first entry with a given id wins, so an endpoint
// hides a model service with the same id. With a filter, only ids that match one of its globs are
// returned, even if none do. Without a filter, an empty result falls back to the manifest's known
// models only when fall_back_when_empty is set.
std::vector<CatalogModel> merge_databricks_v2_models(std::vector<EndpointModel> endpoints,
                                                     std::vector<CatalogModel> model_services,
                                                     const std::optional<std::vector<std::string>>& filter,
                                                     bool fall_back_when_empty, const Manifest* manifest) {
    // Newest endpoints first, then those without a timestamp; ties by label.
    std::stable_sort(endpoints.begin(), endpoints.end(), [](const EndpointModel& a, const EndpointModel& b) {
        if (a.created.has_value() != b.created.has_value()) return a.created.has_value();
        // Reached only when both have a timestamp; the later one sorts first.
        if (a.created && *a.created != *b.created) return *a.created > *b.created;
        return a.model.label < b.model.label;
    });
    std::stable_sort(model_services.begin(), model_services.end(),
                     [](const CatalogModel& a, const CatalogModel& b) { return a.id < b.id; });

    std::vector<CatalogModel> kept;
    std::unordered_set<std::string> seen;
    auto keep = [&](CatalogModel& m) {
        // The model is moved out of its source only when its id is new; later duplicates are
        // dropped.
        if (seen.insert(m.id).second) kept.push_back(std::move(m));
    };
    for (auto& e : endpoints) keep(e.model);
    for (auto& m : model_services) keep(m);

    if (filter) {
        std::erase_if(kept, [&](const CatalogModel& m) { return !matches_any_glob(*filter, m.id); });
        return kept;
    }
    if (fall_back_when_empty && kept.empty()) {
        const Manifest& source = manifest ? *manifest : model_manifest();
        return default_catalog_models(source.databricks_v2_known_models, &source);
    }
    return kept;
}

}  // namespace zorv::agent
