// The embedded model-capability manifest (its records, strict reader, validation and one-time
// load) and `resolve`, which turns a provider and a model id into the model's capability profile.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/platform/error.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace zorv::agent {

enum class ThinkingMode { Adaptive, ManualBudget, None, OmitFields };
enum class WireRoute { AnthropicMessages, MlflowChat, NotApplicable, OpenAiResponses, RouteUnknown };
enum class NormalizationPolicy { None, OpenAiClampMaxToXHigh, OpenAiStandard };
enum class MatchKind { Exact, Prefix };

// The manifest's words ("manual-budget", "openai-responses", ...).
std::string_view thinking_mode_word(ThinkingMode m);
std::string_view wire_route_word(WireRoute r);
std::string_view normalization_policy_word(NormalizationPolicy p);
// The name a level has in validation messages ("XHigh").
std::string_view effort_variant_name(Effort e);

// One level from a JSON string holding its lower-case word, or from the object {"<word>": null}.
platform::Result<Effort> deserialize_effort(const boost::json::value& v);

struct FamilyRule {
    std::string id;
    MatchKind match_kind = MatchKind::Prefix;
    std::string match_value;
    std::vector<std::string> match_aliases;
    std::vector<std::string> providers;
    ThinkingMode thinking_mode = ThinkingMode::None;
    std::vector<Effort> supported_efforts;
    std::optional<Effort> default_effort;
    WireRoute databricks_v2_wire_route = WireRoute::NotApplicable;
    NormalizationPolicy normalization_policy = NormalizationPolicy::None;
    std::optional<std::string> comment;
};

// A complete profile of one model; nothing in it comes from a rule or a fallback.
struct ExactRecord {
    std::string provider;
    std::string raw_model_id;
    std::string registry_label;
    ThinkingMode thinking_mode = ThinkingMode::None;
    std::vector<Effort> supported_efforts;
    std::optional<Effort> default_effort;
    WireRoute databricks_v2_wire_route = WireRoute::NotApplicable;
    NormalizationPolicy normalization_policy = NormalizationPolicy::None;
    std::optional<std::string> provenance;
    std::optional<std::string> source;
    std::optional<std::string> source_alt;  // `_source`
    std::optional<std::string> reconciliation;
    std::optional<std::string> reconciliation_note;
    std::optional<std::string> reconciliation_doc;
};

struct FallbackState {
    WireRoute databricks_v2_wire_route = WireRoute::NotApplicable;
    ThinkingMode thinking_mode = ThinkingMode::None;
    std::vector<Effort> supported_efforts;
    std::optional<Effort> default_effort;
    NormalizationPolicy normalization_policy = NormalizationPolicy::None;
};

// `blank`: no model named; `concrete_unknown`: a named model no record or rule covers.
struct FallbackPair {
    FallbackState blank;
    FallbackState concrete_unknown;
};

struct ProviderFallbacks {
    FallbackPair anthropic;
    FallbackPair openai;
    FallbackPair databricks;
    FallbackPair databricks_v2;
    FallbackPair openrouter;
    FallbackPair default_pair;  // `_default`
};

struct Manifest {
    std::vector<std::string> family_tokens;
    std::vector<std::string> label_family_tokens;
    std::vector<FamilyRule> family_rules;
    std::vector<std::string> databricks_v2_known_models;
    std::vector<ExactRecord> exact_records;
    ProviderFallbacks provider_fallbacks;
    std::optional<std::string> comment;
    std::optional<std::string> comment_label_family_tokens;
    std::optional<std::string> comment_databricks_v2_known_models;
    std::vector<std::pair<std::string, std::string>> sources;  // `_sources`, document order
};

// Reads a document under the schema's rules: declared keys only, each once, required ones present,
// values of their type and enumeration words exact. Records may also be arrays of their field
// values in declared order. Nothing is validated beyond that.
platform::Result<Manifest> parse_manifest(std::string_view document);

// The first failed check, as its message.
platform::Result<void> validate_manifest(const Manifest& manifest);

// The document compiled into the program.
std::string_view embedded_manifest_document();

// Parse and validate; the error reads "bundled model-capabilities.json must parse: <reader error>"
// or "bundled model-capabilities.json failed validation: <check message>".
platform::Result<Manifest> load_model_manifest(std::string_view document = embedded_manifest_document());

// A defect of the program's own build: the embedded manifest does not load.
class ManifestDefect : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A manifest loaded once on first use. Concurrent first callers wait for the one load; a failed
// load throws ManifestDefect and leaves the cell empty, so the next call loads again. Once loaded
// the manifest is read without locks and never replaced.
class ManifestCell {
public:
    using Document = std::function<std::string_view()>;
    explicit ManifestCell(Document document);
    const Manifest& get();
    bool loaded() const noexcept { return value_.load(std::memory_order_acquire) != nullptr; }

private:
    Document document_;
    std::mutex load_mutex_;
    std::atomic<const Manifest*> value_{nullptr};
    std::unique_ptr<const Manifest> owned_;
};

// The process-wide manifest from the embedded document; lives until the process ends.
const Manifest& model_manifest();

// The tail of `text` from the earliest token occurrence at a word start (position 0, or after a
// byte that is not an ASCII letter or digit); `text` itself when no token occurs so. Byte-exact.
std::string_view strip_to_family_token(std::string_view text, std::span<const std::string> tokens);

// What the agent knows of one model. Label and effort list are views into the manifest.
struct CapabilityProfile {
    std::optional<std::string_view> registry_label;  // exact records only
    std::span<const Effort> supported_efforts;       // canonical order; empty only for Unity Catalog Claude
    std::optional<Effort> default_effort;
    WireRoute databricks_v2_wire_route = WireRoute::NotApplicable;
    ThinkingMode thinking_mode = ThinkingMode::None;
    NormalizationPolicy normalization_policy = NormalizationPolicy::None;
};

// Exact record, else the best family rule, else the provider's fallback; never fails. The
// process-wide manifest is loaded on first use (a defective build throws ManifestDefect).
CapabilityProfile resolve(std::string_view provider, std::string_view model_id);
CapabilityProfile resolve_in(const Manifest& manifest, std::string_view provider, std::string_view model_id);

// The configured effort fitted to the model's profile (warnings go to the log under
// zorv_agent::config).
Effort openai_effort_for_model(const CapabilityResolver& resolve, std::string_view provider, std::string_view model,
                               Effort requested);
Effort databricks_v2_effort_for_model(const CapabilityResolver& resolve, Effort requested, std::string_view model);

// Three '.'-separated pieces, none empty, none holding white space or '/'.
bool is_unity_catalog_name(std::string_view text);

}  // namespace zorv::agent
