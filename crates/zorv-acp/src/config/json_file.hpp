// The JSON form the small settings and goals files share: one object whose members are optional texts.
#pragma once

#include <zorv/platform/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp::detail {

// `content` as one JSON object; invalid UTF-8, a reader error or another top-level type is an error text.
std::expected<platform::json::object, std::string> parse_json_object(std::string_view content);

// null or absent gives none, a string its text, anything else an error naming the field.
std::expected<std::optional<std::string>, std::string> optional_text_member(const platform::json::object& o,
                                                                            std::string_view key);

}  // namespace zorv::acp::detail
