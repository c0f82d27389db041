/*
 * Reads and writes the setup payload JSON that setup mode embeds in nudges, and turns it into the
 * nudge's readable text. Reader parses the text into a Node tree that keeps every value's byte
 * offsets, and read_payload, read_requirement and read_fields map that tree onto SetupPayload,
 * raising Faults with an offset that position() turns into a line and column. A record may be an
 * object, with members in any order, unknown members ignored and duplicates rejected, or an array
 * of its fields in order. Requirements are tagged by a "surface" member or by their first element.
 * write_setup_payload emits the object form, and setup_nudge_content adds that JSON below the
 * prose from setup_nudge_text.
 */
#include <zorv/acp/presence/setup_payload.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <array>
#include <expected>
#include <functional>
#include <tuple>
#include <cstdint>

namespace zorv::acp {

namespace pf = platform;

namespace {

// ---- a small JSON tree that remembers where each value lies -----------------------------------

struct Node {
    // Declared, not implicit: clang would otherwise ask whether Node is default-constructible
    // while `members` still makes it incomplete.
    Node() {}
    // Picks which other fields are meaningful; Integer and Float differ only in whether a fraction
    // or exponent was seen.
    enum class Kind { Null, Bool, Integer, Float, String, Array, Object } kind = Kind::Null;
    std::string text;  // a string's value, a number's literal
    // Meaningful only for Bool.
    bool truth = false;
    // Elements of an Array, in source order.
    std::vector<Node> items;
    // Members of an Object in source order; duplicate names are kept here and rejected later by
    // read_fields.
    std::vector<std::pair<std::string, Node>> members;
    // Parallel to `members`: entry m is where member m's name closes, used as the offset of errors
    // about that key.
    std::vector<std::size_t> key_ends;  // offset of each member name's closing quote
    // Inclusive offsets: for `[1]` at offset 0, begin is 0 and end is 2.
    std::size_t begin = 0, end = 0;     // offsets of the first and the last byte
};

struct Fault {
    std::string message;
    // Byte offset into the parsed text.
    std::size_t at;
};

// A recursive-descent parser over a view: `i_` is the cursor and `depth_` counts open arrays and
// objects.
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    // The whole text must be one value, with only whitespace around it.
    std::expected<Node, Fault> document() {
        skip_ws();
        auto v = value();
        if (!v) return v;
        skip_ws();
        if (i_ < t_.size()) return std::unexpected(Fault{"trailing characters", i_});
        return v;
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;

    std::unexpected<Fault> fail(std::string m, std::size_t at) { return std::unexpected(Fault{std::move(m), at}); }
    // Offset of the byte just consumed, or 0 at the start; errors at end of input point here.
    std::size_t last() const { return i_ == 0 ? 0 : i_ - 1; }
    // Only the four JSON whitespace bytes are skipped.
    void skip_ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    std::expected<Node, Fault> value() {
        if (i_ >= t_.size()) return fail("EOF while parsing a value", last());
        const char c = t_[i_];
        if (c == '{' || c == '[') {
            // Nesting deeper than 128 fails; depth is decremented whether the nested parse
            // succeeds or not.
            if (++depth_ > 128) return fail("recursion limit exceeded", i_);
            auto r = c == '{' ? object() : array();
            --depth_;
            return r;
        }
        if (c == '"') {
            Node n;
            n.kind = Node::Kind::String;
            n.begin = i_;
            auto s = string();
            if (!s) return std::unexpected(s.error());
            n.text = std::move(*s);
            n.end = last();
            return n;
        }
        // Literals match by prefix alone, so "nullx" reads null and the caller then fails on the
        // "x".
        for (auto [word, kind, truth] : {std::tuple{"null", Node::Kind::Null, false}, std::tuple{"true", Node::Kind::Bool, true},
                                         std::tuple{"false", Node::Kind::Bool, false}}) {
            const std::string_view w = word;
            if (t_.substr(i_, w.size()) == w) {
                Node n;
                n.kind = kind;
                n.truth = truth;
                n.begin = i_;
                i_ += w.size();
                n.end = last();
                return n;
            }
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("expected value", i_);
    }

    // Keeps the literal text without converting it. "-0.5e+3" is a Float; after "01" the parser
    // stops at the "0", so the "1" then fails in the caller.
    std::expected<Node, Fault> number() {
        Node n;
        n.begin = i_;
        n.kind = Node::Kind::Integer;
        auto digits = [&] {
            const auto from = i_;
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
            return i_ > from;
        };
        if (t_[i_] == '-') ++i_;
        // A leading zero stands alone, and further digits are not read as part of the number.
        if (i_ < t_.size() && t_[i_] == '0') ++i_;
        else if (!digits()) return fail("invalid number", i_ < t_.size() ? i_ : last());
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            n.kind = Node::Kind::Float;
            if (!digits()) return fail("invalid number", i_ < t_.size() ? i_ : last());
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            n.kind = Node::Kind::Float;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digits()) return fail("invalid number", i_ < t_.size() ? i_ : last());
        }
        n.text = std::string(t_.substr(n.begin, i_ - n.begin));
        n.end = last();
        return n;
    }

