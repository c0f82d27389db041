// Session configuration: reading the model and thought-level options and the model list of a
// session result, choosing how a wanted model is applied, and `session/set_config_option`.
#include "acp_internal.hpp"

namespace zorv::acp {

namespace {

// The option's id: "configId" when present (whatever its type), else "id"; only a text counts.
std::optional<std::string_view> option_id(const json::value& entry) {
    // Example: {"configId":5,"id":"m"} yields nothing, because configId is present but not text,
    // and "id" is never consulted.
    const json::value* id = member(entry, "configId");
    if (!id) id = member(entry, "id");
    if (!id || !id->is_string()) return std::nullopt;
    return std::string_view(id->get_string().data(), id->get_string().size());
}

// True when any entry of the option's "options" array has a text "value" equal to the model id.
bool offers_value(const json::value& entry, std::string_view model_id) {
    const json::value* options = member(entry, "options");
    if (!options || !options->is_array()) return false;
    for (const auto& o : options->get_array())
        if (text_member(o, "value") == model_id) return true;
    return false;
}

// The same check run against the "modelId" of each entry in the models state's "availableModels".
bool lists_model(const json::value& models, std::string_view model_id) {
    const json::value* available = member(models, "availableModels");
    if (!available || !available->is_array()) return false;
    for (const auto& m : available->get_array())
        if (text_member(m, "modelId") == model_id) return true;
    return false;
}

}  // namespace

// Keeps only the entries of category "model", copied in order. A missing or non-array
// "configOptions" gives an empty list.
std::vector<json::value> session_config_options(const json::value& result) {
    std::vector<json::value> out;
    const json::value* options = member(result, "configOptions");
    if (!options || !options->is_array()) return out;
    for (const auto& o : options->get_array())
        if (text_member(o, "category") == "model") out.push_back(o);
    return out;
}

std::optional<json::value> session_models_state(const json::value& result) {
    if (const json::value* models = member(result, "models")) return *models;
    return std::nullopt;
}

// Only the first thought_level entry counts: if it has no text id, the result is none even when a
// later entry has one.
std::optional<std::string> find_thought_level_option(const json::value& result) {
    const json::value* options = member(result, "configOptions");
    if (!options || !options->is_array()) return std::nullopt;
    for (const auto& o : options->get_array()) {
        if (text_member(o, "category") != "thought_level") continue;
        if (auto id = option_id(o)) return std::string(*id);
        return std::nullopt;
    }
    return std::nullopt;
}

// Config options come first: the first model option that has a text id and offers the model gives
// a ConfigOption selection with that id. Failing that, the models state must list the model, which
// gives a SetModel selection with an empty config id. Otherwise the result is none.
std::optional<ModelSelection> select_model_option(const json::value& result, std::string_view model_id) {
    for (const auto& candidate : session_config_options(result)) {
        const auto id = option_id(candidate);
        if (!id || !offers_value(candidate, model_id)) continue;
        return ModelSelection{ModelSelection::Kind::ConfigOption, std::string(*id), std::string(model_id)};
    }
    const json::value* models = member(result, "models");
    if (!models || !lists_model(*models, model_id)) return std::nullopt;
    return ModelSelection{ModelSelection::Kind::SetModel, std::string(), std::string(model_id)};
}

// Unlike select_model_option, this ignores option ids: a model option that offers the model counts
// even without a usable id, so this can be true where select_model_option returns none.
bool model_is_available(const std::vector<json::value>& model_options, const std::optional<json::value>& models,
                        std::string_view model_id) {
    for (const auto& o : model_options)
        if (offers_value(o, model_id)) return true;
    return models && lists_model(*models, model_id);
}

asio::awaitable<AcpResult<json::value>> set_session_config_option(AgentProcess& conn, std::string session_id,
                                                                  std::string config_id, std::string value) {
    json::object params;
    params["configId"] = config_id;
    params["sessionId"] = session_id;
    params["value"] = value;
    co_return co_await acp_request(conn, "session/set_config_option", std::move(params));
}

}  // namespace zorv::acp
