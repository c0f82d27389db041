// Value display and the context of variables and functions.
#include <charconv>

#include <fmt/format.h>

#include "program.hpp"

namespace zorv::platform::expr {

// Only a value outside the enumerators falls through the switch to "unknown".
std::string_view to_string(ValueKind kind) {
    switch (kind) {
        case ValueKind::String: return "string";
        case ValueKind::Integer: return "integer";
        case ValueKind::Float: return "float";
        case ValueKind::Boolean: return "boolean";
        case ValueKind::Tuple: return "tuple";
        case ValueKind::Empty: return "empty";
    }
    return "unknown";
}

namespace {

// Strings are quoted and escape only quote, backslash, newline, tab and carriage return, so `a"b`
// prints as "a\"b"; every other byte is copied raw. Tuples recurse per item.
void append(std::string& out, const Value& v) {
    switch (v.kind()) {
        case ValueKind::String:
            out += '"';
            for (char c : *v.as_string()) {
                switch (c) {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\n': out += "\\n"; break;
                    case '\t': out += "\\t"; break;
                    case '\r': out += "\\r"; break;
                    default: out += c;
                }
            }
            out += '"';
            break;
        case ValueKind::Integer: out += std::to_string(*v.as_integer()); break;
        case ValueKind::Float: {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, *v.as_float());
            std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
            out += text;
            // Keep floats recognisable: 2.0 rather than 2.
            if (text.find_first_of(".ein") == std::string_view::npos) out += ".0";
            break;
        }
        case ValueKind::Boolean: out += *v.as_boolean() ? "true" : "false"; break;
        case ValueKind::Tuple: {
            out += '(';
            bool first = true;
            for (const Value& item : *v.as_tuple()) {
                if (!first) out += ", ";
                first = false;
                append(out, item);
            }
            out += ')';
            break;
        }
        // An empty value and a tuple with no items both print "()".
        case ValueKind::Empty: out += "()"; break;
    }
}

}  // namespace

std::string to_string(const Value& value) {
    std::string out;
    append(out, value);
    return out;
}

// An existing entry with the same name is replaced, not duplicated.
void Context::set_variable(std::string name, Value value) { variables_.insert_or_assign(std::move(name), std::move(value)); }

void Context::set_function(std::string name, Function function) {
    functions_.insert_or_assign(std::move(name), std::move(function));
}

// Returns nullptr when absent, otherwise the address of the stored value itself.
const Value* Context::variable(std::string_view name) const {
    auto it = variables_.find(name);
    return it == variables_.end() ? nullptr : &it->second;
}

const Function* Context::function(std::string_view name) const {
    auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : &it->second;
}

}  // namespace zorv::platform::expr
