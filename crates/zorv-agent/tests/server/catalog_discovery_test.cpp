// Discovery through the discovered-model cell with the fake workspace failing at each step of a
// two-catalog discovery with paging: a retry, a degraded catalog or the combined error, as the
// catalog requests' outcome table says; nothing waits past the attempt limit, a cut body is never
// taken for a whole page, and a failed discovery leaves the cell empty for the next request.
#include <zorv/agent/server/agent.hpp>

#include <boost/json/serialize.hpp>

#include <map>

#include "catalog/catalog_fixture.hpp"

namespace zorv::agent::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ztest::FailAt;
using Discovered = std::expected<std::vector<CatalogModel>, AgentError>;

// Drives discovery through a DatabricksModelCache against the fake workspace; clock, policy, fake,
// log and drive come from CatalogTest.
class CellDiscoveryTest : public CatalogTest {
protected:
    AgentConfig config;
    // Each call builds fresh options and starts one discovery; the cell decides whether to call it
    // at all.
    std::function<asio::awaitable<Discovered>()> discover = [this]() {
        DiscoveryOptions o;
        // A fixed token, so credential lookup never fails and only the catalog requests vary.
        o.credentials = [](const AgentConfig&) -> std::expected<std::shared_ptr<CredentialSource>, AgentError> {
            return ScriptedCredential::fixed("dapi-static");
        };
        // Discovery times its attempts on the fixture's clock and follows the fixture's retry
        // policy.
        o.clock = &clock;
        o.policy = policy;
        return discover_databricks_models(config, std::move(o));
    };

    // Two pages in each catalog, each body written in two pieces; the model-service catalog, when
    // broken, refuses its first request with 404.
    void start_workspace(bool services_broken) {
        // A new fake for each call, so scripted pages, failures and counted steps start over.
        fake = ztest::FakeProvider::start();
        config.provider = Provider::DatabricksV2;
        config.base_url = fake->base_url();
        const std::vector<std::size_t> pieces{12};
        // Page one holds ws-old (100) and ws-embedding and points on to "w/2"; page two holds
        // ws-new (200) and s.s.m (50); only ws-new, ws-old and s.s.m reach the list, newest first.
        fake->serve_pages(std::string(canned::kGatewayEndpointsPath),
                          {canned::catalog_page("endpoints",
                                                {canned::gateway_endpoint("ws-old", 100), canned::gateway_endpoint("ws-embedding")},
                                                "w/2"),
                           canned::catalog_page("endpoints", {canned::gateway_endpoint("ws-new", 200),
                                                              canned::gateway_endpoint("s.s.m", 50)})},
                          pieces);
        // With the services catalog refused, a clean run still yields the workspace list alone.
        if (services_broken) {
            ztest::ScriptedAnswer refused;
            refused.status = 404;
            refused.body = "no model services here";
            fake->script(std::string(canned::kModelServicesPath), refused);
        } else {
            // Page one holds c.s.b and points on to "m 2"; page two holds c.s.a and s.s.m, which
            // the workspace already lists, so s.s.m is kept once, in the workspace's place.
            fake->serve_pages(std::string(canned::kModelServicesPath),
                              {canned::catalog_page("model_services", {canned::model_service("c.s.b")}, "m 2"),
                               canned::catalog_page("model_services",
                                                    {canned::model_service("c.s.a"), canned::model_service("s.s.m")})},
                              pieces);
        }
    }

    // Runs get_or_discover to its end; the second callable answers true only for a stall the fake
    // has already reached, and only while passed is zero.
    Discovered through(DatabricksModelCache& cell, std::optional<FailAt::Kind> stall_kind = {}) {
        return drive<Discovered>([&cell, this]() { return cell.get_or_discover(discover); },
                                 [this, stall_kind](std::size_t passed) {
                                     return passed == 0 && stall_kind == FailAt::Kind::Stall && fake->failure_hit();
                                 });
    }
};

// Workspace ids newest first, service ids in name order, and the whole list as workspace ids
// followed by services not already listed.
const std::vector<std::string> kWorkspaceIds{"ws-new", "ws-old", "s.s.m"};
const std::vector<std::string> kServiceIds{"c.s.a", "c.s.b", "s.s.m"};
const std::vector<std::string> kAllIds{"ws-new", "ws-old", "s.s.m", "c.s.a", "c.s.b"};

