// The capability manifest's strict reader: every record declares its keys, and anything the
// schema does not declare, repeats or leaves out fails the whole document.
#include <zorv/agent/models/model_capabilities.hpp>
#include <zorv/platform/json.hpp>

#include <array>
#include <span>
#include <string>

namespace zorv::agent {

namespace json = boost::json;
using platform::Error;
using platform::Result;

namespace {

// A word's position in its table is the enum value it reads as, through `read_word`, and the value
// that the `*_word` functions map back to it. Reordering a table changes both directions.
constexpr std::array<std::string_view, 4> kThinkingModeWords = {"adaptive", "manual-budget", "none", "omit-fields"};
constexpr std::array<std::string_view, 5> kWireRouteWords = {"anthropic-messages", "mlflow-chat", "not-applicable",
                                                             "openai-responses", "route-unknown"};
constexpr std::array<std::string_view, 3> kNormalizationWords = {"none", "openai-clamp-max-to-xhigh", "openai-standard"};
constexpr std::array<std::string_view, 2> kMatchKindWords = {"exact", "prefix"};
// Indexed by `Effort` value, for `effort_variant_name` only. JSON effort words go through
// `parse_effort_word` instead.
constexpr std::array<std::string_view, 7> kEffortVariantNames = {"None", "Minimal", "Low", "Medium",
                                                                 "High", "XHigh", "Max"};

using Fault = std::optional<Error>;

// An empty `Fault` means success. A present one carries the first error found.
Fault fault(std::string message) { return Error{std::move(message)}; }

Fault invalid_type(const json::value& v, std::string_view expected) {
    return fault("invalid type: " + std::string(platform::json::type_name(v)) + ", expected " + std::string(expected));
}

// Quotes each name in backticks, puts ", " between names and " or " before the last. {"a","b","c"}
// gives "`a`, `b` or `c`", one name gives just "`a`", and an empty list gives "".
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() ? " or " : ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// Matches case-sensitively and exactly against the table. When there is no match, `out` is left
// unchanged.
template <class E, std::size_t N>
Fault read_word(const json::value& v, const std::array<std::string_view, N>& words, E& out) {
    const auto* s = v.if_string();
    if (!s) return invalid_type(v, "a string");
    const std::string_view word(s->data(), s->size());
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) {
            out = static_cast<E>(i);
            return std::nullopt;
        }
    }
    return fault("unknown variant `" + std::string(word) + "`, expected one of " + one_of(words));
}

// One reader per field type; absent fields never reach them.
Fault read(const json::value& v, std::string& out) {
    const auto* s = v.if_string();
    if (!s) return invalid_type(v, "a string");
    out.assign(s->data(), s->size());
    return std::nullopt;
}
Fault read(const json::value& v, ThinkingMode& out) { return read_word(v, kThinkingModeWords, out); }
Fault read(const json::value& v, WireRoute& out) { return read_word(v, kWireRouteWords, out); }
Fault read(const json::value& v, NormalizationPolicy& out) { return read_word(v, kNormalizationWords, out); }
Fault read(const json::value& v, MatchKind& out) { return read_word(v, kMatchKindWords, out); }
Fault read(const json::value& v, Effort& out) {
    // Effort values accept both the plain word and the one-member object form that
    // `deserialize_effort` handles.
    auto level = deserialize_effort(v);
    if (!level) return std::move(level.error());
    out = *level;
    return std::nullopt;
}

// The records, declared here so that the templates below find them.
Fault read(const json::value& v, FamilyRule& r);
Fault read(const json::value& v, ExactRecord& r);
Fault read(const json::value& v, FallbackState& s);
Fault read(const json::value& v, FallbackPair& p);
Fault read(const json::value& v, ProviderFallbacks& p);

// Optional texts and efforts: null reads as absent.
template <class T>
Fault read(const json::value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // The value is read into a local, so a failed read leaves `out` as it was.
    T value{};
    if (auto f = read(v, value)) return f;
    out = std::move(value);
    return std::nullopt;
}