    // Standard UTF-8 encoding: U+00E9 (233) becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four hex digits, in either case, into a value from 0 to 0xFFFF.
    std::expected<std::uint32_t, Fault> hex4() {
        if (i_ + 4 > t_.size()) return fail("EOF while parsing a string", t_.size() - 1);
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            const char c = t_[i_];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail("invalid escape", i_);
        }
        return v;
    }

    // At the opening quote; ends past the closing one.
    std::expected<std::string, Fault> string() {
        ++i_;
        std::string out;
        while (true) {
            if (i_ >= t_.size()) return fail("EOF while parsing a string", last());
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                if (!pf::unicode::is_valid_utf8(out)) return fail("invalid unicode code point", last());
                return out;
            }
            // Unescaped control bytes below 0x20 are rejected.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= t_.size()) return fail("EOF while parsing a string", last());
            const char e = t_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto hi = hex4();
                if (!hi) return std::unexpected(hi.error());
                std::uint32_t cp = *hi;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (t_.substr(i_, 2) != "\\u") return fail("lone leading surrogate in hex escape", last());
                    i_ += 2;
                    auto lo = hex4();
                    if (!lo) return std::unexpected(lo.error());
                    if (*lo < 0xDC00 || *lo >= 0xE000) return fail("lone leading surrogate in hex escape", last());
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return fail("lone trailing surrogate in hex escape", last());
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return fail("invalid escape", last());
            }
        }
    }

    // A trailing comma fails, because value() then sees "]".
    std::expected<Node, Fault> array() {
        Node n;
        n.kind = Node::Kind::Array;
        n.begin = i_++;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == ']') {
            n.end = i_++;
            return n;
        }
        while (true) {
            skip_ws();
            auto v = value();
            if (!v) return v;
            n.items.push_back(std::move(*v));
            skip_ws();
            if (i_ >= t_.size()) return fail("EOF while parsing a list", last());
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == ']') {
                n.end = i_++;
                return n;
            }
            return fail("expected `,` or `]`", i_);
        }
    }

    std::expected<Node, Fault> object() {
        Node n;
        n.kind = Node::Kind::Object;
        n.begin = i_++;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == '}') {
            n.end = i_++;
            return n;
        }
        while (true) {
            skip_ws();
            if (i_ >= t_.size()) return fail("EOF while parsing an object", last());
            if (t_[i_] != '"') return fail("key must be a string", i_);
            auto key = string();
            if (!key) return std::unexpected(key.error());
            // The name's closing quote, kept as the offset of errors about this key.
            const auto key_end = last();
            skip_ws();
            if (i_ >= t_.size()) return fail("EOF while parsing an object", last());
            if (t_[i_] != ':') return fail("expected `:`", i_);
            ++i_;
            skip_ws();
            auto v = value();
            if (!v) return v;
            n.members.emplace_back(std::move(*key), std::move(*v));
            n.key_ends.push_back(key_end);
            skip_ws();
            if (i_ >= t_.size()) return fail("EOF while parsing an object", last());
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == '}') {
                n.end = i_++;
                return n;
            }
            return fail("expected `,` or `}`", i_);
        }
    }
};

