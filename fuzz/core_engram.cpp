// Agent memory records on arbitrary bytes: the slug grammar and `d` tag address, the plaintext
// body reader, and opening a whole record event (envelope checks, then NIP-44) with fixed keys.
#include <zorv/core/engram.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;
namespace nip44 = zorv::platform::nostr::nip44;

namespace {

using zorv::fuzz::check;

// The agent and owner keys of the unit tests, so records they write are valid seeds.
struct Keys {
    const nostr::SecretKey& agent = zorv::fuzz::first_test_key();
    const nostr::SecretKey& owner = zorv::fuzz::second_test_key();
    nip44::ConversationKey conversation = *engram_conversation_key(agent, owner.public_key());
};

const Keys& keys() {
    static const Keys k;
    return k;
}

void slug(std::string_view text) {
    const auto parsed = engram_parse_slug(text);
    if (parsed) {
        check(text.size() <= kMaxSlugBytes && (text == "core" || text.starts_with("mem/")));
    } else {
        check(parsed.error().kind == EngramError::Kind::InvalidSlug);
        (void)to_string(parsed.error());
    }
    check(zorv::fuzz::is_lower_hex(engram_d_tag(keys().conversation, text), 64));
}

void body(std::string_view text) {
    const auto parsed = parse_engram_body(text);
    if (!parsed) {
        check(parsed.error().kind == EngramError::Kind::InvalidBody ||
              parsed.error().kind == EngramError::Kind::InvalidSlug);
        (void)to_string(parsed.error());
        return;
    }
    if (const auto* memory = std::get_if<EngramMemory>(&*parsed)) {
        check(memory->slug != "core" && engram_parse_slug(memory->slug).has_value());
    }
}

void record(std::string_view text) {
    auto event = nostr::parse_event(text);
    if (!event) return;
    const auto& k = keys();
    // The event's id and signature are not checked here: the decoder leaves that to its caller.
    auto opened = decode_engram_event(*event, k.agent.public_key(), k.owner.public_key(), k.agent, k.owner.public_key());
    if (!opened) {
        (void)to_string(opened.error());
        return;
    }
    check(event->kind == kKindEngram && event->pubkey == k.agent.public_key());
    // The owner opens the same record from its side to the same body.
    auto by_owner = decode_engram_event(*event, k.agent.public_key(), k.owner.public_key(), k.owner, k.agent.public_key());
    check(by_owner && *by_owner == *opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    slug(text);
    body(text);
    record(text);
    return 0;
}
