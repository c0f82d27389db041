// NIP-01 filters over the fake relay's stored events.
#include <zorv/testing/fake_relay.hpp>

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace zorv::testing {

namespace json = boost::json;
using platform::nostr::Event;

namespace {

bool any_text_matches(const json::value& list, const std::string& text) {
    if (!list.is_array()) return false;
    for (const auto& v : list.get_array())
        if (v.is_string() && v.get_string() == text) return true;
    return false;
}

std::optional<std::int64_t> integer(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

// Not a thread reply: no `e` tag marked "root" or "reply" (NIP-10).
bool is_top_level(const Event& event) {
    for (const auto& tag : event.tags)
        if (tag.size() >= 4 && tag[0] == "e" && (tag[3] == "root" || tag[3] == "reply")) return false;
    return true;
}

}  // namespace

bool filter_matches(const json::object& filter, const Event& event) {
    for (const auto& [key, value] : filter) {
        if (key == "ids") {
            if (!any_text_matches(value, event.id.to_hex())) return false;
        } else if (key == "authors") {
            if (!any_text_matches(value, event.pubkey.to_hex())) return false;
        } else if (key == "kinds") {
            if (!value.is_array()) return false;
            bool found = false;
            for (const auto& k : value.get_array())
                if (auto n = integer(k); n && *n == event.kind) found = true;
            if (!found) return false;
        } else if (key == "since") {
            if (auto n = integer(value); n && event.created_at < *n) return false;
        } else if (key == "until") {
            if (auto n = integer(value); n && event.created_at > *n) return false;
        } else if (key == "top_level") {
            if (value.is_bool() && value.get_bool() && !is_top_level(event)) return false;
        } else if (key.size() >= 2 && key[0] == '#') {
            const std::string name(key.substr(1));
            bool found = false;
            for (const auto& tag : event.tags)
                if (tag.size() >= 2 && tag[0] == name && any_text_matches(value, tag[1])) found = true;
            if (!found) return false;
        }
    }
    return true;
}

std::vector<Event> query_events(const std::vector<Event>& stored, const std::vector<json::object>& filters) {
    std::vector<const Event*> picked;
    for (const auto& filter : filters) {
        std::vector<const Event*> matches;
        for (const auto& e : stored)
            if (filter_matches(filter, e)) matches.push_back(&e);
        // Newest first for the limit, as relays apply it.
        std::stable_sort(matches.begin(), matches.end(), [](const Event* a, const Event* b) {
            if (a->created_at != b->created_at) return a->created_at > b->created_at;
            return a->id < b->id;
        });
        if (const auto* limit = filter.if_contains("limit")) {
            if (auto n = integer(*limit); n && *n >= 0 && static_cast<std::size_t>(*n) < matches.size())
                matches.resize(static_cast<std::size_t>(*n));
        }
        for (const auto* e : matches)
            if (std::find(picked.begin(), picked.end(), e) == picked.end()) picked.push_back(e);
    }
    std::stable_sort(picked.begin(), picked.end(), [](const Event* a, const Event* b) {
        if (a->created_at != b->created_at) return a->created_at < b->created_at;
        return a->id < b->id;
    });
    std::vector<Event> out;
    out.reserve(picked.size());
    for (const auto* e : picked) out.push_back(*e);
    return out;
}

std::vector<Event> query_http_events(const std::vector<Event>& stored, const std::vector<json::object>& filters) {
    auto newest_first = [](const Event* a, const Event* b) {
        if (a->created_at != b->created_at) return a->created_at > b->created_at;
        return a->id < b->id;
    };
    std::vector<const Event*> picked;
    std::unordered_set<const Event*> seen;
    for (const auto& filter : filters) {
        // The cursor: past `until`, only the events after `before_id` in page order.
        std::optional<std::int64_t> until;
        std::optional<std::string> before_id;
        if (const auto* u = filter.if_contains("until")) until = integer(*u);
        if (const auto* b = filter.if_contains("before_id"); b && b->is_string()) {
            before_id = std::string(b->get_string());
            for (auto& c : *before_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::vector<const Event*> matches;
        for (const auto& e : stored) {
            if (!filter_matches(filter, e)) continue;
            if (until && before_id && e.created_at == *until && e.id.to_hex() <= *before_id) continue;
            matches.push_back(&e);
        }
        std::stable_sort(matches.begin(), matches.end(), newest_first);
        if (const auto* limit = filter.if_contains("limit")) {
            if (auto n = integer(*limit); n && *n >= 0 && static_cast<std::size_t>(*n) < matches.size())
                matches.resize(static_cast<std::size_t>(*n));
        }
        for (const auto* e : matches)
            if (seen.insert(e).second) picked.push_back(e);
    }
    std::stable_sort(picked.begin(), picked.end(), newest_first);
    std::vector<Event> out;
    out.reserve(picked.size());
    for (const auto* e : picked) out.push_back(*e);
    return out;
}

}  // namespace zorv::testing
