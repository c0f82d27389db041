// Feeds arbitrary relay replies to the turn context parsers: none may crash or hang, and every
// window they give keeps its shape (never empty, a root only first, no more messages than its total).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zorv/acp/pool/pool_context_events.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/platform/json.hpp>

#include "fuzz_support.hpp"

namespace {

using namespace zorv;
using zorv::fuzz::check;

void check_window(const std::optional<acp::ContextEvents>& context) {
    if (!context) return;
    check(!context->events.empty());
    check(context->events.size() <= context->total);
    check(!context->root_included || context->kind == acp::ContextKind::Thread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The first bytes choose the window's bounds; the rest is the reply.
    const std::uint32_t max_events = data[0] % 16;
    const std::uint32_t window = data[1] % 16;
    const bool keep_known = data[2] & 1;
    const std::uint32_t limit = data[3] % 16;
    auto reply = platform::json::parse(fuzz::as_text(data + 4, size - 4));
    if (!reply) return 0;

    check_window(acp::parse_sorted_events(*reply, limit));

    // The first element's id as the root, and every other element's id as known.
    std::string root;
    acp::IdSet known;
    if (const auto* elements = reply->if_array()) {
        for (std::size_t i = 0; i < elements->size(); ++i) {
            const auto* object = (*elements)[i].if_object();
            const auto* id = object ? object->if_contains("id") : nullptr;
            if (!id || !id->is_string()) continue;
            if (root.empty()) root = std::string(id->get_string());
            else if (i % 2 == 0) known.insert(std::string(id->get_string()));
        }
    }
    const auto own = fuzz::first_test_key().public_key();
    for (const std::string& root_id : {std::string(), root}) {
        auto parsed = acp::parse_context_events(*reply, root_id, max_events, own, keep_known, window, known);
        check_window(parsed.context);
        if (parsed.context && root_id.empty()) check(!parsed.context->root_included);
        auto filtered = acp::filter_known_entries(parsed.context, known, {root});
        check_window(filtered);
        if (filtered)
            for (const auto& event : filtered->events) check(event.id.empty() || (!known.contains(event.id) && event.id != root));
    }

    if (auto names = acp::parse_profile_names(*reply)) {
        check(!names->empty());
        for (const auto& [key, profile] : *names)
            for (char c : key) check(c < 'A' || c > 'Z');
    }
    if (const auto* tags = reply->if_array()) {
        auto info = acp::parse_channel_info_tags(*tags);
        check(!info.about || !info.about->empty());
    }
    return 0;
}
