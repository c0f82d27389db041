/*
 * Sizes, trims and batches observer records before they are published. Records enter through
 * enqueue_for_publish. Message-chunk records with equal keys merge their text in `pending`, and
 * any other record first flushes `pending` to `ready`, so the order is kept. Every record moved
 * into `ready` is first fitted under the frame limit by eliding long strings. keep_budget drops
 * the oldest records when the byte budget is passed. next_publish_batch flushes `pending`, then
 * packs `ready` records of the first record's channel into one envelope that stays within the
 * frame limit.
 */
#include <zorv/acp/acp_client/observer_queue.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>
#include <cassert>

namespace zorv::acp {

namespace json = platform::json;

namespace {

constexpr std::string_view kObserverQueueTarget = "zorv_acp";

// Writes the JSON string, or the bare literal null when the text is absent.
void write_optional_text(const std::optional<std::string>& text, std::string& out) {
    if (text) json::write_string(*text, out);
    else out += "null";
}

// The envelope's own members, with an empty events array: its length plus the carried records'
// lengths and their commas is the length of the whole envelope.
std::size_t envelope_overhead(const ObserverEvent& last) {
    // Every member but the payload, which is not copied: measuring stays linear in the records.
    ObserverEvent shell;
    shell.seq = last.seq;
    shell.timestamp = last.timestamp;
    shell.agent_index = last.agent_index;
    shell.channel_id = last.channel_id;
    shell.session_id = last.session_id;
    shell.turn_id = last.turn_id;
    shell.started_at = last.started_at;
    // The shell copies the last record's members and the kind "batch", the same values
    // build_batch_envelope gives the envelope, so the measured length matches what is sent.
    shell.kind = "batch";
    json::object payload;
    payload["events"] = json::array();
    shell.payload = std::move(payload);
    return serialized_event_len(shell);
}

// A UTF-8 continuation byte has its top two bits set to 10, so a byte is a boundary unless masking
// with 0xC0 gives 0x80; for example 0xA9 is not one. Index 0 and any index at or past the end
// always count as boundaries.
bool is_boundary(std::string_view s, std::size_t i) {
    return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string elision_marker(std::size_t removed) { return "\u2026[elided " + std::to_string(removed) + " bytes]\u2026"; }

// The elided form of `s`, or none when eliding would not make it shorter.
std::optional<std::string> elided(std::string_view s) {
    // For a string of length L and end size E, head starts at min(L, E) and steps back, and tail
    // starts at L - E and steps forward, so both cuts fall between whole characters.
    const auto len = s.size();
    std::size_t head = std::min(len, kObserverElisionEnds);
    while (!is_boundary(s, head)) --head;
    std::size_t tail = len <= kObserverElisionEnds ? 0 : len - kObserverElisionEnds;
    while (!is_boundary(s, tail)) ++tail;
    // A string of 2E bytes or fewer leaves nothing between the two ends.
    if (head >= tail) return std::nullopt;
    auto marker = elision_marker(tail - head);
    // When the removed bytes are fewer than the marker's own length, eliding would lengthen the
    // text, so the string is left as it is.
    if (head + marker.size() + (len - tail) >= len) return std::nullopt;
    std::string out;
    out.reserve(head + marker.size() + (len - tail));
    out.append(s.substr(0, head));
    out += marker;
    out.append(s.substr(tail));
    return out;
}

// Measures the quoted and escaped form, since that is what a changed string adds to or takes from
// the serialized record, not its raw size.
std::size_t escaped_len(std::string_view s) {
    std::string out;
    json::write_string(s, out);
    return out.size();
}

// Every string value of the payload that is long enough to elide, depth first.
void collect_long_strings(json::value& v, std::vector<json::string*>& out) {
    switch (v.kind()) {
    case json::kind::string:
        // Only strings longer than both ends together can lose bytes. The stored pointers stay
        // valid while only string contents are changed.
        if (v.get_string().size() > 2 * kObserverElisionEnds) out.push_back(&v.get_string());
        break;
    case json::kind::array:
        for (auto& e : v.get_array()) collect_long_strings(e, out);
        break;
    case json::kind::object:
        for (auto& m : v.get_object()) collect_long_strings(m.value(), out);
        break;
    default:
        break;
    }
}

struct ChunkView {
    ObserverChunkKey key;
    std::string text;
};

// Accepts only a payload with params.update whose sessionUpdate is one of the three chunk kinds
// and whose content.text is a string. The key joins agent, update kind, the optional messageId,
// channel, session and turn, so chunks merge only within one message of one turn.
std::optional<ChunkView> as_chunk(const ObserverEvent& event) {
    const auto* payload = event.payload.if_object();
    const auto* params = payload ? payload->if_contains("params") : nullptr;
    const auto* update = params && params->is_object() ? params->get_object().if_contains("update") : nullptr;
    if (!update || !update->is_object()) return std::nullopt;
    const auto& u = update->get_object();
    const auto* kind = u.if_contains("sessionUpdate");
    if (!kind || !kind->is_string()) return std::nullopt;
    const std::string_view k = kind->get_string();
    if (k != "user_message_chunk" && k != "agent_message_chunk" && k != "agent_thought_chunk") return std::nullopt;
    const auto* content = u.if_contains("content");
    const auto* text = content && content->is_object() ? content->get_object().if_contains("text") : nullptr;
    if (!text || !text->is_string()) return std::nullopt;
    ChunkView view;
    view.key.agent_index = event.agent_index;
    view.key.update_kind = std::string(k);
    if (const auto* id = u.if_contains("messageId"); id && id->is_string()) view.key.message_id = std::string(id->get_string());
    view.key.channel_id = event.channel_id;
    view.key.session_id = event.session_id;
    view.key.turn_id = event.turn_id;
    view.text = std::string(text->get_string());
    return view;
}

void apply_coalesced_text(json::value& payload, std::string text) {
    // Every pending item came through as_chunk, so the /params/update path is present.
    auto* content = payload.at_pointer("/params/update").as_object().if_contains("content");
    if (content && content->is_object()) content->get_object()["text"] = std::move(text);
}

void push_ready(ObserverPublishQueue& q, ObserverEvent event, std::uint64_t chunks) {
    // Fitting happens before measuring, so ready_bytes counts each record's length after elision.
    fit_observer_event(event);
    const auto size = serialized_event_len(event);
    q.ready_bytes += size;
    q.ready.push_back({size, chunks, std::move(event)});
}

void flush_pending(ObserverPublishQueue& q) {
    // `pending` is moved out and cleared before pushing, and the items are pushed in their stored
    // order.
    auto pending = std::move(q.pending);
    q.pending.clear();
    q.pending_bytes = 0;
    for (auto& item : pending) {
        apply_coalesced_text(item.event.payload, std::move(item.text));
        push_ready(q, std::move(item.event), item.chunks);
    }
}

// Every ready record is older than every pending one, so ready records are dropped first. The loop
// stops at one remaining record, which keeps a lone record even when it is over budget. `dropped`
// counts chunks, so a merged record of 5 chunks adds 5.
void keep_budget(ObserverPublishQueue& q) {
    std::uint64_t dropped = 0;
    while (q.pending_bytes + q.ready_bytes > kObserverQueueBudget && q.pending.size() + q.ready.size() >= 2) {
        if (!q.ready.empty()) {
            q.ready_bytes -= q.ready.front().size;
            dropped += q.ready.front().chunks;
            q.ready.pop_front();
        } else {
            q.pending_bytes -= q.pending.front().bytes;
            dropped += q.pending.front().chunks;
            q.pending.erase(q.pending.begin());
        }
    }
    if (dropped == 0) return;
    q.total_dropped += dropped;
    ZORV_WARN(kObserverQueueTarget, "observer publish queue over byte budget; dropped oldest events", {"dropped", dropped},
              {"total_dropped", q.total_dropped}, {"pending_bytes", q.pending_bytes + q.ready_bytes});
}

}  // namespace

// Writes the members in a fixed order. An absent startedAt is left out, while the other optional
// members are written as null.
std::string observer_event_text(const ObserverEvent& e) {
    std::string out;
    out += "{\"seq\":";
    out += std::to_string(e.seq);
    out += ",\"timestamp\":";
    json::write_string(e.timestamp, out);
    out += ",\"kind\":";
    json::write_string(e.kind, out);
    out += ",\"agentIndex\":";
    out += e.agent_index ? std::to_string(*e.agent_index) : "null";
    out += ",\"channelId\":";
    write_optional_text(e.channel_id, out);
    out += ",\"sessionId\":";
    write_optional_text(e.session_id, out);
    out += ",\"turnId\":";
    write_optional_text(e.turn_id, out);
    if (e.started_at) {
        out += ",\"startedAt\":";
        json::write_string(*e.started_at, out);
    }
    out += ",\"payload\":";
    json::write_compact(e.payload, out);
    out += '}';
    return out;
}

// The tree form of a record, used for each record carried in a batch. It holds the same members as
// observer_event_text, with the keys inserted in ascending order.
json::value observer_event_value(const ObserverEvent& e) {
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::value(*t) : json::value(nullptr); };
    json::object o;
    o["agentIndex"] = e.agent_index ? json::value(*e.agent_index) : json::value(nullptr);
    o["channelId"] = text_or_null(e.channel_id);
    o["kind"] = e.kind;
    o["payload"] = e.payload;
    o["seq"] = e.seq;
    o["sessionId"] = text_or_null(e.session_id);
    if (e.started_at) o["startedAt"] = *e.started_at;
    o["timestamp"] = e.timestamp;
    o["turnId"] = text_or_null(e.turn_id);
    return o;
}

// Serializes the whole record to measure it, so each call costs a full write of the payload.
std::size_t serialized_event_len(const ObserverEvent& event) { return observer_event_text(event).size(); }

// A record that already fits is left untouched. Otherwise the longest strings are elided until the
// record fits. If the strings run out first, the payload is replaced by a short note with the
// compact size of the payload as it was before any elision.
void fit_observer_event(ObserverEvent& event) {
    auto length = serialized_event_len(event);
    if (length <= kObserverFrameLimit) return;
    const auto original = json::write_compact(event.payload).size();
    std::vector<json::string*> candidates;
    collect_long_strings(event.payload, candidates);
    // The longest string first, the first of equal length before the later ones. A string that
    // eliding no longer shortens leaves the heap for good, as it will not change again; one that it
    // shortened goes back with its new length. Each string is shortened a few times at most.
    using Entry = std::pair<std::size_t, std::size_t>;  // (length, position among the candidates)
    // `later` makes the heap yield the greatest length first, and among equal lengths the lowest
    // position.
    auto later = [](const Entry& a, const Entry& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; };
    std::vector<Entry> heap;
    heap.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) heap.emplace_back(candidates[i]->size(), i);
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const auto position = heap.back().second;
        heap.pop_back();
        json::string* best = candidates[position];
        auto form = elided(*best);
        if (!form) continue;
        // Only this string changes, so the record's length moves by its escaped lengths.
        const auto before = escaped_len(*best);
        const auto after = escaped_len(*form);
        *best = *form;
        // For example, a record of 5000 bytes whose string escapes to 3002 bytes before and 1202
        // after becomes 3200 bytes.
        length = length - before + after;
        if (length <= kObserverFrameLimit) return;
        heap.emplace_back(best->size(), position);
        std::push_heap(heap.begin(), heap.end(), later);
    }
    json::object fallback;
    fallback["elided"] = event.kind + " payload too large";
    fallback["originalBytes"] = original;
    event.payload = std::move(fallback);
}

