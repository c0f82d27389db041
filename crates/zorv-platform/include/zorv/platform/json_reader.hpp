// The typed JSON reader: records, lists, numbers and enums read from a parsed value, with the
// member path of every fault and the fault texts every format shares ("missing field `cwd`",
// "invalid type: integer `5`, expected a string", "unknown variant `x`, expected one of `a`, `b`",
// "unknown field `x`, expected `a`"). Each subsystem words the final error itself: the bare
// fault, the fault with its path, or its own prefix.
//
//   EnvVar e;
//   const json::RecordShape shape{"struct EnvVar", "struct EnvVar with 2 elements"};
//   auto r = json::read_record(cursor, shape, json::required_field("name", e.name),
//                             json::required_field("value", e.value));
//   if (!r) return r.error().fault;   // "missing field `value`"; r.error().path: "env[1]"
#pragma once

#include <zorv/platform/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorv::platform::json {

// Where a typed read failed.
struct ReadError {
    std::string fault;  // the shared text
    std::string path;   // "mcpServers[0].env[1].value"; empty at the root
    friend bool operator==(const ReadError&, const ReadError&) = default;
};
// "<path>: <fault>", or the fault alone at the root.
std::string to_string(const ReadError& e);

template <class T>
using ReadResult = std::expected<T, ReadError>;

// The short description of a found value in faults: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (the text as `unicode::debug_quoted` shows it),
// "sequence", "map".
std::string describe(const value& v);

