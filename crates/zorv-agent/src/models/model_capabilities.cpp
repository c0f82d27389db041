// The capability manifest's validation, its one-time load and the family-token cut.
#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "model_capabilities_text.hpp"

namespace zorv::agent {

namespace detail {
// The bytes of data/model-capabilities.json, generated at build time.
extern const unsigned char kModelCapabilitiesDocument[];
extern const std::size_t kModelCapabilitiesDocumentSize;
}  // namespace detail

using platform::Result;

namespace {

// True when the text is empty or holds only what `platform::unicode::trim` strips.
bool blank(std::string_view text) { return platform::unicode::trim(text).empty(); }

// Fails with `context` as the message prefix when the list is empty, when the list is not strictly
// increasing under `Effort`'s `<`, or when a default effort is set but is not in the list. A
// missing default passes. The pairwise test rejects both orders and repeats: [High, Low] fails,
// and so does [Low, Low], because `Low < Low` is false.
Result<void> check_efforts(std::string_view context, const std::vector<Effort>& supported,
                           const std::optional<Effort>& default_effort) {
    const std::string where(context);
    if (supported.empty()) return platform::fail(where + ": supported_efforts must be non-empty");
    for (std::size_t i = 1; i < supported.size(); ++i) {
        if (!(supported[i - 1] < supported[i]))
            return platform::fail(where + ": supported_efforts must be sorted in canonical order with no duplicates");
    }
    if (default_effort && std::find(supported.begin(), supported.end(), *default_effort) == supported.end())
        return platform::fail(where + ": default_effort " + std::string(effort_variant_name(*default_effort)) +
                              " not in supported_efforts");
    return {};
}

// Accepts any record with `supported_efforts` and `default_effort` members. Here it is used for
// family rules, exact records and fallback states.
template <class State>
Result<void> check_state_efforts(std::string_view context, const State& s) {
    return check_efforts(context, s.supported_efforts, s.default_effort);
}

}  // namespace

// Runs its checks in a fixed order and returns only the first failure. Every match value and alias
// goes into one shared table, so a token claimed by two rules fails even when their providers
// differ. A rule whose alias repeats its own match value also fails. The error then names that
// rule twice.
Result<void> validate_manifest(const Manifest& m) {
    if (m.family_tokens.empty()) return platform::fail("family_tokens must be non-empty");
    if (m.label_family_tokens.empty()) return platform::fail("label_family_tokens must be non-empty");

    std::unordered_set<std::string_view> rule_ids;
    std::unordered_map<std::string_view, std::string_view> token_owner;  // match token -> first rule id
    for (const FamilyRule& rule : m.family_rules) {
        if (!rule_ids.insert(rule.id).second) return platform::fail("duplicate family rule id: " + rule.id);
        if (rule.providers.empty()) return platform::fail("family rule " + rule.id + " has empty providers");
        if (auto r = check_state_efforts("family_rule " + rule.id, rule); !r) return r;
        auto register_token = [&](const std::string& token) -> Result<void> {
            auto [it, fresh] = token_owner.emplace(token, rule.id);
            if (!fresh)
                return platform::fail("duplicate match token " + token + " (rules " + std::string(it->second) +
                                      " and " + rule.id + ")");
            return {};
        };
        if (auto r = register_token(rule.match_value); !r) return r;
        for (const std::string& alias : rule.match_aliases)
            if (auto r = register_token(alias); !r) return r;
    }

    // The model id is lower-cased for this key and the provider is not, so "openai" / "GPT-4" and
    // "openai" / "gpt-4" count as duplicates.
    std::set<std::pair<std::string_view, std::string>> record_keys;
    for (const ExactRecord& record : m.exact_records) {
        if (!record_keys.emplace(record.provider, detail::ascii_lower(record.raw_model_id)).second)
            return platform::fail("duplicate exact record: " + record.provider + " / " + record.raw_model_id);
        if (blank(record.registry_label))
            return platform::fail("exact record " + record.raw_model_id + " has an empty registry_label");
        if (auto r = check_state_efforts("exact_record " + record.raw_model_id, record); !r) return r;
    }

    // Ids are lower-cased before insertion, so ids that differ only in ASCII case are duplicates.
    std::unordered_set<std::string> known_ids;
    for (const std::string& id : m.databricks_v2_known_models) {
        if (blank(id)) return platform::fail("databricks_v2_known_models contains an empty id");
        if (!known_ids.insert(detail::ascii_lower(id)).second)
            return platform::fail("duplicate databricks_v2_known_models id: " + id);
    }

    const ProviderFallbacks& f = m.provider_fallbacks;
    // Each JSON key name is paired with its fallback pair so that errors read like "fallback
    // openai/blank: ...".
    const std::pair<std::string_view, const FallbackPair*> pairs[] = {
        {"anthropic", &f.anthropic},         {"openai", &f.openai},         {"databricks", &f.databricks},
        {"databricks_v2", &f.databricks_v2}, {"openrouter", &f.openrouter}, {"_default", &f.default_pair},
    };
    for (const auto& [key, pair] : pairs) {
        const std::string context = "fallback " + std::string(key);
        if (auto r = check_state_efforts(context + "/blank", pair->blank); !r) return r;
        if (auto r = check_state_efforts(context + "/concrete_unknown", pair->concrete_unknown); !r) return r;
    }
    return {};
}

// The generated array has static storage, so the returned view stays valid for the whole program.
std::string_view embedded_manifest_document() {
    return {reinterpret_cast<const char*>(detail::kModelCapabilitiesDocument), detail::kModelCapabilitiesDocumentSize};
}

// Parse failures and validation failures get different context lines. A returned manifest has
// passed `validate_manifest`.
Result<Manifest> load_model_manifest(std::string_view document) {
    auto manifest = parse_manifest(document);
    if (!manifest) return std::unexpected(std::move(manifest.error()).context("bundled model-capabilities.json must parse"));
    if (auto valid = validate_manifest(*manifest); !valid)
        return std::unexpected(std::move(valid.error()).context("bundled model-capabilities.json failed validation"));
    return manifest;
}

ManifestCell::ManifestCell(Document document) : document_(std::move(document)) {}

// Double-checked loading. The acquire load gives readers a lock-free path once a manifest is
// published. The second load under the mutex catches a load that another thread finished while
// this one waited. If loading fails, `ManifestDefect` is thrown and nothing is stored, so the next
// call tries again.
const Manifest& ManifestCell::get() {
    if (const Manifest* m = value_.load(std::memory_order_acquire)) return *m;
    std::lock_guard lock(load_mutex_);
    if (const Manifest* m = value_.load(std::memory_order_acquire)) return *m;
    auto loaded = load_model_manifest(document_());
    if (!loaded) throw ManifestDefect(loaded.error().message);
    // The manifest is fully built and owned before its pointer is published. The release store
    // pairs with the acquire loads above, so a reader that sees the pointer also sees the finished
    // object.
    owned_ = std::make_unique<const Manifest>(std::move(*loaded));
    value_.store(owned_.get(), std::memory_order_release);
    return *owned_;
}

const Manifest& model_manifest() {
    // Never destroyed: readers on other threads may still hold references at exit.
    static ManifestCell* const cell = new ManifestCell(embedded_manifest_document);
    // The first call parses and validates the embedded document. Later calls return a reference to
    // the same manifest.
    return cell->get();
}

// Cuts at the earliest place where any token starts the text or follows a character that is not an
// ASCII letter or digit. Matching is case-sensitive. With tokens {"claude"},
// "us.anthropic.claude-3" becomes "claude-3", while "xclaude-3" is returned whole.
std::string_view strip_to_family_token(std::string_view text, std::span<const std::string> tokens) {
    return text.substr(detail::family_token_offset(text, tokens, false));
}

}  // namespace zorv::agent
