// An MCP server's line on arbitrary bytes, read as the client reads it: the JSON-RPC classification
// (copying and moving alike), a result read as a tool result, and its content turned into parts
// under budgets the input chooses. The parts keep within both budgets and stay valid UTF-8.
//
// The input: two bytes of total budget and two of text budget (0xFFFF: unlimited), then the line.
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/jsonrpc.hpp>
#include <zorv/platform/mcp.hpp>
#include <zorv/platform/unicode.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

using namespace zorv::agent;
namespace json = zorv::platform::json;
namespace jsonrpc = zorv::platform::jsonrpc;
namespace mcp = zorv::platform::mcp;

namespace {

using zorv::fuzz::check;

std::uint64_t budget_of(const std::uint8_t* bytes) {
    const std::uint64_t value = std::uint64_t{bytes[0]} << 8 | bytes[1];
    return value == 0xFFFF ? UINT64_MAX : value;
}

bool same(const jsonrpc::Message& a, const jsonrpc::Message& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<jsonrpc::Request>(&a)) {
        const auto& y = std::get<jsonrpc::Request>(b);
        return x->method == y.method && x->id == y.id && x->params == y.params;
    }
    if (const auto* x = std::get_if<jsonrpc::Notification>(&a)) {
        const auto& y = std::get<jsonrpc::Notification>(b);
        return x->method == y.method && x->params == y.params;
    }
    if (const auto* x = std::get_if<jsonrpc::Response>(&a)) {
        const auto& y = std::get<jsonrpc::Response>(b);
        return x->id == y.id && x->kind == y.kind && x->value == y.value;
    }
    const auto& x = std::get<jsonrpc::Invalid>(a);
    const auto& y = std::get<jsonrpc::Invalid>(b);
    return x.code == y.code && x.message == y.message && x.id == y.id;
}

void convert(const json::array& content, std::uint64_t total, std::uint64_t text) {
    const auto parts = convert_tool_content(content, total, text);
    std::uint64_t used_total = 0;
    std::uint64_t used_text = 0;
    for (const auto& part : parts) {
        if (const auto* t = std::get_if<TextPart>(&part)) {
            check(!t->text.empty() && zorv::platform::unicode::is_valid_utf8(t->text));
            used_text += t->text.size();
            used_total += t->text.size();
        } else {
            const auto& image = std::get<ImagePart>(part);
            used_total += image.data.size() + image.media_type.size();
        }
    }
    check(used_text <= text && used_total <= total);
    (void)join_part_texts(parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t total = budget_of(data);
    const std::uint64_t text = budget_of(data + 2);
    // Read as the MCP client reads a server's line: broken text inside strings as U+FFFD.
    json::ReadOptions lenient_text;
    lenient_text.replace_invalid_text = true;
    auto parsed = json::parse(zorv::fuzz::as_text(data + 4, size - 4), lenient_text);
    if (!parsed) return 0;

    jsonrpc::ClassifyOptions lenient;
    lenient.require_version = false;
    const auto copied = jsonrpc::classify(*parsed, lenient);
    json::value moved_from = *parsed;
    const auto moved = jsonrpc::classify(std::move(moved_from), lenient);
    check(same(copied, moved));
    // The strict form only refuses what the lenient one reads.
    const auto strict = jsonrpc::classify(*parsed);
    check(same(strict, copied) || std::holds_alternative<jsonrpc::Invalid>(strict));

    const auto* response = std::get_if<jsonrpc::Response>(&copied);
    const json::value& result = response && response->kind == jsonrpc::ResponseKind::Result ? response->value : *parsed;
    auto tool = mcp::read_call_tool_result(result);
    if (!tool) return 0;
    const auto& object = result.get_object();
    check(object.at("content") == tool->content && !tool->raw.contains("content"));
    check(tool->raw.size() + 1 == object.size());
    const auto* is_error = object.if_contains("isError");
    check(tool->is_error == (is_error && is_error->is_bool() && is_error->get_bool()));
    convert(tool->content, total, text);
    return 0;
}
