// Databricks model discovery: the serving-endpoints listing of the `Databricks` provider, or the
// two catalogs of `DatabricksV2` read at once and merged; one credential renewal per run.
#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/agent/models/databricks_label_grammar.hpp>
#include <zorv/agent/models/model_capabilities.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <limits>

#include "config/agent_log.hpp"
#include "llm/json_access.hpp"

namespace zorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::Level;
using detail::log_record;
using llm::array_of;
using llm::member;
using llm::string_of;

namespace {

// When databricks_registry_label yields no label, the model id itself serves as the label.
std::string label_of(std::string_view model_id) {
    return databricks_registry_label(model_id).value_or(std::string(model_id));
}

// Embedding models answer no chat request: a name holding "embedding" in any case, or a
// '-'-separated piece that is exactly "bge" or "gte".
bool is_embedding_name(std::string_view name) {
    // Only ASCII letters are lowered; every other byte, including those of multi-byte UTF-8
    // characters, passes through unchanged.
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("embedding") != std::string::npos) return true;
    // Walks the '-'-separated pieces from left to right; "BAAI-BGE-Large" lowers to
    // "baai-bge-large", whose second piece "bge" matches, while "bgem-x" has no matching piece.
    for (std::size_t at = 0;;) {
        const auto dash = lower.find('-', at);
        // With no further dash the piece runs to the end, so a name without any dash is tested
        // whole.
        const std::string_view piece = std::string_view(lower).substr(at, dash == std::string::npos ? std::string::npos : dash - at);
        if (piece == "bge" || piece == "gte") return true;
        if (dash == std::string::npos) return false;
        at = dash + 1;
    }
}

