/*
 * Decodes the parameters of each request method from JSON into typed records, and holds small text
 * and size helpers. Each decoder lists its fields as Member entries that bind a name to a lambda
 * writing into a local record. It hands that table to decode_record, which accepts an object keyed
 * by name or an array in declared order. A failure comes back as one error string built with
 * describe_json, and decode_params prefixes it with the method name.
 */
#include <zorv/agent/types.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>

#include <boost/json.hpp>

namespace zorv::agent {

namespace json = boost::json;

namespace {

using Fault = std::optional<std::string>;

// For example, the string "x" where u32 was expected gives: invalid type: string "x", expected
// u32.
std::string invalid_type(const json::value& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

// One member of a record: its name, whether it must be present, how it is read and its default.
struct Member {
    std::string_view name;
    bool required;
    // Writes the decoded value into the record it captured and returns error text, or nothing on
    // success.
    std::function<Fault(const json::value&)> decode;
    // Runs only for an absent optional member. The default does nothing, which leaves the record's
    // initial value.
    std::function<void()> set_default = [] {};
};

// Reads a record from an object (members in ascending name order) or an array (positional).
Fault decode_record(const json::value& v, std::string_view record_text, std::string_view positional_text,
                    std::span<Member> members) {
    if (const auto* obj = v.if_object()) {
        std::vector<const json::key_value_pair*> sorted;
        sorted.reserve(obj->size());
        for (const auto& kv : *obj) sorted.push_back(&kv);
        // Keys are decoded in ascending order, not in the object's order. So with
        // {"value":1,"name":2}, the reported error is about `name`: invalid type: integer `2`,
        // expected a string.
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        std::vector<bool> seen(members.size(), false);
        for (const auto* kv : sorted) {
            // Keys matching no member are skipped without error.
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].name != kv->key()) continue;
                if (auto f = members[i].decode(kv->value())) return f;
                seen[i] = true;
            }
        }
        // Missing members are checked only after every key has been read, in declared order. The
        // first missing required member ends the decode, and optional ones get their default.
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (seen[i]) continue;
            if (members[i].required) return "missing field `" + std::string(members[i].name) + "`";
            members[i].set_default();
        }
        return std::nullopt;
    }
    if (const auto* arr = v.if_array()) {
        // Element i feeds member i. A short array fails on the first required member it lacks, so
        // a one-element EnvVar gives: invalid length 1, expected struct EnvVar with 2 elements.
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i < arr->size()) {
                if (auto f = members[i].decode((*arr)[i])) return f;
            } else if (members[i].required) {
                return "invalid length " + std::to_string(arr->size()) + ", expected " + std::string(positional_text);
            } else {
                members[i].set_default();
            }
        }
        // Extra elements are reported only after every member has decoded without error.
        if (arr->size() > members.size())
            return "invalid length " + std::to_string(arr->size()) + ", expected fewer elements in array";
        return std::nullopt;
    }
    // Any other kind, such as a number or a string, is rejected.
    return invalid_type(v, record_text);
}

// Captures `out` by reference, so the decoder must run while that string still exists. A
// non-string leaves it unchanged.
std::function<Fault(const json::value&)> string_into(std::string& out) {
    return [&out](const json::value& v) -> Fault {
        if (!v.is_string()) return invalid_type(v, "a string");
        out = std::string(v.get_string());
        return std::nullopt;
    };
}

template <class T, class F>
std::function<Fault(const json::value&)> list_into(std::vector<T>& out, F element) {
    // Builds a local vector and assigns `out` only when every element succeeds. The error text of
    // the first failing element is passed through unchanged.
    return [&out, element](const json::value& v) -> Fault {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        std::vector<T> items;
        items.reserve(v.get_array().size());
        for (const auto& e : v.get_array()) {
            auto r = element(e);
            if (!r) return r.error();
            items.push_back(std::move(*r));
        }
        out = std::move(items);
        return std::nullopt;
    };
}

std::expected<std::string, std::string> decode_string_element(const json::value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return std::string(v.get_string());
}

std::expected<EnvVar, std::string> decode_env_var(const json::value& v) {
    EnvVar e;
    Member m[] = {{"name", true, string_into(e.name)}, {"value", true, string_into(e.value)}};
    if (auto f = decode_record(v, "struct EnvVar", "struct EnvVar with 2 elements", m)) return std::unexpected(*f);
    return e;
}

std::expected<McpServerStdio, std::string> decode_mcp_server(const json::value& v) {
    McpServerStdio s;
    // args and env are optional and keep the record's initial value when absent. The positional
    // order is name, command, args, env.
    Member m[] = {
        {"name", true, string_into(s.name)},
        {"command", true, string_into(s.command)},
        {"args", false, list_into(s.args, decode_string_element)},
        {"env", false, list_into(s.env, decode_env_var)},
    };
    if (auto f = decode_record(v, "struct McpServerStdio", "struct McpServerStdio with 4 elements", m))
        return std::unexpected(*f);
    return s;
}

