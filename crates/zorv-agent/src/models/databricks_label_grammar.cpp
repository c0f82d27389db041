// Display labels of Databricks v2 models: curated manifest labels, and a small grammar over the
// hyphen-separated tokens of an id for the models the manifest does not curate.
#include <zorv/agent/models/databricks_label_grammar.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <vector>

#include "model_capabilities_text.hpp"

namespace zorv::agent {

namespace {

using detail::is_ascii_digit;
using detail::is_ascii_lower;

// Only manifest records with this provider take part in the label lookups.
constexpr std::string_view kDatabricksV2 = "databricks_v2";
// Tried in this order, and the first prefix that matches is stripped from the subject.
constexpr std::string_view kVendorPrefixes[] = {"databricks-", "wenlo-", "veravi-", "tamberwick-"};

// An empty token is not all digits, so every test built on this rejects it.
bool all_digits(std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), is_ascii_digit); }

// 0 to 9, or 10 to 99.
bool is_small_number(std::string_view t) {
    return all_digits(t) && (t.size() == 1 || (t.size() == 2 && t[0] != '0'));
}

// A 4- or 8-digit token. It cannot clash with is_small_number, which takes 1 or 2 digits.
bool is_date(std::string_view t) { return (t.size() == 4 || t.size() == 8) && all_digits(t); }

// For example, "o1" or "v3", which are rendered capitalised as "O1" or "V3".
bool is_letter_then_digits(std::string_view t) {
    return t.size() >= 2 && is_ascii_lower(t[0]) && all_digits(t.substr(1));
}

// 70b, a3b: an optional letter, digits, then "b".
bool is_size(std::string_view t) {
    // "b" is too short, and "ab" leaves no digits once its letter is removed, so both are
    // rejected. "70b" becomes "70B".
    if (t.size() < 2 || t.back() != 'b') return false;
    std::string_view body = t.substr(0, t.size() - 1);
    if (is_ascii_lower(body[0])) body.remove_prefix(1);
    return all_digits(body);
}

bool is_letters(std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), is_ascii_lower); }

bool is_tier(std::string_view t) { return t == "opus" || t == "sonnet" || t == "haiku"; }

std::string capitalised(std::string_view t) {
    std::string out(t);
    if (!out.empty() && is_ascii_lower(out[0])) out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string upper(std::string_view t) {
    std::string out(t);
    for (char& c : out)
        if (is_ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// version marks an item that begins with a number; only for the first item does it choose the
// family's separator.
struct Item {
    bool version;
    std::string text;
};

// The subject after the vendor prefix and a "meta-" before "llama-", or none.
std::optional<std::string_view> label_subject(std::string_view key) {
    std::string_view subject = key;
    const bool unity_catalog = is_unity_catalog_name(key);
    // For a name that is_unity_catalog_name accepts, only the text after the last dot is read, and
    // the vendor prefix is then optional.
    if (unity_catalog) subject = subject.substr(subject.rfind('.') + 1);
    const auto* prefix = std::find_if(std::begin(kVendorPrefixes), std::end(kVendorPrefixes),
                                      [&](std::string_view p) { return subject.starts_with(p); });
    if (prefix != std::end(kVendorPrefixes)) subject.remove_prefix(prefix->size());
    else if (!unity_catalog) return std::nullopt;
    // For example, "databricks-meta-llama-3-70b" gives "llama-3-70b"; "meta-" is stripped only
    // when "llama-" follows it.
    if (subject.starts_with("meta-") && subject.substr(5).starts_with("llama-")) subject.remove_prefix(5);
    return subject;
}

// Empty parts are kept: "a--b" gives "a", "", "b", and a trailing dash gives an empty last part.
// read_items rejects empty parts.
std::vector<std::string_view> split_parts(std::string_view rest) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dash = rest.find('-');
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) return parts;
        rest.remove_prefix(dash + 1);
    }
}