// ---- the payload's records ---------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kSurfaces = {"normalized_field", "env_key",  "cli_login",
                                                       "cli_config_invalid", "git_bash", "missing_binary"};
// Index order must match Availability's enumerators, because reading casts the index and writing
// indexes by the enum; kSurfaces must likewise match the order of RequirementPayload's
// alternatives.
constexpr std::array<std::string_view, 5> kAvailabilities = {"available", "adapter_missing", "adapter_outdated",
                                                             "cli_missing", "not_installed"};

// Wording for "invalid type" errors; string values are shown JSON-quoted.
std::string describe(const Node& n) {
    switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return std::string("boolean `") + (n.truth ? "true" : "false") + "`";
    case Node::Kind::Integer: return "integer `" + n.text + "`";
    case Node::Kind::Float: return "floating point `" + n.text + "`";
    case Node::Kind::String: {
        std::string quoted;
        pf::json::write_string(n.text, quoted);
        return "string " + quoted;
    }
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    }
    return "value";
}

// The error is placed at the last byte of the offending value.
std::unexpected<Fault> invalid_type(const Node& n, std::string_view expected) {
    return std::unexpected(Fault{"invalid type: " + describe(n) + ", expected " + std::string(expected), n.end});
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string out;
    // Joins the names as "`a`, `b`".
    for (std::size_t k = 0; k < N; ++k) out += (k ? ", `" : "`") + std::string(names[k]) + "`";
    return out;
}

template <std::size_t N>
std::expected<std::size_t, Fault> variant_index(const Node& n, const std::array<std::string_view, N>& names) {
    for (std::size_t k = 0; k < N; ++k)
        if (names[k] == n.text) return k;
    return std::unexpected(Fault{"unknown variant `" + n.text + "`, expected one of " + one_of(names), n.end});
}

std::expected<void, Fault> read_text(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
    out = n.text;
    return {};
}

// Replaces `out`; any element that isn't a string fails the whole read.
std::expected<void, Fault> read_texts(const Node& n, std::vector<std::string>& out) {
    if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
    out.clear();
    for (const auto& item : n.items) {
        if (item.kind != Node::Kind::String) return invalid_type(item, "a string");
        out.push_back(item.text);
    }
    return {};
}

// Accepts the name as a string or as an object whose one member has the name as key and null as
// value; anything else is a type error. In the object form, errors point at the key's closing
// quote.
std::expected<void, Fault> read_availability(const Node& n, Availability& out) {
    Node key;
    const Node* name = &n;
    if (n.kind == Node::Kind::Object && n.members.size() == 1 && n.members[0].second.kind == Node::Kind::Null) {
        // {"cli_missing": null}: the name as the one key.
        key.kind = Node::Kind::String;
        key.text = n.members[0].first;
        key.end = n.key_ends[0];
        name = &key;
    } else if (n.kind != Node::Kind::String) {
        return invalid_type(n, "string or map");
    }
    auto k = variant_index(*name, kAvailabilities);
    if (!k) return std::unexpected(k.error());
    out = static_cast<Availability>(*k);
    return {};
}

// One field of a record: its name and how its value is read.
struct FieldSpec {
    std::string_view name;
    std::function<std::expected<void, Fault>(const Node&)> read;
};

// The record's fields from an object (any member order, unknown members skipped) or from an
// array of exactly the fields in order (`skip` leading elements already read).
std::expected<void, Fault> read_fields(const Node& n, const std::vector<FieldSpec>& fields, std::string_view record,
                                       std::size_t skip = 0, std::string_view tag = {}) {
    if (n.kind == Node::Kind::Array) {
        const auto given = n.items.size() - skip;
        if (given < fields.size())
            return std::unexpected(Fault{"invalid length " + std::to_string(given) + ", expected " + std::string(record) +
                                             " with " + std::to_string(fields.size()) + " elements",
                                         n.end});
        if (given > fields.size()) return std::unexpected(Fault{"trailing characters", n.items[skip + fields.size()].begin});
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (auto r = fields[k].read(n.items[skip + k]); !r) return r;
        return {};
    }
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < n.members.size(); ++m) {
        const auto& [name, value] = n.members[m];
        if (!tag.empty() && name == tag) continue;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].name != name) continue;
            if (seen[k]) return std::unexpected(Fault{"duplicate field `" + name + "`", n.key_ends[m]});
            seen[k] = true;
            if (auto r = fields[k].read(value); !r) return r;
        }
    }
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (!seen[k]) return std::unexpected(Fault{"missing field `" + std::string(fields[k].name) + "`", n.end});
    return {};
}

