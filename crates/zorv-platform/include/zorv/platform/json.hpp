// JSON values (Boost.JSON), a strict reader and the three writers every wire and file format uses.
//
// The reader refuses what Boost.JSON lets through: duplicate object member names at any depth,
// non-finite numbers and nesting beyond a limit; its errors name the line and column. Integers stay
// integers (int64, or uint64 above the int64 range); other numbers are doubles read exactly.
// The writers print integers as integers and doubles in their shortest round-trip form (`0.25`,
// `1.0`, `1e30`, `1.5e-7`), strings with the short escapes, `\u00xx` for other control
// characters and everything else (non-ASCII, `/`, DEL) raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/kind.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <zorv/platform/error.hpp>

namespace zorv::platform::json {

using value = boost::json::value;
using object = boost::json::object;
using array = boost::json::array;
using string = boost::json::string;
using kind = boost::json::kind;

struct ReadOptions {
    // Arrays and objects may nest this deep; one level more is refused ("recursion limit exceeded").
    std::size_t max_depth = 127;
    // Objects held by members of the top-level object with these names keep the last of repeated
    // member names instead of refusing them.
    std::vector<std::string> last_wins_members{};
    // Every object, at any depth, keeps the last of repeated member names (peers whose own
    // readers do so).
    bool duplicates_last_wins = false;
    // Inside strings, a lone surrogate escape and each ill-formed UTF-8 sequence read as U+FFFD
    // instead of being refused (peers whose writers let them through, as many languages' do).
    bool replace_invalid_text = false;
};

// Reads exactly one JSON value; only space, tab, line feed and carriage return may surround it.
// Errors read like "duplicate object member name: id at line 3 column 9".
[[nodiscard]] Result<value> parse(std::string_view text, const ReadOptions& options = {});

// The text of the value of member `name` of the top-level object (the last one when repeated),
// when that value is a string, number, `true`, `false` or `null`. A lenient scan that needs no
// valid JSON around the member: it serves to learn which request an unreadable answer was for.
[[nodiscard]] std::optional<std::string_view> top_level_member_text(std::string_view text, std::string_view name);

// Compact, members in insertion order.
[[nodiscard]] std::string write_compact(const value& v);
void write_compact(const value& v, std::string& out);  // appends

// Compact, members of every object sorted by the bytes of their names.
[[nodiscard]] std::string write_sorted(const value& v);
void write_sorted(const value& v, std::string& out);  // appends

// Two-space indent, ": " after names, members in insertion order, `[]` and `{}` when empty.
[[nodiscard]] std::string write_pretty(const value& v);

// One double in the writers' form (non-finite numbers are written `null`).
void write_double(double d, std::string& out);
// One JSON string literal with its quotes; invalid UTF-8 is written as U+FFFD.
void write_string(std::string_view s, std::string& out);

// The JSON type name alone: "null", "boolean", "integer", "floating point", "string", "sequence",
// "map". Records and lists are read with the typed reader (json_reader.hpp).
[[nodiscard]] std::string_view type_name(const value& v) noexcept;

// The member when present and not null, else nullptr.
[[nodiscard]] const value* find(const object& o, std::string_view key) noexcept;

}  // namespace zorv::platform::json
