// The owner's side of observer frames: checks a captured kind 24200 event (signature, tags in
// order), opens it with the owner's key (NIP-44 v2) and gives the record it carries and, for a
// batch envelope, the records inside.
#pragma once

#include <zorv/platform/error.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/nostr_nip44.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zorv::testing {

struct OpenedFrame {
    platform::nostr::Event event;
    std::string plaintext;
    platform::json::object record;              // what the frame carries
    std::vector<platform::json::object> events;  // the record itself, or a batch's records
};

inline platform::Result<OpenedFrame> open_observer_frame(const platform::nostr::SecretKey& owner,
                                                         const platform::nostr::PublicKey& bot,
                                                         const platform::nostr::Event& event) {
    namespace json = platform::json;
    if (event.kind != 24200) return platform::fail("not an observer frame: kind " + std::to_string(event.kind));
    if (auto ok = event.verify(); !ok) return platform::fail("bad frame signature: " + ok.error().message);
    if (event.pubkey != bot) return platform::fail("frame not by the bot");
    const platform::nostr::Tags expected{{"p", owner.public_key().to_hex()}, {"agent", bot.to_hex()}, {"frame", "telemetry"}};
    if (event.tags != expected) return platform::fail("frame tags out of shape or order");
    auto plain = platform::nostr::nip44::decrypt(event.content, owner, event.pubkey);
    if (!plain) return platform::fail("frame does not open: " + plain.error().message);
    if (plain->size() > 65535) return platform::fail("frame plaintext over 65535 bytes");
    auto parsed = json::parse(*plain);
    if (!parsed || !parsed->is_object()) return platform::fail("frame plaintext is no JSON object");
    OpenedFrame out{event, std::move(*plain), std::move(parsed->get_object()), {}};
    const auto* kind = out.record.if_contains("kind");
    if (kind && kind->is_string() && kind->get_string() == "batch") {
        for (const auto& e : out.record.at("payload").at("events").as_array()) out.events.push_back(e.as_object());
    } else {
        out.events.push_back(out.record);
    }
    return out;
}

// The same for the text of a captured ["EVENT", {...}] frame.
inline platform::Result<OpenedFrame> open_observer_frame_text(const platform::nostr::SecretKey& owner,
                                                              const platform::nostr::PublicKey& bot,
                                                              std::string_view frame_text) {
    auto frame = platform::json::parse(frame_text);
    if (!frame || !frame->is_array() || frame->get_array().size() < 2) return platform::fail("not an EVENT frame");
    auto event = platform::nostr::parse_event(platform::json::write_compact(frame->get_array()[1]));
    if (!event) return platform::fail("frame event unreadable: " + event.error().message);
    return open_observer_frame(owner, bot, *event);
}

}  // namespace zorv::testing
