// The ChatGPT plan's event stream on arbitrary bytes, fed in pieces whose sizes the input chooses:
// however the bytes are cut, the stream must end the same as when fed whole, and a response it
// completes is read as a Responses answer. Every failure it announces names the plan.
//
// The input: one byte n (0 to 7), then n piece sizes of one byte each, used in turn; then the stream.
#include <zorv/agent/protocol/wire.hpp>

#include "fuzz_support.hpp"
#include "llm/responses.hpp"
#include "llm/subscription.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace zorv::agent;

namespace {

using zorv::fuzz::check;

// Feeds the pieces until the stream ends; nullopt while it has not.
std::optional<PlanStreamStep> feed(std::string_view stream, const std::vector<std::size_t>& sizes) {
    PlanStreamParser parser;
    std::size_t next = 0;
    std::size_t at = 0;
    do {
        const std::size_t size = sizes.empty() ? stream.size() : sizes[next++ % sizes.size()];
        const std::string_view piece = stream.substr(at, size);
        at += piece.size();
        auto step = feed_plan_stream(parser, piece);
        check(parser.total_received == at);
        if (!step || *step) return step;
    } while (at < stream.size());
    return std::nullopt;
}

bool same(const std::optional<PlanStreamStep>& a, const std::optional<PlanStreamStep>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->has_value() != b->has_value()) return false;
    if (!*a) return a->error() == b->error();
    return **a == **b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t count = data[0] % 8;
    if (size < 1 + count) return 0;
    std::vector<std::size_t> sizes(data + 1, data + 1 + count);
    // A size 0 feeds an empty piece; pieces that are all empty would never end.
    if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t s) { return s == 0; })) sizes.clear();
    const std::string_view stream = zorv::fuzz::as_text(data + 1 + count, size - 1 - count);

    const auto whole = feed(stream, {});
    const auto pieces = feed(stream, sizes);
    check(same(whole, pieces));
    if (!whole) return 0;
    const PlanStreamStep& step = *whole;
    if (!step) {
        check(step.error().message.find("ChatGPT plan") != std::string::npos);
        check(!fmt_agent_error(step.error()).empty());
        return 0;
    }
    const auto& response = **step;
    check(response.is_object());
    if (auto read = parse_responses_response(response)) {
        for (const auto& call : read->tool_calls) check(!call.id.empty() && !call.name.empty());
    } else {
        check(!fmt_agent_error(read.error()).empty());
    }
    return 0;
}
