/*
 * Serialises events into the canonical array whose SHA-256 is the event id, and into the JSON
 * object form. The escaping, hex and number writers are templates over any sink with push_back and
 * append, so the same code fills a std::string or feeds HashingWriter, which streams the canonical
 * text into a per-thread hasher without building it. Signing first checks that content and tags
 * are valid UTF-8 and that no tag is empty, replaces the draft's pubkey with the signing key's,
 * then computes the id and signs it. Verification recomputes the id before checking the key and
 * the signature.
 */
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <chrono>

namespace zorv::platform::nostr {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escapes as independent implementations and relays do for the id: quote, backslash and the five
// short escapes; other control characters as \u00xx; everything else (DEL, non-ASCII) raw.
template <class Out>
void append_json_string(Out& out, std::string_view text) {
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Bytes that need no escape stay in the pending run, which is copied in one append when an
        // escape or the end of the text is reached.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\t': out.append("\\t", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\r': out.append("\\r", 2); break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

template <class Out, std::size_t N>
void append_hex(Out& out, const std::array<std::uint8_t, N>& bytes) {
    // Two quotes plus two characters per byte, so a 32-byte key becomes 66 characters written in
    // one append.
    char text[2 * N + 2];
    text[0] = '"';
    for (std::size_t i = 0; i < N; ++i) {
        text[1 + 2 * i] = kHex[bytes[i] >> 4];
        text[2 + 2 * i] = kHex[bytes[i] & 0x0f];
    }
    text[2 * N + 1] = '"';
    out.append(text, sizeof text);
}

template <class Out, class T>
void append_number(Out& out, T value) {
    // Any 64-bit integer takes at most 20 characters including the sign, so 24 bytes always
    // suffice and to_chars cannot report a range error.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

template <class Out>
void append_tags(Out& out, const Tags& tags) {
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

// [0,"<pubkey>",<created_at>,<kind>,<tags>,"<content>"]
template <class Out>
void write_canonical(Out& out, const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind, const Tags& tags,
                     std::string_view content) {
    // The id is the hash of exactly these bytes, so any change to spacing, member order or
    // escaping here changes the id of every event.
    out.append("[0,", 3);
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
}

// Hashes what is written through a buffer on the stack: the canonical text is never built whole.
class HashingWriter {
public:
    explicit HashingWriter(Sha256& hasher) : hasher_(hasher) {}
    void push_back(char c) {
        if (used_ == buffer_.size()) flush();
        buffer_[used_++] = c;
    }
    void append(const char* data, std::size_t n) {
        // A piece that does not fit flushes the buffer first. A piece at least as large as the
        // whole buffer then goes straight to the hasher, so bytes still reach the hash in the
        // order written.
        if (n > buffer_.size() - used_) {
            flush();
            if (n >= buffer_.size()) {
                hasher_.update(std::string_view(data, n));
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, data, n);
        used_ += n;
    }
    Sha256Digest finish() {
        flush();
        return hasher_.finish();
    }

private:
    void flush() {
        hasher_.update(std::string_view(buffer_.data(), used_));
        used_ = 0;
    }
    Sha256& hasher_;
    std::array<char, 2048> buffer_;
    std::size_t used_ = 0;
};

std::size_t size_estimate(const Tags& tags, std::string_view content) {
    // The 110 + 16 covers the fixed parts: the "[0," prefix, the 66-character pubkey, both
    // numbers, commas, quotes and brackets. Each tag adds brackets and a comma, and each string
    // adds quotes and a comma. Escaping can exceed the estimate, which only sets the reserve.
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
        // The lead byte fixes the sequence length and gives its payload bits. Each continuation
        // byte must have the form 10xxxxxx and contributes six bits.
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
        // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates. For example, C0 80
        // decodes to 0 with length 2, which is below 0x80, so it is refused.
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
    // Two extra bytes hold the quotes, which is exact when nothing needs escaping.
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

std::string canonical_serialization(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                                    const Tags& tags, std::string_view content) {
    std::string out;
    out.reserve(size_estimate(tags, content));
    write_canonical(out, pubkey, created_at, kind, tags, content);
    return out;
}

EventId compute_event_id(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind, const Tags& tags,
                         std::string_view content) {
    // Keeping one hasher per thread means concurrent callers never share hashing state.
    thread_local Sha256 hasher;  // starts over after each finish
    HashingWriter writer(hasher);
    write_canonical(writer, pubkey, created_at, kind, tags, content);
    EventId id;
    id.bytes = writer.finish();
    return id;
}

EventId UnsignedEvent::compute_id() const { return compute_event_id(pubkey, created_at, kind, tags, content); }

// The id is genuine, but the signature is the default Signature{}.
Event UnsignedEvent::with_zero_signature() const {
    return Event{compute_id(), pubkey, created_at, kind, tags, content, Signature{}};
}

bool Event::id_matches() const { return compute_event_id(pubkey, created_at, kind, tags, content) == id; }

// Checks run in this order and the first failure's message is returned. A mismatched id reports
// both the computed and the received hex.
Result<void> Event::verify() const {
    EventId computed = compute_event_id(pubkey, created_at, kind, tags, content);
    if (computed != id) return fail("invalid event id: computed " + computed.to_hex() + ", got " + id.to_hex());
    if (!is_valid_public_key(pubkey)) return fail("invalid public key");
    if (!verify_signature(pubkey, id, sig)) return fail("invalid schnorr signature");
    return {};
}

// Returns the second element of the first tag that is named `name` and has at least two elements.
// The view points into this event's tags, so it is valid only while those tags live unchanged.
std::optional<std::string_view> Event::first_tag_value(std::string_view name) const {
    for (const auto& t : tags)
        if (t.size() >= 2 && t[0] == name) return std::string_view(t[1]);
    return std::nullopt;
}

Result<Event> sign_event(UnsignedEvent draft, const SecretKey& key, std::optional<std::array<std::uint8_t, 32>> aux_rand) {
    // These checks run before hashing, so no signature is ever produced over content or tags that
    // are invalid UTF-8, or over an empty tag.
    if (!valid_utf8(draft.content)) return fail("event content is not valid UTF-8");
    for (const auto& t : draft.tags) {
        if (t.empty()) return fail("event has an empty tag");
        for (const auto& s : t)
            if (!valid_utf8(s)) return fail("event tag is not valid UTF-8");
    }
    // Whatever pubkey the draft carried is replaced, so the id always covers the signer's own key.
    draft.pubkey = key.public_key();
    EventId id = draft.compute_id();
    auto sig = sign_id(key, id, aux_rand);
    if (!sig) return std::unexpected(sig.error());
    // The draft was taken by value, so its tags and content can be moved into the result.
    return Event{id, draft.pubkey, draft.created_at, draft.kind, std::move(draft.tags), std::move(draft.content), *sig};
}

std::string to_json(const Event& e) {
    std::string out;
    // The extra 250 covers the id, the signature and the member names that the canonical estimate
    // leaves out.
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
