// NIP-01 filters over the fake relay's stored events.
#include <zorv/testing/fake_relay.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

namespace zorv::testing {

namespace json = boost::json;
using platform::nostr::Event;

namespace {

// A list that is not an array matches nothing, so a malformed tag filter rejects every event.
// Entries that are not strings are skipped.
bool any_text_matches(const json::value& list, const std::string& text) {
    if (!list.is_array()) return false;
    for (const auto& v : list.get_array())
        if (v.is_string() && v.get_string() == text) return true;
    return false;
}

// `text` is exactly the lower-case hex of `bytes`. Compared in place: a query tests every stored
// event, and writing each id out first made the relay's queries the slowest step of a busy run.
template <std::size_t N>
bool is_hex_of(std::string_view text, const std::array<std::uint8_t, N>& bytes) {
    // Compares the two digits of each byte in place, so byte 0x3c must appear as "3c". Upper-case
    // text or a wrong length never matches.
    static constexpr char kDigits[] = "0123456789abcdef";
    if (text.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (text[2 * i] != kDigits[bytes[i] >> 4] || text[2 * i + 1] != kDigits[bytes[i] & 0xf]) return false;
    return true;
}

// Used for ids and authors: a value that is not an array makes the filter match no event.
template <std::size_t N>
bool any_hex_matches(const json::value& list, const std::array<std::uint8_t, N>& bytes) {
    if (!list.is_array()) return false;
    for (const auto& v : list.get_array())
        if (v.is_string() && is_hex_of(v.get_string(), bytes)) return true;
    return false;
}

// Reads JSON integers as int64. An unsigned value above INT64_MAX becomes INT64_MAX, and doubles,
// strings and other values give none.
std::optional<std::int64_t> integer(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

// Not a thread reply: no `e` tag marked "root" or "reply" (NIP-10).
bool is_top_level(const Event& event) {
    // An e tag needs a fourth string to carry a marker, so ["e", id] alone leaves the event top
    // level.
    for (const auto& tag : event.tags)
        if (tag.size() >= 4 && tag[0] == "e" && (tag[3] == "root" || tag[3] == "reply")) return false;
    return true;
}

using Deletion = std::pair<platform::nostr::EventId, platform::nostr::PublicKey>;
// Hashes only the first sizeof(size_t) bytes of the id; the author still takes part in equality.
struct DeletionHash {
    std::size_t operator()(const Deletion& d) const noexcept {
        // Ids are hashes already: their first bytes spread well enough.
        std::size_t h = 0;
        std::memcpy(&h, d.first.bytes.data(), sizeof h);
        return h;
    }
};
using DeletedSet = std::unordered_set<Deletion, DeletionHash>;

// NIP-09: the (id, author) pairs that a kind 5 event of that author names in its `e` tags. Only a
// lower-case id names an event, as when the tags were compared as text.
DeletedSet deleted_by_author(const std::vector<Event>& stored) {
    DeletedSet out;
    for (const auto& e : stored) {
        if (e.kind != 5) continue;
        for (const auto& tag : e.tags) {
            if (tag.size() < 2 || tag[0] != "e") continue;
            auto id = platform::nostr::EventId::from_hex(tag[1]);
            // Pairs the id with the author of the deleting event, so a kind 5 event only removes
            // events by that same author. If A's kind 5 event names B's event, B's event stays.
            if (id && is_hex_of(tag[1], id->bytes)) out.emplace(*id, e.pubkey);
        }
    }
    return out;
}

bool is_deleted(const DeletedSet& deleted, const Event& event) {
    // The empty check skips hashing each event when the store holds no deletions.
    return !deleted.empty() && deleted.contains({event.id, event.pubkey});
}

}  // namespace

bool filter_matches(const json::object& filter, const Event& event) {
    // Every key present must pass. Keys not handled here, such as limit or before_id, are ignored.
    // A since or until that is not an integer is ignored, while a kinds value that is not an array
    // rejects the event.
    for (const auto& [key, value] : filter) {
        if (key == "ids") {
            if (!any_hex_matches(value, event.id.bytes)) return false;
        } else if (key == "authors") {
            if (!any_hex_matches(value, event.pubkey.bytes)) return false;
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

// Runs each filter alone. Its matches, leaving out events deleted under NIP-09, are sorted newest
// first with ties broken by id. They are cut to the filter's limit and added to the union unless
// the same pointer is already there. The union comes back oldest first.
std::vector<Event> query_events(const std::vector<Event>& stored, const std::vector<json::object>& filters) {
    std::vector<const Event*> picked;
    const auto deleted = deleted_by_author(stored);
    for (const auto& filter : filters) {
        std::vector<const Event*> matches;
        for (const auto& e : stored)
            if (!is_deleted(deleted, e) && filter_matches(filter, e)) matches.push_back(&e);
        // Newest first for the limit, as relays apply it.
        std::stable_sort(matches.begin(), matches.end(), [](const Event* a, const Event* b) {
            if (a->created_at != b->created_at) return a->created_at > b->created_at;
            return a->id < b->id;
        });
        // A limit that is negative, not an integer, or no smaller than the match count leaves the
        // matches whole. For example, limit 2 over five matches keeps the two newest.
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

// Builds the same per-filter union as query_events, but adds a page cursor, uses a hash set for
// the duplicate check, and returns results newest first.
std::vector<Event> query_http_events(const std::vector<Event>& stored, const std::vector<json::object>& filters) {
    auto newest_first = [](const Event* a, const Event* b) {
        if (a->created_at != b->created_at) return a->created_at > b->created_at;
        return a->id < b->id;
    };
    std::vector<const Event*> picked;
    std::unordered_set<const Event*> seen;
    const auto deleted = deleted_by_author(stored);
    for (const auto& filter : filters) {
        // The cursor: past `until`, only the events after `before_id` in page order.
        std::optional<std::int64_t> until;
        std::optional<std::string> before_id;
        if (const auto* u = filter.if_contains("until")) until = integer(*u);
        if (const auto* b = filter.if_contains("before_id"); b && b->is_string()) {
            before_id = std::string(b->get_string());
            // Lower-cased before the text comparison below.
            for (auto& c : *before_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::vector<const Event*> matches;
        for (const auto& e : stored) {
            if (is_deleted(deleted, e) || !filter_matches(filter, e)) continue;
            // At the cursor's second, events whose id text sorts at or before before_id were
            // already paged. With until 100 and before_id "ab…", an event at 100 with id "aa…" is
            // skipped, one with "ac…" is kept, and all events before 100 are kept. The rule
            // applies only when both fields are present.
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
    // Unlike query_events, the HTTP answer lists the union newest first.
    std::stable_sort(picked.begin(), picked.end(), newest_first);
    std::vector<Event> out;
    out.reserve(picked.size());
    for (const auto* e : picked) out.push_back(*e);
    return out;
}

}  // namespace zorv::testing
