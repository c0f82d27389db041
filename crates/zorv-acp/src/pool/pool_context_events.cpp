// Turn context records from relay replies.
#include <zorv/acp/pool/pool_context_events.hpp>

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

namespace zorv::acp {

namespace json = platform::json;

namespace {

// Proleptic Gregorian calendar in 64-bit arithmetic (days since 1970-01-01).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Counts days from 1970-01-01 using years that start in March, so the leap day falls at the end of
// a year. For example, 1970-01-01 gives 0 and 2000-03-01 gives 11017.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February are counted in the previous March-based year.
    y -= m <= 2;
    // This is floor division for negative years, so every 400-year era starts at a multiple of 400
    // and the same tables hold before year 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::int64_t>(y - era * 400);
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// This is the inverse of days_from_civil: day 0 gives 1970-01-01, and day -1 gives 1969-12-31.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, so the calendar year gains one
    // for them.
    return {yoe + era * 400 + (month <= 2), month, day};
}

// Dates are written for years -262144 to 262143; other instants show their number.
const std::int64_t kFirstDay = days_from_civil(-262144, 1, 1);
// Both limits come from the same formula the formatter uses, so any day inside them converts back
// to a valid date.
const std::int64_t kLastDay = days_from_civil(262143, 12, 31);

// This rounds toward negative infinity, unlike /, so one second before the epoch lands on day -1
// (1969-12-31) rather than day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Formats Unix seconds as a UTC timestamp; for example, 86399 gives 1970-01-01T23:59:59+00:00, and
// -1 gives 1969-12-31T23:59:59+00:00.
std::string date_time_text(std::int64_t seconds) {
    const std::int64_t day = floor_div(seconds, 86400);
    if (day < kFirstDay || day > kLastDay) return std::to_string(seconds);
    // Because day was floored, of_day is always in 0..86399, even for negative seconds.
    const std::int64_t of_day = seconds - day * 86400;
    const auto date = civil_from_days(day);
    // Years beyond four digits take a sign, as ISO 8601's expanded years do.
    char year[32];
    // The sign plus four padded digits gives, for example, +10000 for year 10000 and -0001 for
    // year -1.
    if (date.year >= 0 && date.year <= 9999) std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
    else std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(date.year));
    char rest[64];
    std::snprintf(rest, sizeof rest, "-%02u-%02uT%02lld:%02lld:%02lld+00:00", date.month, date.day,
                  static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                  static_cast<long long>(of_day % 60));
    return std::string(year) + rest;
}

const json::value* member(const json::value& value, std::string_view name) {
    const auto* object = value.if_object();
    return object ? object->if_contains(name) : nullptr;
}

const json::string* string_member(const json::value& value, std::string_view name) {
    const auto* v = member(value, name);
    return v ? v->if_string() : nullptr;
}

// The time an element sorts by: its non-negative integer `created_at`, else 0 (oldest).
std::uint64_t sort_key(const json::value& value) {
    const auto* at = member(value, "created_at");
    if (!at) return 0;
    // A negative created_at sorts as 0, the same as a missing or non-integer one.
    if (const auto* i = at->if_int64()) return *i >= 0 ? static_cast<std::uint64_t>(*i) : 0;
    if (const auto* u = at->if_uint64()) return *u;
    return 0;
}

template <class T>
void sort_oldest_first(std::vector<T>& items) {
    // The sort is stable, so elements with equal keys keep their order from the reply; the
    // newest-first variant relies on this too.
    std::ranges::stable_sort(items, [](const T& a, const T& b) { return a.key < b.key; });
}
template <class T>
void sort_newest_first(std::vector<T>& items) {
    std::ranges::stable_sort(items, [](const T& a, const T& b) { return a.key > b.key; });
}

// A history record paired with the key it is sorted by.
struct Keyed {
    std::uint64_t key = 0;
    ContextEvent record;
};

// A thread reply during selection: own marks the bot's own key, and known marks an id the caller
// already holds.
struct Entry {
    std::string id;
    std::uint64_t key = 0;
    bool own = false;
    bool known = false;
    ContextEvent record;
};

// Keeps every known entry and the newest `max_events` new ones; gives whether the window was cut.
bool choose_entries(std::vector<Entry>& entries, std::uint32_t max_events, bool keep_known, std::uint32_t window) {
    // The cut is reported when the reply exceeds window or more than max_events entries are new.
    // For example, window 50, max_events 10, and 30 entries of which 12 are new gives true.
    const std::size_t n = entries.size();
    const auto fresh = static_cast<std::size_t>(std::ranges::count_if(entries, [](const Entry& e) { return !e.known; }));
    const bool over = n > window || fresh > max_events;
    // With keep_known, known entries are never dropped and only new ones are capped, so the result
    // can hold more than max_events entries.
    if (keep_known) {
        sort_newest_first(entries);
        std::vector<Entry> kept;
        std::size_t new_kept = 0;
        for (auto& e : entries) {
            if (e.known) kept.push_back(std::move(e));
            else if (new_kept < max_events) {
                kept.push_back(std::move(e));
                ++new_kept;
            }
        }
        entries = std::move(kept);
        return over;
    }
    // Without keep_known and within both limits, the entries are left unsorted and uncut; the
    // caller sorts them afterwards.
    if (!over) return false;
    sort_newest_first(entries);
    // Without keep_known, the cap counts known entries too, so older known ones can be cut.
    if (entries.size() > max_events) entries.resize(max_events);
    return true;
}

