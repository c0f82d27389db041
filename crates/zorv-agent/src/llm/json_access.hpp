// Lenient lookups for reading provider answers: a member that is missing or of another type is
// simply absent, as the readers treat every field of an answer as optional.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent::llm {

// The member `key` of an object (a null member counts as present); nullptr otherwise.
inline const boost::json::value* member(const boost::json::value* v, std::string_view key) {
    if (!v) return nullptr;
    const auto* o = v->if_object();
    return o ? o->if_contains(boost::json::string_view(key.data(), key.size())) : nullptr;
}

inline const boost::json::value* member(const boost::json::value& v, std::string_view key) { return member(&v, key); }

// Follows members one after another.
inline const boost::json::value* path(const boost::json::value* v, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) v = member(v, key);
    return v;
}
inline const boost::json::value* path(const boost::json::value& v, std::initializer_list<std::string_view> keys) {
    return path(&v, keys);
}

inline std::optional<std::string_view> string_of(const boost::json::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string().data(), v->get_string().size());
}

// The text when it is a string, else empty.
inline std::string_view text_of(const boost::json::value* v) { return string_of(v).value_or(std::string_view{}); }

inline const boost::json::array* array_of(const boost::json::value* v) { return v ? v->if_array() : nullptr; }
inline const boost::json::object* object_of(const boost::json::value* v) { return v ? v->if_object() : nullptr; }

// A non-negative integer; fractions, negatives and other types are absent.
inline std::optional<std::uint64_t> count_of(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

}  // namespace zorv::agent::llm
