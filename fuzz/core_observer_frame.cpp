// Observer frames (kind 24200) on arbitrary bytes, read as a whole event, as bare content from the
// bot, and as a plaintext the bot seals (mutations rarely get past the MAC, so this reaches the
// reader behind it), all opened by the owner with fixed keys. Whatever opens must re-seal within
// the size limit and open again to the same record; a refusal is always one of the opening errors.
#include <zorv/core/observer_frame.hpp>
#include <zorv/platform/unicode.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;
namespace json = zorv::platform::json;

namespace {

using zorv::fuzz::check;

// The bot and owner keys of the unit tests, so frames they seal are valid seeds.
struct Keys {
    const nostr::SecretKey& bot = zorv::fuzz::first_test_key();
    const nostr::SecretKey& owner = zorv::fuzz::second_test_key();
};

const Keys& keys() {
    static const Keys k;
    return k;
}

// A pinned nonce keeps each run of an input the same.
nostr::nip44::Nonce fixed_nonce() { return nostr::nip44::Nonce{7, 1, 2, 4}; }

nostr::Event frame_from(const nostr::PublicKey& author, std::string content) {
    nostr::Event e;
    e.pubkey = author;
    e.kind = kKindObserverFrame;
    e.content = std::move(content);
    return e;
}

void open(const nostr::Event& event) {
    const auto& k = keys();
    auto opened = open_frame(k.owner, event);
    if (!opened) {
        const auto kind = opened.error().kind;
        check((kind == FrameError::Kind::CiphertextLength) == !is_nip44_payload_length(event.content));
        if (kind == FrameError::Kind::CiphertextLength) check(opened.error().length == event.content.size());
        // The NIP-44 padding format itself caps the plaintext at the frame limit.
        check(kind == FrameError::Kind::CiphertextLength || kind == FrameError::Kind::Nip44 ||
              kind == FrameError::Kind::Json);
        (void)to_string(opened.error());
        return;
    }
    check(is_nip44_payload_length(event.content));
    const std::string written = json::write_compact(*opened);

    // The conversation key is shared, so the bot reads what it sent to the owner.
    if (event.pubkey == k.bot.public_key()) {
        auto by_bot = open_frame(k.bot, frame_from(k.owner.public_key(), event.content));
        check(by_bot && *by_bot == *opened);
    }

    // The owner seals the record back to the author; the author's key opens it from the owner.
    auto resealed = seal_frame(k.owner, event.pubkey, *opened, fixed_nonce);
    if (!resealed) {
        // The compact form may be longer than the text that came in (`1E5` is written `100000.0`).
        check(resealed.error().kind == FrameError::Kind::PlaintextTooLarge && written.size() > kMaxFramePlaintext &&
              resealed.error().length == written.size());
        return;
    }
    check(written.size() <= kMaxFramePlaintext && is_nip44_payload_length(*resealed));
    check(build_observer_frame_event(event.pubkey.to_hex(), k.owner.public_key().to_hex(), "control", *resealed)
              .has_value());
    auto reopened = open_frame(k.owner, frame_from(event.pubkey, *resealed));
    check(reopened && *reopened == *opened && json::write_compact(*reopened) == written);
}

void open_sealed(std::string_view plaintext) {
    const auto& k = keys();
    // NIP-44 has no empty message.
    if (plaintext.empty() || plaintext.size() > kMaxFramePlaintext) return;
    auto payload = nip44_encrypt(k.bot, k.owner.public_key(), plaintext, fixed_nonce);
    check(payload.has_value());
    const auto event = frame_from(k.bot.public_key(), std::move(*payload));
    auto opened = open_frame(k.owner, event);
    const bool utf8 = zorv::platform::unicode::is_valid_utf8(plaintext);
    const bool parses = utf8 && json::parse(plaintext).has_value();
    check(opened.has_value() == parses);
    if (!opened) {
        check(opened.error().kind == (utf8 ? FrameError::Kind::Json : FrameError::Kind::Nip44));
        return;
    }
    check(*opened == *json::parse(plaintext));
    open(event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    // Only `content` and `pubkey` are read, so the event's id and signature are not checked here.
    if (auto event = nostr::parse_event(text)) open(*event);
    open(frame_from(keys().bot.public_key(), std::string(text)));
    open_sealed(text);
    return 0;
}