// The tag is the first "surface" member of an object or the first element of an array; in the
// array form the remaining elements are the variant's fields in order.
std::expected<RequirementPayload, Fault> read_requirement(const Node& n) {
    const Node* tag = nullptr;
    std::size_t skip = 0;
    if (n.kind == Node::Kind::Object) {
        for (const auto& [name, value] : n.members)
            if (name == "surface") {
                tag = &value;
                break;
            }
        if (!tag) return std::unexpected(Fault{"missing field `surface`", n.end});
    } else if (n.kind == Node::Kind::Array) {
        if (n.items.empty())
            return std::unexpected(Fault{"invalid length 0, expected internally tagged enum RequirementPayload", n.end});
        tag = &n.items[0];
        skip = 1;
    } else {
        return invalid_type(n, "internally tagged enum RequirementPayload");
    }
    // The tag must be a string naming one of kSurfaces.
    if (tag->kind != Node::Kind::String) return invalid_type(*tag, "variant identifier");
    auto index = variant_index(*tag, kSurfaces);
    if (!index) return std::unexpected(index.error());
    const std::string_view surface = "surface";
    using namespace requirement;
    // Case numbers follow kSurfaces' order, and `default` is index 5.
    switch (*index) {
    case 0: {
        NormalizedField r;
        if (auto ok = read_fields(n, {{"field", [&](const Node& v) { return read_text(v, r.field); }}},
                                  "struct variant RequirementPayload::NormalizedField", skip, surface);
            !ok)
            return std::unexpected(ok.error());
        return r;
    }
    case 1: {
        EnvKey r;
        if (auto ok = read_fields(n, {{"key", [&](const Node& v) { return read_text(v, r.key); }}},
                                  "struct variant RequirementPayload::EnvKey", skip, surface);
            !ok)
            return std::unexpected(ok.error());
        return r;
    }
    case 2: {
        CliLogin r;
        if (auto ok = read_fields(n,
                                  {{"probe_args", [&](const Node& v) { return read_texts(v, r.probe_args); }},
                                   {"setup_copy", [&](const Node& v) { return read_text(v, r.setup_copy); }},
                                   {"availability", [&](const Node& v) { return read_availability(v, r.availability); }}},
                                  "struct variant RequirementPayload::CliLogin", skip, surface);
            !ok)
            return std::unexpected(ok.error());
        return r;
    }
    case 3: {
        CliConfigInvalid r;
        if (auto ok = read_fields(n,
                                  {{"probe_args", [&](const Node& v) { return read_texts(v, r.probe_args); }},
                                   {"setup_copy", [&](const Node& v) { return read_text(v, r.setup_copy); }},
                                   {"diagnostic", [&](const Node& v) { return read_text(v, r.diagnostic); }}},
                                  "struct variant RequirementPayload::CliConfigInvalid", skip, surface);
            !ok)
            return std::unexpected(ok.error());
        return r;
    }
    case 4:
        // Any other members are ignored; the array form has none.
        if (n.kind == Node::Kind::Array && n.items.size() > 1)
            return std::unexpected(Fault{"trailing characters", n.items[1].begin});
        return GitBash{};
    default: {
        MissingBinary r;
        if (auto ok = read_fields(n, {{"command", [&](const Node& v) { return read_text(v, r.command); }}},
                                  "struct variant RequirementPayload::MissingBinary", skip, surface);
            !ok)
            return std::unexpected(ok.error());
        return r;
    }
    }
}