std::function<Fault(const json::value&)> blocks_into(std::vector<ContentBlock>& out) {
    // Each element goes through decode_content_block, so one bad block fails the whole list.
    return list_into(out, [](const json::value& e) { return decode_content_block(e); });
}

}  // namespace

// Names a JSON value's kind and content for error text. Arrays and objects are named by kind
// alone, without their contents.
std::string describe_json(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: {
        const double d = v.get_double();
        // Whole doubles under 1e16 in magnitude print with one decimal, so 3 stored as a double
        // shows as `3.0`. Other doubles use the shortest round-trip form from to_chars, such as
        // 2.5 or 1e+20.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.1f", d);
            return "floating point `" + std::string(buf) + "`";
        }
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case json::kind::string: return "string " + debug_quote(v.get_string());
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
    }
    return "value";
}

std::expected<ContentBlock, std::string> decode_content_block(const json::value& v) {
    constexpr std::string_view kEnumText = "internally tagged enum ContentBlock";
    const json::value* tag = nullptr;
    json::object rest_obj;
    json::array rest_arr;
    bool positional = false;
    // In an object, the "type" member picks the variant and the other members become its fields.
    // In an array, the first element is the tag and the rest are fields in order, so ["text","hi"]
    // becomes a Text block with text hi.
    if (const auto* obj = v.if_object()) {
        tag = obj->if_contains("type");
        if (!tag) return std::unexpected("missing field `type`");
        for (const auto& kv : *obj)
            if (kv.key() != "type") rest_obj.emplace(kv.key(), kv.value());
    } else if (const auto* arr = v.if_array()) {
        if (arr->empty()) return std::unexpected("invalid length 0, expected " + std::string(kEnumText));
        tag = &(*arr)[0];
        positional = true;
        for (std::size_t i = 1; i < arr->size(); ++i) rest_arr.push_back((*arr)[i]);
    } else {
        return std::unexpected(invalid_type(v, kEnumText));
    }
    // For example, {"type":1} gives: invalid type: integer `1`, expected variant identifier.
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    const std::string_view type = tag->get_string();
    ContentBlock block;
    Fault fault;
    // The remaining members are rebuilt in the input's own shape, so decode_record applies its
    // object or array rules to them.
    const json::value rest = positional ? json::value(std::move(rest_arr)) : json::value(std::move(rest_obj));
    if (type == "text") {
        block.kind = ContentBlock::Kind::Text;
        Member m[] = {{"text", true, string_into(block.text)}};
        fault = decode_record(rest, "struct variant ContentBlock::Text",
                              "struct variant ContentBlock::Text with 1 element", m);
    } else if (type == "resource_link") {
        block.kind = ContentBlock::Kind::ResourceLink;
        Member m[] = {{"uri", true, string_into(block.uri)}};
        fault = decode_record(rest, "struct variant ContentBlock::ResourceLink",
                              "struct variant ContentBlock::ResourceLink with 1 element", m);
    } else {
        // Any other tag is accepted as Unsupported without its fields being read.
        // prompt_text_from_blocks rejects such blocks.
        block.kind = ContentBlock::Kind::Unsupported;
    }
    if (fault) return std::unexpected(*fault);
    return block;
}

std::expected<InitializeParams, std::string> decode_initialize(const json::value& v) {
    InitializeParams p;
    Member m[] = {
        {"protocolVersion", true,
         [&p](const json::value& x) -> Fault {
             // Either JSON integer kind is accepted within 0 through UINT32_MAX. For example, -1
             // gives "invalid value: integer `-1`, expected u32", while 1.0 parses as a double and
             // gives "invalid type: floating point `1.0`, expected u32".
             if (x.is_uint64()) {
                 if (x.get_uint64() > UINT32_MAX) return "invalid value: " + describe_json(x) + ", expected u32";
                 p.protocol_version = static_cast<std::uint32_t>(x.get_uint64());
                 return std::nullopt;
             }
             if (x.is_int64()) {
                 const auto n = x.get_int64();
                 if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX))
                     return "invalid value: " + describe_json(x) + ", expected u32";
                 p.protocol_version = static_cast<std::uint32_t>(n);
                 return std::nullopt;
             }
             return invalid_type(x, "u32");
         }},
        {"clientCapabilities", false,
         [&p](const json::value& x) -> Fault {
             // Stored as whatever JSON value arrives, with no checks.
             p.client_capabilities = x;
             return std::nullopt;
         }},
    };
    if (auto f = decode_record(v, "struct InitializeParams", "struct InitializeParams with 2 elements", m))
        return std::unexpected(*f);
    return p;
}

