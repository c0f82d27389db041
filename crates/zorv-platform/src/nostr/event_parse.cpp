// Reads an event straight from JSON text with Boost.JSON's push parser: no DOM, one pass, every
// field checked as it arrives.
#include <zorv/platform/nostr.hpp>

#include <boost/json/basic_parser_impl.hpp>

namespace zorv::platform::nostr {

namespace {

namespace json = boost::json;

// The order matches kFieldNames and the bit positions used in `seen`. Unknown is 7, outside both.
enum class Field : std::uint8_t { Id, Pubkey, CreatedAt, Kind, Tags, Content, Sig, Unknown };
constexpr const char* kFieldNames[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

Field field_of(std::string_view key) {
    for (std::size_t i = 0; i < 7; ++i)
        if (key == kFieldNames[i]) return static_cast<Field>(i);
    return Field::Unknown;
}

// Maps '0'-'9' and 'a'-'f' to their values and every other byte, including upper-case letters, to
// -1.
constexpr std::array<std::int8_t, 256> kNibble = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return t;
}();

bool lower_hex_into(std::string_view text, std::span<std::uint8_t> out) {
    // Checking the length first keeps 2 * i + 1 inside the text.
    if (text.size() != out.size() * 2) return false;
    int bad = 0;  // a negative nibble anywhere makes it negative
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = kNibble[static_cast<unsigned char>(text[2 * i])];
        const int lo = kNibble[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= hi | lo;
        // Bytes are written even when a nibble is bad. The caller refuses the whole value when
        // false is returned.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return bad >= 0;
}

struct Handler {
    // Sizes are left unlimited; nesting is bounded by max_depth in read_event.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Event* event;
    std::string error;
    std::string buf;         // key or hex value being assembled
    int depth = 0;           // open containers
    int skip_depth = 0;      // > 0 while inside an unknown field's container
    Field field = Field::Unknown;
    // Holds one bit per known top-level field, set in on_key so that a repeated field is refused.
    unsigned seen = 0;
    // Set while a tag string arrives in pieces, so that the first piece adds a new element and
    // later pieces append to it.
    bool tag_string_open = false;
    bool only_event_members = false;  // a member of another name is refused

    explicit Handler(Event* e) : event(e) {}

    // Returning false stops the parser. Setting ec makes write_some report failure, and read_event
    // then prefers the message kept in `error`.
    bool refuse(json::error_code& ec, std::string message) {
        error = std::move(message);
        ec = json::error::syntax;  // replaced by `error` for the caller
        return false;
    }
    std::string field_error(std::string_view what) const {
        if (depth == 0) return "event JSON is not an object";
        if (field == Field::Unknown) return "invalid event JSON: " + std::string(what);
        return "invalid event field \"" + std::string(kFieldNames[static_cast<int>(field)]) + "\": " + std::string(what);
    }
    // The whole key or string whose last piece is `last`: the pieces before it are in `buf`.
    std::string_view whole(json::string_view last) {
        // A key or string that came in one piece is viewed straight from the parser's memory.
        // Otherwise it is completed in buf, and the caller must clear buf afterwards.
        if (buf.empty()) return {last.data(), last.size()};
        buf.append(last.data(), last.size());
        return buf;
    }
    // A scalar value at the top level of the object: true if it belongs to an unknown field.
    bool in_unknown() const { return skip_depth > 0 || (depth == 1 && field == Field::Unknown); }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    // Only the outer object and objects inside unknown members are accepted. An object as the
    // value of a known field is refused.
    bool on_object_begin(json::error_code& ec) {
        if (depth == 0) {
            depth = 1;
            return true;
        }
        if (in_unknown()) {
            ++skip_depth;
            ++depth;
            return true;
        }
        return refuse(ec, field_error("unexpected object"));
    }
    bool on_object_end(std::size_t, json::error_code&) {
        if (skip_depth > 0) --skip_depth;
        --depth;
        // Closing a skipped object back at the top level clears the field, so later scalars are
        // not credited to the unknown key.
        if (depth == 1) field = Field::Unknown;
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        if (depth == 0) return refuse(ec, "event JSON is not an object");
        if (in_unknown()) {
            ++skip_depth;
            ++depth;
            return true;
        }
        // Room for a few tags of a few values from the start: growing them one by one costs
        // more allocations than the rest of the reading.
        if (field == Field::Tags && depth == 1) {
            event->tags.reserve(4);
            ++depth;
            return true;
        }
        // An array at depth 2 inside tags is one tag. Any deeper array, or an array in another
        // known field, is refused below.
        if (field == Field::Tags && depth == 2) {
            event->tags.emplace_back().reserve(4);
            ++depth;
            return true;
        }
        return refuse(ec, field_error("unexpected array"));
    }
    bool on_array_end(std::size_t, json::error_code& ec) {
        if (skip_depth > 0) {
            --skip_depth;
            --depth;
            if (depth == 1) field = Field::Unknown;
            return true;
        }
        // Closing at depth 3 ends one tag. For example, "tags":[["e","x"],[]] is refused when the
        // second tag closes.
        if (depth == 3 && event->tags.back().empty()) return refuse(ec, field_error("empty tag"));
        --depth;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // Only top-level keys are collected. Keys inside skipped containers never reach field_of.
        if (depth == 1 && skip_depth == 0) buf.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth != 1 || skip_depth > 0) return true;
        field = field_of(whole(s));
        buf.clear();
        // In leading-event mode, an unknown top-level key fails at once instead of being skipped.
        if (field == Field::Unknown && only_event_members) return refuse(ec, "event has a member other than the seven of an event");
        if (field != Field::Unknown) {
            // Bit i stands for field i. For example, kind is field 3, so its bit is 0b1000.
            unsigned bit = 1u << static_cast<unsigned>(field);
            if (seen & bit) return refuse(ec, "duplicate event field \"" + std::string(kFieldNames[static_cast<int>(field)]) + "\"");
            seen |= bit;
        }
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (in_unknown()) return true;
        if (depth == 1 && field != Field::Content && field != Field::Id && field != Field::Pubkey && field != Field::Sig)
            return true;  // refused when the string ends
        target().append(s.data(), s.size());
        return true;
    }
    // Partial strings go to a new or current tag element at depth 3, to the content for "content",
    // and otherwise to buf, where id, pubkey and sig are assembled.
    std::string& target() {
        if (depth == 3) {
            if (!tag_string_open) {
                event->tags.back().emplace_back();
                tag_string_open = true;
            }
            return event->tags.back().back();
        }
        if (field == Field::Content) return event->content;
        return buf;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (in_unknown()) return true;
        // The last piece completes the tag element and closes it, so the next string starts a new
        // element.
        if (depth == 3) {
            target().append(s.data(), s.size());
            tag_string_open = false;
            return true;
        }
        // A string directly in the tags array, like "tags":["e"], is refused, since each tag must
        // be an array.
        if (depth == 2) return refuse(ec, field_error("a tag must be an array of strings"));
        switch (field) {
            // Earlier pieces were already appended by on_string_part, so the final piece is
            // appended rather than assigned.
            case Field::Content: event->content.append(s.data(), s.size()); return true;
            case Field::Id:
            case Field::Pubkey:
            case Field::Sig: {
                const auto text = whole(s);
                bool ok = field == Field::Id       ? lower_hex_into(text, event->id.bytes)
                          : field == Field::Pubkey ? lower_hex_into(text, event->pubkey.bytes)
                                                   : lower_hex_into(text, event->sig.bytes);
                // buf is cleared after decoding so that the next key or value starts empty.
                buf.clear();
                if (!ok) return refuse(ec, field_error(field == Field::Sig ? "expected 128 lower-case hex characters"
                                                                           : "expected 64 lower-case hex characters"));
                return true;
            }
            default: return refuse(ec, field_error("unexpected string"));
        }
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    // created_at and kind are the only numeric fields. A negative created_at is refused, and kind
    // must fit 16 bits, so 70000 is refused.
    bool integer(std::int64_t v, json::error_code& ec) {
        if (in_unknown()) return true;
        if (depth == 1 && field == Field::CreatedAt) {
            if (v < 0) return refuse(ec, field_error("must not be negative"));
            event->created_at = v;
            return true;
        }
        if (depth == 1 && field == Field::Kind) {
            if (v < 0 || v > 65535) return refuse(ec, field_error("must be between 0 and 65535"));
            event->kind = static_cast<std::uint16_t>(v);
            return true;
        }
        return refuse(ec, field_error("unexpected number"));
    }
    bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) { return integer(v, ec); }
    // Boost reports integers above the int64 maximum here, so a created_at of 2^63 is refused as
    // out of range.
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
        if (in_unknown()) return true;
        return refuse(ec, field_error("number out of range"));
    }
    // A fraction or exponent makes Boost report a double, so 1.0 or 1e3 is refused even though its
    // value is whole.
    bool on_double(double, json::string_view, json::error_code& ec) {
        if (in_unknown()) return true;
        return refuse(ec, field_error("expected an integer"));
    }
    bool on_bool(bool, json::error_code& ec) {
        if (in_unknown()) return true;
        return refuse(ec, depth == 0 ? "event JSON is not an object" : field_error("unexpected boolean"));
    }
    bool on_null(json::error_code& ec) {
        if (in_unknown()) return true;
        return refuse(ec, depth == 0 ? "event JSON is not an object" : field_error("unexpected null"));
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

struct ReadEvent {
    Event event;
    std::size_t used = 0;  // bytes the reader took
    unsigned seen = 0;     // the fields met, a bit each
};

// The event object at the start of `text`, its fields not yet checked for completeness.
Result<ReadEvent> read_event(std::string_view text, bool only_event_members) {
    ReadEvent out;
    json::parse_options opt;
    // The depth limit also applies inside skipped members, which bounds the parser's nesting on
    // hostile input.
    opt.max_depth = 64;
    json::basic_parser<Handler> parser(opt, &out.event);
    parser.handler().only_event_members = only_event_members;
    json::error_code ec;
    // With `more` false, this parses one complete value and returns how many bytes it consumed, so
    // text after the object is left for the caller.
    out.used = parser.write_some(false, text.data(), text.size(), ec);
    auto& h = parser.handler();
    if (ec) {
        // A refusal by the handler carries its own message; other failures are Boost's syntax
        // errors.
        if (!h.error.empty()) return fail(std::move(h.error));
        return fail("invalid event JSON: " + ec.message());
    }
    out.seen = h.seen;
    return out;
}

// Reports the first missing field in kFieldNames order, for example "id" before "sig".
Result<void> all_fields_seen(unsigned seen) {
    for (unsigned i = 0; i < 7; ++i)
        if (!(seen & (1u << i))) return fail(std::string("missing event field \"") + kFieldNames[i] + "\"");
    return {};
}

}  // namespace

Result<Event> parse_event(std::string_view text) {
    auto read = read_event(text, false);
    if (!read) return std::unexpected(std::move(read.error()));
    // After a full parse, only the four JSON whitespace characters may follow the object.
    for (auto used = read->used; used < text.size(); ++used) {
        char c = text[used];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return fail("invalid event JSON: trailing characters");
    }
    if (auto complete = all_fields_seen(read->seen); !complete) return std::unexpected(std::move(complete.error()));
    return std::move(read->event);
}

// For text that starts with an event and continues. Unknown members are refused, no trailing text
// is checked, and the returned byte count tells the caller where the rest begins.
Result<LeadingEvent> parse_leading_event(std::string_view text) {
    auto read = read_event(text, true);
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto complete = all_fields_seen(read->seen); !complete) return std::unexpected(std::move(complete.error()));
    return LeadingEvent{std::move(read->event), read->used};
}

// Parsing alone checks neither the id nor the signature. Here both are checked after a successful
// parse.
Result<Event> parse_and_verify_event(std::string_view text) {
    auto event = parse_event(text);
    if (!event) return event;
    if (auto r = event->verify(); !r) return std::unexpected(r.error());
    return event;
}

}  // namespace zorv::platform::nostr
