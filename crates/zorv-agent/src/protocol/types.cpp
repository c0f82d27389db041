/*
 * Decodes the agent's JSON-RPC request parameters into typed records and provides small helpers
 * for prompt content. Each decode_* function fills a record through platform::json::read_record,
 * naming its required and optional members. Nested lists of environment variables, MCP servers and
 * content blocks go through read_list with a reader for each element. A content block is read by
 * taking its "type" tag first and then the members of the matching variant. decode_params adds the
 * method name to any fault, and the remaining functions truncate text at UTF-8 boundaries, size
 * content parts and flatten prompt blocks to text.
 */
#include <zorv/agent/protocol/types.hpp>

#include <zorv/platform/json_reader.hpp>

#include <boost/json.hpp>

namespace zorv::agent {

namespace json = boost::json;

namespace {

using platform::json::Cursor;
using platform::json::MemberOrder;
using platform::json::ReadError;
using platform::json::RecordShape;
using platform::json::optional_field;
using platform::json::required_field;

// The parameter records read their members in ascending name order, so that of two faulty
// members the smaller name is reported.
constexpr RecordShape shape(std::string_view text, std::string_view positional) {
    return RecordShape{text, positional, MemberOrder::ByName, false, {}};
}

// The first text names the record and the second its positional form, whose element count matches
// the number of members its reader passes: EnvVar reads name and value, so 2, and McpServerStdio
// reads 4. Adding or removing a member means changing that count too.
constexpr RecordShape kEnvVar = shape("struct EnvVar", "struct EnvVar with 2 elements");
constexpr RecordShape kMcpServer = shape("struct McpServerStdio", "struct McpServerStdio with 4 elements");
constexpr RecordShape kInitialize = shape("struct InitializeParams", "struct InitializeParams with 2 elements");
constexpr RecordShape kSessionNew = shape("struct SessionNewParams", "struct SessionNewParams with 3 elements");
constexpr RecordShape kSessionPrompt = shape("struct SessionPromptParams", "struct SessionPromptParams with 2 elements");
constexpr RecordShape kSessionCancel = shape("struct SessionCancelParams", "struct SessionCancelParams with 1 element");
constexpr RecordShape kSessionSetModel =
    shape("struct SessionSetModelParams", "struct SessionSetModelParams with 2 elements");
constexpr RecordShape kSessionSteer = shape("struct SessionSteerParams", "struct SessionSteerParams with 3 elements");
// The description handed to read_tag when a content block's "type" member is looked up.
constexpr std::string_view kContentBlockText = "internally tagged enum ContentBlock";

// Differs from shape only in naming "type" in the last slot, the member that read_content_block
// has already consumed as the tag; the plain record shapes leave that slot empty.
constexpr RecordShape variant_shape(std::string_view text, std::string_view positional) {
    return RecordShape{text, positional, MemberOrder::ByName, false, "type"};
}

// Converts read_record's result into the optional-error form that read_list and optional_field
// take: nullopt means the element was read.
std::optional<ReadError> read_env_var(const Cursor& c, EnvVar& e) {
    auto r = platform::json::read_record(c, kEnvVar, required_field("name", e.name), required_field("value", e.value));
    return r ? std::nullopt : std::optional<ReadError>(r.error());
}

// Adapts read_env_var to read_list so that "env" can be read as an optional list inside each MCP
// server.
std::optional<ReadError> read_env_list(const Cursor& c, std::vector<EnvVar>& out) {
    return platform::json::read_list(c, out, read_env_var);
}

// "name" and "command" must be present, while "args" and "env" may be missing; "env" is a list of
// name/value records.
std::optional<ReadError> read_mcp_server(const Cursor& c, McpServerStdio& s) {
    auto r = platform::json::read_record(c, kMcpServer, required_field("name", s.name),
                                         required_field("command", s.command), optional_field("args", s.args),
                                         optional_field("env", s.env, read_env_list));
    return r ? std::nullopt : std::optional<ReadError>(r.error());
}

std::optional<ReadError> read_mcp_servers(const Cursor& c, std::vector<McpServerStdio>& out) {
    return platform::json::read_list(c, out, read_mcp_server);
}

// Declared ahead of its definition because read_blocks, defined first, needs it.
std::optional<ReadError> read_content_block(const Cursor& c, ContentBlock& block);

std::optional<ReadError> read_blocks(const Cursor& c, std::vector<ContentBlock>& out) {
    return platform::json::read_list(c, out, read_content_block);
}

std::optional<ReadError> read_content_block(const Cursor& c, ContentBlock& block) {
    // The tag is read before any member; if it can't be read, its error is returned and block
    // keeps its previous kind and contents.
    auto tag = platform::json::read_tag(c, "type", kContentBlockText);
    if (!tag) return tag.error();
    platform::json::ReadResult<void> r;
    if (*tag == "text") {
        block.kind = ContentBlock::Kind::Text;
        r = platform::json::read_record(
            c, variant_shape("struct variant ContentBlock::Text", "struct variant ContentBlock::Text with 1 element"),
            required_field("text", block.text));
    } else if (*tag == "resource_link") {
        // A resource link keeps only its "uri"; the text member is not read for this kind.
        block.kind = ContentBlock::Kind::ResourceLink;
        r = platform::json::read_record(c,
                                        variant_shape("struct variant ContentBlock::ResourceLink",
                                                      "struct variant ContentBlock::ResourceLink with 1 element"),
                                        required_field("uri", block.uri));
    } else {
        // An unrecognised tag only sets the kind and reads no members, so text and uri stay empty
        // and r keeps its default state; render_prompt_text is where this kind is refused.
        block.kind = ContentBlock::Kind::Unsupported;
    }
    // The error carries the variant's shape text, so a fault inside a text block is reported
    // against ContentBlock::Text.
    return r ? std::nullopt : std::optional<ReadError>(r.error());
}

// The bare fault: the agent's texts carry no member path.
template <class T>
std::expected<T, std::string> finish(platform::json::ReadResult<void> r, T value) {
    // On failure the partly filled value is dropped and only the fault text is kept.
    if (!r) return std::unexpected(std::move(r.error().fault));
    return value;
}

}  // namespace

// Same result as finish, but read_content_block already returns an optional error, so the fault is
// moved out directly.
std::expected<ContentBlock, std::string> decode_content_block(const json::value& v) {
    ContentBlock block;
    if (auto e = read_content_block(Cursor(v), block)) return std::unexpected(std::move(e->fault));
    return block;
}

// "protocolVersion" is required; on_initialize later caps it at 2.
std::expected<InitializeParams, std::string> decode_initialize(const json::value& v) {
    InitializeParams p;
    auto r = platform::json::read_record(Cursor(v), kInitialize, required_field("protocolVersion", p.protocol_version),
                                         optional_field("clientCapabilities", p.client_capabilities));
    return finish(std::move(r), std::move(p));
}

// Only "cwd" is required; when "mcpServers" is present, each server in it must carry a name and a
// command or the whole request fails.
std::expected<SessionNewParams, std::string> decode_session_new(const json::value& v) {
    SessionNewParams p;
    auto r = platform::json::read_record(Cursor(v), kSessionNew, required_field("cwd", p.cwd),
                                         optional_field("mcpServers", p.mcp_servers, read_mcp_servers),
                                         optional_field("systemPrompt", p.system_prompt));
    return finish(std::move(r), std::move(p));
}

// Every prompt block must decode, but a block with an unknown type still decodes as Unsupported
// and is only refused when the prompt is rendered.
std::expected<SessionPromptParams, std::string> decode_session_prompt(const json::value& v) {
    SessionPromptParams p;
    auto r = platform::json::read_record(Cursor(v), kSessionPrompt, required_field("sessionId", p.session_id),
                                         required_field("prompt", p.prompt, read_blocks));
    return finish(std::move(r), std::move(p));
}

std::expected<SessionCancelParams, std::string> decode_session_cancel(const json::value& v) {
    SessionCancelParams p;
    auto r = platform::json::read_record(Cursor(v), kSessionCancel, required_field("sessionId", p.session_id));
    return finish(std::move(r), std::move(p));
}

std::expected<SessionSetModelParams, std::string> decode_session_set_model(const json::value& v) {
    SessionSetModelParams p;
    auto r = platform::json::read_record(Cursor(v), kSessionSetModel, required_field("sessionId", p.session_id),
                                         required_field("modelId", p.model_id));
    return finish(std::move(r), std::move(p));
}

// "prompt" may be missing here, and an empty "expectedRunId" string is accepted; on_steer refuses
// both empty cases itself.
std::expected<SessionSteerParams, std::string> decode_session_steer(const json::value& v) {
    SessionSteerParams p;
    auto r = platform::json::read_record(Cursor(v), kSessionSteer, required_field("sessionId", p.session_id),
                                         optional_field("prompt", p.prompt, read_blocks),
                                         required_field("expectedRunId", p.expected_run_id));
    return finish(std::move(r), std::move(p));
}

namespace {
template <class T, class F>
std::expected<T, std::string> prefixed(F decode, const json::value& v, std::string_view method) {
    auto r = decode(v);
    if (!r) return std::unexpected(std::string(method) + ": " + r.error());
    return std::move(*r);
}
}  // namespace

// Each specialisation ties one record type to its decoder, so read_params<P> picks the matching
// decoder by type alone.
template <>
std::expected<InitializeParams, std::string> decode_params(const json::value& v, std::string_view m) {
    return prefixed<InitializeParams>(decode_initialize, v, m);
}
template <>
std::expected<SessionNewParams, std::string> decode_params(const json::value& v, std::string_view m) {
    return prefixed<SessionNewParams>(decode_session_new, v, m);
}
template <>
std::expected<SessionPromptParams, std::string> decode_params(const json::value& v, std::string_view m) {
    return prefixed<SessionPromptParams>(decode_session_prompt, v, m);
}
template <>
std::expected<SessionCancelParams, std::string> decode_params(const json::value& v, std::string_view m) {
    return prefixed<SessionCancelParams>(decode_session_cancel, v, m);
}
template <>
std::expected<SessionSetModelParams, std::string> decode_params(const json::value& v, std::string_view m) {
    return prefixed<SessionSetModelParams>(decode_session_set_model, v, m);
}
template <>
std::expected<SessionSteerParams, std::string> decode_params(const json::value& v, std::string_view m) {
    return prefixed<SessionSteerParams>(decode_session_steer, v, m);
}

// Cuts text so that the result, marker included, never exceeds limit. The marker is 12 bytes long,
// so with limit 20 and 30 bytes of text the cut starts at 8. If byte 8 is a UTF-8 continuation
// byte (10xxxxxx), the cut steps back to the lead byte so that no character is split. Text that
// fits is returned whole. A limit below 12 gives an empty string, and stepping back can reach 0,
// which leaves just the marker.
std::string truncate_with_marker(std::string_view text, std::size_t limit) {
    constexpr std::string_view kMarker = "\n[truncated]";
    if (text.size() <= limit) return std::string(text);
    if (limit < kMarker.size()) return {};
    std::size_t cut = limit - kMarker.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += kMarker;
    return out;
}

// Counts stored bytes: a text part's length, or an image's data length plus its media type length.
std::uint64_t content_part_bytes(const ContentPart& part) {
    if (const auto* t = std::get_if<TextPart>(&part)) return t->text.size();
    const auto& img = std::get<ImagePart>(part);
    return img.data.size() + img.media_type.size();
}

// Unlike content_part_bytes, an image's cost ignores its data: it is a fixed 16384 plus the length
// of its media type, while text costs its byte length.
std::uint64_t content_part_cost(const ContentPart& part) {
    if (const auto* t = std::get_if<TextPart>(&part)) return t->text.size();
    return 16384 + std::get<ImagePart>(part).media_type.size();
}

// Joins blocks with newlines, so a Text "hi" followed by a ResourceLink "x" gives "hi\n[resource:
// x]". A single Unsupported block anywhere fails the whole render with invalid_params, discarding
// whatever was built before it.
std::expected<std::string, AgentError> render_prompt_text(const std::vector<ContentBlock>& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ContentBlock& b = blocks[i];
        if (i) out += '\n';
        switch (b.kind) {
        case ContentBlock::Kind::Text: out += b.text; break;
        case ContentBlock::Kind::ResourceLink: out += "[resource: " + b.uri + "]"; break;
        case ContentBlock::Kind::Unsupported:
            return std::unexpected(AgentError::invalid_params(std::string(kUnsupportedBlockText)));
        }
    }
    return out;
}

}  // namespace zorv::agent