// Needs at least one record. The envelope takes seq, timestamp and ids from the last record and
// carries every record in order.
ObserverEvent build_batch_envelope(const std::vector<ObserverEvent>& events) {
    assert(!events.empty() && "batch envelope needs at least 1 event");
    ObserverEvent envelope = events.back();
    envelope.kind = "batch";
    json::array carried;
    carried.reserve(events.size());
    for (const auto& e : events) carried.push_back(observer_event_value(e));
    json::object payload;
    payload["events"] = std::move(carried);
    envelope.payload = std::move(payload);
    return envelope;
}

// A chunk merges into the pending item with the same key only while the joined text stays under
// the merge limit; the item then takes the newest seq and timestamp. Items with other keys stay
// pending side by side. When a same-key item is full, all of `pending` is flushed so that the new
// chunk comes after it. Any other record flushes `pending` before it joins `ready`.
void enqueue_for_publish(ObserverPublishQueue& q, ObserverEvent event) {
    if (auto chunk = as_chunk(event)) {
        auto same = std::find_if(q.pending.begin(), q.pending.end(), [&](const auto& p) { return p.key == chunk->key; });
        if (same != q.pending.end() && same->text.size() + chunk->text.size() < kObserverMergeLimit) {
            same->text += chunk->text;
            same->bytes += chunk->text.size();
            q.pending_bytes += chunk->text.size();
            ++same->chunks;
            same->event.seq = event.seq;
            same->event.timestamp = std::move(event.timestamp);
        } else {
            if (same != q.pending.end()) flush_pending(q);
            // An item's bytes is its first record's serialized length plus its text length, and
            // each merge adds the merged text's length.
            const auto bytes = serialized_event_len(event) + chunk->text.size();
            q.pending_bytes += bytes;
            q.pending.push_back({std::move(chunk->key), std::move(event), std::move(chunk->text), bytes, 1});
        }
    } else {
        flush_pending(q);
        push_ready(q, std::move(event), 1);
    }
    keep_budget(q);
}

