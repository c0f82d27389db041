#include <zorv/platform/json.hpp>

namespace zorv::platform::json {
namespace {

std::string field(std::string_view key) { return "field `" + std::string(key) + "`"; }

Result<const value*> member(const object& o, std::string_view key) {
    const auto it = o.find(boost::json::string_view(key.data(), key.size()));
    if (it == o.end()) return fail("missing " + field(key));
    return &it->value();
}

std::unexpected<Error> wrong_type(const value& v, std::string_view expected, std::string_view key) {
    return fail("invalid type: " + std::string(type_name(v)) + ", expected " + std::string(expected) + " for " +
                field(key));
}

}  // namespace

std::string_view type_name(const value& v) noexcept {
    switch (v.kind()) {
        case kind::null: return "null";
        case kind::bool_: return "boolean";
        case kind::int64:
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
    return v && !v->is_null() ? v : nullptr;
}

Result<std::string_view> get_string(const object& o, std::string_view key) {
    auto v = member(o, key);
    if (!v) return std::unexpected(v.error());
    if (const auto* s = (*v)->if_string()) return std::string_view(s->data(), s->size());
    return wrong_type(**v, "a string", key);
}

Result<std::int64_t> get_int(const object& o, std::string_view key) {
    auto v = member(o, key);
    if (!v) return std::unexpected(v.error());
    if (const auto* i = (*v)->if_int64()) return *i;
    if ((*v)->is_uint64()) return fail("integer out of range for " + field(key));
    return wrong_type(**v, "an integer", key);
}

Result<std::uint64_t> get_uint(const object& o, std::string_view key) {
    auto v = member(o, key);
    if (!v) return std::unexpected(v.error());
    if (const auto* u = (*v)->if_uint64()) return *u;
    if (const auto* i = (*v)->if_int64()) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        return fail("integer out of range for " + field(key));
    }
    return wrong_type(**v, "an unsigned integer", key);
}

Result<double> get_number(const object& o, std::string_view key) {
    auto v = member(o, key);
    if (!v) return std::unexpected(v.error());
    if (const auto* d = (*v)->if_double()) return *d;
    if (const auto* i = (*v)->if_int64()) return static_cast<double>(*i);
    if (const auto* u = (*v)->if_uint64()) return static_cast<double>(*u);
    return wrong_type(**v, "a number", key);
}

Result<bool> get_bool(const object& o, std::string_view key) {
    auto v = member(o, key);
    if (!v) return std::unexpected(v.error());
    if (const auto* b = (*v)->if_bool()) return *b;
    return wrong_type(**v, "a boolean", key);
}

Result<const object*> get_object(const object& o, std::string_view key) {
    auto v = member(o, key);
    if (!v) return std::unexpected(v.error());
    if (const auto* obj = (*v)->if_object()) return obj;
    return wrong_type(**v, "an object", key);
}

Result<const array*> get_array(const object& o, std::string_view key) {
    auto v = member(o, key);
    if (!v) return std::unexpected(v.error());
    if (const auto* a = (*v)->if_array()) return a;
    return wrong_type(**v, "an array", key);
}

}  // namespace zorv::platform::json