// The tier word moves in front of one or two leading numbers: 4-7-opus reads as opus-4-7.
void claude_order(std::vector<std::string_view>& parts) {
    std::size_t n = 0;
    while (n < 2 && n < parts.size() && is_small_number(parts[n])) ++n;
    // The tier moves only when it comes right after the numbers. "3-7-sonnet" becomes
    // "sonnet-3-7", while "sonnet-3-7" and "3-x-sonnet" are left alone.
    if (n > 0 && n < parts.size() && is_tier(parts[n]))
        std::rotate(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n),
                    parts.begin() + static_cast<std::ptrdiff_t>(n) + 1);
}

// The label pieces of the parts after the family word, or none.
std::optional<std::vector<Item>> read_items(const std::vector<std::string_view>& parts, std::string_view family) {
    std::vector<Item> items;
    bool minor_taken = false;         // the part before consumed a following number
    bool last_version_minor = false;  // the latest version item has two components
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view t = parts[i];
        // after_minor tells whether the part just before consumed this one's predecessor as its
        // minor number. The flag is cleared every round, so it covers one step only.
        const bool after_minor = std::exchange(minor_taken, false);
        auto take_minor = [&](std::string& text) {
            if (i + 1 < parts.size() && is_small_number(parts[i + 1])) {
                text += '.';
                text += parts[++i];
                minor_taken = true;
            }
        };
        if (t.empty()) return std::nullopt;
        if (is_date(t)) {
            // A date is allowed only as the last part and is left out of the label; a date
            // anywhere else rejects the id.
            if (i + 1 == parts.size()) break;
            return std::nullopt;
        }
        if (is_small_number(t)) {
            // Versions have at most two components.
            if (after_minor) return std::nullopt;
            std::string text(t);
            take_minor(text);
            // For example, "4-1-mini" with family "gpt" makes "4" take "1" as "4.1".
            // last_version_minor is then true, so "mini" keeps its lower case.
            last_version_minor = minor_taken;
            items.push_back({true, std::move(text)});
        } else if (is_letter_then_digits(t)) {
            std::string text = capitalised(t);
            take_minor(text);
            items.push_back({false, std::move(text)});
        } else if (is_size(t)) {
            items.push_back({false, upper(t)});
        } else if (is_letters(t)) {
            // "mini" and "nano" stay lower case only after a two-component gpt version; otherwise
            // they are capitalised like other words.
            if ((t == "mini" || t == "nano") && family == "gpt" && last_version_minor) items.push_back({false, std::string(t)});
            else if (t == "oss") items.push_back({false, "OSS"});
            else items.push_back({false, capitalised(t)});
        } else {
            return std::nullopt;
        }
    }
    return items;
}

}  // namespace

