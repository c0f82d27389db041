/*
 * Turns a settings text into one JSON object and reads optional string members from it. Failures
 * come back as error texts rather than exceptions, so callers can pass them straight up. UTF-8 is
 * checked before parsing.
 */
#include "json_file.hpp"

#include <zorv/platform/unicode.hpp>

namespace zorv::acp::detail {

namespace json = platform::json;

std::expected<json::object, std::string> parse_json_object(std::string_view content) {
    if (!platform::unicode::is_valid_utf8(content)) return std::unexpected("stream did not contain valid UTF-8");
    auto v = json::parse(content);
    if (!v) return std::unexpected(v.error().message);
    if (!v->is_object()) return std::unexpected("invalid type: " + std::string(json::type_name(*v)) + ", expected an object");
    return std::move(v->get_object());
}

std::expected<std::optional<std::string>, std::string> optional_text_member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    // An explicit null is treated the same as a missing key, so a file may write null to clear a
    // field.
    if (it == o.end() || it->value().is_null()) return std::nullopt;
    if (!it->value().is_string())
        return std::unexpected("invalid type: " + std::string(json::type_name(it->value())) +
                               ", expected a string or null for field `" + std::string(key) + "`");
    return std::string(it->value().get_string());
}

}  // namespace zorv::acp::detail
