#include <zorv/auth/device_proof.hpp>
#include <zorv/platform/encoding.hpp>

#include <charconv>

namespace zorv::auth {
namespace {

namespace nostr = platform::nostr;

void append_number(std::string& out, std::uint64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

bool is_device_tag(const nostr::Tag& tag) { return !tag.empty() && tag.front() == DEVICE_TAG_NAME; }

std::string device_event_proof(std::string_view pubkey_hex, std::uint64_t created_at, std::uint16_t kind,
                               const nostr::Tags& tags, std::string_view content) {
    std::size_t estimate = DEVICE_PROOF_DOMAIN.size() + pubkey_hex.size() + content.size() + 64;
    for (const auto& tag : tags)
        for (const auto& s : tag) estimate += s.size() + 3;
    std::string out;
    out.reserve(estimate);
    out.append(DEVICE_PROOF_DOMAIN);
    out.append("\n[0,");
    out.append(nostr::json_string(pubkey_hex));
    out.push_back(',');
    append_number(out, created_at);
    out.push_back(',');
    append_number(out, kind);
    out.append(",[");
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('[');
        // The signature's own place is blanked, so the message can be rebuilt from the tagged event.
        const bool blank_third = is_device_tag(tags[i]) && tags[i].size() >= 3;
        for (std::size_t j = 0; j < tags[i].size(); ++j) {
            if (j > 0) out.push_back(',');
            if (blank_third && j == 2) out.append("\"\"");
            else out.append(nostr::json_string(tags[i][j]));
        }
        out.push_back(']');
    }
    out.append("],");
    out.append(nostr::json_string(content));
    out.push_back(']');
    return out;
}

DeviceKeyResult<nostr::UnsignedEvent> attach_device_tag(const DeviceKey& key, nostr::UnsignedEvent event) {
    for (const auto& tag : event.tags)
        if (is_device_tag(tag)) return std::unexpected(DeviceKeyError::already_tagged());
    // The placeholder stands where the finished tag will, so the message covers the tag's place.
    event.tags.push_back({std::string(DEVICE_TAG_NAME), device_key_text(key), std::string()});
    const std::string message = device_event_proof(event.pubkey.to_hex(), static_cast<std::uint64_t>(event.created_at),
                                                   event.kind, event.tags, event.content);
    auto signature = sign_with_device_key(key, platform::as_bytes(message));
    if (!signature) return std::unexpected(signature.error());
    event.tags.back()[2] = platform::hex_encode(*signature);
    // An unsigned event carries no id here: the tag is in place before one is computed.
    return event;
}

}  // namespace zorv::auth
