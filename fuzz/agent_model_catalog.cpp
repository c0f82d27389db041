// The model catalogs' replies: Databricks' serving endpoints, workspace endpoints and model services
// (a page at a time), and the ChatGPT plan's models. Every reply gives a list or an error naming what
// was missing; each listed model has an id, the ChatGPT slugs are unique; and an error reply's excerpt
// never holds the token the request carried.
#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/platform/json.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace zorv;
using namespace zorv::agent;
using zorv::fuzz::check;

template <class Page>
void check_page(const std::expected<Page, AgentError>& page) {
    if (!page) {
        check(page.error().kind == AgentError::Kind::Llm && !page.error().message.empty());
        return;
    }
    check(!page->next_page_token || !page->next_page_token->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);

    constexpr std::string_view kToken = "TOK3N9XQ";
    const auto error = classify_catalog_http_error(kServingEndpointsLabel, 503, input, kToken);
    check(error.kind == AgentError::Kind::Llm && error.message.starts_with(kServingEndpointsLabel));
    check(error.message.find(" HTTP 503: ") != std::string::npos && error.message.find(kToken) == std::string::npos);

    const auto reply = platform::json::parse(input);
    if (!reply) return 0;
    const auto endpoints = parse_endpoint_page(*reply);
    check_page(endpoints);
    if (endpoints)
        for (const auto& e : endpoints->items) check(!e.model.id.empty());
    const auto services = parse_model_service_page(*reply);
    check_page(services);
    if (services)
        for (const auto& m : services->items) check(is_unity_catalog_name(m.id));
    if (const auto serving = parse_endpoint_catalog(*reply); !serving) check(!serving.error().message.empty());

    const auto models = parse_chatgpt_models(*reply);
    if (!models) {
        check(models.error().kind == AgentError::Kind::Llm && !models.error().message.empty());
        return 0;
    }
    std::set<std::string> slugs;
    for (const auto& model : *models) {
        check(!model.slug.empty() && slugs.insert(model.slug).second);
        check(!model.default_reasoning_effort || !model.default_reasoning_effort->empty());
    }
    check(parse_chatgpt_models(*reply) == models);
    return 0;
}