// The shared fault texts.
std::string invalid_type(const value& found, std::string_view expected);
std::string invalid_value(const value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
// "unknown field `x`, expected `a`" / "..., expected `a` or `b`" / "..., expected one of `a`,
// `b`, `c`" / "..., there are no fields"; variants alike.
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// A value being read and the path that led to it. A child refers to its parent: keep the parent
// alive while the child is used (a read keeps them all on its stack).
class Cursor {
public:
    explicit Cursor(const value& v) : v_(&v) {}

    const value& get() const { return *v_; }
    Cursor member(std::string_view name, const value& v) const { return Cursor(v, this, name, 0); }
    Cursor element(std::size_t index, const value& v) const { return Cursor(v, this, {}, index + 1); }
    // The member `name` of an object, when there is one (null counts as present).
    std::optional<Cursor> find(std::string_view name) const;

    std::string path() const;
    ReadError fail(std::string fault) const { return ReadError{std::move(fault), path()}; }
    ReadError fail_type(std::string_view expected) const { return fail(invalid_type(*v_, expected)); }

private:
    Cursor(const value& v, const Cursor* parent, std::string_view key, std::size_t element)
        : v_(&v), parent_(parent), key_(key), element_(element) {}
    const value* v_;
    const Cursor* parent_ = nullptr;
    std::string_view key_;     // a member's name
    std::size_t element_ = 0;  // an element's index + 1
};

// ---------------------------------------------------------------------------------------------
// Values. Each reads into `out` and reports the first fault; the expectations are the names of
// the types ("a string", "a boolean", "u32", "u64", "i64", "f64", "a sequence", "a map").

std::optional<ReadError> read_value(const Cursor& c, std::string& out);
std::optional<ReadError> read_value(const Cursor& c, bool& out);
std::optional<ReadError> read_value(const Cursor& c, std::uint32_t& out);
std::optional<ReadError> read_value(const Cursor& c, std::uint64_t& out);
std::optional<ReadError> read_value(const Cursor& c, std::int64_t& out);
std::optional<ReadError> read_value(const Cursor& c, double& out);  // any number
std::optional<ReadError> read_value(const Cursor& c, object& out);
std::optional<ReadError> read_value(const Cursor& c, value& out);   // anything, copied

// Null reads as nothing; anything else as T.
template <class T>
std::optional<ReadError> read_value(const Cursor& c, std::optional<T>& out) {
    if (c.get().is_null()) {
        out.reset();
        return std::nullopt;
    }
    T item{};
    if (auto e = read_value(c, item)) return e;
    out = std::move(item);
    return std::nullopt;
}

// A sequence, element by element; the first element that fails decides.
template <class T, class Read>
std::optional<ReadError> read_list(const Cursor& c, std::vector<T>& out, Read read) {
    const array* a = c.get().if_array();
    if (!a) return c.fail_type("a sequence");
    std::vector<T> items;
    items.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        T item{};
        if (auto e = read(c.element(i, (*a)[i]), item)) return e;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
}

template <class T>
std::optional<ReadError> read_value(const Cursor& c, std::vector<T>& out) {
    return read_list(c, out, [](const Cursor& e, T& item) { return read_value(e, item); });
}

// A unit enum written as one of `names` (their index is returned).
ReadResult<std::size_t> read_variant_name(const Cursor& c, std::span<const std::string_view> names,
                                          std::string_view expected = "a string");

// The tag of an internally tagged enum: the string member `tag` of an object, or the first
// element of an array. Other values: "invalid type: ..., expected <enum_text>"; a tag that is no
// string: "invalid type: ..., expected variant identifier".
ReadResult<std::string_view> read_tag(const Cursor& c, std::string_view tag, std::string_view enum_text);

// ---------------------------------------------------------------------------------------------
// Records

enum class MemberOrder {
    AsWritten,  // the object's members as they stand
    ByName,     // in ascending byte order of their names, so faults come in that order
};

struct RecordShape {
    // "struct EnvVar": the expectation when the value is neither an object nor an array.
    std::string_view text;
    // "struct EnvVar with 2 elements": the expectation of a short array; empty: arrays are not a
    // form of this record.
    std::string_view positional_text = {};
    MemberOrder order = MemberOrder::AsWritten;
    bool refuse_unknown = false;  // an unlisted member is "unknown field"
    // A variant of an internally tagged enum: its tag member is skipped, and so is the first
    // element of the array form.
    std::string_view tag = {};
};

namespace detail {

// A non-owning reference to a field's reader.
struct FieldRef {
    std::string_view name;
    bool required;
    const void* reader;
    std::optional<ReadError> (*read)(const void* reader, const Cursor& c);
};

std::optional<ReadError> read_record(const Cursor& c, const RecordShape& shape, std::span<const FieldRef> fields);

template <class Read>
struct Field {
    std::string_view name;
    bool required;
    Read read;  // (const Cursor&) -> std::optional<ReadError>
    FieldRef ref() const {
        return FieldRef{name, required, &read,
                        [](const void* r, const Cursor& c) { return (*static_cast<const Read*>(r))(c); }};
    }
};

template <class T>
auto into(T& out) {
    return [&out](const Cursor& c) { return read_value(c, out); };
}

template <class T, class Read>
auto into(T& out, Read read) {
    return [&out, read](const Cursor& c) -> std::optional<ReadError> { return read(c, out); };
}

}  // namespace detail

// A field that must be present; read with `read_value`, or with `read(cursor, out)`.
template <class T>
auto required_field(std::string_view name, T& out) {
    return detail::Field<decltype(detail::into(out))>{name, true, detail::into(out)};
}
template <class T, class Read>
auto required_field(std::string_view name, T& out, Read read) {
    return detail::Field<decltype(detail::into(out, read))>{name, true, detail::into(out, read)};
}
// A field that may be left out: `out` keeps what it holds then.
template <class T>
auto optional_field(std::string_view name, T& out) {
    return detail::Field<decltype(detail::into(out))>{name, false, detail::into(out)};
}
template <class T, class Read>
auto optional_field(std::string_view name, T& out, Read read) {
    return detail::Field<decltype(detail::into(out, read))>{name, false, detail::into(out, read)};
}

// Reads a record from an object (its listed members; unlisted ones skipped or refused), or
// from an array (the fields in their order) when the shape allows; anything else is "invalid
// type". After the members, the first required field not seen, in field order, is "missing
// field". The first fault ends the read.
template <class... F>
ReadResult<void> read_record(const Cursor& c, const RecordShape& shape, const F&... fields) {
    const detail::FieldRef refs[] = {fields.ref()...};
    if (auto e = detail::read_record(c, shape, refs)) return std::unexpected(std::move(*e));
    return {};
}

inline ReadResult<void> read_record(const Cursor& c, const RecordShape& shape) {
    if (auto e = detail::read_record(c, shape, {})) return std::unexpected(std::move(*e));
    return {};
}

}  // namespace zorv::platform::json
