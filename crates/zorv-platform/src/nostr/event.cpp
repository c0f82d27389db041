#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr.hpp>

#include <charconv>
#include <chrono>

namespace zorv::platform::nostr {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escapes as independent implementations and relays do for the id: quote, backslash and the five
// short escapes; other control characters as \u00xx; everything else (DEL, non-ASCII) raw.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0f]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_hex(std::string& out, ByteView bytes) {
    out.push_back('"');
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    out.push_back('"');
}

template <class T>
void append_number(std::string& out, T value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void append_tags(std::string& out, const Tags& tags) {
    out.push_back('[');
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('[');
        for (std::size_t j = 0; j < tags[i].size(); ++j) {
            if (j > 0) out.push_back(',');
            append_json_string(out, tags[i][j]);
        }
        out.push_back(']');
    }
    out.push_back(']');
}

std::size_t size_estimate(const Tags& tags, std::string_view content) {
    std::size_t n = 110 + content.size() + 16;
    for (const auto& t : tags) {
        n += 3;
        for (const auto& s : t) n += s.size() + 3;
    }
    return n;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
        else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
        else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
        else return false;
        if (i + static_cast<std::size_t>(len) > s.size()) return false;
        for (int k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// The members a signed and an unsigned event share: "pubkey" through "content".
template <class E>
void append_body_members(std::string& out, const E& e) {
    out.append("\"pubkey\":");
    append_hex(out, e.pubkey.bytes);
    out.append(",\"created_at\":");
    append_number(out, e.created_at);
    out.append(",\"kind\":");
    append_number(out, e.kind);
    out.append(",\"tags\":");
    append_tags(out, e.tags);
    out.append(",\"content\":");
    append_json_string(out, e.content);
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

std::string canonical_serialization(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                                    const Tags& tags, std::string_view content) {
    std::string out;
    out.reserve(size_estimate(tags, content));
    out.append("[0,");
    append_hex(out, pubkey.bytes);
    out.push_back(',');
    append_number(out, created_at);
    out.push_back(',');
    append_number(out, kind);
    out.push_back(',');
    append_tags(out, tags);
    out.push_back(',');
    append_json_string(out, content);
    out.push_back(']');
    return out;
}

EventId compute_event_id(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind, const Tags& tags,
                         std::string_view content) {
    EventId id;
    id.bytes = sha256(canonical_serialization(pubkey, created_at, kind, tags, content));
    return id;
}

EventId UnsignedEvent::compute_id() const { return compute_event_id(pubkey, created_at, kind, tags, content); }

Event UnsignedEvent::with_zero_signature() const {
    return Event{compute_id(), pubkey, created_at, kind, tags, content, Signature{}};
}

bool Event::id_matches() const { return compute_event_id(pubkey, created_at, kind, tags, content) == id; }

Result<void> Event::verify() const {
    EventId computed = compute_event_id(pubkey, created_at, kind, tags, content);
    if (computed != id) return fail("invalid event id: computed " + computed.to_hex() + ", got " + id.to_hex());
    if (!is_valid_public_key(pubkey)) return fail("invalid public key");
    if (!verify_signature(pubkey, id, sig)) return fail("invalid schnorr signature");
    return {};
}

std::optional<std::string_view> Event::first_tag_value(std::string_view name) const {
    for (const auto& t : tags)
        if (t.size() >= 2 && t[0] == name) return std::string_view(t[1]);
    return std::nullopt;
}

Result<Event> sign_event(UnsignedEvent draft, const SecretKey& key, std::optional<std::array<std::uint8_t, 32>> aux_rand) {
    if (!valid_utf8(draft.content)) return fail("event content is not valid UTF-8");
    for (const auto& t : draft.tags) {
        if (t.empty()) return fail("event has an empty tag");
        for (const auto& s : t)
            if (!valid_utf8(s)) return fail("event tag is not valid UTF-8");
    }
    draft.pubkey = key.public_key();
    EventId id = draft.compute_id();
    auto sig = sign_id(key, id, aux_rand);
    if (!sig) return std::unexpected(sig.error());
    return Event{id, draft.pubkey, draft.created_at, draft.kind, std::move(draft.tags), std::move(draft.content), *sig};
}

std::string to_json(const Event& e) {
    std::string out;
    out.reserve(size_estimate(e.tags, e.content) + 250);
    out.append("{\"id\":");
    append_hex(out, e.id.bytes);
    out.push_back(',');
    append_body_members(out, e);
    out.append(",\"sig\":");
    append_hex(out, e.sig.bytes);
    out.push_back('}');
    return out;
}

std::string to_json(const UnsignedEvent& e) {
    std::string out;
    out.reserve(size_estimate(e.tags, e.content) + 100);
    out.push_back('{');
    append_body_members(out, e);
    out.push_back('}');
    return out;
}

}  // namespace zorv::platform::nostr
