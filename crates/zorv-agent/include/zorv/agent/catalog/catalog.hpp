// The model catalogs a new session may list: Databricks model discovery over the workspace's
// catalogs, the ChatGPT plan's model catalog, and the catalog requests they share (attempts, time
// limits, size caps, paging). Log target: zorv_agent::catalog.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/provider.hpp>
#include <zorv/agent/models/databricks_models.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/secret.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

inline constexpr std::string_view kCatalogLogTarget = "zorv_agent::catalog";

// ---- catalog requests ----

// How one catalog request is attempted. The wait between attempts does not grow.
struct CatalogRequestPolicy {
    std::uint32_t max_attempts = 3;  // 0 counts as 1
    std::chrono::milliseconds attempt_timeout{10000};  // from sending to the parsed reply
    std::chrono::milliseconds retry_delay{100};
};

// A successful reply is read up to this many bytes; a larger declared length is refused unread.
inline constexpr std::size_t kCatalogBodyLimit = 2097152;
inline constexpr std::size_t kCatalogMaxPages = 20;
inline constexpr std::size_t kCatalogErrorExcerptBytes = 4096;

// Why one attempt failed.
struct CatalogFetchFailure {
    enum class Kind { Unauthorized, Status, Transport, BodyRead, InvalidJson, TooLarge };
    Kind kind = Kind::Transport;
    unsigned status = 0;  // Status
    std::string text;     // Status: the reply's text; Transport, BodyRead, InvalidJson: the error
    platform::FailureKind transport = platform::FailureKind::Other;  // Transport: what the client says
};

struct CatalogBody {
    std::string bytes;
    bool exceeded = false;  // the body had more than the limit; `bytes` holds what fitted
};

// Reads the rest of `reply` within `limit` bytes; stops at the first piece that does not fit.
boost::asio::awaitable<platform::Result<CatalogBody>> read_catalog_body(platform::HttpStream& reply, std::size_t limit);

// One attempt: GET with the bearer token, the reply read and parsed. `error_body_limit` bounds
// what is read of a reply with an error status.
boost::asio::awaitable<std::expected<boost::json::value, CatalogFetchFailure>> fetch_catalog_json(
    platform::HttpClient& client, std::string url, const platform::SecretString& token, std::size_t error_body_limit);

// Whether attempt `attempt_index` (from 0) may be followed by another; when it may, logs the retry
// and waits the policy's delay on `clock` first.
boost::asio::awaitable<bool> retry_catalog_request(std::string_view label, std::uint32_t attempt_index,
                                                   const CatalogRequestPolicy& policy, std::string_view reason,
                                                   std::optional<unsigned> status, platform::Clock& clock);

// The error of a reply whose status is neither 2xx nor 401, with an excerpt of its body in which
// the token never appears.
AgentError classify_catalog_http_error(std::string_view label, unsigned status, std::string_view body,
                                       std::string_view token);

// One catalog request under `policy`; every attempt and wait is timed by `clock`.
boost::asio::awaitable<std::expected<boost::json::value, AgentError>> request_catalog_with_retries(
    platform::HttpClient& client, std::string url, std::string label, const platform::SecretString& token,
    const CatalogRequestPolicy& policy, platform::Clock& clock);

template <class Item>
struct CatalogPage {
    std::vector<Item> items;
    std::optional<std::string> next_page_token;
};

// A catalog read in pages.
template <class Item>
struct CatalogDescriptor {
    std::string_view label;  // begins every message and log record about it
    std::string_view path;   // after the host
    std::string_view query;  // of the first page, with its '?'
    std::expected<CatalogPage<Item>, AgentError> (*parse_page)(const boost::json::value& page);
};

// Every page of the catalog, in page order; one failed page fails the whole read.
template <class Item>
boost::asio::awaitable<std::expected<std::vector<Item>, AgentError>> fetch_paged_catalog(
    platform::HttpClient& client, std::string host, const CatalogDescriptor<Item>& descriptor,
    const platform::SecretString& token, const CatalogRequestPolicy& policy, platform::Clock& clock);

// "<label> <what>: <message>", keeping an Llm or LlmAuth kind; any other kind becomes Llm.
AgentError catalog_step_error(std::string_view label, const AgentError& error, std::string_view what);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_component(std::string_view text);