// Needs agent_name, agent_pubkey and requirements, given either by name or as a three-element
// array.
std::expected<SetupPayload, Fault> read_payload(const Node& n) {
    if (n.kind != Node::Kind::Object && n.kind != Node::Kind::Array) return invalid_type(n, "struct SetupPayload");
    SetupPayload p;
    // Requirements are appended in order, and the first bad one aborts the payload.
    auto requirements = [&](const Node& v) -> std::expected<void, Fault> {
        if (v.kind != Node::Kind::Array) return invalid_type(v, "a sequence");
        for (const auto& item : v.items) {
            auto r = read_requirement(item);
            if (!r) return std::unexpected(r.error());
            p.requirements.push_back(std::move(*r));
        }
        return {};
    };
    auto ok = read_fields(n,
                          {{"agent_name", [&](const Node& v) { return read_text(v, p.agent_name); }},
                           {"agent_pubkey", [&](const Node& v) { return read_text(v, p.agent_pubkey); }},
                           {"requirements", requirements}},
                          "struct SetupPayload");
    if (!ok) return std::unexpected(ok.error());
    return p;
}

std::string position(std::string_view text, std::size_t at) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at && k < text.size(); ++k)
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

// ---- writing ---------------------------------------------------------------------------------

void write_text(std::string_view name, std::string_view value, std::string& out) {
    out += ",\"";
    out += name;
    out += "\":";
    pf::json::write_string(value, out);
}

void write_texts(std::string_view name, const std::vector<std::string>& values, std::string& out) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k) out += ',';
        pf::json::write_string(values[k], out);
    }
    out += ']';
}

// The first probe argument names the program; with no arguments the fallback is used.
std::string program_name(const std::vector<std::string>& probe_args, std::string_view fallback) {
    return probe_args.empty() ? std::string(fallback) : probe_args.front();
}

}  // namespace

// Errors from parsing and from mapping both become one message with its line and column.
pf::Result<SetupPayload> parse_setup_payload(std::string_view text) {
    Reader reader(text);
    auto tree = reader.document();
    std::expected<SetupPayload, Fault> payload = tree ? read_payload(*tree) : std::unexpected(tree.error());
    if (!payload) return pf::fail(payload.error().message + position(text, payload.error().at));
    return std::move(*payload);
}

// Always writes the object form with "surface" first and availability as a plain string; GitBash
// gets only its surface. parse_setup_payload accepts this output.
std::string write_setup_payload(const SetupPayload& p) {
    std::string out = "{\"agent_name\":";
    pf::json::write_string(p.agent_name, out);
    write_text("agent_pubkey", p.agent_pubkey, out);
    out += ",\"requirements\":[";
    bool first = true;
    for (const auto& r : p.requirements) {
        if (!first) out += ',';
        first = false;
        out += "{\"surface\":\"";
        out += kSurfaces[r.index()];
        out += '"';
        std::visit(
            [&]<class R>(const R& v) {
                using namespace requirement;
                if constexpr (std::is_same_v<R, NormalizedField>) write_text("field", v.field, out);
                else if constexpr (std::is_same_v<R, EnvKey>) write_text("key", v.key, out);
                else if constexpr (std::is_same_v<R, CliLogin>) {
                    write_texts("probe_args", v.probe_args, out);
                    write_text("setup_copy", v.setup_copy, out);
                    write_text("availability", kAvailabilities[static_cast<std::size_t>(v.availability)], out);
                } else if constexpr (std::is_same_v<R, CliConfigInvalid>) {
                    write_texts("probe_args", v.probe_args, out);
                    write_text("setup_copy", v.setup_copy, out);
                    write_text("diagnostic", v.diagnostic, out);
                } else if constexpr (std::is_same_v<R, MissingBinary>) {
                    write_text("command", v.command, out);
                }
            },
            r);
        out += '}';
    }
    out += "]}";
    return out;
}

pf::Result<std::optional<SetupPayload>> read_setup_payload_env(const pf::EnvLookup& env) {
    auto text = env("ZORV_ACP_SETUP_PAYLOAD");
    // An unset, empty or invalid-UTF-8 variable means no payload rather than an error; only text
    // that fails to parse is an error.
    if (!text || text->empty() || !pf::unicode::is_valid_utf8(*text)) return std::optional<SetupPayload>();
    auto payload = parse_setup_payload(*text);
    if (!payload) return pf::fail("malformed ZORV_ACP_SETUP_PAYLOAD: " + payload.error().message);
    return std::optional<SetupPayload>(std::move(*payload));
}

