// Capability resolution: exact records, then family rules, then the provider's fallback state,
// read from the manifest without copies or locks.
#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/platform/unicode.hpp>

#include <cstdint>
#include <optional>

#include "model_capabilities_text.hpp"

namespace zorv::agent {

namespace {

using detail::folded_equals;
using detail::folded_starts_with;

// The key that "databricks-v2" is mapped to, and the only provider for which Unity Catalog names
// and wire routes are resolved.
constexpr std::string_view kModelCapabilitiesResolveDatabricksV2 = "databricks_v2";

// The provider text trimmed, with the aliases mapped; compared folded, so never lower-cased here.
std::string_view provider_key(std::string_view provider) {
    // Returns a view into the caller's text or into a literal. "OpenAI-Compat" gives "openai", and
    // " anthropic " gives "anthropic".
    const std::string_view key = platform::unicode::trim(provider);
    if (folded_equals(key, "openai-subscription") || folded_equals(key, "openai-compat")) return "openai";
    if (folded_equals(key, "databricks-v2")) return kModelCapabilitiesResolveDatabricksV2;
    return key;
}

template <class Source>
CapabilityProfile profile_of(const Source& s) {
    // Copies the five shared capability fields. `registry_label` keeps its default, and only exact
    // records set it.
    CapabilityProfile p;
    p.supported_efforts = s.supported_efforts;
    p.default_effort = s.default_effort;
    p.databricks_v2_wire_route = s.databricks_v2_wire_route;
    p.thinking_mode = s.thinking_mode;
    p.normalization_policy = s.normalization_policy;
    return p;
}

// Length of the rule's longest candidate that matches `key`, or none.
std::optional<std::size_t> match_length(const FamilyRule& rule, std::string_view key) {
    std::optional<std::size_t> best;
    auto consider = [&](const std::string& candidate) {
        bool hit = false;
        if (rule.match_kind == MatchKind::Exact) {
            hit = folded_equals(key, candidate);
        } else {
            // A prefix ends where the name ends or at a character that is no ASCII letter or digit.
            hit = folded_starts_with(key, candidate) &&
                  (key.size() == candidate.size() || !detail::is_ascii_alnum(key[candidate.size()]));
        }
        // The longest matching candidate wins. With the prefix "gpt-4", the key "gpt-4-turbo"
        // matches at length 5, and "gpt-4o" does not match because 'o' continues the word.
        if (hit && (!best || candidate.size() > *best)) best = candidate.size();
    };
    consider(rule.match_value);
    for (const std::string& alias : rule.match_aliases) consider(alias);
    return best;
}

const FamilyRule* best_rule(const Manifest& m, std::string_view provider, std::string_view model_id) {
    // The model id is first cut at a family token with case folded, so a vendor prefix before the
    // token does not block a match.
    const std::string_view key = model_id.substr(detail::family_token_offset(model_id, m.family_tokens, true));
    const FamilyRule* winner = nullptr;
    std::size_t winner_length = 0;
    for (const FamilyRule& rule : m.family_rules) {
        bool listed = false;
        for (const std::string& p : rule.providers) listed = listed || folded_equals(provider, p);
        if (!listed) continue;
        const auto length = match_length(rule, key);
        if (!length) continue;
        // The longest match wins, and among equal lengths the smaller id wins. The result
        // therefore does not depend on the order of rules in the manifest. Null means that no
        // listed rule matched.
        if (!winner || *length > winner_length || (*length == winner_length && rule.id < winner->id)) {
            winner = &rule;
            winner_length = *length;
        }
    }
    return winner;
}

// Any provider not named here gets the `_default` pair.
const FallbackPair& fallback_pair(const ProviderFallbacks& f, std::string_view provider) {
    if (folded_equals(provider, "anthropic")) return f.anthropic;
    if (folded_equals(provider, "openai")) return f.openai;
    if (folded_equals(provider, "databricks")) return f.databricks;
    if (folded_equals(provider, kModelCapabilitiesResolveDatabricksV2)) return f.databricks_v2;
    if (folded_equals(provider, "openrouter")) return f.openrouter;
    return f.default_pair;
}

// "gpt-" and a version number of at least 5 that ends the word.
bool names_gpt_5_or_later(std::string_view segment) {
    if (!folded_starts_with(segment, "gpt-")) return false;
    std::size_t i = 4;
    std::uint64_t value = 0;
    // Digit runs above `UINT32_MAX` give false, which also keeps `value` from overflowing. "gpt-5"
    // and "gpt-5.1" pass, "gpt-10" passes, "gpt-4o" fails because 4 < 5, "gpt-5o" fails because
    // 'o' continues the word, and "gpt-x" has no digits and fails.
    while (i < segment.size() && detail::is_ascii_digit(segment[i])) {
        value = value * 10 + static_cast<std::uint64_t>(segment[i] - '0');
        if (value > UINT32_MAX) return false;
        ++i;
    }
    if (i == 4 || value < 5) return false;
    return i == segment.size() || !detail::is_ascii_alnum(segment[i]);
}

// The fallback of a Unity Catalog name, refined by its last segment.
void refine_unity_catalog(CapabilityProfile& p, const Manifest& m, std::string_view model_id) {
    // With no '.', `rfind` gives npos, and npos + 1 wraps to 0, so the whole id is taken.
    std::string_view segment = model_id.substr(model_id.rfind('.') + 1);
    segment = segment.substr(detail::family_token_offset(segment, m.family_tokens, true));
    if (folded_starts_with(segment, "claude-")) {
        // Claude names clear the efforts and default and route through Anthropic Messages. The
        // fallback's thinking mode is kept.
        p.supported_efforts = {};
        p.default_effort.reset();
        p.databricks_v2_wire_route = WireRoute::AnthropicMessages;
        p.normalization_policy = NormalizationPolicy::None;
    } else if (names_gpt_5_or_later(segment)) {
        // A name at GPT-5 or later changes only the wire route and keeps the fallback's efforts.
        p.databricks_v2_wire_route = WireRoute::OpenAiResponses;
    }
}

// Advances `i` past one character, either an ASCII byte or a decoded UTF-8 sequence, and reports
// whether that character is white space.
bool is_white_space_at(std::string_view text, std::size_t& i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        ++i;
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    const auto d = platform::unicode::decode_utf8(text, i);
    i += d.length;
    return platform::unicode::is_white_space(d.code_point);
}

}  // namespace

// Accepts exactly three non-empty pieces separated by dots, with no '/' and no white space.
// "cat.schema.model" passes, while "a..b", "a.b" and "a.b.c.d" fail.
bool is_unity_catalog_name(std::string_view text) {
    std::size_t pieces = 1;
    std::size_t piece_length = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '.') {
            if (piece_length == 0 || ++pieces > 3) return false;
            piece_length = 0;
            ++i;
            continue;
        }
        // For non-dot characters, the white-space test also advances `i`, so `piece_length` counts
        // characters rather than bytes.
        if (c == '/' || is_white_space_at(text, i)) return false;
        ++piece_length;
    }
    return pieces == 3 && piece_length > 0;
}

