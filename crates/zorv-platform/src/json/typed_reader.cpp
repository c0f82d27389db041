/*
 * Reads typed values out of a parsed JSON tree and phrases failures as messages naming what was
 * found and what was expected. A Cursor points at one value and links to its parent, so path() can
 * rebuild a location such as `a[2].b`, which to_string puts before the fault. The read_value
 * overloads check one value's kind and range, and read_tag and read_variant_name pick an enum case
 * by name. detail::read_record walks a map or an array, hands each member to its field's reader
 * and stops at the first error.
 */
#include <zorv/platform/json_reader.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zorv::platform::json {

namespace {

// Joins the accepted names into a clause. None yields the given fallback, one gives "expected
// `a`", two give "expected `a` or `b`", and three or more give "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> expected, std::string_view none) {
    auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    switch (expected.size()) {
    case 0: return std::string(none);
    case 1: return "expected " + tick(expected[0]);
    case 2: return "expected " + tick(expected[0]) + " or " + tick(expected[1]);
    default: break;
    }
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) out += (i ? ", " : "") + tick(expected[i]);
    return out;
}

}  // namespace

// A fault at the root has an empty path and is shown alone; otherwise it reads as `a[2].b: `
// followed by the fault.
std::string to_string(const ReadError& e) { return e.path.empty() ? e.fault : e.path + ": " + e.fault; }

std::string describe(const value& v) {
    switch (v.kind()) {
    case kind::null: return "null";
    case kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case kind::double_: {
        const double d = v.get_double();
        char buf[64];
        // Whole numbers below 1e16 in magnitude keep a trailing `.0`, so 3 shows as `3.0`; other
        // values take the shortest round-trip text from to_chars, such as `2.5`.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
            std::snprintf(buf, sizeof buf, "%.1f", d);
            return "floating point `" + std::string(buf) + "`";
        }
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case kind::string: return "string " + unicode::debug_quoted(v.get_string());
    case kind::array: return "sequence";
    case kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const value& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const value& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    return "unknown field `" + std::string(name) + "`, " + one_of(expected, "there are no fields");
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    return "unknown variant `" + std::string(name) + "`, " + one_of(expected, "there are no variants");
}

// ---- cursor ----

std::optional<Cursor> Cursor::find(std::string_view name) const {
    // Absence is not an error here: a non-map, or a map without the key, gives nullopt, and the
    // caller decides whether that means a missing field.
    const object* o = v_->if_object();
    if (!o) return std::nullopt;
    const value* m = o->if_contains(boost::json::string_view(name.data(), name.size()));
    if (!m) return std::nullopt;
    return member(name, *m);
}

std::string Cursor::path() const {
    std::vector<const Cursor*> chain;
    // Collects the chain from this cursor up to, but not including, the root, which has no parent
    // and adds nothing to the path.
    for (const Cursor* c = this; c->parent_; c = c->parent_) chain.push_back(c);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Cursor* c = *it;
        // A nonzero element_ marks an array slot and holds the index plus one; zero marks a map
        // member. A member `a`, its element 2 (element_ 3) and that element's member `b` give
        // `a[2].b`.
        if (c->element_ != 0) {
            out += "[" + std::to_string(c->element_ - 1) + "]";
        } else {
            if (!out.empty()) out += ".";
            out += c->key_;
        }
    }
    return out;
}

// ---- values ----

std::optional<ReadError> read_value(const Cursor& c, std::string& out) {
    const auto* s = c.get().if_string();
    if (!s) return c.fail_type("a string");
    out.assign(s->data(), s->size());
    return std::nullopt;
}

std::optional<ReadError> read_value(const Cursor& c, bool& out) {
    const auto* b = c.get().if_bool();
    if (!b) return c.fail_type("a boolean");
    out = *b;
    return std::nullopt;
}

namespace {

// An integer within T's range; out of range is "invalid value",
// anything but an integer "invalid type".
template <class T>
std::optional<ReadError> read_integer(const Cursor& c, T& out, std::string_view expected) {
    const value& v = c.get();
    // Both integer kinds are checked against T's maximum, since a non-negative number may be held
    // as either. A double such as 3.0 is neither kind and falls through to invalid type.
    if (const auto* u = v.if_uint64()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return c.fail(invalid_value(v, expected));
        out = static_cast<T>(*u);
        return std::nullopt;
    }
    if (const auto* i = v.if_int64()) {
        // For an unsigned T a negative int64 is out of range, and for u32 so is one above
        // 4294967295. The only signed T used below is i64, which takes any int64 unchanged.
        if constexpr (std::is_unsigned_v<T>) {
            if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max())
                return c.fail(invalid_value(v, expected));
        }
        out = static_cast<T>(*i);
        return std::nullopt;
    }
    return c.fail_type(expected);
}

}  // namespace

std::optional<ReadError> read_value(const Cursor& c, std::uint32_t& out) { return read_integer(c, out, "u32"); }
std::optional<ReadError> read_value(const Cursor& c, std::uint64_t& out) { return read_integer(c, out, "u64"); }
std::optional<ReadError> read_value(const Cursor& c, std::int64_t& out) { return read_integer(c, out, "i64"); }