TEST_F(CellDiscoveryTest, FailureAtEveryStepOfATwoCatalogPagedDiscovery) {
    // What the loop met, so that it cannot pass without meeting every outcome.
    std::map<std::string, std::size_t> met;
    // Both shapes of workspace: services answering, and services refusing with 404.
    for (const bool services_broken : {false, true}) {
        start_workspace(services_broken);
        // A clean run first fixes the list and counts the steps that bound the failure loop.
        DatabricksModelCache clean_cell;
        auto clean = through(clean_cell);
        ASSERT_TRUE(clean) << clean.error().message;
        EXPECT_EQ(ids_of(*clean), services_broken ? kWorkspaceIds : kAllIds);
        const std::size_t total = fake->steps();
        // A whole discovery takes 12 steps with both catalogs answering and 8 with services
        // refused.
        ASSERT_EQ(total, services_broken ? 8u : 12u);

        struct Knob {
            FailAt::Kind kind;
            unsigned status;
        };
        // Each knob fails one step: a dropped connection, a stall, a 503 or a 429.
        for (const Knob knob : {Knob{FailAt::Kind::Drop, 0}, Knob{FailAt::Kind::Stall, 0}, Knob{FailAt::Kind::Status, 503},
                                Knob{FailAt::Kind::Status, 429}}) {
            // Every step from 1 to total meets each failure in turn, each time with a fresh
            // workspace, log and cell.
            for (std::size_t n = 1; n <= total; ++n) {
                SCOPED_TRACE(::testing::Message() << "services broken " << services_broken << ", kind " << int(knob.kind)
                                                  << " " << knob.status << ", step " << n);
                start_workspace(services_broken);
                log.clear();
                FailAt failure;
                failure.step = n;
                failure.kind = knob.kind;
                failure.status = knob.status;
                fake->fail_at(failure);
                DatabricksModelCache cell;
                auto got = through(cell, knob.kind);
                // The fake reports which request the failure hit and whether it took the place of
                // the answer's head.
                const auto hit = fake->failure_hit();
                ASSERT_TRUE(hit);

                // Only a 429 in place of an answer ends its catalog; everything else is tried again.
                const bool refused = knob.kind == FailAt::Kind::Status && knob.status == 429 && hit->head;
                // The workspace catalog's requests share its path prefix, which tells which
                // catalog the failure hit.
                const bool workspace_hit = hit->target.starts_with(canned::kGatewayEndpointsPath);
                const bool workspace_failed = refused && workspace_hit;
                // A broken services catalog counts as failed even when the failure hit the
                // workspace.
                const bool services_failed = services_broken || (refused && !workspace_hit);
                const auto degraded = records(kDegradedText);
                // Retry records name their reason; tallying them proves the loop met each reason.
                for (const auto& r : records(kRetryingText)) ++met["retry: " + r.field("reason").value_or("")];
                // Both catalogs fail only when services are broken and the workspace met a 429,
                // since one scripted failure hits one catalog.
                if (workspace_failed && services_failed) {
                    ASSERT_FALSE(got);
                    // The combined error has kind Llm and joins both catalogs' messages with "; ",
                    // workspace first.
                    EXPECT_EQ(got.error().kind, AgentError::Kind::Llm);
                    EXPECT_TRUE(got.error().message.starts_with(
                        "Databricks v2 model discovery failed: workspace endpoint catalog: llm: Databricks workspace "
                        "endpoint catalog failed HTTP 429: "))
                        << got.error().message;
                    EXPECT_NE(got.error().message.find("; Unity Catalog model-service catalog: llm: Databricks Unity "
                                                       "Catalog model-service catalog failed HTTP 404: "),
                              std::string::npos)
                        << got.error().message;
                    EXPECT_TRUE(degraded.empty());
                    ++met["combined error"];
                    // The cell stays empty; the next request discovers again.
                    EXPECT_FALSE(cell.get());
                    fake->clear_failure();
                    // Services are still broken, so this discovery succeeds with the workspace
                    // list only.
                    auto again = through(cell);
                    ASSERT_TRUE(again) << again.error().message;
                    EXPECT_EQ(ids_of(*again), kWorkspaceIds);
                    ASSERT_TRUE(cell.get());
                    continue;
                }
                // Every other outcome yields a list, and the cell stores that same list.
                ASSERT_TRUE(got) << got.error().message;
                ASSERT_TRUE(cell.get());
                EXPECT_EQ(ids_of(*cell.get()), ids_of(*got));
                // A refused workspace leaves only the service ids and one degraded record naming
                // that catalog.
                if (workspace_failed) {
                    EXPECT_EQ(ids_of(*got), kServiceIds);
                    ASSERT_EQ(degraded.size(), 1u);
                    EXPECT_EQ(degraded[0].field("catalog"), "workspace ai-gateway v2 endpoints");
                } else if (services_failed) {
                    EXPECT_EQ(ids_of(*got), kWorkspaceIds);
                    ASSERT_EQ(degraded.size(), 1u);
                    EXPECT_EQ(degraded[0].field("catalog"), "unity-catalog model-services");
                } else {
                    EXPECT_EQ(ids_of(*got), kAllIds);
                    EXPECT_TRUE(degraded.empty());
                }
                // Every degraded record carries error kind "llm".
                for (const auto& d : degraded) EXPECT_EQ(d.field("error_kind"), "llm");
                ++met[degraded.empty() ? "whole list" : "degraded"];
            }
        }
    }
    // Each outcome and each of the four retry reasons must have turned up somewhere in the loop.
    for (const char* outcome : {"combined error", "whole list", "degraded", "retry: attempt timeout", "retry: transient status",
                                "retry: response body error", "retry: transport error"})
        EXPECT_GT(met[outcome], 0u) << outcome;
}

TEST_F(CellDiscoveryTest, AStoredListAnswersLaterRequestsWithoutAnyRequest) {
    start_workspace(false);
    DatabricksModelCache cell;
    ASSERT_TRUE(through(cell));
    // Counts requests after the first discovery; the second must add none, being answered from the
    // cell.
    const std::size_t sent = fake->requests().size();
    auto again = through(cell);
    ASSERT_TRUE(again);
    EXPECT_EQ(ids_of(*again), kAllIds);
    EXPECT_EQ(fake->requests().size(), sent);
    // Each entry serialises as modelId and name, both the id here since the fake's labels equal
    // its ids.
    EXPECT_EQ(json::serialize(models_to_json(*again)),
              R"([{"modelId":"ws-new","name":"ws-new"},{"modelId":"ws-old","name":"ws-old"},{"modelId":"s.s.m","name":"s.s.m"},)"
              R"({"modelId":"c.s.a","name":"c.s.a"},{"modelId":"c.s.b","name":"c.s.b"}])");
}

}  // namespace
}  // namespace zorv::agent::testing
