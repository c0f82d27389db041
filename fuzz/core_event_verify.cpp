// Events read from the wire: lenient and strict verification, the NIP-10 thread position and the
// relay hints' host keys. Lenient and strict must agree with each other and with the platform's
// own check; the input's id is also replaced by the right one so the signature paths get reached.
#include <zorv/core/verify.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;

namespace {

using zorv::fuzz::check;

bool has_upper_ascii(std::string_view text) {
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

void verify(const nostr::Event& event) {
    const bool lenient = verify_event(event);
    const auto strict = verify_event_strict(event);
    const auto computed = nostr::compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content);
    check(strict.has_value() == event.verify().has_value());
    if (strict) {
        check(lenient && !event.sig.is_zero());
        return;
    }
    (void)to_string(strict.error());
    if (strict.error().kind == EventVerifyError::Kind::IdMismatch) {
        check(computed != event.id && !lenient);
        check(strict.error().computed == computed.to_hex() && strict.error().got == event.id.to_hex());
    } else {
        check(computed == event.id);
        // Only the zero signature of a bearer-token draft passes leniently.
        check(lenient == event.sig.is_zero());
    }
}

void thread(const nostr::Event& event) {
    const auto markers = nip10_thread_markers(event);
    const auto position = thread_position(markers);
    check(position.has_value() == markers.reply.has_value());
    if (position) {
        check(position->parent == *markers.reply && position->parent.size() == 64 && position->root.size() == 64);
        check(position->root == markers.root.value_or(*markers.reply));
    }
    for (const auto& tag : event.tags) {
        if (tag.size() < 3) continue;
        check(!has_upper_ascii(url_host_key(tag[2])));
        check(!has_upper_ascii(normalize_host_key(tag[2])));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    auto event = nostr::parse_event(text);
    if (!event) return 0;
    verify(*event);
    thread(*event);

    nostr::Event fixed = *event;
    fixed.id = nostr::compute_event_id(fixed.pubkey, fixed.created_at, fixed.kind, fixed.tags, fixed.content);
    verify(fixed);
    check(verify_event(fixed) == (fixed.sig.is_zero() || verify_event_strict(fixed).has_value()));
    return 0;
}