// ---- Databricks model discovery ----

inline constexpr std::string_view kServingEndpointsLabel = "Databricks serving-endpoints catalog";
inline constexpr std::string_view kServingEndpointsPath = "/api/2.0/serving-endpoints";

std::expected<CatalogPage<EndpointModel>, AgentError> parse_endpoint_page(const boost::json::value& page);
std::expected<CatalogPage<CatalogModel>, AgentError> parse_model_service_page(const boost::json::value& page);

inline constexpr CatalogDescriptor<EndpointModel> kWorkspaceEndpointCatalog{
    "Databricks workspace endpoint catalog", "/api/ai-gateway/v2/endpoints", "?page_size=100", &parse_endpoint_page};
inline constexpr CatalogDescriptor<CatalogModel> kModelServiceCatalog{
    "Databricks Unity Catalog model-service catalog", "/api/2.1/unity-catalog/model-services",
    "?page_size=100&view=FULL", &parse_model_service_page};

// Entries of the catalogs; none when the entry is not listed.
std::optional<EndpointModel> parse_endpoint_entry(const boost::json::value& entry);
std::optional<CatalogModel> parse_model_service_entry(const boost::json::value& entry);
std::optional<CatalogModel> parse_serving_endpoint(const boost::json::value& entry);
std::vector<EndpointModel> collect_endpoint_entries(const boost::json::array& entries);
std::vector<CatalogModel> collect_model_service_entries(const boost::json::array& entries);

// The serving-endpoints reply of the `Databricks` provider.
std::expected<std::vector<CatalogModel>, AgentError> parse_endpoint_catalog(const boost::json::value& reply);

// The models whose id matches one of the patterns, in order; all of them without a filter.
std::vector<CatalogModel> filter_models(std::vector<CatalogModel> models,
                                        const std::optional<std::vector<std::string>>& filter);

AgentError combine_discovery_errors(const AgentError& workspace, const AgentError& model_services);

using EndpointCatalogRead = std::expected<std::vector<EndpointModel>, AgentError>;
using ModelServiceCatalogRead = std::expected<std::vector<CatalogModel>, AgentError>;

// Runs both reads at once inside the calling task and waits for both; neither cancels the other.
boost::asio::awaitable<std::pair<EndpointCatalogRead, ModelServiceCatalogRead>> join_catalog_fetches(
    boost::asio::awaitable<EndpointCatalogRead> endpoints, boost::asio::awaitable<ModelServiceCatalogRead> model_services);

// What discovery takes from the running agent besides its configuration.
struct DiscoveryOptions {
    CredentialFactory credentials;  // credential_source_for_provider when unset
    platform::Clock* clock = nullptr;  // the system clock when unset
    CatalogRequestPolicy policy;
};

// The chat models the configured Databricks workspace serves, with at most one credential renewal.
boost::asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>> discover_databricks_models(
    const AgentConfig& config, DiscoveryOptions options);

// ---- ChatGPT plan catalog ----

struct ChatGptModel {
    std::string slug;
    std::string display_name;
    std::vector<std::string> reasoning_efforts;  // as the service spells them, in reply order
    std::optional<std::string> default_reasoning_effort;
    friend bool operator==(const ChatGptModel&, const ChatGptModel&) = default;
};

inline constexpr std::size_t kChatGptCatalogBodyLimit = 2097152;
inline constexpr std::chrono::milliseconds kChatGptCatalogLimit{10000};

// The plan's catalog at `<api_base>/models`, with a token of `store`; no redirect is followed and
// `limit` bounds the whole request, body included.
boost::asio::awaitable<std::expected<std::vector<ChatGptModel>, AgentError>> fetch_chatgpt_models(
    CredentialSource& store, std::string api_base, platform::Clock& clock,
    std::chrono::milliseconds limit = kChatGptCatalogLimit);

std::expected<std::vector<ChatGptModel>, AgentError> parse_chatgpt_models(const boost::json::value& reply);
// The entries whose visibility is "list", the first of each slug.
std::vector<ChatGptModel> collect_listed_chatgpt_models(const boost::json::array& entries);
std::optional<ChatGptModel> parse_chatgpt_model_entry(const boost::json::value& entry,
                                                      std::unordered_set<std::string>& seen_slugs);

}  // namespace zorv::agent
