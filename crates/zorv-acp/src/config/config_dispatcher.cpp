/*
 * Parses the JSON given to --dispatcher-config into a map from channel UUID to per-channel sets of
 * allowed human and AI public keys, and looks policies up by channel. Parsing runs in two passes.
 * The first pass checks the JSON shape and collects the raw strings for each channel. The second
 * pass validates each channel id as a UUID and each key as 64 hex characters. Map keys are the
 * UUID's to_string form, and dispatcher_policy_for reparses its input the same way, so any
 * spellings that Uuid::parse accepts for one UUID find the same entry.
 */
#include <zorv/acp/config/config_dispatcher.hpp>

#include <zorv/platform/unicode.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

// Returns the trimmed key in lowercase, or nullopt unless it has exactly 64 characters that are
// all 0-9 or a-f after lowercasing.
std::optional<std::string> normalized_key(std::string_view item) {
    std::string k(uni::trim(item));
    if (k.size() != 64) return std::nullopt;
    for (auto& c : k) {
        // Lowercasing happens before the hex test, so uppercase A-F pass while G-Z still fail.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return k;
}

// Holds one channel's unvalidated strings between the shape pass and the validation pass.
struct RawPolicy {
    std::vector<std::string> humans;
    std::vector<std::string> ais;
};

// A missing key yields an empty list, so a policy may omit `humans` or `ais`. A non-array, or any
// non-string element, fails the whole parse with the key named in the message.
std::expected<std::vector<std::string>, std::string> string_array(const boost::json::object& o, std::string_view key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end()) return out;
    if (!it->value().is_array()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected an array of strings");
    for (const auto& item : it->value().get_array()) {
        if (!item.is_string()) return std::unexpected("invalid type in `" + std::string(key) + "`: expected a string");
        out.emplace_back(item.get_string());
    }
    return out;
}

}  // namespace

std::expected<DispatcherPolicyMap, std::string> parse_dispatcher_config(std::string_view text) {
    // Boost.JSON keeps the last of duplicate names, which is what this format asks for.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return std::unexpected("invalid --dispatcher-config JSON: " + ec.message());
    if (!v.is_object()) return std::unexpected(std::string("invalid --dispatcher-config JSON: expected an object of channel policies"));

    // Because shape is checked for every channel first, a structural error anywhere is reported
    // before any UUID or pubkey error.
    std::vector<std::pair<std::string, RawPolicy>> raw;
    for (const auto& [key, value] : v.get_object()) {
        if (!value.is_object())
            return std::unexpected("invalid --dispatcher-config JSON: the policy of '" + std::string(key) +
                                   "' is not an object");
        RawPolicy p;
        auto humans = string_array(value.get_object(), "humans");
        if (!humans) return std::unexpected("invalid --dispatcher-config JSON: " + humans.error());
        auto ais = string_array(value.get_object(), "ais");
        if (!ais) return std::unexpected("invalid --dispatcher-config JSON: " + ais.error());
        p.humans = std::move(*humans);
        p.ais = std::move(*ais);
        raw.emplace_back(std::string(key), std::move(p));
    }

    DispatcherPolicyMap map;
    for (auto& [key, p] : raw) {
        // The id is trimmed before parsing. Two ids that produce the same canonical UUID share one
        // map slot, and the later one overwrites the earlier.
        auto uuid = platform::Uuid::parse(uni::trim(key));
        if (!uuid) return std::unexpected("invalid channel id in --dispatcher-config: '" + key + "' (must be a UUID)");
        auto humans = parse_policy_keys(p.humans, "humans");
        if (!humans) return std::unexpected(humans.error());
        auto ais = parse_policy_keys(p.ais, "ais");
        if (!ais) return std::unexpected(ais.error());
        // Policies are stored as shared const objects, so a lookup returns a pointer and does not
        // copy the key sets.
        map[uuid->to_string()] =
            std::make_shared<const DispatcherChannelPolicy>(DispatcherChannelPolicy{std::move(*humans), std::move(*ais)});
    }
    return map;
}

std::expected<std::set<std::string>, std::string> parse_policy_keys(const std::vector<std::string>& items,
                                                                    std::string_view field) {
    // Keys are compared after normalization, so the uppercase and lowercase forms of one key
    // collapse into one entry; an empty list gives an empty set.
    std::set<std::string> out;
    for (const auto& item : items) {
        auto k = normalized_key(item);
        if (!k)
            return std::unexpected("invalid pubkey in --dispatcher-config " + std::string(field) + ": '" + item +
                                   "' (must be exactly 64 hex characters)");
        out.insert(std::move(*k));
    }
    return out;
}

std::shared_ptr<const DispatcherChannelPolicy> dispatcher_policy_for(const DispatcherPolicyMap& map,
                                                                     std::string_view channel_uuid) {
    // An empty map, an unparseable id and an unknown channel all yield nullptr, so callers cannot
    // tell these cases apart.
    if (map.empty()) return nullptr;
    auto uuid = platform::Uuid::parse(channel_uuid);
    if (!uuid) return nullptr;
    auto it = map.find(uuid->to_string());
    return it == map.end() ? nullptr : it->second;
}

// Uses the same normalization and duplicate collapsing as parse_policy_keys, but the error message
// names --respond-to-allowlist instead of a config field.
std::expected<std::set<std::string>, std::string> parse_respond_to_allowlist(const std::vector<std::string>& items) {
    std::set<std::string> out;
    for (const auto& item : items) {
        auto k = normalized_key(item);
        if (!k)
            return std::unexpected("invalid pubkey in --respond-to-allowlist: '" + item +
                                   "' (must be exactly 64 hex characters)");
        out.insert(std::move(*k));
    }
    return out;
}

}  // namespace zorv::acp