std::optional<std::string> parse_databricks_label(std::string_view model_id, std::span<const std::string> tokens) {
    // Any byte outside ASCII rejects the id before it is lowered.
    if (std::any_of(model_id.begin(), model_id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    const std::string key = detail::ascii_lower(platform::unicode::trim(model_id));
    const auto subject = label_subject(key);
    if (!subject) return std::nullopt;

    const auto dash = subject->find('-');
    const std::string_view family_word = subject->substr(0, dash);
    std::vector<std::string_view> parts;
    if (dash != std::string_view::npos) parts = split_parts(subject->substr(dash + 1));

    // After lowering, the family word must start with a letter. For example, "qwen25" splits into
    // family "qwen" and digits "25".
    if (family_word.empty() || !is_ascii_lower(family_word[0])) return std::nullopt;
    const auto letters_end = std::find_if_not(family_word.begin(), family_word.end(), is_ascii_lower) - family_word.begin();
    const std::string_view family = family_word.substr(0, static_cast<std::size_t>(letters_end));
    const std::string_view digits = family_word.substr(static_cast<std::size_t>(letters_end));
    // At most two trailing digits, and nothing after them: "qwen3b" leaves "3b" and is rejected.
    if (digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
    std::string version(digits);
    // Two qwen digits read as major.minor unless the second is 0: "25" gives "2.5", "30" stays
    // "30".
    if (family == "qwen" && digits.size() == 2 && digits[1] != '0') version = {digits[0], '.', digits[1]};

    // Tokens match with or without a trailing dash.
    const bool known = std::any_of(tokens.begin(), tokens.end(), [&](std::string_view token) {
        if (token.ends_with('-')) token.remove_suffix(1);
        return token == family;
    });
    if (!known) return std::nullopt;
    // A family word that carries its own version cannot also be followed by a number part, so
    // "qwen3-2-x" is rejected.
    if (!version.empty() && !parts.empty() && is_small_number(parts[0])) return std::nullopt;
    if (family == "claude") claude_order(parts);

    const auto items = read_items(parts, family);
    if (!items) return std::nullopt;
    const bool has_digit = !version.empty() || std::any_of(items->begin(), items->end(), [](const Item& item) {
        return std::any_of(item.text.begin(), item.text.end(), is_ascii_digit);
    });
    // A label without any digit is refused, for example a family followed only by words.
    if (!has_digit) return std::nullopt;

    std::string label;
    char separator = ' ';
    // Only gpt and glm are upper-cased and joined to a leading version with a dash. For example,
    // "gpt-4-1-mini" becomes "GPT-4.1 mini", while "llama-3-3-70b-instruct" becomes "Llama 3.3 70B
    // Instruct".
    if (family == "gpt" || family == "glm") {
        label = upper(family);
        separator = '-';
    } else if (family == "deepseek") {
        label = "DeepSeek";
    } else {
        label = capitalised(family);
    }
    // The family's own digits join it directly, as in "Qwen2.5".
    label += version;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Item& item = (*items)[i];
        label += i == 0 && item.version ? separator : ' ';
        label += item.text;
    }
    return label;
}

// Looks up a label in three steps. A blank id has no label. A curated databricks_v2 record whose
// raw id matches case-insensitively wins. Otherwise the id's family key must match the key of
// exactly one record, and failing that the grammar is used.
std::optional<std::string> databricks_registry_label_in(const Manifest& m, std::string_view model_id) {
    if (platform::unicode::trim(model_id).empty()) return std::nullopt;
    for (const ExactRecord& record : m.exact_records) {
        if (record.provider == kDatabricksV2 && detail::ascii_iequals(record.raw_model_id, model_id))
            return record.registry_label;
    }
    const std::string lowered = detail::ascii_lower(model_id);
    const std::size_t cut = detail::family_token_offset(lowered, m.label_family_tokens, false);
    // An offset of 0 goes straight to the grammar.
    if (cut == 0) return parse_databricks_label(model_id, m.label_family_tokens);

    // A family key that several curated records share names none of them.
    const std::string_view family_key = std::string_view(lowered).substr(cut);
    const ExactRecord* match = nullptr;
    for (const ExactRecord& record : m.exact_records) {
        if (record.provider != kDatabricksV2) continue;
        const std::string_view raw = record.raw_model_id;
        // The record's key is a tail of its id: ids that do not end in the key are passed over
        // before the costlier search for the family token.
        if (raw.size() < family_key.size() || !detail::folded_equals(raw.substr(raw.size() - family_key.size()), family_key))
            continue;
        const std::string_view record_key = raw.substr(detail::family_token_offset(raw, m.label_family_tokens, true));
        if (!detail::folded_equals(record_key, family_key)) continue;
        // A second matching record means the key is ambiguous, and the result is no label at all,
        // without falling back to the grammar.
        if (match) return std::nullopt;
        match = &record;
    }
    if (match) return match->registry_label;
    return parse_databricks_label(model_id, m.label_family_tokens);
}

// Uses the global model manifest.
std::optional<std::string> databricks_registry_label(std::string_view model_id) {
    return databricks_registry_label_in(model_manifest(), model_id);
}

}  // namespace zorv::agent
