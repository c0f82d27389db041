// The model list a DatabricksV2 session offers: the workspace's endpoint and model-service listings
// merged, ordered, without repeated ids and filtered, with the manifest's known models as fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::agent {

struct Manifest;

// A model a session offers: its id and the label shown for it.
struct CatalogModel {
    std::string id;
    std::string label;
};

struct EndpointModel {
    CatalogModel model;
    std::optional<std::int64_t> created;  // creation timestamp
};

// `filter`: the DATABRICKS_MODEL_FILTER glob patterns. `manifest`: the process-wide one when null
// (loaded only when the fallback is needed).
std::vector<CatalogModel> merge_databricks_v2_models(std::vector<EndpointModel> endpoints,
                                                     std::vector<CatalogModel> model_services,
                                                     const std::optional<std::vector<std::string>>& filter,
                                                     bool fall_back_when_empty, const Manifest* manifest = nullptr);

// One model per id, labelled "<registry label or id> (default catalog)".
std::vector<CatalogModel> default_catalog_models(const std::vector<std::string>& ids, const Manifest* manifest = nullptr);

}  // namespace zorv::agent