// One bullet per requirement. CliLogin uses its setup_copy verbatim only when available; every
// other availability gets a generated install hint.
std::string requirement_line(const RequirementPayload& r) {
    using namespace requirement;
    constexpr std::string_view kDiagnose = " (open Agent runtimes in Settings to diagnose)";
    return std::visit(
        [&]<class R>(const R& v) -> std::string {
            if constexpr (std::is_same_v<R, NormalizedField>) {
                return "set the **" + v.field + "** field in Edit Agent dropdowns";
            } else if constexpr (std::is_same_v<R, EnvKey>) {
                return "set `" + v.key + "` in Edit Agent \u2192 Environment variables";
            } else if constexpr (std::is_same_v<R, CliLogin>) {
                const auto name = program_name(v.probe_args, "the agent");
                switch (v.availability) {
                case Availability::Available: return v.setup_copy;
                case Availability::AdapterMissing: return "install the " + name + " ACP adapter" + std::string(kDiagnose);
                case Availability::AdapterOutdated:
                    return "reinstall the " + name + " ACP adapter \u2014 the installed version is outdated" + std::string(kDiagnose);
                case Availability::CliMissing: return "install " + name + " CLI" + std::string(kDiagnose);
                case Availability::NotInstalled: return "install " + name + std::string(kDiagnose);
                }
                // Reached only if availability holds a value outside the listed enumerators.
                return v.setup_copy;
            } else if constexpr (std::is_same_v<R, CliConfigInvalid>) {
                // The path comes from the program name: probe args {"tool", "--version"} give
                // "~/.tool/config.toml is invalid: …".
                return "~/." + program_name(v.probe_args, "the CLI") + "/config.toml is invalid: " + v.diagnostic +
                       " \u2014 fix the config and restart the agent";
            } else if constexpr (std::is_same_v<R, GitBash>) {
                return "install Git for Windows" + std::string(kDiagnose);
            } else {
                return "install `" + v.command + "` or add it to PATH";
            }
        },
        r);
}

// Checks in priority order: any GitBash; then all MissingBinary; then all CliConfigInvalid; then
// none CliConfigInvalid; otherwise the mixed sentence. An empty list would hit the missing-binary
// case, which setup_nudge_text avoids by handling the empty list itself.
std::string closing_sentence(const std::vector<RequirementPayload>& rs) {
    auto count = [&]<class R>() {
        return static_cast<std::size_t>(std::ranges::count_if(rs, [](const auto& r) { return std::holds_alternative<R>(r); }));
    };
    const auto config_invalid = count.template operator()<requirement::CliConfigInvalid>();
    if (count.template operator()<requirement::GitBash>() > 0)
        return "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent.";
    if (count.template operator()<requirement::MissingBinary>() == rs.size())
        return "Install the missing binary or update PATH, then restart Zorv.";
    if (config_invalid == rs.size()) return "Fix the config file(s) and restart the agent.";
    if (config_invalid == 0) return "Open Edit Agent in the Zorv app to set these.";
    return "Open Edit Agent in the Zorv app for the Zorv-managed fields; fix the external CLI config files manually and "
           "restart the agent.";
}

// With two requirements the text is a header line, two "- " lines, a blank line, and the closing
// sentence.
std::string setup_nudge_text(const SetupPayload& p) {
    if (p.requirements.empty())
        return "**" + p.agent_name + "** needs configuration before it can respond. Open Edit Agent to configure it.";
    std::string text = "**" + p.agent_name + "** needs configuration before it can respond:\n";
    for (std::size_t k = 0; k < p.requirements.size(); ++k) {
        if (k) text += '\n';
        text += "- " + requirement_line(p.requirements[k]);
    }
    return text + "\n\n" + closing_sentence(p.requirements);
}

std::string setup_nudge_content(const SetupPayload& p) {
    // The prose comes first, then a fenced block tagged zorv:config-nudge holding the compact
    // JSON, so the payload travels with the message.
    return setup_nudge_text(p) + "\n\n```zorv:config-nudge\n" + write_setup_payload(p) + "\n```";
}

}  // namespace zorv::acp
