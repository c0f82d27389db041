// The first bytes of a relay message past the frame limit, which the harness reads to name the
// message it drops: never more than the bytes show, hex keys only as whole members, and, when the
// bytes are a whole EVENT frame after all, nothing that the frame's own reading contradicts.
#include <zorv/acp/relay/relay.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using zorv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto prefix = zorv::fuzz::as_text(data, size);
    const auto head = zorv::acp::read_oversized_head(prefix);
    check(head.event_at < prefix.size() || head.event_at == 0);
    if (head.event_at > 0) check(prefix[head.event_at] == '{' && head.subscription_id.has_value());
    if (head.event_id || head.author || head.kind) check(head.event_at > 0);
    if (head.event_id) check(zorv::fuzz::is_lower_hex(*head.event_id, 64));
    if (head.author) check(zorv::fuzz::is_lower_hex(*head.author, 64));
    if (head.subscription_id) check(prefix.find(*head.subscription_id) != std::string_view::npos);

    const auto whole = zorv::acp::parse_relay_message(prefix);
    if (!whole) return 0;
    if (const auto* event = std::get_if<zorv::acp::relay_msg::Event>(&*whole)) {
        if (event->subscription_id.find('\\') == std::string::npos && head.subscription_id)
            check(*head.subscription_id == event->subscription_id);
        if (head.event_id) check(*head.event_id == event->event.id.to_hex());
        if (head.author) check(*head.author == event->event.pubkey.to_hex());
        if (head.kind) check(*head.kind == event->event.kind);
    }
    return 0;
}
