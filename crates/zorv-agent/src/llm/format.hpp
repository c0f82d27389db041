// Pieces the three provider wire formats (Chat Completions, Anthropic Messages, Responses) share.
#pragma once

#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/protocol/wire.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

// The parts joined by line feeds, a text part as its text and an image as `image_text` says.
template <class ImageText>
std::string join_parts_with(const std::vector<ContentPart>& parts, ImageText image_text) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('\n');
        if (const auto* t = std::get_if<TextPart>(&parts[i]))
            out += t->text;
        else
            out += image_text(std::get<ImagePart>(parts[i]));
    }
    return out;
}

// The parts joined by line feeds, each image replaced by a note that it follows in the next user
// message (so an image-only result still names every image).
std::string tool_result_text(const std::vector<ContentPart>& parts);

// Appends {"role":"user","content":[<pending>]} when anything is pending, and empties the list.
void flush_pending_parts(boost::json::array& messages, boost::json::array& pending);

LlmStopReason map_stop_reason(std::optional<std::string_view> text);

// Null arguments become {}; anything but an object, or an empty id or name, fails the round.
std::expected<ToolCall, AgentError> make_tool_call(std::string id, std::string name, boost::json::value arguments,
                                                   boost::json::object provider_fields);

// usage.cache_read_input_tokens when it is a count, else the count at usage.<fallback_path>.
std::optional<std::uint64_t> cached_input_tokens_of(const boost::json::value& body,
                                                    std::initializer_list<std::string_view> fallback_path);

// A JSON value in the text form it takes inside a request string (members in ascending key order).
std::string json_text(const boost::json::object& o);

// "data:<media type>;base64,<data>"
std::string image_data_url(const ImagePart& image);

}  // namespace zorv::agent