// The bot's latest message takes the place of the oldest new one kept, unless it is kept already.
void keep_last_own_word(std::vector<Entry>& kept, const std::optional<Entry>& last_own) {
    // A known message is always kept, and when the bot has no message there is nothing to restore.
    if (!last_own || last_own->known) return;
    if (std::ranges::any_of(kept, [&](const Entry& e) { return e.id == last_own->id; })) return;
    sort_oldest_first(kept);
    // Sorting oldest first makes the first non-known entry the oldest new one; if every kept entry
    // is known, the bot's message is not added.
    auto oldest_new = std::ranges::find_if(kept, [](const Entry& e) { return !e.known; });
    if (oldest_new != kept.end()) *oldest_new = *last_own;
}

// A key as the profile lookup takes it: trimmed, lower-cased, exactly 64 hex digits.
std::optional<std::string> profile_key(std::string_view text) {
    // For example, " ABcd…" with 64 hex digits becomes the lower-case form, while 63 digits or any
    // non-hex character gives nothing.
    auto key = platform::unicode::ascii_lower(platform::unicode::trim(text));
    if (key.size() != 64 || !std::ranges::all_of(key, [](char c) { return platform::hex_digit_value(c) >= 0; }))
        return std::nullopt;
    return key;
}

}  // namespace

