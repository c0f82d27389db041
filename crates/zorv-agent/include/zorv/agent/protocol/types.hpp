// The parameter records of the ACP methods zorv_agent serves, their decoding with exact fault texts,
// and the small text measures shared with the turn loop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zorv/agent/protocol/wire.hpp>

#include <boost/json/value.hpp>

namespace zorv::agent {

struct ContentBlock {
    enum class Kind { Text, ResourceLink, Unsupported };
    Kind kind = Kind::Text;
    std::string text;  // Text
    std::string uri;   // ResourceLink
    friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct InitializeParams {
    std::uint32_t protocol_version = 0;
    boost::json::value client_capabilities;
};

struct EnvVar {
    std::string name;
    std::string value;
    friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct McpServerStdio {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<EnvVar> env;
    friend bool operator==(const McpServerStdio&, const McpServerStdio&) = default;
};

struct SessionNewParams {
    std::string cwd;
    std::vector<McpServerStdio> mcp_servers;
    std::optional<std::string> system_prompt;
};

struct SessionPromptParams {
    std::string session_id;
    std::vector<ContentBlock> prompt;
};

struct SessionCancelParams {
    std::string session_id;
};

struct SessionSetModelParams {
    std::string session_id;
    std::string model_id;
};

struct SessionSteerParams {
    std::string session_id;
    std::vector<ContentBlock> prompt;
    std::string expected_run_id;
};

// Decoders without the method prefix: the error is the bare fault ("missing field `cwd`").
std::expected<InitializeParams, std::string> decode_initialize(const boost::json::value& v);
std::expected<SessionNewParams, std::string> decode_session_new(const boost::json::value& v);
std::expected<SessionPromptParams, std::string> decode_session_prompt(const boost::json::value& v);
std::expected<SessionCancelParams, std::string> decode_session_cancel(const boost::json::value& v);
std::expected<SessionSetModelParams, std::string> decode_session_set_model(const boost::json::value& v);
std::expected<SessionSteerParams, std::string> decode_session_steer(const boost::json::value& v);
std::expected<ContentBlock, std::string> decode_content_block(const boost::json::value& v);

// "<method>: <fault>" on failure.
template <class T>
std::expected<T, std::string> decode_params(const boost::json::value& params, std::string_view method);

std::string truncate_with_marker(std::string_view text, std::size_t limit);

struct TextPart {
    std::string text;
    friend bool operator==(const TextPart&, const TextPart&) = default;
};
struct ImagePart {
    std::string data;  // base64
    std::string media_type;
    friend bool operator==(const ImagePart&, const ImagePart&) = default;
};
using ContentPart = std::variant<TextPart, ImagePart>;

std::uint64_t content_part_bytes(const ContentPart& part);
std::uint64_t content_part_cost(const ContentPart& part);

inline constexpr std::string_view kUnsupportedBlockText =
    "prompt: unsupported content block (only text and resource_link are advertised)";

// The blocks as one text, joined by line feeds: Text gives its text, ResourceLink "[resource: <uri>]";
// an Unsupported block fails the whole list with InvalidParams and kUnsupportedBlockText.
std::expected<std::string, AgentError> render_prompt_text(const std::vector<ContentBlock>& blocks);

}  // namespace zorv::agent
