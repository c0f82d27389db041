/*
 * Provides small helpers over JSON values: a readable type name for messages, and member lookup
 * that treats null as absent.
 */
#include <zorv/platform/json.hpp>

namespace zorv::platform::json {

std::string_view type_name(const value& v) noexcept {
    switch (v.kind()) {
        case kind::null: return "null";
        case kind::bool_: return "boolean";
        case kind::int64:
        // Both integer kinds share one name, so messages do not depend on the number's sign.
        case kind::uint64: return "integer";
        case kind::double_: return "floating point";
        case kind::string: return "string";
        case kind::array: return "sequence";
        case kind::object: return "map";
    }
    return "unknown";
}

const value* find(const object& o, std::string_view key) noexcept {
    const value* v = o.if_contains(boost::json::string_view(key.data(), key.size()));
    // A member whose value is null gives nullptr, the same as a missing member.
    return v && !v->is_null() ? v : nullptr;
}

}  // namespace zorv::platform::json