// A JSON integer, or a decimal text with an optional sign, that fits 64 signed bits.
std::optional<std::int64_t> timestamp_of(const json::value* v) {
    // An absent member arrives as a null pointer and gives no timestamp.
    if (!v) return std::nullopt;
    // Only a value stored as a signed 64-bit integer is taken directly; any other kind must come
    // through as text to be read.
    if (v->is_int64()) return v->get_int64();
    auto text = string_of(v);
    if (!text) return std::nullopt;
    std::string_view t = trim_unicode(*text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // A bare sign, an empty text, or one holding anything but digits ("1.5", "12a") is refused
    // here.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Parsed with its sign, so that the most negative value fits.
    std::string digits = negative ? "-" : "";
    digits += t;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Anything past the int64 range, e.g. "9223372036854775808", makes from_chars fail with an
    // error, giving no timestamp; the whole text must also be consumed.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// An empty token is treated like an absent one, so paging stops instead of asking for a page with
// an empty token.
std::optional<std::string> next_token_of(const json::value& page) {
    auto token = string_of(member(page, "next_page_token"));
    if (!token || token->empty()) return std::nullopt;
    return std::string(*token);
}

// Every trailing slash is removed, so a base ending in "//" yields the same host as one ending in
// none.
std::string host_of(std::string_view configured) {
    while (!configured.empty() && configured.back() == '/') configured.remove_suffix(1);
    return std::string(configured);
}

// Only the catalog name and the error kind are logged, not the error message.
void log_degraded(std::string_view catalog, const AgentError& error) {
    log_record(Level::Warn, kCatalogLogTarget, "Databricks model discovery degraded: catalog unavailable",
               {{"catalog", catalog}, {"error_kind", agent_error_kind_name(error.kind)}});
}

using Discovered = std::expected<std::vector<CatalogModel>, AgentError>;

// The state one discovery run shares across its requests. Config, client, clock and policy are
// references, so the run must not outlive them; host is an owned copy already stripped of trailing
// slashes.
struct DiscoveryRun {
    const AgentConfig& config;
    platform::HttpClient& client;
    std::string host;
    platform::Clock& clock;
    const CatalogRequestPolicy& policy;
};

// A single listing fetched with retries, then parsed and filtered. A 401 surfaces as an LlmAuth
// error, which discover_databricks_models answers by renewing the token.
asio::awaitable<Discovered> serving_endpoints_route(DiscoveryRun& run, const platform::SecretString& token) {
    auto reply = co_await request_catalog_with_retries(run.client, run.host + std::string(kServingEndpointsPath),
                                                       std::string(kServingEndpointsLabel), token, run.policy, run.clock);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto models = parse_endpoint_catalog(*reply);
    if (!models) co_return std::unexpected(std::move(models.error()));
    co_return filter_models(std::move(*models), run.config.databricks_model_filter);
}

asio::awaitable<Discovered> two_catalog_route(DiscoveryRun& run, const platform::SecretString& token, bool second_try) {
    // Both paged catalogs are read concurrently; each side yields its own list or error, and
    // neither failure cancels the other.
    auto joined = co_await join_catalog_fetches(
        fetch_paged_catalog(run.client, run.host, kWorkspaceEndpointCatalog, token, run.policy, run.clock),
        fetch_paged_catalog(run.client, run.host, kModelServiceCatalog, token, run.policy, run.clock));
    auto& endpoints = joined.first;
    auto& services = joined.second;
    // Only when both catalogs fail is the route itself an error. The combined error is LlmAuth if
    // either side was, so the caller still renews the credential.
    if (!endpoints && !services) co_return std::unexpected(combine_discovery_errors(endpoints.error(), services.error()));
    // A refused credential is renewed before either list is used.
    if (!second_try) {
        // On the first try, a 401 from just one catalog fails the whole route so that both are
        // read again with a renewed token. On the second try that side is only logged as degraded
        // and the other list is used.
        if (!endpoints && endpoints.error().kind == AgentError::Kind::LlmAuth) co_return std::unexpected(endpoints.error());
        if (!services && services.error().kind == AgentError::Kind::LlmAuth) co_return std::unexpected(services.error());
    }
    if (!endpoints) log_degraded("workspace ai-gateway v2 endpoints", endpoints.error());
    if (!services) log_degraded("unity-catalog model-services", services.error());
    const bool both_answered = endpoints && services;
    const auto& filter = run.config.databricks_model_filter;
    std::vector<EndpointModel> endpoint_list;
    std::vector<CatalogModel> service_list;
    // A failed side contributes an empty list to the merge.
    if (endpoints) endpoint_list = std::move(*endpoints);
    if (services) service_list = std::move(*services);
    // The final flag is true only when no filter is configured and both catalogs answered.
    co_return merge_databricks_v2_models(std::move(endpoint_list), std::move(service_list), filter,
                                         !filter && both_answered);
}

// Chooses the route by provider; second_try matters only to the two-catalog route.
asio::awaitable<Discovered> run_route(DiscoveryRun& run, const platform::SecretString& token, bool second_try) {
    switch (run.config.provider) {
    case Provider::Databricks: co_return co_await serving_endpoints_route(run, token);
    case Provider::DatabricksV2: co_return co_await two_catalog_route(run, token, second_try);
    default: break;
    }
    // Every provider other than the two Databricks ones ends here.
    co_return std::unexpected(AgentError::invalid_params("discover_databricks_models called for non-Databricks provider"));
}

}  // namespace

// An entry is dropped when its name is missing, empty or an embedding name. A missing or
// unreadable created_timestamp keeps the entry with no timestamp.
std::optional<EndpointModel> parse_endpoint_entry(const json::value& entry) {
    auto name = string_of(member(entry, "name"));
    if (!name || name->empty() || is_embedding_name(*name)) return std::nullopt;
    return EndpointModel{CatalogModel{std::string(*name), label_of(*name)}, timestamp_of(member(entry, "created_timestamp"))};
}

// The name must start with "model-services/", and the remainder must pass is_unity_catalog_name.
// That remainder, not the full name, becomes the model id.
std::optional<CatalogModel> parse_model_service_entry(const json::value& entry) {
    constexpr std::string_view kPrefix = "model-services/";
    auto name = string_of(member(entry, "name"));
    if (!name || !name->starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = name->substr(kPrefix.size());
    if (!is_unity_catalog_name(rest)) return std::nullopt;
    // A missing or empty supported_api_types list accepts the entry. A non-empty list must name
    // the chat completions API.
    if (const auto* types = array_of(member(entry, "supported_api_types")); types && !types->empty()) {
        const bool chat = std::any_of(types->begin(), types->end(), [](const json::value& t) {
            // A non-string element yields no text and so never matches.
            return string_of(&t) == std::optional<std::string_view>("mlflow/v1/chat/completions");
        });
        if (!chat) return std::nullopt;
    }
    return CatalogModel{std::string(rest), label_of(rest)};
}

// A missing name drops the entry. A ready state other than "READY", or a task other than chat or
// completions, also drops it. An endpoint lacking state.ready or task is kept.
std::optional<CatalogModel> parse_serving_endpoint(const json::value& entry) {
    auto name = string_of(member(entry, "name"));
    if (!name) return std::nullopt;
    if (auto ready = string_of(llm::path(entry, {"state", "ready"})); ready && *ready != "READY") return std::nullopt;
    if (auto task = string_of(member(entry, "task")); task && *task != "llm/v1/chat" && *task != "llm/v1/completions")
        return std::nullopt;
    return CatalogModel{std::string(*name), label_of(*name)};
}

// Entry order is kept, and entries the parser refuses are skipped without error.
std::vector<EndpointModel> collect_endpoint_entries(const json::array& entries) {
    std::vector<EndpointModel> out;
    for (const auto& e : entries)
        if (auto m = parse_endpoint_entry(e)) out.push_back(std::move(*m));
    return out;
}

std::vector<CatalogModel> collect_model_service_entries(const json::array& entries) {
    std::vector<CatalogModel> out;
    for (const auto& e : entries)
        if (auto m = parse_model_service_entry(e)) out.push_back(std::move(*m));
    return out;
}

// A missing "endpoints" array fails the page. An array whose entries are all filtered out still
// gives a page, and its next token is still followed.
std::expected<CatalogPage<EndpointModel>, AgentError> parse_endpoint_page(const json::value& page) {
    const auto* entries = array_of(member(page, "endpoints"));
    if (!entries) return std::unexpected(AgentError::llm("unexpected response (missing 'endpoints' array)"));
    return CatalogPage<EndpointModel>{collect_endpoint_entries(*entries), next_token_of(page)};
}

std::expected<CatalogPage<CatalogModel>, AgentError> parse_model_service_page(const json::value& page) {
    const auto* entries = array_of(member(page, "model_services"));
    if (!entries) return std::unexpected(AgentError::llm("unexpected response (missing 'model_services' array)"));
    return CatalogPage<CatalogModel>{collect_model_service_entries(*entries), next_token_of(page)};
}

// The serving-endpoints listing is read as one page; no next_page_token is consulted.
std::expected<std::vector<CatalogModel>, AgentError> parse_endpoint_catalog(const json::value& reply) {
    const auto* entries = array_of(member(reply, "endpoints"));
    if (!entries)
        return std::unexpected(AgentError::llm("Databricks model discovery: unexpected response (missing 'endpoints' array)"));
    std::vector<CatalogModel> out;
    for (const auto& e : *entries)
        if (auto m = parse_serving_endpoint(e)) out.push_back(std::move(*m));
    return out;
}

// With no filter every model is kept. Otherwise a model survives only if one of the globs matches
// its id, not its label.
std::vector<CatalogModel> filter_models(std::vector<CatalogModel> models,
                                        const std::optional<std::vector<std::string>>& filter) {
    if (filter) std::erase_if(models, [&](const CatalogModel& m) { return !matches_any_glob(*filter, m.id); });
    return models;
}

// The result is an auth error when either side was refused, so the caller's renewal still
// triggers. The text always names the workspace catalog first and the model-service catalog
// second.
AgentError combine_discovery_errors(const AgentError& workspace, const AgentError& model_services) {
    const bool auth = workspace.kind == AgentError::Kind::LlmAuth || model_services.kind == AgentError::Kind::LlmAuth;
    std::string text = "Databricks v2 model discovery failed: workspace endpoint catalog: " + fmt_agent_error(workspace) +
                       "; Unity Catalog model-service catalog: " + fmt_agent_error(model_services);
    return auth ? AgentError::llm_auth(std::move(text)) : AgentError::llm(std::move(text));
}

// Both reads run as operations of the calling task on its executor; each resumes when its own
// I/O completes, so a slow or paged catalog never holds the other back.
asio::awaitable<std::pair<EndpointCatalogRead, ModelServiceCatalogRead>> join_catalog_fetches(
    asio::awaitable<EndpointCatalogRead> endpoints, asio::awaitable<ModelServiceCatalogRead> model_services) {
    // Both coroutines are spawned on the caller's executor with deferred, so they start only when
    // the group is waited on.
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(endpoints), asio::deferred),
                                                         asio::co_spawn(ex, std::move(model_services), asio::deferred));
    // With wait_for_all the result tuple holds the completion order, then each operation's
    // exception pointer followed by its value. Hence indices 1/2 belong to the endpoint read and
    // 3/4 to the model-service read.
    auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // An exception from either read is rethrown, the endpoint read's first, discarding the other's
    // result.
    if (auto& e = std::get<1>(done)) std::rethrow_exception(e);
    if (auto& e = std::get<3>(done)) std::rethrow_exception(e);
    co_return std::pair<EndpointCatalogRead, ModelServiceCatalogRead>(std::move(std::get<2>(done)),
                                                                      std::move(std::get<4>(done)));
}

