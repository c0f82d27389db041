// Readers of an inbound event's edit target and thread position.
#include <zorv/acp/pool/queue_records.hpp>

#include <zorv/core/verify.hpp>

#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace nostr = platform::nostr;

namespace {

// Event kind treated as an edit; only events of this kind are searched for an edit target.
constexpr std::uint16_t kKindEdit = 40003;

// Every "p" tag value in order, duplicates kept; tags shorter than two entries are skipped.
std::vector<std::string> mentions_of(const nostr::Event& event) {
    std::vector<std::string> out;
    for (const auto& tag : event.tags)
        if (tag.size() >= 2 && tag[0] == "p") out.push_back(tag[1]);
    return out;
}

// Joins each entry's event id as hex, separated by commas with no spaces: two entries give
// "<id1>,<id2>", and an empty container gives an empty string. Works for any container whose
// elements carry event.id.
template <class Entries>
std::string join_ids(const Entries& entries) {
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : ",") + e.event.id.to_hex();
    return out;
}

}  // namespace

// Both overloads share join_ids, so batch entries and queued events render their ids the same way.
std::string joined_event_ids(const std::vector<BatchEntry>& entries) { return join_ids(entries); }
std::string joined_event_ids(const std::vector<QueuedEvent>& events) { return join_ids(events); }

std::string_view to_string(ControlSignalKind kind) {
    switch (kind) {
    case ControlSignalKind::Cancel: return "Cancel";
    case ControlSignalKind::Interrupt: return "Interrupt";
    case ControlSignalKind::Steer: return "Steer";
    case ControlSignalKind::Rotate: return "Rotate";
    case ControlSignalKind::SwitchModel: return "SwitchModel";
    }
    // Reached only for a value outside the listed enumerators, which then prints as "Cancel".
    return "Cancel";
}

// First "e" tag that parses as an event id wins; unparseable ones are skipped, and non-edit kinds
// return none at once.
std::optional<std::string> edit_target_id(const nostr::Event& event) {
    if (event.kind != kKindEdit) return std::nullopt;
    for (const auto& tag : event.tags) {
        if (tag.size() < 2 || tag[0] != "e") continue;
        if (auto id = nostr::EventId::from_hex(tag[1])) return id->to_hex();
    }
    return std::nullopt;
}

ThreadRef event_thread_ref(const nostr::Event& event) {
    ThreadRef ref;
    ref.mentions = mentions_of(event);
    if (auto position = core::thread_position(core::nip10_thread_markers(event))) {
        // Markers keep the letter case of the tag; positions are compared as lower-case hex.
        ref.root = platform::unicode::ascii_lower(position->root);
        ref.parent = platform::unicode::ascii_lower(position->parent);
    }
    return ref;
}

// Edits inherit the original message's thread reference; an edit whose original is unknown gets
// only its own mentions and no root or parent.
ThreadRef resolve_thread_ref(const nostr::Event& event, const std::optional<EditOriginal>& original) {
    if (!edit_target_id(event)) return event_thread_ref(event);
    if (original) return original->thread_ref;
    ThreadRef ref;
    ref.mentions = mentions_of(event);
    return ref;
}

namespace {

// Null when the event is not an object, has no "tags" member, or that member is not an array.
const platform::json::array* tags_of(const platform::json::value& event) {
    const auto* o = event.if_object();
    const auto* tags = o ? o->if_contains("tags") : nullptr;
    return tags ? tags->if_array() : nullptr;
}

// A tag array of at least two elements whose first two are strings: its name and value.
std::optional<std::pair<std::string_view, std::string_view>> named_value(const platform::json::value& tag) {
    const auto* a = tag.if_array();
    if (!a || a->size() < 2) return std::nullopt;
    const auto* name = (*a)[0].if_string();
    const auto* value = (*a)[1].if_string();
    if (!name || !value) return std::nullopt;
    return std::pair<std::string_view, std::string_view>{*name, *value};
}

}  // namespace

// Value of the first tag with this name, matched case-sensitively; tags that are not arrays
// starting with two strings are skipped. The returned view points into event, so event must
// outlive it.
std::optional<std::string_view> json_tag_value(const platform::json::value& event, std::string_view name) {
    const auto* tags = tags_of(event);
    if (!tags) return std::nullopt;
    for (const auto& tag : *tags)
        if (auto nv = named_value(tag); nv && nv->first == name) return nv->second;
    return std::nullopt;
}

// True only when some tag starts exactly with "zorv-visibility", "unlisted" (case-sensitive); a
// missing or malformed tags array counts as not unlisted.
bool is_unlisted_channel(const platform::json::value& event) {
    const auto* tags = tags_of(event);
    if (!tags) return false;
    for (const auto& tag : *tags)
        if (auto nv = named_value(tag); nv && nv->first == "zorv-visibility" && nv->second == "unlisted") return true;
    return false;
}

}  // namespace zorv::acp
