// Model resolution at session creation: the configured model, or a provider's catalog with fallbacks.
#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/catalog/catalog.hpp>
#include <zorv/agent/models/databricks_label_grammar.hpp>
#include <zorv/platform/async.hpp>

#include <boost/json.hpp>

#include "config/agent_log.hpp"

namespace zorv::agent {

namespace json = boost::json;
using detail::Level;
using detail::log_record;

// Returns a copy of the cached list, or nothing until some discovery has succeeded.
std::optional<std::vector<CatalogModel>> DatabricksModelCache::get() const {
    std::lock_guard lock(mutex_);
    return models_;
}

// Only one task discovers at a time; others register a signal and re-check once it fires. Only a
// success is cached. After a failure the runner returns the error, running_ is cleared, and each
// woken waiter loops: the first to take the lock starts a new discovery and the rest wait again.
asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>> DatabricksModelCache::get_or_discover(
    const std::function<asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>>()>& discover) {
    for (;;) {
        std::shared_ptr<platform::Signal> wait_on;
        {
            std::lock_guard lock(mutex_);
            if (models_) co_return *models_;
            if (running_) {
                wait_on = std::make_shared<platform::Signal>();
                waiters_.push_back(wait_on);
            } else {
                // Set under the lock, so exactly one caller leaves this block without a signal and
                // becomes the discoverer.
                running_ = true;
            }
        }
        if (wait_on) {
            // Another task is discovering; look again once it has finished.
            co_await wait_on->wait();
            continue;
        }
        // This error is the result when no discover hook is set.
        std::expected<std::vector<CatalogModel>, AgentError> result =
            std::unexpected(AgentError::llm("Databricks model discovery is not available"));
        try {
            if (discover) result = co_await discover();
        } catch (const std::exception& e) {
            result = std::unexpected(AgentError::llm(e.what()));
        }
        // The waiters are swapped out under the lock but fired after it is released, so woken
        // tasks can take the lock at once.
        std::vector<std::shared_ptr<platform::Signal>> waiters;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            if (result) models_ = *result;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w->fire();
        co_return result;
    }
}

namespace {

json::array single_model(const std::string& id, const std::string& name) {
    return json::array{json::object{{"modelId", id}, {"name", name}}};
}

}  // namespace

json::array models_to_json(const std::vector<CatalogModel>& models) {
    json::array out;
    out.reserve(models.size());
    for (const auto& m : models) out.push_back(json::object{{"modelId", m.id}, {"name", m.label}});
    return out;
}

json::array chatgpt_models_to_json(const std::vector<ChatGptModel>& models) {
    json::array out;
    out.reserve(models.size());
    for (const auto& m : models) out.push_back(json::object{{"modelId", m.slug}, {"name", m.display_name}});
    return out;
}

// Chooses the model list that session/new reports, according to the configured provider. Only the
// catalog-backed providers can fail, and even they mostly fall back to a one-entry list.
asio::awaitable<std::expected<json::array, AgentError>> resolve_session_models(AgentState& state) {
    const AgentConfig& cfg = state.config;
    switch (cfg.provider) {
    case Provider::Anthropic:
    case Provider::OpenAi:
    // These providers list only the configured model, with its id doubling as the display name.
    case Provider::OpenRouter: co_return single_model(cfg.model, cfg.model);
    case Provider::OpenAiSubscription: {
        std::expected<json::array, std::string> listed = std::unexpected(std::string("ChatGPT plan: not available"));
        try {
            if (state.hooks.catalogs.chatgpt_models) listed = co_await state.hooks.catalogs.chatgpt_models();
        } catch (const std::exception& e) {
            // Any thrown exception becomes this fixed text, so the warning below does not carry
            // the exception's own message.
            listed = std::unexpected(std::string("ChatGPT model catalog request failed"));
        }
        if (listed) co_return std::move(*listed);
        log_record(Level::Warn, "zorv_agent", "ChatGPT catalog unavailable; retaining configured model",
                   {{"error", listed.error()}});
        co_return single_model(cfg.model, cfg.model);
    }
    case Provider::Databricks:
    case Provider::DatabricksV2: {
        auto discovered = co_await state.databricks_cache.get_or_discover(state.hooks.catalogs.discover_databricks_models);
        if (discovered) co_return models_to_json(*discovered);
        const AgentError& err = discovered.error();
        // An authentication rejection fails session creation only when an API key is configured.
        // Without one, it is logged and falls back like any other catalog error.
        const bool rejected = err.kind == AgentError::Kind::LlmAuth;
        if (rejected && !cfg.api_key.empty()) co_return std::unexpected(err);
        log_record(Level::Warn, "zorv_agent",
                   rejected ? "Databricks OAuth model catalog unavailable; using filter-aware fallback"
                            : "Databricks model catalog unavailable; using filter-aware fallback",
                   {{"error", fmt_agent_error(err)},
                    {"filter_active", cfg.databricks_model_filter ? "true" : "false"}});
        // With a model filter active, the fallback is an empty list rather than the configured
        // model.
        if (cfg.databricks_model_filter) co_return json::array{};
        const std::string id(trim_unicode(cfg.model));
        std::optional<std::string> label;
        // A label hook overrides the built-in label lookup. With no label found, the trimmed model
        // id itself is the name.
        if (state.hooks.catalogs.databricks_registry_label) label = state.hooks.catalogs.databricks_registry_label(id);
        else label = databricks_registry_label(id);
        std::string name = id;
        if (label) name = *label;
        co_return single_model(id, name);
    }
    }
    // Reached only for a provider value that none of the cases above handle.
    co_return single_model(cfg.model, cfg.model);
}

}  // namespace zorv::agent