asio::awaitable<Discovered> discover_databricks_models(const AgentConfig& config, DiscoveryOptions options) {
    // A credential factory supplied in the options replaces the provider default.
    const CredentialFactory make_source =
        options.credentials ? options.credentials : CredentialFactory(credential_source_for_provider);
    auto source = make_source(config);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto first = co_await (*source)->token();
    if (!first) co_return std::unexpected(std::move(first.error()));
    platform::SecretString token = std::move(*first);

    // One HTTP client serves every request of the run, including the retry with a renewed token.
    auto client = platform::HttpClient::create();
    if (!client) co_return std::unexpected(AgentError::llm("Databricks model discovery: HTTP client setup failed: " +
                                                           client.error().message));
    // A clock supplied in the options replaces the system clock, governing attempt timeouts and
    // retry waits.
    platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
    DiscoveryRun run{config, *client, host_of(config.base_url), clock, options.policy};

    bool renewed = false;
    // The loop runs at most twice: once with the first token and once more after a single renewal.
    for (;;) {
        auto result = co_await run_route(run, token, renewed);
        // Success, any non-auth error, or an auth error after renewal ends the run with that
        // result.
        if (result || result.error().kind != AgentError::Kind::LlmAuth || renewed) co_return result;
        renewed = true;
        // The refused token is handed back so the source can produce a different one.
        auto next = co_await (*source)->token_after_rejection(token);
        if (!next) co_return std::unexpected(std::move(next.error()));
        // Getting back the identical token would only be refused again, so the run stops with an
        // auth error instead.
        if (*next == token) co_return std::unexpected(AgentError::llm_auth("Databricks rejected the configured credential"));
        token = std::move(*next);
    }
}

}  // namespace zorv::agent