template <class T>
Fault read(const json::value& v, std::vector<T>& out) {
    const auto* a = v.if_array();
    if (!a) return invalid_type(v, "a sequence");
    // `out` is cleared first. If element i fails, the fault gets "[i]" context and `out` keeps
    // only the elements read before it. A bad second element reports "[1]".
    out.clear();
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        T item{};
        if (auto f = read((*a)[i], item)) return std::move(*f).context("[" + std::to_string(i) + "]");
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

// `_sources`: names with free text; the reader has already kept the last of a repeated name.
Fault read(const json::value& v, std::vector<std::pair<std::string, std::string>>& out) {
    const auto* o = v.if_object();
    if (!o) return invalid_type(v, "a map");
    out.clear();
    // Keeps the object's member order. A non-string value fails with its member name as context.
    for (const auto& member : *o) {
        std::string text;
        if (auto f = read(member.value(), text)) return std::move(*f).context(std::string(member.key()));
        out.emplace_back(std::string(member.key()), std::move(text));
    }
    return std::nullopt;
}

// A field's position in its table is also its position in the array form of the record.
struct Field {
    std::string_view key;
    bool required;
};

// One record, written as an object of its declared keys or as an array of its field values in
// declared order (optional trailing fields may be left out). `field` reads each value in turn and
// keeps the first fault.
template <std::size_t N>
class Record {
public:
    // In the object form, each member goes to its declared slot, and the first undeclared key
    // stops the read. A required field with no slot then fails as missing. Any form other than
    // object or array is an invalid type named after `name`. When the constructor records a fault,
    // the later `field` calls do nothing.
    Record(const json::value& v, std::string_view name, const std::array<Field, N>& fields) : fields_(fields) {
        slots_.fill(nullptr);
        if (const auto* o = v.if_object()) {
            for (const auto& member : *o) {
                const std::string_view key(member.key().data(), member.key().size());
                const std::size_t i = index_of(key);
                if (i == N) {
                    fault_ = fault("unknown field `" + std::string(key) + "`, expected one of " + field_names());
                    return;
                }
                slots_[i] = &member.value();
            }
            for (std::size_t i = 0; i < N; ++i) {
                if (fields_[i].required && !slots_[i]) {
                    fault_ = fault("missing field `" + std::string(fields_[i].key) + "`");
                    return;
                }
            }
        } else if (const auto* a = v.if_array()) {
            // `required` is one past the last required field, so every optional field before it
            // must still be given by position.
            std::size_t required = 0;
            for (std::size_t i = 0; i < N; ++i)
                if (fields_[i].required) required = i + 1;
            // For a family rule the last required field is at index 9, so arrays of 10 or 11
            // elements are accepted. An exact record accepts 8 to 14 elements.
            if (a->size() < required || a->size() > N) {
                fault_ = fault("invalid length " + std::to_string(a->size()) + ", expected " + std::string(name) +
                               " with " + std::to_string(required) + " to " + std::to_string(N) + " elements");
                return;
            }
            for (std::size_t i = 0; i < a->size(); ++i) slots_[i] = &(*a)[i];
        } else {
            fault_ = invalid_type(v, name);
        }
    }

    // `key` must be one of the declared keys. Absent fields leave `out` at its default. After the
    // first fault, the remaining calls skip their reads, so the fault reported is the first field
    // in call order that failed.
    template <class T>
    Record& field(std::string_view key, T& out) {
        const std::size_t i = index_of(key);
        if (fault_ || !slots_[i]) return *this;
        // The key is added as context, so nested faults read as a path of keys.
        if (auto f = read(*slots_[i], out)) fault_ = std::move(*f).context(key);
        return *this;
    }

    // Hands the fault over by moving it out, so it is called once, at the end of the chain.
    Fault done() { return std::move(fault_); }

private:
    // Returns N when `key` is not declared.
    std::size_t index_of(std::string_view key) const {
        std::size_t i = 0;
        while (i < N && fields_[i].key != key) ++i;
        return i;
    }
    std::string field_names() const {
        std::array<std::string_view, N> names;
        for (std::size_t i = 0; i < N; ++i) names[i] = fields_[i].key;
        return one_of(names);
    }

    // A reference to the field table, so the table must outlive the record. Every table here is a
    // namespace-scope constant.
    const std::array<Field, N>& fields_;
    // Pointers into the JSON value being read, which must outlive the record. A null pointer marks
    // an absent field.
    std::array<const json::value*, N> slots_;
    Fault fault_;
};

// The order here fixes the array form of a family rule. Only `match_aliases`, `default_effort` and
// `_comment` may be absent.
constexpr std::array<Field, 11> kFamilyRuleFields = {{
    {"id", true},
    {"match_kind", true},
    {"match_value", true},
    {"match_aliases", false},
    {"providers", true},
    {"thinking_mode", true},
    {"supported_efforts", true},
    {"default_effort", false},
    {"databricks_v2_wire_route", true},
    {"normalization_policy", true},
    {"_comment", false},
}};

// Everything after `normalization_policy` is optional provenance text. Those fields may be left
// off the end of the array form.
constexpr std::array<Field, 14> kExactRecordFields = {{
    {"provider", true},
    {"raw_model_id", true},
    {"registry_label", true},
    {"thinking_mode", true},
    {"supported_efforts", true},
    {"default_effort", false},
    {"databricks_v2_wire_route", true},
    {"normalization_policy", true},
    {"_provenance", false},
    {"source", false},
    {"_source", false},
    {"_reconciliation", false},
    {"_reconciliation_note", false},
    {"_reconciliation_doc", false},
}};

constexpr std::array<Field, 5> kFallbackStateFields = {{
    {"databricks_v2_wire_route", true},
    {"thinking_mode", true},
    {"supported_efforts", true},
    {"default_effort", false},
    {"normalization_policy", true},
}};

// Both states are required, so every provider must define behaviour for a blank model id and for
// an unknown one.
constexpr std::array<Field, 2> kFallbackPairFields = {{{"blank", true}, {"concrete_unknown", true}}};

constexpr std::array<Field, 6> kProviderFallbackFields = {{
    {"anthropic", true},
    {"openai", true},
    {"databricks", true},
    {"databricks_v2", true},
    {"openrouter", true},
    {"_default", true},
}};

// The underscore keys are optional free text. Every data section is required.
constexpr std::array<Field, 10> kManifestFields = {{
    {"family_tokens", true},
    {"label_family_tokens", true},
    {"family_rules", true},
    {"databricks_v2_known_models", true},
    {"exact_records", true},
    {"provider_fallbacks", true},
    {"_comment", false},
    {"_comment_label_family_tokens", false},
    {"_comment_databricks_v2_known_models", false},
    {"_sources", false},
}};

// The chain reads fields in declared order, and an unknown or missing field has already faulted in
// the constructor.
Fault read(const json::value& v, FamilyRule& r) {
    return Record(v, "struct FamilyRule", kFamilyRuleFields)
        .field("id", r.id)
        .field("match_kind", r.match_kind)
        .field("match_value", r.match_value)
        .field("match_aliases", r.match_aliases)
        .field("providers", r.providers)
        .field("thinking_mode", r.thinking_mode)
        .field("supported_efforts", r.supported_efforts)
        .field("default_effort", r.default_effort)
        .field("databricks_v2_wire_route", r.databricks_v2_wire_route)
        .field("normalization_policy", r.normalization_policy)
        .field("_comment", r.comment)
        .done();
}

Fault read(const json::value& v, ExactRecord& r) {
    return Record(v, "struct ExactRecord", kExactRecordFields)
        .field("provider", r.provider)
        .field("raw_model_id", r.raw_model_id)
        .field("registry_label", r.registry_label)
        .field("thinking_mode", r.thinking_mode)
        .field("supported_efforts", r.supported_efforts)
        .field("default_effort", r.default_effort)
        .field("databricks_v2_wire_route", r.databricks_v2_wire_route)
        .field("normalization_policy", r.normalization_policy)
        .field("_provenance", r.provenance)
        .field("source", r.source)
        .field("_source", r.source_alt)
        .field("_reconciliation", r.reconciliation)
        .field("_reconciliation_note", r.reconciliation_note)
        .field("_reconciliation_doc", r.reconciliation_doc)
        .done();
}

Fault read(const json::value& v, FallbackState& s) {
    return Record(v, "struct FallbackState", kFallbackStateFields)
        .field("databricks_v2_wire_route", s.databricks_v2_wire_route)
        .field("thinking_mode", s.thinking_mode)
        .field("supported_efforts", s.supported_efforts)
        .field("default_effort", s.default_effort)
        .field("normalization_policy", s.normalization_policy)
        .done();
}

Fault read(const json::value& v, FallbackPair& p) {
    return Record(v, "struct FallbackPair", kFallbackPairFields)
        .field("blank", p.blank)
        .field("concrete_unknown", p.concrete_unknown)
        .done();
}

Fault read(const json::value& v, ProviderFallbacks& p) {
    return Record(v, "struct ProviderFallbacks", kProviderFallbackFields)
        .field("anthropic", p.anthropic)
        .field("openai", p.openai)
        .field("databricks", p.databricks)
        .field("databricks_v2", p.databricks_v2)
        .field("openrouter", p.openrouter)
        .field("_default", p.default_pair)
        .done();
}

// Reads the top-level document, recursing through the record and vector readers.
Fault read(const json::value& v, Manifest& m) {
    return Record(v, "struct Manifest", kManifestFields)
        .field("family_tokens", m.family_tokens)
        .field("label_family_tokens", m.label_family_tokens)
        .field("family_rules", m.family_rules)
        .field("databricks_v2_known_models", m.databricks_v2_known_models)
        .field("exact_records", m.exact_records)
        .field("provider_fallbacks", m.provider_fallbacks)
        .field("_comment", m.comment)
        .field("_comment_label_family_tokens", m.comment_label_family_tokens)
        .field("_comment_databricks_v2_known_models", m.comment_databricks_v2_known_models)
        .field("_sources", m.sources)
        .done();
}

}  // namespace

