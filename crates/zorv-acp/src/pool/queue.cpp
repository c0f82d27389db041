// Readers of an inbound event's edit target and thread position.
#include <zorv/acp/pool/queue.hpp>

#include <zorv/core/verify.hpp>

#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace nostr = platform::nostr;

namespace {

// Event kind treated as an edit; edit_target_id reads "e" tags only from events of this kind.
constexpr std::uint16_t kKindEdit = 40003;

// Collects every "p" tag value in tag order, duplicates included; tags with fewer than two entries
// are skipped.
std::vector<std::string> mentions_of(const nostr::Event& event) {
    std::vector<std::string> out;
    for (const auto& tag : event.tags)
        if (tag.size() >= 2 && tag[0] == "p") out.push_back(tag[1]);
    return out;
}

}  // namespace

std::string_view to_string(ControlSignalKind kind) {
    switch (kind) {
    case ControlSignalKind::Cancel: return "Cancel";
    case ControlSignalKind::Interrupt: return "Interrupt";
    case ControlSignalKind::Steer: return "Steer";
    case ControlSignalKind::Rotate: return "Rotate";
    case ControlSignalKind::SwitchModel: return "SwitchModel";
    }
    // Reached only when kind holds a value outside the listed enumerators; such a value prints as
    // "Cancel".
    return "Cancel";
}

// Returns the first "e" tag whose value parses as an event id, re-encoded through to_hex. An "e"
// tag that does not parse is skipped rather than ending the search, and an edit with no parseable
// "e" tag yields none.
std::optional<std::string> edit_target_id(const nostr::Event& event) {
    if (event.kind != kKindEdit) return std::nullopt;
    for (const auto& tag : event.tags) {
        if (tag.size() < 2 || tag[0] != "e") continue;
        if (auto id = nostr::EventId::from_hex(tag[1])) return id->to_hex();
    }
    return std::nullopt;
}

// Mentions are always filled; root and parent keep their defaults when the event has no thread
// position.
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

// An edit takes the thread position of the message it edits and does not read its own thread tags;
// with no known original it keeps only the edit's mentions. A non-edit event is read from its own
// tags.
ThreadRef resolve_thread_ref(const nostr::Event& event, const std::optional<EditOriginal>& original) {
    if (!edit_target_id(event)) return event_thread_ref(event);
    if (original) return original->thread_ref;
    ThreadRef ref;
    ref.mentions = mentions_of(event);
    return ref;
}

// The queue stores a pointer to clock, so the clock must outlive the queue.
EventQueue new_event_queue(DedupMode dedup, platform::Clock& clock) {
    EventQueue queue;
    queue.dedup = dedup;
    queue.clock = &clock;
    return queue;
}

}  // namespace zorv::acp