std::optional<ReadError> read_value(const Cursor& c, double& out) {
    const value& v = c.get();
    // Integers are accepted and converted; those above 2^53 in magnitude round to the nearest
    // double.
    if (const auto* d = v.if_double()) out = *d;
    else if (const auto* i = v.if_int64()) out = static_cast<double>(*i);
    else if (const auto* u = v.if_uint64()) out = static_cast<double>(*u);
    else return c.fail_type("f64");
    return std::nullopt;
}

std::optional<ReadError> read_value(const Cursor& c, object& out) {
    const auto* o = c.get().if_object();
    if (!o) return c.fail_type("a map");
    out = *o;
    return std::nullopt;
}

std::optional<ReadError> read_value(const Cursor& c, value& out) {
    out = c.get();
    return std::nullopt;
}

// Returns the index of the first entry of names equal to the string, so the order of names defines
// the numbering. A non-string fails as invalid type, and an unmatched string fails as unknown
// variant listing every name.
ReadResult<std::size_t> read_variant_name(const Cursor& c, std::span<const std::string_view> names,
                                          std::string_view expected) {
    const auto* s = c.get().if_string();
    if (!s) return std::unexpected(c.fail_type(expected));
    const std::string_view name(s->data(), s->size());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::unexpected(c.fail(unknown_variant(name, names)));
}

ReadResult<std::string_view> read_tag(const Cursor& c, std::string_view tag, std::string_view enum_text) {
    std::optional<Cursor> at;
    // A map carries the tag as a named member and an array carries it as its first element;
    // nothing else can name a variant.
    if (c.get().is_object()) {
        at = c.find(tag);
        if (!at) return std::unexpected(c.fail(missing_field(tag)));
    } else if (const auto* a = c.get().if_array()) {
        if (a->empty()) return std::unexpected(c.fail(invalid_length(0, enum_text)));
        at = c.element(0, (*a)[0]);
    } else {
        return std::unexpected(c.fail_type(enum_text));
    }
    const auto* s = at->get().if_string();
    if (!s) return std::unexpected(at->fail_type("variant identifier"));
    // The view points into the string held in c's tree, so it is valid only while that tree lives.
    return std::string_view(s->data(), s->size());
}

// ---- records ----

namespace detail {

std::optional<ReadError> read_record(const Cursor& c, const RecordShape& shape, std::span<const FieldRef> fields) {
    const std::size_t n = fields.size();
    // seen[i] marks field i as read, so required fields never met can be reported after the walk.
    std::vector<char> seen(n, 0);

    if (const object* o = c.get().if_object()) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(o->size());
        for (const auto& kv : *o) members.push_back(&kv);
        // With ByName, members are read in key order, so the first error reported is the first in
        // that order; otherwise the map's own order is kept.
        if (shape.order == MemberOrder::ByName)
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (const boost::json::key_value_pair* kv : members) {
            const std::string_view key(kv->key().data(), kv->key().size());
            // The tag member chose the variant and belongs to no field, so it is neither read nor
            // treated as unknown.
            if (!shape.tag.empty() && key == shape.tag) continue;
            std::size_t i = 0;
            while (i < n && fields[i].name != key) ++i;
            const Cursor member = c.member(key, kv->value());
            // An unknown key is skipped unless refuse_unknown is set; then the error lists all
            // field names as the accepted ones.
            if (i == n) {
                if (!shape.refuse_unknown) continue;
                std::vector<std::string_view> names;
                for (std::size_t k = 0; k < n; ++k) names.push_back(fields[k].name);
                return member.fail(unknown_field(key, names));
            }
            // The first field that fails ends the walk and its error carries the member's path;
            // later members are not read.
            if (auto e = fields[i].read(fields[i].reader, member)) return e;
            seen[i] = true;
        }
        // Required fields are checked in field order, so only the first one absent is named.
        for (std::size_t i = 0; i < n; ++i)
            if (!seen[i] && fields[i].required) return c.fail(missing_field(fields[i].name));
        return std::nullopt;
    }
    // Arrays are accepted only when the shape gives positional_text. A tagged array has its tag in
    // element 0, so fields start at element 1 and given counts only the elements after it.
    if (const array* a = c.get().if_array(); a && !shape.positional_text.empty()) {
        const std::size_t skip = shape.tag.empty() ? 0 : 1;
        const std::size_t given = a->size() > skip ? a->size() - skip : 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i < given) {
                // Element cursors keep the real array index, so with a tag the first field is
                // reported as `[1]`.
                if (auto e = fields[i].read(fields[i].reader, c.element(i + skip, (*a)[i + skip]))) return e;
            } else if (fields[i].required) {
                return c.fail(invalid_length(given, shape.positional_text));
            }
        }
        // Extra elements are checked only after every field has been read, so a field error takes
        // precedence over a length error.
        if (given > n) return c.fail(invalid_length(given, "fewer elements in array"));
        return std::nullopt;
    }
    // Scalars, and arrays for shapes without positional_text, are a type error.
    return c.fail_type(shape.text);
}

}  // namespace detail

}  // namespace zorv::platform::json