// Strings pass through unchanged and integers become UTC timestamps; unsigned values above the
// int64 range, other types, and a missing value give "unknown".
std::string context_time_text(const json::value* created_at) {
    if (!created_at) return "unknown";
    if (const auto* s = created_at->if_string()) return std::string(*s);
    if (const auto* i = created_at->if_int64()) return date_time_text(*i);
    if (const auto* u = created_at->if_uint64();
        u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return date_time_text(static_cast<std::int64_t>(*u));
    return "unknown";
}

std::optional<ContextEvent> context_event_from_json(const json::value& value) {
    const auto* content = string_member(value, "content");
    // An element without a string content is not a record; a missing id becomes empty, and a
    // missing pubkey becomes "unknown".
    if (!content) return std::nullopt;
    const auto* id = string_member(value, "id");
    const auto* pubkey = string_member(value, "pubkey");
    return ContextEvent{id ? std::string(*id) : std::string(), pubkey ? std::string(*pubkey) : std::string("unknown"),
                        context_time_text(member(value, "created_at")), std::string(*content)};
}

std::optional<ContextEvents> parse_sorted_events(const json::value& reply, std::uint32_t limit) {
    const auto* elements = reply.if_array();
    if (!elements) return std::nullopt;
    std::vector<Keyed> keyed;
    for (const auto& element : *elements)
        if (auto record = context_event_from_json(element)) keyed.push_back({sort_key(element), std::move(*record)});
    // A reply with no usable records gives no history at all, rather than an empty list.
    if (keyed.empty()) return std::nullopt;
    sort_oldest_first(keyed);
    ContextEvents out;
    out.kind = ContextKind::History;
    // Receiving limit or more records is taken as a cut-off reply, and total then counts one
    // extra; for example, limit 20 with 20 records gives truncated with total 21.
    out.truncated = keyed.size() >= limit;
    out.total = keyed.size() + (out.truncated ? 1 : 0);
    out.events.reserve(keyed.size());
    for (auto& k : keyed) out.events.push_back(std::move(k.record));
    return out;
}

ParsedContextEvents parse_context_events(const json::value& reply, std::string_view root_id, std::uint32_t max_events,
                                         const platform::nostr::PublicKey& own_key, bool keep_known,
                                         std::uint32_t window, const IdSet& known_ids) {
    ParsedContextEvents out;
    const auto* elements = reply.if_array();
    if (!elements) return out;
    const auto own_hex = own_key.to_hex();

    std::optional<ContextEvent> root;
    std::unordered_set<std::string> seen;
    std::vector<Entry> entries;
    for (const auto& element : *elements) {
        auto record = context_event_from_json(element);
        if (!record) continue;
        const auto* id_text = string_member(element, "id");
        std::string id = id_text ? std::string(*id_text) : std::string();
        // The root is pulled out wherever it appears and never counts against max_events or the
        // window; a later copy of the root replaces an earlier one.
        if (!root_id.empty() && id == root_id) {
            root = std::move(*record);
            continue;
        }
        // Only the first record for each id stays; records without an id all share the empty id,
        // so at most one of them is kept.
        if (!seen.insert(id).second) continue;
        const bool own = platform::unicode::ascii_iequals(record->pubkey, own_hex);
        const bool known = !known_ids.empty() && known_ids.contains(id);
        entries.push_back(Entry{std::move(id), sort_key(element), own, known, std::move(*record)});
    }

    std::optional<Entry> last_own;
    for (const auto& e : entries)
        if (e.own && (!last_own || e.key >= last_own->key)) last_own = e;

    const std::size_t n = entries.size();
    // n is taken before selection, so total and over_window describe the whole deduplicated reply,
    // not just the kept part.
    const bool truncated = choose_entries(entries, max_events, keep_known, window);
    keep_last_own_word(entries, last_own);
    sort_oldest_first(entries);

    out.over_window = n > window;
    // With nothing to show, context stays empty, but over_window is still set.
    if (!root && entries.empty()) return out;
    ContextEvents context;
    context.kind = root_id.empty() ? ContextKind::History : ContextKind::Thread;
    context.root_included = root.has_value();
    context.truncated = truncated;
    // total counts every deduplicated non-root entry plus the root, including those that were cut.
    context.total = n + (root ? 1 : 0);
    if (root) context.events.push_back(std::move(*root));
    for (auto& e : entries) context.events.push_back(std::move(e.record));
    out.context = std::move(context);
    return out;
}

// Drops events already delivered or already in the current batch, while events without an id
// always stay. A drop caused by delivery marks the context truncated; a drop caused only by batch
// membership does not.
std::optional<ContextEvents> filter_known_entries(std::optional<ContextEvents> context, const IdSet& delivered_ids,
                                                  const IdSet& batch_ids) {
    if (!context) return std::nullopt;
    bool hit = false;
    std::vector<ContextEvent> kept;
    for (auto& event : context->events) {
        const bool delivered = !event.id.empty() && delivered_ids.contains(event.id);
        hit = hit || delivered;
        if (event.id.empty() || (!delivered && !batch_ids.contains(event.id))) kept.push_back(std::move(event));
    }
    // If every event was filtered out, the result is no context instead of an empty one.
    if (kept.empty()) return std::nullopt;
    context->events = std::move(kept);
    context->truncated = context->truncated || hit;
    return context;
}

// Batch authors are added as their hex keys, while mentions and context pubkeys are added only if
// they form a valid 64-digit hex key, lower-cased. The set removes duplicates and returns the keys
// in sorted order.
std::vector<std::string> collect_profile_pubkeys(const std::vector<BatchEntry>& batch_events,
                                                 const std::optional<ContextEvents>& context) {
    std::set<std::string> keys;
    for (const auto& entry : batch_events) {
        keys.insert(entry.event.pubkey.to_hex());
        for (const auto& mention : event_thread_ref(entry.event).mentions)
            if (auto key = profile_key(mention)) keys.insert(std::move(*key));
    }
    if (context)
        for (const auto& event : context->events)
            if (auto key = profile_key(event.pubkey)) keys.insert(std::move(*key));
    return {keys.begin(), keys.end()};
}

std::optional<std::map<std::string, ProfileName>> parse_profile_names(const json::value& reply) {
    const auto* elements = reply.if_array();
    if (!elements) return std::nullopt;
    // Duplicate keys inside profile content are accepted, and the last value wins instead of the
    // element being skipped.
    json::ReadOptions lenient;
    lenient.duplicates_last_wins = true;
    std::map<std::string, ProfileName> names;
    for (const auto& element : *elements) {
        const auto* pubkey = string_member(element, "pubkey");
        const auto* content = string_member(element, "content");
        if (!pubkey || !content) continue;
        auto parsed = json::parse(*content, lenient);
        if (!parsed) continue;
        ProfileName profile;
        // A display_name that is present but not a string leaves the name empty, with no fallback
        // to name.
        if (const auto* display = member(*parsed, "display_name")) {
            if (const auto* s = display->if_string()) profile.name = std::string(*s);
        } else if (const auto* name = string_member(*parsed, "name")) {
            profile.name = std::string(*name);
        }
        if (const auto* nip05 = string_member(*parsed, "nip05")) profile.nip05 = std::string(*nip05);
        if (const auto* tags = member(element, "tags"); tags && tags->is_array()) {
            // attested is true when any tag is an array of exactly four items whose first item is
            // the string "auth".
            profile.attested = std::ranges::any_of(tags->get_array(), [](const json::value& tag) {
                const auto* parts = tag.if_array();
                if (!parts || parts->size() != 4) return false;
                const auto* first = (*parts)[0].if_string();
                return first && *first == "auth";
            });
        }
        // Keys are lower-cased, so profiles differing only in case merge, and a later profile for
        // the same key replaces the earlier one.
        names.insert_or_assign(platform::unicode::ascii_lower(*pubkey), std::move(profile));
    }
    // A reply with no usable profile gives nullopt rather than an empty map.
    if (names.empty()) return std::nullopt;
    return names;
}

}  // namespace zorv::acp