// The first ready record is always taken, even when it is oversize. Records that are set aside
// keep their order and stay queued. A batch of one record is returned bare, not wrapped.
std::optional<ObserverEvent> next_publish_batch(ObserverPublishQueue& q) {
    flush_pending(q);
    if (q.ready.empty()) return std::nullopt;
    const auto channel = q.ready.front().event.channel_id;
    std::vector<ObserverEvent> batch;
    std::size_t carried_bytes = 0;  // the batch's records' lengths and the commas between them
    std::deque<ObserverPublishQueue::Ready> aside;
    bool collecting = true;
    while (!q.ready.empty()) {
        auto item = std::move(q.ready.front());
        q.ready.pop_front();
        if (!collecting) {
            aside.push_back(std::move(item));
            continue;
        }
        if (item.event.channel_id != channel) {
            // When both channels are known, a record of another channel is skipped and collecting
            // goes on: for channels a, b, a both a records are batched. When either channel is
            // absent, collecting stops there.
            collecting = item.event.channel_id.has_value() && channel.has_value();
            aside.push_back(std::move(item));
            continue;
        }
        // One comma goes before each carried record after the first.
        const auto with_item = carried_bytes + (batch.empty() ? 0 : 1) + item.size;
        // The overhead is measured with this record as the last one, because the envelope takes
        // the last record's members.
        if (!batch.empty() && envelope_overhead(item.event) + with_item > kObserverFrameLimit) {
            collecting = false;
            aside.push_back(std::move(item));
            continue;
        }
        carried_bytes = with_item;
        q.ready_bytes -= item.size;
        batch.push_back(std::move(item.event));
    }
    q.ready = std::move(aside);
    if (batch.size() == 1) return std::move(batch.front());
    return build_batch_envelope(batch);
}

}  // namespace zorv::acp