std::expected<SessionNewParams, std::string> decode_session_new(const json::value& v) {
    SessionNewParams p;
    Member m[] = {
        {"cwd", true, string_into(p.cwd)},
        {"mcpServers", false, list_into(p.mcp_servers, decode_mcp_server)},
        {"systemPrompt", false,
         [&p](const json::value& x) -> Fault {
             // An explicit null clears the prompt, while an absent member leaves the record's
             // initial value.
             if (x.is_null()) {
                 p.system_prompt.reset();
                 return std::nullopt;
             }
             if (!x.is_string()) return invalid_type(x, "a string");
             p.system_prompt = std::string(x.get_string());
             return std::nullopt;
         }},
    };
    if (auto f = decode_record(v, "struct SessionNewParams", "struct SessionNewParams with 3 elements", m))
        return std::unexpected(*f);
    return p;
}

std::expected<SessionPromptParams, std::string> decode_session_prompt(const json::value& v) {
    SessionPromptParams p;
    // Both members are required, and prompt is read as a list of content blocks.
    Member m[] = {{"sessionId", true, string_into(p.session_id)}, {"prompt", true, blocks_into(p.prompt)}};
    if (auto f = decode_record(v, "struct SessionPromptParams", "struct SessionPromptParams with 2 elements", m))
        return std::unexpected(*f);
    return p;
}

std::expected<SessionCancelParams, std::string> decode_session_cancel(const json::value& v) {
    SessionCancelParams p;
    Member m[] = {{"sessionId", true, string_into(p.session_id)}};
    if (auto f = decode_record(v, "struct SessionCancelParams", "struct SessionCancelParams with 1 element", m))
        return std::unexpected(*f);
    return p;
}

std::expected<SessionSetModelParams, std::string> decode_session_set_model(const json::value& v) {
    SessionSetModelParams p;
    Member m[] = {{"sessionId", true, string_into(p.session_id)}, {"modelId", true, string_into(p.model_id)}};
    if (auto f =
            decode_record(v, "struct SessionSetModelParams", "struct SessionSetModelParams with 2 elements", m))
        return std::unexpected(*f);
    return p;
}

std::expected<SessionSteerParams, std::string> decode_session_steer(const json::value& v) {
    SessionSteerParams p;
    // prompt is optional but sits between two required members. So a positional array has to
    // supply it in order to reach expectedRunId.
    Member m[] = {
        {"sessionId", true, string_into(p.session_id)},
        {"prompt", false, blocks_into(p.prompt)},
        {"expectedRunId", true, string_into(p.expected_run_id)},
    };
    if (auto f = decode_record(v, "struct SessionSteerParams", "struct SessionSteerParams with 3 elements", m))
        return std::unexpected(*f);
    return p;
}

namespace {
template <class T, class F>
std::expected<T, std::string> prefixed(F decode, const json::value& v, std::string_view method) {
    auto r = decode(v);
    if (!r) return std::unexpected(std::string(method) + ": " + r.error());
    return std::move(*r);
}
}  // namespace

// Each specialization routes its parameter type to the matching decoder through prefixed.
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

// Text within the limit is returned whole. Otherwise the marker's 12 bytes come out of the limit,
// so a 20-byte text with limit 15 keeps at most 3 bytes plus the marker, 15 bytes in all. A limit
// under 12 yields an empty string.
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

std::uint64_t content_part_bytes(const ContentPart& part) {
    // Counts the bytes actually held: the text length, or an image's data plus its media type
    // string.
    if (const auto* t = std::get_if<TextPart>(&part)) return t->text.size();
    const auto& img = std::get<ImagePart>(part);
    return img.data.size() + img.media_type.size();
}

std::uint64_t content_part_cost(const ContentPart& part) {
    if (const auto* t = std::get_if<TextPart>(&part)) return t->text.size();
    // Unlike content_part_bytes, an image costs a flat 16384 plus its media type length, whatever
    // its data size. A 1 MB image of type image/png (9 bytes) costs 16393.
    return 16384 + std::get<ImagePart>(part).media_type.size();
}

std::expected<std::vector<std::string>, std::string> prompt_text_from_blocks(const std::vector<ContentBlock>& blocks) {
    std::vector<std::string> out;
    out.reserve(blocks.size());
    // Text blocks give their text, and links give "[resource: <uri>]". A single Unsupported block
    // fails the whole list with kUnsupportedBlockText, and everything built so far is discarded.
    for (const auto& b : blocks) {
        switch (b.kind) {
        case ContentBlock::Kind::Text: out.push_back(b.text); break;
        case ContentBlock::Kind::ResourceLink: out.push_back("[resource: " + b.uri + "]"); break;
        case ContentBlock::Kind::Unsupported: return std::unexpected(std::string(kUnsupportedBlockText));
        }
    }
    return out;
}

}  // namespace zorv::agent
