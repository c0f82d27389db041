// The model list of a DatabricksV2 session from its two catalog listings.
#include <gtest/gtest.h>

#include <zorv/agent/models/databricks_models.hpp>
#include <zorv/agent/models/model_capabilities.hpp>

namespace zorv::agent {
namespace {

// Pairs each id with its label, so one comparison checks order, labels and deduplication together.
std::vector<std::string> ids(const std::vector<CatalogModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id + "=" + m.label);
    return out;
}

// One known id has a curated record with a label and the other has none, so the two fallback
// labels are built differently.
Manifest fixture_manifest() {
    Manifest m;
    ExactRecord curated;
    curated.provider = "databricks_v2";
    curated.raw_model_id = "databricks-fixture-one";
    curated.registry_label = "Fixture One";
    m.exact_records.push_back(curated);
    m.databricks_v2_known_models = {"databricks-fixture-one", "plain-id"};
    return m;
}

TEST(MergeDatabricksV2Models, OrdersDeduplicatesFiltersAndFallsBack) {
    const Manifest manifest = fixture_manifest();
    // Each endpoint has a model and an optional time; e5 and e5-twin share 5 to show a tie, and
    // "shared" is also a service.
    const std::vector<EndpointModel> endpoints = {
        {{"e5", "E5"}, 5}, {{"none-b", "B"}, std::nullopt}, {{"e9", "E9"}, 9}, {{"none-a", "A"}, std::nullopt},
        {{"shared", "from endpoint"}, 1}, {{"e5-twin", "E5 twin"}, 5},
    };
    const std::vector<CatalogModel> services = {{"zeta", "Z"}, {"shared", "from service"}, {"alpha", "A"}};
    struct Case {
        std::string name;
        std::vector<EndpointModel> endpoints;
        std::vector<CatalogModel> services;
        std::optional<std::vector<std::string>> filter;
        bool fall_back;
        std::vector<std::string> expected;
    };
    // Timed endpoints come newest first (9, 5, 5, 1), then untimed ones by label (A, B), then
    // services sorted, alpha before zeta; the service copy of "shared" is dropped for the
    // endpoint's. The fallback lists the manifest ids, with the curated label or the bare id, plus
    // " (default catalog)", only when both lists are empty and no filter is set, even "*".
    const std::vector<Case> cases = {
        {"newest first, then untimed by label; an id kept once, the endpoint's label winning",
         endpoints, services, std::nullopt, true,
         {"e9=E9", "e5=E5", "e5-twin=E5 twin", "shared=from endpoint", "none-a=A", "none-b=B", "alpha=A", "zeta=Z"}},
        {"filter keeps matching ids in order", endpoints, services, std::vector<std::string>{"e*", "zeta"}, true,
         {"e9=E9", "e5=E5", "e5-twin=E5 twin", "zeta=Z"}},
        {"both empty, fallback asked", {}, {}, std::nullopt, true,
         {"databricks-fixture-one=Fixture One (default catalog)", "plain-id=plain-id (default catalog)"}},
        {"both empty, with a filter", {}, {}, std::vector<std::string>{"*"}, true, {}},
        {"both empty, no fallback", {}, {}, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(merge_databricks_v2_models(c.endpoints, c.services, c.filter, c.fall_back, &manifest)), c.expected);
    }
}

TEST(MergeDatabricksV2Models, FallbackUsesTheEmbeddedManifest) {
    // With no manifest argument the embedded model_manifest() supplies the fallback ids.
    const auto merged = merge_databricks_v2_models({}, {}, std::nullopt, true);
    ASSERT_EQ(merged.size(), model_manifest().databricks_v2_known_models.size());
    for (const auto& m : merged) EXPECT_TRUE(m.label.ends_with(" (default catalog)")) << m.label;
}

}  // namespace
}  // namespace zorv::agent
