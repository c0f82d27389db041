// Display labels of Databricks v2 models ("Claude Opus 4.7", "GPT-5.4 mini"): the curated label of
// the manifest when there is one, else one composed from the id's tokens, else none.
#pragma once

#include <zorv/agent/models/model_capabilities.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::agent {

// The label of a model id, or none (the caller then shows the id). Uses the process-wide manifest.
std::optional<std::string> databricks_registry_label(std::string_view model_id);
std::optional<std::string> databricks_registry_label_in(const Manifest& manifest, std::string_view model_id);

// The label the token grammar composes for `model_id`, given the manifest's `label_family_tokens`.
std::optional<std::string> parse_databricks_label(std::string_view model_id, std::span<const std::string> tokens);

}  // namespace zorv::agent