// These look-ups invert `read_word`, indexing the same tables by enum value.
std::string_view thinking_mode_word(ThinkingMode m) { return kThinkingModeWords[static_cast<std::size_t>(m)]; }
std::string_view wire_route_word(WireRoute r) { return kWireRouteWords[static_cast<std::size_t>(r)]; }
std::string_view normalization_policy_word(NormalizationPolicy p) {
    return kNormalizationWords[static_cast<std::size_t>(p)];
}
// Returns the display name of an effort, from `kEffortVariantNames`.
std::string_view effort_variant_name(Effort e) { return kEffortVariantNames[static_cast<std::size_t>(e)]; }

// Accepts a string, or an object with exactly one member whose value is null, which names the
// level by its key. Other objects, such as {"high": 1} or objects with two members, fail as an
// invalid type against the original value.
Result<Effort> deserialize_effort(const json::value& v) {
    const json::value* word = &v;
    json::value key_word;
    // The one-member form {"high": null} names the level by its key.
    if (const auto* o = v.if_object(); o && o->size() == 1 && o->begin()->value().is_null()) {
        // The key is copied into a JSON string so that the string path below handles both forms.
        key_word = json::string(o->begin()->key());
        word = &key_word;
    }
    const auto* s = word->if_string();
    if (!s) return std::unexpected(std::move(*invalid_type(v, "an effort level")));
    if (auto level = parse_effort_word(std::string_view(s->data(), s->size()))) return *level;
    // The error lists the words that `effort_word` gives for all seven effort values.
    std::array<std::string_view, 7> words;
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = effort_word(static_cast<Effort>(i));
    return platform::fail("unknown variant `" + std::string(s->data(), s->size()) + "`, expected one of " +
                          one_of(words));
}

Result<Manifest> parse_manifest(std::string_view document) {
    platform::json::ReadOptions options;
    // A repeated name inside `_sources` keeps its last value, so the map reader sees one entry per
    // name.
    options.last_wins_members = {"_sources"};
    auto value = platform::json::parse(document, options);
    // JSON syntax errors are returned as the parser gave them. Schema faults come from the record
    // readers.
    if (!value) return std::unexpected(std::move(value.error()));
    Manifest manifest;
    if (auto f = read(*value, manifest)) return std::unexpected(std::move(*f));
    return manifest;
}

}  // namespace zorv::agent