// Exact records come first, then the best family rule, then the provider's fallback state. A blank
// id skips straight to the fallback's blank state.
CapabilityProfile resolve_in(const Manifest& m, std::string_view provider_text, std::string_view model_id) {
    const std::string_view provider = provider_key(provider_text);
    const bool blank = platform::unicode::trim(model_id).empty();
    // For Databricks v2 Unity Catalog names, exact records are still checked, but family rules are
    // skipped. The fallback is then refined by the name's last segment.
    const bool unity_catalog = folded_equals(provider, kModelCapabilitiesResolveDatabricksV2) && is_unity_catalog_name(model_id);
    if (!blank) {
        for (const ExactRecord& record : m.exact_records) {
            if (folded_equals(provider, record.provider) && detail::ascii_iequals(record.raw_model_id, model_id)) {
                CapabilityProfile p = profile_of(record);
                p.registry_label = record.registry_label;
                return p;
            }
        }
        if (!unity_catalog) {
            if (const FamilyRule* rule = best_rule(m, provider, model_id)) {
                CapabilityProfile p = profile_of(*rule);
                // A family rule's wire route only means something for Databricks v2. Every other
                // provider gets `NotApplicable`.
                if (!folded_equals(provider, kModelCapabilitiesResolveDatabricksV2)) p.databricks_v2_wire_route = WireRoute::NotApplicable;
                return p;
            }
        }
    }
    const FallbackPair& pair = fallback_pair(m.provider_fallbacks, provider);
    CapabilityProfile p = profile_of(blank ? pair.blank : pair.concrete_unknown);
    if (unity_catalog) refine_unity_catalog(p, m, model_id);
    return p;
}

CapabilityProfile resolve(std::string_view provider, std::string_view model_id) {
    // Uses the process-wide manifest. On the first call this can throw `ManifestDefect` if the
    // embedded document fails to load.
    return resolve_in(model_manifest(), provider, model_id);
}

}  // namespace zorv::agent
